// RTCM 3 transport layer: frame search and resynchronisation, CRC-24Q, bit reader, and the
// calendar and leap-second helpers behind the GLONASS time conversion.
#include "core/kvtclock.h"
#include "decoders/rtcm3parser.h"
#include "support/rtcm3encoder.h"
#include "support/testdata.h"

#include <QRandomGenerator>
#include <QtTest>

#include <cstring>
#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

QByteArray hex(const char* text) {
  return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// The example 1005 frame of the standard; its payload holds a 0xD3 of its own.
const QByteArray example1005 = hex("d3 00 13 3e d7 d3 02 02 98 0e de ef 34 b4 bd 62 ac 09 41 98 6f 33 36 0b 98");

QByteArray someFrame(int type, int extraBytes) {
  QByteArray payload;
  payload.append(static_cast<char>(type >> 4));
  payload.append(static_cast<char>((type & 0xF) << 4));
  for (int i = 0; i < extraBytes; ++i) {
    payload.append(static_cast<char>(i * 7 + 1));
  }
  return rtcm3enc::frame(payload);
}

// A valid frame whose CRC starts with 0xD3 and a length field that announces far more
// than follows: a search that looked into the frame's tail again would wait on it.
QByteArray frameWithPreambleInCrc() {
  for (int salt = 0; salt < 1 << 16; ++salt) {
    QByteArray payload = someFrame(1004, 20).mid(3, 22);
    payload.append(static_cast<char>(salt >> 8));
    payload.append(static_cast<char>(salt));
    const QByteArray f = rtcm3enc::frame(payload);
    const int crcAt = f.size() - 3;
    if (static_cast<unsigned char>(f[crcAt]) == 0xD3 &&
        (((f[crcAt + 1] & 3) << 8) | static_cast<unsigned char>(f[crcAt + 2])) > 200) {
      return f;
    }
  }
  return QByteArray();
}

// Feeds bytes the way the decoder does and collects every frame the search accepts.
class FrameCollector {
public:
  FrameCollector() : data(new RTCM3ParserData) { initRTCM3ParserData(data.get()); }

  void feed(const QByteArray& bytes) {
    for (char c : bytes) {
      QVERIFY(data->frameBufLen < static_cast<int>(sizeof(data->frameBuf)));
      data->frameBuf[data->frameBufLen++] = static_cast<unsigned char>(c);
      if (data->frameBufLen >= data->bytesNeeded) {
        while (GetMessage(data.get())) {
          frames << QByteArray(reinterpret_cast<const char*>(data->frameBuf), data->payloadLen + 6);
        }
      }
    }
  }

  std::unique_ptr<RTCM3ParserData> data;
  QList<QByteArray> frames;
};

QList<QByteArray> splitRandomly(const QByteArray& bytes, quint32 seed) {
  QRandomGenerator rng(seed);
  QList<QByteArray> parts;
  int pos = 0;
  while (pos < bytes.size()) {
    const int n = 1 + static_cast<int>(rng.bounded(300u));
    parts << bytes.mid(pos, n);
    pos += n;
  }
  return parts;
}

// GPS week and second of a UTC instant, with the given GPS - UTC.
QPair<int, int> gpsTime(const QDateTime& utc, int leapSeconds) {
  const qint64 s = (utc.toMSecsSinceEpoch() -
                    QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch()) /
                       1000 +
                   leapSeconds;
  return qMakePair(static_cast<int>(s / 604800), static_cast<int>(s % 604800));
}

// Milliseconds of the Moscow day of a UTC instant.
int glonassTk(const QDateTime& utc) {
  const QDateTime msk = utc.addSecs(3 * 3600);
  return msk.time().msecsSinceStartOfDay();
}

}  // namespace

class tst_rtcm3parser : public QObject {
  Q_OBJECT

private slots:
  void cleanup() { kvtClock::reset(); }

  void crc24() {
    // The example frame carries its CRC in its last three bytes; a second run over the
    // same bytes gives the same value (the CRC has no memory).
    const auto* bytes = reinterpret_cast<const unsigned char*>(example1005.constData());
    QCOMPARE(CRC24(example1005.size() - 3, bytes), 0x360B98);
    QCOMPARE(CRC24(example1005.size() - 3, bytes), 0x360B98);
    QCOMPARE(CRC24(0, bytes), 0);
    // Against the bit-by-bit definition, on every length of some varied bytes.
    QByteArray varied;
    for (int i = 0; i < 300; ++i) {
      varied.append(static_cast<char>((i * 151 + 17) & 0xFF));
    }
    for (int n = 1; n <= varied.size(); n += 13) {
      QCOMPARE(static_cast<unsigned>(CRC24(n, reinterpret_cast<const unsigned char*>(varied.constData()))),
               rtcm3enc::crc24q(varied.left(n)));
    }
  }

