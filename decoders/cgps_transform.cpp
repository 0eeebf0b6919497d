/*
 * Turns one big-endian RTIGS observation record into the object's measurement table. The header is
 * copied field by field and checked, then the 21-byte satellite blocks are walked in order, with
 * the running entry count as the next free index. Within a block the C/A part comes first, since
 * its range and offset flags feed the P2 and P1 parts. The next record overwrites table and flags,
 * so entries must be read before it is decoded.
 */
#include "decoders/cgps_transform.h"

#include "core/kvtconst.h"

#include <cstring>

namespace {
// The largest phase magnitude, (2^21 - 1) * 0.00002 m, added once when an offset flag is set.
constexpr double kPhaseOffset = 41.94302;
// Ionosphere factors turning the P2 - C/A code difference into the L2 and L1 phase delays.
constexpr double kL2IonoFactor = 4.09145556032632;
constexpr double kL1IonoFactor = 3.0914555603263203;
}  // namespace

CGPS_Transform::CGPS_Transform()
    : CMEAS_Buf(),
      numEntries(0),
      caValid(false),
      caFlag(false),
      l2OffsetFlag(false),
      l1OffsetFlag(false),
      swapBytes(false) {
  InitEndianFlag();
}

void CGPS_Transform::InitEndianFlag() {
  const unsigned short one = 1;
  unsigned char first = 0;
  std::memcpy(&first, &one, 1);
  swapBytes = (first == 1);  // little-endian host: big-endian fields must be reversed
}

void CGPS_Transform::SwitchBytes(char* p, int n) {
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    const char t = p[i];
    p[i] = p[j];
    p[j] = t;
  }
}

int CGPS_Transform::GetRTIGSHdrRecType(unsigned char* rec) const {
  unsigned short v;
  // Copied rather than read through a cast pointer, as a record may start at any byte address.
  std::memcpy(&v, rec, 2);
  if (swapBytes) SwitchBytes(reinterpret_cast<char*>(&v), 2);
  return v;
}

int CGPS_Transform::GetRTIGSHdrRecBytes(unsigned char* rec) const {
  unsigned short v;
  std::memcpy(&v, rec + 8, 2);
  if (swapBytes) SwitchBytes(reinterpret_cast<char*>(&v), 2);
  return v;
}

unsigned CGPS_Transform::extractBits(unsigned startBit, unsigned nBits, const char* data) {
  if (nBits == 0) return 0;
  const unsigned firstByte = startBit / 8;
  const unsigned lastByte = (startBit + nBits - 1) / 8;
  // 64 bits wide, because a 32-bit field off a byte boundary spans five bytes.
  unsigned long long v = 0;
  for (unsigned i = firstByte; i <= lastByte; ++i) {
    v = (v << 8) | static_cast<unsigned char>(data[i]);
  }
  // Bits 1 to 17 take bytes 0 to 2, so 24 - 18 = 6 low bits drop out and the mask then clears bit
  // 0.
  const unsigned dropLow = (lastByte + 1) * 8 - (startBit + nBits);
  v >>= dropLow;
  return static_cast<unsigned>(v & ((1ULL << nBits) - 1));
}

int CGPS_Transform::Decode_RTIGS_Obs(unsigned char* rec, unsigned short recBytes, rtigs_obs& hdr) {
  return RTIGSO_Str_To_CMEAS(rec, recBytes, hdr);
}

int CGPS_Transform::RTIGSO_Str_To_CMEAS(unsigned char* rec, unsigned short recBytes,
                                        rtigs_obs& hdr) {
  std::memset(static_cast<void*>(CMEAS_Buf), 0, sizeof(CMEAS_Buf));
  // Reset before any check, so a rejected record leaves an empty table rather than the previous
  // one.
  numEntries = 0;
  if (recBytes < kHeaderBytes) return -1;

  std::memcpy(&hdr.recType, rec + 0, 2);
  std::memcpy(&hdr.stationNum, rec + 2, 2);
  std::memcpy(&hdr.gpsTime, rec + 4, 4);
  std::memcpy(&hdr.recBytes, rec + 8, 2);
  hdr.iods = rec[10];
  hdr.numObs = rec[11];
  if (swapBytes) {
    SwitchBytes(reinterpret_cast<char*>(&hdr.recType), 2);
    SwitchBytes(reinterpret_cast<char*>(&hdr.stationNum), 2);
    SwitchBytes(reinterpret_cast<char*>(&hdr.gpsTime), 4);
    SwitchBytes(reinterpret_cast<char*>(&hdr.recBytes), 2);
  }
  if (hdr.recType != kObsRecType || hdr.numObs > kMaxSatellites) return -1;

  int offset = kHeaderBytes;
  for (int block = 0; block < hdr.numObs; ++block) {
    // A skipped block adds 0, so the next one reuses the entry and the table has no gaps; entries
    // made before a negative result are kept.
    const int r = Decode_RTIGS_Soc_Obs(rec, recBytes, offset, numEntries, hdr.gpsTime);
    if (r < 0) break;
    numEntries += r;
  }
  return numEntries;
}

