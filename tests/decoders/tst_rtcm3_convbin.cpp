// Cross-check of the RTCM 3 decoder against RTKLIB convbin, an independent decoder: every
// epoch, satellite and observable of a capture must agree within the message resolution.
#include "core/kvtclock.h"
#include "core/kvtformat2.h"
#include "core/kvtsettings.h"
#include "decoders/RTCM3Decoder.h"
#include "rinex/kvtrinex3.h"
#include "rinex/kvtrinexnav.h"
#include "support/rinexnav.h"
#include "sync/kvtcaster.h"
#include "support/rinexobs.h"
#include "support/rtcm3encoder.h"
#include "support/testdata.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cmath>

namespace {

const char* const obsNames[8] = {"C1", "C2", "P1", "P2", "L1", "L2", "S1", "S2"};

QString satName(char sys, int num) {
  return QStringLiteral("%1%2").arg(QChar(sys)).arg(num, 2, 10, QChar('0'));
}

// What the decoder makes of a capture, every observable of every record; records counts
// them, so that a satellite given twice in one epoch shows.
RinexEpochs decodeCapture(const QByteArray& bytes, int* records = nullptr) {
  RTCM3Decoder decoder;
  QByteArray copy = bytes;
  decoder.Decode(copy.data(), copy.size());
  if (records != nullptr) *records = int(decoder.obsList.size());
  RinexEpochs out;
  for (Observation* obs : decoder.obsList) {
    RinexObs o;
    const double v[8] = {obs->C1, obs->C2, obs->P1, obs->P2, obs->L1, obs->L2, obs->S1, obs->S2};
    for (int k = 0; k < 8; ++k) o.values.insert(QLatin1String(obsNames[k]), v[k]);
    const qint64 ms = static_cast<qint64>(obs->GPSWeek) * 604800000LL +
                      std::llround(obs->GPSWeeks * 1000.0);
    out.insert(qMakePair(ms, satName(obs->satSys, obs->satNum)), o);
    delete obs;
  }
  return out;
}

// Every signal of every full observation, as RINEX 3 types ("C1C", "L2W", "D5Q", "S7I").
RinexEpochs decodeFull(const QByteArray& bytes) {
  RTCM3Decoder decoder;
  decoder.setFullObservations(true);
  QByteArray copy = bytes;
  decoder.Decode(copy.data(), copy.size());
  RinexEpochs out;
  for (kvtSatObs* obs : decoder.satObsList) {
    RinexObs o;
    for (int k = 0; k < obs->numSignals; ++k) {
      const kvtSignal& s = obs->sig[k];
      const QString t = QString::fromLatin1(s.rnxType, 2);
      if (s.hasCode) o.values.insert(QLatin1Char('C') + t, s.code);
      if (s.hasPhase) o.values.insert(QLatin1Char('L') + t, s.phase);
      if (s.hasDoppler) o.values.insert(QLatin1Char('D') + t, s.doppler);
      if (s.hasSnr) o.values.insert(QLatin1Char('S') + t, s.snr);
    }
    const qint64 ms = static_cast<qint64>(obs->GPSWeek) * 604800000LL + std::llround(obs->GPSWeeks * 1000.0);
    out.insert(qMakePair(ms, satName(obs->satSys, obs->satNum)), o);
    delete obs;
  }
  for (Observation* obs : decoder.obsList) delete obs;
  return out;
}

// rnx2rtkp's single-point positions of an observation file with its navigation files:
// "yyyy/mm/dd hh:mm:ss.sss" -> x, y, z (m, ECEF).
QMap<QString, QVector<double>> positions(const QStringList& files, const QString& out, QString& error) {
  QProcess p;
  p.start(QStringLiteral("rnx2rtkp"), QStringList{"-p", "0", "-e", "-t", "-sys", "G,R,E,J,C", "-o", out} + files);
  QMap<QString, QVector<double>> result;
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit) {
    error = QStringLiteral("rnx2rtkp did not end: ") + QString::fromLocal8Bit(p.readAllStandardError());
    return result;
  }
  QFile f(out);
  if (!f.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("no rnx2rtkp output");
    return result;
  }
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith('%') || line.trimmed().isEmpty()) continue;
    const QList<QByteArray> v = line.simplified().split(' ');
    if (v.size() < 5) continue;
    result.insert(QString::fromLatin1(v[0] + ' ' + v[1]), {v[2].toDouble(), v[3].toDouble(), v[4].toDouble()});
  }
  return result;
}

QString epochText(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms + gpsOriginMs(), Qt::UTC)
      .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
}

// Wednesday 5 June 2024 12:00:00 UTC: 12:00:18 GPS time (week 2317), 15:00 Moscow time.
const QDateTime highRateUtc(QDate(2024, 6, 5), QTime(12, 0), Qt::UTC);
constexpr unsigned highRateTow = (3 * 86400 + 12 * 3600 + 18) * 1000u;
constexpr unsigned highRateTk = 15 * 3600 * 1000u;

