// RTCM 3 broadcast ephemerides: 1019 GPS, 1020 GLONASS, 1042 BeiDou (and 63, its number
// while it was a draft, which some receivers still send), 1044 QZSS, 1045 Galileo F/NAV,
// 1046 Galileo I/NAV, field by field (RTCM 10403.3), into kvtEphemeris in
// the units of the RINEX navigation files. The messages tell weeks modulo 1024 (GPS, QZSS),
// 4096 (Galileo) or 8192 (BeiDou) and GLONASS times of the Moscow day only: they are
// resolved against the GPS time the caller gives, the time of the stream.
#include "core/kvtclock.h"
#include "core/kvtephemeris.h"
#include "decoders/rtcm3parser.h"

#include <QDate>
#include <QDateTime>

#include <cmath>

namespace {

// The semicircle of the GPS interface documents, used by every system's broadcast angles.
constexpr double semicircle = 3.1415926535898;

constexpr double p2(int n) {
  double v = 1.0;
  for (int i = 0; i < (n >= 0 ? n : -n); ++i) v = n >= 0 ? v * 2.0 : v / 2.0;
  return v;
}

// Scale factors, by the data fields that carry them.
// GPS 1019 (DF076-DF103, DF137) and QZSS 1044 (DF429-DF457) share the GPS ones.
constexpr double scaleIdot = p2(-43);      // DF079, DF450, DF292, DF491: semicircles/s
constexpr double scaleTocGps = 16.0;       // DF081, DF430: s
constexpr double scaleAf2Gps = p2(-55);    // DF082, DF431: s/s^2
constexpr double scaleAf1Gps = p2(-43);    // DF083, DF432: s/s
constexpr double scaleAf0Gps = p2(-31);    // DF084, DF433: s
constexpr double scaleCrsGps = p2(-5);     // DF086, DF435, DF098 (Crc), DF447: m
constexpr double scaleDeltaN = p2(-43);    // DF087, DF436, DF298, DF499: semicircles/s
constexpr double scaleAngle = p2(-31);     // DF088, DF095, DF097, DF099 and their kin: semicircles
constexpr double scaleCucGps = p2(-29);    // DF089, DF091, DF094, DF096 and QZSS/Galileo kin: rad
constexpr double scaleE = p2(-33);         // DF090, DF439, DF301, DF502
constexpr double scaleSqrtA = p2(-19);     // DF092, DF441, DF303, DF504: m^1/2
constexpr double scaleToeGps = 16.0;       // DF093, DF442: s
constexpr double scaleOmegaDot = p2(-43);  // DF100, DF449, DF311, DF512: semicircles/s
constexpr double scaleTgdGps = p2(-31);    // DF101, DF455: s
// Galileo 1045/1046 (DF252-DF317).
constexpr double scaleTocGal = 60.0;       // DF293, DF304 (toe): s
constexpr double scaleAf2Gal = p2(-59);    // DF294
constexpr double scaleAf1Gal = p2(-46);    // DF295
constexpr double scaleAf0Gal = p2(-34);    // DF296
constexpr double scaleBgdGal = p2(-32);    // DF312, DF313: s
// BeiDou 1042 (DF488-DF515).
constexpr double scaleTocBds = 8.0;        // DF493, DF505 (toe): s
constexpr double scaleA2Bds = p2(-66);     // DF494
constexpr double scaleA1Bds = p2(-50);     // DF495
constexpr double scaleA0Bds = p2(-33);     // DF496
constexpr double scaleCrsBds = p2(-6);     // DF498, DF510 (Crc): m
constexpr double scaleCucBds = p2(-31);    // DF501, DF503, DF506, DF508: rad
constexpr double scaleTgdBds = 1e-10;      // DF513, DF514: 0.1 ns
// GLONASS 1020 (DF104-DF130).
constexpr double scaleGloVel = p2(-20);    // DF111: km/s
constexpr double scaleGloPos = p2(-11);    // DF112: km
constexpr double scaleGloAcc = p2(-30);    // DF113: km/s^2
constexpr double scaleGammaN = p2(-40);    // DF115
constexpr double scaleTauN = p2(-30);      // DF118, DF129 (tauGPS): s
constexpr double scaleTauC = p2(-31);      // DF127: s
constexpr int gloTbSeconds = 900;          // DF110: 15 min
constexpr int gloTkHalfMinute = 30;        // DF107, its last bit

// BeiDou time: week 0 begins at GPS week 1356, 14 s behind GPS time.
constexpr int bdsWeekOffset = 1356;
constexpr int bdsSecondsBehind = 14;
constexpr int galWeekOffset = 1024;  // Galileo week 0 is GPS week 1024
constexpr double week = 604800.0;
constexpr double halfWeek = 302400.0;

// The value congruent to v modulo m nearest to ref.
int nearest(int v, int m, int ref) {
  int d = (v - ref) % m;
  if (d < 0) d += m;
  if (d >= m / 2) d -= m;
  return ref + d;
}

// A sign-magnitude field (GLONASS) of n bits.
double signMag(RTCM3BitReader& r, int n) {
  const unsigned v = r.u(n);
  const double mag = static_cast<double>(v & ((1u << (n - 1)) - 1));
  return (v >> (n - 1)) ? -mag : mag;
}

// URA (GPS, QZSS) and URAI (BeiDou) index in metres, as the RINEX files state it.
double uraMetres(int n) {
  static const double low[7] = {2.0, 2.8, 4.0, 5.7, 8.0, 11.3, 16.0};
  return n < 7 ? low[n] : std::ldexp(1.0, n - 2);
}

// Galileo signal-in-space accuracy (DF286) in metres; -1 for no accuracy prediction.
double sisaMetres(int n) {
  if (n < 50) return n * 0.01;
  if (n < 75) return 0.5 + (n - 50) * 0.02;
  if (n < 100) return 1.0 + (n - 75) * 0.04;
  if (n < 126) return 2.0 + (n - 100) * 0.16;
  return -1.0;
}

// GPS fit interval in hours: 4 with the flag 0 (DF137), else by IODC.
double fitHours(int flag, int iodc) {
  if (flag == 0) return 4.0;
  if (iodc >= 240 && iodc <= 247) return 8.0;
  if ((iodc >= 248 && iodc <= 255) || iodc == 496) return 14.0;
  if ((iodc >= 497 && iodc <= 503) || (iodc >= 1021 && iodc <= 1023)) return 26.0;
  if (iodc >= 504 && iodc <= 510) return 50.0;
  if (iodc >= 511 && iodc <= 519) return 74.0;
  if (iodc >= 520 && iodc <= 521) return 98.0;
  return 6.0;
}

// The week of a time of week near the running time (GPS seconds since the origin, in the
// same time scale as sow): the message's week moved by one where the time lies more than
// half a week from the running time (a toe in the next week sent before its start).
int weekNear(int w, double sow, double running) {
  const double t = w * week + sow;
  if (t - running > halfWeek) return w - 1;
  if (running - t > halfWeek) return w + 1;
  return w;
}

// The Keplerian part shared by GPS, QZSS, Galileo and BeiDou, in message order from Crs to
// omegaDot (the radial harmonic scales differ by system).
void orbit(RTCM3BitReader& r, kvtEphemeris& e, double crsScale, double cucScale, int harmonicBits,
           int toeBits, double toeScale) {
  e.crs = r.s(harmonicBits) * crsScale;
  e.deltaN = r.s(16) * scaleDeltaN * semicircle;
  e.m0 = r.s(32) * scaleAngle * semicircle;
  e.cuc = r.s(harmonicBits) * cucScale;
  e.e = r.u(32) * scaleE;
  e.cus = r.s(harmonicBits) * cucScale;
  e.sqrtA = r.u(32) * scaleSqrtA;
  e.toe = r.u(toeBits) * toeScale;
  e.cic = r.s(harmonicBits) * cucScale;
  e.omega0 = r.s(32) * scaleAngle * semicircle;
  e.cis = r.s(harmonicBits) * cucScale;
  e.i0 = r.s(32) * scaleAngle * semicircle;
  e.crc = r.s(harmonicBits) * crsScale;
  e.omega = r.s(32) * scaleAngle * semicircle;
  e.omegaDot = r.s(24) * scaleOmegaDot * semicircle;
}

// toc, toe and week settled against the running time, all in the record's time scale.
void settle(kvtEphemeris& e, int weekField, int modulus, int refWeek, double running, double tocSow,
            int weekOrigin) {
  int w = nearest(weekField, modulus, refWeek);
  w = weekNear(w, e.toe, running);
  e.week = w;
  // toc lies within hours of toe: in the week whose time lies nearest to it.
  double toc = (w + weekOrigin) * week + tocSow;
  const double toe = (w + weekOrigin) * week + e.toe;
  if (toc - toe > halfWeek) toc -= week;
  if (toe - toc > halfWeek) toc += week;
  e.toc = toc;
}

bool decodeGps(RTCM3BitReader& r, int bits, double running, kvtEphemeris& e) {
  if (bits < 488) return false;
  e.satSys = 'G';
  e.satNum = static_cast<int>(r.u(6));  // DF009
  const int weekField = static_cast<int>(r.u(10));  // DF076
  e.accuracy = uraMetres(static_cast<int>(r.u(4)));  // DF077
  e.codesL2 = r.u(2);                                // DF078
  e.idot = r.s(14) * scaleIdot * semicircle;         // DF079
  e.iode = static_cast<int>(r.u(8));                 // DF071
  const double tocSow = r.u(16) * scaleTocGps;       // DF081
  e.af2 = r.s(8) * scaleAf2Gps;                      // DF082
  e.af1 = r.s(16) * scaleAf1Gps;                     // DF083
  e.af0 = r.s(22) * scaleAf0Gps;                     // DF084
  e.iodc = static_cast<int>(r.u(10));                // DF085
  orbit(r, e, scaleCrsGps, scaleCucGps, 16, 16, scaleToeGps);  // DF086-DF100
  e.tgd[0] = r.s(8) * scaleTgdGps;                   // DF101
  e.health = r.u(6);                                 // DF102
  e.l2pFlag = r.u(1);                                // DF103
  e.fitInterval = fitHours(static_cast<int>(r.u(1)), e.iodc);  // DF137
  if (e.satNum < 1 || e.satNum > 32) return false;
  settle(e, weekField, 1024, static_cast<int>(running / week), running, tocSow, 0);
  e.gpsTime = e.toc;
  return true;
}

bool decodeQzss(RTCM3BitReader& r, int bits, double running, kvtEphemeris& e) {
  if (bits < 485) return false;
  e.satSys = 'J';
  e.satNum = static_cast<int>(r.u(4));               // DF429
  const double tocSow = r.u(16) * scaleTocGps;       // DF430
  e.af2 = r.s(8) * scaleAf2Gps;                      // DF431
  e.af1 = r.s(16) * scaleAf1Gps;                     // DF432
  e.af0 = r.s(22) * scaleAf0Gps;                     // DF433
  e.iode = static_cast<int>(r.u(8));                 // DF434
  orbit(r, e, scaleCrsGps, scaleCucGps, 16, 16, scaleToeGps);  // DF435-DF449
  e.idot = r.s(14) * scaleIdot * semicircle;         // DF450
  e.codesL2 = r.u(2);                                // DF451
  const int weekField = static_cast<int>(r.u(10));   // DF452
  e.accuracy = uraMetres(static_cast<int>(r.u(4)));  // DF453
  e.health = r.u(6);                                 // DF454
  e.tgd[0] = r.s(8) * scaleTgdGps;                   // DF455
  e.iodc = static_cast<int>(r.u(10));                // DF456
  e.fitInterval = r.u(1);                            // DF457
  e.l2pFlag = 1;  // QZSS has no L2 P: the files say 1
  if (e.satNum < 1 || e.satNum > 10) return false;
  settle(e, weekField, 1024, static_cast<int>(running / week), running, tocSow, 0);
  e.gpsTime = e.toc;
  return true;
}

bool decodeGalileo(RTCM3BitReader& r, int bits, int type, double running, kvtEphemeris& e) {
  if (bits < (type == 1045 ? 496 : 504)) return false;
  e.satSys = 'E';
  e.satNum = static_cast<int>(r.u(6));                // DF252
  const int weekField = static_cast<int>(r.u(12));    // DF289
  e.iode = static_cast<int>(r.u(10));                 // DF290
  e.accuracy = sisaMetres(static_cast<int>(r.u(8)));  // DF286
  e.idot = r.s(14) * scaleIdot * semicircle;          // DF292
  const double tocSow = r.u(14) * scaleTocGal;        // DF293
  e.af2 = r.s(6) * scaleAf2Gal;                       // DF294
  e.af1 = r.s(21) * scaleAf1Gal;                      // DF295
  e.af0 = r.s(31) * scaleAf0Gal;                      // DF296
  orbit(r, e, scaleCrsGps, scaleCucGps, 16, 14, scaleTocGal);  // DF297-DF311
  e.tgd[0] = r.s(10) * scaleBgdGal;                   // DF312
  int health;
  if (type == 1045) {
    const int hs = static_cast<int>(r.u(2));          // DF314 E5a signal health
    const int dvs = static_cast<int>(r.u(1));         // DF315 E5a data validity
    health = (dvs << 3) | (hs << 4);
    e.dataSources = 258;  // F/NAV E5a-I, clock for E5a,E1
  } else {
    e.tgd[1] = r.s(10) * scaleBgdGal;                 // DF313
    const int hs5b = static_cast<int>(r.u(2));        // DF316 E5b signal health
    const int dvs5b = static_cast<int>(r.u(1));       // DF317 E5b data validity
    const int hs1 = static_cast<int>(r.u(2));         // DF287 E1-B signal health
    const int dvs1 = static_cast<int>(r.u(1));        // DF288 E1-B data validity
    health = dvs1 | (hs1 << 1) | (dvs5b << 6) | (hs5b << 7);
    e.dataSources = 517;  // I/NAV E1-B and E5b-I, clock for E5b,E1
  }
  e.health = health;
  if (e.satNum < 1 || e.satNum > 36) return false;
  settle(e, weekField + galWeekOffset, 4096, static_cast<int>(running / week), running, tocSow, 0);
  e.gpsTime = e.toc;
  return true;
}

bool decodeBeidou(RTCM3BitReader& r, int bits, double running, kvtEphemeris& e) {
  if (bits < 511) return false;
  e.satSys = 'C';
  e.satNum = static_cast<int>(r.u(6));               // DF488
  const int weekField = static_cast<int>(r.u(13));   // DF489
  e.accuracy = uraMetres(static_cast<int>(r.u(4)));  // DF490
  e.idot = r.s(14) * scaleIdot * semicircle;         // DF491
  e.iode = static_cast<int>(r.u(5));                 // DF492 AODE
  const double tocSow = r.u(17) * scaleTocBds;       // DF493
  e.af2 = r.s(11) * scaleA2Bds;                      // DF494
  e.af1 = r.s(22) * scaleA1Bds;                      // DF495
  e.af0 = r.s(24) * scaleA0Bds;                      // DF496
  e.iodc = static_cast<int>(r.u(5));                 // DF497 AODC
  orbit(r, e, scaleCrsBds, scaleCucBds, 18, 17, scaleTocBds);  // DF498-DF512
  e.tgd[0] = r.s(10) * scaleTgdBds;                  // DF513
  e.tgd[1] = r.s(10) * scaleTgdBds;                  // DF514
  e.health = r.u(1);                                 // DF515
  if (e.satNum < 1 || e.satNum > 63) return false;
  // The running time in BeiDou time, seconds since the GPS origin counted in it.
  const double bdt = running - bdsSecondsBehind;
  const int refWeek = static_cast<int>(bdt / week) - bdsWeekOffset;
  settle(e, weekField, 8192, refWeek, bdt - bdsWeekOffset * week, tocSow, bdsWeekOffset);
  e.gpsTime = e.toc + bdsSecondsBehind;
  return true;
}

// GPS - UTC in seconds on the UTC day of t (seconds since the GPS origin, UTC scale).
int leapAt(double utc) {
  const QDate d = QDate(1980, 1, 6).addDays(static_cast<qint64>(std::floor(utc / 86400.0)));
  return gnumleap(d.year(), d.month(), d.day());
}

// A time of the Moscow day (s) on the day that puts it nearest to moscowNow.
double nearestMoscow(double secondOfDay, double moscowNow) {
  const double dayStart = std::floor(moscowNow / 86400.0) * 86400.0;
  double best = dayStart + secondOfDay;
  for (double d : {-86400.0, 86400.0}) {
    const double t = dayStart + d + secondOfDay;
    if (std::fabs(t - moscowNow) < std::fabs(best - moscowNow)) best = t;
  }
  return best;
}

bool decodeGlonass(RTCM3BitReader& r, int bits, double running, kvtEphemeris& e) {
  if (bits < 360) return false;
  e.satSys = 'R';
  e.satNum = static_cast<int>(r.u(6));               // DF038
  e.channel = static_cast<int>(r.u(5)) - 7;          // DF040
  r.skip(1 + 1 + 2);                                 // DF104, DF105, DF106
  const int tkH = static_cast<int>(r.u(5));          // DF107: hours, minutes, half minute
  const int tkM = static_cast<int>(r.u(6));
  const int tkS = static_cast<int>(r.u(1));
  e.healthFlag = static_cast<int>(r.u(1));           // DF108
  r.skip(1);                                         // DF109
  const int tb = static_cast<int>(r.u(7));           // DF110
  for (int k = 0; k < 3; ++k) {
    e.vel[k] = signMag(r, 24) * scaleGloVel;         // DF111
    e.pos[k] = signMag(r, 27) * scaleGloPos;         // DF112
    e.acc[k] = signMag(r, 5) * scaleGloAcc;          // DF113
  }
  r.skip(1);                                         // DF114
  e.gammaN = signMag(r, 11) * scaleGammaN;           // DF115
  r.skip(2 + 1);                                     // DF116, DF117
  e.tauN = signMag(r, 22) * scaleTauN;               // DF118
  r.skip(5);                                         // DF119
  e.ageDays = static_cast<int>(r.u(5));              // DF120
  r.skip(1 + 4 + 11 + 2);                            // DF121-DF124
  const bool additional = r.u(1) != 0;               // DF125
  r.skip(11);                                        // DF126
  const double tauC = signMag(r, 32) * scaleTauC;    // DF127
  r.skip(5);                                         // DF128
  const double tauGps = signMag(r, 22) * scaleTauN;  // DF129
  e.hasTimeCorrections = additional;
  if (additional) {
    e.tauC = tauC;
    e.tauGps = tauGps;
  }
  e.health = e.healthFlag;
  if (e.satNum < 1 || e.satNum > 27 || tb < 1 || tb > 96 || tkH > 23 || tkM > 59) return false;
  // The day of the stream's time, in Moscow (UTC + 3 h).
  // (The leap seconds of the UTC day are looked up a few seconds early at its start.)
  const double utcNow = running - leapAt(running);
  const double moscowNow = utcNow + 10800.0;
  const double toe = nearestMoscow(tb * gloTbSeconds, moscowNow) - 10800.0;
  const double tk = nearestMoscow(tkH * 3600 + tkM * 60 + tkS * gloTkHalfMinute, moscowNow) - 10800.0;
  e.toc = toe;
  e.toe = std::fmod(toe, week);
  e.frameTime = tk;
  e.week = static_cast<int>(toe / week);
  e.gpsTime = toe + leapAt(toe);
  e.iode = tb;
  return true;
}

}  // namespace

