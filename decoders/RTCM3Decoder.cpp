#include "decoders/RTCM3Decoder.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<FILE*> warningOutput{stderr};

bool usable(const RTCM3EpochData& e, int i, int slot) {
  return (e.measFlags[i] & (1 << slot)) && std::isfinite(e.meas[i][slot]);
}

}  // namespace

RTCM3Decoder::RTCM3Decoder() {
  initRTCM3ParserData(&parser);
}

RTCM3Decoder::~RTCM3Decoder() = default;

void RTCM3Decoder::setWarningOutput(FILE* out) {
  warningOutput.store(out);
}

void RTCM3Decoder::Decode(char* buffer, int bufLen) {
  const int capacity = static_cast<int>(sizeof(parser.frameBuf));
  int i = 0;
  while (i < bufLen) {
    // Bytes are stored up to the length at which a search is due; below it nothing would
    // happen byte by byte, so they are copied in one piece.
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
        FILE* out = warningOutput.load(std::memory_order_relaxed);
        if (result == 2 && out) {
          std::fputs("No valid RINEX! All values are modulo 299792.458!\n", out);
        }
        convertEpoch(parser.doneEpoch);
      }
    }
  }
}

void RTCM3Decoder::convertEpoch(const RTCM3EpochData& e) {
  for (int i = 0; i < e.numSats; ++i) {
    if (fullObservations) {
      kvtSatObs* full = new kvtSatObs;
      const int id = e.satIds[i];
      switch (e.satSystems[i]) {
        case RTCM3_GLONASS:
          full->satSys = 'R';
          full->satNum = id - 37;
          break;
        case RTCM3_GPS:
          full->satSys = id >= 120 ? 'S' : 'G';
          full->satNum = id >= 120 ? id - 100 : id;
          break;
        default:
          full->satSys = e.satSystems[i];
          full->satNum = id;
          break;
      }
      full->gloChannel = e.gloChannel[i];
      full->GPSWeek = e.week;
      full->GPSWeeks = e.msOfWeek / 1000.0;
      full->numSignals = entrySignals(e, i, full->sig);
      satObsList.append(full);
    }
    if (e.satSystems[i] != RTCM3_GPS && e.satSystems[i] != RTCM3_GLONASS) {
      continue;  // the record layout holds GPS, GLONASS and SBAS
    }
    Observation* obs = new Observation;
    const int id = e.satIds[i];
    if (e.satSystems[i] == RTCM3_GLONASS) {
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
    obs->GPSWeek = e.week;
    obs->GPSWeeks = e.msOfWeek / 1000.0;
    if (usable(e, i, RTCM3_C1)) obs->C1 = e.meas[i][RTCM3_C1];
    if (usable(e, i, RTCM3_C2)) obs->C2 = e.meas[i][RTCM3_C2];
    if (usable(e, i, RTCM3_P1)) obs->P1 = e.meas[i][RTCM3_P1];
    if (usable(e, i, RTCM3_P2)) obs->P2 = e.meas[i][RTCM3_P2];
    if (usable(e, i, RTCM3_L1C)) {
      obs->L1 = e.meas[i][RTCM3_L1C];
      obs->SNR1 = e.snrIndexL1[i];
    } else if (usable(e, i, RTCM3_L1P)) {
      obs->L1 = e.meas[i][RTCM3_L1P];
      obs->SNR1 = e.snrIndexL1[i];
    }
    if (usable(e, i, RTCM3_L2C)) {
      obs->L2 = e.meas[i][RTCM3_L2C];
      obs->SNR2 = e.snrIndexL2[i];
    } else if (usable(e, i, RTCM3_L2P)) {
      obs->L2 = e.meas[i][RTCM3_L2P];
      obs->SNR2 = e.snrIndexL2[i];
    }
    if (usable(e, i, RTCM3_S1C)) {
      obs->S1 = e.meas[i][RTCM3_S1C];
    } else if (usable(e, i, RTCM3_S1P)) {
      obs->S1 = e.meas[i][RTCM3_S1P];
    }
    if (usable(e, i, RTCM3_S2C)) {
      obs->S2 = e.meas[i][RTCM3_S2C];
    } else if (usable(e, i, RTCM3_S2P)) {
      obs->S2 = e.meas[i][RTCM3_S2P];
    }
    obsList.append(obs);
  }
}
