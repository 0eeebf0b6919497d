// Headers of new RINEX files as exact lines: the default header and the header built from
// a personal skeleton in the RINEX directory.

#include "core/kvtclock.h"
#include "decoders/RTCM3Decoder.h"
#include "rinexfixture.h"
#include "support/rinexheader.h"
#include "support/testdata.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// A capture through a writer in blocks of 200 bytes as the retrieval thread hands it over,
// with what the stream has told about its station so far (told), or never (as before the
// writers were told); the files written, by name.
QMap<QString, QStringList> writeCapture(const QByteArray& capture, const QString& dir, bool told) {
  RTCM3Decoder decoder;
  QByteArray bytes = capture;
  {
    auto rnx = makeWriter("STAT", "no");
    for (int pos = 0; pos < bytes.size(); pos += 200) {
      decoder.Decode(bytes.data() + pos, int(std::min<qsizetype>(200, bytes.size() - pos)));
      if (decoder.obsList.isEmpty()) continue;
      if (told) rnx->setStation(*decoder.stationInfo());
      for (Observation* obs : std::as_const(decoder.obsList)) {
        feed(*rnx, *obs);
        delete obs;
      }
      decoder.obsList.clear();
    }
  }
  QMap<QString, QStringList> files;
  for (const QString& name : QDir(dir).entryList({QStringLiteral("STAT*O")}, QDir::Files)) {
    files.insert(name, fileLines(dir + name));
    QFile::remove(dir + name);
  }
  return files;
}

const QString firstObsLine = QStringLiteral(
    "  2007    05    14    10    00   05.1230000     GPS         TIME OF FIRST OBS");

}  // namespace

