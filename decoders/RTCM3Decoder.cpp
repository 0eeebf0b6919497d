#include "decoders/RTCM3Decoder.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<FILE*> warningOutput{stderr};

}  // namespace

RTCM3Decoder::RTCM3Decoder() {
  initRTCM3ParserData(&parser);
  parser.notes = &messages;
  parser.ephemerides = &ephemerides;
}

RTCM3Decoder::~RTCM3Decoder() = default;

void RTCM3Decoder::setWarningOutput(FILE* out) {
  warningOutput.store(out);
}

void RTCM3Decoder::Decode(char* buffer, int bufLen) {
  const int capacity = static_cast<int>(sizeof(parser.frameBuf));
  auto completed = [this](int result) {
    FILE* out = warningOutput.load(std::memory_order_relaxed);
    if (result == 2 && out) {
      std::fputs("No valid RINEX! All values are modulo 299792.458!\n", out);
    }
    convertEpoch(parser.doneEpoch());
  };
  const unsigned char* const block = reinterpret_cast<const unsigned char*>(buffer);
  int i = 0;
  while (i < bufLen) {
    if (parser.frameBufLen == 0) {
      // Nothing stored: the block is searched where it is. The next preamble candidate is
      // found by memchr; the bytes before it are dropped without being copied, and a whole
      // frame that stands in the block is decoded in place. A candidate whose CRC fails is
      // passed over by one byte, as the search over stored bytes passes it.
      const void* d = std::memchr(block + i, 0xD3, static_cast<size_t>(bufLen - i));
      if (d == nullptr) {
        return;
      }
      i = static_cast<int>(static_cast<const unsigned char*>(d) - block);
      const unsigned char* p = block + i;
      const int avail = bufLen - i;
      int frameLen = 0;
      if (avail >= 3) {
        const int payloadLen = ((p[1] & 3) << 8) | p[2];
        frameLen = payloadLen + 6;
        if (frameLen <= avail) {
          const unsigned char* c = p + 3 + payloadLen;
          if (CRC24(payloadLen + 3, p) != ((c[0] << 16) | (c[1] << 8) | c[2])) {
            ++i;
            continue;
          }
          parser.payloadLen = payloadLen;
          parser.bytesNeeded = 3;
          i += frameLen;
          const int result = RTCM3DecodeFrame(&parser, p, avail);
          if (result != 0) {
            completed(result);
          }
          continue;
        }
      }
      // A candidate that the block's end cuts is stored, to be completed by the next block
      // (at most a whole frame, 1029 bytes).
      std::memcpy(parser.frameBuf, p, static_cast<size_t>(avail));
      parser.frameBufLen = avail;
      parser.bytesNeeded = avail >= 3 ? frameLen : 3;
      parser.skipLen = 0;
      return;
    }
    // A stored candidate takes the bytes it still lacks in one piece; the search over the
    // stored bytes then decides it (and finds what follows a false one).
    int n = parser.bytesNeeded - parser.frameBufLen;
    if (n < 1) {
      n = 1;
    }
    if (n > bufLen - i) {
      n = bufLen - i;
    }
    if (n > capacity - parser.frameBufLen) {
      n = capacity - parser.frameBufLen;
    }
    if (n <= 0) {
      // Cannot happen (a search runs before 1029 bytes are buffered); never overrun.
      parser.frameBufLen = 0;
      parser.bytesNeeded = 0;
      parser.skipLen = 0;
      continue;
    }
    std::memcpy(parser.frameBuf + parser.frameBufLen, buffer + i, static_cast<size_t>(n));
    parser.frameBufLen += n;
    i += n;
    if (parser.frameBufLen >= parser.bytesNeeded) {
      int result;
      while ((result = RTCM3Parser(&parser)) != 0) {
        completed(result);
      }
    }
  }
}

