// Public skeletons: found through the caster's source table (STR network, NET web-str),
// fetched from a web server, turned into the header of every new file, downloaded once
// per local day after a success and again for every file after a failure.
//
// The source table is cached per host for the whole process, so one fake caster serves a
// table with every stream these tests use, and one fake web server serves the skeletons.

#include "core/kvtclock.h"
#include "rinexfixture.h"
#include "support/rinexheader.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString firstObsLine = QStringLiteral(
    "  2007    05    14    10    00   00.0000000     GPS         TIME OF FIRST OBS");

const QByteArray httpOk = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// A skeleton as networks publish it: its own version, program and wavelength lines.
const QStringList published{
    QStringLiteral("     2.11           OBSERVATION DATA    G (GPS)             RINEX VERSION / TYPE"),
    QStringLiteral("teqc  2019Feb25     NET operator        20190301 00:00:00UTCPGM / RUN BY / DATE"),
    labelled(QStringLiteral("WXYZ"), "MARKER NAME"),
    labelled(QStringLiteral("1234            LEIAR25.R4      LEIT"), "ANT # / TYPE"),
    labelled(QStringLiteral("     1     1"), "WAVELENGTH FACT L1/2"),
    endLine,
    QStringLiteral("lines after the header are not read")};

QByteArray skeletonReply(const QStringList& lines = published, const QByteArray& lineEnd = "\n") {
  return httpOk + lines.join(QString::fromLatin1(lineEnd)).toLatin1() + lineEnd;
}

}  // namespace

class tst_rinex_skeleton : public QObject {
  Q_OBJECT

  FakeCaster caster;
  FakeCaster web;
  QTemporaryDir tmp;
  QString dir;
  QString programLine;

  // The header lines of the file that a writer opens at the given hour.
  QStringList headerAt(kvtRinex& rnx, int hour, const QString& station) {
    feed(rnx, obsAt(testDay(), QTime(hour, 0)));
    trigger(rnx, obsAt(testDay(), QTime(hour, 0, 1)));
    const QString name = station + QStringLiteral("134") + QLatin1Char(char('A' + hour)) +
                         QStringLiteral(".07O");
    QStringList lines = fileLines(dir + name);
    return lines.mid(0, lines.size() - 3);  // without the epoch record
  }

  QStringList defaultHeader(const QString& station, int hour) {
    QString first = firstObsLine;
    first.replace(22, 2, QStringLiteral("%1").arg(hour, 2, 10, QLatin1Char('0')));
    return defaultHeaderLines(station, programLine, first,
                              {labelled(QStringLiteral("RTCM_3 127.0.0.1/") + station, "COMMENT")});
  }

