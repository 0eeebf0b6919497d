#include "rinex/kvtrinex.h"

#include "core/kvtapp.h"
#include "core/kvtclock.h"
#include "core/kvtutils.h"

#include <QLocale>
#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

const char typesLine[] =
    "     8    C1    C2    P1    P2    L1    L2    S1    S2      # / TYPES OF OBSERV";

const QLatin1String pgmLabel(kvtRinexFiles::pgmLabel);
const QLatin1String typesLabel(kvtRinexFiles::typesLabel);
const QLatin1String firstObsLabel(kvtRinexFiles::firstObsLabel);

// The exact time of a record in whole microseconds since the GPS epoch.
long long exactMicroseconds(int week, double weekSeconds) {
  return static_cast<long long>(week) * 604800000000LL + std::llround(weekSeconds * 1e6);
}

QDateTime nominalTimeOf(const Observation& obs) {
  return dateAndTimeFromGPSweek(obs.GPSWeek, std::floor(obs.GPSWeeks + 0.5));
}

void logMessage(const QByteArray& msg) {
  kvtRinexFiles::logMessage(msg);
}

}  // namespace

kvtRinex::kvtRinex(const QByteArray& stationID, const QUrl& mountPoint, const QByteArray& format,
                   const QByteArray& latitude, const QByteArray& longitude,
                   const QByteArray& nmea)
    : stationID(stationID),
      files(stationID, mountPoint, format, 2),
      latitude(latitude),
      longitude(longitude),
      nmea(nmea),
      lastWrittenUs(std::numeric_limits<long long>::min()),
      late(stationID + ": RINEX"),
      holdSinceUs(std::numeric_limits<long long>::min()) {}

kvtRinex::~kvtRinex() {
  if (holdSinceUs != std::numeric_limits<long long>::min() && !files.waitingForSkeleton()) {
    // Epochs held for the station's data were due: they go under the header known so far.
    releaseHeld = true;
    dumpEpoch(lastDumpWeek, lastDumpSeconds);
  }
  if (files.waitingForSkeleton()) {
    releaseHeld = true;
    // The epochs held for the skeleton were due already: they go under the header known
    // so far rather than being lost with the copies still open.
    files.finishDownload(!files.downloadDone(), true);
    dumpEpoch(lastDumpWeek, lastDumpSeconds);
    if (files.waitingForSkeleton()) {
      files.finishDownload(true, true);  // those held epochs began yet another file
    }
  }
  for (Observation* obs : pendingObs) {
    delete obs;
  }
  for (Observation* obs : spareObs) {
    delete obs;
  }
}

void kvtRinex::setReconnectFlag(bool flag) {
  files.setReconnectFlag(flag);
}

namespace {

// The phase signal of the band whose phase the record carries (the record's L1 or L2 is a
// copy of one of them), nullptr when there is none.
const kvtSignal* phaseSignal(const kvtSatObs& full, char band, double phase) {
  if (phase == 0.0) return nullptr;
  for (int i = 0; i < full.numSignals; ++i) {
    const kvtSignal& s = full.sig[i];
    if (s.rnxType[0] == band && s.hasPhase && s.phase == phase) return &s;
  }
  return nullptr;
}

}  // namespace

const kvtSatObs* kvtRinex::fullObservationOf(const Observation& obs) {
  if (block == nullptr) return nullptr;
  // From where the last one was found on: the records come in the order of their full
  // observations, which hold other systems too.
  for (qsizetype k = blockNext; k < block->size(); ++k) {
    const kvtSatObs* full = block->at(k);
    if (full->satSys == obs.satSys && full->satNum == obs.satNum && full->GPSWeek == obs.GPSWeek &&
        full->GPSWeeks == obs.GPSWeeks) {
      blockNext = k + 1;
      return full;
    }
  }
  return nullptr;
}

