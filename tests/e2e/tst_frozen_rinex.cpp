// A RINEX directory whose file system stops taking writes (frozen, as a slow disk or a hung
// network share) must cost the synchronized outputs nothing: every epoch still reaches
// them, whole and on time, and once the file system thaws the RINEX files get every epoch
// that queued meanwhile.
#include "support/kvtprocess.h"
#include "support/testdata.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <unistd.h>

namespace {

constexpr int streams = 20;

bool run(const QString& program, const QStringList& args, QByteArray* output = nullptr) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  if (!p.waitForFinished(30000)) {
    p.kill();
    p.waitForFinished();
    return false;
  }
  if (output != nullptr) {
    *output = p.readAll();
  }
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// An ext4 file system in a file, mounted on a loop device, that can be frozen. Thawed and
// unmounted when it goes, whatever the test did.
class FreezableDisk {
public:
  ~FreezableDisk() {
    if (frozen) {
      thaw();
    }
    if (mounted) {
      run(QStringLiteral("umount"), {QStringLiteral("-l"), mountPoint});  // also with files still open
    }
  }
  // Empty when it can be used, else why not.
  QString make(const QString& dir) {
    if (::geteuid() != 0) {
      return QStringLiteral("needs root (a loop mount and fsfreeze)");
    }
    image = dir + QStringLiteral("/disk.img");
    mountPoint = dir + QStringLiteral("/rinex");
    QDir().mkpath(mountPoint);
    QByteArray out;
    if (!run(QStringLiteral("truncate"), {QStringLiteral("-s"), QStringLiteral("64M"), image}, &out) ||
        !run(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), image}, &out)) {
      return QStringLiteral("cannot make an ext4 file system: ") + QString::fromLocal8Bit(out);
    }
    if (!run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, mountPoint}, &out)) {
      return QStringLiteral("cannot mount a loop device: ") + QString::fromLocal8Bit(out);
    }
    mounted = true;
    if (!freeze()) {
      return QStringLiteral("fsfreeze does not work here");
    }
    thaw();
    return QString();
  }
  bool freeze() {
    frozen = run(QStringLiteral("fsfreeze"), {QStringLiteral("-f"), mountPoint});
    return frozen;
  }
  void thaw() {
    run(QStringLiteral("fsfreeze"), {QStringLiteral("-u"), mountPoint});
    frozen = false;
  }
  QString path() const { return mountPoint; }

private:
  QString image;
  QString mountPoint;
  bool mounted = false;
  bool frozen = false;
};

// Seconds of the GPS day of every epoch line of the RINEX 2.11 files in dir, per file's
// station (the first four characters of its name).
QHash<QString, QSet<int>> rinexEpochs(const QString& dir) {
  QHash<QString, QSet<int>> epochs;
  const QStringList names = QDir(dir).entryList(QDir::Files);
  for (const QString& name : names) {
    QFile f(dir + QLatin1Char('/') + name);
    if (!f.open(QIODevice::ReadOnly)) {
      continue;
    }
    const QList<QByteArray> lines = f.readAll().split('\n');
    bool inHeader = true;
    for (const QByteArray& line : lines) {
      if (inHeader) {
        inHeader = !line.contains("END OF HEADER");
        continue;
      }
      // " yy mm dd hh mm ss.sssssss  0 nn..."
      if (line.size() >= 32 && line[0] == ' ' && line[3] == ' ' && line[26] == ' ' && line[28] == '0') {
        const int h = line.mid(10, 2).trimmed().toInt();
        const int m = line.mid(13, 2).trimmed().toInt();
        const int s = int(line.mid(15, 11).trimmed().toDouble() + 0.5);
        epochs[name.left(4)].insert(h * 3600 + m * 60 + s);
      }
    }
  }
  return epochs;
}

// n streams of the replay caster on port, their RINEX files in rinexDir, the synchronized
// ASCII file $HOME/out.txt.
void writeConfig(int port, const QString& rinexDir, int n) {
  QStringList entries;
  for (int i = 0; i < n; ++i) {
    entries << QStringLiteral("//127.0.0.1:%1/FZ%2 RTCM_3 50.0 8.0 no").arg(port).arg(i, 2, 10, QLatin1Char('0'));
  }
  kvtWriteConfig({"logFile=" + kvtLogPath(), QStringLiteral("outFile=${HOME}/out.txt"), QStringLiteral("waitTime=2"),
                  "rnxPath=" + rinexDir, QStringLiteral("rnxIntr=1 day"), "mountPoints=" + entries.join(", ")});
}