int CGPS_Transform::Decode_RTIGS_Soc_Obs(const unsigned char* rec, unsigned short recBytes,
                                         int& offset, int e, unsigned int gpsTime) {
  if (offset + kSatBlockBytes > recBytes || e < 0 || e >= kMaxEntries) return -1;
  const unsigned char* sat = rec + offset;
  const int prn = sat[0];
  if (prn == 0 || prn > 32) return -1;

  // The blocks are only read; the extract functions take plain char pointers.
  char block[kSatBlockBytes];
  std::memcpy(block, sat, kSatBlockBytes);

  double caRange = 0.0;
  const bool valid = CA_Extract(block + 3, caRange);
  // Advanced before the validity test, or a skipped block would be read again.
  offset += kSatBlockBytes;
  if (!valid) return 0;  // no usable range: the satellite is skipped, the next block follows

  CMEAS& m = CMEAS_Buf[e];
  double p2Diff = 0.0;
  // P2 must precede P1: it sets p2Diff, from which the P1 call derives its ionosphere delay.
  P1_P2_Block_Extract(block + 9, caRange, m.p2Range, m.l2Phase, p2Diff, 2);
  P1_P2_Block_Extract(block + 15, caRange, m.p1Range, m.l1Phase, p2Diff, 1);
  m.gpsTime = gpsTime;
  m.channel = static_cast<short>(e + 1);
  m.prn = static_cast<short>(prn);
  m.caRange = caRange;
  // Unsigned, so values above 127 stay positive where char is signed.
  m.caSnr = static_cast<unsigned char>(block[8]);
  m.p2Snr = static_cast<unsigned char>(block[14]);
  m.p1Snr = static_cast<unsigned char>(block[20]);
  return 1;
}

bool CGPS_Transform::CA_Extract(char* block, double& caRange) {
  caValid = extractBits(0, 1, block) != 0;
  caFlag = extractBits(1, 1, block) != 0;
  l2OffsetFlag = extractBits(2, 1, block) != 0;
  l1OffsetFlag = extractBits(3, 1, block) != 0;
  if (caValid) {
    const unsigned high = extractBits(4, 4, block);
    const unsigned low = extractBits(8, 32, block);
    // The 36-bit range counts millimetres. The sum is done in double because high * 2^32 does not
    // fit 32 bits: high 5 and low 0 give 21474836.48 m.
    caRange = (high * 4294967296.0 + low) / 1000.0;
  }
  return caValid;
}

void CGPS_Transform::P1_P2_Block_Extract(char* block, double caRange, double& range,
                                         double& phase, double& p2Diff, short kind) const {
  double d = extractBits(1, 17, block) / 1000.0;
  if (extractBits(0, 1, block)) d = -d;
  range = caRange + d;

  double q = extractBits(19, 21, block) * 2.0 / 100000.0;
  // The offset goes on before the sign, so it extends the magnitude both ways: 1 m with flag and
  // sign set becomes -42.94302 m.
  if (kind == 2 ? l2OffsetFlag : l1OffsetFlag) q += kPhaseOffset;
  if (extractBits(18, 1, block)) q = -q;

  if (kind == 2) {
    p2Diff = d;
    phase = (caRange - kL2IonoFactor * p2Diff + q) / t_CST::lambda2;
  } else {
    phase = (caRange - kL1IonoFactor * p2Diff + q) / t_CST::lambda1;
  }
}
