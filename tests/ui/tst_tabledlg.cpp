/*
 * Drives the dialog that fetches a caster's source table through its own widgets, with a fake
 * caster answering. The helpers find the widgets, fill in the four fields, press "Get table" and
 * wait for tableFetched, then select rows and press OK to collect the list that newMountPoints
 * carries. The tests share one settings store, so a test that compares stored keys first writes
 * them itself or lets the dialog write them. Timing tests run the event loop while a fetch is open
 * and check from the caster's side that the connection ends.
 */
#include "core/kvtclock.h"
#include "core/kvtsettings.h"
#include "support/fakecaster.h"
#include "ui/kvttabledlg.h"
#include "uitesthelp.h"

#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

namespace {

// The text must match in full, an ampersand included, and the first match wins. Callers use the
// result unchecked, so the texts passed in have to be the dialog's own labels.
QPushButton* button(QWidget* dlg, const QString& text) {
  for (QPushButton* b : dlg->findChildren<QPushButton*>()) {
    if (b->text() == text) {
      return b;
    }
  }
  return nullptr;
}

// The line edits in the order host, port, user, password.
QList<QLineEdit*> fields(QWidget* dlg) {
  // Only direct children count. Line edits nested in other child widgets would otherwise join the
  // list and shift the indexes that setFields and the tests rely on.
  QList<QLineEdit*> edits = dlg->findChildren<QLineEdit*>(Qt::FindDirectChildrenOnly);
  return edits;
}

void setFields(kvtTableDlg& dlg, const QString& host, const QString& port, const QString& user,
               const QString& password) {
  const QList<QLineEdit*> edits = fields(&dlg);
  edits.at(0)->setText(host);
  edits.at(1)->setText(port);
  edits.at(2)->setText(user);
  edits.at(3)->setText(password);
}

bool getTable(kvtTableDlg& dlg) {
  // wait() counts only emissions that come after it has started, so the fetch has to end in the
  // event loop and not inside the click. The result tells that tableFetched came within 20
  // seconds, not that a table arrived: failures() expects true for failed fetches too.
  QSignalSpy done(&dlg, &kvtTableDlg::tableFetched);
  QTest::mouseClick(button(&dlg, QStringLiteral("Get table")), Qt::LeftButton);
  return done.wait(20000);
}

QStringList column(QTableWidget* table, int col) {
  QStringList cells;
  for (int row = 0; row < table->rowCount(); ++row) {
    cells.append(table->item(row, col) ? table->item(row, col)->text() : QStringLiteral("<none>"));
  }
  return cells;
}

// Selects the rows whose mountpoint is one of names.
void selectRows(QTableWidget* table, const QStringList& names) {
  table->clearSelection();
  for (int row = 0; row < table->rowCount(); ++row) {
    if (names.contains(table->item(row, 0)->text())) {
      // Select adds to the selection, hence the clearing above; Rows widens the single index to
      // the whole row.
      table->selectionModel()->select(table->model()->index(row, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  }
}

// The dialog is sender and context in one thread, so the handler runs directly within the click
// and got is final when mouseClick returns. The receiver owns the list and deletes it. An empty
// list and no signal are different results, which okWithoutRowStoresFields depends on.
QStringList accepted(kvtTableDlg& dlg) {
  QStringList result;
  bool got = false;
  QObject::connect(&dlg, &kvtTableDlg::newMountPoints, &dlg, [&](QStringList* list) {
    result = *list;
    got = true;
    delete list;
  });
  QTest::mouseClick(button(&dlg, QStringLiteral("OK")), Qt::LeftButton);
  return got ? result : QStringList{QStringLiteral("<no signal>")};
}

}  // namespace

class TestTableDlg : public QObject {
  Q_OBJECT

private slots:
  // Qt Test runs this after each test function and each data row, so the clock is reset even when
  // a test that set a hook returned early at a failed check.
  void cleanup() { kvtClock::reset(); }

  void fieldsFromStore() {
    {
      // The scope ends this settings object before the dialog is built, so the values have to
      // travel through the store.
      kvtSettings settings;
      settings.setValue(QStringLiteral("casterHost"), QStringLiteral("caster.example"));
      settings.setValue(QStringLiteral("casterPort"), 2101);
      // Removed, not set to an empty text: this covers a key that is absent, which must show as an
      // empty field.
      settings.remove(QStringLiteral("casterUser"));
      settings.setValue(QStringLiteral("casterPassword"), QStringLiteral("secret"));
    }
    kvtTableDlg dlg(nullptr);
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Add Mountpoints"));
    QCOMPARE(dlg.minimumSize(), QSize(600, 400));
    const QList<QLineEdit*> edits = fields(&dlg);
    QCOMPARE(edits.size(), 4);
    QCOMPARE(edits.at(0)->text(), QStringLiteral("caster.example"));
    QCOMPARE(edits.at(1)->text(), QStringLiteral("2101"));
    QCOMPARE(edits.at(2)->text(), QString());
    QCOMPARE(edits.at(3)->text(), QStringLiteral("secret"));
    QCOMPARE(edits.at(3)->echoMode(), QLineEdit::Password);
    QVERIFY(button(&dlg, QStringLiteral("Get table"))->isDefault());
    QCOMPARE(dlg.findChild<QTableWidget*>()->rowCount(), 0);
  }

  // Follows one fetch to its end: records become cells, selected rows become entries, and the
  // account reaches the store. The leading STR has no column, so column n is field n + 1 of the
  // record; the NET record gives no row, which leaves 3 rows from 4 records.
  void tableShownAndEntries() {
    FakeCaster caster;
    // The first record decides the column count: 19 fields give 18 columns; a longer record
    // loses its extra field, a shorter one leaves its last cells empty.
    caster.setReply(QStringLiteral("/"), FakeReply::send(FakeCaster::sourceTable(
        {FakeCaster::strRecord(QStringLiteral("ZULU0"), QStringLiteral("RTCM 3.0")),
         FakeCaster::strRecord(QStringLiteral("ALFA0"), QStringLiteral("RTCM 2.3"), QStringLiteral("NET1"), true) +
             QStringLiteral(";extra"),
         QStringLiteral("STR;MIKE0;Short;RTIGS;x;2;GPS;NET1;DEU;48.1;11.5;0"),
         FakeCaster::netRecord(QStringLiteral("NET1"), QStringLiteral("http://reg.example/"))})));
    kvtTableDlg dlg(nullptr);
    // The account holds characters with a meaning in a URL. They must be encoded in the entries
    // but stored as typed.
    setFields(dlg, caster.host(), QString::number(caster.port()), QStringLiteral("us@er:x"),
              QStringLiteral("p:w@ d"));
    QVERIFY(getTable(dlg));
    auto* table = dlg.findChild<QTableWidget*>();
    QCOMPARE(table->columnCount(), 18);
    QCOMPARE(table->rowCount(), 3);
    QCOMPARE(column(table, 0), (QStringList{"ALFA0", "MIKE0", "ZULU0"}));
    QCOMPARE(column(table, 2), (QStringList{"RTCM 2.3", "RTIGS", "RTCM 3.0"}));
    QCOMPARE(column(table, 10), (QStringList{"yes", "no", "no"}));
    // The MIKE0 record has 11 fields after STR, so columns 0 to 10 are filled and column 17 has no
    // item at all.
    QCOMPARE(column(table, 17), (QStringList{"misc", "<none>", "misc"}));
    QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("mountpoint"));
    QCOMPARE(table->horizontalHeaderItem(13)->text(), QStringLiteral("compress."));
    QCOMPARE(table->horizontalHeaderItem(17)->text(), QStringLiteral("misc"));
    QVERIFY(!(table->item(0, 0)->flags() & Qt::ItemIsEditable));
    QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(table->selectionMode(), QAbstractItemView::ExtendedSelection);
    QVERIFY(table->isSortingEnabled());
    const int ww = QFontMetrics(fields(&dlg).at(0)->font()).horizontalAdvance(QLatin1Char('w'));
    QCOMPARE(table->horizontalHeader()->sectionSize(0), 10 * ww);
    QCOMPARE(table->horizontalHeader()->sectionSize(3), 15 * ww);
    QCOMPARE(table->horizontalHeader()->sectionSize(17), 15 * ww);

    // The order of the names plays no part, as selectRows walks the table from the top; the
    // entries come in the table's order, ALFA0 first.
    selectRows(table, {"ZULU0", "ALFA0"});
    const QStringList entries = accepted(dlg);
    // us@er:x becomes us%40er%3Ax and p:w@ d becomes p%3Aw%40%20d. The one plain colon then parts
    // user from password, and the plain @ ends the account.
    const QString account = QStringLiteral("us%40er%3Ax:p%3Aw%40%20d@");
    const QString hostPort = caster.host() + ":" + QString::number(caster.port());
    // Spaces part the words of an entry, so the space inside "RTCM 2.3" has to become an
    // underscore.
    QCOMPARE(entries, (QStringList{"//" + account + hostPort + "/ALFA0 RTCM_2.3 50.09 8.66 yes",
                                   "//" + account + hostPort + "/ZULU0 RTCM_3.0 50.09 8.66 no"}));
    QCOMPARE(dlg.result(), int(QDialog::Accepted));

    kvtSettings settings;
    QCOMPARE(settings.value(QStringLiteral("casterUser")).toString(), QStringLiteral("us@er:x"));
    QCOMPARE(settings.value(QStringLiteral("casterPassword")).toString(), QStringLiteral("p:w@ d"));
    // The mask 0x0077 takes the group and other bits. The file now holds a password, so none of
    // them may be set.
    QCOMPARE(QFileInfo(kvtSettings::fileName()).permissions() & 0x0077, QFileDevice::Permissions());
  }

  // Pressing "Get table" again for a table not in mountpoint order (the table now sorted by
  // another column) shows every record in one row again.
  void secondFetchOfUnsortedTable() {
    FakeCaster caster;
    caster.setReply(QStringLiteral("/"), FakeReply::send(FakeCaster::sourceTable(
        {FakeCaster::strRecord(QStringLiteral("CCC0"), QStringLiteral("RTCM 3")),
         FakeCaster::strRecord(QStringLiteral("AAA0"), QStringLiteral("RTIGS")),
         FakeCaster::strRecord(QStringLiteral("BBB0"), QStringLiteral("RTCM 2.1"))})));
    kvtTableDlg dlg(nullptr);
    setFields(dlg, caster.host(), QString::number(caster.port()), QString(), QString());
    QVERIFY(getTable(dlg));
    auto* table = dlg.findChild<QTableWidget*>();
    // Descending by format gives RTIGS, RTCM 3, RTCM 2.1, so the rows stand as AAA0, CCC0, BBB0. A
    // table that sorts while it is being filled moves a row as soon as its sort cell is set, and
    // the row's later cells would land elsewhere. That is why three columns are compared after the
    // second fetch, not just the row count.
    table->sortItems(2, Qt::DescendingOrder);
    QVERIFY(getTable(dlg));
    QCOMPARE(table->rowCount(), 3);
    QCOMPARE(column(table, 0), (QStringList{"AAA0", "BBB0", "CCC0"}));
    QCOMPARE(column(table, 2), (QStringList{"RTIGS", "RTCM 2.1", "RTCM 3"}));
    QCOMPARE(column(table, 1), (QStringList{"AAA0 Fake Station", "BBB0 Fake Station", "CCC0 Fake Station"}));

    // Without an account the entry has no user part.
    selectRows(table, {"BBB0"});
    QCOMPARE(accepted(dlg), (QStringList{"//" + caster.host() + ":" + QString::number(caster.port()) +
                                         "/BBB0 RTCM_2.1 50.09 8.66 no"}));
  }

  // OK without a selection still emits newMountPoints, with an empty list. The port x80 is no
  // number and is stored as typed.
  void okWithoutRowStoresFields() {
    kvtTableDlg dlg(nullptr);
    setFields(dlg, QStringLiteral("h.example"), QStringLiteral("x80"), QStringLiteral("u"), QString());
    QCOMPARE(accepted(dlg), QStringList());
    kvtSettings settings;
    QCOMPARE(settings.value(QStringLiteral("casterHost")).toString(), QStringLiteral("h.example"));
    QCOMPARE(settings.value(QStringLiteral("casterPort")).toString(), QStringLiteral("x80"));
    QCOMPARE(settings.value(QStringLiteral("casterUser")).toString(), QStringLiteral("u"));
    QCOMPARE(settings.value(QStringLiteral("casterPassword")).toString(), QString());
  }

  void cancelStoresNothing() {
    {
      kvtSettings settings;
      settings.setValue(QStringLiteral("casterHost"), QStringLiteral("before"));
    }
    kvtTableDlg dlg(nullptr);
    // Cancel must not emit at all, not even an empty list.
    QSignalSpy spy(&dlg, &kvtTableDlg::newMountPoints);
    setFields(dlg, QStringLiteral("after"), QStringLiteral("1"), QString(), QString());
    QTest::mouseClick(button(&dlg, QStringLiteral("Cancel")), Qt::LeftButton);
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QCOMPARE(spy.count(), 0);
    QCOMPARE(kvtSettings().value(QStringLiteral("casterHost")).toString(), QStringLiteral("before"));
  }

  // An empty message means that no box may appear. The reply of the first row is never sent,
  // because that row points the dialog at another port.
  void failures_data() {
    QTest::addColumn<bool>("connects");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("message");
    QTest::newRow("no connection") << false << QByteArray() << QStringLiteral("Cannot retrieve table of data");
    QTest::newRow("refused account") << true << FakeCaster::unauthorized() << QString();
    QTest::newRow("no STR") << true
                            << FakeCaster::sourceTable({FakeCaster::casRecord(QStringLiteral("c.example"), 2101)})
                            << QString();
  }

  // The table keeps what it showed; only a failed connection says so.
  void failures() {
    QFETCH(bool, connects);
    QFETCH(QByteArray, reply);
    QFETCH(QString, message);
    FakeCaster caster;
    caster.setReplies(QStringLiteral("/"),
                      {FakeReply::send(FakeCaster::sourceTable({FakeCaster::strRecord(QStringLiteral("KEEP0"))}), true),
                       FakeReply::send(reply, true)});
    kvtTableDlg dlg(nullptr);
    setFields(dlg, caster.host(), QString::number(caster.port()), QString(), QString());
    QVERIFY(getTable(dlg));
    auto* table = dlg.findChild<QTableWidget*>();
    QCOMPARE(column(table, 0), QStringList{"KEEP0"});

    if (!connects) {
      // Nothing listens on this port, so the second fetch fails to connect while the dialog and
      // its filled table stay the same.
      setFields(dlg, caster.host(), QString::number(FakeCaster::freePort()), QString(), QString());
    }
    BoxAnswerer boxes;
    QVERIFY(getTable(dlg));
    // The box may come later than tableFetched, so the comparison is retried. Where no message is
    // expected it passes at once, provided no box has appeared by then.
    QTRY_COMPARE(boxes.texts, message.isEmpty() ? QStringList() : QStringList{message});
    if (!message.isEmpty()) {
      QCOMPARE(boxes.titles, QStringList{"KVT"});
    }
    QCOMPARE(column(table, 0), QStringList{"KEEP0"});
    QVERIFY(button(&dlg, QStringLiteral("Get table"))->isEnabled());
  }

  // A caster that takes its time does not freeze the dialog; one that never finishes its
  // table is given up at the deadline, and its connection is closed.
  void endlessTableEndsAtDeadline() {
    // Only the fetch deadline is shortened, to 1500 ms; other timeouts keep their values.
    kvtClock::setTimeoutHook([](int ms) { return ms == kvtTableDlg::fetchDeadlineMs ? 1500 : ms; });
    QStringList records;
    for (int i = 0; i < 50; ++i) {
      records.append(FakeCaster::strRecord(QStringLiteral("M%1").arg(i)));
    }
    FakeCaster caster;
    // A slow reply, not a silent one: a limit on silence alone would not end this fetch, the
    // deadline has to.
    caster.setReply(QStringLiteral("/"), FakeReply::drip(FakeCaster::sourceTable(records), 5));
    kvtTableDlg dlg(nullptr);
    dlg.show();
    setFields(dlg, caster.host(), QString::number(caster.port()), QString(), QString());

    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(50);
    BoxAnswerer boxes;
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(button(&dlg, QStringLiteral("Get table")), Qt::LeftButton);
    // Checked straight after the click: it has started the fetch without waiting for it, and the
    // disabled button keeps a second one from starting.
    QVERIFY(dlg.fetching());
    QVERIFY(!button(&dlg, QStringLiteral("Get table"))->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts, QStringList{"Cannot retrieve table of data"}, 20000);
    // 100 ms less than the hooked deadline, because Qt's coarse timers may fire a little early.
    QVERIFY(clock.elapsed() >= 1400);
    // A 50 ms timer can tick about 30 times in 1500 ms. Asking for 10 leaves room for a busy
    // machine, while a blocked loop would stay far below.
    QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));  // the event loop kept running
    QVERIFY(!dlg.fetching());
    QVERIFY(button(&dlg, QStringLiteral("Get table"))->isEnabled());
    QVERIFY(caster.waitForClosed(1, 10000));
    // The records that did arrive before the deadline are not shown.
    QCOMPARE(dlg.findChild<QTableWidget*>()->rowCount(), 0);
  }

  // Closing the dialog while the caster is silent returns at once and stops the fetch.
  void closeWhileFetching() {
    FakeCaster caster;
    caster.setReply(QStringLiteral("/"), FakeReply::silence());
    QElapsedTimer clock;
    {
      kvtTableDlg dlg(nullptr);
      setFields(dlg, caster.host(), QString::number(caster.port()), QString(), QString());
      QTest::mouseClick(button(&dlg, QStringLiteral("Get table")), Qt::LeftButton);
      // Cancel is pressed only when the request has reached the caster, so that there is an open
      // fetch to stop.
      QVERIFY(caster.waitForRequests(1, 10000));
      // Read again after the scope has ended, so the time includes the dialog's destructor. The
      // caster lives longer than the dialog and can still see the connection close.
      clock.start();
      QTest::mouseClick(button(&dlg, QStringLiteral("Cancel")), Qt::LeftButton);
    }
    QVERIFY(clock.elapsed() < 1000);
    QVERIFY(caster.waitForClosed(1, 5000));
  }
};

// The Q_OBJECT class is declared in a .cpp, so its moc output has to be included here for the
// program to link.
QTEST_MAIN(TestTableDlg)
#include "tst_tabledlg.moc"
