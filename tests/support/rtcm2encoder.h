#pragma once

// Test encoder for RTCM 2 streams: 30-bit words with their parity computed from the ICD
// equations (not from the decoder's masks), packed into 6-of-8 bytes, packets with the
// two header words, and messages 18 and 19 for GPS and GLONASS.
//
//   Rtcm2Encoder enc;                          // previous-word parity D29* = D30* = 0
//   QByteArray bytes = enc.obs19(zCount, false, 0, {{5, 20000000.0}, {12, 21000000.0}});
//   bytes += enc.obs18(zCount, false, 0, {{5, 1234.5}, {12, -77.25}});
//
// Every word is encoded against the last two parity bits of the word before it, so the
// bytes of successive calls on one encoder form one continuous stream. Word k of a packet
// occupies bytes 5k .. 5k+4 of the packet's bytes.

#include <QByteArray>
#include <cstdint>
#include <vector>

struct Rtcm2Sat {
  int id = 0;            // 5-bit satellite ID as transmitted (32 is sent as 0 by callers)
  double value = 0.0;    // message 18: phase in cycles; message 19: range in metres
  bool pCode = false;    // code indicator
  bool glonass = false;  // system indicator
  int quality = 0;       // the 8 quality / continuity bits
  bool rawField = false; // value is the 32-bit field itself (two's complement for 18)
};

class Rtcm2Encoder {
public:
  // The parity bits D29* and D30* that the next word is encoded against.
  void setLastParity(bool d29, bool d30);
  bool lastD29() const { return d29_; }
  bool lastD30() const { return d30_; }

  // Six parity bits D25..D30 (D25 most significant) of 24 source data bits.
  static unsigned parity(uint32_t data24, bool d29, bool d30);
  // The 30 transmitted bits of a word: data complemented when D30* is set, then parity.
  static uint32_t transmitted(uint32_t data24, bool d29, bool d30);
  // Five 6-of-8 bytes of a 30-bit transmitted word.
  static QByteArray bytesOf(uint32_t word30);

  // One word; advances the previous-word parity.
  QByteArray word(uint32_t data24);
  // A filler word whose own D30 is the given bit (for a following word sent complemented).
  QByteArray wordEndingWith(bool d30);

  // Two header words and the data words. nDataWordsField < 0: the real count.
  QByteArray packet(int type, int stationID, int modZCount, const std::vector<uint32_t>& data,
                    int seq = 0, int nDataWordsField = -1);

  // Packs fields (value, width in bits) into 24-bit data words, the last one padded with 1s.
  static std::vector<uint32_t> pack(const std::vector<std::pair<uint32_t, int>>& fields);

  // Message 18 (phase) or 19 (range): frequency bit, second frequency bit, time of
  // measurement in microseconds, and per satellite 48 bits; the multiple-message bit is
  // set when more messages of the same set follow.
  std::vector<uint32_t> obsData(int type, bool l2, uint32_t micros,
                                const std::vector<Rtcm2Sat>& sats, bool multiple,
                                bool secondFreqBit = false) const;
  QByteArray obs18(int modZCount, bool l2, uint32_t micros, const std::vector<Rtcm2Sat>& sats,
                   bool multiple = false, bool secondFreqBit = false);
  QByteArray obs19(int modZCount, bool l2, uint32_t micros, const std::vector<Rtcm2Sat>& sats,
                   bool multiple = false, bool secondFreqBit = false);

  // The 32-bit fields as the messages carry them.
  static uint32_t phaseField(double cycles);  // -cycles in 1/256 cycle
  static uint32_t rangeField(double metres);  // metres in 0.02 m

  int stationID = 7;

private:
  bool d29_ = false;
  bool d30_ = false;
};
