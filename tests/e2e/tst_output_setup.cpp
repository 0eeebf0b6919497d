/*
 * Runs the real kvt program without a window, once per case, and judges it from outside by its
 * standard error, its log file and what it leaves on disk. Each case writes a configuration first,
 * starts kvt, polls until the awaited text or bytes appear, then kills the process. The
 * broken-output cases pair one faulty setting with the exact message it must produce. The other
 * two cases check that a missing RINEX directory is made and that a raw day file is extended by a
 * second run.
 */
#include "core/kvtoutput.h"
#include "support/fakecaster.h"
#include "support/kvtprocess.h"
#include "support/testdata.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QtTest>

#include <cerrno>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file that cannot be opened reads as empty, so polling may begin before kvt has created it.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A stream that never connects keeps kvt running (and its RINEX writer in place).
QString unreachableStream() {
  return QStringLiteral("mountPoints=//127.0.0.1:%1/M0 RTCM_3.0 50.0 8.0 no").arg(FakeCaster::freePort());
}

}  // namespace

// kvt -nw with an output that cannot be set up says so at once, in the log and on standard
// error; a "ZERO" stream's day file survives a restart.
class tst_output_setup : public QObject {
  Q_OBJECT

  QString home;
  QString readOnlyMount;  // a read-only tmpfs mounted by a case, removed in cleanup

private slots:
  void init() { home = QDir::homePath(); }
  void cleanup() {
    // QtTest calls this after every data row, failed ones included, so the mount goes even when a
    // check returned early. MNT_DETACH takes it out of the tree at once, even if something still
    // uses it.
    if (!readOnlyMount.isEmpty()) {
      ::umount2(QFile::encodeName(readOnlyMount).constData(), MNT_DETACH);
      readOnlyMount.clear();
    }
  }