// The replay caster serving n streams of the capture and kvt -nw writing their RINEX files
// into rinexDir and the synchronized ASCII file to $HOME/out.txt.
bool startChain(QProcess& replay, QProcess& kvt, const QString& rinexDir, int n, int* replayPort = nullptr) {
  QFile::remove(kvtLogPath());  // of an earlier test of this run
  QFile::remove(QDir::homePath() + QStringLiteral("/out.txt"));
  const QString data = kvtTestDataPath(QStringLiteral("rtcm3/testglo.rtcm3"));
  QStringList mounts;
  for (int i = 0; i < n; ++i) {
    mounts << QStringLiteral("FZ%1=").arg(i, 2, 10, QLatin1Char('0')) + data;
  }
  const int port = startReplay(replay, mounts);
  if (port <= 0) {
    return false;
  }
  if (replayPort != nullptr) {
    *replayPort = port;
  }
  writeConfig(port, rinexDir, n);
  startKvtNoWindow(kvt);
  return true;
}

}  // namespace

class tst_FrozenRinex : public QObject {
  Q_OBJECT

private slots:
  void frozenRinexDiskCostsTheOutputsNothing();
  void otherDirectoryGoesOnWhileOneIsFrozen();
};

void tst_FrozenRinex::frozenRinexDiskCostsTheOutputsNothing() {
  const QString data = kvtTestDataPath(QStringLiteral("rtcm3/testglo.rtcm3"));
  QVERIFY(!data.isEmpty());
  QTemporaryDir scratch;
  QVERIFY(scratch.isValid());
  FreezableDisk disk;
  const QString why = disk.make(scratch.path());
  if (!why.isEmpty()) {
    QSKIP(qPrintable(why));
  }

  QProcess replay;
  QProcess kvt;
  QVERIFY(startChain(replay, kvt, disk.path(), streams));
  const QString outFile = QDir::homePath() + QStringLiteral("/out.txt");

  // Every epoch of the ASCII file from the first whole one on holds all streams.
  const auto stationsOf = [](const QList<QByteArray>& epoch) {
    QSet<QByteArray> stations;
    for (const QByteArray& line : epoch) {
      stations.insert(line.left(line.indexOf(' ')));
    }
    return stations;
  };
  QList<QList<QByteArray>> epochs;
  qsizetype firstWhole = -1;
  QTRY_VERIFY_WITH_TIMEOUT(
      [&] {
        if (!readAsciiFile(outFile, epochs, AsciiFraming::WhileWritten)) {
          return false;
        }
        for (qsizetype e = 0; e < epochs.size() && firstWhole < 0; ++e) {
          if (stationsOf(epochs[e]).size() == streams) firstWhole = e;
        }
        return firstWhole >= 0 && epochs.size() >= firstWhole + 3;
      }(),
      30000);

  const qsizetype beforeFreeze = epochs.size();
  QVERIFY(disk.freeze());
  QElapsedTimer frozenFor;
  frozenFor.start();
  QTest::qWait(12000);
  QVERIFY(readAsciiFile(outFile, epochs, AsciiFraming::WhileWritten));
  const qsizetype duringFreeze = epochs.size() - beforeFreeze;
  const qint64 frozenSeconds = frozenFor.elapsed() / 1000;
  disk.thaw();

  // On time: an epoch a second went out while the disk was frozen.
  QVERIFY2(duringFreeze >= frozenSeconds - 2,
           qPrintable(QStringLiteral("%1 epochs released in %2 s of freeze").arg(duringFreeze).arg(frozenSeconds)));
  QTest::qWait(4000);
  kvt.terminate();
  QVERIFY(kvt.waitForFinished(30000));
  replay.kill();
  replay.waitForFinished();

  // Whole: every epoch from the first whole one on has every stream.
  QVERIFY(readAsciiFile(outFile, epochs));
  for (qsizetype e = firstWhole; e < epochs.size(); ++e) {
    QVERIFY2(stationsOf(epochs[e]).size() == streams,
             qPrintable(QStringLiteral("epoch %1 of %2 has %3 streams\n").arg(e).arg(epochs.size()).arg(stationsOf(epochs[e]).size()) +
                        kvtLogText()));
  }

  // And the RINEX files got, after the thaw, every epoch of their stream in the ASCII file.
  const QHash<QString, QSet<int>> rinex = rinexEpochs(disk.path());
  QCOMPARE(rinex.size(), streams);
  for (qsizetype e = firstWhole; e < epochs.size(); ++e) {
    const QList<QByteArray> fields = epochs[e].first().simplified().split(' ');
    const int secondOfDay = int(fields.value(3).toDouble() + 0.5) % 86400;
    for (auto it = rinex.cbegin(); it != rinex.cend(); ++it) {
      QVERIFY2(it.value().contains(secondOfDay),
               qPrintable(QStringLiteral("%1 misses the epoch at %2 s of the day").arg(it.key()).arg(secondOfDay)));
    }
  }
}