// seconds of hz epochs a second of two GPS and two GLONASS satellites, as 1004 + 1012 or
// 1077 + 1087, the GPS message first with its multiple-message bit set. Every value moves
// from epoch to epoch, so that an epoch stamped with another's time shows in its values.
QByteArray highRateStream(bool msm, int hz, int seconds) {
  QByteArray out;
  const int stepMs = 1000 / hz;
  for (int k = 0; k < hz * seconds; ++k) {
    const unsigned ms = static_cast<unsigned>(k * stepMs);
    if (!msm) {
      QVector<rtcm3enc::Sat> gps, glo;
      for (int id : {5, 17}) {
        rtcm3enc::Sat s = rtcm3enc::gpsSat(id, 2.1e7 + id * 1000.0 + k * 37.3, 0.5 + k * 0.01, 180);
        s.l2Code = 3;
        s.diff2 = 40 + k;
        s.phase2 = 700 - 3 * k;
        s.cnr2 = 150;
        gps << s;
      }
      for (int slot : {3, 11}) {
        rtcm3enc::Sat s;
        s.id = slot;
        s.channel = slot == 3 ? 4 : 13;  // channels -3 and +6
        s.amb = 35;
        s.pr1 = 200000u + static_cast<unsigned>(slot * 1000 + k * 1900);
        s.phase1 = 300 + 7 * k;
        s.cnr1 = 170;
        s.l2Code = 0;
        s.diff2 = -25 - k;
        s.phase2 = 100 + 5 * k;
        s.cnr2 = 140;
        glo << s;
      }
      out += rtcm3enc::message(1004, highRateTow + ms, true, gps);
      out += rtcm3enc::message(1012, highRateTk + ms, false, glo);
      continue;
    }
    rtcm3enc::Msm gps;
    gps.type = 1077;
    gps.epoch = highRateTow + ms;
    gps.sync = true;
    gps.sigs = {2, 10};  // 1C, 2W
    rtcm3enc::Msm glo;
    glo.type = 1087;
    glo.epoch = (3u << 27) | (highRateTk + ms);  // Wednesday, ms of the Moscow day
    glo.sigs = {2, 8};                           // 1C, 2C
    for (rtcm3enc::Msm* m : {&gps, &glo}) {
      for (int id : {5, 17}) {
        rtcm3enc::MsmSat sat;
        sat.id = id;
        sat.roughMs = 70u + static_cast<unsigned>(id % 3);
        sat.roughFrac = static_cast<unsigned>((100 + id * 7 + k * 3) % 1024);
        sat.ext = m == &glo ? (id == 5 ? 4u : 13u) : 0u;  // GLONASS channels -3 and +6
        sat.roughRate = -200 + id;
        m->sats << sat;
        for (int sig : m->sigs) {
          rtcm3enc::MsmCell c;
          c.sat = id;
          c.sig = sig;
          c.finePr = 1000 + 50 * k + sig;
          c.finePhase = 2000 + 90 * k + sig;
          c.lock = 500;
          c.cnr = 720 - 4 * sig;  // whole quarters of a dB-Hz, as convbin keeps them
          c.rate = 1200 + k;
          m->cells << c;
        }
      }
    }
    out += rtcm3enc::msmMessage(gps) + rtcm3enc::msmMessage(glo);
  }
  return out;
}

// Whether an epoch lies in one of the spans "hh:mm:ss-hh:mm:ss" (from inclusive, to
// exclusive, GPS time of day).
bool inSpans(const QStringList& spans, qint64 ms) {
  const QString t = epochText(ms).mid(11, 8);
  for (const QString& span : spans) {
    if (t >= span.left(8) && t < span.mid(9, 8)) return true;
  }
  return false;
}

// convbin's observation file of a capture in RINEX version (with Doppler and strength; -r:
// the captures' names do not all tell their format; -tr: their week).
bool convbinObservations(const QString& capture, const QDateTime& reference, const QString& version,
                         const QString& dir, const QString& obsPath, QString& error) {
  return runConvbin(QStringList{QStringLiteral("-r"), QStringLiteral("rtcm3")} + convbinTime(reference) +
                        QStringList{QStringLiteral("-v"), version, QStringLiteral("-od"), QStringLiteral("-os"),
                                    QStringLiteral("-d"), dir, QStringLiteral("-o"), obsPath, capture},
                    error);
}

}  // namespace

// A capture's full observations as one stream's format 2 records, synchronized into the
// ASCII file at asciiPath ("outFormat" 2), read back: every observation of every line.
RinexEpochs synchronizedFormat2(const QByteArray& bytes, const QDateTime& reference, const QString& asciiPath,
                                int* lines) {
  RTCM3Decoder decoder;
  decoder.setFullObservations(true);
  QByteArray copy = bytes;
  decoder.Decode(copy.data(), copy.size());
  qDeleteAll(decoder.obsList);
  decoder.obsList.clear();
  // One block a decoded epoch, as the stream's thread hands them on.
  kvtFormat2Records maker;
  QList<QByteArray> blocks;
  qint64 lastMs = -1;
  for (kvtSatObs* o : std::as_const(decoder.satObsList)) {
    const qint64 ms = static_cast<qint64>(o->GPSWeek) * 604800000LL + std::llround(o->GPSWeeks * 1000.0);
    if (ms != lastMs || blocks.isEmpty()) blocks << QByteArray();
    lastMs = ms;
    maker.append(*o, blocks.last());
    delete o;
  }
  decoder.satObsList.clear();
  {
    kvtSettings settings;
    settings.setValue(QStringLiteral("outFormat"), 2);
    settings.setValue(QStringLiteral("waitTime"), 1);
  }
  // A clock after the capture: none of its epochs is ahead of it.
  kvtClock::setFixed(reference.addDays(1));
  {
    kvtCaster caster(asciiPath, 0);
    for (const QByteArray& block : std::as_const(blocks)) caster.newObs("ABCD0", QList<Observation*>(), 0, block);
    caster.stopAndRelease();
  }
  RinexEpochs out;
  QFile file(asciiPath);
  if (!file.open(QIODevice::ReadOnly)) return out;
  *lines = 0;
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QList<QByteArray> f = line.split(' ');
    if (f.size() < 6) continue;  // A, C, the end
    ++*lines;
    RinexObs o;
    const int n = f[4].toInt();
    for (int k = 0; k < n && 6 + 2 * k < f.size(); ++k) {
      o.values.insert(QString::fromLatin1(f[5 + 2 * k]), f[6 + 2 * k].toDouble());
    }
    const qint64 ms = f[2].toLongLong() * 604800000LL + std::llround(f[3].toDouble() * 1000.0);
    out.insert(qMakePair(ms, QString::fromLatin1(f[1])), o);
  }
  return out;
}

