#pragma once

// Decoding of RTIGS observation records (type 200): a 12-byte big-endian header followed by
// up to 12 satellite blocks of 21 bytes in the compact SOC encoding. Only GPS is carried.

// Header of an observation record, in host order once decoded.
struct rtigs_obs {
  unsigned short recType;     // 200 for observations
  unsigned short stationNum;  // not used
  unsigned int gpsTime;       // whole seconds since 1980-01-06 00:00 GPS
  unsigned short recBytes;    // record length, header included
  unsigned char iods;         // issue of data station, not used
  unsigned char numObs;       // satellite blocks that follow
};

// One satellite's measurements of a record. Ranges in metres, phases in cycles,
// signal-to-noise values in dB-Hz as stored.
struct CMEAS {
  unsigned int gpsTime;
  short channel;
  short prn;
  double caRange;
  double caSnr;
  double p1Range;
  double l1Phase;
  double p1Snr;
  double p2Range;
  double l2Phase;
  double p2Snr;
};

class CGPS_Transform {
public:
  static constexpr int kHeaderBytes = 12;
  static constexpr int kSatBlockBytes = 21;
  static constexpr int kMaxSatellites = 12;
  static constexpr int kMaxEntries = 32;
  static constexpr unsigned short kObsRecType = 200;

  CGPS_Transform();

  // Decides whether multi-byte header fields need reversing into host order.
  void InitEndianFlag();
  static void SwitchBytes(char* p, int n);

  // Header fields at offsets 0 and 8 of a record, in host order.
  int GetRTIGSHdrRecType(unsigned char* rec) const;
  int GetRTIGSHdrRecBytes(unsigned char* rec) const;
  // Number of satellite blocks announced by the header (offset 11).
  static int GetRTIGSHdrNumObs(const unsigned char* rec) { return rec[11]; }

  // Decodes one observation record of recBytes bytes into the measurement table.
  // Returns the number of entries filled, or -1 for a rejected header.
  int Decode_RTIGS_Obs(unsigned char* rec, unsigned short recBytes, rtigs_obs& hdr);

  // Decodes a C/A block: keeps its four flag bits and returns whether the range is valid.
  bool CA_Extract(char* block, double& caRange);
  // Decodes a P block (kind 1 = P1, kind 2 = P2). The P2 block sets p2Diff, the P1
  // block that follows reads it.
  void P1_P2_Block_Extract(char* block, double caRange, double& range, double& phase,
                           double& p2Diff, short kind) const;
  // Bits startBit .. startBit + nBits - 1 of data (bit 0 = most significant bit of byte 0),
  // first bit most significant; nBits at most 32.
  static unsigned extractBits(unsigned startBit, unsigned nBits, const char* data);

  const CMEAS& measurement(int i) const { return CMEAS_Buf[i]; }
  int numMeasurements() const { return numEntries; }

private:
  int RTIGSO_Str_To_CMEAS(unsigned char* rec, unsigned short recBytes, rtigs_obs& hdr);
  // Decodes the block at offset into entry e. Returns 1 when an entry was filled, 0 when
  // the block was skipped (no valid C/A range) and -1 when decoding of the record ends.
  int Decode_RTIGS_Soc_Obs(const unsigned char* rec, unsigned short recBytes, int& offset,
                           int e, unsigned int gpsTime);

  CMEAS CMEAS_Buf[kMaxEntries];
  int numEntries;

  // Flag bits of the last decoded C/A block.
  bool caValid;
  bool caFlag;
  bool l2OffsetFlag;
  bool l1OffsetFlag;

  bool swapBytes;
};
