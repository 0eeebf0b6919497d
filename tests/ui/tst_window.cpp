/*
 * Runs the client's main window against fake casters, from its construction through options, start
 * and stop to the closing question. A typical test replaces the settings with store(), builds a
 * kvtWindow from them, triggers actions by their text, and reads the outcome from the table, the
 * log view, the settings or the requests the caster received. One kvtApp and the clock hooks are
 * set up in initTestCase for all tests, so a test that changes a hook has to put it back.
 * Questions and dialogs block the action that opens them, so whatever answers them, a BoxAnswerer
 * or a timer, must be in place before the trigger.
 */
#include "core/kvtapp.h"
#include "core/kvtclock.h"
#include "core/kvtsettings.h"
#include "core/kvtstats.h"
#include "support/fakecaster.h"
#include "support/kvtprocess.h"
#include "support/rtcm3encoder.h"
#include "ui/kvthlpdlg.h"
#include "ui/kvtmountpoint.h"
#include "ui/kvttabledlg.h"
#include "ui/kvttableitem.h"
#include "ui/kvtwindow.h"
#include "uitesthelp.h"
#ifdef KVT_HAVE_NATS
#include "nats/kvtnats.h"
#endif

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFontDialog>
#include <QWhatsThis>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextBrowser>
#include <QToolBar>

#include <QTemporaryDir>

#include <memory>

#include <sys/resource.h>

namespace {

// The text must match in full, ampersand included, and the first match wins. A missing action
// aborts the whole run through qFatal, so callers need no null check.
QAction* action(QWidget* w, const QString& text) {
  for (QAction* a : w->findChildren<QAction*>()) {
    if (a->text() == text) {
      return a;
    }
  }
  qFatal("no action %s", qPrintable(text));
  return nullptr;
}

// Add, Delete, Start, Stop enabled?
QList<bool> states(QWidget* w) {
  // The tests compare this list as a whole: {true, false, false, false} is an idle window without
  // streams, where only Add can be used.
  return {action(w, "Add &Mountpoints")->isEnabled(), action(w, "&Delete Mountpoints")->isEnabled(),
          action(w, "Sta&rt")->isEnabled(), action(w, "Sto&p")->isEnabled()};
}

// This lookup and logView go by object name. The names are a contract with the window: without a
// match the result is null.
QTableWidget* table(QWidget* w) {
  return w->findChild<QTableWidget*>(QStringLiteral("mountPoints"));
}

QTextBrowser* logView(QWidget* w) {
  return w->findChild<QTextBrowser*>(QStringLiteral("log"));
}

// Clears first, so that a test starts from exactly these keys and nothing saved by an earlier
// window remains. Call it before the window is built, since the options are loaded then.
void store(const QVariantMap& values) {
  kvtSettings settings;
  settings.clear();
  for (auto it = values.cbegin(); it != values.cend(); ++it) {
    settings.setValue(it.key(), it.value());
  }
}

// Builds one stored entry: the address with account u:p, then four words for decoder, lat, long
// and nmea. rest has to hold all four, because an entry with fewer gives no row, as
// rowsFromEntriesAndBack shows.
QString entryFor(const FakeCaster& caster, const QString& mount, const QString& rest = "RTCM_3 50.1 8.6 no") {
  return "//u:p@" + caster.host() + ":" + QString::number(caster.port()) + "/" + mount + " " + rest;
}

}  // namespace

class TestWindow : public QObject {
  Q_OBJECT

  std::unique_ptr<kvtApp> app;

private slots:
  void initTestCase() {
    int argc = 0;
    app = std::make_unique<kvtApp>(argc, nullptr, true);
    // Reconnection pauses pass at once; no test waits through one.
    kvtClock::setPauseHook([](int) { return 0; });
    kvtClock::setDelayHook(nullptr);
  }

  // Runs once, after the last test. There is no cleanup between tests here, so stateColumn and
  // stopHundredStreamsAtOnce restore the pause hook themselves.
  void cleanupTestCase() {
    kvtClock::reset();
    app.reset();
  }

