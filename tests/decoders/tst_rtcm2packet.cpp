// 30-bit words, parity, header search, packets and bit-field access of RTCM 2.

#include "decoders/RTCM2.h"
#include "support/rtcm2encoder.h"

#include <QRandomGenerator>
#include <QtTest>

using rtcm2::RTCM2packet;
using rtcm2::ThirtyBitWord;

namespace {

// The size is passed along because the streams may hold zero bytes, at which a plain C string
// would end.
std::string toStd(const QByteArray& b) { return std::string(b.constData(), static_cast<size_t>(b.size())); }

// Flips data bit d (1..24) of word k in a packet's bytes; the byte keeps its 6-of-8 mark.
QByteArray flipDataBit(QByteArray bytes, int k, int d) {
  const int bit = d - 1;              // 0..23 within the word's 30 bits
  // A word is five bytes of six bits, so the index holds only if no unmarked bytes lie before the
  // word. Word 1, bit 7 gives byte 5 + 1 = 6 and its bit 0.
  const int byteIndex = 5 * k + bit / 6;
  const int inGroup = bit % 6;        // first bit of a group sits in bit 0 of the byte
  bytes[byteIndex] = static_cast<char>(bytes[byteIndex] ^ (1 << inGroup));
  return bytes;
}

// A copy of what a packet held, needed because the same packet object is filled again by the next
// getPacket.
struct Found {
  int type;
  int station;
  int zCount;
  std::vector<uint32_t> data;
  bool operator==(const Found& o) const {
    return type == o.type && station == o.station && zCount == o.zCount && data == o.data;
  }
};

// Takes every packet that the buffer yields now.
void drain(RTCM2packet& p, std::string& buf, std::vector<Found>& out) {
  // Three outcomes: a valid packet is stored, a failure means the buffer needs more bytes and ends
  // the loop, and neither of the two means a packet with a parity error. That last case has
  // consumed bytes, so trying again makes progress.
  for (;;) {
    p.getPacket(buf);
    if (p.valid()) {
      Found f{p.msgType(), p.stationID(), p.modZCount(), {}};
      // The low six bits of a data word are its parity; the shift leaves the 24 data bits.
      for (int i = 0; i < p.nDataWords(); ++i) f.data.push_back(p.dataWord(i) >> 6);
      out.push_back(f);
    } else if (p.fail()) {
      return;
    }
  }
}

}  // namespace

// Tests the layers from the bottom up: single words and their parity, then packets taken from a
// buffer that may be cut, noisy or damaged, then bit fields read from a packet. The input bytes
// come from Rtcm2Encoder, which carries the last two parity bits from one word to the next, so the
// order of its calls matters.
class TestRtcm2Packet : public QObject {
  Q_OBJECT

private slots:
  void parityMatchesTheIcdEquations();
  void word_data();
  void word();
  void packet_data();
  void packet();
  void packetCutAtEveryByte();
  void noiseKeepsTheBufferSmall();
  void headerAfterParityErrorSearchedWithClearedRegister();
  void bits_data();
  void bits();
};

// Words encoded from the ICD equations, after any previous parity bits, always pass; any
// single flipped bit of the 32 (D29* and D30* included) fails.
void TestRtcm2Packet::parityMatchesTheIcdEquations() {
  // The fixed seed makes a failing word repeatable.
  QRandomGenerator rng(4711);
  for (int n = 0; n < 3000; ++n) {
    const uint32_t data = rng.bounded(1u << 24);
    const bool d29 = rng.bounded(2), d30 = rng.bounded(2);
    // Layout of the 32-bit register: D29* in bit 31, D30* in bit 30, and the 30 bits as sent below
    // them.
    const uint32_t reg = (uint32_t(d29) << 31) | (uint32_t(d30) << 30) |
                         Rtcm2Encoder::transmitted(data, d29, d30);
    ThirtyBitWord w;
    // As a word of its own, reg >> 30 has the two bits in its last places. The next 30 bits then
    // push them up to bits 31 and 30, where the parity check looks for them.
    const QByteArray prev = Rtcm2Encoder::bytesOf(reg >> 30);  // leaves D29*, D30* behind
    for (char c : prev) w.append(static_cast<unsigned char>(c));
    for (char c : Rtcm2Encoder::bytesOf(reg & 0x3FFFFFFF)) w.append(static_cast<unsigned char>(c));
    QCOMPARE(w.all(), reg);
    QVERIFY(w.validParity());
    // value() undoes the complementing that D30* = 1 causes in the sent data bits, so it is
    // compared with the original data and not with reg.
    QCOMPARE(w.value(), (data << 6) | Rtcm2Encoder::parity(data, d29, d30));

    // Positions 30 and 31 hit D30* and D29*, so a wrong previous word must make this one fail too.
    const int flip = static_cast<int>(rng.bounded(32));
    ThirtyBitWord broken;
    const uint32_t bad = reg ^ (1u << flip);
    for (char c : Rtcm2Encoder::bytesOf(bad >> 30)) broken.append(static_cast<unsigned char>(c));
    for (char c : Rtcm2Encoder::bytesOf(bad & 0x3FFFFFFF)) broken.append(static_cast<unsigned char>(c));
    QVERIFY2(!broken.validParity(), qPrintable(QString::number(flip)));
    QCOMPARE(broken.value(), 0u);
  }
}