void kvtRinex::deepCopy(const Observation* obs) {
  if (exactMicroseconds(obs->GPSWeek, obs->GPSWeeks) <= lastWrittenUs) {
    late.leftOut();
    return;
  }
  if (pendingObs.size() >= 2 * maxPendingObs) {
    // Only a stream that floods one epoch for ever gets here: its copies cannot grow
    // without end.
    if (!pendingFullSaid) {
      logMessage(stationID + ": RINEX: too many records of one epoch, further ones left out");
      pendingFullSaid = true;
    }
    return;
  }
  pendingFullSaid = false;
  Observation* copy;
  if (spareObs.empty()) {
    copy = new Observation(*obs);
  } else {
    copy = spareObs.back();
    spareObs.pop_back();
    *copy = *obs;
  }
  // The copy's flags (0 in every record) carry its loss-of-lock indicators: L1's in bits
  // 0-1, L2's in bits 2-3. The copies kept come in time order, as the file has them.
  copy->flags = 0;
  if (const kvtSatObs* latest = fullObservationOf(*obs)) {
    const qint64 ms = qint64(obs->GPSWeek) * 604800000LL + std::llround(obs->GPSWeeks * 1000.0);
    static const char l1Track[2] = {'1', 0};
    static const char l2Track[2] = {'2', 0};
    if (const kvtSignal* s = phaseSignal(*latest, '1', obs->L1)) {
      copy->flags |= lossOfLock.lli(obs->satSys, obs->satNum, l1Track, *s, ms);
    }
    if (const kvtSignal* s = phaseSignal(*latest, '2', obs->L2)) {
      copy->flags |= lossOfLock.lli(obs->satSys, obs->satNum, l2Track, *s, ms) << 2;
    }
  }
  pendingObs.push_back(copy);
}

void kvtRinex::finish() {
  releaseHeld = true;
  // A skeleton still on its way is not waited for: the stop must be quick, and the epochs
  // held for it go under the header known so far.
  if (files.waitingForSkeleton()) {
    files.finishDownload(!files.downloadDone(), true);
  }
  // A time one second behind the newest copy makes every copy due, one record per epoch.
  // Held epochs that begin a new file could ask for its skeleton once more: given up too.
  for (int round = 0; round < 3 && !pendingObs.empty(); ++round) {
    const Observation* newest = pendingObs.front();
    for (const Observation* obs : pendingObs) {
      if (obs->GPSWeek > newest->GPSWeek ||
          (obs->GPSWeek == newest->GPSWeek && obs->GPSWeeks > newest->GPSWeeks)) {
        newest = obs;
      }
    }
    dumpEpoch(newest->GPSWeek, newest->GPSWeeks + 1.0);
    if (files.waitingForSkeleton()) {
      files.finishDownload(true, true);
    }
  }
  files.finish();
  late.flush();
}

void kvtRinex::writeLine(const char* text, int size) {
  unit.append(text, size);
  unit.append('\n');
}

void kvtRinex::composeHeader(const QDateTime& exactTime) {
  const QStringList& headerLines = files.skeleton();
  if (!headerLines.isEmpty()) {
    for (const QString& line : headerLines) {
      if (line.contains(pgmLabel)) {
        writeLine(programLine());
      } else if (line.contains(typesLabel)) {
        writeLine(typesLine, int(sizeof(typesLine) - 1));
      } else if (line.contains(firstObsLabel)) {
        writeLine(firstEpochLine(exactTime));
        writeLine(files.streamCommentLine());
      } else {
        writeLine(line.toLatin1());
      }
    }
  } else {
    const QString unknown = QStringLiteral("unknown").leftJustified(20);
    const QByteArray zeroes = QByteArray("        0.0000").repeated(3) + QByteArray(18, ' ');
    writeLine(kvtRinexFiles::versionLine2, int(qstrlen(kvtRinexFiles::versionLine2)));
    writeLine(programLine());
    writeLine(QString::fromLatin1(stationID).leftJustified(60, QLatin1Char(' '), true).toLatin1() +
              "MARKER NAME");
    writeLine(QStringLiteral("unknown             unknown").leftJustified(60).toLatin1() +
              "OBSERVER / AGENCY");
    // Fields the stream told (1005-1033) replace "unknown" and the zeroes.
    const auto told = [&unknown](const char* value) {
      return value[0] ? QString::fromLatin1(value).leftJustified(20, QLatin1Char(' '), true) : unknown;
    };
    writeLine((told(station.receiverSerial) + told(station.receiverType) + told(station.receiverFirmware))
                  .toLatin1() +
              "REC # / TYPE / VERS");
    writeLine((told(station.antennaSerial) + told(station.antennaType)).toLatin1() + QByteArray(20, ' ') +
              "ANT # / TYPE");
    if (station.hasPosition) {
      QByteArray xyz;
      QByteArray hen;
      kvtAppendC(xyz, "%14.4f%14.4f%14.4f", station.xyz[0], station.xyz[1], station.xyz[2]);
      kvtAppendC(hen, "%14.4f%14.4f%14.4f", station.antennaHeight, 0.0, 0.0);
      writeLine(xyz + QByteArray(18, ' ') + "APPROX POSITION XYZ");
      writeLine(hen + QByteArray(18, ' ') + "ANTENNA: DELTA H/E/N");
    } else {
      writeLine(zeroes + "APPROX POSITION XYZ");
      writeLine(zeroes + "ANTENNA: DELTA H/E/N");
    }
    writeLine(kvtRinexFiles::wavelengthLine, int(qstrlen(kvtRinexFiles::wavelengthLine)));
    writeLine(typesLine, int(sizeof(typesLine) - 1));
    writeLine(firstEpochLine(exactTime));
    writeLine(files.streamCommentLine());
    if (nmea == "yes") {
      writeLine(kvtRinexFiles::nmeaCommentLine(latitude, longitude));
    }
    writeLine(QByteArray(60, ' ') + "END OF HEADER");
  }
}