// convbin's RINEX 3.04 against ours for the systems compared: every observation of every
// satellite equal within the message resolution, apart from the epochs and spans that a
// row names (reasons at the rows of sameAsConvbin).
void compareWithConvbin304(RinexEpochs& theirs, RinexEpochs& ours, const QString& systems, int minSatellites,
                         const QStringList& oursOnlyEpochs, const QStringList& leftOut) {
  const auto keep = [&](RinexEpochs& m) {
    for (auto it = m.begin(); it != m.end();) {
      it = systems.contains(it.key().second.at(0)) ? std::next(it) : m.erase(it);
    }
  };
  keep(theirs);
  keep(ours);
  QVERIFY2(theirs.size() >= minSatellites, qPrintable(QString::number(theirs.size())));
  const qint64 lastTheirs = theirs.isEmpty() ? 0 : theirs.lastKey().first;
  QStringList faults;
  for (auto it = theirs.cbegin(); it != theirs.cend(); ++it) {
    const QString where = epochText(it.key().first) + QLatin1Char(' ') + it.key().second;
    const auto mine = ours.constFind(it.key());
    if (inSpans(leftOut, it.key().first)) {
      if (mine != ours.cend()) faults << QStringLiteral("not left out ") + where;
      continue;
    }
    if (mine == ours.cend()) {
      if (it.key().first != lastTheirs) faults << QStringLiteral("missing ") + where;
      continue;
    }
    for (auto v = it->values.cbegin(); v != it->values.cend(); ++v) {
      const double tolerance = v.key().startsWith(QLatin1Char('S')) ? 0.126 : 0.0011;
      const double a = mine->values.value(v.key());
      if (!mine->values.contains(v.key()) || std::fabs(a - v.value()) > tolerance) {
        faults << QStringLiteral("%1 %2: ours %3 convbin %4").arg(where, v.key()).arg(a, 0, 'f', 4).arg(v.value(), 0, 'f', 4);
      }
    }
    for (auto v = mine->values.cbegin(); v != mine->values.cend(); ++v) {
      if (!it->values.contains(v.key())) {
        faults << QStringLiteral("%1 %2: ours %3, none from convbin").arg(where, v.key()).arg(v.value(), 0, 'f', 4);
      }
    }
  }
  for (auto it = ours.cbegin(); it != ours.cend(); ++it) {
    if (!theirs.contains(it.key()) && !oursOnlyEpochs.contains(epochText(it.key().first).mid(11, 8)) &&
        !inSpans(leftOut, it.key().first) &&
        it.key().first >= theirs.firstKey().first && it.key().first <= lastTheirs) {
      faults << QStringLiteral("extra ") + epochText(it.key().first) + QLatin1Char(' ') + it.key().second;
    }
  }
  if (!faults.isEmpty()) {
    QFAIL(qPrintable(QStringLiteral("%1 differences, first ones:\n").arg(faults.size()) +
                     faults.mid(0, 40).join(QLatin1Char('\n'))));
  }
}

class tst_rtcm3_convbin : public QObject {
  Q_OBJECT

private slots:
  void cleanup() { kvtClock::reset(); }

