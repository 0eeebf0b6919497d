#include "core/kvtapp.h"
#include "core/kvtconst.h"
#include "core/kvtoutput.h"
#include "rinex/kvtrinex.h"
#include "rinex/kvtrinex3.h"
#include "support/kvtprocess.h"
#include "support/rinexobs.h"
#include "support/testdata.h"
#include "sync/kvtcaster.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

constexpr int week = 2400;
constexpr double firstSecond = 345600.0;
constexpr int satellites = 40;  // an epoch is larger than a page in either file

Observation record(int epoch, int sat) {
  Observation obs;
  obs.satSys = sat < 32 ? 'G' : 'R';
  obs.satNum = sat < 32 ? sat + 1 : sat - 31;
  obs.GPSWeek = week;
  obs.GPSWeeks = firstSecond + epoch;
  obs.C1 = 20000000.125 + 1000.0 * sat + epoch;
  obs.P2 = 20000004.5 + 1000.0 * sat + epoch;
  obs.L1 = 105000000.25 + sat;
  obs.S1 = 45.5;
  obs.SNR1 = 7;
  return obs;
}

// Fills the file system of dir to the last byte; returns the filler's path.
QString fillUp(const QString& dir) {
  const QString path = dir + QStringLiteral("/filler");
  const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    return QString();
  }
  static const QByteArray chunk(65536, 'x');
  for (qsizetype size = chunk.size(); size > 0; size /= 2) {
    while (::write(fd, chunk.constData(), size_t(size)) == size) {
    }
  }
  ::close(fd);
  return path;
}

