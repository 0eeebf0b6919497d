// The window on a real X server (Xvfb): drawn with its title, tool bar and table, seen from
// outside through xwininfo, xprop and a screenshot; Start against the replay caster makes
// the byte count grow, and Stop returns at once; Start and the source-table dialog's OK
// save the options while the instance lock is held, as in the program, and the window goes
// on answering. The kvt program itself is checked the same way from outside.
#include "core/kvtapp.h"
#include "core/kvtsettings.h"
#include "chain/kvtstartup.h"
#include "support/fakecaster.h"
#include "support/kvtprocess.h"
#include "support/testdata.h"
#include "ui/kvttabledlg.h"
#include "ui/kvtwindow.h"
#include "uitesthelp.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QLockFile>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTableWidget>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const QString title = QStringLiteral("ORVEL Ntrip Client (KVT), Version 1.4");

// An Xvfb server of this test on a display number of its own choice (-displayfd).
struct Xvfb {
  pid_t pid = -1;
  QByteArray display;

  bool start() {
    int fds[2];
    if (pipe(fds) != 0) {
      return false;
    }
    const QByteArray fd = QByteArray::number(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.constData(), "-screen", "0", "1280x1024x24",
                          "-nolisten", "tcp", "-noreset", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid = -1;
      close(fds[0]);
      return false;
    }
    QByteArray number;
    pollfd p{fds[0], POLLIN, 0};
    while (!number.endsWith('\n') && poll(&p, 1, 20000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1) {
        break;
      }
      number.append(c);
    }
    close(fds[0]);
    if (!number.endsWith('\n')) {
      stop();
      return false;
    }
    display = ":" + number.trimmed();
    return true;
  }

  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

Xvfb xvfb;

QByteArray run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(20000)) {
    p.kill();
    p.waitForFinished();
    return QByteArray();
  }
  return p.readAllStandardOutput();
}

// The id of the top-level window with this title, from xwininfo; empty while there is none.
QString windowId(const QString& xwininfo) {
  const QByteArray tree = run(xwininfo, {"-root", "-tree"});
  const QRegularExpression line("(0x[0-9a-f]+) \"" + QRegularExpression::escape(title) + "\"");
  const QRegularExpressionMatch m = line.match(QString::fromUtf8(tree));
  return m.hasMatch() ? m.captured(1) : QString();
}

// Distinct colours of an image region (every pixel).
int colours(const QImage& image, const QRect& region) {
  QSet<QRgb> seen;
  const QRect r = region.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      seen.insert(image.pixel(x, y));
    }
  }
  return static_cast<int>(seen.size());
}

QImage screenshot(const QString& import, const QString& window, const QString& dir) {
  const QString path = dir + "/shot.png";
  QFile::remove(path);
  run(import, {"-display", QString::fromLatin1(xvfb.display), "-window", window, path});
  return QImage(path);
}

QRect globalRect(QWidget* w) {
  return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}

QString dataFile() {
  return QStringLiteral(KVT_SOURCE_DIR "/tools/data/testglo.rtcm3");
}

// Ends the run with a failure, rather than letting it hang until ctest's time-out, when the
// main thread stops turning its event loop for a minute: a window that froze for good.
class FreezeWatch {
public:
  FreezeWatch() {
    beat.setInterval(50);
    QObject::connect(&beat, &QTimer::timeout, [this] { beats.fetch_add(1); });
    beat.start();
    watcher = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex);
      unsigned last = beats.load();
      int stillMs = 0;
      while (!wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping; })) {
        const unsigned now = beats.load();
        stillMs = now == last ? stillMs + 100 : 0;
        last = now;
        if (stillMs >= 60000) {
          std::fprintf(stderr, "FAIL!  : the window has not answered for a minute (frozen)\n");
          std::fflush(stderr);
          // The test's peers would outlive it, holding ctest's output pipe open.
          for (const qint64 pid : peers) {
            kill(pid_t(pid), SIGKILL);
          }
          if (xvfb.pid > 0) {
            kill(xvfb.pid, SIGKILL);
          }
          std::_Exit(1);
        }
      }
    });
  }
  // A process of the test, ended as well when the window freezes.
  void alsoEnd(qint64 pid) {
    std::lock_guard<std::mutex> lock(mutex);
    peers.push_back(pid);
  }

  ~FreezeWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    watcher.join();
  }

private:
  QTimer beat;
  std::atomic<unsigned> beats{0};
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::vector<qint64> peers;
  std::thread watcher;
};

// The instance lock as the program holds it for its whole run.
std::unique_ptr<QLockFile> takeInstanceLock() {
  std::unique_ptr<QLockFile> lock;
  return kvtLockStore(lock) < 0 ? std::move(lock) : nullptr;
}

QAction* actionOf(QWidget* window, const QString& text) {
  for (QAction* a : window->findChildren<QAction*>()) {
    if (a->text() == text) {
      return a;
    }
  }
  return nullptr;
}

