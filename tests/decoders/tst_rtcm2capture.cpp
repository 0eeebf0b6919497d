// Real RTCM 2 captures: decoded the same whole, byte by byte and in random splits, and equal
// to RTKLIB convbin's decoding (ranges and epochs exactly, phases modulo 2^23 cycles, since
// convbin leaves the phase ambiguity unresolved).

#include "core/kvtclock.h"
#include "decoders/RTCM2Decoder.h"
#include "support/rinexobs.h"
#include "support/testdata.h"

#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>

namespace {

constexpr double A = 8388608.0;  // 2^23 cycles

// One delivered observation copied by value, so it outlives the decoder's own object. A range or
// phase of 0 means that the signal is absent.
struct Rec {
  int week = 0;
  double secs = 0;
  char sys = 'G';
  int num = 0;
  double C1 = 0, P1 = 0, P2 = 0, L1 = 0, L2 = 0;
  // Doubles are compared exactly, without a tolerance, because the way a stream is cut into blocks
  // must not change a single bit of the result.
  bool operator==(const Rec& o) const {
    return week == o.week && secs == o.secs && sys == o.sys && num == o.num && C1 == o.C1 &&
           P1 == o.P1 && P2 == o.P2 && L1 == o.L1 && L2 == o.L2;
  }
};

using Key = QString;  // "week secs Gnn"
// Both decoders' records are matched through this text, so both sides must build it here. Week
// 1562, second 515545, GPS satellite 3 gives "1562 515545.0 G03"; times are thus matched to 0.1 s.
Key keyOf(int week, double secs, char sys, int num) {
  return QStringLiteral("%1 %2 %3%4").arg(week).arg(secs, 0, 'f', 1).arg(QChar::fromLatin1(sys)).arg(num, 2, 10, QChar(u'0'));
}

// Runs one fresh decoder over the whole stream, so state left by one block carries into the next.
// The sizes are used cyclically and must be positive, since a 0 would stop pos from advancing; an
// empty list means one single block.
QVector<Rec> decodeInBlocks(const QByteArray& bytes, const QVector<int>& sizes) {
  RTCM2Decoder d;
  QVector<Rec> out;
  // Decode gets a writable pointer, so it works on a copy and the caller's bytes stay the same for
  // the next run.
  QByteArray copy = bytes;
  int pos = 0;
  int k = 0;
  while (pos < copy.size()) {
    const int n = sizes.isEmpty() ? int(copy.size()) : qMin(sizes[k++ % sizes.size()], int(copy.size()) - pos);
    d.Decode(copy.data() + pos, n);
    pos += n;
    // The records are taken after each call, in the order of delivery. They are deleted here, and
    // the list is cleared below so that no dangling pointer is read in the next round.
    for (Observation* o : d.obsList) {
      out.push_back({o->GPSWeek, o->GPSWeeks, o->satSys, o->satNum, o->C1, o->P1, o->P2, o->L1, o->L2});
      delete o;
    }
    d.obsList.clear();
  }
  return out;
}

// convbin's RINEX 3 observations: per record C1 (or P1), P2, L1, L2 as far as present.
struct CbRec {
  double C1 = 0, P1 = 0, P2 = 0, L1 = 0, L2 = 0;
};

// Reads the header first, to learn which column holds which signal, then the epoch lines and the
// satellite lines below them. Returns false with a text in error if the file can't be opened or
// holds no satellite record.
bool readConvbin(const QString& path, QMap<Key, CbRec>& recs, QString& error) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("no convbin output");
    return false;
  }
  QMap<QChar, QStringList> types;
  bool inHeader = true;
  int week = 0;
  double secs = 0;
  while (!f.atEnd()) {
    const QString line = QString::fromLatin1(f.readLine()).remove(u'\n');
    if (inHeader) {
      if (line.mid(60).startsWith(QLatin1String("SYS / # / OBS TYPES"))) {
        // The order of the codes matters: the code at index k names the value in column group k of
        // that system's satellite lines.
        types[line[0]] = line.mid(7, 53).split(u' ', Qt::SkipEmptyParts);
      } else if (line.mid(60).startsWith(QLatin1String("END OF HEADER"))) {
        inHeader = false;
      }
      continue;
    }
    if (line.startsWith(u'>')) {
      const QStringList f6 = line.mid(1).split(u' ', Qt::SkipEmptyParts);
      const QDateTime t(QDate(f6[0].toInt(), f6[1].toInt(), f6[2].toInt()),
                        QTime(f6[3].toInt(), f6[4].toInt()), Qt::UTC);
      // Plain calendar seconds since the start of GPS week 0, with no leap seconds added.
      // 2009-12-18 23:12:00 gives week 1562 and second 515520.
      const qint64 s = QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).secsTo(t);
      week = int(s / 604800);
      // The seconds field is added only here because it may have a fraction, which the integer
      // division into weeks can't carry.
      secs = double(s % 604800) + f6[5].toDouble();
      continue;
    }
    // An empty line gives a null character, which is not a key of types and is skipped with the
    // lines of unlisted systems.
    const QChar sys = line.isEmpty() ? QChar() : line[0];
    if (!types.contains(sys)) continue;
    CbRec r;
    const QStringList& t = types[sys];
    for (int k = 0; k < t.size(); ++k) {
      // Each value takes 14 characters plus 2 for flags, after the 3-character satellite name, so
      // k = 1 starts at column 19. A blank field converts to 0, which marks the signal as absent.
      const double v = line.mid(3 + 16 * k, 14).trimmed().toDouble();
      if (t[k] == QLatin1String("C1C")) r.C1 = v;
      else if (t[k] == QLatin1String("C1P") || t[k] == QLatin1String("C1W")) r.P1 = v;
      else if (t[k].startsWith(QLatin1String("C2"))) r.P2 = v;
      else if (t[k].startsWith(QLatin1String("L1"))) r.L1 = v;
      else if (t[k].startsWith(QLatin1String("L2"))) r.L2 = v;
    }
    recs.insert(keyOf(week, secs, sys.toLatin1(), line.mid(1, 2).toInt()), r);
  }
  if (recs.isEmpty()) error = QStringLiteral("convbin decoded nothing");
  return !recs.isEmpty();
}