// A frozen disk holds neither the end of a stream nor the files of another directory: a
// reload that moves the streams to another directory waits a few seconds for the frozen
// files (once for all streams), says per stream what they could not take, and the streams'
// new files have a writer of their own that opens them at once. The stop that follows, with
// the first directory still frozen, ends on time too.
void tst_FrozenRinex::otherDirectoryGoesOnWhileOneIsFrozen() {
  QVERIFY(!kvtTestDataPath(QStringLiteral("rtcm3/testglo.rtcm3")).isEmpty());
  QTemporaryDir scratch;
  QVERIFY(scratch.isValid());
  FreezableDisk disk;
  const QString why = disk.make(scratch.path());
  if (!why.isEmpty()) {
    QSKIP(qPrintable(why));
  }
  const QString other = scratch.path() + QStringLiteral("/other");
  QVERIFY(QDir().mkpath(other));
  constexpr int few = 3;
  QProcess replay;
  QProcess kvt;
  int port = 0;
  QVERIFY(startChain(replay, kvt, disk.path(), few, &port));
  const QString outFile = QDir::homePath() + QStringLiteral("/out.txt");
  QList<QList<QByteArray>> epochs;
  QTRY_VERIFY_WITH_TIMEOUT(readAsciiFile(outFile, epochs, AsciiFraming::WhileWritten) && epochs.size() >= 3, 30000);

  QVERIFY(disk.freeze());
  QTest::qWait(2000);  // the frozen directory's writer is stuck
  writeConfig(port, other, few);
  ::kill(pid_t(kvt.processId()), SIGHUP);
  QTRY_VERIFY2_WITH_TIMEOUT(kvtLogText().contains(QLatin1String("Reload: ")), qPrintable(kvtLogText()), 20000);
  // Every stream's files are opened in the other directory while the first stays frozen
  // (their epochs follow once the header has the station's data, up to 30 s later).
  const QDir otherDir(other);
  QTRY_VERIFY2_WITH_TIMEOUT(otherDir.entryList(QDir::Files).size() == few,
                            qPrintable(otherDir.entryList(QDir::Files).join(QLatin1Char(' ')) + kvtLogText()), 15000);
  const QString log = kvtLogText();
  for (int i = 0; i < few; ++i) {
    const QRegularExpression said(QStringLiteral("FZ%1: RINEX files not closed \\d+ s after the stream stopped "
                                                 "\\(the disk does not keep up\\)(, \\d+ records not written)?$")
                                      .arg(i, 2, 10, QLatin1Char('0')),
                                  QRegularExpression::MultilineOption);
    QVERIFY2(said.match(log).hasMatch(), qPrintable(log));
  }

  kvt.terminate();
  QTRY_VERIFY2_WITH_TIMEOUT(kvtLogText().contains(QLatin1String("Stop KVT")), qPrintable(kvtLogText()), 20000);
  disk.thaw();
  // A thread inside a write to the frozen disk held the process until the thaw.
  QVERIFY(kvt.waitForFinished(30000));
  replay.kill();
  replay.waitForFinished();
}

QTEST_GUILESS_MAIN(tst_FrozenRinex)
#include "tst_frozen_rinex.moc"
