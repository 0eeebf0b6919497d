#include "core/kvtapp.h"
#include "core/kvtclock.h"
#include "core/kvtsettings.h"
#include "chain/kvtstartup.h"
#include "support/testdata.h"

#include <QtTest>
#include <sys/stat.h>

namespace {
int modeOf(const QString& path) {
  struct stat st;
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
    return -1;
  }
  return st.st_mode & 07777;
}
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

class tst_config : public QObject {
  Q_OBJECT

private slots:
  void init() {
    QFile::remove(kvtSettings::fileName());
    kvtClock::reset();
  }

  void storeLivesInHomeConfig() {
    QCOMPARE(kvtSettings::fileName(),
             QDir::homePath() + QStringLiteral("/.config/ORVEL/ORVEL_NTRIP_Client.conf"));
  }

  void firstRunWritesFiveDefaults() {
    kvtWriteFirstRunDefaults();
    kvtSettings settings;
    QStringList keys = settings.allKeys();
    keys.sort();
    QCOMPARE(keys, (QStringList{"casterHost", "casterPort", "rnxIntr", "rnxSkel", "waitTime"}));
    QCOMPARE(settings.value("casterHost").toString(), QStringLiteral("rtk2go.com"));
    QCOMPARE(settings.value("casterPort").toInt(), 80);
    QCOMPARE(settings.value("rnxIntr").toString(), QStringLiteral("15 min"));
    QCOMPARE(settings.value("rnxSkel").toString(), QStringLiteral("SKL"));
    QCOMPARE(settings.value("waitTime").toInt(), 2);
  }

  void storeWithOneKeyGetsNoDefaults() {
    kvtWriteConfig({"logFile=/tmp/x.log"});
    kvtWriteFirstRunDefaults();
    kvtSettings settings;
    QCOMPARE(settings.allKeys(), QStringList{"logFile"});
    QVERIFY(!settings.contains("casterPort"));
    QVERIFY(!settings.contains("waitTime"));
  }

  void storeIsPrivateToItsOwner_data() {
    QTest::addColumn<int>("mask");
    QTest::addColumn<bool>("whileOpen");  // checked right after the first sync
    QTest::newRow("umask 000, store closed") << 0 << false;
    // The file may be written long before the settings object goes (an explicit sync, the
    // event loop's): it must never exist with the password and a wider mode.
    QTest::newRow("umask 022, right after the first sync") << 022 << true;
  }
  void storeIsPrivateToItsOwner() {
    // A lax umask must not matter: the store holds passwords.
    QFETCH(int, mask);
    QFETCH(bool, whileOpen);
    const mode_t old = ::umask(static_cast<mode_t>(mask));
    auto restore = qScopeGuard([old] { ::umask(old); });
    QDir(QDir::homePath()).rmpath(QStringLiteral(".config/ORVEL"));
    if (!whileOpen) {
      kvtWriteFirstRunDefaults();
    }
    {
      kvtSettings settings;
      settings.setValue("casterPassword", "secret");
      if (whileOpen) {
        settings.sync();
        QVERIFY(readFile(kvtSettings::fileName()).contains("casterPassword=secret"));
        QCOMPARE(modeOf(kvtSettings::fileName()), 0600);
        QCOMPARE(modeOf(QFileInfo(kvtSettings::fileName()).absolutePath()), 0700);
      }
    }
    QCOMPARE(modeOf(kvtSettings::fileName()), 0600);
    QCOMPARE(modeOf(QFileInfo(kvtSettings::fileName()).absolutePath()), 0700);
    QVERIFY(readFile(kvtSettings::fileName()).contains("casterPassword=secret"));
  }

  void existingLaxStoreIsTightenedOnWrite() {
    kvtWriteConfig({"logFile=/tmp/x.log"});
    ::chmod(QFile::encodeName(kvtSettings::fileName()).constData(), 0644);
    {
      kvtSettings settings;
      settings.setValue("proxyHost", "p");
    }
    QCOMPARE(modeOf(kvtSettings::fileName()), 0600);
  }

  void integersReadFromText_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("value");
    QTest::newRow("integer") << "waitTime=5" << 5;
    QTest::newRow("text") << "waitTime=abc" << 0;
  }
  void integersReadFromText() {
    QFETCH(QString, line);
    QFETCH(int, value);
    kvtWriteConfig({line});
    kvtSettings settings;
    QCOMPARE(settings.value("waitTime").toInt(), value);
  }

  void numbersWithinBounds_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("value");
    QTest::newRow("within") << "waitTime=30" << 30;
    QTest::newRow("absent") << "other=1" << 2;
    QTest::newRow("above: the upper bound") << "waitTime=1000000000" << 600;
    QTest::newRow("beyond any integer") << "waitTime=99999999999999999999" << 0;
    QTest::newRow("below: the lower bound") << "waitTime=-7" << 0;
    QTest::newRow("text reads as 0") << "waitTime=abc" << 0;
  }
  void numbersWithinBounds() {
    QFETCH(QString, line);
    QFETCH(int, value);
    kvtWriteConfig({line});
    kvtSettings settings;
    QCOMPARE(settings.boundedInt("waitTime", 2, 0, 600), value);
  }

  void pathExpandingToNothingIsEmpty_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("path");
    QTest::newRow("unset variable alone") << "rnxPath=${KVT_SURELY_UNSET}" << QString();
    QTest::newRow("unset variable in a path") << "rnxPath=${KVT_SURELY_UNSET}/rinex" << "/rinex";
    QTest::newRow("plain path") << "rnxPath=/data/rinex" << "/data/rinex";
    QTest::newRow("empty") << "rnxPath=" << QString();
  }
  void pathExpandingToNothingIsEmpty() {
    QFETCH(QString, line);
    QFETCH(QString, path);
    kvtWriteConfig({line});
    kvtSettings settings;
    QCOMPARE(settings.expandedPath("rnxPath", "no RINEX files"), path);
  }

  void mountPointsListIsOneLine() {
    {
      kvtSettings settings;
      settings.setValue("mountPoints", QStringList{"//u:p@h:2101/ABCD0 RTCM_3.0 50.09 8.66 no",
                                                   "//h:80/EFGH1 ZERO 1 2 yes"});
    }
    QVERIFY(readFile(kvtSettings::fileName())
                .contains("mountPoints=//u:p@h:2101/ABCD0 RTCM_3.0 50.09 8.66 no, //h:80/EFGH1 "
                          "ZERO 1 2 yes\n"));
    kvtSettings settings;
    QCOMPARE(settings.value("mountPoints").toStringList().size(), 2);
  }
};

QTEST_GUILESS_MAIN(tst_config)
#include "tst_config.moc"