// A phase must be absent on both sides or on neither; otherwise the two may differ by whole
// multiples of A.
bool samePhase(double ours, double theirs) {
  if ((ours == 0) != (theirs == 0)) return false;
  const double d = std::fmod(std::fabs(ours - theirs), A);
  // The remainder can fall just below A as well as just above 0, so the nearer end counts: A -
  // 0.0004 is a difference of 0.0004 cycles.
  return qMin(d, A - d) < 0.001;
}

}  // namespace

class TestRtcm2Capture : public QObject {
  Q_OBJECT

private slots:
  // Runs after each data row, also a failed one, so the fixed clock does not leak into the next.
  void cleanup() { kvtClock::reset(); }
  void capture_data();
  void capture();
};

// The reference is a time near the capture. It is needed because the messages give the time only
// within the hour; both decoders get the same one.
void TestRtcm2Capture::capture_data() {
  QTest::addColumn<QString>("file");
  QTest::addColumn<QDateTime>("reference");
  QTest::addColumn<int>("epochs");
  QTest::addColumn<bool>("glonass");

  QTest::newRow("testglo: receiver log with text, GPS and GLONASS")
      << "rtcm2/testglo.rtcm2" << QDateTime(QDate(2009, 12, 18), QTime(23, 12, 0), Qt::UTC) << 186 << true;
  QTest::newRow("bend: GPS only, text header")
      << "rtcm2/gpsd-rtcm2.bend.log" << QDateTime(QDate(2020, 1, 13), QTime(23, 49, 0), Qt::UTC) << 28 << false;
}

