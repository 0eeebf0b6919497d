#pragma once

#include "core/kvtsatobs.h"

#include <QByteArray>
#include <QList>

#include <cstring>

struct kvtEphemeris;

// RTCM 3 transport layer, the legacy observation messages 1002, 1004, 1010 and 1012 and
// the Multiple Signal Messages (MSM3-7) of GPS, GLONASS and SBAS.
//
// The frame parser collects stream bytes in RTCM3ParserData::frameBuf, finds frames
// (preamble 0xD3, 10-bit length, payload, CRC-24Q) and resynchronises after noise; the
// message decoding merges the messages of one epoch into openEpoch() and makes a completed
// epoch doneEpoch(). Of a stream only one station's messages are taken, at times that agree
// with the stream's running time (rtcm3stream.cpp). Verified against RTKLIB convbin on
// recorded GPS+GLONASS+SBAS streams.

// Entry keys: a legacy GPS/SBAS ID (0-63; MSM GPS PRN 1-39 and SBAS PRN 120-143 use the same
// keys), 64 + GLONASS slot (1-24 legacy, 1-27 MSM), 92 + (SBAS PRN - 144) for SBAS PRN 144-158,
// 106 + Galileo PRN (1-36), 142 + QZSS PRN (1-10), 152 + BeiDou PRN (1-63).
constexpr int RTCM3_NUM_KEYS = 216;
// Satellites one epoch record can hold. Entries are keyed by system and satellite, so an
// epoch holds every key at most once, whatever the sequence of messages.
constexpr int RTCM3_MAX_SATS = RTCM3_NUM_KEYS;
constexpr int RTCM3_NUM_SLOTS = 16;

// Measurement slots: column of RTCM3EpochData::meas, bit (1 << slot) of measFlags.
enum RTCM3Slot {
  RTCM3_C1 = 0,
  RTCM3_C2 = 1,
  RTCM3_P1 = 2,
  RTCM3_P2 = 3,
  RTCM3_L1C = 4,
  RTCM3_L1P = 5,
  RTCM3_L2C = 6,
  RTCM3_L2P = 7,
  RTCM3_S1C = 12,
  RTCM3_S1P = 13,
  RTCM3_S2C = 14,
  RTCM3_S2P = 15
};

// System of an epoch entry, as the message that carried it tells.
enum RTCM3System : char {
  RTCM3_NONE = 0,
  RTCM3_GPS = 'G',  // SBAS too (ID 120 on)
  RTCM3_GLONASS = 'R',
  RTCM3_GALILEO = 'E',
  RTCM3_QZSS = 'J',
  RTCM3_BEIDOU = 'C'
};

// One epoch; week 0 and no entries is an empty record. Entries from numSats on mean
// nothing; an entry is zeroed when a satellite takes it.
struct RTCM3EpochData {
  int week;         // GPS week, 0 while empty
  int numSats;      // entries in use
  double msOfWeek;  // epoch time, ms of the GPS week
  // The small fields of the entries first, side by side: an entry taken or read touches a
  // few cache lines and pages, not one per field behind the big arrays.
  int measFlags[RTCM3_MAX_SATS];
  // GPS: transmitted ID below 40, ID + 80 from 40 on (SBAS PRN); GLONASS: slot + 37.
  int satIds[RTCM3_MAX_SATS];
  int snrIndexL1[RTCM3_MAX_SATS];
  int snrIndexL2[RTCM3_MAX_SATS];
  // GPS and GLONASS identifiers overlap (38, 39), so each entry keeps its system.
  char satSystems[RTCM3_MAX_SATS];
  // 1 where the entry came from an MSM: a legacy message of the same epoch leaves it alone.
  unsigned char fromMsm[RTCM3_MAX_SATS];
  unsigned char numSignals[RTCM3_MAX_SATS];  // signals in sig
  // Legacy entry: RTCM3_LEGACY_L1 with the L1 code indicator (DF010/DF039) in bit 1, and
  // RTCM3_LEGACY_L2 with the L2 code indicator (DF016/DF046) in bits 3-4; 0 for MSM entries.
  unsigned char legacyCodes[RTCM3_MAX_SATS];
  signed char gloChannel[RTCM3_MAX_SATS];  // GLONASS channel of the entry, -100 unknown
  // Lock-time indicators of a legacy entry: L1 (DF013/DF043) and L2 (DF019/DF049).
  unsigned char legacyLock[RTCM3_MAX_SATS][2];
  // Entry + 1 of each satellite present (0: absent), by key (see RTCM3_NUM_KEYS).
  unsigned char entryByKey[RTCM3_NUM_KEYS];
  // Key of each entry in use, so that emptying the epoch resets only the keys it used.
  unsigned char keyOfEntry[RTCM3_MAX_SATS];
  double meas[RTCM3_MAX_SATS][RTCM3_NUM_SLOTS];
  // Every signal of an MSM entry by its RINEX 3 code; the RINEX 2.11 slots above are derived
  // from them. A legacy entry keeps none here (numSignals 0): its signals are the slots
  // above under the codes legacyCodes tells, built by entrySignals when they are asked for.
  kvtSignal sig[RTCM3_MAX_SATS][KVT_MAX_SIGNALS];
  unsigned char sigIds[RTCM3_MAX_SATS][KVT_MAX_SIGNALS];  // MSM signal ID of each
};

