/*
 * Checks how kvtApp turns messages into log lines: the time stamp, appending or starting empty,
 * the time format setting, and the level derived from a message text. The tests that read the log
 * back write a configuration, fix the shared kvtClock, create a kvtApp and then send it messages;
 * the configuration has to come first because the app settles on its log file at the first
 * message. Comparing whole file contents also catches extra or missing lines.
 */
#include "core/kvtapp.h"
#include "core/kvtclock.h"
#include "support/testdata.h"

#include <QtTest>

namespace {
// A file that cannot be opened gives the same result as an empty one, so only a comparison with
// non-empty text proves that the log exists.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

class tst_log : public QObject {
  Q_OBJECT

private slots:
  // Qt Test runs this after every row. The fixed time is static state and would otherwise carry
  // over into the next test.
  void cleanup() { kvtClock::reset(); }

  void lineFormatAndAppend_data() {
    QTest::addColumn<int>("rnxAppend");
    QTest::addColumn<bool>("keepsOld");
    QTest::newRow("append 2") << 2 << true;
    QTest::newRow("append 1 starts empty") << 1 << false;
    QTest::newRow("append 0 starts empty") << 0 << false;
  }
  void lineFormatAndAppend() {
    QFETCH(int, rnxAppend);
    QFETCH(bool, keepsOld);
    const QString log = QDir::homePath() + "/kvt.log";
    {
      // The inner scope closes f, so the old line is on disk before the app opens the same file.
      QFile f(log);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("old line\n");
    }
    kvtWriteConfig({"logFile=${HOME}/kvt.log", QString("rnxAppend=%1").arg(rnxAppend)});
    kvtClock::setFixed(QDateTime(QDate(2007, 7, 15), QTime(12, 34, 56), Qt::LocalTime));

    int argc = 0;
    kvtApp app(argc, nullptr, false);
    app.slotMessage("ABCD0: Data Timeout, reconnecting");
    // Written and flushed before the slot returns; bytes after a zero byte are dropped.
    QByteArray expected = keepsOld ? QByteArray("old line\n") : QByteArray();
    expected += "07-07-15 12:34:56 ABCD0: Data Timeout, reconnecting\n";
    QCOMPARE(readFile(log), expected);

    // The explicit size of 16 (9 characters, the zero byte, 6 more) carries the zero byte into the
    // array; a plain literal would end there. The inner line break is kept, and "lines" gets no
    // stamp of its own.
    app.slotMessage(QByteArray("two\nlines\0hidden", 16));
    expected += "07-07-15 12:34:56 two\nlines\n";
    QCOMPARE(readFile(log), expected);
  }

  void timeStamps_data() {
    QTest::addColumn<QString>("format");  // "logTimeFormat"; "-": absent
    QTest::addColumn<bool>("utc");
    QTest::addColumn<bool>("said");       // the value is said as not known
    QTest::newRow("absent") << "-" << false << false;
    QTest::newRow("local") << "local" << false << false;
    QTest::newRow("utc") << "utc" << true << false;
    QTest::newRow("UTC, blanks") << " UTC " << true << false;
    QTest::newRow("unknown") << "gmt" << false << true;
  }
  void timeStamps() {
    QFETCH(QString, format);
    QFETCH(bool, utc);
    QFETCH(bool, said);
    const QString log = QDir::homePath() + "/kvt.log";
    // All rows share this path, so what the previous row logged has to go.
    QFile::remove(log);
    QStringList lines{"logFile=${HOME}/kvt.log"};
    if (format != "-") {
      lines << "logTimeFormat=" + format;
    }
    kvtWriteConfig(lines);
    const QDateTime now(QDate(2027, 1, 5), QTime(0, 40, 42), Qt::UTC);
    kvtClock::setFixed(now);
    int argc = 0;
    kvtApp app(argc, nullptr, false);
    app.slotMessage("ABCD0: Data Timeout, reconnecting");
    // Both forms end in the blank before the text. One hour ahead of UTC, the local form is
    // "27-01-05 01:40:42 ".
    const QByteArray stamp = utc ? QByteArray("2027-01-05T00:40:42Z ")
                                 : now.toLocalTime().toString("yy-MM-dd hh:mm:ss ").toLatin1();
    QByteArray expected;
    if (said) {
      // The complaint precedes the first message and carries the same stamp, as the clock stands
      // still.
      expected += stamp + "Setting \"logTimeFormat\" gmt is neither local nor utc, taken as local\n";
    }
    expected += stamp + "ABCD0: Data Timeout, reconnecting\n";
    QCOMPARE(readFile(log), expected);
    QCOMPARE(app.stampNow(), stamp);  // the window's log view
  }

  void levelsOfLines_data() {
    QTest::addColumn<QByteArray>("msg");
    QTest::addColumn<int>("level");
    const int info = int(kvtLogLevel::Info);
    const int warning = int(kvtLogLevel::Warning);
    QTest::newRow("start") << QByteArray("============ Start KVT ============") << info;
    QTest::newRow("reload") << QByteArray("Reload: 3 streams go on, 0 started, 0 stopped") << info;
    QTest::newRow("stream delivers") << QByteArray("ABCD0: Get Data in RTCM 3 format") << info;
    QTest::newRow("stream back") << QByteArray("ABCD0: Back after reconnecting, down for 12 s") << info;
    QTest::newRow("NATS connected") << QByteArray("NATS: connected to nats://127.0.0.1:4222") << info;
    QTest::newRow("timeout") << QByteArray("ABCD0: Data Timeout, reconnecting") << warning;
    QTest::newRow("refused") << QByteArray("ABCD0: Caster Response: HTTP/1.0 401 Unauthorized") << warning;
    QTest::newRow("stream whose text names a run line")
        << QByteArray("X: Status on http is not what it says") << warning;
    QTest::newRow("unknown format") << QByteArray("ABCD0: Unknown data format FOO") << warning;
    QTest::newRow("NATS loss") << QByteArray("NATS: buffer of 5 records full, records are being lost") << warning;
  }
  void levelsOfLines() {
    QFETCH(QByteArray, msg);
    QFETCH(int, level);
    QCOMPARE(int(kvtApp::levelOf(msg)), level);
  }

  void logFileChosenAtFirstMessage() {
    // Without a logFile entry the first message settles that nothing is logged; this app object
    // does not pick up the entry added afterwards.
    kvtWriteConfig({});
    int argc = 0;
    kvtApp app(argc, nullptr, false);
    app.slotMessage("dropped");
    kvtWriteConfig({"logFile=${HOME}/late.log"});
    app.slotMessage("also dropped");
    QVERIFY(!QFile::exists(QDir::homePath() + "/late.log"));
  }

  void versionText() {
    int argc = 0;
    kvtApp app(argc, nullptr, false);
    QCOMPARE(app.kvtVersion(), QStringLiteral("KVT 1.4"));
  }
};

QTEST_GUILESS_MAIN(tst_log)
#include "tst_log.moc"