void RTCM3Decoder::convertEpoch(const RTCM3EpochData& e) {
  // Read once: the record stores below could otherwise alias the epoch for the compiler.
  const int week = e.week;
  const double seconds = e.msOfWeek / 1000.0;
  const int numSats = e.numSats;
  const qsizetype recordsBefore = obsList.size();
  obsList.reserve(obsList.size() + numSats);
  for (int i = 0; i < numSats; ++i) {
    const char system = e.satSystems[i];
    const int id = e.satIds[i];
    if (fullObservations) {
      kvtSatObs* full = newSatObs();
      switch (system) {
        case RTCM3_GLONASS:
          full->satSys = 'R';
          full->satNum = id - 37;
          break;
        case RTCM3_GPS:
          full->satSys = id >= 120 ? 'S' : 'G';
          full->satNum = id >= 120 ? id - 100 : id;
          break;
        default:
          full->satSys = system;
          full->satNum = id;
          break;
      }
      full->gloChannel = e.gloChannel[i];
      full->GPSWeek = week;
      full->GPSWeeks = seconds;
      full->numSignals = entrySignals(e, i, full->sig);
      satObsList.append(full);
    }
    if (system != RTCM3_GPS && system != RTCM3_GLONASS) {
      continue;  // the record layout holds GPS, GLONASS and SBAS
    }
    // The values first, then the record in one go; a slot not usable stays 0.
    const double* m = e.meas[i];
    const int flags = e.measFlags[i];
    auto usable = [&](int slot) { return ((flags >> slot) & 1) && std::isfinite(m[slot]); };
    const double c1 = usable(RTCM3_C1) ? m[RTCM3_C1] : 0.0;
    const double c2 = usable(RTCM3_C2) ? m[RTCM3_C2] : 0.0;
    const double p1 = usable(RTCM3_P1) ? m[RTCM3_P1] : 0.0;
    const double p2 = usable(RTCM3_P2) ? m[RTCM3_P2] : 0.0;
    double l1 = 0.0, l2 = 0.0;
    int snr1 = 0, snr2 = 0;
    if (usable(RTCM3_L1C)) {
      l1 = m[RTCM3_L1C];
      snr1 = e.snrIndexL1[i];
    } else if (usable(RTCM3_L1P)) {
      l1 = m[RTCM3_L1P];
      snr1 = e.snrIndexL1[i];
    }
    if (usable(RTCM3_L2C)) {
      l2 = m[RTCM3_L2C];
      snr2 = e.snrIndexL2[i];
    } else if (usable(RTCM3_L2P)) {
      l2 = m[RTCM3_L2P];
      snr2 = e.snrIndexL2[i];
    }
    const double s1 = usable(RTCM3_S1C) ? m[RTCM3_S1C] : usable(RTCM3_S1P) ? m[RTCM3_S1P] : 0.0;
    const double s2 = usable(RTCM3_S2C) ? m[RTCM3_S2C] : usable(RTCM3_S2P) ? m[RTCM3_S2P] : 0.0;

    Observation* obs = new Observation;
    if (system == RTCM3_GLONASS) {
      obs->satSys = 'R';
      obs->satNum = id - 37;
    } else if (id >= 120) {
      // SBAS PRN 120-143, numbered as RINEX 2.11 does.
      obs->satSys = 'S';
      obs->satNum = id - 100;
    } else {
      obs->satSys = 'G';
      obs->satNum = id;
    }
    obs->GPSWeek = week;
    obs->GPSWeeks = seconds;
    obs->C1 = c1;
    obs->C2 = c2;
    obs->P1 = p1;
    obs->P2 = p2;
    obs->L1 = l1;
    obs->L2 = l2;
    obs->S1 = s1;
    obs->S2 = s2;
    obs->SNR1 = snr1;
    obs->SNR2 = snr2;
    obsList.append(obs);
  }
  // The parser completes an epoch at its last message (synchronous flag or multiple-message
  // bit 0) or when the next epoch begins: this station's records of it are all here. An
  // epoch of other systems only gives no record and tells nothing: a stream whose systems
  // disagree on the time (BeiDou messages stamped in GPS time) makes such epochs apart from
  // the others, out of their order.
  if (obsList.size() > recordsBefore) {
    epochEnded(week, seconds);
  }
}