class tst_rinex_header : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> tmp;
  QString dir;
  QString programLine;

  void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
  }

  // Writes one epoch at 10:00:05.123 (and, when asked, one at 11:00:05.123 in the next
  // hourly file) and returns the header lines of the files.
  QStringList header(kvtRinex& rnx, const QString& name) {
    feed(rnx, obsAt(testDay(), QTime(10, 0, 5), 0.123));
    trigger(rnx, obsAt(testDay(), QTime(10, 0, 6)));
    QStringList lines = fileLines(dir + name);
    lines.removeLast();
    lines.removeLast();
    lines.removeLast();  // the epoch record
    return lines;
  }

  // Hourly files, personal skeletons with the extension skl, and two mountpoints sharing
  // the station part ABCD: the files of ABCDEF carry the suffix _EF.
  void configureSharedStation() {
    configure({{QStringLiteral("rnxPath"), dir},
               {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")},
               {QStringLiteral("rnxSkel"), QStringLiteral("skl")},
               {QStringLiteral("mountPoints"),
                QStringList{mountEntry(QStringLiteral("127.0.0.1"), QStringLiteral("ABCDEF")),
                            mountEntry(QStringLiteral("127.0.0.1"), QStringLiteral("ABCDGH"))}}});
  }

private slots:
  void initTestCase() {
    qputenv("USER", "tester");
    // Written on a later day than the observations: the program line has today's date.
    kvtClock::setFixed(QDateTime(QDate(2007, 5, 15), QTime(12, 0), Qt::UTC));
    programLine = programLineFor(QStringLiteral("tester"));
  }
  void cleanupTestCase() { kvtClock::reset(); }

  void init() {
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    dir = tmp->path() + QLatin1Char('/');
  }

  void defaultHeader_data() {
    QTest::addColumn<QByteArray>("station");
    QTest::addColumn<QByteArray>("nmea");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QString>("marker");
    QTest::addColumn<QStringList>("comments");
    const QString stream = labelled(QStringLiteral("RTCM_3 127.0.0.1/WXYZ0"), "COMMENT");
    const QString position = labelled(QStringLiteral("NMEA LAT=52.40 LONG=13.07"), "COMMENT");
    const QByteArray station("WXYZ0");
    const QString marker = QStringLiteral("WXYZ0");
    QTest::newRow("nmea no") << station << QByteArray("no") << QByteArray("RTCM_3.0") << marker
                             << QStringList{stream};
    QTest::newRow("nmea yes") << station << QByteArray("yes") << QByteArray("RTCM_3.0") << marker
                              << QStringList{stream, position};
    QTest::newRow("nmea YES is no") << station << QByteArray("YES") << QByteArray("RTCM_3.0")
                                    << marker << QStringList{stream};
    QTest::newRow("short format")
        << station << QByteArray("no") << QByteArray("ZERO") << marker
        << QStringList{labelled(QStringLiteral("ZERO 127.0.0.1/WXYZ0"), "COMMENT")};
    // The marker name keeps its 60 columns: a longer station name is cut.
    const QByteArray longStation = "WXYZ" + QByteArray(66, 'L');
    QTest::newRow("station name over 60 characters")
        << longStation << QByteArray("no") << QByteArray("RTCM_3.0")
        << QString::fromLatin1(longStation.left(60))
        << QStringList{labelled((QStringLiteral("RTCM_3 127.0.0.1/") + QString::fromLatin1(longStation)).left(60),
                                "COMMENT")};
  }
  void defaultHeader() {
    QFETCH(QByteArray, station);
    QFETCH(QByteArray, nmea);
    QFETCH(QByteArray, format);
    QFETCH(QString, marker);
    QFETCH(QStringList, comments);
    configure({{QStringLiteral("rnxPath"), dir}, {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")}});
    auto rnx = makeWriter(station, nmea, closedPort(), format);
    const QStringList expected = defaultHeaderLines(marker, programLine, firstObsLine, comments);
    const QStringList lines = header(*rnx, QStringLiteral("WXYZ134K.07O"));
    QCOMPARE(lines, expected);
    for (const QString& line : lines) {
      QVERIFY2(line.size() <= 80, qPrintable(line));
    }
    // RINEX 2.11: the time system of the first observation in columns 49 to 51.
    QCOMPARE(lines.at(10).mid(48, 3), QStringLiteral("GPS"));
  }

  void programLineDate_data() {
    // The tests run under de_DE (tests/with-temp-home), whose months read "Mai", "Okt." and
    // "Dez.": the file has the English abbreviations of the C locale.
    QTest::addColumn<QDate>("today");
    QTest::addColumn<QString>("date");
    QTest::newRow("May") << QDate(2007, 5, 15) << QStringLiteral("15-May-2007");
    QTest::newRow("March") << QDate(2026, 3, 2) << QStringLiteral("02-Mar-2026");
    QTest::newRow("October") << QDate(2026, 10, 9) << QStringLiteral("09-Oct-2026");
    QTest::newRow("December") << QDate(2026, 12, 21) << QStringLiteral("21-Dec-2026");
  }
  void programLineDate() {
    QFETCH(QDate, today);
    QFETCH(QString, date);
    kvtClock::setFixed(QDateTime(today, QTime(12, 0), Qt::UTC));
    configure({{QStringLiteral("rnxPath"), dir}, {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")}});
    auto rnx = makeWriter();
    const QStringList lines = header(*rnx, QStringLiteral("WXYZ134K.07O"));
    kvtClock::setFixed(QDateTime(QDate(2007, 5, 15), QTime(12, 0), Qt::UTC));
    QCOMPARE(lines.value(1), QStringLiteral("KVT 1.4             tester              ") +
                                 date.leftJustified(20) + QStringLiteral("PGM / RUN BY / DATE"));
  }

  void longCommentsAreCut() {
    configure({{QStringLiteral("rnxPath"), dir}, {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")}});
    const QByteArray longName(70, 'L');
    kvtRinex rnx("WXYZ0", QUrl(QStringLiteral("http://127.0.0.1:%1/WXYZ0").arg(closedPort())),
                 "RTCM_3.0", "52.4000000000000000000000", longName, "yes");
    const QStringList lines = header(rnx, QStringLiteral("WXYZ134K.07O"));
    QCOMPARE(lines.at(lines.size() - 2),
             (QStringLiteral("NMEA LAT=52.4000000000000000000000 LONG=") + QString::fromLatin1(longName))
                     .left(60) +
                 QStringLiteral("COMMENT"));
  }

  void personalSkeleton_data() {
    QTest::addColumn<QByteArray>("lineEnd");
    QTest::newRow("line feeds") << QByteArray("\n");
    QTest::newRow("carriage returns and line feeds") << QByteArray("\r\n");
  }
  void personalSkeleton() {
    // Named after station part, suffix and extension; the three bare labels are filled in,
    // every other line passes unchanged, nothing after END OF HEADER is read, and a
    // skeleton header never gets the NMEA comment.
    QFETCH(QByteArray, lineEnd);
    configureSharedStation();
    const QStringList skeleton{
        QStringLiteral("     2.11           OBSERVATION DATA    G (GPS)             RINEX VERSION / TYPE"),
        QStringLiteral("PGM / RUN BY / DATE"),
        labelled(QStringLiteral("ABCD"), "MARKER NAME"),
        labelled(QStringLiteral("12345M001"), "MARKER NUMBER"),
        QStringLiteral("# / TYPES OF OBSERV"),
        QStringLiteral("TIME OF FIRST OBS"),
        endLine,
        QStringLiteral("not part of the header")};
    writeFile(dir + QStringLiteral("ABCD_EF.skl"), skeleton.join(QString::fromLatin1(lineEnd)).toLatin1() + lineEnd);

    // The caster has a skeleton too; the personal one takes precedence, so it is never asked.
    FakeCaster caster;
    auto rnx = makeWriter("ABCDEF", "yes", caster.port());
    QCOMPARE(header(*rnx, QStringLiteral("ABCD134K_EF.07O")),
             QStringList({skeleton.at(0), programLine, skeleton.at(2), skeleton.at(3), typesLine,
                          firstObsLine, labelled(QStringLiteral("RTCM_3 127.0.0.1/ABCDEF"), "COMMENT"),
                          endLine}));

    // Read again for every new file: an edit shows in the next one.
    writeFile(dir + QStringLiteral("ABCD_EF.skl"),
              labelled(QStringLiteral("EDITED"), "MARKER NAME").toLatin1() + lineEnd);
    feed(*rnx, obsAt(testDay(), QTime(11, 0, 0)));
    trigger(*rnx, obsAt(testDay(), QTime(11, 0, 1)));
    // The edited skeleton has no END OF HEADER line, and the file has none either.
    const QStringList next = fileLines(dir + QStringLiteral("ABCD134L_EF.07O"));
    QCOMPARE(next.size(), 4);
    QCOMPARE(next.mid(0, 2), QStringList({labelled(QStringLiteral("EDITED"), "MARKER NAME"),
                                          QStringLiteral(" 07 05 14 11 00  0.0000000  0  1G 5")}));
    QCOMPARE(caster.connectionCount(), 0);
  }

  void rinex3Header_data() {
    QTest::addColumn<QByteArray>("nmea");
    QTest::addColumn<QStringList>("skeleton");  // none when empty
    QTest::addColumn<QStringList>("stationLines");
    QTest::addColumn<QStringList>("comments");
    const QString stream = labelled(QStringLiteral("RTCM_3 127.0.0.1/ABCDEF"), "COMMENT");
    const QString position = labelled(QStringLiteral("NMEA LAT=52.40 LONG=13.07"), "COMMENT");
    const QString zeroes = QStringLiteral("        0.0000        0.0000        0.0000");
    const QString told = labelled(QStringLiteral("5.2500").rightJustified(14), "ANTENNA: DELTA H/E/N");
    const QString receiver = labelled(QStringLiteral("SN 42               TRIMBLE NETR9       4.85"),
                                      "REC # / TYPE / VERS");
    const QString antenna = labelled(QStringLiteral("A 7                 TRM59800.00     SCIS"), "ANT # / TYPE");
    const QString xyz = labelled(QStringLiteral("  3979316.4080  1050312.2540  4857067.2180"), "APPROX POSITION XYZ");
    QTest::newRow("no skeleton: what the stream told")
        << QByteArray("yes") << QStringList()
        << QStringList{labelled(QStringLiteral("ABCDEF"), "MARKER NAME"), labelled(QString(), "OBSERVER / AGENCY"),
                       receiver, antenna, xyz, told.left(14) + zeroes.mid(14) + told.mid(42)}
        << QStringList{stream, position};
    // A skeleton of RINEX 2 as stations keep them: its station lines take the place of the
    // generated ones of their labels, the labels of the file's own lines are left out.
    const QString observer = labelled(QStringLiteral("Operator            Agency"), "OBSERVER / AGENCY");
    const QString skeletonReceiver = labelled(QStringLiteral("1                   LEICA GR50          4.31"),
                                              "REC # / TYPE / VERS");
    const QString number = labelled(QStringLiteral("12345M001"), "MARKER NUMBER");
    const QString remark = labelled(QStringLiteral("kept as it stands"), "COMMENT");
    QTest::newRow("personal skeleton")
        << QByteArray("yes")
        << QStringList{QStringLiteral("     2.11           OBSERVATION DATA    G (GPS)             RINEX VERSION / TYPE"),
                       QStringLiteral("PGM / RUN BY / DATE"), labelled(QStringLiteral("ABCD"), "MARKER NAME"), number,
                       observer, skeletonReceiver, remark, QStringLiteral("# / TYPES OF OBSERV"), wavelengthLine,
                       QStringLiteral("TIME OF FIRST OBS"), endLine, QStringLiteral("not part of the header")}
        << QStringList{labelled(QStringLiteral("ABCD"), "MARKER NAME"), number, observer, skeletonReceiver, remark,
                       antenna, xyz, told.left(14) + zeroes.mid(14) + told.mid(42)}
        << QStringList{stream};
    // Labels are read in columns 61 to 80: comments that name one are kept, and the lines
    // of the labels they name are the generated ones.
    const QString markerComment = labelled(QStringLiteral("no MARKER NAME line here"), "COMMENT");
    const QString firstObsComment = labelled(QStringLiteral("TIME OF FIRST OBS is written"), "COMMENT");
    QTest::newRow("personal skeleton: comments naming labels")
        << QByteArray("yes")
        << QStringList{QStringLiteral("     2.11           OBSERVATION DATA    G (GPS)             RINEX VERSION / TYPE"),
                       QStringLiteral("PGM / RUN BY / DATE"), markerComment, firstObsComment,
                       QStringLiteral("# / TYPES OF OBSERV"), QStringLiteral("TIME OF FIRST OBS"), endLine}
        << QStringList{markerComment, firstObsComment, labelled(QStringLiteral("ABCDEF"), "MARKER NAME"),
                       labelled(QString(), "OBSERVER / AGENCY"), receiver, antenna, xyz,
                       told.left(14) + zeroes.mid(14) + told.mid(42)}
        << QStringList{stream};
  }
  void rinex3Header() {
    // RINEX 3 headers follow the skeleton rules of every file, with the lines of RINEX 3
    // the writer makes itself: version, program, observation types, first observation.
    QFETCH(QByteArray, nmea);
    QFETCH(QStringList, skeleton);
    QFETCH(QStringList, stationLines);
    QFETCH(QStringList, comments);
    configureSharedStation();
    if (!skeleton.isEmpty()) {
      writeFile(dir + QStringLiteral("ABCD_EF.skl"), skeleton.join(QLatin1Char('\n')).toLatin1() + '\n');
    }
    {
      auto rnx = makeAnyWriter(3, "ABCDEF", nmea);
      kvtStationInfo info{};
      info.hasPosition = true;
      info.xyz[0] = 3979316.408;
      info.xyz[1] = 1050312.254;
      info.xyz[2] = 4857067.218;
      info.antennaHeight = 5.25;
      qstrcpy(info.antennaType, "TRM59800.00     SCIS");
      qstrcpy(info.antennaSerial, "A 7");
      qstrcpy(info.receiverType, "TRIMBLE NETR9");
      qstrcpy(info.receiverFirmware, "4.85");
      qstrcpy(info.receiverSerial, "SN 42");
      rnx->v3->setStation(info);
      feed(*rnx, obsAt(testDay(), QTime(10, 0, 5), 0.123));
      feed(*rnx, obsAt(testDay(), QTime(10, 0, 6)));
    }
    QStringList lines = fileLines(dir + QStringLiteral("ABCD00XXX_EF_S_20071341000_01H_01S_MO.rnx"));
    QCOMPARE(lines.mid(lines.size() - 2),
             QStringList({QStringLiteral("> 2007 05 14 10 00  5.1230000  0  1"),
                          QStringLiteral("G05         0.000           0.000           0.000")}));
    const QStringList expected =
        QStringList{labelled(QStringLiteral("     3.04           OBSERVATION DATA    M"), "RINEX VERSION / TYPE"),
                    labelled(QStringLiteral("KVT 1.4             tester              20070515 120000 UTC"),
                             "PGM / RUN BY / DATE")} +
        comments + stationLines +
        QStringList{labelled(QStringLiteral("G    3 C1C L1C S1C"), "SYS / # / OBS TYPES"),
                    labelled(QStringLiteral("G"), "SYS / PHASE SHIFT"),
                    labelled(QStringLiteral("  2007    05    14    10    00    5.1230000     GPS"), "TIME OF FIRST OBS"),
                    endLine};
    QCOMPARE(lines.mid(0, lines.size() - 2), expected);
  }

  // The header lines a stream tells (1005/1006, 1007/1008, 1033) go into its files: the
  // first file's header waits for them (they mostly come after the first epoch), and every
  // file has the observations and other lines it has without them.
  void headerFromStreamInFilesBegunAfterIt_data() {
    QTest::addColumn<QString>("capture");
    QTest::addColumn<QDateTime>("reference");
    QTest::addColumn<QStringList>("toldInFirstFile");
    QTest::addColumn<QStringList>("ofNewStations");  // files begun after another station took over
    QTest::newRow("1006 1008 1033 after the first epoch")
        << "rtcm3/gpsd-rtcm3-2.log" << QDateTime(QDate(2011, 3, 1), QTime(5, 56), Qt::UTC)
        << QStringList{"REC # / TYPE / VERS", "ANT # / TYPE", "APPROX POSITION XYZ", "ANTENNA: DELTA H/E/N"}
        << QStringList();
    // 1007 comes before the first epoch, 1033 and 1005 after (1005 has no antenna height);
    // the capture then switches to other stations, whose files wait for their own station
    // data (stations 1014 and 59 take the stream over at 13:50:27 and 13:52:36).
    QTest::newRow("1007 before the first epoch, 1033 1005 after")
        << "rtcm3/sn-switch-legacy-msm-legacy-msm.rtcm" << QDateTime(QDate(2018, 5, 23), QTime(13, 46), Qt::UTC)
        << QStringList{"REC # / TYPE / VERS", "ANT # / TYPE", "APPROX POSITION XYZ"}
        << QStringList{"STAT143N50.18O", "STAT143N52.18O"};
  }
  void headerFromStreamInFilesBegunAfterIt() {
    QFETCH(QString, capture);
    QFETCH(QDateTime, reference);
    QFETCH(QStringList, toldInFirstFile);
    QFETCH(QStringList, ofNewStations);
    KVT_REQUIRE_DATA(path, capture);
    kvtClock::setFixed(reference);
    auto restore = qScopeGuard([] { kvtClock::setFixed(QDateTime(QDate(2007, 5, 15), QTime(12, 0), Qt::UTC)); });
    configure({{QStringLiteral("rnxPath"), dir}, {QStringLiteral("rnxIntr"), QStringLiteral("1 min")}});
    const QByteArray bytes = kvtTestData(capture);
    const QMap<QString, QStringList> never = writeCapture(bytes, dir, false);
    const QMap<QString, QStringList> told = writeCapture(bytes, dir, true);
    QCOMPARE(told.keys(), never.keys());
    QVERIFY(told.size() >= 3);
    const QStringList fromStream{"REC # / TYPE / VERS", "ANT # / TYPE", "APPROX POSITION XYZ", "ANTENNA: DELTA H/E/N"};
    for (auto it = told.cbegin(); it != told.cend(); ++it) {
      const QStringList& lines = it.value();
      const QStringList& old = never.value(it.key());
      QCOMPARE(lines.size(), old.size());
      QStringList differ;
      for (int i = 0; i < old.size(); ++i) {
        if (lines[i] == old[i]) continue;
        const QString label = old[i].mid(60);
        QVERIFY2(fromStream.contains(label) && lines[i].mid(60) == label, qPrintable(it.key() + ": " + lines[i]));
        differ << label;
      }
      if (it == told.cbegin()) {
        QCOMPARE(differ, toldInFirstFile);
      } else if (ofNewStations.contains(it.key())) {
        // A file begun when a new station took the stream over shows that station's own
        // position, never the one of the station before it.
        const QString position = lines.filter(QStringLiteral("APPROX POSITION XYZ")).value(0);
        QVERIFY2(differ.contains(QStringLiteral("APPROX POSITION XYZ")), qPrintable(it.key()));
        QVERIFY2(position != told.cbegin().value().filter(QStringLiteral("APPROX POSITION XYZ")).value(0),
                 qPrintable(it.key() + ": " + position));
      }
    }
  }

  void headerWaitsForStationData_data() {
    // A 1 Hz stream from 10:00:00 that tells its station: what at toldAt s (position only, or
    // all of it); the run ends after `epochs` epochs, with finish or by the writer's end.
    QTest::addColumn<int>("toldAt");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<int>("epochs");
    QTest::addColumn<bool>("finish");
    QTest::addColumn<int>("heldAfter");  // epochs fed with none in the file yet
    QTest::addColumn<int>("written");
    QTest::addColumn<QString>("receiver");
    const QString unknown = QStringLiteral("unknown             unknown             unknown");
    const QString told = QStringLiteral("4711                NOV OEM7            7.08");
    QTest::newRow("told after 10 s") << 10 << true << 40 << true << 10 << 40 << told;
    QTest::newRow("position only: 30 s, then what is known") << 5 << false << 40 << false << 30 << 39 << unknown;
    QTest::newRow("stopped while held") << 50 << true << 20 << false << 20 << 19 << unknown;
    QTest::newRow("finished while held") << 50 << true << 20 << true << 20 << 20 << unknown;
  }
  void headerWaitsForStationData() {
    QFETCH(int, toldAt);
    QFETCH(bool, complete);
    QFETCH(int, epochs);
    QFETCH(bool, finish);
    QFETCH(int, heldAfter);
    QFETCH(int, written);
    QFETCH(QString, receiver);
    configure({{QStringLiteral("rnxPath"), dir}, {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")}});
    const QString file = dir + QStringLiteral("WXYZ134K.07O");
    kvtStationInfo info{};
    {
      auto rnx = makeWriter();
      for (int t = 0; t < epochs; ++t) {
        if (t == toldAt) {
          info.hasPosition = true;
          info.xyz[0] = 3800000.0;
          info.xyz[1] = 880000.0;
          info.xyz[2] = 5030000.0;
          if (complete) {
            qstrcpy(info.antennaType, "LEIAR25.R4      LEIT");
            qstrcpy(info.receiverType, "NOV OEM7");
            qstrcpy(info.receiverSerial, "4711");
            qstrcpy(info.receiverFirmware, "7.08");
          }
        }
        rnx->setStation(info);
        feed(*rnx, obsAt(testDay(), QTime(10, 0, 0).addSecs(t)));
        if (t < heldAfter) {
          QVERIFY2(epochLines(file).isEmpty(), qPrintable(QString::number(t)));
        }
      }
      if (heldAfter < epochs) QVERIFY(!epochLines(file).isEmpty());
      if (finish) rnx->finish();
    }
    QCOMPARE(epochLines(file).size(), written);
    const QStringList lines = fileLines(file);
    QCOMPARE(lines.filter(QStringLiteral("REC # / TYPE / VERS")),
             QStringList{labelled(receiver, "REC # / TYPE / VERS")});
    QCOMPARE(lines.filter(QStringLiteral("APPROX POSITION XYZ")).size(), 1);
    QCOMPARE(lines.filter(QStringLiteral("APPROX POSITION XYZ")).at(0).startsWith(QLatin1String("  3800000.0000")),
             toldAt < epochs);
  }

  void unreadableSkeletonIsAbsent() {
    configure({{QStringLiteral("rnxPath"), dir},
               {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")},
               {QStringLiteral("rnxSkel"), QStringLiteral("SKL")}});
    QVERIFY(QDir().mkpath(dir + QStringLiteral("WXYZ.SKL")));  // exists, cannot be read
    auto rnx = makeWriter();
    const QStringList lines = header(*rnx, QStringLiteral("WXYZ134K.07O"));
    QCOMPARE(lines.value(2), labelled(QStringLiteral("WXYZ0"), "MARKER NAME"));
  }
};

QTEST_GUILESS_MAIN(tst_rinex_header)
#include "tst_rinex_header.moc"