QByteArray kvtRinex::programLine() const {
  // For machines: an English month abbreviation whatever the user's locale.
  const QString date =
      QLocale::c().toString(kvtClock::currentDateTime().date(), QStringLiteral("dd-MMM-yyyy"));
  return (files.program() + files.user() + date.leftJustified(20, QLatin1Char(' '), true)).toLatin1() +
         pgmLabel.data();
}

QByteArray kvtRinex::firstEpochLine(const QDateTime& exactTime) const {
  const QDate d = exactTime.date();
  const QTime t = exactTime.time();
  char line[100];
  const int n = kvtFormatC(line, sizeof(line),
                              "  %04d    %02d    %02d    %02d    %02d   %02d.%03d0000     GPS%9s%s",
                              d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(),
                              t.msec(), "", firstObsLabel.data());
  return QByteArray(line, n);
}

bool kvtRinex::waitingForSkeleton() const {
  return files.waitingForSkeleton();
}

void kvtRinex::writeObservation(const Observation& obs) {
  // The signal-strength column holds one digit, 0 to 9.
  const int snr1 = std::clamp(int(obs.SNR1), 0, 9);
  const int snr2 = std::clamp(int(obs.SNR2), 0, 9);
  // "%14.3f  %14.3f  %14.3f  %14.3f  %14.3f %d\n%14.3f %d%14.3f%16.3f\n", field by field.
  for (const double value : {obs.C1, obs.C2, obs.P1, obs.P2}) {
    kvtAppendFixed(unit, value, 14, 3);
    unit.append("  ", 2);
  }
  // The loss-of-lock column: blank, or the indicator's digit.
  const int lli1 = obs.flags & 3;
  const int lli2 = (obs.flags >> 2) & 3;
  kvtAppendFixed(unit, obs.L1, 14, 3);
  unit.append(lli1 ? char('0' + lli1) : ' ');
  kvtAppendInt(unit, snr1);
  unit.append('\n');
  kvtAppendFixed(unit, obs.L2, 14, 3);
  unit.append(lli2 ? char('0' + lli2) : ' ');
  kvtAppendInt(unit, snr2);
  kvtAppendFixed(unit, obs.S1, 14, 3);
  kvtAppendFixed(unit, obs.S2, 16, 3);
  unit.append('\n');
}

void kvtRinex::dumpEpoch(int week, double weekSeconds) {
  lastDumpWeek = week;
  lastDumpSeconds = weekSeconds;
  if (files.waitingForSkeleton()) {
    const bool overdue = pendingObs.size() >= maxPendingObs;
    if (!files.downloadDone() && !overdue) {
      return;  // held until the skeleton is known
    }
    files.finishDownload(!files.downloadDone(), false, pendingObs.size());
  }
  // Due: every copy of an epoch before the record just received. Times are compared in
  // whole microseconds, so that copies of one epoch share their time exactly whatever the
  // binary rounding of their seconds (the streams carry milliseconds at best).
  const long long now = exactMicroseconds(week, weekSeconds);
  const auto notDue = [now](const Observation* obs) {
    return exactMicroseconds(obs->GPSWeek, obs->GPSWeeks) >= now;
  };
  const auto firstDue = std::find_if_not(pendingObs.begin(), pendingObs.end(), notDue);
  if (firstDue == pendingObs.end()) {
    return;
  }
  dueObs.clear();
  auto kept = firstDue;
  for (auto it = firstDue; it != pendingObs.end(); ++it) {
    if (notDue(*it)) {
      *kept++ = *it;
    } else {
      dueObs.push_back(*it);
    }
  }
  pendingObs.erase(kept, pendingObs.end());

  // One epoch record per exact epoch, earliest first; within one, the order of arrival.
  const auto earlier = [](const Observation* a, const Observation* b) {
    return exactMicroseconds(a->GPSWeek, a->GPSWeeks) < exactMicroseconds(b->GPSWeek, b->GPSWeeks);
  };
  if (!std::is_sorted(dueObs.begin(), dueObs.end(), earlier)) {
    std::stable_sort(dueObs.begin(), dueObs.end(), earlier);
  }
  auto begin = dueObs.begin();
  while (begin != dueObs.end()) {
    const long long t = exactMicroseconds((*begin)->GPSWeek, (*begin)->GPSWeeks);
    auto end = begin;
    while (end != dueObs.end() && exactMicroseconds((*end)->GPSWeek, (*end)->GPSWeeks) == t) {
      ++end;
    }
    if (!writeEpoch(begin, end)) {
      break;  // the new file waits for its skeleton: this epoch and the later ones are held
    }
    begin = end;
  }
  for (auto it = dueObs.begin(); it != begin; ++it) {
    if (spareObs.size() < maxSpareObs) {
      spareObs.push_back(*it);
    } else {
      delete *it;
    }
  }
  pendingObs.insert(pendingObs.begin(), begin, dueObs.end());
  dueObs.clear();
}