  // Pins down the window as built from an empty store. The other tests find actions and widgets by
  // the texts and names seen here, so a changed label has to be changed there as well.
  void builtWithoutStreams() {
    store({});
    kvtWindow window;
    QCOMPARE(window.windowTitle(), QStringLiteral("ORVEL Ntrip Client (KVT), Version 1.4"));
    // Sizes are multiples of the width of a "w" in the window's font, so the expected numbers
    // follow the font of the machine.
    const int ww = QFontMetrics(window.font()).horizontalAdvance(QLatin1Char('w'));
    QCOMPARE(window.minimumSize(), QSize(77 * ww, 65 * ww));
    QCOMPARE(states(&window), (QList<bool>{true, false, false, false}));
    // This holds for the help action too, although its text names Shift+F1; whatsThisMode tests
    // that key.
    for (QAction* a : window.findChildren<QAction*>()) {
      QVERIFY2(a->shortcut().isEmpty(), qPrintable(a->text()));
    }

    QList<QString> menus;
    for (QAction* m : window.menuBar()->actions()) {
      menus.append(m->text());
    }
    QCOMPARE(menus, (QList<QString>{"&File", "&Help"}));
    QList<QString> fileItems;
    for (QAction* a : window.menuBar()->actions().at(0)->menu()->actions()) {
      fileItems.append(a->isSeparator() ? "-" : a->text());
    }
    QCOMPARE(fileItems, (QList<QString>{"Select &Font", "-", "&Save Options", "-", "&Quit"}));

    auto* toolBar = window.findChild<QToolBar*>();
    QCOMPARE(window.toolBarArea(toolBar), Qt::BottomToolBarArea);
    QVERIFY(!toolBar->isMovable());
    QList<QString> tools;
    for (QAction* a : toolBar->actions()) {
      // A plain action has a tool button as its widget, so the cast gives null and the action's
      // text is taken. The spacer is a label of 35 blanks; the brackets make it visible in the
      // list.
      auto* label = qobject_cast<QLabel*>(toolBar->widgetForAction(a));
      tools.append(label ? "[" + label->text() + "]" : a->text());
    }
    QCOMPARE(tools, (QList<QString>{"Add &Mountpoints", "&Delete Mountpoints", "Sta&rt", "Sto&p",
                                    "[" + QString(35, ' ') + "]", "Help=Shift+F1"}));

    QTableWidget* t = table(&window);
    QCOMPARE(t->rowCount(), 0);
    QCOMPARE(t->columnCount(), 8);
    QStringList labels;
    for (int c = 0; c < 8; ++c) {
      labels.append(t->horizontalHeaderItem(c)->text());
    }
    QCOMPARE(labels.join(","), QStringLiteral("account,mountpoint,decoder,lat,long,nmea,bytes,state"));
    // The account cell holds user and password, so the column must stay hidden.
    QVERIFY(t->isColumnHidden(0));
    QCOMPARE(t->horizontalHeader()->sectionSize(1), 25 * ww);
    QVERIFY(t->horizontalHeader()->stretchLastSection());
    QCOMPARE(t->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(t->selectionMode(), QAbstractItemView::ExtendedSelection);
    QVERIFY(!t->showGrid());
    QCOMPARE(t->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(logView(&window)->isReadOnly());
    QVERIFY(!window.findChild<QLineEdit*>("proxyHost")->whatsThis().isEmpty());
    QVERIFY(!t->whatsThis().isEmpty());
  }

  // stored is what the settings hold before the window is built, saved what they must hold after
  // "Save Options". Where the two differ, the window has limited or normalised the value in
  // between.
  void optionsLoadAndSave_data() {
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<QVariantMap>("saved");
    // Each value differs from the one in the "absent" row, so an option that is not loaded cannot
    // pass by showing its default. Commas, ${HOME} and shell characters must come back unchanged.
    const QVariantMap all{{"proxyHost", "proxy.example"}, {"proxyPort", "3128"}, {"waitTime", 5},
                          {"epochRelease", "wait"}, {"outFile", "${HOME}/out.txt"}, {"outPort", "7777"}, {"rnxPath", "/tmp/rnx dir"},
                          {"rnxScript", "/bin/x; rm -rf ~"}, {"rnxIntr", "1 hour"}, {"rnxSampl", 10},
                          {"rnxSkel", "SKL"}, {"rnxAppend", 2}, {"rnxVersion", 3}, {"logFile", "/tmp/kvt.log"},
                          {"statusPort", "9781"}, {"tlsCaFile", "${HOME}/ca, private.pem"}, {"ggaInterval", 10},
                          {"natsRole", "merger"}, {"natsServers", "nats://a:4222,nats://b:4222"},
                          {"natsStream", "S"}, {"natsDurable", "D"}, {"natsReplicas", "3"}, {"natsHold", "7"},
                          {"natsAckWait", "30"}, {"natsBuffer", "1000"}, {"natsDuplicateWindow", "60"},
                          {"natsConsumerReplicas", "1"}, {"logTimeFormat", "utc"}};
    QTest::newRow("every key") << all << all;
    // A list the file holds without quotes (natsServers=a,b written by hand) is one text.
    QVariantMap list = all;
    // Joined with a comma, the list gives the same text as in all, so listSaved changes only the
    // role: " Collector " is trimmed and put in lower case.
    list["natsServers"] = QStringList{"nats://a:4222", "nats://b:4222"};
    list["natsRole"] = " Collector ";
    QVariantMap listSaved = all;
    listSaved["natsRole"] = "collector";
    QTest::newRow("list and spelling as read") << list << listSaved;
    QVariantMap odd = all;
    // Numbers are limited to their range, so 99 becomes 30 and a ggaInterval of 100000 becomes
    // 86400. What cannot be read as a number, or is not among the choices, falls back: "x" to 0
    // and "15 MIN" to "1 min".
    odd["waitTime"] = 99;
    odd["epochRelease"] = " Wait ";
    odd["rnxSampl"] = "x";
    odd["rnxIntr"] = "15 MIN";
    odd["rnxAppend"] = 1;
    odd["rnxVersion"] = "2.11";  // not a number: the streams write 2.11
    // Has no counterpart among the oddSaved changes: the port is a text field and keeps what it
    // was given.
    odd["proxyPort"] = "no number";
    odd["ggaInterval"] = 100000;
    odd["natsRole"] = "bogus";  // the run refuses it; the window shows the single process
    QVariantMap oddSaved = odd;
    oddSaved["ggaInterval"] = 86400;
    oddSaved["natsRole"] = "";
    oddSaved["waitTime"] = 30;
    oddSaved["epochRelease"] = "wait";
    oddSaved["rnxSampl"] = 0;
    oddSaved["rnxIntr"] = "1 min";
    oddSaved["rnxAppend"] = 0;
    oddSaved["rnxVersion"] = 2;
    QTest::newRow("out of range") << odd << oddSaved;
    // Without any key, saved lists the defaults, and saving writes them out in full.
    QTest::newRow("absent") << QVariantMap{}
                            << QVariantMap{{"proxyHost", ""}, {"proxyPort", ""}, {"waitTime", 1},
                                           {"epochRelease", "complete"},
                                           {"outFile", ""}, {"outPort", ""}, {"rnxPath", ""},
                                           {"rnxScript", ""}, {"rnxIntr", "1 min"}, {"rnxSampl", 0},
                                           {"rnxSkel", ""}, {"rnxAppend", 0}, {"rnxVersion", 2},
                                           {"logFile", ""}, {"statusPort", ""}, {"tlsCaFile", ""},
                                           {"ggaInterval", 0}, {"natsRole", ""}, {"natsServers", ""},
                                           {"natsStream", ""}, {"natsDurable", ""}, {"natsReplicas", ""},
                                           {"natsHold", ""}, {"natsAckWait", ""}, {"natsBuffer", ""},
                                           {"natsDuplicateWindow", ""}, {"natsConsumerReplicas", ""},
                                           {"logTimeFormat", "local"}};
  }

  void optionsLoadAndSave() {
    QFETCH(QVariantMap, stored);
    QFETCH(QVariantMap, saved);
    store(stored);
    kvtWindow window;
    // The widgets are checked before the save, so a value lost on loading is told apart from one
    // lost on saving.
    QCOMPARE(window.findChild<QSpinBox*>("waitTime")->value(), saved["waitTime"].toInt());
    QCOMPARE(window.findChild<QComboBox*>("rnxIntr")->currentText(), saved["rnxIntr"].toString());
    QCOMPARE(window.findChild<QLineEdit*>("rnxScript")->text(), saved["rnxScript"].toString());
    // The key holds 2 for a ticked box and 0 for an empty one. The "out of range" row stores 1,
    // which must not tick it.
    QCOMPARE(window.findChild<QCheckBox*>("rnxAppend")->isChecked(), saved["rnxAppend"].toInt() == 2);
    QCOMPARE(window.findChild<QComboBox*>("rnxVersion")->currentText(),
             saved["rnxVersion"].toInt() == 3 ? QStringLiteral("3.04") : QStringLiteral("2.11"));
    QCOMPARE(window.findChild<QComboBox*>("natsRole")->currentData().toString(), saved["natsRole"].toString());
    QCOMPARE(window.findChild<QSpinBox*>("ggaInterval")->value(), saved["ggaInterval"].toInt());
    // Every field the configuration knows is in the window, under its key's name (the
    // store's own keys, the font and the streams aside).
    for (const QString& key : kvtSettings::knownKeys()) {
      if (!key.startsWith("caster") && key != "font" && key != "mountPoints") {
        QVERIFY2(window.findChild<QWidget*>(key), qPrintable(key));
      }
    }
    action(&window, "&Save Options")->trigger();

    kvtSettings settings;
    for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
      QCOMPARE(settings.value(it.key()).toString(), it.value().toString());
    }
#ifdef KVT_HAVE_NATS
    // What the window saved is what a collector or merger reads.
    const QString servers = saved["natsServers"].toString();
    // An empty server text stands for the one local default server; otherwise the text is split at
    // its commas, so the two-server value gives two entries.
    QCOMPARE(kvtNatsOptions::fromSettings(nullptr).servers,
             servers.isEmpty() ? QStringList{"nats://127.0.0.1:4222"} : servers.split(','));
#endif
    // None of the rows stores any streams, so the key has to be written even for an empty table.
    QVERIFY(settings.contains("mountPoints"));
    QCOMPARE(QFileInfo(kvtSettings::fileName()).permissions() & 0x0077, QFileDevice::Permissions());
  }

  // Follows entries from the store into the rows, back into the store, and into the URL a stream
  // is started with.
  void rowsFromEntriesAndBack() {
    const QString encoded = "//us%40er%3A1:p%25w%3A@caster.example:2101/MOUNT1 RTCM_3 50.09 8.66 no";
    const QString nmea = "//caster.example:2101/ALPHA0 RTCM_2.3 48.1 11.5 yes";
    // The middle entry has three words after its address where four are needed. It gives no row,
    // and the save below does not write it back.
    store({{"mountPoints", QStringList{encoded, "//too:few@x:1/F RTCM_3 1 2", nmea}}});
    kvtWindow window;
    QTableWidget* t = table(&window);
    QCOMPARE(t->rowCount(), 2);
    QVERIFY(action(&window, "Sta&rt")->isEnabled());
    // Sorted by the mountpoint column.
    QCOMPARE(t->item(0, 1)->text(), QStringLiteral("caster.example:2101/ALPHA0"));
    // The cell keeps the percent encoding: us%40er%3A1 stands for us@er:1 and p%25w%3A for p%w:.
    // Decoded here, the colon inside the user name could not be told from the one before the
    // password.
    QCOMPARE(t->item(1, 0)->text(), QStringLiteral("us%40er%3A1:p%25w%3A"));
    QCOMPARE(t->item(1, 1)->text(), QStringLiteral("caster.example:2101/MOUNT1"));
    QCOMPARE(t->item(1, 2)->text(), QStringLiteral("RTCM_3"));
    QCOMPARE(t->item(1, 5)->text(), QStringLiteral("no"));
    QCOMPARE(t->item(1, 6)->text(), QStringLiteral("0 byte(s)"));
    QVERIFY(dynamic_cast<kvtTableItem*>(t->item(1, 6)) != nullptr);
    // With nmea "no" only the decoder can be edited. With "yes" lat and long can be edited too,
    // because the GGA sentence is made from them.
    auto editable = [t](int row, int col) { return bool(t->item(row, col)->flags() & Qt::ItemIsEditable); };
    QCOMPARE((QList<bool>{editable(1, 0), editable(1, 1), editable(1, 2), editable(1, 3), editable(1, 4),
                          editable(1, 5), editable(1, 6)}),
             (QList<bool>{false, false, true, false, false, false, false}));
    QVERIFY(editable(0, 3) && editable(0, 4));

    action(&window, "&Save Options")->trigger();
    // The entries are saved in the table's order, so ALPHA0 now comes first although it was stored
    // last.
    QCOMPARE(kvtSettings().value("mountPoints").toStringList(), (QStringList{nmea, encoded}));

    // The URL handed to the thread keeps the account encoded for the request to decode.
    const QUrl url = window.mountPointOfRow(1).url();
    // The % of the password must still read %25. A literal percent sign decoded too early would
    // look like the start of an escape when the request is decoded.
    QCOMPARE(url.userName(QUrl::FullyEncoded), QStringLiteral("us%40er%3A1"));
    QCOMPARE(url.password(QUrl::FullyEncoded), QStringLiteral("p%25w%3A"));
    QCOMPARE(url.port(), 2101);
    QCOMPARE(url.path(), QStringLiteral("/MOUNT1"));
  }

  // Edited cells are what Start hands to the thread (the GGA sentence from lat and long)
  // and what is stored.
  void editedCellsReachThreadAndStore() {
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::silence());
    store({{"mountPoints", QStringList{entryFor(caster, "GGA0", "RTCM_3 0 0 yes")}}});
    kvtWindow window;
    QTableWidget* t = table(&window);
    // The stored entry had RTCM_3 and 0 0, so the values found below can come only from these
    // edits.
    t->item(0, 2)->setText("RTCM_2.3");
    t->item(0, 3)->setText("48.5");
    t->item(0, 4)->setText("11.25");
    action(&window, "Sta&rt")->trigger();
    // The request may arrive in parts, so the check repeats until the sentence is there.
    QTRY_VERIFY_WITH_TIMEOUT(caster.requests().size() == 1 && caster.requests().at(0).contains("GPGGA"), 10000);
    // A GGA sentence gives degrees and minutes: 48.5 degrees is 48 degrees 30 minutes, written
    // 4830.0000, and 11.25 is 11 degrees 15 minutes, written 01115.0000 with three digits for the
    // degrees.
    QVERIFY2(caster.requests().at(0).contains(",4830.0000,N,01115.0000,E,"), caster.requests().at(0).constData());
    // "Save Options" was not pressed: Start itself stored the edited row.
    QCOMPARE(kvtSettings().value("mountPoints").toStringList(),
             QStringList{entryFor(caster, "GGA0", "RTCM_2.3 48.5 11.25 yes")});
    // Stop asks before it ends the streams, so the answer has to be ready before the trigger.
    BoxAnswerer yes(QMessageBox::Yes);
    action(&window, "Sto&p")->trigger();
  }

