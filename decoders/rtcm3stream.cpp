// Which messages of an RTCM 3 stream are its own: one station's, at times that agree with
// the stream's running time. A mountpoint may interleave two stations, and one system of a
// receiver may tell a time days off; neither may reach the epochs of the stream's station.
#include "decoders/rtcm3parser.h"

#include <cstdlib>

namespace {

int systemIndex(char system) {
  switch (system) {
    case RTCM3_TIME_GPS: return 0;
    case RTCM3_TIME_GLONASS: return 1;
    case RTCM3_TIME_GALILEO: return 2;
    case RTCM3_TIME_SBAS: return 3;
    case RTCM3_TIME_QZSS: return 4;
    case RTCM3_TIME_BEIDOU: return 5;
    default: return -1;
  }
}

const char* systemName(char system) {
  switch (system) {
    case RTCM3_TIME_GPS: return "GPS";
    case RTCM3_TIME_GLONASS: return "GLONASS";
    case RTCM3_TIME_GALILEO: return "Galileo";
    case RTCM3_TIME_SBAS: return "SBAS";
    case RTCM3_TIME_QZSS: return "QZSS";
    case RTCM3_TIME_BEIDOU: return "BeiDou";
    default: return "?";
  }
}

long long runningSecond(const RTCM3ParserData* h) {
  return static_cast<long long>(h->gpsWeek) * 604800 + h->gpsSecond;
}

// A line once a minute of stream time: true when one is due now (the first one at once).
// The running time may also step back (a week resolved anew): a minute either way counts.
bool noteDue(long long& saidAt, long long now) {
  if (saidAt >= 0 && std::llabs(now - saidAt) < RTCM3_NOTE_SECONDS) {
    return false;
  }
  saidAt = now;
  return true;
}

void note(RTCM3ParserData* h, const QByteArray& line) {
  if (h->notes != nullptr) {
    h->notes->append(line);
  }
}

QByteArray moreSince(int count) {
  return count > 0 ? " (" + QByteArray::number(count) + " more since the last line)" : QByteArray();
}

// Week, second and ms of week of a message epoch resolved against the running time.
struct ResolvedEpoch {
  int week;
  int second;
  double msOfWeek;
};

ResolvedEpoch resolve(int week, int secondOfWeek, char system, unsigned epoch) {
  ResolvedEpoch r{week, secondOfWeek, 0.0};
  if (system == RTCM3_TIME_GLONASS) {
    const int tk = static_cast<int>(epoch & 0x7FFFFFF);
    updatetime(&r.week, &r.second, tk);
    // GLONASS and GPS time differ by whole seconds: the milliseconds of tk are those of the
    // GPS epoch (above 1 Hz the blocks of one second are epochs of their own).
    r.msOfWeek = static_cast<double>(r.second) * 1000.0 + tk % 1000;
    return r;
  }
  // The running time is never more than moments away from a stream's epochs: a second of
  // week far behind it was sent after a week start, one far ahead of it before a week
  // start (a decoder built in the first seconds of a week while the last frames of the old
  // week still arrive).
  const int second = static_cast<int>(epoch / 1000);
  if (second < secondOfWeek - 86400) {
    ++r.week;
  } else if (second > secondOfWeek + 302400) {
    --r.week;
  }
  r.second = second;
  r.msOfWeek = static_cast<double>(epoch);
  return r;
}

}  // namespace