bool kvtRinex::writeEpoch(std::vector<Observation*>::iterator begin,
                          std::vector<Observation*>::iterator end) {
  // A satellite appears once per epoch record: a repeated record of it (a message the
  // stream sent twice) is left out, the first one received is written.
  epochObs.clear();
  QByteArray repeated;
  for (auto it = begin; it != end; ++it) {
    const Observation* obs = *it;
    const bool seen = std::any_of(epochObs.begin(), epochObs.end(), [obs](const Observation* o) {
      return o->satSys == obs->satSys && o->satNum == obs->satNum;
    });
    if (seen) {
      char name[16];
      kvtFormatC(name, sizeof(name), " %c%02d", obs->satSys, int(obs->satNum));
      repeated += name;
    } else {
      epochObs.push_back(obs);
    }
  }

  const Observation& first = *epochObs.front();
  const QDateTime exactTime = dateAndTimeFromGPSweek(first.GPSWeek, first.GPSWeeks);
  const QDateTime nominalTime = nominalTimeOf(first);

  if (files.rotationDue(nominalTime)) {
    files.closeFile();
  }
  if (!files.fileReady() && !files.openFile(nominalTime)) {
    return false;
  }
  if (files.headerDue() && files.skeleton().isEmpty() && stationTold && !releaseHeld &&
      !(station.hasPosition && station.antennaType[0] != 0 && station.receiverType[0] != 0)) {
    // The header would miss what the station messages tell: the file waits for them.
    const long long firstUs = exactMicroseconds(first.GPSWeek, first.GPSWeeks);
    if (holdSinceUs == std::numeric_limits<long long>::min()) holdSinceUs = firstUs;
    if (exactMicroseconds(lastDumpWeek, lastDumpSeconds) - holdSinceUs < stationWaitUs &&
        pendingObs.size() + dueObs.size() < maxPendingObs) {
      return false;
    }
  }
  holdSinceUs = std::numeric_limits<long long>::min();

  // The epoch line, the satellite lines and all data lines (and the header of a new file)
  // go to the file in one write: the file holds whole epochs only. The room is taken at
  // once: the epoch line with its continuation lines and two data lines per satellite
  // (81 and 47 characters), a header's lines on top.
  const qsizetype satellites = qsizetype(epochObs.size());
  unit.resize(0);
  unit.reserve(64 + satellites * (3 + 128) + (satellites / 12) * 33 +
               (files.headerDue() ? 81 * (qsizetype(files.skeleton().size()) + 20) : 0));
  if (files.headerDue()) {
    composeHeader(exactTime);
  }

  const QDate d = exactTime.date();
  const QTime t = exactTime.time();
  const double seconds = t.second() + (first.GPSWeeks - std::floor(first.GPSWeeks));

  char line[64];
  const int n = kvtFormatC(line, sizeof(line), " %02d %02d %02d %02d %02d %10.7f  0%3d",
                           d.year() % 100, d.month(), d.day(), t.hour(), t.minute(), seconds,
                           int(epochObs.size()));
  unit.append(line, std::min(n, int(sizeof(line)) - 1));
  if (!repeated.isEmpty()) {
    logMessage(stationID + ": RINEX epoch" + QByteArray(line, 26) + ": repeated" + repeated +
               " left out");
  }
  int onLine = 0;
  for (const Observation* obs : epochObs) {
    if (onLine == 12) {
      unit.append('\n');
      unit.append(32, ' ');
      onLine = 0;
    }
    unit.append(obs->satSys);  // "%c%2d"
    kvtAppendInt(unit, int(obs->satNum), 2);
    ++onLine;
  }
  unit.append('\n');

  for (const Observation* obs : epochObs) {
    writeObservation(*obs);
  }

  files.write(unit);
  lastWrittenUs = exactMicroseconds(first.GPSWeek, first.GPSWeeks);
  // Between epochs the unit's room goes back: kept, it would hold a stream's largest
  // epoch for the whole run, in every stream.
  unit = QByteArray();
  return true;
}
