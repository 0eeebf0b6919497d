#include "support/kvtprocess.h"

#include "support/testdata.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <algorithm>

void startKvtNoWindow(QProcess& kvt) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("DISPLAY"));
  env.remove(QStringLiteral("WAYLAND_DISPLAY"));
  kvt.setProcessEnvironment(env);
  kvt.start(kvtBinaryPath(), {QStringLiteral("-nw")});
}

QString kvtLogPath() {
  return QDir::homePath() + QStringLiteral("/kvt.log");
}

QString kvtLogText() {
  QFile f(kvtLogPath());
  return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QString();
}

QStringList kvtLogMessages() {
  QFile f(kvtLogPath());
  if (!f.open(QIODevice::ReadOnly)) {
    return {};
  }
  QStringList out;
  static const QRegularExpression stamp(QStringLiteral("^\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "));
  for (const QByteArray& line : f.readAll().split('\n')) {
    const QString text = QString::fromLatin1(line);
    if (stamp.match(text).hasMatch()) {
      out << text.mid(18);
    }
  }
  return out;
}

bool parseAscii(const QByteArray& text, QList<QList<QByteArray>>& epochs, AsciiFraming framing) {
  const bool complete = framing == AsciiFraming::Complete;
  bool open = false;
  for (const QByteArray& line : text.split('\n')) {
    if (line == "A") {
      if (open) return false;
      open = true;
      epochs.append(QList<QByteArray>());
    } else if (line == "C") {
      if (!open || (complete && epochs.last().isEmpty())) return false;
      open = false;
    } else if (!line.isEmpty()) {
      if (!open) return false;
      epochs.last().append(line);
    }
  }
  if (open && !complete) {
    epochs.removeLast();
    return true;
  }
  return !open;
}

bool readAsciiFile(const QString& path, QList<QList<QByteArray>>& epochs, AsciiFraming framing) {
  epochs.clear();
  QFile f(path);
  return f.open(QIODevice::ReadOnly) && parseAscii(f.readAll(), epochs, framing);
}

QByteArray asciiLine(const QByteArray& staID, const Observation& o) {
  QString line = QString::asprintf("%s %c%02d %4d %14.7f", staID.constData(), o.satSys, o.satNum,
                                   o.GPSWeek, o.GPSWeeks);
  for (double v : {o.C1, o.C2, o.P1, o.P2, o.L1, o.L2, o.S1, o.S2}) {
    line += QString::asprintf(" %14.3f", v);
  }
  line += QString::asprintf(" %d %d", o.SNR1, o.SNR2);
  return line.toLatin1();
}

QList<QByteArray> sortedLines(QList<QByteArray> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

qint64 gpsSecondsNow() {
  return QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).secsTo(QDateTime::currentDateTimeUtc());
}

bool nearGpsWeekEnd(qint64 gpsSecond) {
  return gpsSecond % 604800 < 700 || gpsSecond % 604800 > 604800 - 700;
}

bool startRelay(QProcess& relay, const QString& str2str, int sourcePort, const QString& sourceMount,
                int casterPort, const QString& mount) {
  relay.start(str2str, {QStringLiteral("-in"),
                        QStringLiteral("ntrip://127.0.0.1:%1/%2").arg(sourcePort).arg(sourceMount),
                        QStringLiteral("-out"), QStringLiteral("ntripc://:%1/%2").arg(casterPort).arg(mount)});
  return relay.waitForStarted();
}

QString replayBinary() {
  return QStringLiteral(KVT_BUILD_DIR "/tools/kvt-replay");
}

int startReplay(QProcess& p, const QStringList& args) {
  p.start(replayBinary(), QStringList{QStringLiteral("--port"), QStringLiteral("0")} + args);
  if (!p.waitForStarted(5000)) return 0;
  QByteArray out;
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 5000) {
    p.waitForReadyRead(200);
    out += p.readAllStandardOutput();
    const int at = out.indexOf("listening on 127.0.0.1:");
    if (at >= 0 && out.indexOf('\n', at) > 0) {
      return out.mid(at + 23, out.indexOf('\n', at) - at - 23).toInt();
    }
  }
  return 0;
}
