#pragma once

// One broadcast ephemeris of one satellite, as a stream carries it (RTCM 3 1019 GPS, 1020
// GLONASS, 1042 BeiDou, 1044 QZSS, 1045 Galileo F/NAV, 1046 Galileo I/NAV), in the units of
// the RINEX navigation files: seconds, metres, radians (GPS, QZSS, Galileo, BeiDou) and
// kilometres (GLONASS). Plain data (zero it with {}).
//
// Times are seconds since 1980-01-06 00:00 counted in the record's own time scale, so that
// their calendar form is that of the RINEX record: GPS time for GPS, QZSS and Galileo,
// BeiDou time for BeiDou (14 s behind GPS time, week 0 beginning 2006-01-01), UTC for
// GLONASS. gpsTime is the same instant as toc in GPS time, for ordering.
struct kvtEphemeris {
  char satSys;      // G, R, E, C, J
  int satNum;       // PRN (QZSS: PRN - 192), GLONASS slot
  int messageType;  // the RTCM 3 message that carried it

  double toc;       // clock reference time (GLONASS: the ephemeris reference time tb)
  double gpsTime;   // toc in GPS time
  double received;  // GPS time at which the stream brought it

  // GPS, QZSS, Galileo, BeiDou.
  int week;         // with toe: GPS week (Galileo too, in GPS numbering); BeiDou week
  double toe;       // s of that week
  int iode;         // IODE; Galileo IODnav; BeiDou AODE
  int iodc;         // IODC; BeiDou AODC
  double af0, af1, af2;
  double crs, deltaN, m0;
  double cuc, e, cus, sqrtA;
  double cic, omega0, cis;
  double i0, crc, omega, omegaDot;
  double idot;
  double codesL2;      // GPS, QZSS: codes on L2
  double l2pFlag;      // GPS: L2 P data flag; QZSS: 1
  double dataSources;  // Galileo: 258 F/NAV, 517 I/NAV
  double accuracy;     // m: URA (GPS, QZSS, BeiDou), SISA (Galileo; -1 no accuracy prediction)
  double health;
  double tgd[2];       // GPS, QZSS: TGD; Galileo: BGD E5a/E1, E5b/E1; BeiDou: TGD1, TGD2
  double fitInterval;  // GPS: hours; QZSS: the fit interval flag

  // GLONASS.
  double tauN;       // SV clock bias (s); the record carries -tauN
  double gammaN;     // relative frequency bias
  double frameTime;  // tk: message frame time, in the time scale of toc
  double pos[3];     // km
  double vel[3];     // km/s
  double acc[3];     // km/s^2
  int channel;       // frequency number, -7 to +13
  int ageDays;       // En
  int healthFlag;    // Bn, its most significant bit
  // The time scale corrections of the satellite's almanac string, where it tells them.
  bool hasTimeCorrections;
  double tauC;       // GLONASS time to UTC(SU), s
  double tauGps;     // GLONASS time to GPS time, fractional part, s
};
