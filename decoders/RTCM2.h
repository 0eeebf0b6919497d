#pragma once

// RTCM SC-104 version 2: 6-of-8 bytes to parity-checked 30-bit words, words to packets
// (two header words and up to 31 data words), and the raw observation messages 18
// (carrier phase) and 19 (pseudorange) gathered into epochs.
// Verified against real receiver logs with GPS and GLONASS in messages 18 and 19.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rtcm2 {

// Texts thrown by the bit-field access; the retrieval thread catches them as const char*.
extern const char* const errWideUnsigned;
extern const char* const errShortUnsigned;
extern const char* const errWideSigned;
extern const char* const errShortSigned;

// Shift register that assembles 30-bit words from 6-of-8 bytes. After five appends bits
// 29-6 hold d1..d24 of the word, bits 5-0 its parity D25..D30, and bits 31-30 the parity
// bits D29* and D30* of the word before.
class ThirtyBitWord {
public:
  ThirtyBitWord() = default;

  void clear() { wordBits = 0; }
  bool fail() const { return failFlag; }
  uint32_t all() const { return wordBits; }

  void append(unsigned char byte);
  bool validParity() const;
  uint32_t value() const;
  bool isHeader() const;

  // Consumes everything up to and including the next first header word of buf.
  void getHeader(std::string& buf);
  // Consumes the next five bytes of buf as one word.
  void get(std::string& buf);

protected:
  // The same two reads on buf from pos on; they advance pos instead of erasing.
  void getHeader(const std::string& buf, size_t& pos);
  void get(const std::string& buf, size_t& pos);

  static uint32_t decoded(uint32_t bits);

  bool failFlag = false;
  uint32_t wordBits = 0;
};

class RTCM2packet : public ThirtyBitWord {
public:
  RTCM2packet() = default;

  void clear();
  bool valid() const { return header1_ != 0; }

  uint32_t header1() const { return header1_; }
  uint32_t header2() const { return header2_; }
  int msgType() const { return static_cast<int>((header1_ >> 16) & 0x3F); }
  int ID() const { return msgType(); }
  int stationID() const { return static_cast<int>((header1_ >> 6) & 0x3FF); }
  int modZCount() const { return static_cast<int>((header2_ >> 17) & 0x1FFF); }
  int seqNumber() const { return static_cast<int>((header2_ >> 14) & 0x7); }
  int nDataWords() const { return static_cast<int>((header2_ >> 9) & 0x1F); }
  uint32_t dataWord(int i) const;

  // Takes the next complete packet from the front of buf. An incomplete packet is read
  // again from its header once more bytes have arrived; a parity error consumes the bytes
  // read for the broken packet. Bytes already searched without result are dropped, with
  // the register advanced over them, so the outcome is that of searching all bytes again:
  // in front of an incomplete packet nothing but the packet stays, and while no header is
  // found only the last four bytes stay (a header may end in the next block). Noise
  // therefore never grows the buffer.
  void getPacket(std::string& buf);
  // The same on buf from pos on, advancing pos over what is consumed (no erasing).
  void getPacket(const std::string& buf, size_t& pos);

  // Bits start .. start+n-1 of the data bit string (d1 of the first data word is bit 0).
  uint32_t getUnsignedBits(unsigned start, unsigned n) const;
  int32_t getBits(unsigned start, unsigned n) const;

private:
  uint32_t extract(unsigned start, unsigned n) const;

  uint32_t header1_ = 0;
  uint32_t header2_ = 0;
  std::vector<uint32_t> dataWords;
};

// One epoch of messages 18 and 19 being gathered, L1 and L2, GPS and GLONASS.
class RTCM2_Obs {
public:
  RTCM2_Obs();

  void extract(const RTCM2packet& p);
  bool valid() const;
  bool allGPS() const { return (partsSeen & 0x0F) == 0x0F; }
  bool anyGPS() const { return (partsSeen & 0x0F) != 0; }
  bool allGLONASS() const { return (partsSeen & 0xF0) == 0xF0; }
  bool anyGLONASS() const { return (partsSeen & 0xF0) != 0; }
  void clear();

  void resolveEpoch(int refWeek, double refSecs, int& epochWeek, double& epochSecs) const;
  double resolvedPhase_L1(int i) const;
  double resolvedPhase_L2(int i) const;

  double epochSecOfHour = 0.0;
  int numSat = 0;
  std::vector<int> satList;
  std::vector<double> rangeC1;
  std::vector<double> rangeP1;
  std::vector<double> rangeP2;
  std::vector<double> phaseL1;
  std::vector<double> phaseL2;
  // Cumulative loss-of-continuity indicator of each satellite's phase (message 18).
  std::vector<uint8_t> lossL1;
  std::vector<uint8_t> lossL2;
  uint8_t partsSeen = 0;  // bit k: flag k (19/18, L1/L2, GPS/GLONASS)
  bool gpsOnly = true;

private:
  int satIndex(int satNum);
  double resolvedPhase(int i, const std::vector<double>& phase, uint8_t seenBit,
                       double lambda) const;

  // Which phases were really received: bit 0 L1, bit 1 L2. A phase never received stays 0
  // instead of becoming a multiple of the ambiguity interval.
  std::vector<uint8_t> phaseSeen;
  // List entry of each satellite number (GPS 1-32, GLONASS 201-232), -1 when absent.
  std::array<int16_t, 256> entryOf;
};

}  // namespace rtcm2