  // References to the environment reach the caster as values; the window shows, and saves,
  // the references.
  void secretsStayReferences() {
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::silence());
    // The settings below only name these variables, so they are set before the window is built and
    // started.
    qputenv("KVT_T_USER", "win-user");
    qputenv("KVT_T_PW", "w1n-s3cret");
    qputenv("KVT_T_PROXY", "");  // set, and empty: no proxy
    const QString entry = "//${KVT_T_USER}:${KVT_T_PW}@" + caster.host() + ":" + QString::number(caster.port()) +
                          "/SECRET0 RTCM_3 0 0 no";
    store({{"mountPoints", QStringList{entry}}, {"proxyHost", "${KVT_T_PROXY}"}});
    kvtWindow window;
    QCOMPARE(window.findChild<QLineEdit*>("proxyHost")->text(), QStringLiteral("${KVT_T_PROXY}"));
    action(&window, "Sta&rt")->trigger();
    // The whole request (on a busy machine its header may come in parts).
    QTRY_VERIFY_WITH_TIMEOUT(caster.requests().size() == 1 && caster.requests().at(0).contains("\r\n\r\n"), 10000);
    // Basic authentication is the Base64 form of user:password, so this line matches only if both
    // references were replaced by their values.
    QVERIFY2(caster.requests().at(0).contains("Authorization: Basic " +
                                              QByteArray("win-user:w1n-s3cret").toBase64() + "\r\n"),
             caster.requests().at(0).constData());
    BoxAnswerer yes(QMessageBox::Yes);
    action(&window, "Sto&p")->trigger();
    // Read as raw bytes and not through kvtSettings, so the check covers what is really on disk.
    QFile file(kvtSettings::fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray saved = file.readAll();
    QVERIFY2(saved.contains("${KVT_T_PW}") && saved.contains("proxyHost=${KVT_T_PROXY}"), saved.constData());
    // The value itself must appear neither in the file nor in the log view.
    QVERIFY(!saved.contains("w1n-s3cret") && !logView(&window)->toPlainText().contains("w1n-s3cret"));
  }