constexpr unsigned char RTCM3_LEGACY_L1 = 1;
constexpr unsigned char RTCM3_LEGACY_L2 = 4;

// The signals of entry i of an epoch by their RINEX 3 codes into out; returns how many.
int entrySignals(const RTCM3EpochData& e, int i, kvtSignal out[KVT_MAX_SIGNALS]);

// Systems of the messages as the stream's time and its notes tell them apart (SBAS is
// RTCM3_GPS in the epoch entries, but its epochs are judged on their own).
enum RTCM3TimeSystem : char {
  RTCM3_TIME_GPS = 'G',
  RTCM3_TIME_GLONASS = 'R',
  RTCM3_TIME_GALILEO = 'E',
  RTCM3_TIME_SBAS = 'S',
  RTCM3_TIME_QZSS = 'J',
  RTCM3_TIME_BEIDOU = 'C'
};

// An epoch further than this from the running time is not the stream's (s).
constexpr int RTCM3_PLAUSIBLE_SECONDS = 600;
// Messages of other systems after which the running time no longer waits for its system.
constexpr int RTCM3_TIME_SYSTEM_GONE = 100;
// Stream time (s) in which a new station alone becomes the stream's station, and between two
// lines on messages left out.
constexpr int RTCM3_STATION_CHANGE_SECONDS = 60;
constexpr int RTCM3_NOTE_SECONDS = 60;

// Which messages of a stream are its own: those of one station, at times that agree with
// the running time. Plain data, part of the parser state.
struct RTCM3StreamState {
  int stationId;            // the stream's station (DF003); -1 until a message tells one
  // Another station heard since the stream's station was last heard: its ID (-1 none), the
  // system whose epochs measure how long it has been alone, and their first and latest
  // time (s of GPS time, -1 none yet).
  int newStationId;
  char newStationSystem;
  long long newStationFrom;
  long long newStationTo;
  long long stationSaidAt;  // running time (s) of the last line on other stations; -1 none
  int leftOutIds[8];        // the other stations' IDs left out since that line
  int numLeftOutIds;
  int leftOutMessages;      // their messages left out since that line
  // System whose epochs move the running time (GPS whenever the stream carries it, else the
  // first system heard); 0 until the first epoch. Messages of other systems since its last.
  char timeSystem;
  int sinceTimeSystem;
  // Per system (GPS, GLONASS, Galileo, SBAS, QZSS, BeiDou): running time (s) of the last
  // line on its epochs (-1 none), and its messages left out since that line.
  long long timeSaidAt[6];
  int timeLeftOut[6];
};

// Parser state of one stream; zero-filled except for the running GPS time.
struct RTCM3ParserData {
  unsigned char frameBuf[2048];
  int frameBufLen;
  int bytesNeeded;
  int skipLen;
  int gpsWeek;
  int gpsSecond;
  // The epoch being filled and the one completed last: the two records trade places when
  // an epoch completes, so that nothing is copied.
  RTCM3EpochData epochs[2];
  int openIndex;
  RTCM3EpochData& openEpoch() { return epochs[openIndex]; }
  const RTCM3EpochData& doneEpoch() const { return epochs[openIndex ^ 1]; }
  int payloadLen;
  // Frequency channel + 8 of each GLONASS slot (index 1-27) as the stream last told it
  // (MSM5/7 extended satellite information, 1020 ephemeris, 1010/1012); 0 while unknown.
  unsigned char gloChannel[28];
  kvtStationInfo station;
  RTCM3StreamState stream;
  // Lines for the log (without the stream's name), appended where the stream's messages
  // are left out or its station changes; nullptr drops them.
  QList<QByteArray>* notes;
  // Where the decoded ephemerides go (1019, 1020, 1042, 1044, 1045, 1046); nullptr drops them.
  QList<kvtEphemeris>* ephemerides;
};