void TestRtcm2Capture::capture() {
  QFETCH(QString, file);
  QFETCH(QDateTime, reference);
  QFETCH(int, epochs);
  QFETCH(bool, glonass);

  KVT_REQUIRE_DATA(path, file);
  QFile in(path);
  QVERIFY(in.open(QIODevice::ReadOnly));
  const QByteArray bytes = in.readAll();

  // The clock must be fixed before any decoding, since the decoder takes week and hour from it.
  kvtClock::setFixed(reference);
  const QVector<Rec> whole = decodeInBlocks(bytes, {});
  QVERIFY(!whole.isEmpty());
  QCOMPARE(decodeInBlocks(bytes, {1}), whole);
  for (quint32 seed : {1u, 2u, 3u}) {
    QRandomGenerator rng(seed);
    QVector<int> sizes;
    // Block sizes run from 1 to 700 bytes, and the fixed seeds make a failing split repeatable.
    for (int k = 0; k < 500; ++k) sizes << 1 + int(rng.bounded(700));
    QVERIFY2(decodeInBlocks(bytes, sizes) == whole, qPrintable(QStringLiteral("seed %1").arg(seed)));
  }

  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString out = dir.filePath(QStringLiteral("out.obs"));
  QString error;
  QVERIFY2(runConvbin(QStringList{QStringLiteral("-r"), QStringLiteral("rtcm2")} + convbinTime(reference) +
                          QStringList{path, QStringLiteral("-o"), out},
                      error, 60000, dir.path()),
           qPrintable(error));
  QMap<Key, CbRec> theirs;
  QVERIFY2(readConvbin(out, theirs, error), qPrintable(error));

  QMap<Key, Rec> ours;
  QSet<QString> ourEpochs;
  for (const Rec& r : whole) {
    ours.insert(keyOf(r.week, r.secs, r.sys, r.num), r);
    // The satellite part is a dummy that section() cuts off, leaving "week secs", so that all
    // satellites of an epoch fall into one set entry.
    ourEpochs.insert(keyOf(r.week, r.secs, 'G', 0).section(u' ', 0, 1));
  }
  QCOMPARE(ours.size(), whole.size());  // no satellite twice in an epoch
  QSet<QString> theirEpochs;
  for (auto it = theirs.cbegin(); it != theirs.cend(); ++it) theirEpochs.insert(it.key().section(u' ', 0, 1));
  QCOMPARE(ourEpochs, theirEpochs);
  QCOMPARE(int(ourEpochs.size()), epochs);

  const QString firstEpoch = keyOf(whole.first().week, whole.first().secs, 'G', 0).section(u' ', 0, 1);
  bool sawGlonass = false;
  for (auto it = theirs.cbegin(); it != theirs.cend(); ++it) {
    const QString& key = it.key();
    const CbRec& c = it.value();
    if (!ours.contains(key)) {
      // Until the first GLONASS message, epochs are complete with their GPS parts: the
      // GLONASS satellites of the stream's first epoch are not delivered.
      QVERIFY2(key.section(u' ', 2).startsWith(u'R') && key.startsWith(firstEpoch), qPrintable(key));
      continue;
    }
    const Rec& r = ours[key];
    sawGlonass = sawGlonass || r.sys == 'R';
    // The limit is half a unit of the third decimal, the last one RINEX prints.
    QVERIFY2(qAbs(r.C1 - c.C1) < 0.0005 && qAbs(r.P1 - c.P1) < 0.0005 && qAbs(r.P2 - c.P2) < 0.0005,
             qPrintable(key));
    QVERIFY2(samePhase(r.L1, c.L1) && samePhase(r.L2, c.L2), qPrintable(key));
    // Resolved: within half an ambiguity interval of the range in cycles.
    const double range = r.C1 != 0 ? r.C1 : r.P1;
    // samePhase accepts any multiple of A, so a wrongly chosen multiple shows up only here. For
    // 20000000 m, or 105100709.37 cycles, a sent phase of 0 belongs at 13 * A = 109051904, which
    // is 3951194.63 cycles away and below A / 2 = 4194304.
    if (r.L1 != 0) QVERIFY2(qAbs(r.L1 - range / t_CST::lambda1) <= A / 2, qPrintable(key));
    if (r.L2 != 0) QVERIFY2(qAbs(r.L2 - range / t_CST::lambda2) <= A / 2, qPrintable(key));
  }
  // The loop above finds records that are missing in ours; this one finds those that convbin does
  // not have.
  for (auto it = ours.cbegin(); it != ours.cend(); ++it) QVERIFY2(theirs.contains(it.key()), qPrintable(it.key()));
  QCOMPARE(sawGlonass, glonass);
}

QTEST_GUILESS_MAIN(TestRtcm2Capture)
#include "tst_rtcm2capture.moc"
