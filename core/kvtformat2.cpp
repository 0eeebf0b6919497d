/*
 * Builds format 2 records from a satellite's signals, checks bytes that should hold such records,
 * and turns records into text lines. put() leaves the station zeroed, so stamp() must follow it
 * before a line can carry a name. The line writers do no checking of their own and trust the
 * lengths and counts in the record. kvtFormat2Records adds the loss-of-lock state that lasts from
 * one epoch to the next.
 */
#include "core/kvtformat2.h"

#include "core/kvtconst.h"

#include <cmath>

namespace kvtFormat2 {

namespace {

// Same order as has[] and values[] in put(), where index 1 therefore means the phase; the three
// must change together.
constexpr char kinds[4] = {'C', 'L', 'D', 'S'};

void putU16(char* p, unsigned v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>((v >> 8) & 0xff);
}

// Space is excluded because it separates the fields of a text line. Bytes from 128 up fail whether
// char is signed (negative) or unsigned (above 126).
bool plain(char c) {
  return c > ' ' && c < 127;
}

bool alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

int put(char* out, const kvtSatObs& full, const unsigned char* lli) {
  // Observations are written behind the space left for the header, which is filled in last because
  // length and count are known only then. Four observations give 48 + 4 * 12 = 96 bytes.
  char* e = out + headerLength;
  int n = 0;
  const int sigCount = full.numSignals < KVT_MAX_SIGNALS ? full.numSignals : KVT_MAX_SIGNALS;
  for (int i = 0; i < sigCount; ++i) {
    const kvtSignal& s = full.sig[i];
    const bool has[4] = {s.hasCode, s.hasPhase, s.hasDoppler, s.hasSnr};
    const double values[4] = {s.code, s.phase, s.doppler, s.snr};
    for (int k = 0; k < 4; ++k) {
      if (!has[k] || !std::isfinite(values[k])) {
        continue;
      }
      e[0] = kinds[k];
      e[1] = s.rnxType[0];
      e[2] = s.rnxType[1];
      // Only the two loss-of-lock bits pass, and only for a phase; other kinds carry 0 whatever
      // lli holds.
      e[3] = static_cast<char>(k == 1 && lli != nullptr ? (lli[i] & 3) : 0);
      std::memcpy(e + 4, &values[k], 8);
      e += entryLength;
      ++n;
    }
  }
  if (n == 0) {
    return 0;
  }
  const int total = headerLength + n * entryLength;
  putU16(out, version);
  putU16(out + 2, static_cast<unsigned>(total));
  out[4] = static_cast<char>(headerLength);
  out[5] = static_cast<char>(entryLength);
  out[6] = static_cast<char>(n);
  out[7] = full.satSys;
  out[8] = static_cast<char>(full.satNum & 0xff);
  const int channel = full.satSys == 'R' && full.gloChannel >= -7 && full.gloChannel <= 13 ? full.gloChannel : -100;
  out[9] = static_cast<char>(static_cast<signed char>(channel));
  out[10] = 0;
  out[11] = 0;
  const int32_t week = full.GPSWeek;
  std::memcpy(out + 12, &week, 4);
  std::memcpy(out + 16, &full.GPSWeeks, 8);
  std::memset(out + stationOffset, 0, stationSize);
  return total;
}

int putObservation(char* out, const Observation& obs) {
  kvtSatObs full;
  kvtSatObsFromObservation(obs, full);
  const int n = put(out, full, nullptr);
  if (n > 0) {
    stamp(out, obs.StatID, static_cast<int>(qstrnlen(obs.StatID, sizeof(obs.StatID) - 1)));
  }
  return n;
}

void stamp(char* record, const char* name, int length) {
  char* station = record + stationOffset;
  // Clearing all 24 bytes first removes a longer earlier name. At most 20 are then filled, so a
  // terminator always remains, and a length of zero or less leaves the name empty.
  std::memset(station, 0, stationSize);
  const int n = length < maxStationLength ? length : maxStationLength;
  if (n > 0) {
    std::memcpy(station, name, static_cast<size_t>(n));
  }
}

long wholeSecondEpoch(const char* record) {
  const double sec = readF64(record + 16);
  const double r = std::floor(sec + 0.5);
  // Converting NaN or a huge double to an integer is undefined, so such seconds count as 0 and the
  // epoch falls on the start of the week.
  const long s = std::isfinite(r) && std::fabs(r) < 1e9 ? static_cast<long>(r) : 0;
  return static_cast<long>(readI32(record + 12)) * 604800L + s;
}

// One bad record, or a rest too short for a header, rejects the whole block; so does an empty
// block.
bool validRecords(const char* data, int size) {
  if (size <= 0) {
    return false;
  }
  int at = 0;
  while (at < size) {
    const char* r = data + at;
    // The size test comes first, so the fixed header fields below are read within the block.
    if (size - at < headerLength || readU16(r) != version) {
      return false;
    }
    const int n = static_cast<unsigned char>(r[6]);
    const int total = length(r);
    // The total must fit the remaining bytes before any observation is read. With n at least 1 it
    // is 60 or more, so the loop always advances.
    if (static_cast<unsigned char>(r[4]) != headerLength || static_cast<unsigned char>(r[5]) != entryLength ||
        n < 1 || n > maxEntries || total != headerLength + n * entryLength || total > size - at) {
      return false;
    }
    if (!plain(r[7]) || !std::isfinite(readF64(r + 16))) {
      return false;
    }
    const char* station = r + stationOffset;
    const int nameLength = static_cast<int>(qstrnlen(station, stationSize));
    if (nameLength > maxStationLength) {
      return false;
    }
    for (int i = 0; i < nameLength; ++i) {
      if (!plain(station[i])) return false;
    }
    // Bytes behind the name must be zero, so a name has just one valid image.
    for (int i = nameLength; i < stationSize; ++i) {
      if (station[i] != 0) return false;
    }
    for (int k = 0; k < n; ++k) {
      const char* e = r + headerLength + k * entryLength;
      const bool kind = e[0] == 'C' || e[0] == 'L' || e[0] == 'D' || e[0] == 'S';
      if (!kind || !alnum(e[1]) || !alnum(e[2]) || static_cast<unsigned char>(e[3]) > 7 ||
          !std::isfinite(readF64(e + 4))) {
        return false;
      }
    }
    at += total;
  }
  return true;
}

char* putLine(char* out, const char* record) {
  char* p = out;
  const char* station = record + stationOffset;
  for (int i = 0; i < maxStationLength && station[i] != '\0'; ++i) {
    *p++ = station[i];
  }
  *p++ = ' ';
  *p++ = record[7];
  p = kvtPutInt(p, static_cast<unsigned char>(record[8]), 2, true);
  *p++ = ' ';
  p = kvtPutInt(p, readI32(record + 12));
  *p++ = ' ';
  p = kvtPutFixed(p, readF64(record + 16), 0, 7);
  if (p == nullptr) {
    return nullptr;
  }
  const int n = static_cast<unsigned char>(record[6]);
  const int step = static_cast<unsigned char>(record[5]);
  // Start and step come from the record, not from the constants, so fields added behind the known
  // ones are passed over.
  const char* e = record + static_cast<unsigned char>(record[4]);
  *p++ = ' ';
  p = kvtPutInt(p, n);
  for (int k = 0; k < n; ++k, e += step) {
    *p++ = ' ';
    std::memcpy(p, e, 3);
    p += 3;
    *p++ = ' ';
    p = kvtPutFixed(p, readF64(e + 4), 0, 3);
    if (p == nullptr) {
      return nullptr;
    }
  }
  std::memcpy(p, " LLI:", 5);
  p += 5;
  // A second pass, since the indicators follow all the values: two phases with 0 and 1 end the
  // line with " LLI:01".
  e = record + static_cast<unsigned char>(record[4]);
  for (int k = 0; k < n; ++k, e += step) {
    if (e[0] == 'L') {
      *p++ = static_cast<char>('0' + (e[3] & 7));
    }
  }
  *p++ = '\n';
  return p;
}

void appendLine(const char* record, QByteArray& out) {
  // putLine() may stop halfway, so it works in a scratch buffer and out stays untouched until the
  // line is complete. The slower path below must give the same layout, so a change to one belongs
  // in both.
  char line[maxLineLength];
  if (const char* end = putLine(line, record)) {
    out.append(line, static_cast<qsizetype>(end - line));
    return;
  }
  const char* station = record + stationOffset;
  out.append(station, static_cast<qsizetype>(qstrnlen(station, maxStationLength)));
  out.append(' ');
  out.append(record[7]);
  kvtAppendInt(out, static_cast<unsigned char>(record[8]), 2, true);
  out.append(' ');
  kvtAppendInt(out, readI32(record + 12));
  out.append(' ');
  kvtAppendFixed(out, readF64(record + 16), 0, 7);
  const int n = static_cast<unsigned char>(record[6]);
  const int step = static_cast<unsigned char>(record[5]);
  const char* e = record + static_cast<unsigned char>(record[4]);
  out.append(' ');
  kvtAppendInt(out, n);
  QByteArray lli(" LLI:");
  for (int k = 0; k < n; ++k, e += step) {
    out.append(' ');
    out.append(e, 3);
    out.append(' ');
    kvtAppendFixed(out, readF64(e + 4), 0, 3);
    if (e[0] == 'L') {
      lli.append(static_cast<char>('0' + (e[3] & 7)));
    }
  }
  out.append(lli);
  out.append('\n');
}

}  // namespace kvtFormat2

void kvtFormat2Records::append(const kvtSatObs& full, QByteArray& out) {
  unsigned char lli[KVT_MAX_SIGNALS];
  // Whole milliseconds keep the time exact as an integer: second 10.5 of a week adds 10500 to the
  // week's start.
  const qint64 ms = static_cast<qint64>(full.GPSWeek) * 604800000LL + std::llround(full.GPSWeeks * 1000.0);
  const int sigCount = full.numSignals < KVT_MAX_SIGNALS ? full.numSignals : KVT_MAX_SIGNALS;
  for (int i = 0; i < sigCount; ++i) {
    const kvtSignal& s = full.sig[i];
    // A signal without a phase is not passed to the tracker, so this epoch leaves its history as
    // it was.
    lli[i] = s.hasPhase ? static_cast<unsigned char>(lossOfLock.lli(full.satSys, full.satNum, s.rnxType, s, ms)) : 0;
  }
  const qsizetype at = out.size();
  out.resize(at + kvtFormat2::maxRecordLength);
  // put() runs before this resize and returns the real length, so the spare room is cut off; a
  // return of 0 restores the old size.
  out.resize(at + kvtFormat2::put(out.data() + at, full, lli));
}