// Empties the state (the measurements and signals of epoch entries are set when an entry
// is taken, not here) and sets the running GPS time from the clock.
void initRTCM3ParserData(RTCM3ParserData* data);

// 1 when a CRC-valid frame starts at frameBuf[0] (payload from byte 3, payloadLen bytes);
// 0 when more bytes are needed (bytesNeeded set).
int GetMessage(RTCM3ParserData* handle);

// Decodes frames until one completes an epoch: 0 none completed, 1 completed and the
// completing message applied an ambiguity, 2 completed without any.
int RTCM3Parser(RTCM3ParserData* handle);

// Decodes one CRC-checked frame of payloadLen payload bytes at frame (preamble on), of which
// readableBytes may be read; the result as RTCM3Parser's.
int RTCM3DecodeFrame(RTCM3ParserData* handle, const unsigned char* frame, int readableBytes);

// Decodes the ephemeris message (1019 GPS, 1020 GLONASS, 1042 BeiDou (63 its draft number),
// 1044 QZSS, 1045/1046 Galileo) of payloadLen bytes at payload; its weeks, and the day of a GLONASS one, are
// resolved against runningGps, the stream's GPS time in seconds since 1980-01-06. False for
// another type, a payload too short for the message, or a satellite number out of range.
bool RTCM3DecodeEphemeris(const unsigned char* payload, int payloadLen, double runningGps, kvtEphemeris& out);

// CRC-24Q of size bytes.
int CRC24(long size, const unsigned char* buf);

// 1 for a leap year when month is 0 (whole year) or 2, else 0.
int longyear(int year, int month);

// GPS - UTC in seconds at the start of the given day (month 13 and day 31 of a 30-day
// month name the first day of the next period).
int gnumleap(int year, int month, int day);

// Moves the running GPS time (week, whole second) to the GLONASS epoch tk (ms of the
// Moscow day), assumed within five minutes of the running time's day.
void updatetime(int* week, int* second, int tk);

// Most significant bit first reader over one payload; a field that would reach past the
// payload reads its missing bits as 0. Bytes behind the payload that may be read
// (readableBytes from payload on, at least lengthBytes) let a field be taken with whole-word
// loads up to the payload's end; what they hold never reaches a field.
class RTCM3BitReader {
public:
  RTCM3BitReader(const unsigned char* payload, int lengthBytes, int readableBytes = 0)
      : data(payload),
        sizeBytes(lengthBytes > 0 ? static_cast<unsigned>(lengthBytes) : 0u),
        readable(readableBytes > lengthBytes ? static_cast<unsigned>(readableBytes) : sizeBytes),
        sizeBits(sizeBytes * 8u) {}

  // Unsigned field of n bits, 1 <= n <= 32.
  unsigned int u(int n) {
    const unsigned first = pos >> 3;
    const unsigned offset = pos & 7;
    pos += static_cast<unsigned>(n);
    unsigned long long w;
    if (first + 8 <= readable && pos <= sizeBits) {
      // Eight bytes from the field's first byte hold any field of up to 32 bits.
      w = load64(data + first);
    } else {
      w = 0;
      for (unsigned i = 0; i < 8; ++i) {
        w = (w << 8) | (first + i < sizeBytes ? data[first + i] : 0u);
      }
    }
    return static_cast<unsigned int>((w << offset) >> (64 - n));
  }

  // Two's-complement field of n bits.
  int s(int n) {
    unsigned int v = u(n);
    if (n < 32 && (v & (1u << (n - 1)))) {
      v |= ~0u << n;
    }
    return static_cast<int>(v);
  }