  void frameSearch_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<QByteArray>>("expected");
    const QByteArray f1 = someFrame(1004, 40);
    const QByteArray f2 = someFrame(1012, 3);
    QByteArray garbled = example1005;
    garbled[10] = static_cast<char>(garbled[10] ^ 0x20);
    const QByteArray empty = rtcm3enc::frame(QByteArray());
    const QByteArray ex1029 = kvtTestData(QStringLiteral("rtcm3/gpsd-rtcm3.log")).mid(0x140, 0x27 + 6);

    QTest::newRow("standard 1005 example") << example1005 << QList<QByteArray>{example1005};
    QTest::newRow("standard 1029 example") << ex1029 << QList<QByteArray>{ex1029};
    QTest::newRow("one byte garbled") << garbled << QList<QByteArray>{};
    // The garbled frame's inner 0xD3 announces 514 bytes: the good frame is found once
    // that many have arrived.
    QTest::newRow("garbled frame then a good one")
        << garbled + f1 + QByteArray(520, '\0') << QList<QByteArray>{f1};
    QTest::newRow("leading garbage with false preambles")
        << hex("00 d3 00 02 aa bb cc dd ee 12 d3 00 00 01 02 03") + example1005
        << QList<QByteArray>{example1005};
    QTest::newRow("two frames in one block") << f1 + f2 << QList<QByteArray>{f1, f2};
    QTest::newRow("frames with a line feed between")
        << f1 + "\n" + example1005 + "\r\n" + f2 << QList<QByteArray>{f1, example1005, f2};
    QTest::newRow("announced length not yet arrived")
        << f1.left(f1.size() - 1) << QList<QByteArray>{};
    // A false preamble whose length reaches past a real frame holds the search until its
    // whole length has arrived; then the real frame inside is still found.
    QTest::newRow("false length swallowing a real frame")
        << hex("d3 00 40") + f2 + QByteArray(70, '\x55') << QList<QByteArray>{f2};
    QTest::newRow("empty payload frame") << empty + f2 << QList<QByteArray>{empty, f2};
    // The next frame is found as soon as it is complete, not after the false length.
    const QByteArray crcD3 = frameWithPreambleInCrc();
    QVERIFY(!crcD3.isEmpty());
    QTest::newRow("0xD3 in a frame's CRC, then a frame")
        << crcD3 + f2 << QList<QByteArray>{crcD3, f2};
  }
  void frameSearch() {
    QFETCH(QByteArray, input);
    QFETCH(QList<QByteArray>, expected);

    FrameCollector whole;
    whole.feed(input);
    QCOMPARE(whole.frames, expected);

    FrameCollector split;
    for (const QByteArray& part : splitRandomly(input, 7)) {
      split.feed(part);
    }
    QCOMPARE(split.frames, expected);
    QVERIFY(whole.data->frameBufLen <= 1029);
  }

  void incompleteFrameWaitsForItsLength() {
    // The length field decides when the search runs again; the CRC is judged only then.
    const QByteArray f = someFrame(1004, 100);
    FrameCollector c;
    c.feed(hex("01 02") + f.left(50));
    QCOMPARE(c.frames.size(), 0);
    QCOMPARE(c.data->bytesNeeded, f.size());
    QCOMPARE(c.data->frameBufLen, 50);  // the two bytes before the preamble are dropped
    c.feed(f.mid(50, f.size() - 51));
    QCOMPARE(c.frames.size(), 0);
    c.feed(f.right(1));
    QCOMPARE(c.frames, QList<QByteArray>{f});
  }

  void frameCutByReconnection() {
    // The first bytes of a new connection complete a cut frame; its CRC fails and the
    // search resumes one byte behind its preamble, so the new connection's frames count.
    const QByteArray f1 = someFrame(1004, 60);
    const QByteArray f2 = someFrame(1012, 20);
    const QByteArray f3 = someFrame(1004, 10);
    FrameCollector c;
    c.feed(f1.left(30));
    c.feed(f2 + f3 + QByteArray(40, '\0'));
    QCOMPARE(c.frames, (QList<QByteArray>{f2, f3}));
  }

  void capturesSplitAnyWay_data() {
    QTest::addColumn<QString>("file");
    QTest::newRow("testglo") << "rtcm3/testglo.rtcm3";
    QTest::newRow("gpsd junk ahead") << "rtcm3/gpsd-rtcm3-3.log";
    QTest::newRow("ublox mixed with UBX") << "rtcm3/gpsd-ublox-f9p-rtcm.log";
    QTest::newRow("bad CRC inside") << "rtcm3/pygpsdata-MIXED-RTCM3BADCRC.log";
  }
  void capturesSplitAnyWay() {
    QFETCH(QString, file);
    const QByteArray bytes = kvtTestData(file);
    QVERIFY2(!bytes.isEmpty(), qPrintable(file));
    FrameCollector whole;
    whole.feed(bytes);
    QVERIFY(!whole.frames.isEmpty());
    for (const QByteArray& f : whole.frames) {
      QVERIFY(bytes.contains(f));
    }
    FrameCollector split;
    for (const QByteArray& part : splitRandomly(bytes, 11)) {
      split.feed(part);
    }
    QCOMPARE(split.frames, whole.frames);
  }

  void bitReader() {
    // 1011 0100 1110 0001 | 1000 0000: fields across byte borders, signed and unsigned.
    std::vector<unsigned char> payload = {0xB4, 0xE1, 0x80};
    RTCM3BitReader r(payload.data(), static_cast<int>(payload.size()));
    QCOMPARE(r.u(1), 1u);
    QCOMPARE(r.u(3), 3u);
    QCOMPARE(r.s(4), 4);
    QCOMPARE(r.s(5), -4);   // 11100
    QCOMPARE(r.u(4), 0x3u);  // 0011
    QCOMPARE(r.s(7), 0);    // 000 0000
    // Past the end the reader reads zeros and touches no byte behind the payload (the
    // vector has exactly its size, so a sanitizer build would catch a stray read).
    QCOMPARE(r.u(32), 0u);
    RTCM3BitReader all(payload.data(), 3);
    QCOMPARE(all.u(24), 0xB4E180u);
    RTCM3BitReader sign(payload.data(), 3);
    QCOMPARE(sign.s(8), static_cast<int>(0xB4) - 256);
  }

  // Every field width at every bit position, and the 128-bit window there, against a
  // bit-by-bit reading; the bytes behind the payload that the reader may load hold ones,
  // which must never reach a field.
  void bitReaderIgnoresReadableBytesBehindPayload_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("slack");
    QTest::newRow("one byte, no slack") << 1 << 0;
    QTest::newRow("one byte, 24 behind") << 1 << 24;
    QTest::newRow("9 bytes, 5 behind") << 9 << 5;
    QTest::newRow("23 bytes, 16 behind") << 23 << 16;
    QTest::newRow("40 bytes, 24 behind") << 40 << 24;
  }
  void bitReaderIgnoresReadableBytesBehindPayload() {
    QFETCH(int, length);
    QFETCH(int, slack);
    std::vector<unsigned char> bytes(static_cast<size_t>(length + slack), 0xFF);
    unsigned seed = 7u + static_cast<unsigned>(length);
    for (int i = 0; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(seed >> 16);
    }
    auto bit = [&](long k) {
      return k < 8L * length ? (bytes[static_cast<size_t>(k / 8)] >> (7 - k % 8)) & 1u : 0u;
    };
    for (int start = 0; start <= 8 * length + 8; ++start) {
      for (int n = 1; n <= 32; ++n) {
        RTCM3BitReader r(bytes.data(), length, length + slack);
        r.skip(start);
        unsigned expected = 0;
        for (int k = 0; k < n; ++k) expected = (expected << 1) | bit(start + k);
        const unsigned got = r.u(n);
        if (got != expected) {
          QFAIL(qPrintable(QStringLiteral("u(%1) at bit %2: %3, expected %4").arg(n).arg(start).arg(got).arg(expected)));
        }
      }
      RTCM3BitReader r(bytes.data(), length, length + slack);
      r.skip(start);
      unsigned long long hi = 0, lo = 0, expHi = 0, expLo = 0;
      r.window(hi, lo);
      for (int k = 0; k < 64; ++k) {
        expHi = (expHi << 1) | bit(start + k);
        expLo = (expLo << 1) | bit(start + 64 + k);
      }
      if (hi != expHi || lo != expLo) {
        QFAIL(qPrintable(QStringLiteral("window at bit %1").arg(start)));
      }
    }
  }

  void longyear_data() {
    QTest::addColumn<int>("year");
    QTest::addColumn<int>("month");
    QTest::addColumn<int>("expected");
    QTest::newRow("2000 whole year") << 2000 << 0 << 1;
    QTest::newRow("1900 not leap") << 1900 << 0 << 0;
    QTest::newRow("2004 February") << 2004 << 2 << 1;
    QTest::newRow("2004 March") << 2004 << 3 << 0;
    QTest::newRow("2001 February") << 2001 << 2 << 0;
  }
  void longyear() {
    QFETCH(int, year);
    QFETCH(int, month);
    QFETCH(int, expected);
    QCOMPARE(::longyear(year, month), expected);
  }

  void gnumleap_data() {
    QTest::addColumn<QDate>("date");
    QTest::addColumn<int>("expected");
    QTest::newRow("30 Jun 1981") << QDate(1981, 6, 30) << 0;
    QTest::newRow("1 Jul 1981") << QDate(1981, 7, 1) << 1;
    QTest::newRow("1 Jan 2000") << QDate(2000, 1, 1) << 13;
    QTest::newRow("31 Dec 2005") << QDate(2005, 12, 31) << 13;
    QTest::newRow("1 Jan 2006") << QDate(2006, 1, 1) << 14;
    QTest::newRow("any day of 2007") << QDate(2007, 8, 15) << 14;
    QTest::newRow("31 Dec 2008") << QDate(2008, 12, 31) << 14;
    QTest::newRow("1 Jan 2009") << QDate(2009, 1, 1) << 15;
    QTest::newRow("1 Jul 2012") << QDate(2012, 7, 1) << 16;
    QTest::newRow("1 Jul 2015") << QDate(2015, 7, 1) << 17;
    QTest::newRow("31 Dec 2016") << QDate(2016, 12, 31) << 17;
    QTest::newRow("1 Jan 2017") << QDate(2017, 1, 1) << 18;
    QTest::newRow("2025") << QDate(2025, 3, 3) << 18;
  }
  void gnumleap() {
    QFETCH(QDate, date);
    QFETCH(int, expected);
    QCOMPARE(::gnumleap(date.year(), date.month(), date.day()), expected);
  }

  void gnumleapNextPeriodForms() {
    // Month 13 and day 31 of a 30-day month stand for the first day of the next period.
    QCOMPARE(::gnumleap(2008, 13, 1), 15);
    QCOMPARE(::gnumleap(2012, 6, 31), 16);
    QCOMPARE(::gnumleap(2012, 6, 30), 15);
  }

  void updatetime_data() {
    QTest::addColumn<QDateTime>("running");  // UTC of the running time
    QTest::addColumn<QDateTime>("epoch");    // UTC of the GLONASS epoch
    const QDateTime fri(QDate(2017, 7, 28), QTime(0, 0), Qt::UTC);
    // 23:59:50 and 00:00:10 Moscow time are 20:59:50 and 21:00:10 UTC.
    QTest::newRow("Moscow day change forward")
        << fri.addSecs(20 * 3600 + 59 * 60 + 50) << fri.addSecs(21 * 3600 + 10);
    QTest::newRow("Moscow day change backward")
        << fri.addSecs(21 * 3600 + 10) << fri.addSecs(20 * 3600 + 59 * 60 + 50);
    // GPS week end: Saturday 29 Jul 2017 23:59:42 UTC is Sunday 00:00:00 GPS.
    const QDateTime weekEnd(QDate(2017, 7, 29), QTime(23, 59, 42), Qt::UTC);
    QTest::newRow("into the next GPS week") << weekEnd.addSecs(-5) << weekEnd.addSecs(5);
    QTest::newRow("back into the previous GPS week") << weekEnd.addSecs(5) << weekEnd.addSecs(-5);
    QTest::newRow("same day, some minutes on")
        << QDateTime(QDate(2009, 12, 18), QTime(23, 7), Qt::UTC)
        << QDateTime(QDate(2009, 12, 18), QTime(23, 9, 30), Qt::UTC);
    QTest::newRow("2024 mid-day")
        << QDateTime(QDate(2024, 2, 29), QTime(12, 0), Qt::UTC)
        << QDateTime(QDate(2024, 2, 29), QTime(12, 0, 1), Qt::UTC);
  }
  void updatetime() {
    QFETCH(QDateTime, running);
    QFETCH(QDateTime, epoch);
    const int leapNow = ::gnumleap(epoch.date().year(), epoch.date().month(), epoch.date().day());
    const auto start = gpsTime(running, leapNow);
    const auto expected = gpsTime(epoch, leapNow);
    int week = start.first;
    int second = start.second;
    ::updatetime(&week, &second, glonassTk(epoch) + 250);  // the milliseconds are dropped
    QCOMPARE(week, expected.first);
    QCOMPARE(second, expected.second);
  }

  void updatetimeOverDecades() {
    // GLONASS epochs from 2006 to 2030, at varied times of day and next to every leap
    // second and Moscow midnight, each 7 s after the running time; walked in order and
    // again shuffled, so the remembered day is both reused and replaced. Before 2006 the
    // first instant would straddle the leap second of 31 Dec 2005.
    struct Leap {
      QDate from;
      int gpsMinusUtc;
    };
    const Leap leaps[] = {{QDate(2006, 1, 1), 14}, {QDate(2009, 1, 1), 15}, {QDate(2012, 7, 1), 16},
                          {QDate(2015, 7, 1), 17}, {QDate(2017, 1, 1), 18}};
    auto leapAt = [&](const QDate& d) {
      int l = 13;  // from 1999
      for (const Leap& x : leaps) {
        if (d >= x.from) l = x.gpsMinusUtc;
      }
      return l;
    };
    QList<QDateTime> instants;
    for (QDateTime t(QDate(2006, 1, 1), QTime(0, 0, 13), Qt::UTC); t.date().year() <= 2030;
         t = t.addSecs(37 * 3600 + 13 * 60 + 7)) {
      instants << t;
    }
    for (const Leap& x : leaps) {
      const QDateTime midnight(x.from, QTime(0, 0), Qt::UTC);
      // In Moscow the new day begins three hours before the leap second; the running time
      // stays on the epoch's side of the leap second itself.
      for (int d : {-3 * 3600 + 10, -3600, -20, -10, 8, 10, 3600}) instants << midnight.addSecs(d);
    }
    for (int day = 0; day < 3000; day += 97) {
      const QDateTime moscowMidnight(QDate(2010, 3, 1).addDays(day), QTime(21, 0), Qt::UTC);
      for (int d : {-9, -3, 0, 2, 8, 290, -290}) instants << moscowMidnight.addSecs(d);
    }
    QList<QDateTime> shuffled = instants;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
    for (const QList<QDateTime>& order : {instants, shuffled}) {
      for (const QDateTime& utc : order) {
        const int leapNow = leapAt(utc.date());
        const auto expected = gpsTime(utc, leapNow);
        int week = expected.first;
        int second = expected.second - 7;
        if (second < 0) {
          second += 604800;
          --week;
        }
        ::updatetime(&week, &second, glonassTk(utc));
        if (week != expected.first || second != expected.second) {
          QFAIL(qPrintable(QStringLiteral("%1: got %2/%3, expected %4/%5")
                               .arg(utc.toString(Qt::ISODate))
                               .arg(week).arg(second)
                               .arg(expected.first).arg(expected.second)));
        }
      }
    }
  }

  void runningTimeFromClockIsGpsTime() {
    // GPS time is ahead of UTC by 18 s since 2017: 1 Jan 2017 00:00 UTC is second 18 of
    // the week that begins that day.
    kvtClock::setFixed(QDateTime(QDate(2017, 1, 1), QTime(0, 0), Qt::UTC));
    auto d = std::make_unique<RTCM3ParserData>();
    initRTCM3ParserData(d.get());
    QCOMPARE(d->gpsWeek, 1930);
    QCOMPARE(d->gpsSecond, 18);
    QCOMPARE(d->frameBufLen, 0);
    QCOMPARE(d->bytesNeeded, 0);
    QCOMPARE(d->openEpoch().week, 0);
  }
};

QTEST_GUILESS_MAIN(tst_rtcm3parser)
#include "tst_rtcm3parser.moc"
