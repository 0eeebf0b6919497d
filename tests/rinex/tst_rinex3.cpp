// RINEX 3.04 observation data from full observations: long file names, a file from an MSM7
// capture that holds every decoded signal, and RTKLIB rnx2rtkp positions from it equal to
// those from convbin's file of the same bytes.
#include "app/kvtclock.h"
#include "decoders/RTCM3Decoder.h"
#include "rinex/kvtrinex3.h"
#include "support/rinexobs.h"
#include "support/testdata.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

namespace {

// The capture's full observations, epoch by epoch in the order decoded.
std::vector<std::vector<kvtSatObs*>> decodeEpochs(const QByteArray& bytes) {
  RTCM3Decoder d;
  d.setFullObservations(true);
  QByteArray copy = bytes;
  d.Decode(copy.data(), copy.size());
  std::vector<std::vector<kvtSatObs*>> epochs;
  for (kvtSatObs* o : d.satObsList) {
    if (epochs.empty() || epochs.back().front()->GPSWeeks != o->GPSWeeks) epochs.emplace_back();
    epochs.back().push_back(o);
  }
  qDeleteAll(d.obsList);
  return epochs;
}

QByteArray writeFile(const std::vector<std::vector<kvtSatObs*>>& epochs) {
  kvtRinex3Format f;
  for (const auto& e : epochs) {
    for (const kvtSatObs* o : e) f.addTypes(*o);
  }
  const kvtSatObs& first = *epochs.front().front();
  const QDateTime t0 = QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC)
                           .addMSecs(qint64(first.GPSWeek) * 604800000LL + std::llround(first.GPSWeeks * 1000.0));
  kvtRinex3Format::Header h;
  h.markerName = QStringLiteral("TEST");
  QByteArray out = f.header(h, t0);
  for (const auto& e : epochs) {
    out += f.epoch(std::vector<const kvtSatObs*>(e.begin(), e.end()));
  }
  return out;
}

// Positions of rnx2rtkp's single-point solution: time -> "x y z" rounded to the millimetre.
QMap<QString, QString> positions(const QString& rnx2rtkp, const QString& obs, const QString& nav, QString& error) {
  QProcess p;
  const QString out = obs + QStringLiteral(".pos");
  p.start(rnx2rtkp, {"-p", "0", "-e", "-o", out, obs, nav});
  QMap<QString, QString> result;
  if (!p.waitForFinished(60000) || p.exitCode() != 0) {
    error = QString::fromLocal8Bit(p.readAllStandardError());
    return result;
  }
  QFile f(out);
  if (!f.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("no output");
    return result;
  }
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith('%') || line.trimmed().isEmpty()) continue;
    const QList<QByteArray> w = line.simplified().split(' ');
    if (w.size() < 5) continue;
    result.insert(QString::fromLatin1(w[0] + ' ' + w[1]),
                  QStringLiteral("%1 %2 %3").arg(w[2].toDouble(), 0, 'f', 3).arg(w[3].toDouble(), 0, 'f', 3).arg(w[4].toDouble(), 0, 'f', 3));
  }
  return result;
}

}  // namespace

class tst_rinex3 : public QObject {
  Q_OBJECT

private slots:
  void cleanup() { kvtClock::reset(); }

  void longFileNames_data() {
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("country");
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<int>("sampling");
    QTest::addColumn<QString>("name");
    const QDateTime t(QDate(2024, 3, 13), QTime(16, 35), Qt::UTC);
    QTest::newRow("hourly, 1 s") << "USCL00CHL0" << "CHL" << t << 60 << 1 << "USCL00CHL_R_20240731635_01H_01S_MO.rnx";
    QTest::newRow("daily, unknown country") << "wtzr" << "" << t << 1440 << 30 << "WTZR00XXX_R_20240731635_01D_30S_MO.rnx";
    QTest::newRow("15 minutes, short name") << "AB" << "deu" << t << 15 << 0 << "ABXX00DEU_R_20240731635_15M_00U_MO.rnx";
  }
  void longFileNames() {
    QFETCH(QString, station);
    QFETCH(QString, country);
    QFETCH(QDateTime, start);
    QFETCH(int, minutes);
    QFETCH(int, sampling);
    QFETCH(QString, name);
    QCOMPARE(kvtRinex3Format::longFileName(station, country, start, minutes, sampling), name);
  }