  // Each tag picks a branch in brokenOutput(). "log" has no test of its own there: it is the final
  // else, so a new tag without a branch would run as the log case.
  void brokenOutput_data() {
    QTest::addColumn<QString>("broken");
    QTest::newRow("ASCII file in a missing directory") << "ascii";
    QTest::newRow("binary port in use") << "port in use";
    QTest::newRow("binary port 70000") << "port 70000";
    QTest::newRow("RINEX directory that cannot be created") << "rinex uncreatable";
    QTest::newRow("read-only RINEX directory") << "rinex read-only";
    QTest::newRow("log file in a missing directory") << "log";
  }
  void brokenOutput() {
    QFETCH(QString, broken);
    // The logFile entry must stay first, since the log case replaces config[0].
    QStringList config = {QStringLiteral("logFile=") + kvtLogPath(), unreachableStream()};
    QByteArray expected;
    QTcpServer other;  // another program on the binary port
    if (broken == QLatin1String("ascii")) {
      const QString path = home + QStringLiteral("/missing/out.txt");
      config << QStringLiteral("outFile=") + path;
      expected = "ASCII output file " + QFile::encodeName(path) + ": cannot open (" +
                 kvtErrorText(ENOENT) + "), no ASCII output in this run";
    } else if (broken == QLatin1String("port in use")) {
      // Port 0 lets the system pick a free one; the listener lives until the function returns, so
      // the port stays taken while kvt runs.
      QVERIFY(other.listen(QHostAddress::AnyIPv4, 0));
      config << QStringLiteral("outPort=%1").arg(other.serverPort());
      // The text stops at the bracket, leaving the reason for the failure uncompared.
      expected = "Binary output port " + QByteArray::number(other.serverPort()) + ": cannot listen (";
    } else if (broken == QLatin1String("port 70000")) {
      config << QStringLiteral("outPort=70000");
      // 70000 is above 65535; cut to 16 bits it would become 4464, a valid port.
      expected = "Binary output port 70000: not a port number (1-65535), no binary output in this run";
    } else if (broken == QLatin1String("rinex uncreatable")) {
      // A regular file stands where a parent directory is needed, hence ENOTDIR.
      const QString plain = home + QStringLiteral("/plain");
      QVERIFY(QFile(plain).open(QIODevice::WriteOnly));
      config << QStringLiteral("rnxPath=") + plain + QStringLiteral("/rinex");
      expected = "RINEX directory " + QFile::encodeName(plain) + "/rinex: cannot be created (" +
                 kvtErrorText(ENOTDIR) + ")";
    } else if (broken == QLatin1String("rinex read-only")) {
      const QString dir = home + QStringLiteral("/readonly");
      QVERIFY(QDir().mkpath(dir));
      int reason = EACCES;
      if (::geteuid() == 0) {
        // Root writes into any directory mode: a read-only file system stops it.
        if (::mount("kvt-test", QFile::encodeName(dir).constData(), "tmpfs", MS_RDONLY,
                    "size=16k") != 0) {
          const QByteArray why = "cannot mount a read-only tmpfs: " + kvtErrorText(errno);
          // Where CI is "true" a failed mount fails the case, so it cannot drop out unnoticed;
          // elsewhere it is skipped.
          if (qgetenv("CI") == "true") {
            QFAIL(why.constData());
          }
          QSKIP(why.constData());
        }
        // Set only once the mount has succeeded, so cleanup() unmounts nothing else.
        readOnlyMount = dir;
        reason = EROFS;
      } else {
        QVERIFY(QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
      }
      config << QStringLiteral("rnxPath=") + dir;
      expected = "RINEX directory " + QFile::encodeName(dir) + ": is not writable (" +
                 kvtErrorText(reason) + ")";
    } else {
      const QString path = home + QStringLiteral("/missing/kvt.log");
      config[0] = QStringLiteral("logFile=") + path;
      expected = "Log file " + QFile::encodeName(path) + ": cannot open (" + kvtErrorText(ENOENT) +
                 "), messages go to standard error only";
    }
    kvtWriteConfig(config);

    QProcess kvt;
    kvt.setProcessChannelMode(QProcess::SeparateChannels);
    startKvtNoWindow(kvt);
    QVERIFY(kvt.waitForStarted());
    QByteArray err;
    // Each read drains the pipe, so the pieces are gathered in err and searched as a whole. Both
    // texts are awaited because their order differs between the cases.
    const auto seen = [&] {
      err += kvt.readAllStandardError();
      // Without a window every log line goes to standard error too, the start line as well.
      return err.contains(expected) && err.contains("============ Start KVT ============\n");
    };
    QTRY_VERIFY2_WITH_TIMEOUT(seen(), qPrintable(QString::fromLocal8Bit(err)), 20000);
    if (broken != QLatin1String("log")) {
      const QByteArray log = readAll(kvtLogPath());
      QVERIFY2(log.contains(expected), log.constData());
      // Said once, with the start line before it.
      QCOMPARE(log.count(expected), 1);
      QVERIFY(log.indexOf("============ Start KVT ============") < log.indexOf(expected));
    } else {
      // Every message goes to standard error instead.
      QVERIFY(err.indexOf(expected) < err.indexOf("============ Start KVT ============"));
      // kvt must not create the log's directory by itself.
      QVERIFY(!QFileInfo::exists(home + QStringLiteral("/missing")));
    }
    QCOMPARE(err.count(expected), 1);
    kvt.kill();
    kvt.waitForFinished();
    // Write permission comes back only after kvt has ended; without it, entries in the directory
    // could not be removed.
    if (broken == QLatin1String("rinex read-only") && ::geteuid() != 0) {
      QFile::setPermissions(home + QStringLiteral("/readonly"),
                            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
  }

  // Two levels, "new" and "rinex", are missing here.
  void missingRinexDirectoryIsCreated() {
    const QString dir = home + QStringLiteral("/new/rinex");
    kvtWriteConfig({QStringLiteral("logFile=") + kvtLogPath(), unreachableStream(),
                    QStringLiteral("rnxPath=") + dir});
    QProcess kvt;
    startKvtNoWindow(kvt);
    QVERIFY(kvt.waitForStarted());
    const QString line = QStringLiteral("RINEX directory ") + dir + QStringLiteral(" created");
    QTRY_VERIFY_WITH_TIMEOUT(kvtLogMessages().contains(line), 20000);
    kvt.kill();
    kvt.waitForFinished();
    QVERIFY(QFileInfo(dir).isDir());
    // Qt also reports the current user's rights as User bits; they are masked out to leave owner,
    // group and others.
    const QFile::Permissions mode = QFileInfo(dir).permissions() &
                                    ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    // The mask can only be read by setting it, so it is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With mask 022 a new directory gets 0777 without 022, which is 0755; other masks are not
    // checked.
    if (mask == 022) {
      QCOMPARE(mode, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                         QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                         QFileDevice::ExeOther);
    }
  }

  // Two runs on the same day: the raw day file holds the bytes of both.
  void zeroDayFileSurvivesRestart() {
    FakeCaster caster;
    caster.setReplies(QStringLiteral("/RAW0"),
                      {FakeReply::send(FakeCaster::icyOk("first run|")),
                       FakeReply::send(FakeCaster::icyOk("second run|"))});
    const QString dir = home + QStringLiteral("/raw");
    QVERIFY(QDir().mkpath(dir));
    kvtWriteConfig({QStringLiteral("logFile=") + kvtLogPath(), QStringLiteral("rnxPath=") + dir,
                    QStringLiteral("mountPoints=//127.0.0.1:%1/RAW0 ZERO 50.0 8.0 no").arg(caster.port())});
    // Built anew at each poll from the local date: 5 March 2024 gives RAW0_240305.
    const auto dayFile = [&] {
      return dir + QStringLiteral("/RAW0_") + QDate::currentDate().toString(QStringLiteral("yyMMdd"));
    };

    QProcess first;
    startKvtNoWindow(first);
    // kvt is killed only after all the first bytes are in the file, so the second run starts from
    // a known content.
    QTRY_COMPARE_WITH_TIMEOUT(readAll(dayFile()), QByteArray("first run|"), 20000);
    first.kill();
    first.waitForFinished();

    QProcess second;
    startKvtNoWindow(second);
    // A file begun anew would hold just "second run|" and never match.
    QTRY_COMPARE_WITH_TIMEOUT(readAll(dayFile()), QByteArray("first run|second run|"), 20000);
    second.kill();
    second.waitForFinished();
  }
};

QTEST_GUILESS_MAIN(tst_output_setup)
#include "tst_output_setup.moc"