bool RTCM3DecodeEphemeris(const unsigned char* payload, int payloadLen, double runningGps, kvtEphemeris& out) {
  out = kvtEphemeris{};
  if (payloadLen < 2) return false;
  RTCM3BitReader r(payload, payloadLen);
  const int type = static_cast<int>(r.u(12));  // DF002
  const int bits = payloadLen * 8;
  out.messageType = type;
  out.received = runningGps;
  switch (type) {
    case 1019: return decodeGps(r, bits, runningGps, out);
    case 1020: return decodeGlonass(r, bits, runningGps, out);
    case 63:  // the draft number of the BeiDou ephemeris, laid out as 1042
    case 1042: return decodeBeidou(r, bits, runningGps, out);
    case 1044: return decodeQzss(r, bits, runningGps, out);
    case 1045:
    case 1046: return decodeGalileo(r, bits, type, runningGps, out);
    default: return false;
  }
}

namespace rtcm3detail {

void decodeEphemeris(RTCM3ParserData* h, const unsigned char* payload) {
  if (h->ephemerides == nullptr) {
    return;
  }
  // The stream's time: that of its observations, or, in a stream of ephemerides alone, the
  // clock's (GPS time runs ahead of UTC by the leap seconds).
  double running;
  if (h->stream.timeSystem != 0) {
    running = static_cast<double>(h->gpsWeek) * week + h->gpsSecond;
  } else {
    const QDateTime now = kvtClock::currentDateTimeUtc();
    const QDate d = now.date();
    running = static_cast<double>(now.toSecsSinceEpoch() - 315964800LL + gnumleap(d.year(), d.month(), d.day()));
  }
  kvtEphemeris e;
  if (RTCM3DecodeEphemeris(payload, h->payloadLen, running, e)) {
    h->ephemerides->append(e);
  }
}

}  // namespace rtcm3detail
