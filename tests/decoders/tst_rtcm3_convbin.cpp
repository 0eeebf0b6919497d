// Cross-check of the RTCM 3 decoder against RTKLIB convbin, an independent decoder: every
// epoch, satellite and observable of a capture must agree within the message resolution.
#include "app/kvtclock.h"
#include "decoders/RTCM3Decoder.h"
#include "support/testdata.h"

#include <QDateTime>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>

#include <cmath>

namespace {

const char* const obsNames[8] = {"C1", "C2", "P1", "P2", "L1", "L2", "S1", "S2"};

struct SatObs {
  double v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

// (ms since the GPS origin, "G05") -> observables.
using EpochSats = QMap<QPair<qint64, QString>, SatObs>;

qint64 gpsOriginMs() {
  return QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
}

QString satName(char sys, int num) {
  return QStringLiteral("%1%2").arg(QChar(sys)).arg(num, 2, 10, QChar('0'));
}

// Reads a RINEX 2.11 observation file as convbin writes it.
bool readRinex(const QString& path, EpochSats& out, QString& error) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
    error = QStringLiteral("cannot open ") + path;
    return false;
  }
  QStringList lines;
  while (!f.atEnd()) {
    lines << QString::fromLatin1(f.readLine()).remove('\n');
  }
  QStringList types;
  int i = 0;
  for (; i < lines.size(); ++i) {
    const QString& l = lines[i];
    if (l.mid(60).startsWith(QLatin1String("# / TYPES OF OBSERV"))) {
      for (int k = 0; k < 9; ++k) {
        const QString t = l.mid(6 + 6 * k, 6).trimmed();
        if (!t.isEmpty()) {
          types << t;
        }
      }
    }
    if (l.mid(60).startsWith(QLatin1String("END OF HEADER"))) {
      ++i;
      break;
    }
  }
  if (types.isEmpty()) {
    error = QStringLiteral("no observation types in ") + path;
    return false;
  }
  while (i < lines.size()) {
    const QString head = lines[i++];
    const int flag = head.mid(28, 1).toInt();
    const int n = head.mid(29, 3).toInt();
    if (flag > 1) {
      i += n;  // event records
      continue;
    }
    int yy = head.mid(1, 2).toInt();
    const QDate date(yy < 80 ? 2000 + yy : 1900 + yy, head.mid(4, 2).toInt(), head.mid(7, 2).toInt());
    const double sec = head.mid(15, 11).toDouble();
    const QDateTime t(date, QTime(head.mid(10, 2).toInt(), head.mid(13, 2).toInt()), Qt::UTC);
    const qint64 ms = t.toMSecsSinceEpoch() - gpsOriginMs() + std::llround(sec * 1000.0);
    QStringList sats;
    QString satLine = head;
    for (int k = 0; k < n; ++k) {
      if (k > 0 && k % 12 == 0) {
        satLine = lines[i++];
      }
      sats << satLine.mid(32 + 3 * (k % 12), 3).replace(' ', '0');
    }
    const int linesPerSat = (types.size() + 4) / 5;
    for (const QString& sat : sats) {
      SatObs o;
      for (int li = 0; li < linesPerSat; ++li) {
        const QString l = lines[i++];
        for (int k = 0; k < 5 && li * 5 + k < types.size(); ++k) {
          const QString field = l.mid(16 * k, 14).trimmed();
          const int idx = QStringList({"C1", "C2", "P1", "P2", "L1", "L2", "S1", "S2"})
                              .indexOf(types[li * 5 + k]);
          if (idx >= 0 && !field.isEmpty()) {
            o.v[idx] = field.toDouble();
          }
        }
      }
      out.insert(qMakePair(ms, sat), o);
    }
  }
  return true;
}

EpochSats decodeCapture(const QByteArray& bytes) {
  RTCM3Decoder decoder;
  QByteArray copy = bytes;
  decoder.Decode(copy.data(), copy.size());
  EpochSats out;
  for (Observation* obs : decoder.obsList) {
    SatObs o;
    const double v[8] = {obs->C1, obs->C2, obs->P1, obs->P2, obs->L1, obs->L2, obs->S1, obs->S2};
    std::copy(v, v + 8, o.v);
    const qint64 ms = static_cast<qint64>(obs->GPSWeek) * 604800000LL +
                      std::llround(obs->GPSWeeks * 1000.0);
    out.insert(qMakePair(ms, satName(obs->satSys, obs->satNum)), o);
    delete obs;
  }
  return out;
}