  int webRequestsFor(const QString& path) const {
    int n = 0;
    for (const QByteArray& request : web.requests()) {
      n += request.startsWith("GET " + path.toLatin1() + " HTTP/1.0\r\n") ? 1 : 0;
    }
    return n;
  }

private slots:
  void initTestCase() {
    QVERIFY(tmp.isValid());
    dir = tmp.path() + QLatin1Char('/');
    qputenv("USER", "tester");
    kvtClock::setFixed(QDateTime(QDate(2007, 5, 14), QTime(12, 0), Qt::UTC));
    programLine = programLineFor(QStringLiteral("tester"));

    const QString skl = QStringLiteral("http://127.0.0.1:%1/skl").arg(web.port());
    caster.setReply(QStringLiteral("/"),
                    FakeReply::send(FakeCaster::sourceTable({
                        FakeCaster::strRecord(QStringLiteral("WXYZ0")),
                        FakeCaster::strRecord(QStringLiteral("RTRY0")),
                        FakeCaster::strRecord(QStringLiteral("ERRP0")),
                        FakeCaster::strRecord(QStringLiteral("SLSH0"), QStringLiteral("RTCM 3.0"),
                                              QStringLiteral("NET2")),
                        FakeCaster::strRecord(QStringLiteral("NONE0"), QStringLiteral("RTCM 3.0"),
                                              QStringLiteral("NET3")),
                        // A record too short to name a network does not match.
                        QStringLiteral("STR;OPEN0;short"),
                        FakeCaster::strRecord(QStringLiteral("OPEN0")),
                        FakeCaster::strRecord(QStringLiteral("HOLD0")),
                        FakeCaster::strRecord(QStringLiteral("LONG0")),
                        FakeCaster::strRecord(QStringLiteral("MANY0")),
                        FakeCaster::strRecord(QStringLiteral("MUTE0")),
                        FakeCaster::strRecord(QStringLiteral("STOP0")),
                        FakeCaster::strRecord(QStringLiteral("BARE0"), QStringLiteral("RTCM 3.0"),
                                              QStringLiteral("NET4")),
                        FakeCaster::strRecord(QStringLiteral("THRE0")),
                        FakeCaster::strRecord(QStringLiteral("CUTH0")),
                        FakeCaster::strRecord(QStringLiteral("CTRY0"), QStringLiteral("RTCM 3.0"),
                                              QStringLiteral("NET3")),
                        QStringLiteral("STR;NOCC0;x;RTCM 3.0;;2;GPS;NET3;;50.09;8.66;0;0;FakeRx;none;B;N;4800;misc"),
                        QStringLiteral("STR;BADC0;x;RTCM 3.0;;2;GPS;NET3;D/E;50.09;8.66;0;0;FakeRx;none;B;N;4800;misc"),
                        FakeCaster::netRecord(QStringLiteral("NET1"), QStringLiteral("http://reg/"), skl),
                        FakeCaster::netRecord(QStringLiteral("NET2"), QStringLiteral("http://reg/"),
                                              QStringLiteral("  ") + skl + QStringLiteral("/  ")),
                        FakeCaster::netRecord(QStringLiteral("NET3"), QStringLiteral("http://reg/")),
                        QStringLiteral("NET;NET4;short"),
                        // Source tables often give the address without a scheme.
                        FakeCaster::netRecord(QStringLiteral("NET4"), QStringLiteral("http://reg/"),
                                              QStringLiteral("127.0.0.1:%1/bare").arg(web.port())),
                    }),
                                    true));
  }
  void cleanupTestCase() { kvtClock::reset(); }

