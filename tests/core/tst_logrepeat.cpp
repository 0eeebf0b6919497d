#include "core/kvtapp.h"
#include "core/kvtclock.h"
#include "support/testdata.h"

#include <QtTest>

// The same message at most once a minute, with the count of what it stood for.
class tst_logrepeat : public QObject {
  Q_OBJECT

private:
  static QStringList lines() {
    QFile f(QDir::homePath() + "/kvt.log");
    QStringList out;
    if (f.open(QIODevice::ReadOnly)) {
      for (const QByteArray& line : f.readAll().split('\n')) {
        if (!line.isEmpty()) out << QString::fromLatin1(line.mid(18));
      }
    }
    return out;
  }

private slots:
  void cleanup() { kvtClock::reset(); }

  void repeatsWithinAMinuteAreCounted() {
    kvtWriteConfig({"logFile=${HOME}/kvt.log"});
    QDateTime t(QDate(2026, 12, 21), QTime(10, 0, 0), Qt::UTC);
    kvtClock::setFixed(t);
    int argc = 0;
    kvtApp app(argc, nullptr, false);
    // One stream with a wrong clock: a line per satellite record, 14 a second.
    for (int i = 0; i < 14 * 30; ++i) {
      if (i % 14 == 0) kvtClock::setFixed(t.addSecs(i / 14));
      app.slotMessage("ABCD0: Wrong observation epoch");
    }
    app.slotMessage("EFGH0: Wrong observation epoch");  // another stream: its own line
    app.flushRepeats();
    QCOMPARE(lines(), (QStringList{"ABCD0: Wrong observation epoch", "EFGH0: Wrong observation epoch"}));

    // The minute is over: the count is said once, even with no new message.
    kvtClock::setFixed(t.addSecs(61));
    app.flushRepeats();
    QCOMPARE(lines().value(2),
             QStringLiteral("ABCD0: Wrong observation epoch (repeated %1 times within a minute)").arg(14 * 30 - 1));
    QCOMPARE(lines().size(), 3);

    // After it, the message is written again at once.
    app.slotMessage("ABCD0: Wrong observation epoch");
    QCOMPARE(lines().size(), 4);
    QCOMPARE(lines().value(3), QStringLiteral("ABCD0: Wrong observation epoch"));

    // A repeat whose minute is over when the next one comes: count first, then the line.
    app.slotMessage("ABCD0: Wrong observation epoch");
    kvtClock::setFixed(t.addSecs(130));
    app.slotMessage("ABCD0: Wrong observation epoch");
    QCOMPARE(lines().mid(4), (QStringList{"ABCD0: Wrong observation epoch (repeated once within a minute)",
                                          "ABCD0: Wrong observation epoch"}));

    // Lines that must stand are never condensed; the end of a run says every open count.
    app.logAlways("============ Start KVT ============");
    app.logAlways("============ Start KVT ============");
    app.slotMessage("ABCD0: Wrong observation epoch");
    app.flushRepeats(true);
    QCOMPARE(lines().mid(6), (QStringList{"============ Start KVT ============",
                                          "============ Start KVT ============",
                                          "ABCD0: Wrong observation epoch (repeated once within a minute)"}));
  }
};

QTEST_GUILESS_MAIN(tst_logrepeat)
#include "tst_logrepeat.moc"
