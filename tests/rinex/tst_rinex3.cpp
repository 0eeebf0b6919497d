// RINEX 3.04 observation data from full observations: long file names, a file from an MSM7
// capture that holds every decoded signal, and RTKLIB rnx2rtkp positions from it equal to
// those from convbin's file of the same bytes; streams of record-only formats (RTCM 2,
// RTIGS) in files with the values of their 2.11 files.
#include "rinexfixture.h"

#include "core/kvtapp.h"
#include "core/kvtclock.h"
#include "decoders/RTCM2Decoder.h"
#include "decoders/RTCM3Decoder.h"
#include "decoders/RTIGSDecoder.h"
#include "rinex/kvtrinex3.h"
#include "support/rtigsencoder.h"
#include "support/rinexobs.h"
#include "support/testdata.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

namespace {

// The capture's full observations, epoch by epoch in the order decoded.
std::vector<std::vector<kvtSatObs*>> decodeEpochs(const QByteArray& bytes) {
  // Groups consecutive records by their seconds of the week, so a new group starts whenever that
  // value differs from the one of the current group. The records outlive the decoder and pass to
  // the caller, who deletes them or hands them to a writer.
  RTCM3Decoder d;
  d.setFullObservations(true);
  // Decode takes a pointer to writable bytes, so it works on a copy and the caller's array stays
  // as it was.
  QByteArray copy = bytes;
  d.Decode(copy.data(), copy.size());
  std::vector<std::vector<kvtSatObs*>> epochs;
  for (kvtSatObs* o : d.satObsList) {
    if (epochs.empty() || epochs.back().front()->GPSWeeks != o->GPSWeeks) epochs.emplace_back();
    epochs.back().push_back(o);
  }
  // The decoder fills this list beside the full observations; nobody here uses it, so its records
  // are freed at once.
  qDeleteAll(d.obsList);
  return epochs;
}

// Formats the epochs in two passes, without kvtRinex3 and its files. The header stands before the
// records and lists the signal types, so the types of all epochs have to be collected before it is
// made. The first epoch must exist and hold a record, because the start time comes from it; the
// callers check the number of epochs first.
QByteArray writeFile(const std::vector<std::vector<kvtSatObs*>>& epochs) {
  kvtRinex3Format f;
  for (const auto& e : epochs) {
    for (const kvtSatObs* o : e) f.addTypes(*o);
  }
  const kvtSatObs& first = *epochs.front().front();
  // Week and seconds become milliseconds since the start of GPS time, 604800000 to a week. Week
  // 1891 alone gives about 1.14e12, far beyond 32 bits, hence the 64-bit product. UTC serves as a
  // plain calendar without daylight saving, so the GPS time of day is kept and no leap seconds
  // come in.
  const QDateTime t0 = QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC)
                           .addMSecs(qint64(first.GPSWeek) * 604800000LL + std::llround(first.GPSWeeks * 1000.0));
  kvtRinex3Format::Header h;
  h.markerName = QStringLiteral("TEST");
  QByteArray out = f.header(h, t0);
  for (const auto& e : epochs) {
    out += f.epoch(std::vector<const kvtSatObs*>(e.begin(), e.end()));
  }
  return out;
}

// Positions of rnx2rtkp's single-point solution: time -> "x y z" rounded to the millimetre.
QMap<QString, QString> positions(const QString& rnx2rtkp, const QString& obs, const QString& nav, QString& error) {
  // Runs the program in single-point mode (-p 0) with Earth-centred x, y, z as output (-e). An
  // empty result means failure to the callers; the error text is set when the program fails, takes
  // longer than a minute or leaves no output file.
  QProcess p;
  const QString out = obs + QStringLiteral(".pos");
  p.start(rnx2rtkp, {"-p", "0", "-e", "-o", out, obs, nav});
  QMap<QString, QString> result;
  if (!p.waitForFinished(60000) || p.exitCode() != 0) {
    error = QString::fromLocal8Bit(p.readAllStandardError());
    return result;
  }
  QFile f(out);
  if (!f.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("no output");
    return result;
  }
  for (const QByteArray& line : f.readAll().split('\n')) {
    // Lines with a percent sign are the solution file's own header.
    if (line.startsWith('%') || line.trimmed().isEmpty()) continue;
    const QList<QByteArray> w = line.simplified().split(' ');
    if (w.size() < 5) continue;
    // The first two columns are date and time, the next three the coordinates. Storing them as
    // text with three decimals makes the later comparison an exact one at the millimetre.
    result.insert(QString::fromLatin1(w[0] + ' ' + w[1]),
                  QStringLiteral("%1 %2 %3").arg(w[2].toDouble(), 0, 'f', 3).arg(w[3].toDouble(), 0, 'f', 3).arg(w[4].toDouble(), 0, 'f', 3));
  }
  return result;
}

