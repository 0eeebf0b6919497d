#pragma once

// The full observation of one satellite at one epoch: every signal a stream carries, named
// by its RINEX 3 observation code (band digit and attribute, "1C", "2W", "5Q", "7I", ...),
// for every system (G GPS, R GLONASS, E Galileo, C BeiDou, J QZSS, S SBAS). The 120-byte
// Observation record of the outputs holds a RINEX 2.11 view of GPS, GLONASS and SBAS only.
// Plain data (zero it with {}): decoders keep arrays of them in their epoch records.
struct kvtSignal {
  char rnxType[3];   // band digit, attribute, NUL
  bool hasCode;
  bool hasPhase;
  bool hasDoppler;
  bool hasSnr;
  bool halfCycle;    // half-cycle ambiguity not resolved
  bool hasLossCount;  // lossCount is told (RTCM 2 message 18)
  unsigned char lossCount;  // cumulative loss-of-continuity count, 0-31: a change is a slip
  double code;       // pseudorange, m
  double phase;      // carrier phase, cycles
  double doppler;    // Hz
  double snr;        // carrier to noise, dB-Hz
  double lockTime;   // s the phase has been tracked at least; -1 not told
};

constexpr int KVT_MAX_SIGNALS = 12;

class kvtSatObs {
public:
  char satSys = 0;
  int satNum = 0;           // PRN; SBAS PRN - 100; GLONASS slot
  int gloChannel = -100;    // GLONASS frequency channel (-7 to +13); -100 unknown
  int GPSWeek = 0;
  double GPSWeeks = 0.0;    // GPS seconds of week
  int numSignals = 0;
  kvtSignal sig[KVT_MAX_SIGNALS];

  // The signal of that RINEX 3 code ("1C"), nullptr when absent.
  const kvtSignal* find(const char* rnxType) const {
    for (int i = 0; i < numSignals; ++i) {
      if (sig[i].rnxType[0] == rnxType[0] && sig[i].rnxType[1] == rnxType[1]) {
        return &sig[i];
      }
    }
    return nullptr;
  }
};

class Observation;

// The signals of a record whose format carries no more than the record holds (RTCM 2
// messages 18/19, RTIGS): C1 as 1C; P1, P2 as 1W, 2W (GPS) or 1P, 2P (GLONASS); C2 as 2X
// (GPS L2C, tracking mode not told) or 2C (GLONASS). A band's phase and strength go with its
// P code where the band has no other code: L1 and S1 with 1C when C1 is there, else with
// 1W/1P; L2 and S2 with 2W/2P when P2 is there, else with 2X/2C. A value of 0 is absent, as
// in the record. The formats tell no lock time nor half-cycle state (RTCM 2 tells its
// loss-of-continuity count: its decoder adds it to the phase signals). SBAS has C1, L1, S1
// only; the GLONASS channel is not known.
void kvtSatObsFromObservation(const Observation& obs, kvtSatObs& full);

// What a stream tells about its station (RTCM 3 1005/1006, 1007/1008, 1033); empty strings
// and hasPosition false where it has not told it (yet). Plain data.
struct kvtStationInfo {
  bool hasPosition;
  double xyz[3];          // antenna reference point, ECEF m
  double antennaHeight;   // m above the marker
  char antennaType[32];   // descriptor, with the dome where given
  char antennaSerial[32];
  char receiverType[32];
  char receiverFirmware[32];
  char receiverSerial[32];
};
