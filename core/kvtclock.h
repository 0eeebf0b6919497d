#pragma once

#include <QDateTime>
#include <functional>

// The one way the program reads the system clock and takes long pauses. Tests set the
// clock to any instant (frozen, or running from it) and take over the pauses, so week
// ends, day ends and reconnection pauses are tested without waiting.
class kvtClock {
public:
  static QDateTime currentDateTimeUtc();
  static QDateTime currentDateTime();  // local time
  // The same instant as currentDateTimeUtc(), as milliseconds since 1970-01-01 UTC, without
  // building a QDateTime (read per received block).
  static qint64 currentMSecsSinceEpoch();

  // The clock stands still at t until it is set again or reset.
  static void setFixed(const QDateTime& t);
  // The clock runs at real speed from t on.
  static void setStart(const QDateTime& t);
  // Back to the system clock.
  static void reset();

  // A pause hook receives every pause (in seconds) that the program asks for and returns
  // the milliseconds that the pause really lasts (0 to go on at once). Without a hook a
  // pause of n seconds lasts n seconds.
  using PauseHook = std::function<int(int seconds)>;
  static void setPauseHook(PauseHook hook);
  static int pauseMs(int seconds);

  // The same for short delays given in milliseconds (the spacing of stream start-ups).
  using DelayHook = std::function<int(int ms)>;
  static void setDelayHook(DelayHook hook);
  static int delayMs(int ms);

  // A time-out hook receives every network time-out (in milliseconds) and returns the
  // milliseconds that the wait really allows, so tests meet a 20 s data time-out at once.
  using TimeoutHook = std::function<int(int ms)>;
  static void setTimeoutHook(TimeoutHook hook);
  static int timeoutMs(int ms);

  kvtClock() = delete;
};