// The header lines "SYS / # / OBS TYPES" of a file as "G C1C L1C ..." per system, and the
// number of its epoch records.
QStringList headerTypes(const QString& path, int& epochRecords) {
  // A header label starts at index 60 of its line, so mid(60) finds it, and is empty for shorter
  // lines.
  QStringList out;
  epochRecords = 0;
  for (const QString& l : fileLines(path)) {
    if (l.startsWith(QLatin1Char('>'))) {
      ++epochRecords;
    } else if (l.mid(60).startsWith(QLatin1String("SYS / # / OBS TYPES"))) {
      // Index 0 holds the system letter, the number of types follows, and the types themselves
      // fill index 7 to 59. Skipping the number leaves just the codes, as in "G C1C L1C".
      const QString t = l.mid(7, 53).simplified();
      if (l.at(0) != QLatin1Char(' ')) {
        out << QString(l.at(0)) + QLatin1Char(' ') + t;
      } else if (!out.isEmpty()) {
        // A blank system letter marks a continuation line, used when a system has more types than
        // fit on one line. Its codes belong to the system listed last.
        out.last() += QLatin1Char(' ') + t;
      }
    }
  }
  return out;
}

// An RTIGS stream: a record per second, four satellites, the third without a C/A range
// (so left out by the decoder) in every other record.
QByteArray rtigsStream(quint32 t0, int epochs) {
  QByteArray bytes;
  for (int e = 0; e < epochs; ++e) {
    QList<rtigsenc::SatObs> sats;
    for (int prn : {3, 14, 22, 31}) {
      // Ranges differ by satellite and grow by 700 m per record: satellite 22 has 23300000 m in
      // record 0 and 23300700 m in record 1. In record 1 and each odd one after it, its C/A range
      // is marked invalid.
      rtigsenc::SatObs sat = rtigsenc::satellite(prn, 20000000.0 + 150000.0 * prn + 700.0 * e);
      sat.caValid = !(prn == 22 && e % 2 == 1);
      sats.append(sat);
    }
    bytes += rtigsenc::obsRecord(t0 + static_cast<quint32>(e), sats);
  }
  return bytes;
}

}  // namespace

// The tests work at three levels: the file name function alone, the formatter through writeFile,
// and whole writers fed record by record as the retrieval thread does. Tests with a writer call
// configure first, which replaces the whole configuration, so no setting of an earlier test
// remains. Records fed to a RINEX 3 writer belong to it from then on.
class tst_rinex3 : public QObject {
  Q_OBJECT

private slots:
  // Runs after each data row too, also after a failed one, so a fixed clock does not reach the
  // next test.
  void cleanup() { kvtClock::reset(); }

  void longFileNames_data() {
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("country");
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<int>("sampling");
    QTest::addColumn<QString>("name");
    // 13 March 2024 is day 31 + 29 + 13 = 73 of a leap year, so the start reads 20240731635 in the
    // names.
    const QDateTime t(QDate(2024, 3, 13), QTime(16, 35), Qt::UTC);
    // The last two columns of input are the file length in minutes and the sampling interval in
    // milliseconds: 60 gives 01H, 1000 gives 01S. A long station name already holds its country,
    // and its tenth character is left out.
    QTest::newRow("hourly, 1 s") << "USCL00CHL0" << "CHL" << t << 60 << 1000 << "USCL00CHL_S_20240731635_01H_01S_MO.rnx";
    // A four-character station is put in upper case and filled up with 00 and the country, or XXX
    // when that is empty.
    QTest::newRow("daily, unknown country") << "wtzr" << "" << t << 1440 << 30000 << "WTZR00XXX_S_20240731635_01D_30S_MO.rnx";
    // Names shorter than four characters are padded with X, and an interval of 0 stands for an
    // unknown one.
    QTest::newRow("15 minutes, short name") << "AB" << "deu" << t << 15 << 0 << "ABXX00DEU_S_20240731635_15M_00U_MO.rnx";
    // Sampling codes: Hz below a second, minutes and hours above 99 s, 00U for the rest.
    QTest::newRow("5 Hz") << "WTZR" << "DEU" << t << 15 << 200 << "WTZR00DEU_S_20240731635_15M_05Z_MO.rnx";
    // Below a second the code is the rate: 1000 / 500 = 2 per second gives 02Z.
    QTest::newRow("2 Hz") << "WTZR" << "DEU" << t << 15 << 500 << "WTZR00DEU_S_20240731635_15M_02Z_MO.rnx";
    QTest::newRow("20 Hz") << "WTZR" << "DEU" << t << 15 << 50 << "WTZR00DEU_S_20240731635_15M_20Z_MO.rnx";
    // 1000 / 300 is not a whole rate, so no Hz code fits.
    QTest::newRow("0.3 s has no code") << "WTZR" << "DEU" << t << 15 << 300 << "WTZR00DEU_S_20240731635_15M_00U_MO.rnx";
    QTest::newRow("99 s") << "WTZR" << "DEU" << t << 15 << 99000 << "WTZR00DEU_S_20240731635_15M_99S_MO.rnx";
    // 300 s is too long for two digits of seconds but is exactly 5 minutes. The next row does the
    // same with whole hours.
    QTest::newRow("5 min") << "WTZR" << "DEU" << t << 1440 << 300000 << "WTZR00DEU_S_20240731635_01D_05M_MO.rnx";
    QTest::newRow("2 h") << "WTZR" << "DEU" << t << 1440 << 7200000 << "WTZR00DEU_S_20240731635_01D_02H_MO.rnx";
    QTest::newRow("1.5 s has no code") << "WTZR" << "DEU" << t << 15 << 1500 << "WTZR00DEU_S_20240731635_15M_00U_MO.rnx";
  }
  void longFileNames() {
    QFETCH(QString, station);
    QFETCH(QString, country);
    QFETCH(QDateTime, start);
    QFETCH(int, minutes);
    QFETCH(int, sampling);
    QFETCH(QString, name);
    QCOMPARE(kvtRinexFiles::longFileName(station, country, start, minutes, sampling), name);
  }