// The full observation of a satellite, with two signals: an epoch of all satellites is
// larger than a page.
kvtSatObs* fullRecord(int epoch, int sat) {
  auto* obs = new kvtSatObs;
  obs->satSys = 'G';
  obs->satNum = sat + 1;
  obs->GPSWeek = week;
  obs->GPSWeeks = firstSecond + epoch;
  obs->numSignals = 2;
  for (int k = 0; k < 2; ++k) {
    kvtSignal& s = obs->sig[k];
    s = kvtSignal{};
    s.rnxType[0] = k == 0 ? '1' : '2';
    s.rnxType[1] = k == 0 ? 'C' : 'W';
    s.hasCode = s.hasPhase = s.hasDoppler = s.hasSnr = true;
    s.code = 20000000.125 + 1000.0 * sat + epoch + k;
    s.phase = 105000000.25 + sat + k;
    s.doppler = -1234.5 + sat;
    s.snr = 45.5;
    s.lockTime = 100 + epoch;
  }
  return obs;
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every line of the RINEX file after the header has the exact shape of its kind, every
// epoch record all its lines; false with a reason otherwise.
bool rinexWhole(const QByteArray& text, QString& why) {
  if (!text.endsWith('\n')) {
    why = QStringLiteral("the file does not end with a whole line");
    return false;
  }
  const QList<QByteArray> lines = text.left(text.size() - 1).split('\n');
  qsizetype i = 0;
  while (i < lines.size() && !lines[i].contains("END OF HEADER")) {
    ++i;
  }
  ++i;
  static const QRegularExpression epochLine(
      QStringLiteral("^ \\d\\d \\d\\d \\d\\d \\d\\d \\d\\d [ \\d]\\d\\.\\d{7}  0[ \\d]{2}\\d((?:[GR][ \\d]\\d){1,12})$"));
  static const QRegularExpression moreSats(QStringLiteral("^ {32}((?:[GR][ \\d]\\d){1,12})$"));
  static const QRegularExpression first(QStringLiteral("^(?: *-?\\d+\\.\\d{3}  ){4} *-?\\d+\\.\\d{3} \\d$"));
  static const QRegularExpression second(QStringLiteral("^ *-?\\d+\\.\\d{3} \\d *-?\\d+\\.\\d{3} *-?\\d+\\.\\d{3}$"));
  while (i < lines.size()) {
    const QString head = QString::fromLatin1(lines[i]);
    const auto m = epochLine.match(head);
    if (!m.hasMatch()) {
      why = QStringLiteral("line %1 is no epoch line: ").arg(i + 1) + head;
      return false;
    }
    const int n = head.mid(29, 3).trimmed().toInt();
    int listed = int(m.captured(1).size() / 3);
    ++i;
    while (listed < n) {
      const auto c = moreSats.match(QString::fromLatin1(lines.value(i)));
      if (!c.hasMatch()) {
        why = QStringLiteral("line %1 does not continue the satellite list").arg(i + 1);
        return false;
      }
      listed += int(c.captured(1).size() / 3);
      ++i;
    }
    for (int k = 0; k < n; ++k, i += 2) {
      if (i + 1 >= lines.size() || lines[i].size() != 80 || lines[i + 1].size() != 46 ||
          !first.match(QString::fromLatin1(lines[i])).hasMatch() ||
          !second.match(QString::fromLatin1(lines[i + 1])).hasMatch()) {
        why = QStringLiteral("lines %1 and %2 are no whole observation").arg(i + 1).arg(i + 2);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// The outputs on a file system that runs full while records go on arriving, and gets its
// space back: every file ends on whole epochs, exactly the epochs of the full period are
// missing, and the log says when writing stopped and when it resumed.
class tst_fulldisk : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  QString disk;
  bool mounted = false;

private slots:
  void initTestCase() {
    QVERIFY(dir.isValid());
    if (::geteuid() != 0) {
      QSKIP("a small file system to fill is mounted as root only");
    }
    disk = dir.filePath(QStringLiteral("disk"));
    QVERIFY(QDir().mkpath(disk));
    if (::mount("kvt-test", QFile::encodeName(disk).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                "size=512k,mode=0755") != 0) {
      const QByteArray why = "cannot mount a tmpfs: " + kvtErrorText(errno);
      if (qgetenv("CI") == "true") {
        QFAIL(why.constData());
      }
      QSKIP(why.constData());
    }
    mounted = true;
  }
  void cleanupTestCase() {
    if (mounted) {
      ::umount2(QFile::encodeName(disk).constData(), MNT_DETACH);
    }
  }

  void fullAndBack() {
    const QString asciiPath = disk + QStringLiteral("/out.txt");
    const QString rinexDir = disk + QStringLiteral("/rinex");
    kvtWriteConfig({QStringLiteral("logFile=") + kvtLogPath(), QStringLiteral("outFile=") + asciiPath,
                    QStringLiteral("rnxPath=") + rinexDir, QStringLiteral("rnxIntr=1 day"),
                    QStringLiteral("waitTime=1")});
    int argc = 1;
    char name[] = "tst_fulldisk";
    char* argv[] = {name, nullptr};
    kvtApp app(argc, argv, false);

    auto caster = std::make_unique<kvtCaster>(asciiPath, 0);
    QObject::connect(caster.get(), &kvtCaster::newMessage, &app, &kvtApp::slotMessage);
    // No caster answers on port 1: the header is the default one.
    kvtRinex rinex("FULL0", QUrl(QStringLiteral("http://127.0.0.1:1/FULL0")), "RTCM_3.0", "0", "0", "no");
    QVERIFY(QFileInfo(rinexDir).isDir());

    // A record of epoch e + 1 releases epoch e to both outputs.
    const auto feed = [&](int epoch) {
      for (int sat = 0; sat < satellites; ++sat) {
        const Observation obs = record(epoch, sat);
        rinex.deepCopy(&obs);
        rinex.dumpEpoch(obs.GPSWeek, obs.GPSWeeks);
        // The skeleton look-up of the first file (refused at once) runs on a thread of its
        // own; it is waited for here, so that the epochs go to the file when they are due.
        for (int i = 0; i < 2000 && rinex.waitingForSkeleton(); ++i) {
          QThread::msleep(5);
          rinex.dumpEpoch(obs.GPSWeek, obs.GPSWeeks);
        }
        caster->newObs("FULL0", sat == 0, new Observation(obs));
      }
    };
    for (int e = 0; e < 5; ++e) {
      feed(e);  // epochs 0 to 3 written
    }
    const QString filler = fillUp(disk);
    QVERIFY(!filler.isEmpty());
    for (int e = 5; e < 10; ++e) {
      feed(e);  // epochs 4 to 8 released while the disk is full
    }
    QVERIFY(QFile::remove(filler));
    for (int e = 10; e < 15; ++e) {
      feed(e);  // epochs 9 to 13 written again
    }
    QCoreApplication::processEvents();  // the RINEX writer's log lines are queued

    QSet<int> expected;
    for (int e : {0, 1, 2, 3, 9, 10, 11, 12, 13}) {
      expected.insert(e);
    }

    // The ASCII file: whole epochs A ... C, each with all its records, the full period missing.
    QList<QList<QByteArray>> epochs;
    QVERIFY(readAsciiFile(asciiPath, epochs, AsciiFraming::Complete));
    QVERIFY(readAll(asciiPath).endsWith("C\n"));
    QSet<int> written;
    for (const QList<QByteArray>& lines : std::as_const(epochs)) {
      QVERIFY(!lines.isEmpty());
      const int e = int(lines.first().split(' ').value(3).toDouble() - firstSecond);
      QList<QByteArray> want;
      for (int sat = 0; sat < satellites; ++sat) {
        want << asciiLine("FULL0", record(e, sat));
      }
      QCOMPARE(sortedLines(lines), sortedLines(want));
      written.insert(e);
    }
    QCOMPARE(written, expected);
    QCOMPARE(epochs.size(), expected.size());

    // The RINEX file: one header, whole epoch records, the same epochs.
    const QStringList files = QDir(rinexDir).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    const QString rinexPath = rinexDir + QLatin1Char('/') + files.first();
    const QByteArray rinexText = readAll(rinexPath);
    QCOMPARE(rinexText.count("END OF HEADER"), 1);
    QString why;
    QVERIFY2(rinexWhole(rinexText, why), qPrintable(why));
    RinexEpochs obs;
    QVERIFY2(readRinexObs(rinexPath, obs, why), qPrintable(why));
    QCOMPARE(obs.size(), expected.size() * satellites);
    QSet<qint64> times;
    for (auto it = obs.cbegin(); it != obs.cend(); ++it) {
      times.insert(it.key().first);
    }
    QSet<qint64> expectedTimes;
    for (int e : std::as_const(expected)) {
      expectedTimes.insert((qint64(week) * 604800 + qint64(firstSecond) + e) * 1000);
    }
    QCOMPARE(times, expectedTimes);

    // The log: one line when writing stopped, one when it resumed, for each file.
    const QStringList log = kvtLogMessages();
    const QString full = QString::fromLatin1(kvtErrorText(ENOSPC));  // as kvtLogMessages reads the log
    const QStringList expectedLines = {
        QStringLiteral("ASCII output file %1: write failed (%2), epochs are dropped until writing works again")
            .arg(asciiPath, full),
        QStringLiteral("ASCII output file %1: writing resumed, 5 epochs lost").arg(asciiPath),
        QStringLiteral("FULL0: RINEX file %1: write failed (%2), epochs are dropped until writing works again")
            .arg(rinexPath, full),
        QStringLiteral("FULL0: RINEX file %1: writing resumed, 5 epochs lost").arg(rinexPath),
    };
    for (const QString& line : expectedLines) {
      QVERIFY2(log.count(line) == 1, qPrintable(line + QStringLiteral("\nin the log:\n") + log.join('\n')));
    }
    QVERIFY(log.indexOf(expectedLines[0]) < log.indexOf(expectedLines[1]));
    QVERIFY(log.indexOf(expectedLines[2]) < log.indexOf(expectedLines[3]));
    QVERIFY2(log.contains(QStringLiteral("RINEX directory %1 created").arg(rinexDir)), qPrintable(log.join('\n')));
  }

  void fullAndBackRinex3() {
    if (!mounted) {
      QSKIP("no file system to fill");
    }
    // What the other runs left takes no room from this one.
    for (const QFileInfo& entry : QDir(disk).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
      if (entry.isDir()) {
        QDir(entry.filePath()).removeRecursively();
      } else {
        QFile::remove(entry.filePath());
      }
    }
    const QString rinexDir = disk + QStringLiteral("/rinex3");
    kvtWriteConfig({QStringLiteral("logFile=") + kvtLogPath(), QStringLiteral("rnxPath=") + rinexDir,
                    QStringLiteral("rnxIntr=1 day")});
    int argc = 1;
    char name[] = "tst_fulldisk";
    char* argv[] = {name, nullptr};
    kvtApp app(argc, argv, false);
    QString rinexPath;
    {
      kvtRinex3 rinex("FUL30", QUrl(QStringLiteral("http://127.0.0.1:1/FUL30")), "RTCM_3.0", "0", "0", "no");
      // A record of epoch e + 1 writes epoch e; the first epochs of the file are held for its
      // header until 30 s have come.
      const auto feed = [&](int epoch) {
        for (int sat = 0; sat < satellites; ++sat) {
          rinex.add(fullRecord(epoch, sat));
          for (int i = 0; i < 2000 && rinex.waitingForSkeleton(); ++i) {
            QThread::msleep(5);
            rinex.writeDue();
          }
        }
      };
      for (int e = 0; e < 40; ++e) {
        feed(e);  // epochs 0 to 38 written
      }
      const QString filler = fillUp(disk);
      QVERIFY(!filler.isEmpty());
      for (int e = 40; e < 45; ++e) {
        feed(e);  // epochs 39 to 43 while the disk is full
      }
      QVERIFY(QFile::remove(filler));
      for (int e = 45; e < 50; ++e) {
        feed(e);  // epochs 44 to 48 written again
      }
      const QStringList files = QDir(rinexDir).entryList(QDir::Files);
      QCOMPARE(files.size(), 1);
      rinexPath = rinexDir + QLatin1Char('/') + files.first();
    }
    QCoreApplication::processEvents();  // the writer's log lines are queued

    // One header, whole epoch records of every satellite, the full period missing.
    const QByteArray text = readAll(rinexPath);
    QCOMPARE(text.count("END OF HEADER"), 1);
    QVERIFY(text.endsWith('\n'));
    RinexEpochs obs;
    QString why;
    QVERIFY2(readRinex3Obs(rinexPath, obs, why), qPrintable(why));
    QSet<qint64> times;
    for (auto it = obs.cbegin(); it != obs.cend(); ++it) {
      times.insert(it.key().first);
      QCOMPARE(it->values.size(), 8);
    }
    QSet<qint64> expectedTimes;
    for (int e = 0; e < 49; ++e) {
      if (e < 39 || e > 43) {
        expectedTimes.insert((qint64(week) * 604800 + qint64(firstSecond) + e) * 1000);
      }
    }
    QCOMPARE(times, expectedTimes);
    QCOMPARE(obs.size(), expectedTimes.size() * satellites);

    const QStringList log = kvtLogMessages();
    const QString full = QString::fromLatin1(kvtErrorText(ENOSPC));
    const QStringList expectedLines = {
        QStringLiteral("FUL30: RINEX 3 file %1: write failed (%2), epochs are dropped until writing works again")
            .arg(rinexPath, full),
        QStringLiteral("FUL30: RINEX 3 file %1: writing resumed, 5 epochs lost").arg(rinexPath),
    };
    for (const QString& line : expectedLines) {
      QVERIFY2(log.count(line) == 1, qPrintable(line + QStringLiteral("\nin the log:\n") + log.join('\n')));
    }
    QVERIFY(log.indexOf(expectedLines[0]) < log.indexOf(expectedLines[1]));
  }
};

QTEST_GUILESS_MAIN(tst_fulldisk)
#include "tst_fulldisk.moc"