// The window takes typed keys at once: its event loop turns.
bool answersKeys(kvtWindow& window) {
  auto* field = window.findChild<QLineEdit*>("rnxSkel");
  const QString before = field->text();
  field->setFocus();
  QTest::keyClicks(field, "Z");
  const bool typed = field->text() == before + "Z";
  field->setText(before);
  return typed;
}

}  // namespace

class TestRealWindow : public QObject {
  Q_OBJECT

  QTemporaryDir dir;

private slots:
  void initTestCase() {
    if (xvfb.pid <= 0) {
      if (qgetenv("CI") == "true") {
        QFAIL("Xvfb (Debian package xvfb) is not installed");
      }
      QSKIP("Xvfb (Debian package xvfb) is not installed");
    }
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
  }

  void windowDrawnStartGrowsStopAtOnce() {
    KVT_WANT_PROGRAM(xwininfo, "xwininfo");
    KVT_WANT_PROGRAM(xprop, "xprop");
    KVT_WANT_PROGRAM(import, "import");
    FreezeWatch watch;
    QProcess replay;
    const int port = startReplay(replay, {"REPLAY0=" + dataFile()});
    QVERIFY(port > 0);
    watch.alsoEnd(replay.processId());
    {
      kvtSettings settings;
      settings.setValue("mountPoints",
                        QStringList{QString("//u:p@127.0.0.1:%1/REPLAY0 RTCM_3 50.1 8.6 no").arg(port)});
    }
    const std::unique_ptr<QLockFile> lock = takeInstanceLock();
    QVERIFY(lock != nullptr);
    int argc = 0;
    kvtApp app(argc, nullptr, true);
    kvtWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, 10000));

    QString id;
    QTRY_VERIFY_WITH_TIMEOUT(!(id = windowId(xwininfo)).isEmpty(), 10000);
    QVERIFY(run(xprop, {"-display", xvfb.display, "-id", id, "WM_NAME"}).contains(title.toUtf8()));

    auto* toolBar = window.findChild<QToolBar*>();
    auto* table = window.findChild<QTableWidget*>("mountPoints");
    QVERIFY(toolBar->isVisible() && table->isVisible());
    // The tool bar's button labels and the table's header and row are drawn. The first
    // frames take their time to reach the server on a loaded machine: shots are taken
    // until they show.
    const QRect toolArea = globalRect(toolBar);
    const QRect headerArea = globalRect(table->horizontalHeader());
    QImage shot;
    const auto drawn = [&] {
      shot = screenshot(import, "root", dir.path());
      return !shot.isNull() && colours(shot, shot.rect()) > 8 && colours(shot, toolArea) > 4 &&
             colours(shot, headerArea) > 4;
    };
    if (!QTest::qWaitFor(drawn, 20000)) {
      QVERIFY(!shot.isNull());
      QVERIFY(colours(shot, shot.rect()) > 8);
      QVERIFY2(colours(shot, toolArea) > 4, qPrintable(QString::number(colours(shot, toolArea))));
      QVERIFY(colours(shot, headerArea) > 4);
    }
    QCOMPARE(table->rowCount(), 1);

    QWidget* start = nullptr;
    for (QAction* a : toolBar->actions()) {
      if (a->text() == "Sta&rt") {
        start = toolBar->widgetForAction(a);
      }
    }
    QVERIFY(start != nullptr && start->isEnabled());
    QTest::mouseClick(start, Qt::LeftButton);
    // Start saved the options under the instance lock, and the stream's first line comes.
    auto* logView = window.findChild<QTextBrowser*>("log");
    QTRY_VERIFY_WITH_TIMEOUT(logView->toPlainText().contains("REPLAY0: Get Data in RTCM 3.0 format"), 20000);
    QVERIFY(answersKeys(window));
    QTableWidgetItem* bytes = table->item(0, 6);
    QTRY_VERIFY_WITH_TIMEOUT(bytes->text() != "0 byte(s)", 20000);
    const QString first = bytes->text();
    QTRY_VERIFY_WITH_TIMEOUT(bytes->text() != first, 20000);

    BoxAnswerer yes(QMessageBox::Yes);
    QAction* stop = nullptr;
    for (QAction* a : toolBar->actions()) {
      if (a->text() == "Sto&p") {
        stop = a;
      }
    }
    QElapsedTimer clock;
    clock.start();
    stop->trigger();
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(yes.texts, QStringList{"Stop retrieving data?"});
    QVERIFY(!stop->isEnabled());
    const QString stopped = bytes->text();
    QTest::qWait(1500);
    QCOMPARE(bytes->text(), stopped);
    window.hide();
    replay.kill();
    replay.waitForFinished();
  }

  // The source-table dialog's OK saves the caster and account under the instance lock; the
  // dialog closes and the window takes the stream and goes on answering.
  void sourceTableOkSavesAndReturns() {
    FreezeWatch watch;
    FakeCaster caster;
    caster.setReply("/", FakeReply::send(FakeCaster::sourceTable({FakeCaster::strRecord("TABLE0", "RTCM 3.2")})));
    {
      kvtSettings settings;
      settings.setValue("mountPoints", QStringList());
      settings.setValue("casterHost", caster.host());
      settings.setValue("casterPort", caster.port());
    }
    const std::unique_ptr<QLockFile> lock = takeInstanceLock();
    QVERIFY(lock != nullptr);
    int argc = 0;
    kvtApp app(argc, nullptr, true);
    kvtWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, 10000));

    bool clickedOk = false;
    QTimer poll;
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, [&] {
      auto* dlg = qobject_cast<kvtTableDlg*>(QApplication::activeModalWidget());
      if (dlg == nullptr || !dlg->isVisible()) {
        return;
      }
      poll.stop();
      QList<QLineEdit*> edits = dlg->findChildren<QLineEdit*>(Qt::FindDirectChildrenOnly);
      edits.at(2)->setText("someone");
      QPushButton* get = nullptr;
      QPushButton* ok = nullptr;
      for (QPushButton* b : dlg->findChildren<QPushButton*>()) {
        get = b->text() == "Get table" ? b : get;
        ok = b->text() == "OK" ? b : ok;
      }
      QSignalSpy fetched(dlg, &kvtTableDlg::tableFetched);
      QTest::mouseClick(get, Qt::LeftButton);
      if (!fetched.wait(20000)) {
        dlg->reject();
        return;
      }
      dlg->findChild<QTableWidget*>()->selectRow(0);
      clickedOk = true;
      QTest::mouseClick(ok, Qt::LeftButton);
    });
    poll.start();
    actionOf(&window, "Add &Mountpoints")->trigger();
    QVERIFY(clickedOk);
    QCOMPARE(kvtSettings().value("casterUser").toString(), QStringLiteral("someone"));
    auto* table = window.findChild<QTableWidget*>("mountPoints");
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(table->item(0, 2)->text(), QStringLiteral("RTCM_3.2"));
    QVERIFY(actionOf(&window, "Sta&rt")->isEnabled());
    QVERIFY(answersKeys(window));
    window.hide();
  }

  // The program itself opens its window with title and icon.
  void kvtProgramWindow() {
    KVT_WANT_PROGRAM(xwininfo, "xwininfo");
    KVT_WANT_PROGRAM(xprop, "xprop");
    KVT_WANT_PROGRAM(import, "import");
    QTRY_VERIFY_WITH_TIMEOUT(windowId(xwininfo).isEmpty(), 10000);  // the test's own is gone
    QProcess kvt;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromLatin1(xvfb.display));
    env.insert("QT_QPA_PLATFORM", "xcb");
    kvt.setProcessEnvironment(env);
    kvt.start(QStringLiteral(KVT_BINARY), {});
    QVERIFY(kvt.waitForStarted(10000));
    QString id;
    QTRY_VERIFY_WITH_TIMEOUT(!(id = windowId(xwininfo)).isEmpty(), 20000);
    QVERIFY(run(xprop, {"-display", xvfb.display, "-id", id, "WM_NAME"}).contains(title.toUtf8()));
    // The program holds its instance lock; the store's own lock stays free, so a save
    // (here from another process) goes through at once.
    QVERIFY(kvtInstanceLockPath() != kvtSettings::fileName() + ".lock");
    QVERIFY(QFile::exists(kvtInstanceLockPath()));
    {
      FreezeWatch watch;
      kvtSettings settings;
      settings.setValue("casterUser", "saved beside a running kvt");
    }
    QTRY_VERIFY_WITH_TIMEOUT(run(xprop, {"-display", xvfb.display, "-id", id, "_NET_WM_ICON"}).contains("Icon"),
                             10000);
    QImage shot;
    QTRY_VERIFY_WITH_TIMEOUT(!(shot = screenshot(import, id, dir.path())).isNull() && colours(shot, shot.rect()) > 8,
                             10000);
    const QByteArray info = run(xwininfo, {"-display", xvfb.display, "-id", id});
    QVERIFY2(QRegularExpression("Width: (\\d{3,})").match(QString::fromUtf8(info)).hasMatch(), info.constData());
    kvt.kill();
    QVERIFY(kvt.waitForFinished(10000));
  }
};

// Under LeakSanitizer: the X11 platform's session-bus client (libdbus) keeps a buffer of its
// own until the process ends; that is not this program's memory.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
  // The X server must exist before the application connects to it.
  if (xvfb.start()) {
    qputenv("DISPLAY", xvfb.display);
    qputenv("QT_QPA_PLATFORM", "xcb");
  }
  int rc = 0;
  {
    QApplication app(argc, argv);
    TestRealWindow test;
    rc = QTest::qExec(&test, argc, argv);
  }
  xvfb.stop();
  return rc;
}

#include "tst_realwindow.moc"