  // The 128 bits from the current position, most significant first: hi holds the first 64,
  // lo the next 64 (bits past the payload read as 0). For fields at fixed offsets.
  void window(unsigned long long& hi, unsigned long long& lo) const {
    const unsigned first = pos >> 3;
    const unsigned offset = pos & 7;
    unsigned long long w0, w1, w2;
    if (first + 24 <= readable) {
      w0 = load64(data + first);
      w1 = load64(data + first + 8);
      w2 = load64(data + first + 16);
    } else {
      unsigned long long w[3];
      for (unsigned k = 0; k < 3; ++k) {
        w[k] = 0;
        for (unsigned i = 0; i < 8; ++i) {
          const unsigned b = first + 8 * k + i;
          w[k] = (w[k] << 8) | (b < sizeBytes ? data[b] : 0u);
        }
      }
      w0 = w[0];
      w1 = w[1];
      w2 = w[2];
    }
    if (offset == 0) {
      hi = w0;
      lo = w1;
    } else {
      hi = (w0 << offset) | (w1 >> (64 - offset));
      lo = (w1 << offset) | (w2 >> (64 - offset));
    }
    if (pos + 128 > sizeBits) {
      // The payload ends inside the window: what follows it reads as 0.
      const unsigned valid = sizeBits > pos ? sizeBits - pos : 0u;
      if (valid < 64) {
        hi = valid == 0 ? 0 : hi & (~0ull << (64 - valid));
        lo = 0;
      } else {
        lo = valid == 64 ? 0 : lo & (~0ull << (128 - valid));
      }
    }
  }

  void skip(int n) { pos += static_cast<unsigned>(n); }
  unsigned bitPos() const { return pos; }

private:
  // Eight bytes as a big-endian word, loaded at once.
  static unsigned long long load64(const unsigned char* p) {
    unsigned long long w;
    std::memcpy(&w, p, 8);
    return __builtin_bswap64(w);
  }

  const unsigned char* data;
  unsigned sizeBytes;
  unsigned readable;
  unsigned sizeBits;
  unsigned pos = 0;
};

// Pieces of the observation decoding shared by the legacy and the MSM decoders.
namespace rtcm3detail {

// Whether a message of station stationId belongs to the stream: the first station heard is
// the stream's; another one's messages are left out (said once a minute) until it has been
// heard alone for RTCM3_STATION_CHANGE_SECONDS of its epochs, when it becomes the stream's
// station. system and epoch as for openMessageEpoch; system 0 for a message without epoch.
bool admitStation(RTCM3ParserData* h, int stationId, char system = 0, unsigned epoch = 0);

// Takes the epoch of an observation message (epoch: ms of the GPS week for GPS time scales,
// BeiDou already moved to GPS time; ms of the Moscow day for GLONASS) of the stream's
// station: the running time follows GPS, or the system that gives the epochs; a message of
// another system whose epoch lies more than RTCM3_PLAUSIBLE_SECONDS from it is left out
// (said once a minute per system) and false returned. Otherwise the epoch is opened and
// flushed tells whether that completed the previous one.
bool openMessageEpoch(RTCM3ParserData* h, char system, unsigned epoch, bool& flushed);

// GPS seconds since the origin of a message epoch as openMessageEpoch would resolve it,
// without moving the running time.
long long resolveEpochSecond(const RTCM3ParserData* h, char system, unsigned epoch);

// Opens the epoch (week, ms of week) for the message being decoded; true when that flushed
// the previous one.
bool startEpoch(RTCM3ParserData* h, int week, double msOfWeek);

// Entry of a satellite in the open epoch, emptied for its new values; -1 when a legacy
// message (msm false) meets a satellite that an MSM of the same epoch has already given.
int entryFor(RTCM3EpochData& e, int key, int satId, char system, bool msm);

// Completes the epoch at a message whose synchronous flag is 0; the result of RTCM3Parser.
int finishEpoch(RTCM3ParserData* h, bool sync, bool flushed, int ambCount);

// Makes the open epoch doneEpoch() and opens an empty one.
void closeEpoch(RTCM3ParserData* h);

// Wavelength (m) of GLONASS L1 (band 1) or L2 (band 2) for the channel field (channel + 7).
double glonassLambda(int band, int channelField);

// An ephemeris frame's payload into h->ephemerides, resolved against the stream's time (its
// observations', or the clock's while it has brought none).
void decodeEphemeris(RTCM3ParserData* h, const unsigned char* payload);

// MSM (type 1071-1137): GPS, GLONASS and SBAS MSM3-7 into the open epoch, other systems'
// and MSM1/2 only for their multiple-message flag. The reader stands behind the type.
int decodeMsm(RTCM3ParserData* h, RTCM3BitReader& r, int type);

}  // namespace rtcm3detail
