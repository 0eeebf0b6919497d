#include "stream/kvtthreaddispatcher.h"

#include <QSocketNotifier>
#include <QThread>
#include <QtTest>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

// The retrieval threads' event dispatcher, run on a thread of its own as in the program.
class tst_threaddispatcher : public QObject {
  Q_OBJECT

private slots:
  // A descriptor closed while its notifier is still registered: ppoll() reports it invalid
  // at once on every wait. The dispatcher disables that notifier after the first wait, so
  // the thread waits again instead of spinning; a sound notifier beside it still fires.
  void invalidDescriptorIsDisabled() {
    int pair[2];
    QVERIFY(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    int spare[2];
    QVERIFY(socketpair(AF_UNIX, SOCK_STREAM, 0, spare) == 0);
    const int closedFd = spare[0];
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("kvtThreadDispatcher: invalid socket %1, its notifier disabled")
                                        .arg(closedFd)));

    bool enabledAfterFirstWait = true;
    bool enabledAfterSecondWait = true;
    int soundActivations = 0;
    bool secondWaitFoundEvents = true;
    std::unique_ptr<QThread> thread(QThread::create([&] {
      auto* dispatcher = static_cast<kvtThreadDispatcher*>(QThread::currentThread()->eventDispatcher());
      QSocketNotifier invalid(closedFd, QSocketNotifier::Read);
      QSocketNotifier sound(pair[0], QSocketNotifier::Read);
      QObject::connect(&sound, &QSocketNotifier::activated, [&] {
        ++soundActivations;
        char c = 0;
        (void)::read(pair[0], &c, 1);
      });
      ::close(closedFd);
      QVERIFY(::write(pair[1], "x", 1) == 1);
      dispatcher->setWaitDeadline(QDeadlineTimer(5000));
      dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
      enabledAfterFirstWait = invalid.isEnabled();
      // Nothing more to report: without the invalid notifier the wait lasts to its deadline
      // (short here) and finds no event.
      dispatcher->setWaitDeadline(QDeadlineTimer(50));
      secondWaitFoundEvents = dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
      enabledAfterSecondWait = invalid.isEnabled();
    }));
    thread->setEventDispatcher(new kvtThreadDispatcher);
    thread->start();
    QVERIFY(thread->wait(10000));
    QVERIFY(!enabledAfterFirstWait);
    QVERIFY(!enabledAfterSecondWait);
    QVERIFY(!secondWaitFoundEvents);
    QCOMPARE(soundActivations, 1);
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(spare[1]);
  }
};

QTEST_GUILESS_MAIN(tst_threaddispatcher)
#include "tst_threaddispatcher.moc"
