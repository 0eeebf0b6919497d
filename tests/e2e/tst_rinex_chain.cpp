// A recorded RTCM 3 capture through the whole chain into RINEX files: the replay caster
// serves the capture re-timed to the present and keeps a copy of every byte it sends,
// "kvt -nw" takes the stream from it and writes one-minute RINEX files, and RTKLIB's
// convbin decodes that copy, exactly the bytes kvt received, independently. Both must
// hold the same epochs, satellites and observations within the resolution of the format.
// A stream whose caster goes away and comes back goes on from its backup caster meanwhile,
// into the same files, without an epoch twice.

#include "support/fakecaster.h"
#include "support/kvtprocess.h"
#include "support/rinexnav.h"
#include "support/rinexobs.h"
#include "support/rtcm3encoder.h"
#include "support/testdata.h"

#include <QtTest>

#include <cmath>
#include <cstring>
#include <iterator>

namespace {

const char* const kTypes[] = {"C1", "C2", "P1", "P2", "L1", "L2", "S1", "S2"};

// Every difference between kvt's observations and convbin's beyond the 0.001 resolution
// of the files (signal strengths within snrTolerance), satellites only one of them gives
// included.
QStringList differences(const RinexEpochs& ours, const RinexEpochs& theirs, double snrTolerance = 0.0011) {
  QStringList faults;
  for (auto it = theirs.cbegin(); it != theirs.cend(); ++it) {
    const QString where = QStringLiteral("%1 %2").arg(it.key().first).arg(it.key().second);
    const auto mine = ours.constFind(it.key());
    if (mine == ours.cend()) {
      faults << QStringLiteral("missing ") + where;
      continue;
    }
    for (const char* type : kTypes) {
      const double a = mine->values.value(QLatin1String(type));
      const double b = it->values.value(QLatin1String(type));
      if (std::fabs(a - b) > (type[0] == 'S' ? snrTolerance : 0.0011)) {
        faults << QStringLiteral("%1 %2: ours %3 convbin %4")
                      .arg(where, QLatin1String(type))
                      .arg(a, 0, 'f', 3)
                      .arg(b, 0, 'f', 3);
      }
    }
  }
  for (auto it = ours.cbegin(); it != ours.cend(); ++it) {
    if (!theirs.contains(it.key())) {
      faults << QStringLiteral("extra %1 %2").arg(it.key().first).arg(it.key().second);
    }
  }
  return faults;
}

// The whole RTCM 3 frames of a stream with a good CRC, in order, without the bytes between
// them: what a decoder takes that searches again from the byte after every false preamble,
// as kvt does. convbin instead skips the whole length a false preamble claims, losing the
// frames in that span, and where it finds a frame again depends on every byte behind it,
// re-timed epochs and CRCs included, so on the run. Given only the frames, it misses none.
QByteArray framesOf(const QByteArray& stream) {
  QByteArray frames;
  const auto byte = [&stream](qsizetype i) { return static_cast<unsigned>(static_cast<unsigned char>(stream[i])); };
  qsizetype pos = 0;
  while (stream.size() - pos >= 6) {
    const qsizetype len = ((byte(pos + 1) & 3) << 8) | byte(pos + 2);
    if (byte(pos) == 0xD3 && stream.size() - pos >= len + 6 &&
        rtcm3enc::crc24q(stream.mid(pos, len + 3)) ==
            ((byte(pos + len + 3) << 16) | (byte(pos + len + 4) << 8) | byte(pos + len + 5))) {
      frames += stream.mid(pos, len + 6);
      pos += len + 6;
    } else {
      ++pos;
    }
  }
  return frames;
}

// The frames of the first capture-size bytes of the copy the replay caster keeps (the
// first pass: re-timing keeps every frame's length) written to path for convbin; false
// when the pass has no bytes outside frames, since then kvt's search for frames goes
// untested.
bool writeFirstPassFrames(const QString& served, qint64 captureSize, const QString& path, QString& error) {
  QFile in(served);
  QFile out(path);
  if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly)) {
    error = QStringLiteral("cannot copy ") + served;
    return false;
  }
  const QByteArray pass = in.read(captureSize);
  const QByteArray frames = framesOf(pass);
  if (pass.size() != captureSize || frames.size() >= pass.size()) {
    error = QStringLiteral("first pass %1 bytes, %2 in frames").arg(pass.size()).arg(frames.size());
    return false;
  }
  if (out.write(frames) != frames.size()) {
    error = QStringLiteral("cannot write ") + path;
    return false;
  }
  return true;
}

}  // namespace

