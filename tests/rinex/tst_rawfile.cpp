/*
 * Checks that kvtRawFile appends a stream's bytes unchanged to one file per day, named from the
 * station and the date kvtClock gives. The tests first write a configuration with rnxPath, then
 * construct the writer, push blocks through feed and compare the whole file through content. One
 * temporary directory serves the whole run, so files left by one test are still there in the next;
 * the later tests keep apart by their station names M0 to M3. The clock is fixed before each test
 * and released after it.
 */
#include "core/kvtclock.h"
#include "decoders/kvtzerodecoder.h"
#include "rinex/kvtrawfile.h"
#include "support/testdata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The marker text keeps a file that cannot be opened apart from one that exists and is empty,
// which the tests must tell apart.
QByteArray content(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The length goes along with the pointer, so zero bytes inside a block reach the file.
void feed(kvtRawFile& file, QByteArray bytes) {
  file.write(bytes.constData(), bytes.size());
}

}  // namespace

// The raw pass-through: daily files of the stream's bytes.
class tst_rawfile : public QObject {
  Q_OBJECT

  QTemporaryDir dir;

private slots:
  // Noon on 20 March 2007 gives the suffix 070320 in the expected names. Tests that need another
  // time set it themselves afterwards.
  void init() {
    QVERIFY(dir.isValid());
    kvtClock::setFixed(QDateTime(QDate(2007, 3, 20), QTime(12, 0)));
  }
  void cleanup() { kvtClock::reset(); }

  void fileName_data() {
    QTest::addColumn<QString>("rnxPath");
    QTest::addColumn<QString>("staID");
    QTest::addColumn<QString>("expected");  // below the temporary directory
    QTest::newRow("separator appended") << "DIR" << "ABCD0" << "ABCD0_070320";
    QTest::newRow("no second separator") << "DIR/" << "ABCD0" << "ABCD0_070320";
    QTest::newRow("environment reference") << "${KVT_RAW_PLACE}" << "ABCD0" << "ABCD0_070320";
    QTest::newRow("slash in the name stays in the directory") << "DIR" << "../x/ABCD0" << ".._x_ABCD0_070320";
  }
  void fileName() {
    QFETCH(QString, rnxPath);
    QFETCH(QString, staID);
    QFETCH(QString, expected);
    // Must be set before the writer is constructed, because one row names the directory through
    // this variable.
    qputenv("KVT_RAW_PLACE", dir.path().toLocal8Bit());
    kvtWriteConfig({QStringLiteral("rnxPath=") + rnxPath.replace(QLatin1String("DIR"), dir.path())});
    kvtRawFile decoder(staID);
    // The day's file exists, empty, before the first byte.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{expected});
    QCOMPARE(content(dir.filePath(expected)), QByteArray());
    feed(decoder, QByteArray("\x00\xd3 raw\r\n", 8));
    QCOMPARE(content(dir.filePath(expected)), QByteArray("\x00\xd3 raw\r\n", 8));  // flushed per block
    // The pass-through decoder itself makes nothing of the bytes.
    QByteArray bytes("\x00\xd3 raw\r\n", 8);
    kvtZeroDecoder passThrough(staID);
    passThrough.Decode(bytes.data(), int(bytes.size()));
    QVERIFY(passThrough.obsList.isEmpty());
    // The rows share one directory and the listing above expects a single file, so each row has to
    // remove its own. For the same reason this test runs before those that leave files behind.
    QFile::remove(dir.filePath(expected));
  }

  void rollsOverAtLocalMidnight() {
    kvtWriteConfig({QStringLiteral("rnxPath=") + dir.path()});
    // The last millisecond of the day: the next step of the clock changes the date, and the next
    // block must go to a new file.
    kvtClock::setFixed(QDateTime(QDate(2007, 3, 20), QTime(23, 59, 59, 999)));
    kvtRawFile decoder(QStringLiteral("M0"));
    feed(decoder, "before ");
    feed(decoder, "midnight");
    kvtClock::setFixed(QDateTime(QDate(2007, 3, 21), QTime(0, 0)));
    feed(decoder, "after");
    QCOMPARE(content(dir.filePath(QStringLiteral("M0_070320"))), QByteArray("before midnight"));
    QCOMPARE(content(dir.filePath(QStringLiteral("M0_070321"))), QByteArray("after"));
  }

  void newDecoderSameDayContinuesTheFile() {
    kvtWriteConfig({QStringLiteral("rnxPath=") + dir.path()});
    {
      kvtRawFile decoder(QStringLiteral("M1"));
      feed(decoder, "one");
      feed(decoder, "two");  // a reconnection goes on with the same file
      QCOMPARE(content(dir.filePath(QStringLiteral("M1_070320"))), QByteArray("onetwo"));
    }
    // A restart of the stream or of the program on the same day keeps the earlier bytes.
    kvtRawFile again(QStringLiteral("M1"));
    // Compared before anything is fed: opening the existing file must not truncate it.
    QCOMPARE(content(dir.filePath(QStringLiteral("M1_070320"))), QByteArray("onetwo"));
    feed(again, "three");
    QCOMPARE(content(dir.filePath(QStringLiteral("M1_070320"))), QByteArray("onetwothree"));
  }

  void missingDirectoryIsCreated() {
    const QString missing = dir.filePath(QStringLiteral("later/deeper"));
    kvtWriteConfig({QStringLiteral("rnxPath=") + missing});
    kvtRawFile decoder(QStringLiteral("M2"));
    feed(decoder, "kept");
    QCOMPARE(QFileInfo(missing).permissions() & 0x7777,
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                 QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser |
                 QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                 QFileDevice::ExeOther);
    QCOMPARE(content(missing + QStringLiteral("/M2_070320")), QByteArray("kept"));
  }

  void unusableDirectoryIsTriedAgainPerBlock() {
    // A file where the directory should be: nothing can be opened until it is replaced.
    const QString blocked = dir.filePath(QStringLiteral("blocked"));
    // The temporary QFile closes at the end of the statement and leaves an empty regular file
    // under the directory's name.
    QVERIFY(QFile(blocked).open(QIODevice::WriteOnly));
    kvtWriteConfig({QStringLiteral("rnxPath=") + blocked});
    kvtRawFile decoder(QStringLiteral("M3"));
    // This block is dropped, not kept for later: the file ends up with the second block alone.
    feed(decoder, "lost");
    QVERIFY(QFile::remove(blocked));
    QVERIFY(QDir().mkpath(blocked));
    feed(decoder, "kept");
    QCOMPARE(content(blocked + QStringLiteral("/M3_070320")), QByteArray("kept"));
  }
};

QTEST_GUILESS_MAIN(tst_rawfile)
#include "tst_rawfile.moc"
