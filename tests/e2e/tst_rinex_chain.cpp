// A recorded RTCM 3 capture through the whole chain into RINEX files: the capture, moved
// to the present so that kvt's epoch check passes, is pushed into RTKLIB's str2str acting
// as the caster, "kvt -nw" takes the stream from there and writes one-minute RINEX files,
// and RTKLIB's convbin decodes the same bytes independently. Both must hold the same
// epochs, satellites and observations within the resolution of the format.

#include "support/rtcm3encoder.h"
#include "support/fakecaster.h"
#include "support/testdata.h"

#include <QtNetwork>
#include <QtTest>

#include <cmath>

namespace {

QString logPath() { return QDir::homePath() + QStringLiteral("/kvt.log"); }

QString logText() {
  QFile f(logPath());
  return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QString();
}

// Reads RINEX 2 observation files (ours and convbin's) into epoch/satellite maps.
struct RinexObs {
  QMap<QString, double> values;  // type -> value, only the non-blank fields
};
// (ms since the GPS origin, "G05") -> observations
using RinexEpochs = QMap<QPair<qint64, QString>, RinexObs>;

qint64 gpsOriginMs() {
  return QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
}

bool readRinex(const QString& path, RinexEpochs& out, QString& error) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("cannot open ") + path;
    return false;
  }
  QStringList lines = QString::fromLatin1(f.readAll()).split(QLatin1Char('\n'));
  QStringList types;
  int i = 0;
  for (; i < lines.size(); ++i) {
    const QString& l = lines[i];
    if (l.mid(60).startsWith(QLatin1String("# / TYPES OF OBSERV"))) {
      for (int k = 0; k < 9; ++k) {
        const QString t = l.mid(6 + 6 * k, 6).trimmed();
        if (!t.isEmpty()) types << t;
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
  const int linesPerSat = (int(types.size()) + 4) / 5;
  while (i < lines.size() && !lines[i].isEmpty()) {
    const QString head = lines[i++];
    const int flag = head.mid(28, 1).toInt();
    const int n = head.mid(29, 3).toInt();
    if (flag > 1) {
      i += n;
      continue;
    }
    const int yy = head.mid(1, 2).toInt();
    const QDate date(2000 + yy, head.mid(4, 2).toInt(), head.mid(7, 2).toInt());
    const QDateTime t(date, QTime(head.mid(10, 2).toInt(), head.mid(13, 2).toInt()), Qt::UTC);
    const qint64 ms = t.toMSecsSinceEpoch() - gpsOriginMs() +
                      std::llround(head.mid(15, 11).toDouble() * 1000.0);
    QStringList sats;
    QString satLine = head;
    for (int k = 0; k < n; ++k) {
      if (k > 0 && k % 12 == 0) satLine = lines.value(i++);
      sats << satLine.mid(32 + 3 * (k % 12), 3).replace(QLatin1Char(' '), QLatin1Char('0'));
    }
    for (const QString& sat : sats) {
      RinexObs o;
      for (int li = 0; li < linesPerSat; ++li) {
        const QString l = lines.value(i++);
        for (int k = 0; k < 5 && li * 5 + k < types.size(); ++k) {
          const QString field = l.mid(16 * k, 14).trimmed();
          if (!field.isEmpty()) o.values.insert(types[li * 5 + k], field.toDouble());
        }
      }
      out.insert(qMakePair(ms, sat), o);
    }
  }
  return true;
}

unsigned getBits(const QByteArray& b, int pos, int len) {
  unsigned v = 0;
  for (int i = pos; i < pos + len; ++i) {
    v = (v << 1) | ((static_cast<unsigned char>(b[i / 8]) >> (7 - i % 8)) & 1u);
  }
  return v;
}

void setBits(QByteArray& b, int pos, int len, unsigned v) {
  for (int i = pos + len - 1; i >= pos; --i, v >>= 1) {
    const char mask = char(1 << (7 - i % 8));
    b[i / 8] = char((v & 1u) ? (b[i / 8] | mask) : (b[i / 8] & ~mask));
  }
}

// Calls f(type, payload) for every CRC-checked frame and copies all other bytes as they are.
template <typename F>
QByteArray mapFrames(const QByteArray& in, F f) {
  QByteArray out;
  int i = 0;
  while (i < in.size()) {
    if (static_cast<unsigned char>(in[i]) == 0xD3 && i + 3 <= in.size()) {
      const int len = ((static_cast<unsigned char>(in[i + 1]) & 3) << 8) | static_cast<unsigned char>(in[i + 2]);
      if (i + 6 + len <= in.size() && len >= 2 &&
          rtcm3enc::crc24q(in.mid(i, 3 + len)) == getBits(in.mid(i + 3 + len, 3), 0, 24)) {
        QByteArray payload = in.mid(i + 3, len);
        f(int(getBits(payload, 0, 12)), payload);
        out += rtcm3enc::frame(payload);
        i += 6 + len;
        continue;
      }
    }
    out += in[i++];
  }
  return out;
}

// GPS - UTC at the capture's date (2009) and today.
constexpr int leapThen = 15;
constexpr int leapNow = 18;

}  // namespace

class tst_rinex_chain : public QObject {
  Q_OBJECT

private slots:
  void captureMatchesConvbin() {
    KVT_REQUIRE_DATA(capturePath, "rtcm3/testglo.rtcm3");
    const QString convbin = QStandardPaths::findExecutable(QStringLiteral("convbin"));
    const QString str2str = QStandardPaths::findExecutable(QStringLiteral("str2str"));
    if (convbin.isEmpty() || str2str.isEmpty()) {
      QFAIL("convbin and str2str (Debian package rtklib) are needed");
    }

    // Move the capture so that its middle lies at the present GPS time, by whole seconds;
    // GLONASS epochs (Moscow time of day) move by the same amount less the leap seconds
    // added since.
    const QByteArray capture = kvtTestData(QStringLiteral("rtcm3/testglo.rtcm3"));
    unsigned first = ~0u, last = 0;
    mapFrames(capture, [&](int type, QByteArray& p) {
      if (type == 1004 || type == 1002) {
        first = std::min(first, getBits(p, 24, 30));
        last = std::max(last, getBits(p, 24, 30));
      }
    });
    QVERIFY(last > first);
    const QDateTime gpsOrigin(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const qint64 nowTowMs = (gpsOrigin.msecsTo(now) + leapNow * 1000LL) % 604800000LL;
    const qint64 shiftMs = (nowTowMs - (first + last) / 2) / 1000 * 1000;
    if (first + shiftMs < 0 || last + shiftMs >= 604800000LL) {
      QSKIP("the moved capture would cross the GPS week end");
    }
    const QByteArray moved = mapFrames(capture, [&](int type, QByteArray& p) {
      if (type == 1004 || type == 1002) {
        setBits(p, 24, 30, unsigned(getBits(p, 24, 30) + shiftMs));
      } else if (type == 1012 || type == 1010) {
        const qint64 tod = (getBits(p, 24, 27) + shiftMs - (leapNow - leapThen) * 1000LL) % 86400000LL;
        setBits(p, 24, 27, unsigned((tod + 86400000LL) % 86400000LL));
      }
    });

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString movedPath = tmp.filePath(QStringLiteral("moved.rtcm3"));
    {
      QFile f(movedPath);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(moved);
    }
    const QString convbinObs = tmp.filePath(QStringLiteral("convbin.obs"));
    QProcess decoder;
    decoder.setProcessChannelMode(QProcess::MergedChannels);
    decoder.start(convbin, {"-r", "rtcm3", "-tr", now.toString("yyyy/MM/dd"), now.toString("hh:mm:ss"),
                            "-v", "2.11", "-os", "-d", tmp.path(), "-o", convbinObs, movedPath});
    QVERIFY(decoder.waitForFinished(30000));
    QCOMPARE(decoder.exitCode(), 0);
    RinexEpochs theirs;
    QString error;
    QVERIFY2(readRinex(convbinObs, theirs, error), qPrintable(error));
    QVERIFY(theirs.size() > 1000);

    // str2str: input from a TCP port that this test writes into, output as an NTRIP caster.
    const int inputPort = FakeCaster::freePort();
    const int casterPort = FakeCaster::freePort();
    QProcess caster;
    caster.start(str2str, {"-in", QStringLiteral("tcpsvr://:%1").arg(inputPort), "-out",
                           QStringLiteral("ntripc://:%1/MNT").arg(casterPort)});
    QVERIFY(caster.waitForStarted());

    const QString rnxDir = QDir::homePath() + QStringLiteral("/rnx");
    QVERIFY(QDir().mkpath(rnxDir));
    kvtWriteConfig({"logFile=" + logPath(), "rnxPath=${HOME}/rnx", "rnxIntr=1 min",
                    QStringLiteral("mountPoints=//127.0.0.1:%1/MNT RTCM_3.0 50.0 8.0 no").arg(casterPort)});
    QProcess kvt;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    kvt.setProcessEnvironment(env);
    kvt.start(kvtBinaryPath(), {QStringLiteral("-nw")});
    auto stop = qScopeGuard([&] {
      kvt.kill();
      kvt.waitForFinished();
      caster.kill();
      caster.waitForFinished();
    });
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains(QLatin1String("Get Data: MNT in RTCM 3.0 format")), 15000);

    // Push the capture briskly, in pieces, once kvt is a client of the caster.
    QTcpSocket input;
    input.connectToHost(QStringLiteral("127.0.0.1"), quint16(inputPort));
    QVERIFY(input.waitForConnected(5000));
    for (int i = 0; i < moved.size(); i += 512) {
      input.write(moved.mid(i, 512));
      input.waitForBytesWritten(1000);
      QTest::qWait(10);
    }

    // Every epoch but the last (written only when a later one arrives) reaches the files.
    const qint64 lastEpoch = theirs.lastKey().first;
    RinexEpochs ours;
    QStringList files;
    const bool complete = QTest::qWaitFor(
        [&] {
          ours.clear();
          files = QDir(rnxDir).entryList({QStringLiteral("*O")}, QDir::Files, QDir::Name);
          for (const QString& name : files) {
            QString e;
            readRinex(rnxDir + QLatin1Char('/') + name, ours, e);
          }
          return !ours.isEmpty() && ours.lastKey().first >= lastEpoch - 1000;
        },
        20000);
    QVERIFY2(complete, qPrintable(logText()));
    QVERIFY2(files.size() >= 3, qPrintable(files.join(QLatin1Char(' '))));  // one-minute files

    const char* const types[] = {"C1", "C2", "P1", "P2", "L1", "L2", "S1", "S2"};
    QStringList faults;
    for (auto it = theirs.cbegin(); it != theirs.cend(); ++it) {
      const QString where = QStringLiteral("%1 %2").arg(it.key().first).arg(it.key().second);
      if (!ours.contains(it.key())) {
        if (it.key().first != lastEpoch) {
          faults << QStringLiteral("missing ") + where;
        }
        continue;
      }
      for (const char* type : types) {
        const double a = ours[it.key()].values.value(QLatin1String(type));
        const double b = it.value().values.value(QLatin1String(type));
        if (std::fabs(a - b) > 0.0011) {
          faults << QStringLiteral("%1 %2: ours %3 convbin %4")
                      .arg(where, QLatin1String(type))
                      .arg(a, 0, 'f', 3)
                      .arg(b, 0, 'f', 3);
        }
      }
    }
    for (auto it = ours.cbegin(); it != ours.cend(); ++it) {
      if (!theirs.contains(it.key())) {
        faults << QStringLiteral("extra %1 %2").arg(it.key().first).arg(it.key().second);
      }
    }
    QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("%1 differences:\n").arg(faults.size()) +
                                          faults.mid(0, 20).join(QLatin1Char('\n'))));
  }
};

QTEST_GUILESS_MAIN(tst_rinex_chain)
#include "tst_rinex_chain.moc"