void TestRtcm2Packet::word_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<bool>("valid");
  QTest::addColumn<uint>("data24");
  QTest::addColumn<bool>("header");

  Rtcm2Encoder enc;
  const QByteArray plain = enc.word(0x123456);
  QTest::newRow("plain word") << plain << true << 0x123456u << false;

  Rtcm2Encoder after1;
  // This word ends with D30 = 1, so the encoder sends the data bits of the next one complemented.
  QByteArray complemented = after1.wordEndingWith(true);
  QVERIFY(after1.lastD30());
  complemented += after1.word(0x123456);
  QTest::newRow("after D30* = 1: sent complemented, value uncomplemented")
      << complemented << true << 0x123456u << false;

  Rtcm2Encoder h;
  QByteArray header = h.wordEndingWith(true);
  // A first header word: the preamble 0x66 in the top 8 bits, then 6 bits of message type and 10
  // bits of station, 24 in all.
  header += h.word(0x66u << 16 | 18u << 10 | 5u);
  QTest::newRow("header word after D30* = 1") << header << true << (0x66u << 16 | 18u << 10 | 5u)
                                              << true;

  QTest::newRow("one data bit flipped") << flipDataBit(plain, 0, 13) << false << 0u << false;

  Rtcm2Encoder hb;
  // Data bit 24 is the last station bit, so the preamble stays intact and parity alone must reject
  // the word.
  const QByteArray badHeader = flipDataBit(hb.word(0x66u << 16 | 19u << 10), 0, 24);
  QTest::newRow("header with bad parity is no header") << badHeader << false << 0u << false;

  QByteArray marked = plain;
  // The line end goes between the second and third byte of the word. The top two bits of both
  // characters are 00 instead of the mark 01, so the word still gets its 30 bits.
  marked.insert(2, "\r\n");
  QTest::newRow("bytes without the 6-of-8 mark are not shifted in")
      << marked << true << 0x123456u << false;
}

void TestRtcm2Packet::word() {
  QFETCH(QByteArray, bytes);
  QFETCH(bool, valid);
  QFETCH(uint, data24);
  QFETCH(bool, header);

  ThirtyBitWord w;
  for (char c : bytes) w.append(static_cast<unsigned char>(c));
  QCOMPARE(w.validParity(), valid);
  QCOMPARE((w.value() >> 6) & 0xFFFFFF, data24);
  QCOMPARE(w.isHeader(), header);
}