QString epochText(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms + gpsOriginMs(), Qt::UTC)
      .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
}

}  // namespace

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
    // Reference dates of the captures (UTC); the decoder's clock is set to them.
    QTest::newRow("testglo GPS+GLO+SBAS")
        << "rtcm3/testglo.rtcm3" << QDateTime(QDate(2009, 12, 18), QTime(23, 7), Qt::UTC) << 180 << 0;
    QTest::newRow("gpsd 2 GLONASS first")
        << "rtcm3/gpsd-rtcm3-2.log" << QDateTime(QDate(2011, 3, 1), QTime(5, 56), Qt::UTC) << 80 << 0;
    QTest::newRow("gpsd 3 junk before first frame")
        << "rtcm3/gpsd-rtcm3-3.log" << QDateTime(QDate(2011, 3, 1), QTime(6, 0), Qt::UTC) << 166 << 63;
    QTest::newRow("swift GLONASS day change")
        << "rtcm3/sn-glo_day_rollover.rtcm" << QDateTime(QDate(2017, 7, 28), QTime(21, 43), Qt::UTC)
        << 6 << 0;
  }
  void sameAsConvbin() {
    QFETCH(QString, file);
    QFETCH(QDateTime, reference);
    QFETCH(int, minEpochs);
    QFETCH(int, onlyOursAtStart);
    const QString path = kvtTestDataPath(file);
    if (path.isEmpty()) {
      QFAIL(qPrintable(QStringLiteral("test data missing: ../shared/data/") + file));
    }
    const QString convbin = QStandardPaths::findExecutable(QStringLiteral("convbin"));
    if (convbin.isEmpty()) {
      QFAIL("convbin (Debian package rtklib) is not installed");
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString obsPath = dir.filePath(QStringLiteral("out.obs"));
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // -r: the captures' names do not all tell their format; -tr: their week.
    p.start(convbin, {QStringLiteral("-r"), QStringLiteral("rtcm3"), QStringLiteral("-tr"),
                      reference.toString(QStringLiteral("yyyy/MM/dd")),
                      reference.toString(QStringLiteral("hh:mm:ss")), QStringLiteral("-v"),
                      QStringLiteral("2.11"), QStringLiteral("-od"), QStringLiteral("-os"),
                      QStringLiteral("-d"), dir.path(), QStringLiteral("-o"), obsPath, path});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 0);

    EpochSats theirs;
    QString error;
    QVERIFY2(readRinex(obsPath, theirs, error), qPrintable(error));

    kvtClock::setFixed(reference);
    const EpochSats ours = decodeCapture(kvtTestData(file));

    QSet<qint64> epochs;
    for (auto it = ours.cbegin(); it != ours.cend(); ++it) {
      epochs.insert(it.key().first);
    }
    QVERIFY2(epochs.size() >= minEpochs, qPrintable(QString::number(epochs.size())));
    const qint64 lastTheirs = theirs.isEmpty() ? 0 : theirs.lastKey().first;

    QStringList faults;
    for (auto it = theirs.cbegin(); it != theirs.cend(); ++it) {
      const QString where = epochText(it.key().first) + QLatin1Char(' ') + it.key().second;
      if (!ours.contains(it.key())) {
        // A capture ends inside its last epoch when the station sets the synchronous flag
        // on every message: that epoch completes only with the next one, never sent.
        if (it.key().first == lastTheirs && !epochs.contains(lastTheirs)) {
          continue;
        }
        faults << QStringLiteral("missing ") + where;
        continue;
      }
      const SatObs& a = ours[it.key()];
      const SatObs& b = it.value();
      for (int k = 0; k < 8; ++k) {
        // convbin writes 3 decimals; the fields resolve 0.02 m, 0.0005 m and 0.25 dB-Hz.
        if (std::fabs(a.v[k] - b.v[k]) > 0.0011) {
          faults << QStringLiteral("%1 %2: ours %3 convbin %4")
                        .arg(where, QLatin1String(obsNames[k]))
                        .arg(a.v[k], 0, 'f', 4)
                        .arg(b.v[k], 0, 'f', 4);
        }
      }
    }
    QList<qint64> sortedEpochs = epochs.values();
    std::sort(sortedEpochs.begin(), sortedEpochs.end());
    const qint64 firstShared = onlyOursAtStart < sortedEpochs.size() ? sortedEpochs[onlyOursAtStart] : 0;
    QVERIFY(theirs.isEmpty() || theirs.firstKey().first == firstShared);
    for (auto it = ours.cbegin(); it != ours.cend(); ++it) {
      if (!theirs.contains(it.key()) && it.key().first >= firstShared) {
        faults << QStringLiteral("extra ") + epochText(it.key().first) + QLatin1Char(' ') +
                      it.key().second;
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