  void init() {
    kvtClock::setFixed(QDateTime(QDate(2007, 5, 14), QTime(12, 0), Qt::UTC));
    configure({{QStringLiteral("rnxPath"), dir}, {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")}});
  }

  void downloadedOncePerDay_data() {
    QTest::addColumn<QByteArray>("lineEnd");
    QTest::newRow("line feeds") << QByteArray("\n");
    // Written with a line feed alone, as every other header line.
    QTest::newRow("carriage returns and line feeds") << QByteArray("\r\n");
  }
  void downloadedOncePerDay() {
    QFETCH(QByteArray, lineEnd);
    kvtClock::setFixed(QDateTime(QDate(2007, 5, 14), QTime(12, 0), Qt::UTC));
    const int before = webRequestsFor(QStringLiteral("/skl/wxyz.skl"));
    web.setReply(QStringLiteral("/skl/wxyz.skl"), FakeReply::send(skeletonReply(published, lineEnd), true));
    auto rnx = makeWriter("WXYZ0", "yes", caster.port());

    // The reply's status and header lines are skipped; the skeleton's own program and
    // wavelength lines stay next to the ones that are added.
    const QStringList expected{versionLine,
                               programLine,
                               programLine,
                               published.at(2),
                               published.at(3),
                               published.at(4),
                               typesLine,
                               wavelengthLine,
                               firstObsLine,
                               labelled(QStringLiteral("RTCM_3 127.0.0.1/WXYZ0"), "COMMENT"),
                               endLine};
    QCOMPARE(headerAt(*rnx, 10, QStringLiteral("WXYZ")), expected);
    QCOMPARE(webRequestsFor(QStringLiteral("/skl/wxyz.skl")), before + 1);
    for (const QByteArray& request : web.requests()) {
      QVERIFY(request.contains("\r\nHost: 127.0.0.1\r\n"));
    }

    // Later files of the same day reuse it.
    QStringList at11 = expected;
    at11[8].replace(22, 2, QStringLiteral("11"));
    QCOMPARE(headerAt(*rnx, 11, QStringLiteral("WXYZ")), at11);
    QCOMPARE(webRequestsFor(QStringLiteral("/skl/wxyz.skl")), before + 1);

    // The first new file of the next local day downloads again.
    kvtClock::setFixed(QDateTime(QDate(2007, 5, 15), QTime(12, 0), Qt::UTC));
    headerAt(*rnx, 12, QStringLiteral("WXYZ"));
    QCOMPARE(webRequestsFor(QStringLiteral("/skl/wxyz.skl")), before + 2);

    QCOMPARE(caster.connectionCount(), 1);  // the source table came from the cache since
  }

  void retriedAfterFailure() {
    // The first reply ends without a line: failure, default header, and the next file
    // tries again. The directory ends with a slash and the URL gets a second one.
    web.setReplies(QStringLiteral("/skl//slsh.skl"),
                   {FakeReply::drop(QByteArray(), 0), FakeReply::send(skeletonReply(), true)});
    auto rnx = makeWriter("SLSH0", "no", caster.port());
    QCOMPARE(headerAt(*rnx, 10, QStringLiteral("SLSH")), defaultHeader(QStringLiteral("SLSH0"), 10));
    QCOMPARE(headerAt(*rnx, 11, QStringLiteral("SLSH")).value(3), published.at(2));
    headerAt(*rnx, 12, QStringLiteral("SLSH"));
    QCOMPARE(webRequestsFor(QStringLiteral("/skl//slsh.skl")), 2);
  }

  void noLineClearsAnEarlierSkeleton() {
    // A success on one day; on the next, a connection that brings no line leaves the
    // header empty (the default header), and the next file tries again.
    web.setReplies(QStringLiteral("/skl/rtry.skl"),
                   {FakeReply::send(skeletonReply(), true), FakeReply::drop(QByteArray(), 0),
                    FakeReply::send(skeletonReply(), true)});
    auto rnx = makeWriter("RTRY0", "no", caster.port());
    QCOMPARE(headerAt(*rnx, 10, QStringLiteral("RTRY")).value(3), published.at(2));
    kvtClock::setFixed(QDateTime(QDate(2007, 5, 15), QTime(12, 0), Qt::UTC));
    QCOMPARE(headerAt(*rnx, 11, QStringLiteral("RTRY")).value(3),
             labelled(QStringLiteral("unknown             unknown"), "OBSERVER / AGENCY"));
    QCOMPARE(headerAt(*rnx, 12, QStringLiteral("RTRY")).value(3), published.at(2));
    QCOMPARE(webRequestsFor(QStringLiteral("/skl/rtry.skl")), 3);
  }

  void errorPageCountsAsSuccess() {
    web.setReply(QStringLiteral("/skl/errp.skl"),
                 FakeReply::send("HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n"
                                 "<html><body>no such file</body></html>\n",
                                 true));
    auto rnx = makeWriter("ERRP0", "no", caster.port());
    QCOMPARE(headerAt(*rnx, 10, QStringLiteral("ERRP")), defaultHeader(QStringLiteral("ERRP0"), 10));
    QCOMPARE(headerAt(*rnx, 11, QStringLiteral("ERRP")), defaultHeader(QStringLiteral("ERRP0"), 11));
    QCOMPARE(webRequestsFor(QStringLiteral("/skl/errp.skl")), 1);
  }

  void noSkeletonDirectory_data() {
    QTest::addColumn<QByteArray>("station");
    QTest::newRow("no STR record") << QByteArray("NOSTR0");
    QTest::newRow("web-str none") << QByteArray("NONE0");
  }
  void noSkeletonDirectory() {
    QFETCH(QByteArray, station);
    const int before = web.connectionCount();
    auto rnx = makeWriter(station, "no", caster.port());
    const QString part = QString::fromLatin1(station.left(4));
    QCOMPARE(headerAt(*rnx, 10, part), defaultHeader(QString::fromLatin1(station), 10));
    QCOMPARE(headerAt(*rnx, 11, part), defaultHeader(QString::fromLatin1(station), 11));
    QCOMPARE(web.connectionCount(), before);
  }

  void unfinishedLastLineEndsReading() {
    // The server closes inside the END OF HEADER line: reading ends at once and the line
    // is taken as it came. The short STR record before the full one is skipped.
    QStringList lines = published.mid(0, 6);
    web.setReply(QStringLiteral("/skl/open.skl"),
                 FakeReply::send(httpOk + lines.join(QLatin1Char('\n')).toLatin1(), true));
    auto rnx = makeWriter("OPEN0", "no", caster.port());
    QElapsedTimer timer;
    timer.start();
    const QStringList header = headerAt(*rnx, 10, QStringLiteral("OPEN"));
    QVERIFY(timer.elapsed() < 5000);
    QCOMPARE(header.value(3), published.at(2));
    QCOMPARE(header.value(header.size() - 1), endLine);
  }

  void replyEndedInsideTheHeader() {
    // The server closes after the antenna line: the header ends all the same, with the
    // lines the writer adds at its end, so that the file is read (and continued) as RINEX.
    web.setReply(QStringLiteral("/skl/cuth.skl"),
                 FakeReply::send(httpOk + published.mid(0, 4).join(QLatin1Char('\n')).toLatin1() + '\n', true));
    auto rnx = makeWriter("CUTH0", "no", caster.port());
    QCOMPARE(headerAt(*rnx, 10, QStringLiteral("CUTH")),
             QStringList({versionLine, programLine, programLine, published.at(2), published.at(3), typesLine,
                          wavelengthLine, firstObsLine, labelled(QStringLiteral("RTCM_3 127.0.0.1/CUTH0"), "COMMENT"),
                          endLine}));
  }

  void epochsAreHeldWhileTheSkeletonIsFetched() {
    // The writer never waits for the download: the epochs due meanwhile are held and
    // written, in order and under the skeleton, once it has come.
    web.setReply(QStringLiteral("/skl/hold.skl"), FakeReply::drip(skeletonReply(), 2));
    auto rnx = makeWriter("HOLD0", "no", caster.port());
    QElapsedTimer timer;
    timer.start();
    for (int s = 0; s < 5; ++s) {
      Observation obs = obsAt(testDay(), QTime(10, 0, s));
      rnx->deepCopy(&obs);
      rnx->dumpEpoch(obs.GPSWeek, obs.GPSWeeks);
    }
    QVERIFY2(timer.elapsed() < 500, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(rnx->waitingForSkeleton());
    const QString name = dir + QStringLiteral("HOLD134K.07O");
    QVERIFY(fileLines(name).isEmpty());
    trigger(*rnx, obsAt(testDay(), QTime(10, 0, 5)));
    const QStringList lines = fileLines(name);
    QCOMPARE(lines.value(3), published.at(2));
    QCOMPARE(bodyLines(name).size(), 5 * 3);
  }

  void deletedWhileDownloadingStopsAtOnce() {
    // A writer deleted while its skeleton host stays silent stops the download at once and
    // writes the epochs it held under the header known so far.
    web.setReply(QStringLiteral("/skl/stop.skl"), FakeReply::silence());
    auto rnx = makeWriter("STOP0", "no", caster.port());
    for (int s = 0; s < 4; ++s) {
      Observation obs = obsAt(testDay(), QTime(10, 0, s));
      rnx->deepCopy(&obs);
      rnx->dumpEpoch(obs.GPSWeek, obs.GPSWeeks);
    }
    QVERIFY(rnx->waitingForSkeleton());
    QTRY_COMPARE(webRequestsFor(QStringLiteral("/skl/stop.skl")), 1);
    QElapsedTimer timer;
    timer.start();
    rnx.reset();
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    const QString name = dir + QStringLiteral("STOP134K.07O");
    QCOMPARE(fileLines(name).value(3), labelled(QStringLiteral("unknown             unknown"), "OBSERVER / AGENCY"));
    QCOMPARE(bodyLines(name).size(), 3 * 3);  // the fourth epoch was not due yet
  }

  void hostileSkeletonHosts_data() {
    QTest::addColumn<QByteArray>("station");
    QTest::addColumn<FakeReply>("reply");
    QTest::newRow("one endless line") << QByteArray("LONG0")
                                      << FakeReply::send(httpOk).streamed(QByteArray(64 * 1024, 'l'), 1);
    QTest::newRow("endless short lines") << QByteArray("MANY0")
                                         << FakeReply::send(httpOk).streamed(QByteArray(60, 'm') + '\n', 1);
    QTest::newRow("nothing at all") << QByteArray("MUTE0") << FakeReply::silence();
  }
  void hostileSkeletonHosts() {
    // Each ends within its limits with the default header, whatever the host goes on doing.
    QFETCH(QByteArray, station);
    QFETCH(FakeReply, reply);
    kvtClock::setTimeoutHook([](int ms) { return ms == 10000 ? 500 : ms; });
    const QString part = QString::fromLatin1(station.left(4));
    web.setReply(QStringLiteral("/skl/") + part.toLower() + QStringLiteral(".skl"), reply);
    auto rnx = makeWriter(station, "no", caster.port());
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(headerAt(*rnx, 10, part), defaultHeader(QString::fromLatin1(station), 10));
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    kvtClock::setTimeoutHook(nullptr);
  }

  void rinex3CountryCode_data() {
    QTest::addColumn<QByteArray>("station");
    QTest::addColumn<QString>("name");
    QTest::newRow("country of the STR record") << QByteArray("CTRY0") << QStringLiteral("CTRY00DEU");
    QTest::newRow("empty country field") << QByteArray("NOCC0") << QStringLiteral("NOCC00XXX");
    QTest::newRow("not a country code") << QByteArray("BADC0") << QStringLiteral("BADC00XXX");
    QTest::newRow("no STR record") << QByteArray("NOSTR0") << QStringLiteral("NOST00XXX");
  }
  void rinex3CountryCode() {
    QFETCH(QByteArray, station);
    QFETCH(QString, name);
    {
      auto rnx = makeAnyWriter(3, station, "no", caster.port());
      feed(*rnx, obsAt(testDay(), QTime(10, 0)));
      feed(*rnx, obsAt(testDay(), QTime(10, 0, 1)));
    }
    const QString file = dir + name + QStringLiteral("_S_20071341000_01H_01S_MO.rnx");
    QVERIFY2(QFile::exists(file), qPrintable(QDir(dir).entryList(QDir::Files).join(QLatin1Char(' '))));
    QCOMPARE(epochLines(file).size(), 1);
  }

  void rinex3PublicSkeleton() {
    // The caster's skeleton gives a RINEX 3 file its station lines; the lines of RINEX 2
    // only (types, wavelength factors) stay out, and the next file of the day reuses it.
    web.setReply(QStringLiteral("/skl/thre.skl"), FakeReply::send(skeletonReply(), true));
    {
      auto rnx = makeAnyWriter(3, "THRE0", "yes", caster.port());
      for (int h : {10, 11, 12}) {
        feed(*rnx, obsAt(testDay(), QTime(h, 0)));
        feed(*rnx, obsAt(testDay(), QTime(h, 0, 1)));
      }
    }
    QCOMPARE(webRequestsFor(QStringLiteral("/skl/thre.skl")), 1);
    for (int h : {10, 11}) {
      const QString file = dir + QStringLiteral("THRE00DEU_S_2007134") + QString::number(h) +
                           QStringLiteral("00_01H_01S_MO.rnx");
      const QStringList lines = fileLines(file);
      QVERIFY2(lines.size() > 10, qPrintable(file));
      QCOMPARE(lines.mid(2, 5),
               QStringList({labelled(QStringLiteral("RTCM_3 127.0.0.1/THRE0"), "COMMENT"), published.at(2),
                            published.at(3), labelled(QString(), "OBSERVER / AGENCY"),
                            labelled(QString(), "REC # / TYPE / VERS")}));
      QCOMPARE(countLines(file, QStringLiteral("WAVELENGTH FACT")), 0);
      QCOMPARE(countLines(file, QStringLiteral("# / TYPES OF OBSERV")), 0);
      QCOMPARE(countLines(file, QStringLiteral("NMEA")), 0);
      QCOMPARE(countLines(file, QStringLiteral("PGM / RUN BY / DATE")), 1);
      QCOMPARE(countLines(file, QStringLiteral("TIME OF FIRST OBS")), 1);
      QCOMPARE(countLines(file, QStringLiteral("END OF HEADER")), 1);
      QCOMPARE(epochLines(file).size(), 2);
    }
  }

  void addressWithoutScheme() {
    web.setReply(QStringLiteral("/bare/bare.skl"), FakeReply::send(skeletonReply(), true));
    auto rnx = makeWriter("BARE0", "no", caster.port());
    QCOMPARE(headerAt(*rnx, 10, QStringLiteral("BARE")).value(3), published.at(2));
    QCOMPARE(webRequestsFor(QStringLiteral("/bare/bare.skl")), 1);
  }
};

QTEST_GUILESS_MAIN(tst_rinex_skeleton)
#include "tst_rinex_skeleton.moc"