void TestRtcm2Packet::packet_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<bool>("valid");
  QTest::addColumn<bool>("fail");
  QTest::addColumn<int>("type");
  QTest::addColumn<int>("nData");
  QTest::addColumn<int>("left");  // bytes left in the buffer afterwards

  {
    Rtcm2Encoder e;
    // The header alone is two words, or 10 bytes, and with a data count of 0 nothing more is
    // waited for.
    QByteArray b = e.packet(6, 17, 1234, {});
    QTest::newRow("0 data words: complete after the header") << b << true << false << 6 << 0 << 0;
  }
  {
    Rtcm2Encoder e;
    QByteArray b = e.packet(3, 17, 99, {0x111111, 0x222222, 0x333333});
    QTest::newRow("3 data words") << b << true << false << 3 << 3 << 0;
  }
  {
    Rtcm2Encoder e;
    // The length is given explicitly because the noise contains a zero byte.
    QByteArray b = QByteArray("\r\n\x00\x80\x3f\r\n", 7) + e.packet(19, 1, 5, {0xABCDEF, 0x012345});
    QTest::newRow("bytes without the 6-of-8 mark before the header") << b << true << false << 19 << 2
                                                                      << 0;
  }
  {
    Rtcm2Encoder e;
    QByteArray first = e.packet(6, 1, 1, {});
    QByteArray b = first + e.packet(3, 1, 2, {0x5A5A5A});
    // One call takes one packet; the second must stay in the buffer untouched for the next call.
    QTest::newRow("two packets: the first taken, the second left")
        << b << true << false << 6 << 0 << int(b.size() - first.size());
  }
  {
    Rtcm2Encoder e;
    // Four words, 20 bytes: words 0 and 1 are the header, 2 and 3 the data. The rows below damage
    // or cut this packet.
    QByteArray b = e.packet(3, 1, 2, {0x5A5A5A, 0x3C3C3C});
    // Word 1 is damaged: the 10 header bytes are consumed and 10 stay.
    QTest::newRow("parity error in the second header word: header consumed")
        << flipDataBit(b, 1, 7) << false << false << 0 << 0 << int(b.size() - 10);
    QTest::newRow("parity error in the second data word: read words consumed")
        << flipDataBit(b, 3, 20) << false << false << 0 << 0 << 0;
    // Word 2 is damaged: reading stops there after 15 bytes, so the 5 bytes of the last word stay.
    QTest::newRow("parity error in the first data word")
        << flipDataBit(b, 2, 1) << false << false << 0 << 0 << 5;
    // An incomplete packet must stay whole in the buffer, because the next call starts again at
    // its header.
    QTest::newRow("last data word incomplete: nothing consumed")
        << b.left(b.size() - 1) << false << true << 0 << 0 << int(b.size() - 1);
    QTest::newRow("second header word incomplete: nothing consumed")
        << b.left(9) << false << true << 0 << 0 << 9;
    // The byte 0x40 is a group of six zero bits. It leaves D29* = D30* = 0 in front of the header,
    // as the fresh encoder assumed.
    QTest::newRow("incomplete behind noise: the noise is dropped")
        << QByteArray(300, '\x55') + QByteArray("\n\x40", 2) + b.left(b.size() - 3) << false << true << 0 << 0
        << int(b.size() - 3);
  }
  {
    QByteArray noise(40, '\x55');
    // Four bytes could be the beginning of a header word, which needs five, so they can't be
    // dropped yet.
    QTest::newRow("no header: the last four bytes stay") << noise << false << true << 0 << 0 << 4;
  }
}

// The type and nData columns count only for valid rows; after a parity error or a failure the
// packet must be empty, with no rest of a partly read one.
void TestRtcm2Packet::packet() {
  QFETCH(QByteArray, bytes);
  QFETCH(bool, valid);
  QFETCH(bool, fail);
  QFETCH(int, type);
  QFETCH(int, nData);
  QFETCH(int, left);

  RTCM2packet p;
  std::string buf = toStd(bytes);
  p.getPacket(buf);
  QCOMPARE(p.valid(), valid);
  QCOMPARE(p.fail(), fail);
  QCOMPARE(int(buf.size()), left);
  if (valid) {
    QCOMPARE(p.msgType(), type);
    QCOMPARE(p.ID(), type);
    QCOMPARE(p.nDataWords(), nData);
    // Reading one word past the end gives 0.
    QCOMPARE(p.dataWord(nData), 0u);
  } else {
    QCOMPARE(p.header1(), 0u);
    QCOMPARE(p.nDataWords(), 0);
  }
  // Whatever stayed is the exact tail of the input.
  QCOMPARE(QByteArray::fromStdString(buf), bytes.right(left));
}