namespace rtcm3detail {

long long resolveEpochSecond(const RTCM3ParserData* h, char system, unsigned epoch) {
  const ResolvedEpoch r = resolve(h->gpsWeek, h->gpsSecond, system, epoch);
  return static_cast<long long>(r.week) * 604800 + r.second;
}

bool admitStation(RTCM3ParserData* h, int stationId, char system, unsigned epoch) {
  RTCM3StreamState& s = h->stream;
  if (s.stationId < 0) {
    s.stationId = stationId;
  }
  if (stationId == s.stationId) {
    s.newStationId = -1;  // the stream's station is still there
    return true;
  }
  if (stationId != s.newStationId) {
    s.newStationId = stationId;
    s.newStationSystem = 0;
    s.newStationFrom = -1;
    s.newStationTo = -1;
  }
  // How long the new station has been alone is counted in the epochs of one of its systems
  // (another one may tell a time of its own): GPS once it has been heard, else the first.
  if (system != 0) {
    const long long t = resolveEpochSecond(h, system, epoch);
    const bool agrees = s.newStationFrom >= 0 && std::llabs(t - s.newStationTo) <= RTCM3_PLAUSIBLE_SECONDS;
    if (s.newStationFrom < 0 || (system == RTCM3_TIME_GPS && s.newStationSystem != RTCM3_TIME_GPS && !agrees)) {
      s.newStationSystem = system;
      s.newStationFrom = t;
      s.newStationTo = t;
    } else if (system == s.newStationSystem || (system == RTCM3_TIME_GPS && agrees)) {
      s.newStationSystem = system;
      if (t > s.newStationTo) {
        s.newStationTo = t;
      }
    }
  }
  if (s.newStationFrom >= 0 && s.newStationTo - s.newStationFrom >= RTCM3_STATION_CHANGE_SECONDS) {
    note(h, "Station ID " + QByteArray::number(stationId) + " is the stream's station now: only it was heard for " +
                QByteArray::number(s.newStationTo - s.newStationFrom) + " s (station ID " +
                QByteArray::number(s.stationId) + " before)");
    s.stationId = stationId;
    s.newStationId = -1;
    s.numLeftOutIds = 0;
    s.leftOutMessages = 0;
    s.stationSaidAt = -1;
    // The new station's epochs set the running time afresh, and what the old one told of
    // itself is not the new one's.
    s.timeSystem = 0;
    s.sinceTimeSystem = 0;
    for (int k = 0; k < 6; ++k) {
      s.timeSaidAt[k] = -1;
      s.timeLeftOut[k] = 0;
    }
    h->station = kvtStationInfo{};
    return true;
  }
  bool listed = false;
  for (int k = 0; k < s.numLeftOutIds; ++k) {
    listed = listed || s.leftOutIds[k] == stationId;
  }
  if (!listed && s.numLeftOutIds < static_cast<int>(sizeof s.leftOutIds / sizeof s.leftOutIds[0])) {
    s.leftOutIds[s.numLeftOutIds++] = stationId;
  }
  if (noteDue(s.stationSaidAt, runningSecond(h))) {
    QByteArray ids;
    for (int k = 0; k < s.numLeftOutIds; ++k) {
      ids += (k > 0 ? ", " : "") + QByteArray::number(s.leftOutIds[k]);
    }
    note(h, (s.numLeftOutIds > 1 ? "Station IDs " : "Station ID ") + ids +
                " left out: the stream's station is ID " + QByteArray::number(s.stationId) +
                moreSince(s.leftOutMessages));
    s.numLeftOutIds = 0;
    s.leftOutMessages = 0;
  } else {
    ++s.leftOutMessages;
  }
  return false;
}

bool openMessageEpoch(RTCM3ParserData* h, char system, unsigned epoch, bool& flushed) {
  RTCM3StreamState& s = h->stream;
  const ResolvedEpoch r = resolve(h->gpsWeek, h->gpsSecond, system, epoch);
  const long long running = runningSecond(h);
  const long long second = static_cast<long long>(r.week) * 604800 + r.second;
  const bool plausible = std::llabs(second - running) <= RTCM3_PLAUSIBLE_SECONDS;
  // GPS gives the running time whenever the stream carries it, else the first system heard.
  // When that system has fallen silent, another one takes over: one whose epoch agrees
  // with the time left behind, or, once that time is long past, any.
  const bool leads = s.timeSystem == 0 || system == s.timeSystem || system == RTCM3_TIME_GPS ||
                     (s.sinceTimeSystem >= RTCM3_TIME_SYSTEM_GONE && plausible) ||
                     s.sinceTimeSystem >= 2 * RTCM3_TIME_SYSTEM_GONE;
  if (leads) {
    s.timeSystem = system;
    s.sinceTimeSystem = 0;
    h->gpsWeek = r.week;
    h->gpsSecond = r.second;
  } else {
    ++s.sinceTimeSystem;
    if (!plausible) {
      const int k = systemIndex(system);
      if (k >= 0) {
        if (noteDue(s.timeSaidAt[k], running)) {
          // Told as the nearest time of week: three days behind, not four ahead.
          long long off = (second - running) % 604800;
          if (off >= 302400) {
            off -= 604800;
          } else if (off < -302400) {
            off += 604800;
          }
          note(h, QByteArray(systemName(system)) + " messages left out: epoch " + QByteArray::number(std::llabs(off)) +
                      (off < 0 ? " s behind" : " s ahead of") + " the stream's " + systemName(s.timeSystem) +
                      " time" + moreSince(s.timeLeftOut[k]));
          s.timeLeftOut[k] = 0;
        } else {
          ++s.timeLeftOut[k];
        }
      }
      return false;
    }
  }
  flushed = startEpoch(h, r.week, r.msOfWeek);
  return true;
}

}  // namespace rtcm3detail
