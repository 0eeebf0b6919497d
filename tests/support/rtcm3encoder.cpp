/*
 * Builds RTCM 3 messages as bit strings and wraps them in transport frames. Each payload builder
 * writes its fields in transmission order through a BitWriter, and frame() then adds the preamble,
 * the length and the CRC. Field values are not range-checked: put() sends the low bits that fit
 * the width, so callers must keep values in range unless they want them cut.
 */
#include "support/rtcm3encoder.h"

#include <cmath>

namespace rtcm3enc {

namespace {

// Appends bits most significant first. A zero byte is added whenever pos reaches a byte boundary,
// so unused bits of the last byte stay 0: put(5, 3) alone gives 0xA0.
class BitWriter {
public:
  void put(unsigned long long value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      const bool bit = (value >> i) & 1u;
      if (pos % 8 == 0) {
        bytes.append('\0');
      }
      if (bit) {
        bytes[pos / 8] = static_cast<char>(static_cast<unsigned char>(bytes[pos / 8]) |
                                           (0x80u >> (pos % 8)));
      }
      ++pos;
    }
  }
  // Keeps the low bits of the two's complement, so -1 in 14 bits is sent as 0x3FFF. The width must
  // be below 64 for the shift to be defined.
  void putSigned(long long value, int bits) {
    put(static_cast<unsigned long long>(value) & ((1ull << bits) - 1), bits);
  }
  QByteArray bytes;

private:
  int pos = 0;
};

}  // namespace

QByteArray payload(int type, unsigned epoch, bool sync, const QVector<Sat>& sats, int stationId,
                   int announcedSats) {
  const bool glonass = type == 1010 || type == 1012;
  const bool withL2 = type == 1004 || type == 1012;
  BitWriter w;
  w.put(static_cast<unsigned>(type), 12);
  w.put(static_cast<unsigned>(stationId), 12);
  w.put(epoch, glonass ? 27 : 30);
  w.put(sync ? 1 : 0, 1);
  // Changes the announced count only. The loop below still writes every entry of sats, so count
  // and body can be made to disagree.
  w.put(static_cast<unsigned>(announcedSats < 0 ? sats.size() : announcedSats), 5);
  w.put(0, 1);
  w.put(0, 3);
  for (const Sat& s : sats) {
    w.put(static_cast<unsigned>(s.id), 6);
    w.put(static_cast<unsigned>(s.l1Code), 1);
    if (glonass) {
      w.put(static_cast<unsigned>(s.channel), 5);
    }
    w.put(s.pr1, glonass ? 25 : 24);
    w.putSigned(s.phase1, 20);
    w.put(static_cast<unsigned>(s.lock1), 7);
    w.put(s.amb, glonass ? 7 : 8);
    w.put(s.cnr1, 8);
    if (withL2) {
      w.put(static_cast<unsigned>(s.l2Code), 2);
      w.putSigned(s.diff2, 14);
      w.putSigned(s.phase2, 20);
      w.put(static_cast<unsigned>(s.lock2), 7);
      w.put(s.cnr2, 8);
    }
  }
  return w.bytes;
}

unsigned crc24q(const QByteArray& bytes) {
  unsigned crc = 0;
  for (char ch : bytes) {
    crc ^= static_cast<unsigned>(static_cast<unsigned char>(ch)) << 16;
    for (int k = 0; k < 8; ++k) {
      crc <<= 1;
      // The polynomial constant includes bit 24, so the XOR also clears the bit just shifted out
      // and the remainder stays within 24 bits.
      if (crc & 0x1000000u) {
        crc ^= 0x1864CFBu;
      }
    }
  }
  return crc & 0xFFFFFFu;
}

// The length field has 10 bits, so a payload must not exceed 1023 bytes. The CRC covers the
// preamble and length too, and is computed before its own three bytes are appended.
QByteArray frame(const QByteArray& payloadBytes) {
  QByteArray f;
  f.append(static_cast<char>(0xD3));
  f.append(static_cast<char>((payloadBytes.size() >> 8) & 0x03));
  f.append(static_cast<char>(payloadBytes.size() & 0xFF));
  f.append(payloadBytes);
  const unsigned crc = crc24q(f);
  f.append(static_cast<char>((crc >> 16) & 0xFF));
  f.append(static_cast<char>((crc >> 8) & 0xFF));
  f.append(static_cast<char>(crc & 0xFF));
  return f;
}

QByteArray message(int type, unsigned epoch, bool sync, const QVector<Sat>& sats, int stationId) {
  return frame(payload(type, epoch, sync, sats, stationId));
}