// A stream of packets with noise between them, cut at every byte and completed with the
// rest, yields the same packets as the whole stream, each once.
void TestRtcm2Packet::packetCutAtEveryByte() {
  Rtcm2Encoder e;
  // obs19 and obs18 take no station argument, so their station is set here, the same as in the
  // packet calls.
  e.stationID = 321;
  QByteArray stream = e.packet(3, 321, 100, {0x0F0F0F, 0xF0F0F0, 0xAAAAAA});
  stream += QByteArray("\r\n", 2);
  stream += e.obs19(101, false, 12345, {{3, 21000000.0}, {17, 23000000.5}});
  QByteArray split = e.packet(6, 321, 102, {});
  split.insert(2, '\n');  // a line end inside the first header word is skipped
  stream += split;
  stream += e.obs18(103, true, 99, {{3, -123456.75}});

  // The result of the uncut stream is the yardstick for all cuts below.
  std::vector<Found> whole;
  {
    RTCM2packet p;
    std::string buf = toStd(stream);
    drain(p, buf, whole);
    QVERIFY(buf.empty());
  }
  QCOMPARE(int(whole.size()), 4);
  QCOMPARE(whole[0].zCount, 100);
  QCOMPARE(whole[0].station, 321);
  QCOMPARE(whole[3].type, 18);
  QCOMPARE(whole[0].data, (std::vector<uint32_t>{0x0F0F0F, 0xF0F0F0, 0xAAAAAA}));

  // Both ends are included: at 0 the first piece is empty, at stream.size() the second.
  for (int cut = 0; cut <= stream.size(); ++cut) {
    RTCM2packet p;
    std::vector<Found> got;
    std::string buf = toStd(stream.left(cut));
    drain(p, buf, got);
    // The rest is appended to what the first drain left over, with the same packet object. A
    // packet dropped at the cut or delivered twice would make the lists differ.
    buf += toStd(stream.mid(cut));
    drain(p, buf, got);
    QVERIFY2(got == whole, qPrintable(QStringLiteral("cut at %1").arg(cut)));
  }
}

// Noise without a header leaves at most a packet's worth of bytes buffered, and a packet
// whose header straddles a block end after long noise is still found.
void TestRtcm2Packet::noiseKeepsTheBufferSmall() {
  QRandomGenerator rng(99);
  RTCM2packet p;
  std::string buf;
  std::vector<Found> got;
  for (int block = 0; block < 300; ++block) {
    // All these bytes carry the mark 01 in their top bits, so every one is shifted in, and chance
    // can produce false headers.
    for (int k = 0; k < 1000; ++k) buf.push_back(static_cast<char>(0x40 | rng.bounded(64)));
    drain(p, buf, got);
    // The longest packet has 2 header words and 31 data words of 5 bytes each, 165 bytes in all. A
    // false header may hold back that much while it waits for its data.
    QVERIFY2(buf.size() <= 5 * 33, qPrintable(QString::number(buf.size())));
  }
  // Zero groups complete any false packet the noise has begun and leave D29* = D30* = 0.
  buf += std::string(200, '\x40');
  drain(p, buf, got);
  QVERIFY(buf.size() <= 4);
  Rtcm2Encoder e;
  const QByteArray tail = QByteArray(6, '\x40') + e.packet(3, 5, 777, {0x123456});
  // False packets found in the noise are dropped, so that the count below covers the real one
  // alone.
  got.clear();
  buf += toStd(tail.left(8));  // the header word is cut after two of its bytes
  drain(p, buf, got);
  QVERIFY(got.empty());
  buf += toStd(tail.mid(8));
  drain(p, buf, got);
  QCOMPARE(int(got.size()), 1);
  QCOMPARE(got[0].zCount, 777);
  QCOMPARE(got[0].data, std::vector<uint32_t>{0x123456u});
}

// After a parity failure the register is cleared: a header sent after a word with
// D30 = 0 and D29 = 0 is found at once behind the broken packet.
void TestRtcm2Packet::headerAfterParityErrorSearchedWithClearedRegister() {
  Rtcm2Encoder e;
  // Word 2 is the packet's single data word, so the failed read consumes all 15 bytes and the good
  // header comes next in the buffer.
  QByteArray broken = flipDataBit(e.packet(3, 1, 2, {0x5A5A5A}), 2, 3);
  Rtcm2Encoder fresh;  // previous parity 0, as the cleared register assumes
  QByteArray good = fresh.packet(3, 1, 3, {0x777777});
  std::string buf = toStd(broken + good);
  RTCM2packet p;
  p.getPacket(buf);
  // Neither valid nor fail: a packet was read and rejected, and a further call may succeed without
  // new bytes.
  QVERIFY(!p.valid());
  QVERIFY(!p.fail());
  QCOMPARE(p.all(), 0u);
  p.getPacket(buf);
  QVERIFY(p.valid());
  QCOMPARE(p.modZCount(), 3);
  QCOMPARE(p.dataWord(0) >> 6, 0x777777u);
}