  // Checks the formatter twice over: first each decoded value is looked up in the file read back,
  // then RTKLIB computes positions from this file and from convbin's. The second check would also
  // notice a file that reads back well here but that RTKLIB understands differently.
  void fileHoldsEverySignalAndPositionsAsConvbin() {
    KVT_REQUIRE_DATA(path, "rtcm3/gpsd-rtcm3.2.log");
    KVT_REQUIRE_PROGRAM(rnx2rtkp, "rnx2rtkp", "rtklib");
    const QDateTime reference(QDate(2016, 4, 6), QTime(20, 38), Qt::UTC);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // RTCM 3 observation messages carry no week number, so the clock has to stand at the time of
    // the capture before decoding. The same reference goes to convbin below, which needs it for
    // the same reason.
    kvtClock::setFixed(reference);
    const std::vector<std::vector<kvtSatObs*>> epochs = decodeEpochs(kvtTestData(QStringLiteral("rtcm3/gpsd-rtcm3.2.log")));
    // Guards writeFile, which needs a first epoch, and keeps a nearly empty decode from passing.
    QVERIFY(epochs.size() >= 20);
    const QString ours = dir.filePath(QStringLiteral("ours.rnx"));
    {
      // The scope closes the file, so its last bytes are on disk before it is read and before
      // rnx2rtkp opens it.
      QFile f(ours);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(writeFile(epochs));
    }
    // Every signal value of every satellite is in the file, and every header type is used.
    RinexEpochs read;
    QString error;
    QVERIFY2(readRinex3Obs(ours, read, error), qPrintable(error));
    int values = 0;
    for (const auto& e : epochs) {
      for (const kvtSatObs* o : e) {
        // The key has to match the one the reader builds: whole milliseconds since the start of
        // GPS time, and a satellite such as G05 with its number padded to two digits.
        const qint64 ms = qint64(o->GPSWeek) * 604800000LL + std::llround(o->GPSWeeks * 1000.0);
        const QString sat = QStringLiteral("%1%2").arg(QChar(o->satSys)).arg(o->satNum, 2, 10, QChar('0'));
        const RinexObs r = read.value(qMakePair(ms, sat));
        for (int k = 0; k < o->numSignals; ++k) {
          const kvtSignal& s = o->sig[k];
          // The type is two characters, band and attribute, and is read by length.
          const QString t = QString::fromLatin1(s.rnxType, 2);
          // Both arrays follow the order of the letters in "CLDS" below: code, phase, Doppler,
          // strength. Index j picks the flag, the value and the letter together, so the three
          // orders must change together.
          const bool has[4] = {s.hasCode, s.hasPhase, s.hasDoppler, s.hasSnr};
          const double v[4] = {s.code, s.phase, s.doppler, s.snr};
          for (int j = 0; j < 4; ++j) {
            if (!has[j]) continue;
            const QString type = QLatin1Char("CLDS"[j]) + t;
            // The file holds three decimals, so rounding alone can move a value by 0.0005; the
            // limit lies just above that.
            QVERIFY2(r.values.contains(type) && std::fabs(r.values.value(type) - v[j]) < 0.0006,
                     qPrintable(sat + QLatin1Char(' ') + type));
            ++values;
          }
        }
      }
    }
    // Shows that the loops really compared something: without it, records with no signals would
    // pass.
    QVERIFY(values > 2000);

    // rnx2rtkp with the capture's navigation messages, on both files.
    const QString theirs = dir.filePath(QStringLiteral("convbin.obs"));
    const QString nav = dir.filePath(QStringLiteral("convbin.nav"));
    // The options -od and -os add Doppler and signal strength to convbin's file. The same run
    // writes the navigation file that both position runs use, so a difference between them can
    // come only from the observations.
    QVERIFY2(runConvbin(QStringList{"-r", "rtcm3"} + convbinTime(reference) +
                            QStringList{"-v", "3.04", "-od", "-os", "-d", dir.path(), "-o", theirs, "-n", nav, path},
                        error),
             qPrintable(error));
    const QMap<QString, QString> a = positions(rnx2rtkp, ours, nav, error);
    QVERIFY2(!a.isEmpty(), qPrintable(error));
    const QMap<QString, QString> b = positions(rnx2rtkp, theirs, nav, error);
    QVERIFY2(!b.isEmpty(), qPrintable(error));
    int same = 0;
    // Goes through convbin's solutions: a time that is absent from ours yields an empty string and
    // fails as well.
    for (auto it = b.cbegin(); it != b.cend(); ++it) {
      QVERIFY2(a.value(it.key()) == it.value(),
               qPrintable(it.key() + QStringLiteral(": ours ") + a.value(it.key()) + QStringLiteral(" convbin ") + it.value()));
      ++same;
    }
    QVERIFY(same >= 15);
    // decodeEpochs left the records to this test, and no writer has taken them.
    for (const auto& e : epochs) qDeleteAll(e);
  }