  void sameAsConvbin_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QDateTime>("reference");
    QTest::addColumn<int>("minEpochs");
    // Leading epochs that only this decoder finds: after a false preamble convbin drops the
    // whole length it announced, while the search here resumes one byte after it and so
    // finds the real frames inside that span.
    QTest::addColumn<int>("onlyOursAtStart");
    // GLONASS L2 C/A values that only this decoder gives: where a 1012 and a 1087 of one epoch
    // carry the same satellite, convbin keeps the 1012's L2 entry (empty when that message has
    // no L2 value) in front of the 1087's 2C signal; here the MSM's values stand.
    QTest::addColumn<bool>("legacyShadowsMsm");
    // Signal strength tolerance: convbin keeps MSM6/7 strengths at 0.25 dB-Hz, not 1/16.
    QTest::addColumn<double>("snrTolerance");
    // Epochs (hh:mm:ss) whose satellites this decoder gives beyond convbin's, each for a reason
    // told at its row.
    QTest::addColumn<QStringList>("oursOnlyEpochs");
    // Spans of epochs that this decoder leaves out and convbin gives: the first minute of a
    // station that takes the stream over from another one.
    QTest::addColumn<QStringList>("leftOut");
    // Reference dates of the captures (UTC); the decoder's clock is set to them.
    QTest::newRow("testglo GPS+GLO+SBAS")
        << "rtcm3/testglo.rtcm3" << QDateTime(QDate(2009, 12, 18), QTime(23, 7), Qt::UTC) << 180 << 0 << false << 0.0011 << QStringList() << QStringList();
    QTest::newRow("gpsd 2 GLONASS first")
        << "rtcm3/gpsd-rtcm3-2.log" << QDateTime(QDate(2011, 3, 1), QTime(5, 56), Qt::UTC) << 80 << 0 << false << 0.0011 << QStringList() << QStringList();
    QTest::newRow("gpsd 3 junk before first frame")
        << "rtcm3/gpsd-rtcm3-3.log" << QDateTime(QDate(2011, 3, 1), QTime(6, 0), Qt::UTC) << 166 << 63 << false << 0.0011 << QStringList() << QStringList();
    QTest::newRow("swift GLONASS day change")
        << "rtcm3/sn-glo_day_rollover.rtcm" << QDateTime(QDate(2017, 7, 28), QTime(21, 43), Qt::UTC)
        << 6 << 0 << false << 0.0011 << QStringList() << QStringList();
    // 20:38:17: its 1087 lies inside the span that convbin drops after a false preamble.
    QTest::newRow("gpsd MSM7 GPS+GLO+GAL+SBAS")
        << "rtcm3/gpsd-rtcm3.2.log" << QDateTime(QDate(2016, 4, 6), QTime(20, 38), Qt::UTC) << 24 << 0
        << false << 0.126 << QStringList{"20:38:17"} << QStringList();
    QTest::newRow("swift legacy and MSM7 in every epoch")
        << "rtcm3/sn-mixed-msm-legacy.rtcm" << QDateTime(QDate(2018, 5, 24), QTime(9, 3), Qt::UTC) << 34
        << 0 << true << 0.126 << QStringList() << QStringList();
    // One epoch whose GPS, GLONASS, Galileo and BeiDou MSM7 all lie 1 ms past the second.
    QTest::newRow("pygpsdata MSM7 1 ms past the second")
        << "rtcm3/pygpsdata-MIXED-RTCM3.log" << QDateTime(QDate(2018, 5, 22), QTime(8, 42), Qt::UTC) << 1 << 0
        << false << 0.126 << QStringList() << QStringList();
    // Each segment is another station: 175 (legacy), 1014 (MSM4) from 13:49:27, 59 (legacy)
    // from 13:51:36, 0 (MSM7) from 13:53:44 to the end, less than a minute. A new station
    // becomes the stream's after a minute of only its messages, so the first minute of each
    // is left out, and all of the last one.
    // 13:49:15: the stream switches to MSM after that epoch's 1004; the epoch is delivered
    // without GLONASS when the next one begins, where convbin drops it.
    QTest::newRow("swift legacy, MSM4, MSM7 segments of four stations")
        << "rtcm3/sn-switch-legacy-msm-legacy-msm.rtcm"
        << QDateTime(QDate(2018, 5, 23), QTime(13, 46), Qt::UTC) << 250 << 0 << false << 0.126
        << QStringList{"13:49:15"}
        << QStringList{"13:49:27-13:50:27", "13:51:36-13:52:36", "13:53:44-13:54:32"};
  }
  void sameAsConvbin() {
    QFETCH(QString, file);
    QFETCH(QDateTime, reference);
    QFETCH(int, minEpochs);
    QFETCH(int, onlyOursAtStart);
    QFETCH(bool, legacyShadowsMsm);
    QFETCH(double, snrTolerance);
    QFETCH(QStringList, oursOnlyEpochs);
    QFETCH(QStringList, leftOut);
    KVT_REQUIRE_DATA(path, file);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString obsPath = dir.filePath(QStringLiteral("out.obs"));
    QString error;
    QVERIFY2(convbinObservations(path, reference, QStringLiteral("2.11"), dir.path(), obsPath, error),
             qPrintable(error));

    RinexEpochs theirs;
    QVERIFY2(readRinexObs(obsPath, theirs, error), qPrintable(error));
    // Galileo, BeiDou and QZSS do not reach these records.
    for (auto it = theirs.begin(); it != theirs.end();) {
      const QChar sys = it.key().second.at(0);
      it = sys == QLatin1Char('G') || sys == QLatin1Char('R') || sys == QLatin1Char('S') ? std::next(it) : theirs.erase(it);
    }

    kvtClock::setFixed(reference);
    const RinexEpochs ours = decodeCapture(kvtTestData(file));

    QSet<qint64> epochs;
    for (auto it = ours.cbegin(); it != ours.cend(); ++it) {
      epochs.insert(it.key().first);
    }
    QVERIFY2(epochs.size() >= minEpochs, qPrintable(QString::number(epochs.size())));
    const qint64 lastTheirs = theirs.isEmpty() ? 0 : theirs.lastKey().first;

    QStringList faults;
    int shadowed = 0;
    int leftOutSeen = 0;
    for (auto it = theirs.cbegin(); it != theirs.cend(); ++it) {
      const QString where = epochText(it.key().first) + QLatin1Char(' ') + it.key().second;
      if (inSpans(leftOut, it.key().first)) {
        ++leftOutSeen;
        continue;
      }
      if (!ours.contains(it.key())) {
        // A capture ends inside its last epoch when the station sets the synchronous flag
        // on every message: that epoch completes only with the next one, never sent.
        if (it.key().first == lastTheirs && !epochs.contains(lastTheirs)) {
          continue;
        }
        faults << QStringLiteral("missing ") + where;
        continue;
      }
      const RinexObs& a = ours[it.key()];
      const RinexObs& b = it.value();
      for (const char* name : obsNames) {
        const double av = a.values.value(QLatin1String(name));
        const double bv = b.values.value(QLatin1String(name));  // blank fields are 0
        const bool strength = name[0] == 'S';
        if (legacyShadowsMsm && (name == QByteArray("C2") || name == QByteArray("S2")) &&
            it.key().second.startsWith(QLatin1Char('R')) && bv == 0 && av != 0) {
          ++shadowed;
          continue;
        }
        // convbin writes 3 decimals; the fields resolve 0.02 m, 0.0005 m and 0.25 dB-Hz.
        if (std::fabs(av - bv) > (strength ? snrTolerance : 0.0011)) {
          faults << QStringLiteral("%1 %2: ours %3 convbin %4")
                        .arg(where, QLatin1String(name))
                        .arg(av, 0, 'f', 4)
                        .arg(bv, 0, 'f', 4);
        }
      }
    }
    QList<qint64> sortedEpochs = epochs.values();
    std::sort(sortedEpochs.begin(), sortedEpochs.end());
    const qint64 firstShared = onlyOursAtStart < sortedEpochs.size() ? sortedEpochs[onlyOursAtStart] : 0;
    QVERIFY(theirs.isEmpty() || theirs.firstKey().first == firstShared);
    QSet<QString> oursOnlySeen;
    for (auto it = ours.cbegin(); it != ours.cend(); ++it) {
      const QString hms = epochText(it.key().first).mid(11, 8);
      if (inSpans(leftOut, it.key().first)) {
        faults << QStringLiteral("not left out ") + epochText(it.key().first) + QLatin1Char(' ') + it.key().second;
        continue;
      }
      if (!theirs.contains(it.key()) && oursOnlyEpochs.contains(hms)) {
        oursOnlySeen.insert(hms);
        continue;
      }
      if (!theirs.contains(it.key()) && it.key().first >= firstShared) {
        faults << QStringLiteral("extra ") + epochText(it.key().first) + QLatin1Char(' ') +
                      it.key().second;
      }
    }
    QCOMPARE(oursOnlySeen.size(), oursOnlyEpochs.size());
    QCOMPARE(leftOutSeen > 0, !leftOut.isEmpty());
    if (legacyShadowsMsm) {
      QVERIFY(shadowed > 0);
    }
    if (!faults.isEmpty()) {
      QFAIL(qPrintable(QStringLiteral("%1 differences, first ones:\n").arg(faults.size()) +
                       faults.mid(0, 200).join(QLatin1Char('\n'))));
    }
  }

  void fullObservationsAsConvbin304_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QDateTime>("reference");
    QTest::addColumn<QString>("systems");  // compared
    QTest::addColumn<int>("minSatellites");
    QTest::addColumn<QStringList>("oursOnlyEpochs");  // hh:mm:ss, reasons as in sameAsConvbin
    QTest::addColumn<QStringList>("leftOut");         // spans, as in sameAsConvbin
    QTest::newRow("gpsd MSM7 GPS+GLO+GAL+SBAS")
        << "rtcm3/gpsd-rtcm3.2.log" << QDateTime(QDate(2016, 4, 6), QTime(20, 38), Qt::UTC) << "GRES" << 500
        << QStringList{"20:38:17"} << QStringList();
    QTest::newRow("swift legacy, MSM4, MSM7 with Galileo, QZSS, BeiDou")
        << "rtcm3/sn-switch-legacy-msm-legacy-msm.rtcm" << QDateTime(QDate(2018, 5, 23), QTime(13, 46), Qt::UTC)
        << "GRESJC" << 4000 << QStringList{"13:49:15"}
        << QStringList{"13:49:27-13:50:27", "13:51:36-13:52:36", "13:53:44-13:54:32"};
    // convbin gives only the BeiDou part (see the note at its row in sameAsConvbin's data).
    QTest::newRow("GMSD7 BeiDou")
        << "rtcm3/GMSD7_20121014.rtcm3" << QDateTime(QDate(2012, 10, 13), QTime(23, 59), Qt::UTC) << "C" << 2000
        << QStringList() << QStringList();
    QTest::newRow("USCL00CHL0 MSM6/7 of six systems")
        << "rtcm3/pygpsdata-NTRIP-USCL00CHL0.log" << QDateTime(QDate(2024, 3, 13), QTime(16, 35), Qt::UTC)
        << "GRESJC" << 30 << QStringList() << QStringList();
  }
  void fullObservationsAsConvbin304() {
    QFETCH(QString, file);
    QFETCH(QDateTime, reference);
    QFETCH(QString, systems);
    QFETCH(int, minSatellites);
    QFETCH(QStringList, oursOnlyEpochs);
    QFETCH(QStringList, leftOut);
    KVT_REQUIRE_DATA(path, file);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString obsPath = dir.filePath(QStringLiteral("out.obs"));
    QString error;
    QVERIFY2(convbinObservations(path, reference, QStringLiteral("3.04"), dir.path(), obsPath, error),
             qPrintable(error));
    RinexEpochs theirs;
    QVERIFY2(readRinex3Obs(obsPath, theirs, error), qPrintable(error));
    kvtClock::setFixed(reference);
    RinexEpochs ours = decodeFull(kvtTestData(file));
    compareWithConvbin304(theirs, ours, systems, minSatellites, oursOnlyEpochs, leftOut);
  }

  // Format 2 of the synchronized outputs holds what the RINEX 3 file does: the same
  // captures, their full observations made into a stream's format 2 records and
  // synchronized into the ASCII file, read back line by line, against convbin's RINEX 3.04.
  void format2AsConvbin304_data() { fullObservationsAsConvbin304_data(); }
  void format2AsConvbin304() {
    QFETCH(QString, file);
    QFETCH(QDateTime, reference);
    QFETCH(QString, systems);
    QFETCH(int, minSatellites);
    QFETCH(QStringList, oursOnlyEpochs);
    QFETCH(QStringList, leftOut);
    KVT_REQUIRE_DATA(path, file);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString obsPath = dir.filePath(QStringLiteral("out.obs"));
    QString error;
    QVERIFY2(convbinObservations(path, reference, QStringLiteral("3.04"), dir.path(), obsPath, error),
             qPrintable(error));
    RinexEpochs theirs;
    QVERIFY2(readRinex3Obs(obsPath, theirs, error), qPrintable(error));
    kvtClock::setFixed(reference);
    const QString asciiPath = dir.filePath(QStringLiteral("sync.txt"));
    int lines = 0;
    RinexEpochs ours = synchronizedFormat2(kvtTestData(file), reference, asciiPath, &lines);
    QVERIFY(lines > 0);
    compareWithConvbin304(theirs, ours, systems, minSatellites, oursOnlyEpochs, leftOut);
  }

  // Above 1 Hz every GLONASS block has the time of its own epoch, tenths and all: the
  // stream's epochs, each with its GPS and GLONASS satellites once, as convbin has them.
  void highRateGlonassAsConvbin_data() {
    QTest::addColumn<bool>("msm");
    QTest::addColumn<int>("hz");
    QTest::newRow("1004 + 1012 at 2 Hz") << false << 2;
    QTest::newRow("1004 + 1012 at 5 Hz") << false << 5;
    QTest::newRow("1077 + 1087 at 2 Hz") << true << 2;
    QTest::newRow("1077 + 1087 at 5 Hz") << true << 5;
  }
  void highRateGlonassAsConvbin() {
    QFETCH(bool, msm);
    QFETCH(int, hz);
    const int seconds = 4;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString rtcmPath = dir.filePath(QStringLiteral("stream.rtcm3"));
    const QString obsPath = dir.filePath(QStringLiteral("out.obs"));
    const QByteArray bytes = highRateStream(msm, hz, seconds);
    {
      QFile f(rtcmPath);
      QVERIFY(f.open(QIODevice::WriteOnly));
      QCOMPARE(f.write(bytes), bytes.size());
    }
    QString error;
    QVERIFY2(runConvbin(QStringList{"-r", "rtcm3"} + convbinTime(highRateUtc) +
                            QStringList{"-v", "2.11", "-od", "-os", "-d", dir.path(), "-o", obsPath, rtcmPath},
                        error),
             qPrintable(error));
    RinexEpochs theirs;
    QVERIFY2(readRinexObs(obsPath, theirs, error), qPrintable(error));
    kvtClock::setFixed(highRateUtc);
    int records = 0;
    const RinexEpochs ours = decodeCapture(bytes, &records);
    QCOMPARE(records, ours.size());  // no satellite twice in an epoch
    QCOMPARE(ours.size(), hz * seconds * 4);
    QCOMPARE(theirs.size(), ours.size());
    QStringList faults;
    for (auto it = theirs.cbegin(); it != theirs.cend(); ++it) {
      const QString where = epochText(it.key().first) + QLatin1Char(' ') + it.key().second;
      const auto mine = ours.constFind(it.key());
      if (mine == ours.cend()) {
        faults << QStringLiteral("missing ") + where;
        continue;
      }
      for (const char* name : obsNames) {
        const double a = mine->values.value(QLatin1String(name));
        const double b = it->values.value(QLatin1String(name));
        if (std::fabs(a - b) > 0.0011) {
          faults << QStringLiteral("%1 %2: ours %3 convbin %4").arg(where, QLatin1String(name)).arg(a, 0, 'f', 4).arg(b, 0, 'f', 4);
        }
      }
    }
    if (!faults.isEmpty()) {
      QFAIL(qPrintable(QStringLiteral("%1 differences, first ones:\n").arg(faults.size()) +
                       faults.mid(0, 40).join(QLatin1Char('\n'))));
    }
    // Every epoch of the stream, tenths and all, holds both systems.
    QMap<qint64, QString> systems;
    for (auto it = ours.cbegin(); it != ours.cend(); ++it) systems[it.key().first] += it.key().second.at(0);
    QCOMPARE(systems.size(), hz * seconds);
    const qint64 first = 2317LL * 604800000 + highRateTow;
    for (int k = 0; k < hz * seconds; ++k) {
      const qint64 t = first + k * (1000 / hz);
      QCOMPARE(systems.value(t), QStringLiteral("GGRR"));
    }
  }

  // The station's position, antenna and receiver from 1005/1006, 1007/1008 and 1033, as
  // convbin puts them into its header.
  void stationFromStream_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QDateTime>("reference");
    QTest::newRow("gpsd 1006 1008 1033") << "rtcm3/gpsd-rtcm3-2.log" << QDateTime(QDate(2011, 3, 1), QTime(5, 56), Qt::UTC);
    QTest::newRow("USCL00CHL0 1005 1006 1007 1008 1033")
        << "rtcm3/pygpsdata-NTRIP-USCL00CHL0.log" << QDateTime(QDate(2024, 3, 13), QTime(16, 35), Qt::UTC);
    QTest::newRow("gpsd MSM7 1007 1008 1033") << "rtcm3/gpsd-rtcm3.2.log" << QDateTime(QDate(2016, 4, 6), QTime(20, 38), Qt::UTC);
  }
  void stationFromStream() {
    QFETCH(QString, file);
    QFETCH(QDateTime, reference);
    KVT_REQUIRE_DATA(path, file);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString obsPath = dir.filePath(QStringLiteral("out.obs"));
    QString error;
    QVERIFY2(runConvbin(QStringList{"-r", "rtcm3"} + convbinTime(reference) +
                            QStringList{"-v", "3.04", "-od", "-os", "-d", dir.path(), "-o", obsPath, path},
                        error),
             qPrintable(error));
    QFile f(obsPath);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QMap<QString, QString> header;
    for (const QByteArray& line : f.readAll().split('\n')) {
      header.insert(QString::fromLatin1(line.mid(60)).trimmed(), QString::fromLatin1(line.left(60)));
      if (line.mid(60).startsWith("END OF HEADER")) break;
    }
    kvtClock::setFixed(reference);
    RTCM3Decoder d;
    QByteArray bytes = kvtTestData(file);
    d.Decode(bytes.data(), bytes.size());
    qDeleteAll(d.obsList);
    const kvtStationInfo* st = d.stationInfo();
    QVERIFY(st != nullptr);
    const QString rec = header.value(QStringLiteral("REC # / TYPE / VERS"));
    QCOMPARE(QString::fromLatin1(st->receiverSerial), rec.mid(0, 20).trimmed());
    QCOMPARE(QString::fromLatin1(st->receiverType), rec.mid(20, 20).trimmed());
    QCOMPARE(QString::fromLatin1(st->receiverFirmware), rec.mid(40, 20).trimmed());
    const QString ant = header.value(QStringLiteral("ANT # / TYPE"));
    QCOMPARE(QString::fromLatin1(st->antennaSerial), ant.mid(0, 20).trimmed());
    QCOMPARE(QString::fromLatin1(st->antennaType), ant.mid(20, 20).trimmed());
    const QString xyz = header.value(QStringLiteral("APPROX POSITION XYZ"));
    const QString hen = header.value(QStringLiteral("ANTENNA: DELTA H/E/N"));
    if (st->hasPosition) {
      for (int k = 0; k < 3; ++k) {
        QVERIFY2(std::fabs(st->xyz[k] - xyz.mid(14 * k, 14).toDouble()) < 0.00006, qPrintable(xyz));
      }
      QVERIFY2(std::fabs(st->antennaHeight - hen.mid(0, 14).toDouble()) < 0.00006, qPrintable(hen));
    } else {
      // Without 1005/1006 convbin computes an approximate position from the observations
      // and navigation messages; the stream itself told none.
      QVERIFY(file.contains(QLatin1String("gpsd-rtcm3.2")));
    }
  }

  // The navigation files of the decoded ephemerides, as the stream's writers make them,
  // record by record against convbin's of the same bytes: every record of the systems
  // compared present once, every value equal to the 12 digits both write.
  void navigationAsConvbin_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QDateTime>("reference");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("systems");  // compared with convbin
    QTest::addColumn<int>("minRecords");
    const QDateTime testglo(QDate(2009, 12, 18), QTime(23, 7), Qt::UTC);
    const QDateTime gmsd(QDate(2012, 10, 13), QTime(23, 59), Qt::UTC);
    const QDateTime gpsd(QDate(2016, 4, 6), QTime(20, 38), Qt::UTC);
    const QDateTime uscl(QDate(2024, 3, 13), QTime(16, 35), Qt::UTC);
    QTest::newRow("testglo 3.04") << "rtcm3/testglo.rtcm3" << testglo << 3 << "GR" << 10;
    QTest::newRow("testglo 2.11") << "rtcm3/testglo.rtcm3" << testglo << 2 << "GR" << 10;
    // Across the GPS week end.
    QTest::newRow("GMSD7 3.04") << "rtcm3/GMSD7_20121014.rtcm3" << gmsd << 3 << "GR" << 10;
    QTest::newRow("GMSD7 2.11") << "rtcm3/GMSD7_20121014.rtcm3" << gmsd << 2 << "GR" << 10;
    // convbin dates this capture's BeiDou records decades off: BeiDou is checked against its
    // message fields in the decoder's tests.
    QTest::newRow("gpsd 3.04 with Galileo F/NAV, I/NAV, QZSS") << "rtcm3/gpsd-rtcm3.2.log" << gpsd << 3 << "GREJ" << 30;
    QTest::newRow("gpsd 2.11") << "rtcm3/gpsd-rtcm3.2.log" << gpsd << 2 << "GR" << 20;
    QTest::newRow("USCL00CHL0 3.04 five systems") << "rtcm3/pygpsdata-NTRIP-USCL00CHL0.log" << uscl << 3 << "GRECJ" << 4;
    QTest::newRow("USCL00CHL0 2.11") << "rtcm3/pygpsdata-NTRIP-USCL00CHL0.log" << uscl << 2 << "GR" << 2;
  }
  void navigationAsConvbin() {
    QFETCH(QString, file);
    QFETCH(QDateTime, reference);
    QFETCH(int, version);
    QFETCH(QString, systems);
    QFETCH(int, minRecords);
    KVT_REQUIRE_DATA(path, file);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString error;
    const QString gpsNav = dir.filePath(QStringLiteral("convbin.nav"));
    const QString gloNav = dir.filePath(QStringLiteral("convbin.gnav"));
    QStringList args{"-r", "rtcm3"};
    args << convbinTime(reference) << "-v" << (version == 3 ? "3.04" : "2.11") << "-d" << dir.path() << "-o"
         << dir.filePath(QStringLiteral("convbin.obs")) << "-n" << gpsNav;
    if (version == 2) args << "-g" << gloNav;
    args << path;
    QVERIFY2(runConvbin(args, error), qPrintable(error));
    QMap<QString, RinexNavRecord> theirs;
    QVERIFY2(readRinexNav(gpsNav, theirs, error), qPrintable(error));
    if (version == 2) QVERIFY2(readRinexNav(gloNav, theirs, error), qPrintable(error));

    // Ours: the decoder's ephemerides through the stream's navigation writers.
    const QString rinexDir = dir.filePath(QStringLiteral("kvt"));
    {
      kvtSettings settings;
      settings.clear();
      settings.setValue(QStringLiteral("rnxPath"), rinexDir);
      settings.setValue(QStringLiteral("rnxIntr"), QStringLiteral("1 day"));
      settings.sync();
    }
    kvtClock::setFixed(reference);
    RTCM3Decoder decoder;
    QByteArray bytes = kvtTestData(file);
    decoder.Decode(bytes.data(), bytes.size());
    qDeleteAll(decoder.obsList);
    QVERIFY(!decoder.ephemerides.isEmpty());
    {
      const QUrl mountPoint(QStringLiteral("http://127.0.0.1:9/TEST0"));
      kvtRinexNav mixed("TEST0", mountPoint, "RTCM_3", version, 'N');
      std::unique_ptr<kvtRinexNav> glonass;
      if (version == 2) glonass = std::make_unique<kvtRinexNav>("TEST0", mountPoint, "RTCM_3", version, 'G');
      for (const kvtEphemeris& e : std::as_const(decoder.ephemerides)) {
        mixed.add(e);
        if (glonass) glonass->add(e);
      }
      mixed.finish();
      if (glonass) glonass->finish();
    }
    const QStringList names = QDir(rinexDir).entryList(QDir::Files);
    QMap<QString, RinexNavRecord> ours;
    int files = 0;
    for (const QString& name : names) {
      const bool nav = version == 3 ? name.endsWith(QLatin1String("_MN.rnx"))
                                    : (name.endsWith(QLatin1Char('N')) || name.endsWith(QLatin1Char('G')));
      if (!nav) continue;
      ++files;
      QMap<QString, RinexNavRecord> one;
      int duplicates = 0;
      QVERIFY2(readRinexNav(QDir(rinexDir).filePath(name), one, error, &duplicates), qPrintable(error));
      QCOMPARE(duplicates, 0);  // each ephemeris once per file
      for (auto it = one.cbegin(); it != one.cend(); ++it) ours.insert(it.key(), it.value());
    }
    QVERIFY2(files >= (version == 2 ? 2 : 1), qPrintable(names.join(QLatin1Char(' '))));

    QStringList faults;
    int compared = 0;
    for (auto it = theirs.cbegin(); it != theirs.cend(); ++it) {
      if (!systems.contains(it.key().at(0))) continue;
      const auto mine = ours.constFind(it.key());
      if (mine == ours.cend()) {
        faults << QStringLiteral("missing ") + it.key();
        continue;
      }
      ++compared;
      const bool glonass = it.key().startsWith(QLatin1Char('R'));
      for (int k = 0; k < it->values.size(); ++k) {
        // The transmission time is not in the messages: each writer puts its own time.
        if (!glonass && k == 3 + 4 * 6) continue;
        const double a = mine->values.value(k);
        const double b = it->values.value(k);
        if (std::fabs(a - b) > 1e-11 * std::max(std::fabs(a), std::fabs(b)) + 1e-25) {
          faults << QStringLiteral("%1 value %2: ours %3 convbin %4").arg(it.key()).arg(k).arg(a, 0, 'g', 13).arg(b, 0, 'g', 13);
        }
      }
    }
    for (auto it = ours.cbegin(); it != ours.cend(); ++it) {
      if (systems.contains(it.key().at(0)) && !theirs.contains(it.key())) faults << QStringLiteral("extra ") + it.key();
    }
    QVERIFY2(compared >= minRecords, qPrintable(QString::number(compared)));
    if (!faults.isEmpty()) {
      QFAIL(qPrintable(QStringLiteral("%1 differences, first ones:\n").arg(faults.size()) +
                       faults.mid(0, 40).join(QLatin1Char('\n'))));
    }
  }

  // A processing engine takes KVT's files as they are: RTKLIB's single-point positions from
  // KVT's RINEX 3.04 observation and navigation files equal those from convbin's pair.
  void positionsAsConvbin_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QDateTime>("reference");
    QTest::addColumn<int>("minPositions");
    QTest::newRow("testglo GPS+GLONASS") << "rtcm3/testglo.rtcm3" << QDateTime(QDate(2009, 12, 18), QTime(23, 7), Qt::UTC)
                                         << 150;
    QTest::newRow("gpsd MSM7 with Galileo, QZSS, BeiDou ephemerides")
        << "rtcm3/gpsd-rtcm3.2.log" << QDateTime(QDate(2016, 4, 6), QTime(20, 38), Qt::UTC) << 15;
  }
  void positionsAsConvbin() {
    QFETCH(QString, file);
    QFETCH(QDateTime, reference);
    QFETCH(int, minPositions);
    KVT_REQUIRE_DATA(path, file);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString error;
    const QString obs = dir.filePath(QStringLiteral("convbin.obs"));
    const QString nav = dir.filePath(QStringLiteral("convbin.nav"));
    QVERIFY2(runConvbin(QStringList{"-r", "rtcm3"} + convbinTime(reference) +
                            QStringList{"-v", "3.04", "-od", "-os", "-d", dir.path(), "-o", obs, "-n", nav, path},
                        error),
             qPrintable(error));
    const QMap<QString, QVector<double>> theirs =
        positions({obs, nav}, dir.filePath(QStringLiteral("convbin.pos")), error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(theirs.size() >= minPositions, qPrintable(QString::number(theirs.size())));

    const QString rinexDir = dir.filePath(QStringLiteral("kvt"));
    {
      kvtSettings settings;
      settings.clear();
      settings.setValue(QStringLiteral("rnxPath"), rinexDir);
      settings.setValue(QStringLiteral("rnxIntr"), QStringLiteral("1 day"));
      settings.setValue(QStringLiteral("rnxVersion"), 3);
      settings.sync();
    }
    kvtClock::setFixed(reference);
    RTCM3Decoder decoder;
    decoder.setFullObservations(true);
    QByteArray bytes = kvtTestData(file);
    decoder.Decode(bytes.data(), bytes.size());
    qDeleteAll(decoder.obsList);
    {
      const QUrl mountPoint(QStringLiteral("http://127.0.0.1:9/TEST0"));
      kvtRinex3 observations("TEST0", mountPoint, "RTCM_3", "0", "0", "no");
      for (kvtSatObs* full : std::as_const(decoder.satObsList)) {
        observations.add(full);
        for (int i = 0; i < 6000 && observations.waitingForSkeleton(); ++i) {
          QThread::msleep(5);
          observations.writeDue();
        }
      }
      observations.finish();
      kvtRinexNav navigation("TEST0", mountPoint, "RTCM_3", 3, 'N');
      for (const kvtEphemeris& e : std::as_const(decoder.ephemerides)) navigation.add(e);
      navigation.finish();
    }
    QStringList ours = QDir(rinexDir).entryList({QStringLiteral("*_MO.rnx")}, QDir::Files, QDir::Name);
    QCOMPARE(ours.size(), 1);
    QStringList files{QDir(rinexDir).filePath(ours.first())};
    for (const QString& n : QDir(rinexDir).entryList({QStringLiteral("*_MN.rnx")}, QDir::Files, QDir::Name)) {
      files << QDir(rinexDir).filePath(n);
    }
    QVERIFY(files.size() >= 2);
    const QMap<QString, QVector<double>> mine = positions(files, dir.filePath(QStringLiteral("kvt.pos")), error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QStringList faults;
    for (auto it = theirs.cbegin(); it != theirs.cend(); ++it) {
      const auto m = mine.constFind(it.key());
      if (m == mine.cend()) {
        faults << QStringLiteral("no position at ") + it.key();
        continue;
      }
      for (int k = 0; k < 3; ++k) {
        if (std::fabs(m->at(k) - it->at(k)) > 0.001) {
          faults << QStringLiteral("%1 axis %2: ours %3 convbin %4").arg(it.key()).arg(k).arg(m->at(k), 0, 'f', 4).arg(it->at(k), 0, 'f', 4);
        }
      }
    }
    if (!faults.isEmpty()) {
      QFAIL(qPrintable(QStringLiteral("%1 differences, first ones:\n").arg(faults.size()) +
                       faults.mid(0, 20).join(QLatin1Char('\n'))));
    }
  }
};

QTEST_GUILESS_MAIN(tst_rtcm3_convbin)
#include "tst_rtcm3_convbin.moc"