// Positions count data bits only, 24 per word with the parity left out, so this packet has bits 0
// to 47.
void TestRtcm2Packet::bits_data() {
  QTest::addColumn<bool>("isSigned");
  QTest::addColumn<uint>("start");
  QTest::addColumn<uint>("n");
  QTest::addColumn<qint64>("expected");
  QTest::addColumn<QString>("thrown");

  // Data words: 0xFF0F01 and 0x80A5C3.
  QTest::newRow("first data word") << false << 0u << 24u << qint64(0xFF0F01) << QString();
  // Bits 20 to 23 are the last digit of 0xFF0F01, 0x1, and the next four the first digit of
  // 0x80A5C3, 0x8: together 0x18.
  QTest::newRow("across the word boundary") << false << 20u << 8u << qint64(0x18) << QString();
  QTest::newRow("32 bits across words") << false << 8u << 32u << qint64(0x0F0180A5) << QString();
  QTest::newRow("last bit") << false << 47u << 1u << qint64(1) << QString();
  QTest::newRow("8-bit 0xFF signed is -1") << true << 0u << 8u << qint64(-1) << QString();
  QTest::newRow("signed positive") << true << 8u << 8u << qint64(0x0F) << QString();
  QTest::newRow("32-bit signed negative") << true << 0u << 32u << qint64(int32_t(0xFF0F0180u)) << QString();
  // The top bit of the 24 is set, so it is extended through the upper eight: 0x80A5C3 becomes
  // 0xFF80A5C3.
  QTest::newRow("24-bit signed negative") << true << 24u << 24u << qint64(int32_t(0xFF80A5C3u)) << QString();
  QTest::newRow("32-bit signed positive") << true << 16u << 32u << qint64(0x0180A5C3) << QString();
  QTest::newRow("33 bits unsigned") << false << 0u << 33u << qint64(0)
                                    << "Error: can't handle >32 bits in RTCM2packet::getUnsignedBits";
  QTest::newRow("33 bits signed") << true << 0u << 33u << qint64(0)
                                  << "Error: can't handle >32 bits in RTCM2packet::getBits";
  // 40 + 9 = 49, one more than the 48 bits present.
  QTest::newRow("one bit beyond, unsigned") << false << 40u << 9u << qint64(0)
                                            << "Error: Packet too short in RTCM2packet::getUnsignedBits";
  QTest::newRow("one bit beyond, signed") << true << 48u << 1u << qint64(0)
                                          << "Error: Packet too short in RTCM2packet::getBits";
  // In 32-bit arithmetic 0xFFFFFFF0 + 32 wraps to 16, which would pass a simple check of the end
  // against 48.
  QTest::newRow("far beyond, no wrap-around") << false << 0xFFFFFFF0u << 32u << qint64(0)
                                              << "Error: Packet too short in RTCM2packet::getUnsignedBits";
}

void TestRtcm2Packet::bits() {
  QFETCH(bool, isSigned);
  QFETCH(uint, start);
  QFETCH(uint, n);
  QFETCH(qint64, expected);
  QFETCH(QString, thrown);

  Rtcm2Encoder e;
  std::string buf = toStd(e.packet(3, 1, 2, {0xFF0F01, 0x80A5C3}));
  RTCM2packet p;
  p.getPacket(buf);
  QVERIFY(p.valid());
  try {
    // qint64 holds the full range of both signed and unsigned 32-bit results, so one expected
    // column serves both.
    const qint64 got = isSigned ? qint64(p.getBits(start, n)) : qint64(p.getUnsignedBits(start, n));
    // Reached only if nothing was thrown, so a row that expects a text fails here. An unexpected
    // throw fails in the catch branch, where the text is compared with an empty one.
    QVERIFY2(thrown.isEmpty(), "expected a thrown text");
    QCOMPARE(got, expected);
  } catch (const char* text) {
    QCOMPARE(QString::fromLatin1(text), thrown);
  }
}

QTEST_GUILESS_MAIN(TestRtcm2Packet)
#include "tst_rtcm2packet.moc"
