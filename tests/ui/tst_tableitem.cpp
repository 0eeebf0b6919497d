/*
 * Checks that a kvtTableItem adds up the byte counts given to slotNewBytes and shows the sum as
 * text, whether the calls are direct or queued from another thread.
 */
#include "ui/kvttableitem.h"

#include <QTest>

class TestTableItem : public QObject {
  Q_OBJECT

private slots:
  void newCellShowsZero() {
    kvtTableItem item;
    QCOMPARE(item.text(), QStringLiteral("0 byte(s)"));
  }

  // The sum picks the unit: whole bytes below 1000 with the fraction cut off, kb from 1000, Mb
  // from 1000000. The kb and Mb figures have six significant digits, so 1234567 gives 1.23457, and
  // are padded on the left to five characters, so 1000 gives four spaces and a 1.
  void format_data() {
    QTest::addColumn<QList<double>>("reports");
    QTest::addColumn<QString>("text");
    QTest::newRow("999.9") << QList<double>{999.9} << QStringLiteral("999 byte(s)");
    QTest::newRow("fraction") << QList<double>{0.5} << QStringLiteral("0 byte(s)");
    QTest::newRow("1000") << QList<double>{1000} << QStringLiteral("    1 kb");
    QTest::newRow("1500") << QList<double>{1500} << QStringLiteral("  1.5 kb");
    QTest::newRow("123456") << QList<double>{123456} << QStringLiteral("123.456 kb");
    QTest::newRow("999999") << QList<double>{999999} << QStringLiteral("999.999 kb");
    QTest::newRow("1000000") << QList<double>{1000000} << QStringLiteral("    1 Mb");
    QTest::newRow("1234567") << QList<double>{1234567} << QStringLiteral("1.23457 Mb");
    QTest::newRow("12345678") << QList<double>{12345678} << QStringLiteral("12.3457 Mb");
    QTest::newRow("2x600") << QList<double>{600, 600} << QStringLiteral("  1.2 kb");
    QTest::newRow("10 TB") << QList<double>{1e13} << QStringLiteral("1e+07 Mb");
  }

  void format() {
    QFETCH(QList<double>, reports);
    QFETCH(QString, text);
    kvtTableItem item;
    for (double n : reports) {
      // Reports accumulate: 600 and 600 make 1200, shown as 1.2 kb.
      item.slotNewBytes("MOUNT", n);
    }
    QCOMPARE(item.text(), text);
  }

  // Reports from another thread arrive queued in the cell's thread.
  void queuedFromThread() {
    kvtTableItem item;
    QThread* sender = QThread::create([&item] {
      for (int i = 0; i < 1000; ++i) {
        // Called by name, so slotNewBytes has to stay known to the meta-object with these argument
        // types.
        QMetaObject::invokeMethod(&item, "slotNewBytes", Qt::QueuedConnection,
                                  Q_ARG(QByteArray, "M"), Q_ARG(double, 24.0));
      }
    });
    sender->start();
    QVERIFY(sender->wait(10000));
    delete sender;
    // 1000 reports of 24 bytes make 24000. They are delivered once this thread runs its event
    // loop, which the retrying comparison does.
    QTRY_COMPARE(item.text(), QStringLiteral("   24 kb"));
  }
};

QTEST_MAIN(TestTableItem)
#include "tst_tableitem.moc"