  // An output that cannot be set up is shown in the log view too, after the start line.
  void outputFailureInLogView() {
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::silence());
    store({{"outPort", 70000}, {"mountPoints", QStringList{entryFor(caster, "P0")}}});
    kvtWindow window;
    action(&window, "Sta&rt")->trigger();
    // Read without waiting: the failure has to be logged while Start is still being handled.
    const QString text = logView(&window)->toPlainText();
    const qsizetype failure =
        text.indexOf("Binary output port 70000: not a port number (1-65535), no binary output in this run");
    // indexOf gives -1 for a missing text, and 0 would put the failure before the start line, so
    // only a positive position passes.
    QVERIFY2(failure > 0, qPrintable(text));
    QVERIFY(text.indexOf("============ Start KVT ============") < failure);
    BoxAnswerer yes(QMessageBox::Yes);
    action(&window, "Sto&p")->trigger();
  }

  // Walks through the states of the four actions: idle, a row selected, running, Stop refused and
  // Stop confirmed.
  void startStopStates() {
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::silence());
    store({{"mountPoints", QStringList{entryFor(caster, "A0"), entryFor(caster, "B0")}}});
    kvtWindow window;
    // Stored streams enable Start at once, while Delete waits for a selection.
    QCOMPARE(states(&window), (QList<bool>{true, false, true, false}));
    table(&window)->selectRow(0);
    QCOMPARE(states(&window), (QList<bool>{true, true, true, false}));

    action(&window, "Sta&rt")->trigger();
    // Row 0 was selected before, yet Delete is off right after Start; a new selection turns it on
    // again below.
    QCOMPARE(states(&window), (QList<bool>{false, false, false, true}));
    QVERIFY(logView(&window)->toPlainText().contains("============ Start KVT ============"));
    QVERIFY(caster.waitForRequests(2, 10000));
    // Selection keeps steering Delete while running.
    table(&window)->selectRow(1);
    QCOMPARE(states(&window), (QList<bool>{false, true, false, true}));
    table(&window)->clearSelection();

    {
      // The scope ends this answerer before the one that says Yes is created for the second Stop.
      BoxAnswerer no(QMessageBox::No);
      action(&window, "Sto&p")->trigger();
      QCOMPARE(no.titles, QStringList{"Stop"});
      QCOMPARE(no.texts, QStringList{"Stop retrieving data?"});
    }
    QCOMPARE(states(&window), (QList<bool>{false, false, false, true}));
    QCOMPARE(caster.connectionCount(), 2);
    // Waits 300 ms for a closing that must not come: after No both streams keep their connections.
    QVERIFY(!caster.waitForClosed(1, 300));

    BoxAnswerer yes(QMessageBox::Yes);
    QElapsedTimer clock;
    clock.start();
    action(&window, "Sto&p")->trigger();
    // The states are right as soon as the action returns, while the caster may take a moment
    // longer to see both connections close.
    QCOMPARE(states(&window), (QList<bool>{true, false, true, false}));
    QVERIFY(caster.waitForClosed(2, 5000));
  }

  // "statusPort" is served from Start to Stop, with the figures of the window's streams; a
  // port that is taken is said in the log view, and the streams run all the same.
  void statusServedWhileRunning_data() {
    QTest::addColumn<bool>("taken");
    QTest::newRow("free port") << false;
    QTest::newRow("port taken") << true;
  }
  void statusServedWhileRunning() {
    QFETCH(bool, taken);
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::silence());
    const quint16 port = FakeCaster::freePort();
    QTcpServer other;
    if (taken) {
      // Holding the port here makes the window's own listen fail.
      QVERIFY(other.listen(QHostAddress::LocalHost, port));
    }
    store({{"mountPoints", QStringList{entryFor(caster, "STAT0")}}, {"statusPort", port}});
    kvtWindow window;
    // Speaks HTTP by hand and collects bytes until the socket is unconnected. The request can be
    // written before the connection is up, because the socket buffers it. If nobody listens, the
    // refused connection ends in the same state with an empty reply, which the check after Stop
    // uses. A server that keeps the connection open gives a reply marked "<not closed>".
    const auto get = [port] {
      QTcpSocket client;
      QByteArray reply;
      connect(&client, &QTcpSocket::readyRead, [&] { reply += client.readAll(); });
      client.connectToHost(QHostAddress::LocalHost, port);
      client.write("GET /status HTTP/1.1\r\n\r\n");
      if (!QTest::qWaitFor([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 10000)) {
        return "<not closed> " + reply;
      }
      return reply;
    };

    action(&window, "Sta&rt")->trigger();
    QVERIFY(caster.waitForRequests(1, 10000));
    const QString log = logView(&window)->toPlainText();
    if (taken) {
      QVERIFY2(log.contains(QStringLiteral("Status port %1: cannot listen on 127.0.0.1, no status in this run").arg(port)),
               qPrintable(log));
    } else {
      QVERIFY2(log.contains(QStringLiteral("Status on http://127.0.0.1:%1/metrics and /status").arg(port)),
               qPrintable(log));
      const QByteArray reply = get();
      // The mountpoint's name in the reply shows that the figures belong to this window's stream.
      QVERIFY2(reply.startsWith("HTTP/1.1 200 OK") && reply.contains("\"STAT0\""), reply.constData());
    }

    BoxAnswerer yes(QMessageBox::Yes);
    action(&window, "Sto&p")->trigger();
    if (!taken) {
      QCOMPARE(get(), QByteArray());  // nobody listens any more
      // Being able to listen on the port shows that Stop has released it.
      QVERIFY(other.listen(QHostAddress::LocalHost, port));
    }
  }

  // Each row's state cell shows the state and reason of its running stream, in the
  // state's colour, from the same figures as the status endpoint; Stop empties it.
  void stateColumn_data() {
    QTest::addColumn<QString>("mount");
    QTest::addColumn<QString>("shown");  // %1: a port nothing listens on
    QTest::newRow("401") << QStringLiteral("DENIED0") << QStringLiteral("failed: 401 Unauthorized");
    QTest::newRow("refused") << QStringLiteral("REFUSED0")
                             << QStringLiteral("backing off: connection refused (127.0.0.1:%1)");
    QTest::newRow("streaming") << QStringLiteral("GOOD0") << QStringLiteral("streaming");
  }
  void stateColumn() {
    QFETCH(QString, mount);
    QFETCH(QString, shown);
    kvtClock::setPauseHook([](int) { return 60000; });  // the state after the first attempt holds
    // Runs on every way out, a failed check included, so later tests get the hook of initTestCase
    // back.
    const auto restore = qScopeGuard([] { kvtClock::setPauseHook([](int) { return 0; }); });
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::send(FakeCaster::sourceTable({}), true));
    caster.setReply(QStringLiteral("/DENIED0"), FakeReply::send(FakeCaster::unauthorized(), true));
    caster.setReply(QStringLiteral("/GOOD0"), FakeReply::send(FakeCaster::icyOk()).streamed("raw bytes", 50));
    const quint16 refusedPort = FakeCaster::freePort();
    // GOOD0 sends plain text and not RTCM, so its entry names the ZERO format.
    QString entry = entryFor(caster, mount, mount == "GOOD0" ? "ZERO 50.1 8.6 no" : "RTCM_3 50.1 8.6 no");
    if (mount == "REFUSED0") {
      // The colon and the slash around the digits confine the replacement to the port of the
      // address. The entry then points at a port nothing listens on.
      entry.replace(":" + QString::number(caster.port()) + "/", ":" + QString::number(refusedPort) + "/");
    }
    QTemporaryDir rinexDir;
    store({{"mountPoints", QStringList{entry}}, {"rnxPath", rinexDir.path()}});
    kvtWindow window;
    QTableWidget* t = table(&window);
    // Before Start the cell has an item with an empty text; Stop has to bring it back to that.
    QCOMPARE(t->item(0, 7)->text(), QString());
    action(&window, "Sta&rt")->trigger();
    // arg() is used only where the text holds %1; on a text without a place marker Qt prints a
    // warning.
    const QString expected = shown.contains("%1") ? shown.arg(refusedPort) : shown;
    QTRY_COMPARE_WITH_TIMEOUT(t->item(0, 7)->text(), expected, 10000);
    QVERIFY(!(t->item(0, 7)->flags() & Qt::ItemIsEditable));
    // Its colour is the state's own: the three differ.
    static QSet<QRgb> seen;
    const QRgb colour = t->item(0, 7)->background().color().rgb();
    QVERIFY(!seen.contains(colour));
    seen.insert(colour);
    QVERIFY(t->item(0, 7)->toolTip().contains("connect failures"));
    BoxAnswerer yes(QMessageBox::Yes);
    action(&window, "Sto&p")->trigger();
    QCOMPARE(t->item(0, 7)->text(), QString());
  }

  // The end of all threads re-enables Start and Add; Start then releases the synchronizer
  // that is left (its binary port becomes free for the new one).
  void allThreadsEnded() {
    FakeCaster caster;
    // The refused account ends the only stream on its own, without a press of Stop.
    caster.setDefaultReply(FakeReply::send(FakeCaster::unauthorized(), true));
    const int outPort = FakeCaster::freePort();
    store({{"mountPoints", QStringList{entryFor(caster, "A0")}}, {"outPort", QString::number(outPort)}});
    kvtWindow window;
    // The second round is the real check: its Start has to get the port that the first round's
    // synchronizer was still holding.
    for (int round = 0; round < 2; ++round) {
      action(&window, "Sta&rt")->trigger();
      QTcpSocket client;
      client.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(outPort));
      QVERIFY2(client.waitForConnected(5000), qPrintable(QString::number(round)));
      // The log view keeps the lines of the earlier round, so the count grows by one each time.
      QTRY_VERIFY_WITH_TIMEOUT(logView(&window)->toPlainText().count("All Get Threads Terminated") == round + 1,
                               10000);
      // Stop stays enabled together with Start, because the synchronizer is still there after the
      // last thread has ended.
      QCOMPARE(states(&window), (QList<bool>{true, false, true, true}));
    }
    BoxAnswerer yes(QMessageBox::Yes);
    action(&window, "Sto&p")->trigger();
    QCOMPARE(states(&window), (QList<bool>{true, false, true, false}));
  }

  // Start raises the soft limit of open files to the hard one, as a run without the window
  // does, and says how many streams that leaves room for (a stream with RINEX on holds a
  // file as well as its socket, with RINEX 3 also the one of a new file's first epochs).
  void startRaisesOpenFileLimit_data() {
    QTest::addColumn<bool>("rinex");
    QTest::addColumn<int>("version");
    QTest::addColumn<long long>("perStream");
    QTest::newRow("streams only") << false << 2 << 1LL;
    QTest::newRow("with RINEX") << true << 2 << 2LL;
    QTest::newRow("with RINEX 3") << true << 3 << 3LL;
  }

  void startRaisesOpenFileLimit() {
    QFETCH(bool, rinex);
    QFETCH(int, version);
    QFETCH(long long, perStream);
    rlimit before{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &before), 0);
    // The test needs to see a rise from 256 to a known number, which an unlimited or a lower hard
    // limit cannot show.
    if (before.rlim_max == RLIM_INFINITY || before.rlim_max <= 256) {
      QSKIP("needs a finite hard limit of open files above 256");
    }
    rlimit lowered = before;
    // Only the soft limit is lowered. An ordinary process could not raise a lowered hard limit
    // again.
    lowered.rlim_cur = 256;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    FakeCaster caster;
    caster.setDefaultReply(FakeReply::silence());
    QTemporaryDir rinexDir;
    QVariantMap values{{"mountPoints", QStringList{entryFor(caster, "A0")}}};
    // RINEX is switched on by its path alone; the version then decides between two and three files
    // for a stream.
    if (rinex) {
      values.insert("rnxPath", rinexDir.path());
      values.insert("rnxVersion", version);
    }
    store(values);
    kvtWindow window;
    action(&window, "Sta&rt")->trigger();
    rlimit after{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &after), 0);
    // The limit holds for the whole process, so it is put back before the comparisons below, where
    // a failure would return from the test.
    setrlimit(RLIMIT_NOFILE, &before);
    QCOMPARE(after.rlim_cur, before.rlim_max);
    const long long limit = static_cast<long long>(before.rlim_max);
    // 64 files are taken off before the division. With a hard limit of 4096 that leaves room for
    // 4032 streams, 2016 with RINEX and 1344 with RINEX 3.
    const QString line = QStringLiteral("Open files: limit %1, room for %2 streams")
                             .arg(limit)
                             .arg((limit - 64) / perStream);
    const QString text = logView(&window)->toPlainText();
    QVERIFY2(text.contains(line), qPrintable(text));
    BoxAnswerer yes(QMessageBox::Yes);
    action(&window, "Sto&p")->trigger();
  }

  // Nothing is started here, so the host h needs no caster behind it.
  void deleteAll() {
    store({{"mountPoints", QStringList{"//h:1/A0 RTCM_3 1 2 no", "//h:1/B0 RTCM_3 1 2 no", "//h:1/C0 RTCM_3 1 2 no"}}});
    kvtWindow window;
    QTableWidget* t = table(&window);
    // Row 1 is B0. When it is gone C0 moves up into its place, and with no selection left Delete
    // is off again.
    t->selectRow(1);
    action(&window, "&Delete Mountpoints")->trigger();
    QCOMPARE(t->rowCount(), 2);
    QCOMPARE(t->item(1, 1)->text(), QStringLiteral("h:1/C0"));
    QCOMPARE(states(&window), (QList<bool>{true, false, true, false}));
    t->selectAll();
    action(&window, "&Delete Mountpoints")->trigger();
    QCOMPARE(t->rowCount(), 0);
    // The last row takes Start with it: only Add remains.
    QCOMPARE(states(&window), (QList<bool>{true, false, false, false}));
  }

  void logKeepsLast10000Characters() {
    store({});
    app->reopenLog();  // the stamp as this store says (local time), not as an earlier one
    kvtWindow window;
    // A line is an 18 character stamp with its space, the number and colon, 100 times x and a line
    // break, about 122 characters. 150 of them make some 18000, and the last 10000 hold about 82
    // lines, so message 100 is still there and message 60 is gone.
    const QByteArray msg(100, 'x');
    for (int i = 0; i < 150; ++i) {
      window.slotMessage(QByteArray::number(i) + ":" + msg);
    }
    const QString text = logView(&window)->toPlainText();
    // The cut is made by characters and not by lines, so the first line may be a partial one.
    QCOMPARE(text.size(), 10000);
    QVERIFY(text.endsWith("149:" + QString(100, 'x')));
    // The blank before the number is the one that ends the stamp; without it the pattern could
    // match inside a time.
    QVERIFY(!text.contains(" 60:"));
    QVERIFY(text.contains(" 100:"));
    // A line is date, time and message.
    QVERIFY(QRegularExpression("\\n\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d 149:x").match(text).hasMatch());
    // Rich text in a message is shown as it is.
    window.slotMessage("<b>bold</b>");
    QVERIFY(logView(&window)->toPlainText().endsWith("<b>bold</b>"));
  }

  // A stream added through the dialog enables Start; a changed proxy is asked about first.
  void addThroughDialog() {
    FakeCaster caster;
    caster.setReply("/", FakeReply::send(FakeCaster::sourceTable(
                             {FakeCaster::strRecord("NEW0", "RTCM 3.1"), FakeCaster::strRecord("OTHER0")})));
    // The user name holds an @, and no password is stored, so the new row shows how an account of
    // a user alone is written.
    store({{"casterHost", caster.host()}, {"casterPort", caster.port()}, {"casterUser", "me@home"}});
    kvtWindow window;
    // The fields now differ from the store, which makes the window ask about the proxy before it
    // opens the dialog.
    window.findChild<QLineEdit*>("proxyHost")->setText("");
    window.findChild<QLineEdit*>("proxyPort")->setText("8080");
    BoxAnswerer boxes(QMessageBox::No);
    bool ran = false;
    // trigger() does not return until the dialog is closed, so the dialog has to be operated from
    // a timer that runs in its event loop. It polls because the time of its opening is not known.
    QTimer poll;
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, [&] {
      auto* dlg = qobject_cast<kvtTableDlg*>(QApplication::activeModalWidget());
      if (dlg == nullptr) {
        return;  // the proxy question comes first
      }
      // Stopped before anything else, because fetched.wait() runs the event loop and the next tick
      // would enter this handler again.
      poll.stop();
      QCOMPARE(dlg->parent(), &window);
      QSignalSpy fetched(dlg, &kvtTableDlg::tableFetched);
      for (QPushButton* b : dlg->findChildren<QPushButton*>()) {
        if (b->text() == "Get table") {
          b->click();
        }
      }
      QVERIFY(fetched.wait(10000));
      auto* t = dlg->findChild<QTableWidget*>();
      QCOMPARE(t->item(0, 0)->text(), QStringLiteral("NEW0"));
      t->selectRow(0);
      // A failed check leaves only the lambda, so ran becomes true only if all checks above have
      // passed.
      ran = true;
      dlg->accept();
    });
    poll.start();
    action(&window, "Add &Mountpoints")->trigger();
    QVERIFY(ran);
    QCOMPARE(boxes.texts, QStringList{"Proxy options changed. Use the new ones?"});
    QCOMPARE(kvtSettings().value("proxyPort").toString(), QString());  // No: not stored
    QTableWidget* t = table(&window);
    QCOMPARE(t->rowCount(), 1);
    // The @ is encoded, and without a password there is no colon.
    QCOMPARE(t->item(0, 0)->text(), QStringLiteral("me%40home"));
    QCOMPARE(t->item(0, 2)->text(), QStringLiteral("RTCM_3.1"));
    QVERIFY(t->isColumnHidden(0));
    QCOMPARE(states(&window), (QList<bool>{true, false, true, false}));
  }

  // Goes through the three answers with one window. Closing only hides it, so the unsaved text
  // "after" is still in its field each time.
  void closeQuestion() {
    store({{"logFile", "before"}});
    kvtWindow window;
    window.show();
    window.findChild<QLineEdit*>("logFile")->setText("after");
    {
      BoxAnswerer cancel(QMessageBox::Cancel);
      action(&window, "&Quit")->trigger();
      // "Quit" leads to the same question as closing the window, and Cancel keeps the window open.
      QCOMPARE(cancel.texts, QStringList{"Save Options?"});
      QCOMPARE(cancel.titles, QStringList{"Close"});
    }
    QVERIFY(window.isVisible());
    {
      BoxAnswerer no(QMessageBox::No);
      QVERIFY(window.close());
    }
    QCOMPARE(kvtSettings().value("logFile").toString(), QStringLiteral("before"));
    // Shown again so that the second close asks once more, this time with Yes.
    window.show();
    {
      BoxAnswerer yes(QMessageBox::Yes);
      QVERIFY(window.close());
    }
    QCOMPARE(kvtSettings().value("logFile").toString(), QStringLiteral("after"));
  }

  // Stop writes the epochs the synchronizer still holds before it goes, as a service stop
  // does: with a long wait time, and the release by the wait alone, nothing is released
  // before.
  void stopReleasesHeldEpochs() {
    const qint64 now = gpsSecondsNow() + 18;  // the encoder's epochs are GPS time
    // The epochs carry a time of week, which starts again at 0 when the week ends, so a run across
    // that moment could not be compared.
    if (nearGpsWeekEnd(now)) QSKIP("too close to the GPS week end");
    // A week has 604800 seconds. Starting five seconds back puts the three epochs at -5, -4 and -3
    // seconds, recent but already past.
    const unsigned tow0 = unsigned(now % 604800) - 5;
    QByteArray frames;
    for (unsigned e = 0; e < 3; ++e) {
      // The encoder takes milliseconds, hence the factor 1000. One satellite in each epoch is
      // enough, with a range that grows by 100 from epoch to epoch.
      frames += rtcm3enc::message(1004, (tow0 + e) * 1000u, false,
                                  {rtcm3enc::gpsSat(7, 21000000.0 + 100.0 * e, 0.5, 160)});
    }
    FakeCaster caster;
    caster.setDefaultReply(FakeReply::send(FakeCaster::icyOk(frames), false));
    const QString out = QDir::homePath() + "/held.txt";
    // A wait of 60 seconds is longer than this test takes, so an epoch in the file can come only
    // from Stop.
    store({{"mountPoints", QStringList{entryFor(caster, "HELD0", "RTCM_3.0 50.1 8.6 no")}},
           {"outFile", out}, {"waitTime", 60}, {"epochRelease", "wait"}});
    kvtWindow window;
    action(&window, "Sta&rt")->trigger();
    QVERIFY(caster.waitForRequests(1, 10000));
    // The byte cell shows the stream's shared counter: three records of 120 bytes.
    QTRY_COMPARE_WITH_TIMEOUT(table(&window)->item(0, 6)->text(), QStringLiteral("360 byte(s)"), 10000);
    QCOMPARE(kvtStats::stream("HELD0")->records.load(), qint64(3));
    QTest::qWait(500);  // the three epochs are filed and held
    QList<QList<QByteArray>> epochs;
    // The file can already be read but holds no epoch, which shows that all three are held back.
    QVERIFY(readAsciiFile(out, epochs) && epochs.isEmpty());
    BoxAnswerer yes(QMessageBox::Yes);
    action(&window, "Sto&p")->trigger();
    // Read directly after the trigger: the held epochs must be written before Stop returns.
    QVERIFY(readAsciiFile(out, epochs));
    QCOMPARE(epochs.size(), 3);
  }

  // Stop and closing return at once with 100 streams in all kinds of states.
  void stopHundredStreamsAtOnce() {
    FakeCaster silent;
    silent.setDefaultReply(FakeReply::silence());
    FakeCaster dripping;
    dripping.setDefaultReply(FakeReply::drip(FakeCaster::icyOk(QByteArray(100000, 'z')), 10));
    FakeCaster refusing;
    refusing.setDefaultReply(FakeReply::send(QByteArray(), true));
    // Takes the place of the zero pause of initTestCase, so that the refused streams really are
    // inside a pause when Stop has to wake them.
    kvtClock::setPauseHook([](int seconds) { return seconds * 1000; });  // real pauses now
    kvtClock::setDelayHook([](int) { return 0; });  // all streams start together
    QStringList entries;
    for (int i = 0; i < 100; ++i) {
      // The remainder deals the streams out in turn: 34 go to the silent caster and 33 to each of
      // the other two.
      const FakeCaster& c = i % 3 == 0 ? silent : i % 3 == 1 ? dripping : refusing;
      entries.append(entryFor(c, QString("S%1").arg(i), "ZERO 0 0 no"));
    }
    store({{"mountPoints", entries}});
    for (const bool byClose : {false, true}) {
      auto window = std::make_unique<kvtWindow>();
      action(window.get(), "Sta&rt")->trigger();
      QVERIFY(silent.waitForRequests(30, 20000));
      QTest::qWait(1000);  // the refused ones are in their pauses now
      // The two ways ask different questions: Stop wants a Yes to end the streams, while closing
      // asks about saving the options, where No is enough to go on.
      BoxAnswerer answer(byClose ? QMessageBox::No : QMessageBox::Yes);
      QElapsedTimer clock;
      clock.start();
      if (byClose) {
        window->show();
        QVERIFY(window->close());
        // Destroyed inside the measured time, so ending the streams counts as well.
        window.reset();  // the window mode ends: the streams end with it
      } else {
        action(window.get(), "Sto&p")->trigger();
      }
      // Ended one after the other, 100 streams at 10 ms each would already use up the second, so
      // they must not be waited for in turn.
      QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    }
    // The tests that follow expect the hooks as initTestCase set them.
    kvtClock::setPauseHook([](int) { return 0; });
    kvtClock::setDelayHook(nullptr);
  }

  void aboutBoxIsModal() {
    store({});
    kvtWindow window;
    window.show();
    bool seen = false;
    // Queued before the trigger, because the box blocks it. The call then runs in the box's own
    // event loop, checks the box and closes it.
    QTimer::singleShot(0, [&] {
      QWidget* box = QApplication::activeModalWidget();
      QVERIFY(box != nullptr && box != &window);
      QCOMPARE(box->parent(), &window);
      QStringList texts;
      bool logo = false;
      for (QLabel* l : box->findChildren<QLabel*>()) {
        texts.append(l->text());
        // Labels with text have no pixmap, so one label of 64 by 64 among them is enough.
        logo = logo || (!l->pixmap().isNull() && l->pixmap().size() == QSize(64, 64));
      }
      QVERIFY(logo);
      QVERIFY(texts.contains("ORVEL NTRIP Client (KVT), Version 1.4"));
      QVERIFY(box->findChild<QTextBrowser*>()->toPlainText().contains("NTRIP"));
      // Set after the checks: a failed one leaves the lambda early, and the check after the
      // trigger then fails too.
      seen = true;
      qobject_cast<QDialog*>(box)->accept();
    });
    action(&window, "&About KVT")->trigger();
    QVERIFY(seen);
  }

  // The chosen font is stored at once, becomes the application's and sizes the window.
  void fontSelection() {
    store({});
    // Kept because the choice changes the font of the whole application; it is put back at the
    // end, so that later tests start from the same font.
    const QFont before = QApplication::font();
    kvtWindow window;
    QFont chosen = window.font();
    // Three points larger, so the result cannot be mistaken for the font that was there before.
    chosen.setPointSize(chosen.pointSize() + 3);
    QTimer poll;
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, [&] {
      // The font dialog is created inside the action, so it is looked for among the top level
      // widgets until it is visible.
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* dlg = qobject_cast<QFontDialog*>(w); dlg && dlg->isVisible()) {
          poll.stop();
          dlg->setCurrentFont(chosen);
          dlg->accept();
        }
      }
    });
    poll.start();
    action(&window, "Select &Font")->trigger();
    QFont stored;
    // The font is stored in Qt's text form, which fromString reads back; "Save Options" was not
    // pressed.
    QVERIFY(stored.fromString(kvtSettings().value("font").toString()));
    QCOMPARE(stored.pointSize(), chosen.pointSize());
    QCOMPARE(QApplication::font().pointSize(), chosen.pointSize());
    const int ww = QFontMetrics(QApplication::font()).horizontalAdvance(QLatin1Char('w'));
    // Measured with the new font: after a choice the minimum is 60 by 80 widths of "w", while a
    // newly built window has 77 by 65.
    QCOMPARE(window.minimumSize(), QSize(60 * ww, 80 * ww));
    QApplication::setFont(before);
  }

  void whatsThisMode() {
    store({});
    kvtWindow window;
    action(&window, "Help=Shift+F1")->trigger();
    QVERIFY(QWhatsThis::inWhatsThisMode());
    // Left at once, because in this mode the next mouse click would be taken as a question about a
    // widget.
    QWhatsThis::leaveWhatsThisMode();

    // Shift+F1 explains the field that has the focus.
    window.show();
    // A field can take the keyboard focus only in a window that is on the screen.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* field = window.findChild<QLineEdit*>("outFile");
    field->setFocus();
    QTest::keyClick(field, Qt::Key_F1, Qt::ShiftModifier);
    auto popupShown = [] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        // Qt shows the explanation in a private class that cannot be named in a cast, so it is
        // recognised by its class name.
        if (w->isVisible() && QByteArray(w->metaObject()->className()) == "QWhatsThat") {
          return true;
        }
      }
      return false;
    };
    QTRY_VERIFY(popupShown());
    QWhatsThis::hideText();
  }

  void helpWindows() {
    store({});
    kvtWindow window;
    action(&window, "&Help Contents")->trigger();
    // Triggered twice on purpose: each call opens a help window of its own. They are not modal, so
    // the first does not block the second, and as children of the window they go when it does.
    action(&window, "&Help Contents")->trigger();
    const QList<kvtHlpDlg*> helps = window.findChildren<kvtHlpDlg*>();
    QCOMPARE(helps.size(), 2);
    QVERIFY(helps.at(0)->isVisible() && !helps.at(0)->isModal());
  }
};

// The macro creates the QApplication that the widgets need; kvtApp is made later, in initTestCase,
// when it already exists.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"