  void laterSystemsBeginTheNextFile_data() {
    // A GPS stream of 100 s from 10:00:00 to which something is added at `from` seconds.
    QTest::addColumn<QString>("added");
    QTest::addColumn<int>("from");
    QTest::addColumn<QStringList>("files");       // name: epoch records
    QTest::addColumn<QStringList>("firstTypes");  // of the file that follows
    QTest::addColumn<QString>("logLine");
    // The name gives the start to the minute. A new file that begins at 70 s starts at 10:01:10
    // and so has 1001 in its name, and the 100 epochs divide into 70 (seconds 0 to 69) and 30 (70
    // to 99).
    const QString first = QStringLiteral("WXYZ00XXX_S_20071341000_01H_01S_MO.rnx");
    const QString follows = QStringLiteral("WXYZ00XXX_S_20071341001_01H_01S_MO.rnx");
    QTest::newRow("Galileo after 70 s") << "E" << 70 << QStringList{first + ": 70", follows + ": 30"}
                                        << QStringList{"E C1C L1C S1C", "G C1C L1C S1C"}
                                        << "E C1C L1C S1C not in the header of " + first + ", which ends: " + follows +
                                               " follows";
    // The added signal has code and phase but no strength, hence two new types and no S2W.
    QTest::newRow("a GPS signal after 70 s") << "2W" << 70 << QStringList{first + ": 70", follows + ": 30"}
                                             << QStringList{"G C1C L1C S1C C2W L2W"}
                                             << "G C2W L2W not in the header of " + first + ", which ends: " + follows +
                                                    " follows";
    // Satellite R05 is there from the start with its types listed; what changes is its channel,
    // which the header also states. The types are therefore no reason for the split, and the log
    // names the channel instead.
    QTest::newRow("a GLONASS channel after 70 s")
        << "R channel" << 70 << QStringList{first + ": 70", follows + ": 30"}
        << QStringList{"G C1C L1C S1C", "R C1C L1C S1C"}
        << "R05 channel not in the header of " + first + ", which ends: " + follows + " follows";
    // At 40 s the new start is 10:00:40, the same minute as the first file's. The names would be
    // equal, so the second one gets a 2 after the station.
    QTest::newRow("a second split in the same minute")
        << "E" << 40 << QStringList{first + ": 40", QStringLiteral("WXYZ00XXX_2_S_20071341000_01H_01S_MO.rnx: 60")}
        << QStringList{"E C1C L1C S1C", "G C1C L1C S1C"}
        << "E C1C L1C S1C not in the header of " + first + ", which ends: WXYZ00XXX_2_S_20071341000_01H_01S_MO.rnx follows";
    // The first 30 s are held back until the header is written, so a system that appears at 20 s
    // still gets into it: one file, and nothing in the log.
    QTest::newRow("Galileo within the first 30 s") << "E" << 20 << QStringList{first + ": 100"}
                                                   << QStringList{"E C1C L1C S1C", "G C1C L1C S1C"} << QString();
  }
  void laterSystemsBeginTheNextFile() {
    // Nothing received is left out of the files: what a header cannot list ends its file.
    QFETCH(QString, added);
    QFETCH(int, from);
    QFETCH(QStringList, files);
    QFETCH(QStringList, firstTypes);
    QFETCH(QString, logLine);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("kvt.log"));
    configure({{QStringLiteral("rnxPath"), dir.path()},
               {QStringLiteral("rnxIntr"), QStringLiteral("1 hour")},
               {QStringLiteral("logFile"), log}});
    int argc = 0;
    // Created after configure, so that the log path is already in the settings, and before the
    // writer whose messages are looked for.
    kvtApp app(argc, nullptr, false);
    {
      auto rnx = makeAnyWriter(3);
      for (int t = 0; t < 100; ++t) {
        const Observation gps = obsAt(testDay(), QTime(10, 0, 0).addSecs(t), 0, 'G', 5);
        kvtSatObs* g = fullObservation(gps);
        if (added == QLatin1String("2W") && t >= from) {
          // Takes the next free slot and raises the count from 1 to 2. The slot is cleared before
          // it is filled, so the flags not set below are false.
          kvtSignal& s = g->sig[g->numSignals++];
          s = kvtSignal{};
          s.rnxType[0] = '2';
          s.rnxType[1] = 'W';
          s.hasCode = s.hasPhase = true;
          s.code = 20000005.0;
          s.phase = 80000000.0;
          s.lockTime = -1;
        }
        // The writer owns the record from here on, so the second signal had to be added before
        // this call.
        feed(*rnx->v3, g);
        if (added == QLatin1String("E") && t >= from) {
          // Carries the same second as the GPS record just fed, so both belong to one epoch. The
          // split must not part them or count the epoch twice.
          feed(*rnx->v3, fullObservation(obsAt(testDay(), QTime(10, 0, 0).addSecs(t), 0, 'E', 11)));
        }
        if (added == QLatin1String("R channel")) {
          kvtSatObs* r = fullObservation(obsAt(testDay(), QTime(10, 0, 0).addSecs(t), 0, 'R', 5));
          // -100 stands for an unknown channel; from the given second on the satellite has channel
          // 3.
          r->gloChannel = t >= from ? 3 : -100;
          feed(*rnx->v3, r);
        }
      }
      // Writes the epochs still held for a new file's header. The files are complete only after
      // this, so they are read outside the scope.
      rnx->finish();
    }
    QStringList found;
    for (const QString& name : QDir(dir.path()).entryList({QStringLiteral("*.rnx")}, QDir::Files, QDir::Name)) {
      int records = 0;
      const QStringList types = headerTypes(dir.filePath(name), records);
      found << QStringLiteral("%1: %2").arg(name).arg(records);
      // The last entry of the row is the file that follows. Its name is the part before the colon,
      // and only its header is compared.
      if (name == files.last().section(QLatin1Char(':'), 0, 0)) {
        QCOMPARE(types, firstTypes);
      }
    }
    // Sorted only now, because the loop above relies on the following file being last. In the row
    // with two files of one minute the order changes: "_2_S_" comes before "_S_", as it does in
    // the directory listing.
    std::sort(files.begin(), files.end());
    QCOMPARE(found, files);
    if (!logLine.isEmpty()) {
      // Polls for a while, since the line may reach the log file later than the writer's call
      // returns.
      QTRY_VERIFY(countLines(log, QStringLiteral("WXYZ0: RINEX 3: ") + logLine) == 1);
    }
    // Counts such messages whatever they name, so a second, unexpected split would show up here.
    QCOMPARE(countLines(log, QStringLiteral("not in the header")), logLine.isEmpty() ? 0 : 1);
  }

  void everySatelliteOfACaptureIsInTheFiles_data() {
    QTest::addColumn<QString>("capture");
    QTest::addColumn<QDateTime>("reference");
    QTest::addColumn<int>("minFiles");
    // Legacy messages, then MSM with systems and signals the first file's header does not
    // list, then legacy and MSM again.
    QTest::newRow("legacy and MSM in turn") << "rtcm3/sn-switch-legacy-msm-legacy-msm.rtcm"
                                            << QDateTime(QDate(2018, 5, 23), QTime(13, 46), Qt::UTC) << 2;
  }
  void everySatelliteOfACaptureIsInTheFiles() {
    // Nothing decoded is left out of the RINEX 3 files: every satellite of every epoch with
    // a value is in one of them, with all its values.
    QFETCH(QString, capture);
    // The capture changes between message kinds, so at least two files must result; with one, the
    // change of header would not have been tested.
    QFETCH(QDateTime, reference);
    QFETCH(int, minFiles);
    KVT_REQUIRE_DATA(path, capture);
    kvtClock::setFixed(reference);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    configure({{QStringLiteral("rnxPath"), dir.path()}, {QStringLiteral("rnxIntr"), QStringLiteral("1 day")}});
    RTCM3Decoder d;
    d.setFullObservations(true);
    QByteArray bytes = kvtTestData(capture);
    d.Decode(bytes.data(), int(bytes.size()));
    qDeleteAll(d.obsList);
    // Filled before each record is handed over, because the record must not be read after feed.
    // Should a satellite appear twice in one epoch, the later count replaces the earlier one.
    QMap<QPair<qint64, QString>, int> decoded;  // values of each satellite-epoch
    {
      auto rnx = makeAnyWriter(3);
      for (kvtSatObs* o : std::as_const(d.satObsList)) {
        int values = 0;
        for (int k = 0; k < o->numSignals; ++k) {
          const kvtSignal& s = o->sig[k];
          values += int(s.hasCode) + int(s.hasPhase) + int(s.hasDoppler) + int(s.hasSnr);
        }
        const qint64 ms = qint64(o->GPSWeek) * 604800000LL + std::llround(o->GPSWeeks * 1000.0);
        const QString sat = QStringLiteral("%1%2").arg(QChar(o->satSys)).arg(o->satNum, 2, 10, QChar('0'));
        // A satellite without a single value is not expected in a file.
        if (values > 0) decoded[qMakePair(ms, sat)] = values;
        feed(*rnx->v3, o);
      }
      rnx->finish();
    }
    const QStringList files = QDir(dir.path()).entryList({QStringLiteral("*.rnx")}, QDir::Files);
    QVERIFY2(files.size() >= minFiles, qPrintable(files.join(QLatin1Char(' '))));
    RinexEpochs read;
    for (const QString& f : files) {
      QString error;
      // The files are read into one map, so it does not matter which of them holds a satellite's
      // epoch.
      QVERIFY2(readRinex3Obs(dir.filePath(f), read, error), qPrintable(error));
    }
    QVERIFY(decoded.size() > 100);
    QStringList missing;
    for (auto it = decoded.cbegin(); it != decoded.cend(); ++it) {
      // Compares the number of values, not the values themselves. A satellite that is absent from
      // the map gives a default entry and counts as 0.
      const int have = int(read.value(it.key()).values.size());
      if (have != it.value()) missing << QStringLiteral("%1 %2: %3 of %4").arg(it.key().first).arg(it.key().second).arg(have).arg(it.value());
    }
    // Collecting the differences first lets the failure show their total and the first ten, not
    // just one.
    QVERIFY2(missing.isEmpty(), qPrintable(QString::number(missing.size()) + QLatin1Char(' ') + missing.mid(0, 10).join(QLatin1String(", "))));
  }

  // Formats whose messages carry no more than the 2.11 record (RTCM 2 messages 18/19,
  // RTIGS): the RINEX 3.04 file of the records holds the values of their 2.11 file, each
  // under its signal's code, and RTKLIB convbin reads every one of them back.
  void heldEpochsAreWrittenAsTheRest_data() {
    // The two captures lie on either side of the 30 s window, so one run changes from held to
    // direct writing and the other never does.
    QTest::addColumn<QString>("capture");
    QTest::addColumn<QDateTime>("reference");
    // Legacy and MSM7 for 34 s: 30 s held, the rest written as it comes.
    QTest::newRow("legacy and MSM7, longer than the window")
        << "rtcm3/sn-mixed-msm-legacy.rtcm" << QDateTime(QDate(2018, 5, 24), QTime(9, 3), Qt::UTC);
    // 24 s: every epoch held, written at the end of the run.
    QTest::newRow("MSM7 shorter than the window")
        << "rtcm3/gpsd-rtcm3.2.log" << QDateTime(QDate(2016, 4, 6), QTime(20, 38), Qt::UTC);
  }
  void heldEpochsAreWrittenAsTheRest() {
    // The epochs of a new file's first 30 s, held aside for its header, come out as the
    // same records (values, loss-of-lock indicators) as the epochs written straight away.
    QFETCH(QString, capture);
    QFETCH(QDateTime, reference);
    KVT_REQUIRE_DATA(path, capture);
    kvtClock::setFixed(reference);
    const std::vector<std::vector<kvtSatObs*>> epochs = decodeEpochs(kvtTestData(capture));
    QVERIFY(epochs.size() >= 20);
    // The reference: every epoch formatted at once under the types of all of them.
    const QByteArray direct = writeFile(epochs);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    configure({{QStringLiteral("rnxPath"), dir.path()}, {QStringLiteral("rnxIntr"), QStringLiteral("1 day")}});
    {
      auto rnx = makeAnyWriter(3);
      for (const auto& e : epochs) {
        // The writer takes each record, which is why the reference text was formatted beforehand
        // and nothing is deleted here.
        for (kvtSatObs* o : e) feed(*rnx->v3, o);
      }
      rnx->finish();
    }
    const QStringList files = QDir(dir.path()).entryList({QStringLiteral("*.rnx")}, QDir::Files);
    // A split would repeat the header in a second file and make the comparison below meaningless.
    QCOMPARE(files.size(), 1);
    QFile f(dir.filePath(files.first()));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray written = f.readAll();
    const QByteArray end = "END OF HEADER\n";
    QVERIFY(written.contains(end) && direct.contains(end));
    // Only the text after the header is compared, as the headers differ, for instance in the
    // marker name TEST.
    const QByteArray records = written.mid(written.indexOf(end) + end.size());
    const QByteArray expected = direct.mid(direct.indexOf(end) + end.size());
    // Each epoch record starts with this sign, so a lost or divided epoch shows as a plain number
    // before the texts are compared.
    QCOMPARE(records.count('>'), qsizetype(epochs.size()));
    QCOMPARE(records, expected);
  }

  void recordOnlyStreamsAsTheir211File_data() {
    QTest::addColumn<QString>("capture");  // empty: the RTIGS stream of rtigsStream
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QDateTime>("reference");
    QTest::addColumn<QStringList>("types");
    QTest::addColumn<int>("epochs");
    // The header's "GLONASS SLOT / FRQ #" lines, columns 1 to 60 trimmed (none: no line).
    QTest::addColumn<QStringList>("glonassSlots");
    // RTCM 2 tells no GLONASS channel (-100 in the records): no slot is listed with one.
    QTest::newRow("RTCM 2, GPS and GLONASS")
        << "rtcm2/testglo.rtcm2" << QByteArray("RTCM_2") << QDateTime(QDate(2009, 12, 18), QTime(23, 12, 0), Qt::UTC)
        << QStringList{"G C1C L1C C2W L2W", "R C1C L1C C2P L2P"} << 185 << QStringList{"0"};
    // Without GLONASS satellites the slot line is absent altogether, unlike the row above, where
    // it is present with a count of 0.
    QTest::newRow("RTCM 2, GPS")
        << "rtcm2/gpsd-rtcm2.bend.log" << QByteArray("RTCM_2") << QDateTime(QDate(2020, 1, 13), QTime(23, 49, 0), Qt::UTC)
        << QStringList{"G C1C L1C C2W L2W"} << 27 << QStringList();
    QTest::newRow("RTIGS, a satellite in every other epoch")
        << QString() << QByteArray("RTIGS") << QDateTime(QDate(2007, 5, 14), QTime(10, 0), Qt::UTC)
        << QStringList{"G C1C L1C S1C C1W C2W L2W S2W"} << 39 << QStringList();
  }

  // Decodes once and gives each writer its own form of the same records, so the 2.11 file can
  // serve as the reference for the 3.04 one. The 2.11 types are translated and the values
  // compared, and finally convbin's copy of the new file is compared with it.
  void recordOnlyStreamsAsTheir211File() {
    QFETCH(QString, capture);
    QFETCH(QByteArray, format);
    QFETCH(QDateTime, reference);
    QFETCH(QStringList, types);
    QFETCH(int, epochs);
    QFETCH(QStringList, glonassSlots);
    KVT_REQUIRE_PROGRAM(convbin, "convbin", "rtklib");
    QByteArray bytes;
    if (capture.isEmpty()) {
      // Seconds of GPS time without leap seconds: 14 May 2007 10:00 is 9990 days and 36000 s after
      // the start, 863172000.
      const qint64 secs = QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).secsTo(reference);
      // One record more than the epochs expected: 40 are sent for the 39 that the file must hold.
      bytes = rtigsStream(static_cast<quint32>(secs), epochs + 1);
    } else {
      KVT_REQUIRE_DATA(path, capture);
      bytes = kvtTestData(capture);
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    kvtClock::setFixed(reference);
    configure({{QStringLiteral("rnxPath"), dir.path()}, {QStringLiteral("rnxIntr"), QStringLiteral("1 day")}});

    // Both writers take the decoder's records as the retrieval thread hands them over.
    std::unique_ptr<GPSDecoder> decoder;
    if (format == "RTIGS") {
      decoder = std::make_unique<RTIGSDecoder>();
    } else {
      decoder = std::make_unique<RTCM2Decoder>();
    }
    decoder->setFullObservations(true);
    decoder->Decode(bytes.data(), int(bytes.size()));
    // Each record has its full counterpart, so neither writer gets more than the other.
    QCOMPARE(decoder->satObsList.size(), decoder->obsList.size());
    {
      auto rnx = makeWriter("WXYZ0", "no", closedPort(), format);
      auto rnx3 = makeAnyWriter(3, "WXYZ0", "no", closedPort(), format);
      for (Observation* obs : std::as_const(decoder->obsList)) {
        // The 2.11 writer copies what it needs, so the record is deleted here. The full
        // observations further down are not, because their writer takes them.
        feed(*rnx, *obs);
        delete obs;
      }
      for (kvtSatObs* full : std::as_const(decoder->satObsList)) feed(*rnx3->v3, full);
      // Both lists now hold pointers to records that are deleted or given away, so they are
      // emptied before the decoder is used or destroyed.
      decoder->obsList.clear();
      decoder->satObsList.clear();
    }
    // The 2.11 name ends in O, the long name in .rnx, so neither pattern matches the other
    // writer's file.
    const QStringList v2 = QDir(dir.path()).entryList({QStringLiteral("WXYZ*O")}, QDir::Files);
    const QStringList v3 = QDir(dir.path()).entryList({QStringLiteral("WXYZ*_MO.rnx")}, QDir::Files);
    QCOMPARE(v2.size(), 1);
    QCOMPARE(v3.size(), 1);
    const QString file2 = dir.filePath(v2[0]);
    const QString file3 = dir.filePath(v3[0]);
    RinexEpochs old, ours;
    QString error;
    QVERIFY2(readRinexObs(file2, old, error), qPrintable(error));
    QVERIFY2(readRinex3Obs(file3, ours, error), qPrintable(error));
    int records = 0;
    QCOMPARE(headerTypes(file3, records), types);
    QCOMPARE(records, epochs);  // every epoch once, none split
    QStringList slotLines;
    for (const QString& l : fileLines(file3)) {
      if (l.mid(60).startsWith(QLatin1String("GLONASS SLOT / FRQ #"))) slotLines << l.left(60).trimmed();
    }
    QCOMPARE(slotLines, glonassSlots);
    // Same epochs and same satellites in both files; the loop below can then look up each entry by
    // its key.
    QCOMPARE(ours.keys(), old.keys());

    // Codes by their attributes; a phase or strength under the one code of its band and kind.
    int values = 0;
    for (auto it = old.cbegin(); it != old.cend(); ++it) {
      const QString& sat = it.key().second;
      const bool glonass = sat.startsWith(QLatin1Char('R'));
      const QMap<QString, double>& mine = ours.value(it.key()).values;
      QMap<QString, double> expected;
      for (auto v = it->values.cbegin(); v != it->values.cend(); ++v) {
        if (v.value() == 0.0) continue;  // 0.000: not in the record
        const QString& t = v.key();
        QString type;
        // Code types are translated by name, because C1 and P1 share band and kind, and a search
        // by the first two characters could confuse C1C with C1W.
        if (t == QLatin1String("C1")) type = QStringLiteral("C1C");
        else if (t == QLatin1String("P1")) type = glonass ? QStringLiteral("C1P") : QStringLiteral("C1W");
        else if (t == QLatin1String("P2")) type = glonass ? QStringLiteral("C2P") : QStringLiteral("C2W");
        // The rest is found by its first two characters: L2 of a GPS satellite matches L2W. The
        // loop is skipped when the type is already known.
        for (auto m = mine.cbegin(); type.isEmpty() && m != mine.cend(); ++m) {
          if (m.key().at(0) == t.at(0) && m.key().at(1) == t.at(1)) type = m.key();
        }
        QVERIFY2(!type.isEmpty(), qPrintable(sat + QLatin1Char(' ') + t));
        expected.insert(type, v.value());
        ++values;
      }
      // Whole maps are compared, so a value that stands only in the 3.04 file fails too. Exact
      // equality works because both files print the same number with three decimals.
      QVERIFY2(mine == expected, qPrintable(QStringLiteral("%1 %2").arg(it.key().first).arg(sat)));
    }
    // On average at least four satellites with four values per epoch, for example 39 * 16 = 624
    // for the RTIGS row.
    QVERIFY(values >= epochs * 4 * 4);

    // RTKLIB reads the file: its copy holds every value of it.
    const QString back = dir.filePath(QStringLiteral("convbin.obs"));
    QVERIFY2(runConvbin({"-r", "rinex", "-v", "3.04", "-od", "-os", "-d", dir.path(), "-o", back, file3}, error),
             qPrintable(error));
    RinexEpochs theirs;
    QVERIFY2(readRinex3Obs(back, theirs, error), qPrintable(error));
    // Checks the keys first, so that the loop over our entries cannot overlook an extra epoch or
    // satellite in the copy.
    QCOMPARE(theirs.keys(), ours.keys());
    for (auto it = ours.cbegin(); it != ours.cend(); ++it) {
      QVERIFY2(theirs.value(it.key()).values == it->values,
               qPrintable(QStringLiteral("%1 %2").arg(it.key().first).arg(it.key().second)));
    }
  }
};

QTEST_GUILESS_MAIN(tst_rinex3)
#include "tst_rinex3.moc"
