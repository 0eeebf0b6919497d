#include "core/kvtclock.h"
#include "core/kvtutils.h"

#include <QtTest>

class tst_utils : public QObject {
  Q_OBJECT

private slots:
  void cleanup() { kvtClock::reset(); }

  void printable_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("plain") << QByteArray("ABCD0") << QByteArray("ABCD0");
    QTest::newRow("NUL and line feed inside") << QByteArray("a\0b\nc", 5) << QByteArray("a\\x00b\\x0ac");
    QTest::newRow("escape sequence") << QByteArray("\x1b[31mred") << QByteArray("\\x1b[31mred");
    QTest::newRow("DEL and tab") << QByteArray("x\x7f\ty") << QByteArray("x\\x7f\\x09y");
    QTest::newRow("line end at the end kept") << QByteArray("ICY 200 OK\r\n") << QByteArray("ICY 200 OK\r\n");
    QTest::newRow("lone carriage return at the end") << QByteArray("x\r") << QByteArray("x\\x0d");
    QTest::newRow("8-bit text kept") << QByteArray("M\xc3\xbcnchen") << QByteArray("M\xc3\xbcnchen");
  }
  void printable() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);
    QCOMPARE(kvtPrintable(text), shown);
  }

  // The backups of an entry and the protocol beside them; each backup URL as host, port,
  // path and account (still encoded, as the request decodes it).
  void entryBackups_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("version");
    QTest::addColumn<QStringList>("backups");
    const QString head = QStringLiteral("//u:p@a.example:2101/M RTCM_3 50.09 8.66 no");
    QTest::newRow("none") << head << 1 << QStringList();
    QTest::newRow("after the five fields") << head + " backup=//u:p@b.example:2101/M2" << 1
                                           << QStringList{"b.example 2101 /M2 u:p"};
    QTest::newRow("after ntrip2, two in order, TLS and an encoded account")
        << head + " ntrip2 backup=https://x%40y:p%3Aq@c.example:443/M3 backup=//d.example/M4" << 2
        << QStringList{"c.example 443 /M3 x%40y:p%3Aq", "d.example -1 /M4 "};
    QTest::newRow("empty backup= gives none") << head + " backup= backup=//e.example:80/M5" << 1
                                              << QStringList{"e.example 80 /M5 "};
    QTest::newRow("not among the five fields") << QStringLiteral("//a.example/M backup=//b.example/M RTCM_3 1 2 no")
                                               << 1 << QStringList();
  }
  void entryBackups() {
    QFETCH(QString, entry);
    QFETCH(int, version);
    QFETCH(QStringList, backups);
    const QStringList fields = entry.split(QLatin1Char(' '));
    QCOMPARE(entryNtripVersion(fields), version);
    QStringList got;
    for (const QUrl& url : ::entryBackups(fields)) {
      got << QStringLiteral("%1 %2 %3 %4").arg(url.host()).arg(url.port()).arg(url.path(),
                                                                             url.userInfo(QUrl::FullyEncoded));
    }
    QCOMPARE(got, backups);
  }

  void fileNamePart_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("part");
    QTest::newRow("plain") << QByteArray("ABCD0") << QStringLiteral("ABCD0");
    QTest::newRow("slashes and dots") << QByteArray("../x/y") << QStringLiteral(".._x_y");
    QTest::newRow("NUL and line feed") << QByteArray("a\0b\nc", 5) << QStringLiteral("a_b_c");
    QTest::newRow("blank, shell and 8-bit characters") << QByteArray("a b;$`\xc3\xbc") << QStringLiteral("a_b_____");
    QTest::newRow("kept punctuation") << QByteArray("A-B_C.D+E") << QStringLiteral("A-B_C.D+E");
  }
  void fileNamePart() {
    QFETCH(QByteArray, name);
    QFETCH(QString, part);
    QCOMPARE(kvtFileNamePart(name), part);
  }

  void expandEnvVar_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("home data") << "${HOME}/data" << "/home/u/data";
    QTest::newRow("log in home") << "${HOME}/kvt.log" << "/home/u/kvt.log";
    QTest::newRow("greedy to last brace") << "${HOME}/x/${HOME}" << "";
    QTest::newRow("no braces") << "$HOME/data" << "$HOME/data";
    QTest::newRow("empty braces") << "${}/data" << "${}/data";
    QTest::newRow("unset variable") << "${NOSUCH}/log" << "/log";
    QTest::newRow("two references are one match") << "a${KVT_T}b${KVT_T}" << "a";
    QTest::newRow("plain path") << "/var/log/kvt.log" << "/var/log/kvt.log";
    QTest::newRow("case-sensitive name") << "${home}/x" << "/x";
  }
  void expandEnvVar() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", "/home/u");
    qunsetenv("NOSUCH");
    qunsetenv("home");
    QString str = input;
    ::expandEnvVar(str);
    qputenv("HOME", savedHome);
    QCOMPARE(str, expected);
  }

  void expandEnvVarRepeatsTheOneReference() {
    // One reference written twice is one greedy match spanning both; a single reference
    // that appears again elsewhere in the text is replaced everywhere.
    qputenv("KVT_T", "v");
    QString str = QStringLiteral("${KVT_T}");
    ::expandEnvVar(str);
    QCOMPARE(str, QStringLiteral("v"));
    qunsetenv("KVT_T");
  }

  void expandEnvVarWithoutHome() {
    const QByteArray savedHome = qgetenv("HOME");
    qunsetenv("HOME");
    QString str = QStringLiteral("${HOME}/kvt.log");
    ::expandEnvVar(str);
    qputenv("HOME", savedHome);
    QCOMPARE(str, QStringLiteral("/kvt.log"));
  }

  void currentGPSWeeks_data() {
    QTest::addColumn<QDateTime>("utc");
    QTest::addColumn<int>("week");
    QTest::addColumn<double>("sec");
    QTest::newRow("origin") << QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC) << 0 << 0.0;
    QTest::newRow("sunday start") << QDateTime(QDate(2026, 12, 20), QTime(0, 0), Qt::UTC) << 2450
                                  << 0.0;
    QTest::newRow("saturday end")
        << QDateTime(QDate(2026, 12, 26), QTime(23, 59, 59, 999), Qt::UTC) << 2450 << 604799.999;
    QTest::newRow("monday noon") << QDateTime(QDate(2007, 3, 19), QTime(12, 0, 0, 500), Qt::UTC)
                                 << 1419 << 129600.5;
  }
  void currentGPSWeeks() {
    QFETCH(QDateTime, utc);
    QFETCH(int, week);
    QFETCH(double, sec);
    kvtClock::setFixed(utc);
    int w = -1;
    double s = -1;
    ::currentGPSWeeks(w, s);
    QCOMPARE(w, week);
    QCOMPARE(s, sec);
  }

  void dateAndTimeFromGPSweek_data() {
    QTest::addColumn<int>("week");
    QTest::addColumn<double>("sec");
    QTest::addColumn<QDateTime>("expected");
    QTest::newRow("origin") << 0 << 0.0 << QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC);
    QTest::newRow("ms truncated") << 0 << 86399.9999
                                  << QDateTime(QDate(1980, 1, 6), QTime(23, 59, 59, 999), Qt::UTC);
    QTest::newRow("next week") << 0 << 604800.0
                               << QDateTime(QDate(1980, 1, 13), QTime(0, 0), Qt::UTC);
    QTest::newRow("monday") << 1419 << 129600.5
                            << QDateTime(QDate(2007, 3, 19), QTime(12, 0, 0, 500), Qt::UTC);
  }
  void dateAndTimeFromGPSweek() {
    QFETCH(int, week);
    QFETCH(double, sec);
    QFETCH(QDateTime, expected);
    const QDateTime t = ::dateAndTimeFromGPSweek(week, sec);
    QCOMPARE(t.date(), expected.date());
    QCOMPARE(t.time(), expected.time());
  }

  void clockRunsFromSetStart() {
    const QDateTime start(QDate(2009, 12, 18), QTime(23, 0), Qt::UTC);
    kvtClock::setStart(start);
    const qint64 d = start.msecsTo(kvtClock::currentDateTimeUtc());
    QVERIFY(d >= 0 && d < 5000);
  }
};

QTEST_GUILESS_MAIN(tst_utils)
#include "tst_utils.moc"
