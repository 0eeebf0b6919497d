#include "core/kvtapp.h"
#include "core/kvtclock.h"
#include "support/testdata.h"

#include <QtTest>

namespace {
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

class tst_log : public QObject {
  Q_OBJECT

private slots:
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

    app.slotMessage(QByteArray("two\nlines\0hidden", 16));
    expected += "07-07-15 12:34:56 two\nlines\n";
    QCOMPARE(readFile(log), expected);
  }

  void logFileChosenAtFirstMessage() {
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