  void fileHoldsEverySignalAndPositionsAsConvbin() {
    KVT_REQUIRE_DATA(path, "rtcm3/gpsd-rtcm3.2.log");
    KVT_REQUIRE_PROGRAM(rnx2rtkp, "rnx2rtkp", "rtklib");
    const QDateTime reference(QDate(2016, 4, 6), QTime(20, 38), Qt::UTC);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    kvtClock::setFixed(reference);
    const std::vector<std::vector<kvtSatObs*>> epochs = decodeEpochs(kvtTestData(QStringLiteral("rtcm3/gpsd-rtcm3.2.log")));
    QVERIFY(epochs.size() >= 20);
    const QString ours = dir.filePath(QStringLiteral("ours.rnx"));
    {
      QFile f(ours);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(writeFile(epochs));
    }
    // Every signal value of every satellite is in the file, and every header type is used.
    RinexEpochs read;
    QString error;
    QVERIFY2(readRinex3Obs(ours, read, error), qPrintable(error));
    int values = 0;
    for (const auto& e : epochs) {
      for (const kvtSatObs* o : e) {
        const qint64 ms = qint64(o->GPSWeek) * 604800000LL + std::llround(o->GPSWeeks * 1000.0);
        const QString sat = QStringLiteral("%1%2").arg(QChar(o->satSys)).arg(o->satNum, 2, 10, QChar('0'));
        const RinexObs r = read.value(qMakePair(ms, sat));
        for (int k = 0; k < o->numSignals; ++k) {
          const kvtSignal& s = o->sig[k];
          const QString t = QString::fromLatin1(s.rnxType, 2);
          const bool has[4] = {s.hasCode, s.hasPhase, s.hasDoppler, s.hasSnr};
          const double v[4] = {s.code, s.phase, s.doppler, s.snr};
          for (int j = 0; j < 4; ++j) {
            if (!has[j]) continue;
            const QString type = QLatin1Char("CLDS"[j]) + t;
            QVERIFY2(r.values.contains(type) && std::fabs(r.values.value(type) - v[j]) < 0.0006,
                     qPrintable(sat + QLatin1Char(' ') + type));
            ++values;
          }
        }
      }
    }
    QVERIFY(values > 2000);

    // rnx2rtkp with the capture's navigation messages, on both files.
    const QString theirs = dir.filePath(QStringLiteral("convbin.obs"));
    const QString nav = dir.filePath(QStringLiteral("convbin.nav"));
    QVERIFY2(runConvbin(QStringList{"-r", "rtcm3"} + convbinTime(reference) +
                            QStringList{"-v", "3.04", "-od", "-os", "-d", dir.path(), "-o", theirs, "-n", nav, path},
                        error),
             qPrintable(error));
    const QMap<QString, QString> a = positions(rnx2rtkp, ours, nav, error);
    QVERIFY2(!a.isEmpty(), qPrintable(error));
    const QMap<QString, QString> b = positions(rnx2rtkp, theirs, nav, error);
    QVERIFY2(!b.isEmpty(), qPrintable(error));
    int same = 0;
    for (auto it = b.cbegin(); it != b.cend(); ++it) {
      QVERIFY2(a.value(it.key()) == it.value(),
               qPrintable(it.key() + QStringLiteral(": ours ") + a.value(it.key()) + QStringLiteral(" convbin ") + it.value()));
      ++same;
    }
    QVERIFY(same >= 15);
    for (const auto& e : epochs) qDeleteAll(e);
  }
};

QTEST_GUILESS_MAIN(tst_rinex3)
#include "tst_rinex3.moc"