class tst_rinex_chain : public QObject {
  Q_OBJECT

private slots:
  void captureMatchesConvbin_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("minObservations");
    QTest::addColumn<int>("minFiles");
    QTest::addColumn<double>("snrTolerance");
    // Header lines that the stream fills (1005/1006, 1033) and convbin's header holds alike.
    QTest::addColumn<QStringList>("headerFromStream");
    // Phases marked as lost lock in the first pass (decoded alone, the capture has 401).
    QTest::addColumn<int>("minSlips");
    // Three minutes at 1 Hz of 1004/1012 with GPS, GLONASS and SBAS.
    QTest::newRow("legacy") << "rtcm3/testglo.rtcm3" << 1000 << 3 << 0.0011
                            << QStringList{"APPROX POSITION XYZ"} << 350;
    // 24 epochs of MSM7 with GPS, GLONASS, Galileo and SBAS; convbin keeps MSM7 signal
    // strengths at 0.25 dB-Hz.
    QTest::newRow("MSM7") << "rtcm3/gpsd-rtcm3.2.log" << 400 << 1 << 0.126 << QStringList() << 0;
  }
  void captureMatchesConvbin() {
    QFETCH(QString, file);
    QFETCH(int, minObservations);
    QFETCH(int, minFiles);
    QFETCH(double, snrTolerance);
    QFETCH(QStringList, headerFromStream);
    QFETCH(int, minSlips);
    KVT_REQUIRE_DATA(capturePath, file);
    KVT_REQUIRE_PROGRAM(convbin, "convbin", "rtklib");
    QVERIFY2(QFileInfo(replayBinary()).isExecutable(), qPrintable(replayBinary()));
    // About 190 s of epochs from now on, checked against the clock and named by their week.
    if (nearGpsWeekEnd(gpsSecondsNow())) {
      QSKIP("the re-timed capture would cross the GPS week end");
    }
    const qint64 captureSize = QFileInfo(capturePath).size();
    QVERIFY(captureSize > 0);

    // The three-minute capture at 1 Hz, played 50 times faster and looped, as a caster
    // keeps streaming: the first pass is compared, and every epoch of it, the last one
    // too, is written once the next pass begins. The replay caster
    // listens before it names its port, so kvt connects at its first attempt and gets the
    // capture from its start, whenever that is.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString served = tmp.filePath(QStringLiteral("served.rtcm3"));
    QProcess replay;
    const int port = startReplay(replay, {"--rate", "50", "--tee", served, "MNT=" + capturePath});
    QVERIFY(port > 0);

    // A directory of the row's own: the rows' files have the same names when they fall in
    // the same minute, and the files of the row before, of the minutes before this row
    // began, would hold epochs of another station within this row's time span.
    const QString rnxName = QStringLiteral("rnx-") + QLatin1String(QTest::currentDataTag());
    const QString rnxDir = QDir::homePath() + QLatin1Char('/') + rnxName;
    QVERIFY(QDir().mkpath(rnxDir));
    kvtWriteConfig({"logFile=" + kvtLogPath(), "rnxPath=${HOME}/" + rnxName, "rnxIntr=1 min",
                    QStringLiteral("mountPoints=//127.0.0.1:%1/MNT RTCM_3.0 50.0 8.0 no").arg(port)});
    QProcess kvt;
    startKvtNoWindow(kvt);
    auto stop = qScopeGuard([&] {
      kvt.kill();
      kvt.waitForFinished();
      replay.kill();
      replay.waitForFinished();
    });
    QVERIFY(kvt.waitForStarted(30000));

    // The first pass, all sent on kvt's one connection. Both captures begin inside a
    // frame, so kvt has to find the first frame among other bytes.
    const bool sent = QTest::qWaitFor([&] { return QFileInfo(served).size() >= captureSize; }, 30000);
    QVERIFY2(sent, qPrintable(kvtLogText()));
    const QString firstPass = tmp.filePath(QStringLiteral("pass1.rtcm3"));
    QString error;
    QVERIFY2(writeFirstPassFrames(served, captureSize, firstPass, error), qPrintable(error));

    const QString convbinObs = tmp.filePath(QStringLiteral("convbin.obs"));
    QVERIFY2(runConvbin(QStringList{"-r", "rtcm3"} + convbinTime(QDateTime::currentDateTimeUtc()) +
                            QStringList{"-v", "2.11", "-os", "-d", tmp.path(), "-o", convbinObs, firstPass},
                        error),
             qPrintable(error));
    RinexEpochs theirs;
    QVERIFY2(readRinexObs(convbinObs, theirs, error), qPrintable(error));
    // Galileo, BeiDou and QZSS do not reach kvt's RINEX 2.11 files.
    for (auto it = theirs.begin(); it != theirs.end();) {
      const QChar sys = it.key().second.at(0);
      it = sys == QLatin1Char('G') || sys == QLatin1Char('R') || sys == QLatin1Char('S') ? std::next(it)
                                                                                      : theirs.erase(it);
    }
    QVERIFY2(theirs.size() > minObservations, qPrintable(QString::number(theirs.size())));

    // Every epoch of the first pass reaches the files; later passes' epochs are left out.
    const qint64 lastEpoch = theirs.lastKey().first;
    RinexEpochs ours;
    QStringList files;
    const auto readFiles = [&] {
      RinexEpochs all;
      files = QDir(rnxDir).entryList({QStringLiteral("*O")}, QDir::Files, QDir::Name);
      for (const QString& name : files) {
        QString e;
        readRinexObs(rnxDir + QLatin1Char('/') + name, all, e);
      }
      ours.clear();
      for (auto it = all.cbegin(); it != all.cend() && it.key().first <= lastEpoch; ++it) {
        ours.insert(it.key(), it.value());
      }
      return all.size() > ours.size();
    };
    // The files are read one after the other while kvt writes them: once a later epoch is
    // seen, every epoch of the first pass has been written, and one more reading has it all.
    const bool complete = QTest::qWaitFor(readFiles, 20000);
    QVERIFY2(complete, qPrintable(kvtLogText()));
    readFiles();
    QCOMPARE(kvtLogText().count(QLatin1String("MNT: Get Data in RTCM 3.0 format")), 1);
    QVERIFY2(files.size() >= minFiles, qPrintable(files.join(QLatin1Char(' '))));  // one-minute files
    QCOMPARE(ours.firstKey().first, theirs.firstKey().first);  // from the capture's first epoch

    // Header lines from the stream: every file that has them (a file begun before the
    // stream's 1005/1033 has "unknown" or zeroes) has convbin's. The third file begins after
    // them.
    QStringList headerFiles;
    QVERIFY(headerFromStream.isEmpty() || QTest::qWaitFor(
                                              [&] {
                                                headerFiles = QDir(rnxDir).entryList(
                                                    {QStringLiteral("*O")}, QDir::Files, QDir::Name);
                                                return headerFiles.size() >= 3;
                                              },
                                              20000));
    for (const QString& label : headerFromStream) {
      const auto line = [&label](const QString& path) {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        for (const QByteArray& l : f.readAll().split('\n')) {
          if (l.mid(60).startsWith(label.toLatin1())) return l.left(60).simplified();
        }
        return QByteArray();
      };
      const QByteArray theirLine = line(convbinObs);
      int told = 0;
      for (const QString& name : headerFiles) {
        // Fields the stream did not tell stay "unknown" here and blank in convbin's file.
        const QByteArray ourLine = line(rnxDir + QLatin1Char('/') + name).replace("unknown", "").simplified();
        if (ourLine.isEmpty() || ourLine == "0.0000 0.0000 0.0000") continue;
        QCOMPARE(ourLine, theirLine);
        ++told;
      }
      QVERIFY2(told > 0, qPrintable(label));
    }

    // The loss-of-lock column of L1 (column 79 of a record's first line) and of L2 (column
    // 15 of its second) in the epochs of the first pass.
    int slips = 0;
    const auto slip = [](char c) { return c >= '1' && c <= '9' && ((c - '0') & 1) != 0; };
    for (const QString& name : files) {
      QFile f(rnxDir + QLatin1Char('/') + name);
      QVERIFY(f.open(QIODevice::ReadOnly));
      const QList<QByteArray> lines = f.readAll().split('\n');
      int i = 0;
      while (i < lines.size() && !lines[i].contains("END OF HEADER")) ++i;
      for (++i; i < lines.size() && lines[i].size() >= 32;) {
        const QByteArray& epoch = lines[i];
        const int n = epoch.mid(29, 3).trimmed().toInt();
        const QDateTime t(QDate(2000 + epoch.mid(1, 2).toInt(), epoch.mid(4, 2).toInt(), epoch.mid(7, 2).toInt()),
                          QTime(epoch.mid(10, 2).toInt(), epoch.mid(13, 2).toInt(), int(epoch.mid(15, 11).toDouble())),
                          Qt::UTC);
        const bool firstPass = t.toMSecsSinceEpoch() - gpsOriginMs() <= lastEpoch;
        i += 1 + (n - 1) / 12;
        for (int k = 0; k < n && i + 1 < lines.size(); ++k, i += 2) {
          const char l1 = lines[i].size() > 78 ? lines[i].at(78) : ' ';
          const char l2 = lines[i + 1].size() > 14 ? lines[i + 1].at(14) : ' ';
          if (firstPass) slips += (slip(l1) ? 1 : 0) + (slip(l2) ? 1 : 0);
        }
      }
    }
    QVERIFY2(slips >= minSlips && (minSlips > 0 || slips == 0), qPrintable(QString::number(slips)));

    const QStringList faults = differences(ours, theirs, snrTolerance);
    QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("%1 differences (epochs %2 to %3, files %4):\n")
                                              .arg(faults.size())
                                              .arg(theirs.firstKey().first)
                                              .arg(theirs.lastKey().first)
                                              .arg(files.join(QLatin1Char(' '))) +
                                          faults.mid(0, 20).join(QLatin1Char('\n'))));

    // The comparison is as strict as the files: one value off by 0.002 is a difference.
    RinexEpochs wrong = ours;
    auto one = std::next(wrong.begin(), wrong.size() / 2);
    QVERIFY(one->values.contains(QStringLiteral("L1")));
    one->values[QStringLiteral("L1")] += 0.002;
    QCOMPARE(differences(wrong, theirs, snrTolerance).size(), 1);
  }

  // "rnxVersion" 3: RINEX 3.04 files with every system and signal of an MSM7 stream, the
  // values of convbin -v 3.04 on the bytes served.
  void rinex3MatchesConvbin() {
    KVT_REQUIRE_DATA(capturePath, "rtcm3/gpsd-rtcm3.2.log");
    KVT_REQUIRE_PROGRAM(convbin, "convbin", "rtklib");
    if (nearGpsWeekEnd(gpsSecondsNow())) {
      QSKIP("the re-timed capture would cross the GPS week end");
    }
    const qint64 captureSize = QFileInfo(capturePath).size();
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString served = tmp.filePath(QStringLiteral("served.rtcm3"));
    QProcess replay;
    const int port = startReplay(replay, {"--rate", "50", "--tee", served, "MNT=" + capturePath});
    QVERIFY(port > 0);
    const QString rnxDir = QDir::homePath() + QStringLiteral("/rnx3");
    QVERIFY(QDir().mkpath(rnxDir));
    kvtWriteConfig({"logFile=" + kvtLogPath(), "rnxPath=${HOME}/rnx3", "rnxIntr=1 min", "rnxVersion=3",
                    QStringLiteral("mountPoints=//127.0.0.1:%1/MNT RTCM_3.0 50.0 8.0 no").arg(port)});
    QProcess kvt;
    startKvtNoWindow(kvt);
    auto stop = qScopeGuard([&] {
      kvt.kill();
      kvt.waitForFinished();
      replay.kill();
      replay.waitForFinished();
    });
    QVERIFY(kvt.waitForStarted(30000));
    QVERIFY2(QTest::qWaitFor([&] { return QFileInfo(served).size() >= captureSize; }, 30000), qPrintable(kvtLogText()));
    const QString firstPass = tmp.filePath(QStringLiteral("pass1.rtcm3"));
    QString error;
    QVERIFY2(writeFirstPassFrames(served, captureSize, firstPass, error), qPrintable(error));
    const QString convbinObs = tmp.filePath(QStringLiteral("convbin.obs"));
    QVERIFY2(runConvbin(QStringList{"-r", "rtcm3"} + convbinTime(QDateTime::currentDateTimeUtc()) +
                            QStringList{"-v", "3.04", "-os", "-d", tmp.path(), "-o", convbinObs, firstPass},
                        error),
             qPrintable(error));
    RinexEpochs theirs;
    QVERIFY2(readRinex3Obs(convbinObs, theirs, error), qPrintable(error));
    QVERIFY(theirs.size() > 500);
    const qint64 lastEpoch = theirs.lastKey().first;
    RinexEpochs ours;
    QStringList files;
    const auto readFiles = [&] {
      RinexEpochs all;
      files = QDir(rnxDir).entryList({QStringLiteral("*_MO.rnx")}, QDir::Files, QDir::Name);
      for (const QString& name : files) {
        QString e;
        readRinex3Obs(rnxDir + QLatin1Char('/') + name, all, e);
      }
      ours.clear();
      for (auto it = all.cbegin(); it != all.cend() && it.key().first <= lastEpoch; ++it) {
        ours.insert(it.key(), it.value());
      }
      return all.size() > ours.size();
    };
    QVERIFY2(QTest::qWaitFor(readFiles, 30000), qPrintable(kvtLogText()));
    readFiles();
    QVERIFY2(!files.isEmpty() && files[0].startsWith(QLatin1String("MNTX00XXX_S_")), qPrintable(files.join(' ')));
    // The header's receiver line from the stream's 1033, as convbin's (a file that began
    // in the capture's first seconds, before its 1033, has none).
    {
      const auto line = [](const QString& path, const char* label) {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        for (const QByteArray& l : f.readAll().split('\n')) {
          if (l.mid(60).startsWith(label)) return l.left(60).trimmed();
        }
        return QByteArray();
      };
      const QByteArray theirRec = line(convbinObs, "REC # / TYPE / VERS");
      QVERIFY(!theirRec.isEmpty());
      int withReceiver = 0;
      for (const QString& name : files) {
        const QByteArray ourRec = line(rnxDir + QLatin1Char('/') + name, "REC # / TYPE / VERS");
        if (!ourRec.isEmpty()) {
          QCOMPARE(ourRec, theirRec);
          ++withReceiver;
        }
      }
      QVERIFY(withReceiver > 0);
    }
    // Every satellite and value of convbin's file, and no satellite more.
    QStringList faults;
    for (auto it = ours.cbegin(); it != ours.cend(); ++it) {
      if (!theirs.contains(it.key())) {
        faults << QStringLiteral("extra %1 %2").arg(it.key().first).arg(it.key().second);
      }
    }
    for (auto it = theirs.cbegin(); it != theirs.cend(); ++it) {
      const auto mine = ours.constFind(it.key());
      if (mine == ours.cend()) {
        faults << QStringLiteral("missing %1 %2").arg(it.key().first).arg(it.key().second);
        continue;
      }
      for (auto v = it->values.cbegin(); v != it->values.cend(); ++v) {
        const double tolerance = v.key().startsWith(QLatin1Char('S')) ? 0.126 : 0.0011;
        if (!mine->values.contains(v.key()) || std::fabs(mine->values.value(v.key()) - v.value()) > tolerance) {
          faults << QStringLiteral("%1 %2 %3: ours %4 convbin %5")
                        .arg(it.key().first)
                        .arg(it.key().second, v.key())
                        .arg(mine->values.value(v.key()), 0, 'f', 3)
                        .arg(v.value(), 0, 'f', 3);
        }
      }
    }
    QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("%1 differences:\n").arg(faults.size()) +
                                          faults.mid(0, 20).join(QLatin1Char('\n'))));
  }

  // "kvt -nw" killed (SIGKILL) while a new file is still empty (a new file waits up to 30 s
  // for its first epochs: RINEX 3 for its header's types, RINEX 2 for the station's data), or with the file's last record cut as a power loss cuts it, or
  // with an empty file left in place, then started again with "rnxAppend" 2: every file
  // reads whole, with one header at its start and every epoch once, in time order.
  void filesReadWholeAfterKill_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("firstEpochs");  // sent before the kill
    QTest::addColumn<QString>("damage");   // done to the file after it
    QTest::addColumn<QString>("logged");
    // Epochs of the first run in the end, at least: it is killed once four are written.
    QTest::addColumn<int>("kept");
    QTest::newRow("RINEX 3 killed in the empty-file window") << 3 << 10 << "none" << "" << 0;
    QTest::newRow("RINEX 3 record cut") << 3 << 40 << "cut" << "cut back to its last whole epoch" << 30;
    QTest::newRow("RINEX 2 killed in the empty-file window") << 2 << 10 << "none" << "" << 0;
    QTest::newRow("RINEX 2 record cut") << 2 << 40 << "cut" << "cut back to its last whole epoch" << 29;
    QTest::newRow("RINEX 2 empty file left") << 2 << 40 << "empty" << "" << 0;
  }
  void filesReadWholeAfterKill() {
    QFETCH(int, version);
    QFETCH(int, firstEpochs);
    QFETCH(QString, damage);
    QFETCH(QString, logged);
    QFETCH(int, kept);
    const qint64 base = gpsSecondsNow() - 200;
    if (nearGpsWeekEnd(base)) {
      QSKIP("the epochs would cross the GPS week end");
    }
    // The runs' epochs must lie in one day's file.
    if (base % 86400 < 700 || base % 86400 > 86400 - 700) {
      QSKIP("the epochs would cross the GPS day end, where the day's file ends");
    }
    // Epochs of two GPS satellites, base + from up to (not including) base + to.
    const auto epochs = [base](int from, int to) {
      QByteArray bytes;
      for (int e = from; e < to; ++e) {
        const unsigned towMs = unsigned((base + e) % 604800) * 1000u;
        bytes += rtcm3enc::message(1004, towMs, false,
                                   {rtcm3enc::gpsSat(5, 21000000.0 + e, 0.5, 160),
                                    rtcm3enc::gpsSat(7, 22000000.0 + e, 0.5, 170)});
      }
      return bytes;
    };
    // Dripped, a byte every 2 ms: a stream goes on while the writer looks up its caster.
    FakeCaster caster;
    caster.setReply(QStringLiteral("/CRSH"), FakeReply::drip(FakeCaster::icyOk(epochs(0, firstEpochs)), 2));
    const QString rnxName = QStringLiteral("crash-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    const QDir rnxDir(QDir::homePath() + QLatin1Char('/') + rnxName);
    QVERIFY(rnxDir.mkpath(QStringLiteral(".")));
    QVERIFY(!QFileInfo::exists(kvtLogPath()) || QFile::remove(kvtLogPath()));
    kvtWriteConfig({"logFile=" + kvtLogPath(), "rnxPath=${HOME}/" + rnxName, "rnxIntr=1 day", "rnxAppend=2",
                    QStringLiteral("rnxVersion=%1").arg(version),
                    QStringLiteral("mountPoints=//127.0.0.1:%1/CRSH RTCM_3.0 50.0 8.0 no").arg(caster.port())});
    const auto filesNow = [&rnxDir] { return rnxDir.entryList(QDir::Files, QDir::Name); };
    // The epoch records in the files (read as they are being written).
    const auto recordsWritten = [&] {
      static const QRegularExpression epochLine(QStringLiteral("^(( \\d\\d){5} |> \\d{4} )"));
      int records = 0;
      for (const QString& name : filesNow()) {
        QFile f(rnxDir.filePath(name));
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& l : f.readAll().split('\n')) {
          records += epochLine.match(QString::fromLatin1(l)).hasMatch() ? 1 : 0;
        }
      }
      return records;
    };

    QProcess kvt;
    auto stop = qScopeGuard([&] {
      kvt.kill();
      kvt.waitForFinished();
    });
    startKvtNoWindow(kvt);
    QVERIFY(kvt.waitForStarted(30000));
    QString file;
    const bool reached = QTest::qWaitFor(
        [&] {
          const QStringList names = filesNow();
          if (names.isEmpty()) return false;
          file = rnxDir.filePath(names.last());
          const qint64 size = QFileInfo(file).size();
          // The empty-file window, or epochs written.
          if (damage == QLatin1String("none")) return true;
          return size > 0 && recordsWritten() >= 4;
        },
        20000);
    QVERIFY2(reached, qPrintable(kvtLogText()));
    if (damage == QLatin1String("none")) {
      QCOMPARE(QFileInfo(file).size(), 0);
    }
    kvt.kill();
    QVERIFY(kvt.waitForFinished(5000));
    {
      QFile f(file);
      QVERIFY(f.open(QIODevice::ReadWrite));
      if (damage == QLatin1String("cut")) {
        QVERIFY(f.resize(f.size() - 20));  // inside the last satellite's line
      } else if (damage == QLatin1String("empty")) {
        QVERIFY(f.resize(0));
      }
    }

    // The second run: 40 epochs later on, all written once the stop is orderly.
    caster.setReply(QStringLiteral("/CRSH"), FakeReply::drip(FakeCaster::icyOk(epochs(50, 90)), 2));
    startKvtNoWindow(kvt);
    QVERIFY(kvt.waitForStarted(30000));
    // All but the epoch still open, which the orderly stop writes.
    QVERIFY2(QTest::qWaitFor([&] { return recordsWritten() >= kept + 39; }, 30000),
             qPrintable(QString::number(recordsWritten()) + QLatin1Char('\n') + kvtLogText()));
    kvt.terminate();
    QVERIFY(kvt.waitForFinished(10000));

    // Every file reads whole; the second run's epochs are there, the first run's written
    // ones kept where the file was not begun anew.
    int written = 0;
    for (const QString& name : filesNow()) {
      if (name.startsWith(QLatin1Char('.'))) continue;
      QStringList read;
      QString error;
      QVERIFY2(readRinexWhole(rnxDir.filePath(name), read, error), qPrintable(name + QStringLiteral(": ") + error));
      written += int(read.size());
    }
    QVERIFY2(written >= kept + 40, qPrintable(QString::number(written) + QLatin1Char('\n') + kvtLogText()));
    if (!logged.isEmpty()) {
      QVERIFY2(kvtLogText().contains(logged), qPrintable(kvtLogText()));
    }
    QVERIFY2(!kvtLogText().contains(QLatin1String("written by another")), qPrintable(kvtLogText()));
  }

  // Two KVTs with configurations of their own write the same station into the same
  // directory: the second one is refused, on standard error and in its log, and the files
  // hold the first one's epochs once each.
  void secondInstanceOnTheSameFilesIsRefused() {
    const qint64 base = gpsSecondsNow() - 200;
    if (nearGpsWeekEnd(base)) {
      QSKIP("the epochs would cross the GPS week end");
    }
    QByteArray stream;
    for (int e = 0; e < 60; ++e) {
      stream += rtcm3enc::message(1004, unsigned((base + e) % 604800) * 1000u, false,
                                  {rtcm3enc::gpsSat(5, 21000000.0 + e, 0.5, 160)});
    }
    FakeCaster caster;
    caster.setReply(QStringLiteral("/SHRD"), FakeReply::drip(FakeCaster::icyOk(stream), 4));
    const QDir rnxDir(QDir::homePath() + QStringLiteral("/shared-rinex"));
    QVERIFY(rnxDir.mkpath(QStringLiteral(".")));
    const auto configFile = [&](const QString& name, const QString& waitTime) {
      const QString path = QDir::homePath() + QLatin1Char('/') + name + QStringLiteral(".conf");
      QFile f(path);
      f.open(QIODevice::WriteOnly | QIODevice::Truncate);
      f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
      f.write(QStringLiteral("[General]\nlogFile=${HOME}/%1.log\nrnxPath=${HOME}/shared-rinex\nrnxIntr=1 day\n"
                             "waitTime=%2\nmountPoints=//127.0.0.1:%3/SHRD RTCM_3.0 50.0 8.0 no\n")
                  .arg(name, waitTime)
                  .arg(caster.port())
                  .toUtf8());
      return path;
    };
    QProcess first;
    QProcess second;
    auto stop = qScopeGuard([&] {
      first.kill();
      second.kill();
      first.waitForFinished();
      second.waitForFinished();
    });
    first.start(kvtBinaryPath(), {"-nw", "--config", configFile(QStringLiteral("first"), QStringLiteral("1"))});
    QVERIFY(first.waitForStarted(30000));
    QString file;
    QVERIFY(QTest::qWaitFor(
        [&] {
          const QStringList names = rnxDir.entryList(QDir::Files);
          if (!names.isEmpty()) file = rnxDir.filePath(names.first());
          return !names.isEmpty() && QFileInfo(file).size() > 0;
        },
        20000));
    second.start(kvtBinaryPath(), {"-nw", "--config", configFile(QStringLiteral("second"), QStringLiteral("3"))});
    QVERIFY(second.waitForStarted(5000));
    const QByteArray refused = "SHRD: RINEX files " + QFile::encodeName(rnxDir.filePath(QStringLiteral("SHRD"))) +
                               "... are written by another writer (process " +
                               QByteArray::number(first.processId()) + " on ";
    QByteArray secondErr;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   secondErr += second.readAllStandardError();
                   return secondErr.contains(refused);
                 },
                 20000),
             secondErr.constData());
    QFile secondLog(QDir::homePath() + QStringLiteral("/second.log"));
    QVERIFY(secondLog.open(QIODevice::ReadOnly));
    QVERIFY(secondLog.readAll().contains(refused));
    // The second one had records to write (it was refused at its first epoch) and wrote
    // none: the file holds the first one's epochs, each once, in time order.
    second.terminate();
    QVERIFY(second.waitForFinished(10000));
    first.terminate();
    QVERIFY(first.waitForFinished(10000));
    QStringList read;
    QString error;
    QVERIFY2(readRinexWhole(file, read, error), qPrintable(error));
    QVERIFY(read.size() >= 2);
  }

  // A caster's stream of ephemerides alone (every system, each sent again and again) is a
  // stream like any other: it gives navigation files, each ephemeris once, no observation
  // file, and nothing wrong in the log.
  void ephemeridesOnlyStream_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<QStringList>("patterns");  // of the navigation files
    QTest::addColumn<int>("records");           // in them together
    // USCL00CHL0: one ephemeris each of GPS, GLONASS, BeiDou, Galileo F/NAV and I/NAV.
    QTest::newRow("RINEX 3") << 3 << QStringList{"EPH000XXX_S_*_01D_MN.rnx"} << 5;
    QTest::newRow("RINEX 2") << 2 << QStringList{"EPH0???0.??G", "EPH0???0.??N"} << 2;
  }
  void ephemeridesOnlyStream() {
    QFETCH(int, version);
    QFETCH(QStringList, patterns);
    QFETCH(int, records);
    const QByteArray capture = kvtTestData(QStringLiteral("rtcm3/pygpsdata-NTRIP-USCL00CHL0.log"));
    QVERIFY(!capture.isEmpty());
    QByteArray ephemerides;
    for (qsizetype i = 0; i + 6 <= capture.size();) {
      const auto* p = reinterpret_cast<const unsigned char*>(capture.constData()) + i;
      const int len = ((p[1] & 3) << 8) | p[2];
      if (p[0] != 0xD3 || i + 6 + len > capture.size()) {
        ++i;
        continue;
      }
      const int type = (p[3] << 4) | (p[4] >> 4);
      if (type == 1019 || type == 1020 || type == 1042 || type == 1045 || type == 1046) {
        ephemerides += capture.mid(i, len + 6);
      }
      i += len + 6;
    }
    QVERIFY(ephemerides.size() > 300);
    FakeCaster caster;
    caster.setReply(QStringLiteral("/EPH00"), FakeReply::send(FakeCaster::icyOk(ephemerides)).streamed(ephemerides, 300));
    const QString rnxName = QStringLiteral("eph-") + QString::number(version);
    const QDir rnxDir(QDir::homePath() + QLatin1Char('/') + rnxName);
    QVERIFY(rnxDir.mkpath(QStringLiteral(".")));
    QVERIFY(!QFileInfo::exists(kvtLogPath()) || QFile::remove(kvtLogPath()));
    kvtWriteConfig({"logFile=" + kvtLogPath(), "rnxPath=${HOME}/" + rnxName, "rnxIntr=1 day",
                    "rnxVersion=" + QString::number(version),
                    QStringLiteral("mountPoints=//127.0.0.1:%1/EPH00 RTCM_3.0 50.0 8.0 no").arg(caster.port())});
    QProcess kvt;
    startKvtNoWindow(kvt);
    auto stop = qScopeGuard([&] {
      kvt.kill();
      kvt.waitForFinished();
    });
    QVERIFY(kvt.waitForStarted(30000));
    QVERIFY(caster.waitForRequests(1, 20000));
    QTest::qWait(2500);  // a few repetitions of every ephemeris
    // The ephemerides of the minute under way are written as the program ends.
    kvt.terminate();
    QVERIFY(kvt.waitForFinished(20000));
    const QString log = kvtLogText();
    const QStringList names = rnxDir.entryList(patterns, QDir::Files, QDir::Name);
    QCOMPARE(names.size(), patterns.size());
    int total = 0;
    for (const QString& name : names) {
      QMap<QString, RinexNavRecord> read;
      QString error;
      int duplicates = 0;
      QVERIFY2(readRinexNav(rnxDir.filePath(name), read, error, &duplicates), qPrintable(error));
      QCOMPARE(duplicates, 0);
      total += read.size();
    }
    QCOMPARE(total, records);
    QCOMPARE(rnxDir.entryList({QStringLiteral("*O"), QStringLiteral("*_MO.rnx")}, QDir::Files), QStringList());
    QVERIFY2(log.contains(QLatin1String("EPH00: Get Data in RTCM 3.0 format")), qPrintable(log));
    for (const char* wrong : {"reconnecting", "Wrong", "no decodable", "cannot", "left out"}) {
      QVERIFY2(!log.contains(QLatin1String(wrong)), qPrintable(log));
    }
  }

  // One stream with a backup caster, both serving the same live stream (the epoch of the
  // current second, once a second). The primary's listener is closed and its connection
  // cut: the epochs go on from the backup at once, under the primary's name; the primary
  // back, KVT returns to it within a probe (every 2 s here, the time-outs being cut) and
  // leaves the backup. No epoch is missing beyond a few, none comes twice: in the ASCII
  // file, on the binary port and in the one RINEX file.
  void backupCasterTakesOver() {
    const qint64 start = gpsSecondsNow();
    if (nearGpsWeekEnd(start) || start % 86400 > 86400 - 120) {
      QSKIP("the epochs would cross the GPS day end (a file of a new day would begin)");
    }
    const int sats = 4;
    const auto liveEpoch = [] {
      const qint64 second = gpsSecondsNow();
      QVector<rtcm3enc::Sat> list;
      for (int id = 1; id <= sats; ++id) {
        list << rtcm3enc::gpsSat(id, 20000000.0 + 1000.0 * id + double(second % 1000), 0.5, 160);
      }
      return rtcm3enc::message(1004, unsigned(second % 604800) * 1000u, false, list);
    };
    FakeCaster primary;
    FakeCaster backup;
    primary.setReply(QStringLiteral("/PRIM0"), FakeReply::send(FakeCaster::icyOk()).live(liveEpoch, 50));
    backup.setReply(QStringLiteral("/BACK9"), FakeReply::send(FakeCaster::icyOk()).live(liveEpoch, 50));
    const QString primaryName = QStringLiteral("127.0.0.1:%1/PRIM0").arg(primary.port());
    const QString backupName = QStringLiteral("127.0.0.1:%1/BACK9").arg(backup.port());

    const int outPort = FakeCaster::freePort();
    const QString outFile = QDir::homePath() + QStringLiteral("/backup.txt");
    const QDir rnxDir(QDir::homePath() + QStringLiteral("/backup-rinex"));
    QVERIFY(rnxDir.mkpath(QStringLiteral(".")));
    QVERIFY(!QFileInfo::exists(kvtLogPath()) || QFile::remove(kvtLogPath()));
    kvtWriteConfig({"logFile=" + kvtLogPath(), "outFile=${HOME}/backup.txt", QStringLiteral("outPort=%1").arg(outPort),
                    "rnxPath=${HOME}/backup-rinex", "rnxIntr=1 day", "waitTime=1",
                    QStringLiteral("mountPoints=//u:pw@127.0.0.1:%1/PRIM0 RTCM_3.0 50.0 8.0 no "
                                   "backup=//u:secret@127.0.0.1:%2/BACK9")
                        .arg(primary.port())
                        .arg(backup.port())});
    QProcess kvt;
    auto stop = qScopeGuard([&] {
      kvt.kill();
      kvt.waitForFinished();
    });
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.insert(QStringLiteral("KVT_TEST_TIMEOUT_CAP_MS"), QStringLiteral("2000"));
    kvt.setProcessEnvironment(env);
    kvt.start(kvtBinaryPath(), {QStringLiteral("-nw")});
    QVERIFY(kvt.waitForStarted(10000));
    QTcpSocket client;
    QVERIFY(QTest::qWaitFor(
        [&] {
          client.abort();
          client.connectToHost(QHostAddress::LocalHost, quint16(outPort));
          return client.waitForConnected(200);
        },
        10000));

    // The newest epoch (GPS second) in the ASCII file; the binary port read meanwhile.
    QByteArray binary;
    const auto newestEpoch = [&] {
      binary += client.readAll();
      QList<QList<QByteArray>> epochs;
      if (!readAsciiFile(outFile, epochs, AsciiFraming::WhileWritten) || epochs.isEmpty()) return qint64(0);
      const QList<QByteArray> f = epochs.last().value(0).simplified().split(' ');
      return f.size() > 3 ? f[2].toLongLong() * 604800 + std::llround(f[3].toDouble()) : qint64(0);
    };
    const auto logHas = [](const QString& text) { return kvtLogText().contains(text); };
    QVERIFY2(QTest::qWaitFor([&] { return newestEpoch() >= start + 2; }, 15000), qPrintable(kvtLogText()));

    primary.stopListening();
    primary.closeConnections();
    const qint64 cut = gpsSecondsNow();
    const QString switched = QStringLiteral("PRIM0: %1 failed, switching to %2").arg(primaryName, backupName);
    QVERIFY2(QTest::qWaitFor([&] { return logHas(switched) && newestEpoch() >= cut + 2; }, 10000),
             qPrintable(kvtLogText()));
    QCOMPARE(backup.connectionCount(), 1);

    const int primaryConnections = primary.connectionCount();
    QVERIFY(primary.listenAgain());
    const QString back = QStringLiteral("PRIM0: %1 answers again, switching back from %2").arg(primaryName, backupName);
    QVERIFY2(QTest::qWaitFor([&] { return logHas(back); }, 8000), qPrintable(kvtLogText()));
    QVERIFY(backup.waitForClosed(1));  // the backup left
    // The probe (answered, then closed) and the stream.
    QVERIFY(primary.waitForRequests(primaryConnections + 2));
    QVERIFY(primary.waitForClosed(primaryConnections + 1));
    const qint64 returned = gpsSecondsNow();
    QVERIFY2(QTest::qWaitFor([&] { return newestEpoch() >= returned + 1; }, 10000), qPrintable(kvtLogText()));
    QCOMPARE(backup.connectionCount(), 1);

    kvt.terminate();
    QVERIFY(kvt.waitForFinished(10000));
    QVERIFY2(kvt.exitStatus() == QProcess::NormalExit && kvt.exitCode() == 0, kvt.readAllStandardError().constData());
    // What the stop wrote to the port, until kvt's end closed it.
    while (client.waitForReadyRead(2000)) {
      binary += client.readAll();
    }
    binary += client.readAll();
    const QString log = kvtLogText();
    QCOMPARE(log.count(QStringLiteral("switching")), 2);
    QVERIFY2(!log.contains(QStringLiteral("secret")) && !log.contains(QStringLiteral("pw@")), qPrintable(log));

    // ASCII: whole epochs of the primary's name, each once, in time order, few missing.
    QList<QList<QByteArray>> epochs;
    QVERIFY(readAsciiFile(outFile, epochs));
    QList<qint64> seconds;
    for (const QList<QByteArray>& epoch : std::as_const(epochs)) {
      QCOMPARE(epoch.size(), sats);
      const QList<QByteArray> f = epoch.first().simplified().split(' ');
      QCOMPARE(f.value(0), QByteArray("PRIM0"));
      const qint64 second = f.value(2).toLongLong() * 604800 + std::llround(f.value(3).toDouble());
      QVERIFY2(seconds.isEmpty() || second > seconds.last(), qPrintable(QString::number(second)));
      seconds << second;
    }
    QVERIFY(seconds.size() >= 6);
    QVERIFY2(seconds.last() - seconds.first() + 1 - seconds.size() <= 4,
             qPrintable(QStringLiteral("%1 epochs from %2 to %3").arg(seconds.size()).arg(seconds.first()).arg(seconds.last())));

    // Binary port: the same epochs, each once, every record of the primary's name.
    QList<qint64> portSeconds;
    qsizetype at = 0;
    while (at < binary.size()) {
      QCOMPARE(binary.at(at), 'A');
      ++at;
      qint64 second = -1;
      int records = 0;
      while (at < binary.size() && binary.at(at) == 'B') {
        QVERIFY(at + 1 + 120 <= binary.size());
        const char* record = binary.constData() + at + 1;
        QCOMPARE(QByteArray(record + 4), QByteArray("PRIM0"));
        qint32 week = 0;
        double weeks = 0.0;
        std::memcpy(&week, record + 36, sizeof week);
        std::memcpy(&weeks, record + 40, sizeof weeks);
        second = qint64(week) * 604800 + std::llround(weeks);
        ++records;
        at += 121;
      }
      QCOMPARE(records, sats);
      QVERIFY(at < binary.size());
      QCOMPARE(binary.at(at), 'C');
      ++at;
      portSeconds << second;
    }
    // The client may have connected after the first epoch went out.
    QVERIFY(!portSeconds.isEmpty());
    const QList<qint64> fromConnect = seconds.mid(seconds.indexOf(portSeconds.first()));
    QCOMPARE(portSeconds, fromConnect);
    QVERIFY(fromConnect.size() >= seconds.size() - 1);

    // RINEX: one file, whole, its epochs once each in time order, as many as the outputs'.
    const QStringList files = rnxDir.entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QStringList rinexEpochs;
    QString error;
    QVERIFY2(readRinexWhole(rnxDir.filePath(files.first()), rinexEpochs, error), qPrintable(error));
    QVERIFY(rinexEpochs.size() >= seconds.size());
  }
};

QTEST_GUILESS_MAIN(tst_rinex_chain)
#include "tst_rinex_chain.moc"