QByteArray msmPayload(const Msm& m) {
  // The last digit of the type is the MSM number: 1077 gives 7. It decides which fields follow and
  // how wide they are.
  const int msm = m.type % 10;
  const bool fine = msm >= 6;
  BitWriter w;
  w.put(static_cast<unsigned>(m.type), 12);
  w.put(static_cast<unsigned>(m.stationId), 12);
  w.put(m.epoch, 30);
  w.put(m.sync ? 1 : 0, 1);
  w.put(0, 3 + 7 + 2 + 2 + 1 + 3);
  unsigned long long satMask = 0;
  // Id 1 is the first bit sent (bit 63) and id 64 the last. An id outside 1 to 64 would make the
  // shift undefined.
  for (const MsmSat& s : m.sats) satMask |= 1ull << (64 - s.id);
  w.put(satMask, 64);
  unsigned sigMask = 0;
  for (int g : m.sigs) sigMask |= 1u << (32 - g);
  w.put(sigMask, 32);
  // Cells in satellite-major, signal-minor order; the mask has one bit per pair.
  QVector<MsmCell> cells;
  // The cell fields below must follow the order of the mask bits, so the cells are gathered in
  // that order, whatever their order in m.cells. A cell whose satellite or signal is not listed is
  // dropped. A pair given twice would put two cells behind one mask bit.
  for (const MsmSat& s : m.sats) {
    for (int g : m.sigs) {
      bool present = false;
      for (const MsmCell& c : m.cells) {
        if (c.sat == s.id && c.sig == g) {
          cells << c;
          present = true;
        }
      }
      w.put(present ? 1 : 0, 1);
    }
  }
  if (msm >= 4) for (const MsmSat& s : m.sats) w.put(s.roughMs, 8);
  if (msm == 5 || msm == 7) for (const MsmSat& s : m.sats) w.put(s.ext, 4);
  // Each field is written for all satellites, or all cells, before the next field starts.
  for (const MsmSat& s : m.sats) w.put(s.roughFrac, 10);
  if (msm == 5 || msm == 7) for (const MsmSat& s : m.sats) w.putSigned(s.roughRate, 14);
  if (msm != 2) for (const MsmCell& c : cells) w.putSigned(c.finePr, fine ? 20 : 15);
  if (msm >= 2) {
    for (const MsmCell& c : cells) w.putSigned(c.finePhase, fine ? 24 : 22);
    for (const MsmCell& c : cells) w.put(c.lock, fine ? 10 : 4);
    for (const MsmCell& c : cells) w.put(c.halfCycle, 1);
  }
  if (msm >= 4) for (const MsmCell& c : cells) w.put(c.cnr, fine ? 10 : 6);
  if (msm == 5 || msm == 7) for (const MsmCell& c : cells) w.putSigned(c.rate, 15);
  return w.bytes;
}

QByteArray msmMessage(const Msm& m) {
  return frame(msmPayload(m));
}

QByteArray glonassEphemeris(int slot, int channelField) {
  BitWriter w;
  w.put(1020, 12);
  w.put(static_cast<unsigned>(slot), 6);
  w.put(static_cast<unsigned>(channelField), 5);
  // Pads the body to 360 bits: the 337 left are written as ten times 32 and then 17.
  for (int left = 360 - 23; left > 0; left -= 32) w.put(0, left < 32 ? left : 32);
  return frame(w.bytes);
}

QByteArray stationPosition(int stationId, double x, double y, double z) {
  BitWriter w;
  w.put(1005, 12);
  w.put(static_cast<unsigned>(stationId), 12);  // DF003
  w.put(0, 6);                                  // DF021 realisation year
  w.put(0b1000, 4);                             // DF022-DF024 GPS, DF141 physical station
  w.putSigned(std::llround(x / 0.0001), 38);    // DF025
  w.put(0, 2);                                  // DF142, DF001
  w.putSigned(std::llround(y / 0.0001), 38);    // DF026
  w.put(0, 2);                                  // DF364
  w.putSigned(std::llround(z / 0.0001), 38);    // DF027
  return frame(w.bytes);
}

Sat gpsSat(int id, double metres, double phaseMinusRangeMetres, unsigned cnr) {
  Sat s;
  s.id = id;
  // One light millisecond in metres. For 20000000 m, amb is 66, which leaves 213697.772 m, and pr1
  // is 10684889 units of 0.02 m.
  const double modulus = 299792.458;
  s.amb = static_cast<unsigned>(std::floor(metres / modulus));
  s.pr1 = static_cast<unsigned>(std::llround((metres - s.amb * modulus) / 0.02));
  s.phase1 = static_cast<int>(std::llround(phaseMinusRangeMetres / 0.0005));
  s.cnr1 = cnr;
  return s;
}

}  // namespace rtcm3enc
