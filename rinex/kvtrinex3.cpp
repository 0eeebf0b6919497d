/*
 * Turns a stream's satellite observations into RINEX 3.04 files, gathering each epoch before it is
 * written. Records enter through add, which collects one epoch in pending and moves it to ready
 * when a later time arrives; writeReady passes the epochs on, or keeps them while a skeleton
 * look-up runs. The first epochs of a new file are held in a compact binary form, in an unnamed
 * file or in memory, until the header can list the signal types they showed. Later epochs go
 * straight out as text, in the column order of that header.
 */
#include "rinex/kvtrinex3.h"

#include "core/kvtclock.h"
#include "core/kvtoutput.h"

#include <QDate>
#include <QLocale>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace {

// A header line: its 60 characters of content and its label.
QByteArray headerLine(const QByteArray& content, const char* label) {
  // Longer content is cut and shorter content filled with blanks, so that the label starts in
  // column 61 whatever is passed.
  QByteArray l = content.left(60);
  l += QByteArray(60 - l.size(), ' ');
  l += label;
  l += '\n';
  return l;
}

// printf-style text in the C locale.
template <typename... Args>
QByteArray fmt(const char* format, Args... args) {
  QByteArray out;
  kvtAppendC(out, format, args...);
  return out;
}

// Gives exactly width bytes, so that fields set one after another keep their columns.
QByteArray padded(const QString& s, int width) {
  QByteArray b = s.toLatin1().left(width);
  return b + QByteArray(width - b.size(), ' ');
}

// The has[4] arrays of addTypes, covers and notCovered follow this order: index k must mean the
// same kind in both. A signal first seen with all four values therefore gets its columns as C1C,
// L1C, D1C, S1C.
constexpr char kinds[4] = {'C', 'L', 'D', 'S'};

}  // namespace

// Appends types not yet listed in order of first appearance and removes none. The list's order
// becomes the column order of the records, so it must not change once a header is written.
void kvtRinex3Format::addTypes(const kvtSatObs& obs) {
  QStringList& list = obsTypes[obs.satSys];
  for (int i = 0; i < obs.numSignals; ++i) {
    const kvtSignal& s = obs.sig[i];
    const bool has[4] = {s.hasCode, s.hasPhase, s.hasDoppler, s.hasSnr};
    for (int k = 0; k < 4; ++k) {
      const QString t = QLatin1Char(kinds[k]) + QString::fromLatin1(s.rnxType, 2);
      if (has[k] && !list.contains(t)) {
        list << t;
        typesChanged = true;
      }
    }
  }
  // The value -100 counts as no channel: GLONASS channels include 0 and negative numbers, so
  // neither could mark a missing one.
  if (obs.satSys == 'R' && obs.gloChannel != -100) {
    gloChannels['R'][obs.satNum] = obs.gloChannel;
  }
}

namespace {

// Labels of the lines the writer makes itself: a skeleton's lines of them are left out.
const char* const generatedLabels[] = {
    "RINEX VERSION / TYPE", "PGM / RUN BY / DATE", "# / TYPES OF OBSERV", "WAVELENGTH FACT L1/2",
    "SYS / # / OBS TYPES",  "SYS / PHASE SHIFT",   "GLONASS SLOT / FRQ #", "GLONASS COD/PHS/BIS",
    "TIME OF FIRST OBS",    "TIME OF LAST OBS",    "# OF SATELLITES",     "PRN / # OF OBS",
    "OBS SCALE FACTOR",     "END OF HEADER"};

// The label in columns 61 to 80, or a line of the bare label (as skeletons hold the labels
// of the lines the writer fills in): a label named in a comment is no label.
bool hasLabel(const QString& line, const char* label) {
  const QLatin1String l(label);
  return line.mid(60).startsWith(l) || QStringView(line).trimmed() == l;
}

}  // namespace

// typeCodes still holds the old types after this; typesChanged makes the next covers, notCovered
// or appendEpoch rebuild it before use.
void kvtRinex3Format::clearTypes() {
  obsTypes.clear();
  gloChannels.clear();
  typesChanged = true;
}

// Takes the type lists and GLONASS channels back from a header's text, so that records added to a
// continued file keep its columns. It parses into local maps and replaces the members only when at
// least one type was found; otherwise it returns false and the former lists stay.
bool kvtRinex3Format::readTypes(const QByteArray& header) {
  QMap<char, QStringList> read;
  QMap<int, int> channels;
  char system = 0;
  for (const QByteArray& line : header.split('\n')) {
    if (line.mid(60).startsWith("END OF HEADER")) {
      break;
    }
    if (line.mid(60).startsWith("GLONASS SLOT / FRQ #")) {
      // "%3d " and then "R%02d %2d " for each satellite.
      for (int at = 4; at + 6 <= std::min<qsizetype>(line.size(), 60); at += 7) {
        // In "  2 R01  1 R02 -4 " the first pass (at = 4) gives slot 1, channel 1 and the second
        // (at = 11) slot 2, channel -4. Continuation lines start with four blanks, so the same
        // positions hold for them.
        bool slotOk = false, channelOk = false;
        const int slot = line.mid(at + 1, 2).trimmed().toInt(&slotOk);
        const int channel = line.mid(at + 4, 2).trimmed().toInt(&channelOk);
        if (line.at(at) == 'R' && slotOk && channelOk) channels[slot] = channel;
      }
      continue;
    }
    if (!line.mid(60).startsWith("SYS / # / OBS TYPES")) {
      continue;
    }
    // A continuation line starts with a blank and adds to the system of the line before it.
    if (line.at(0) != ' ') {
      system = line.at(0);
    }
    if (system == 0) {
      continue;
    }
    for (const QByteArray& type : line.mid(7, 53).simplified().split(' ')) {
      // Splitting a blank field still yields one empty entry; the length test drops it.
      if (type.size() == 3) {
        read[system] << QString::fromLatin1(type);
      }
    }
  }
  if (read.isEmpty()) {
    return false;
  }
  obsTypes = read;
  gloChannels.clear();
  if (!channels.isEmpty()) gloChannels['R'] = channels;
  typesChanged = true;
  return true;
}

namespace {

// codes holds the types run together, as in "C1CL1CS1C". The step of 3 keeps the comparison on the
// type borders, so that no match can start in the middle of one.
bool listed(const QByteArray& codes, char kind, const char* code) {
  for (qsizetype i = 0; i + 2 < codes.size(); i += 3) {
    if (codes[i] == kind && codes[i + 1] == code[0] && codes[i + 2] == code[1]) return true;
  }
  return false;
}

}  // namespace

// Tells whether the header in force has a place for what the epoch carries, and stops at the first
// thing missing. writeEpoch ends the file on false, because a written header cannot be extended.
bool kvtRinex3Format::covers(const kvtSatObs* const* sats, std::size_t n) {
  if (typesChanged) indexTypes();
  const auto glonass = gloChannels.constFind('R');
  for (std::size_t k = 0; k < n; ++k) {
    const kvtSatObs& o = *sats[k];
    // The mask keeps the index below 128 for any byte; indexTypes uses the same one, so both reach
    // the same entry.
    const QByteArray& codes = typeCodes[static_cast<unsigned char>(o.satSys) & 127];
    if (codes.isEmpty() && o.numSignals > 0) return false;
    for (int i = 0; i < o.numSignals; ++i) {
      const kvtSignal& s = o.sig[i];
      const bool has[4] = {s.hasCode, s.hasPhase, s.hasDoppler, s.hasSnr};
      for (int j = 0; j < 4; ++j) {
        if (has[j] && !listed(codes, kinds[j], s.rnxType)) return false;
      }
    }
    // A satellite that rises after the header was written can have all its types listed and still
    // lack its channel there. Only its presence is checked, not whether the channel number is the
    // same.
    if (o.satSys == 'R' && o.gloChannel != -100 &&
        (glonass == gloChannels.cend() || !glonass->contains(o.satNum))) {
      return false;
    }
  }
  return true;
}

// Builds the reason that the log gives for ending a file: missing types by system, then satellites
// without a channel. With C5X and L5X missing for G and no channel for slot 7 the text is "G C5X
// L5X, R07 channel".
QByteArray kvtRinex3Format::notCovered(const kvtSatObs* const* sats, std::size_t n) {
  if (typesChanged) indexTypes();
  QMap<char, QByteArray> types;  // by system: " C1X L1X"
  QByteArray channels;
  for (std::size_t k = 0; k < n; ++k) {
    const kvtSatObs& o = *sats[k];
    const QByteArray& codes = typeCodes[static_cast<unsigned char>(o.satSys) & 127];
    for (int i = 0; i < o.numSignals; ++i) {
      const kvtSignal& s = o.sig[i];
      const bool has[4] = {s.hasCode, s.hasPhase, s.hasDoppler, s.hasSnr};
      for (int j = 0; j < 4; ++j) {
        const QByteArray type = QByteArray(1, kinds[j]) + QByteArray(s.rnxType, 2);
        if (has[j] && !listed(codes, kinds[j], s.rnxType) && !types[o.satSys].contains(type)) {
          types[o.satSys] += ' ' + type;
        }
      }
    }
    if (o.satSys == 'R' && o.gloChannel != -100 && !gloChannels.value('R').contains(o.satNum)) {
      channels += fmt(", R%02d channel", o.satNum);
    }
  }
  QByteArray out;
  for (auto it = types.cbegin(); it != types.cend(); ++it) {
    if (it.value().isEmpty()) continue;
    if (!out.isEmpty()) out += ", ";
    out += it.key() + it.value();
  }
  // Each channel entry begins with ", ", which is cut off when no types stand before it.
  if (!channels.isEmpty()) out += out.isEmpty() ? channels.mid(2) : channels;
  return out;
}

// Puts the header together from the skeleton, h and the types known now. The types of every epoch
// that is to follow must have been added before, since the number and order of the columns are
// fixed here.
QByteArray kvtRinex3Format::header(const Header& h, const QDateTime& firstEpoch, const QStringList& skeleton) const {
  QByteArray out;
  out += headerLine(fmt("%9.2f%11s%-20s%-20s", 3.04, "", "OBSERVATION DATA", "M"), "RINEX VERSION / TYPE");
  out += headerLine(padded(h.program, 20) + padded(h.runBy, 20) +
                        QLocale::c()
                            .toString(kvtClock::currentDateTime().toUTC(), QStringLiteral("yyyyMMdd HHmmss"))
                            .toLatin1() +
                        " UTC",
                    "PGM / RUN BY / DATE");
  for (const QString& c : h.comments) out += headerLine(padded(c, 60), "COMMENT");
  // A station line found in the skeleton sets its flag, and only the lines still unset are made
  // from h further down. The skeleton thus takes precedence, and no such line comes from both.
  bool given[6] = {false, false, false, false, false, false};
  const char* const stationLabels[6] = {"MARKER NAME",  "OBSERVER / AGENCY",   "REC # / TYPE / VERS",
                                        "ANT # / TYPE", "APPROX POSITION XYZ", "ANTENNA: DELTA H/E/N"};
  for (const QString& line : skeleton) {
    bool generated = false;
    for (const char* label : generatedLabels) {
      generated = generated || hasLabel(line, label);
    }
    if (generated) continue;
    for (int k = 0; k < 6; ++k) {
      given[k] = given[k] || hasLabel(line, stationLabels[k]);
    }
    out += line.toLatin1() + '\n';
  }
  if (!given[0]) out += headerLine(padded(h.markerName, 60), "MARKER NAME");
  if (!given[1]) out += headerLine(padded(h.observer, 20) + padded(h.agency, 40), "OBSERVER / AGENCY");
  if (!given[2]) {
    out += headerLine(padded(h.receiverNumber, 20) + padded(h.receiverType, 20) + padded(h.receiverVersion, 20),
                      "REC # / TYPE / VERS");
  }
  if (!given[3]) out += headerLine(padded(h.antennaNumber, 20) + padded(h.antennaType, 20), "ANT # / TYPE");
  if (!given[4]) {
    out += headerLine(fmt("%14.4f%14.4f%14.4f", h.approxXyz[0], h.approxXyz[1], h.approxXyz[2]),
                      "APPROX POSITION XYZ");
  }
  if (!given[5]) {
    out += headerLine(fmt("%14.4f%14.4f%14.4f", h.antennaHen[0], h.antennaHen[1], h.antennaHen[2]),
                      "ANTENNA: DELTA H/E/N");
  }
  for (auto it = obsTypes.cbegin(); it != obsTypes.cend(); ++it) {
    const QStringList& t = it.value();
    QByteArray line = fmt("%c  %3d", it.key(), static_cast<int>(t.size()));
    for (int i = 0; i < t.size(); ++i) {
      // Six characters and 13 types of 4 make 58 of the 60 columns; a fourteenth type would be cut
      // by headerLine. So 14 types take two lines, the second starting with six blanks.
      if (i > 0 && i % 13 == 0) {
        out += headerLine(line, "SYS / # / OBS TYPES");
        line = "      ";
      }
      line += ' ' + t[i].toLatin1();
    }
    out += headerLine(line, "SYS / # / OBS TYPES");
  }
  for (auto it = obsTypes.cbegin(); it != obsTypes.cend(); ++it) {
    out += headerLine(QByteArray(1, it.key()), "SYS / PHASE SHIFT");
  }
  if (obsTypes.contains('R')) {
    const QMap<int, int> ch = gloChannels.value('R');
    QByteArray line = fmt("%3d ", static_cast<int>(ch.size()));
    int n = 0;
    for (auto it = ch.cbegin(); it != ch.cend(); ++it, ++n) {
      // Four characters and eight satellites of 7 fill the 60 columns exactly, so the ninth opens
      // a new line.
      if (n > 0 && n % 8 == 0) {
        out += headerLine(line, "GLONASS SLOT / FRQ #");
        line = "    ";
      }
      line += fmt("R%02d %2d ", it.key(), it.value());
    }
    out += headerLine(line, "GLONASS SLOT / FRQ #");
    // Code-phase biases not known: the codes without values.
    out += headerLine(" C1C         C1P         C2C         C2P        ", "GLONASS COD/PHS/BIS");
  }
  // flushHeld passes GPS time in a QDateTime marked as UTC, so toUTC changes nothing and no leap
  // seconds come in.
  const QDateTime t = firstEpoch.toUTC();
  const double sec = t.time().second() + t.time().msec() / 1000.0;
  out += headerLine(fmt("  %4d    %02d    %02d    %02d    %02d   %10.7f     GPS", t.date().year(), t.date().month(),
                        t.date().day(), t.time().hour(), t.time().minute(), sec),
                    "TIME OF FIRST OBS");
  out += headerLine(QByteArray(), "END OF HEADER");
  return out;
}

// Rebuilds typeCodes, the flat form searched for every record, from obsTypes. Types that are not
// three characters long are left out, since they would shift the borders of those behind them. It
// has to run before typeCodes is read whenever typesChanged is set.
void kvtRinex3Format::indexTypes() {
  for (QByteArray& codes : typeCodes) codes.clear();
  for (auto it = obsTypes.cbegin(); it != obsTypes.cend(); ++it) {
    QByteArray& codes = typeCodes[static_cast<unsigned char>(it.key()) & 127];
    for (const QString& type : it.value()) {
      const QByteArray t = type.toLatin1();
      if (t.size() == 3) codes += t;
    }
  }
  typesChanged = false;
}

namespace {

// The compact form of held epochs, field after field without padding:
//   epoch:     GPSWeek (int), GPSWeeks (double) of its first satellite, satellites (int)
//   satellite: satSys (char), satNum (int), gloChannel (int), signals (unsigned char)
//   signal:    rnxType (2 chars), has-bits (code 1, phase 2, Doppler 4, strength 8),
//              loss-of-lock indicator (unsigned char), then the values present, in that order
template <typename T>
void put(std::vector<unsigned char>& out, T v) {
  // Copied as bytes, because fields without padding may lie at addresses their type does not
  // allow. Sizes and byte order are the machine's own, which is enough as the same process reads
  // them back.
  const std::size_t at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}

// Does not check for the end of the data: the caller must know that the field is there. The type
// must be the one given to put.
template <typename T>
T take(const unsigned char*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

}  // namespace

// Appends one epoch in the compact form. The loss-of-lock indicators are worked out now and
// stored, since lock times and half-cycle flags are not kept. A change to the fields must be made
// in forEachHeld, wholeHeldBytes and, for the first two, firstHeldMs as well.
void kvtRinex3Format::holdEpoch(const kvtSatObs* const* sats, std::size_t n, std::vector<unsigned char>& held) {
  if (n == 0) return;
  const kvtSatObs& first = *sats[0];
  const qint64 ms = static_cast<qint64>(first.GPSWeek) * 604800000LL + std::llround(first.GPSWeeks * 1000.0);
  put(held, first.GPSWeek);
  put(held, first.GPSWeeks);
  put(held, static_cast<int>(n));
  for (std::size_t k = 0; k < n; ++k) {
    const kvtSatObs* o = sats[k];
    put(held, o->satSys);
    put(held, o->satNum);
    put(held, o->gloChannel);
    // The count is limited to the room in sig before it is stored, and the readers rely on it to
    // find the next satellite.
    const int numSignals = std::max(0, std::min(o->numSignals, KVT_MAX_SIGNALS));
    put(held, static_cast<unsigned char>(numSignals));
    for (int i = 0; i < numSignals; ++i) {
      const kvtSignal& s = o->sig[i];
      // The records give a code's values from its first signal: its phase alone gets an
      // indicator, as appendEpoch would give it.
      int lli = 0;
      if (s.hasPhase && o->find(s.rnxType) == &s) {
        lli = lossOfLock.lli(o->satSys, o->satNum, s.rnxType, s, ms);
      }
      put(held, s.rnxType[0]);
      put(held, s.rnxType[1]);
      put(held, static_cast<unsigned char>((s.hasCode ? 1 : 0) | (s.hasPhase ? 2 : 0) | (s.hasDoppler ? 4 : 0) |
                                           (s.hasSnr ? 8 : 0)));
      put(held, static_cast<unsigned char>(lli));
      if (s.hasCode) put(held, s.code);
      if (s.hasPhase) put(held, s.phase);
      if (s.hasDoppler) put(held, s.doppler);
      if (s.hasSnr) put(held, s.snr);
    }
  }
}

// Decodes the held epochs in turn and calls f for each. The observations are reused from epoch to
// epoch, so f must not keep the pointers, and fields that the compact form lacks say nothing about
// the signal.
template <typename F>
void kvtRinex3Format::forEachHeld(const std::vector<unsigned char>& held, F f) {
  std::vector<kvtSatObs> scratch;
  std::vector<const kvtSatObs*> pointers;
  const unsigned char* p = held.data();
  const unsigned char* const end = p + held.size();
  while (p < end) {
    const int week = take<int>(p);
    const double seconds = take<double>(p);
    const int n = take<int>(p);
    // Grown before the first pointer is taken: a resize may move the observations and leave
    // earlier pointers dangling.
    if (scratch.size() < static_cast<std::size_t>(n)) scratch.resize(static_cast<std::size_t>(n));
    pointers.clear();
    for (int k = 0; k < n; ++k) {
      kvtSatObs& o = scratch[static_cast<std::size_t>(k)];
      o.GPSWeek = week;
      o.GPSWeeks = seconds;
      o.satSys = take<char>(p);
      o.satNum = take<int>(p);
      o.gloChannel = take<int>(p);
      o.numSignals = take<unsigned char>(p);
      for (int i = 0; i < o.numSignals; ++i) {
        kvtSignal& s = o.sig[i];
        // The signal may still hold values of an earlier epoch, which would otherwise stay beside
        // the new ones.
        s = kvtSignal{};
        s.rnxType[0] = take<char>(p);
        s.rnxType[1] = take<char>(p);
        const unsigned char has = take<unsigned char>(p);
        // lossCount carries the stored loss-of-lock indicator here, not a count; appendEpoch takes
        // it from there when lliGiven is true.
        s.lossCount = take<unsigned char>(p);
        s.hasCode = has & 1;
        s.hasPhase = has & 2;
        s.hasDoppler = has & 4;
        s.hasSnr = has & 8;
        if (s.hasCode) s.code = take<double>(p);
        if (s.hasPhase) s.phase = take<double>(p);
        if (s.hasDoppler) s.doppler = take<double>(p);
        if (s.hasSnr) s.snr = take<double>(p);
      }
      pointers.push_back(&o);
    }
    f(pointers.data(), pointers.size());
  }
}

// Runs over all held epochs before the header is made, so that a signal first seen in the last of
// them gets its column too.
void kvtRinex3Format::addHeldTypes(const std::vector<unsigned char>& held) {
  forEachHeld(held, [this](const kvtSatObs* const* sats, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) addTypes(*sats[k]);
  });
}

void kvtRinex3Format::appendHeld(const std::vector<unsigned char>& held, QByteArray& out) {
  forEachHeld(held, [this, &out](const kvtSatObs* const* sats, std::size_t n) { appendEpoch(sats, n, out, true); });
}

// Steps over the fields by their sizes and returns the length of the complete epochs at the start
// of the data. With 4-byte int, an epoch of one satellite and one signal with code and phase takes
// 16 + 10 + 4 + 16 = 46 bytes; of 60 bytes read, 46 are whole.
std::size_t kvtRinex3Format::wholeHeldBytes(const unsigned char* p, std::size_t size) {
  const unsigned char* const start = p;
  const unsigned char* const end = p + size;
  std::size_t whole = 0;
  auto fits = [&](std::size_t n) { return static_cast<std::size_t>(end - p) >= n; };
  for (;;) {
    if (!fits(sizeof(int) + sizeof(double) + sizeof(int))) return whole;
    p += sizeof(int) + sizeof(double);
    const int n = take<int>(p);
    for (int k = 0; k < n; ++k) {
      if (!fits(1 + 2 * sizeof(int) + 1)) return whole;
      p += 1 + 2 * sizeof(int);
      const int numSignals = take<unsigned char>(p);
      for (int i = 0; i < numSignals; ++i) {
        if (!fits(4)) return whole;
        p += 2;
        const unsigned char has = take<unsigned char>(p);
        p += 1;
        // Each bit set stands for one double: code, phase and strength give 1 + 2 + 8 = 11, three
        // bits, hence 24 bytes.
        const std::size_t values = sizeof(double) * static_cast<std::size_t>(__builtin_popcount(has & 15));
        if (!fits(values)) return whole;
        p += values;
      }
    }
    // Moved on only after the last signal of the epoch, so an epoch cut anywhere inside does not
    // count.
    whole = static_cast<std::size_t>(p - start);
  }
}

// Reads the head of the first epoch without a size check; flushHeld calls it only after it has
// seen that held is not empty.
qint64 kvtRinex3Format::firstHeldMs(const std::vector<unsigned char>& held) {
  const unsigned char* p = held.data();
  const int week = take<int>(p);
  const double seconds = take<double>(p);
  return static_cast<qint64>(week) * 604800000LL + std::llround(seconds * 1000.0);
}

// Writes the epoch line and one line per satellite, with the values in the order of typeCodes.
// With lliGiven the indicators come ready from holdEpoch; otherwise lossOfLock works them out and
// remembers this epoch, so epochs must come once each and in time order.
void kvtRinex3Format::appendEpoch(const kvtSatObs* const* sats, std::size_t n, QByteArray& out, bool lliGiven) {
  if (n == 0) return;
  if (typesChanged) indexTypes();
  const kvtSatObs& first = *sats[0];
  // GPS time as a calendar date (the file's time system is GPS).
  const qint64 ms = static_cast<qint64>(first.GPSWeek) * 604800000LL + std::llround(first.GPSWeeks * 1000.0);
  const QDateTime t = QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).addMSecs(ms);
  const double sec = t.time().second() + t.time().msec() / 1000.0;
  // Satellites of a system the header lists no types of are left out.
  int listed = 0;
  // The epoch line states how many satellite lines follow, so the count uses the same test as the
  // loop that writes them.
  for (std::size_t k = 0; k < n; ++k) {
    listed += typeCodes[static_cast<unsigned char>(sats[k]->satSys) & 127].isEmpty() ? 0 : 1;
  }
  if (listed == 0) return;
  kvtAppendC(out, "> %4d %02d %02d %02d %02d%11.7f  0%3d\n", t.date().year(), t.date().month(), t.date().day(),
             t.time().hour(), t.time().minute(), sec, listed);
  for (std::size_t k = 0; k < n; ++k) {
    const kvtSatObs* o = sats[k];
    const QByteArray& codes = typeCodes[static_cast<unsigned char>(o->satSys) & 127];
    if (codes.isEmpty()) continue;
    const qsizetype lineStart = out.size();
    out.append(o->satSys);  // "%c%02d"
    kvtAppendInt(out, o->satNum, 2, true);
    for (qsizetype i = 0; i + 2 < codes.size(); i += 3) {
      const char kind = codes[i];
      const char code[3] = {codes[i + 1], codes[i + 2], 0};
      const kvtSignal* s = o->find(code);
      double v = 0;
      bool has = false;
      int lli = 0;
      if (s != nullptr) {
        switch (kind) {
          case 'C': has = s->hasCode; v = s->code; break;
          case 'L': has = s->hasPhase; v = s->phase; break;
          case 'D': has = s->hasDoppler; v = s->doppler; break;
          case 'S': has = s->hasSnr; v = s->snr; break;
          default: break;
        }
        if (kind == 'L' && has) lli = lliGiven ? s->lossCount : lossOfLock.lli(o->satSys, o->satNum, code, *s, ms);
      }
      // 9999999999.999 just fills the 14 columns; from 1e10 on a value would be longer and push
      // the later ones out of place. A NaN fails the comparison as well and leaves its field
      // blank.
      if (has && std::fabs(v) < 1e10) {
        kvtAppendFixed(out, v, 14, 3);
        out.append(lli ? static_cast<char>('0' + lli) : ' ');
        out.append(' ');
      } else {
        // A missing value takes its full 16 columns (14 for the number, one each for indicator and
        // strength), because a reader tells the types apart by position alone.
        out.append(16, ' ');
      }
    }
    // Blank fields at the end of the line are dropped. The system letter at lineStart ends the
    // loop even when the satellite has no values.
    qsizetype end = out.size();
    while (end > lineStart && out.at(end - 1) == ' ') --end;
    out.truncate(end);
    out.append('\n');
  }
}

#include "core/kvtutils.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

// Rounding to whole milliseconds lets records of one epoch compare equal when their seconds differ
// only in the last bits of the double.
qint64 gpsMs(const kvtSatObs& o) {
  return static_cast<qint64>(o.GPSWeek) * 604800000LL + std::llround(o.GPSWeeks * 1000.0);
}

// Counts from the GPS epoch without leap seconds; the UTC mark only keeps the local time zone and
// its clock changes out of the result.
QDateTime gpsDateTime(qint64 ms) {
  return QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC).addMSecs(ms);
}

// The header of an existing file, up to its end (a header is a few kB).
QByteArray headerOf(const QString& path) {
  QFile file(path);
  // With an empty result readTypes finds nothing, and writeEpoch then takes the types from the
  // records themselves.
  if (!file.open(QIODevice::ReadOnly)) {
    return QByteArray();
  }
  const QByteArray head = file.read(256 * 1024);
  const int end = int(head.indexOf(QByteArray(kvtRinexFiles::endLabel)));
  return end < 0 ? head : head.left(end + int(qstrlen(kvtRinexFiles::endLabel)));
}

}  // namespace

namespace {

// Memory freed after a burst (the windows of streams that started together written, their
// read-back buffers freed) goes back to the system: at most once every 10 s, the last one
// of a burst at the first epoch written 10 s after the one before.
std::atomic<bool> trimDue{false};
std::atomic<qint64> lastTrimMs{0};

// The two values above are shared by all streams. A call that comes too early leaves trimDue set,
// so a later epoch does the work: after a trim at 0 s, a window written at 4 s only sets the mark,
// and the first epoch from 10 s on trims.
void giveBackMemory(bool burstEnded) {
  if (burstEnded) {
    trimDue.store(true, std::memory_order_relaxed);
  }
  if (!trimDue.load(std::memory_order_relaxed)) {
    return;
  }
  const qint64 now = kvtClock::currentMSecsSinceEpoch();
  qint64 last = lastTrimMs.load(std::memory_order_relaxed);
  // The exchange succeeds for one of several threads that read the same last time; the others
  // leave. The absolute difference keeps a clock set far back from blocking trims until it has
  // caught up.
  if (std::llabs(now - last) < 10000 || !lastTrimMs.compare_exchange_strong(last, now)) {
    return;
  }
  // Cleared before the trim, so that a burst ending while malloc_trim runs can set it again.
  trimDue.store(false, std::memory_order_relaxed);
  malloc_trim(0);
}

}  // namespace

kvtRinex3::kvtRinex3(const QByteArray& stationID, const QUrl& mountPoint, const QByteArray& format,
                     const QByteArray& latitude, const QByteArray& longitude, const QByteArray& nmea)
    : files(stationID, mountPoint, format, 3),
      latitude(latitude),
      longitude(longitude),
      nmea(nmea),
      late(stationID + ": RINEX 3") {}

kvtRinex3::~kvtRinex3() {
  // Complete epochs held for a look-up go under what is known so far, the first epochs of
  // a new file with their header; the epoch still open is dropped.
  if (files.waitingForSkeleton()) {
    files.finishDownload(!files.downloadDone(), true);
  }
  // This can itself begin a new file and hold its first epochs, so flushHeld has to come after it.
  writeReady(false);
  flushHeld();
  release(pending);
  for (auto& e : ready) release(e);
  if (spillFd >= 0) ::close(spillFd);
}

// The vectors own their observations through plain pointers. Clearing after the deletes means that
// a second call finds nothing to delete.
void kvtRinex3::release(std::vector<kvtSatObs*>& epoch) {
  for (kvtSatObs* o : epoch) delete o;
  epoch.clear();
}

// Closes the open epoch and queues it in ready, keeping the first record of each satellite and
// deleting repeats. pending must not be empty, as its first record gives the time.
void kvtRinex3::completePending() {
  QByteArray repeated;
  auto kept = pending.begin();
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    kvtSatObs* obs = *it;
    // Only the part already kept is searched; it ends at or before the current record, so the list
    // is packed in place.
    const bool seen = std::any_of(pending.begin(), kept, [obs](const kvtSatObs* o) {
      return o->satSys == obs->satSys && o->satNum == obs->satNum;
    });
    if (seen) {
      kvtAppendC(repeated, " %c%02d", obs->satSys, obs->satNum);
      delete obs;
    } else {
      *kept++ = obs;
    }
  }
  pending.erase(kept, pending.end());
  if (!repeated.isEmpty()) {
    const QDateTime t = gpsDateTime(gpsMs(*pending.front()));
    QByteArray when;
    kvtAppendC(when, "%4d %02d %02d %02d %02d%11.7f", t.date().year(), t.date().month(), t.date().day(),
               t.time().hour(), t.time().minute(), t.time().second() + t.time().msec() / 1000.0);
    kvtRinexFiles::logMessage(files.station() + ": RINEX 3 epoch " + when + ": repeated" + repeated +
                              " left out");
  }
  // From here on add refuses records of this epoch or an earlier one.
  lastCompletedMs = gpsMs(*pending.front());
  readyObs += pending.size();
  ready.push_back(std::move(pending));
  pending.clear();
}

// Takes ownership of obs. An epoch counts as complete when a record of a later time arrives: of
// records at 10, 10, 11 and 10 s, the third completes the first two and the fourth is left out as
// late.
void kvtRinex3::add(kvtSatObs* obs) {
  const qint64 t = gpsMs(*obs);
  // The second test catches times between the last completed epoch and the open one: with 10 s
  // completed and 20 s open, a record of 15 s would otherwise close 20 s and put the epochs out of
  // order.
  if (t <= lastCompletedMs || (!pending.empty() && t < gpsMs(*pending.front()))) {
    late.leftOut();
    delete obs;
    return;
  }
  if (!pending.empty() && gpsMs(*pending.front()) != t) {
    files.noteEpochStep(t - gpsMs(*pending.front()));
    completePending();
  }
  pending.push_back(obs);
  // Tried with each record kept, not only when an epoch was completed, so that the end of a
  // look-up is noticed soon.
  if (!ready.empty()) {
    writeReady(true);
  }
}

void kvtRinex3::finish() {
  // A look-up still running is not waited for: the stop must be quick.
  if (files.waitingForSkeleton()) {
    files.finishDownload(!files.downloadDone(), true);
  }
  // No later record will come to complete the last epoch, so it is closed here.
  if (!pending.empty()) {
    completePending();
  }
  writeReady(false);
  flushHeld();
  files.finish();
  late.flush();
}

// Writes the ready epochs, oldest first. With wait true it may return while a look-up runs and
// leave them queued for the next call; with wait false it gives up look-ups and goes on until the
// queue is empty.
void kvtRinex3::writeReady(bool wait) {
  while (!ready.empty()) {
    if (files.waitingForSkeleton()) {
      // readyObs counts satellite records, not epochs. Once it reaches maxWaitingObs the look-up
      // is ended, so a slow answer cannot make the queue grow without limit.
      if (wait && !files.downloadDone() && readyObs < maxWaitingObs) {
        return;  // held until the caster's answer is known
      }
      files.finishDownload(!files.downloadDone(), !wait, readyObs);
    }
    std::vector<kvtSatObs*>& epoch = ready.front();
    // Noted beforehand, because writeEpoch empties the vector when it succeeds.
    const std::size_t n = epoch.size();
    if (!writeEpoch(epoch)) {
      if (wait) {
        return;  // a look-up has started
      }
      files.finishDownload(true, true);  // at the end: what is known so far
      continue;
    }
    readyObs -= n;
    ready.pop_front();
  }
}

// Brings one epoch into the right file, either as text or among the held epochs. On true its
// observations have been deleted; on false no file could be had yet and the epoch is untouched, so
// the caller can offer it again.
bool kvtRinex3::writeEpoch(std::vector<kvtSatObs*>& epoch) {
  const kvtSatObs& first = *epoch.front();
  const qint64 t = gpsMs(first);
  // Rounded to the full second, so that an epoch at 3599.9995 s counts as 3600 s and opens the
  // next interval's file instead of ending the old one.
  const QDateTime nominalTime = dateAndTimeFromGPSweek(first.GPSWeek, std::floor(first.GPSWeeks + 0.5));
  if (files.rotationDue(nominalTime)) {
    // The held epochs belong to the file about to close and bring its header, so they must be
    // written first.
    flushHeld();
    files.closeFile();
    followPending = false;  // the next interval's file starts afresh
  }
  // Twice at most: a file continued may end at once for what its header does not list.
  for (int round = 0; round < 2; ++round) {
    if (!files.fileReady()) {
      if (!files.openFile(nominalTime, followPending)) {
        return false;
      }
      if (followPending) {
        // The types known so far stay: the new header lists them with the new ones.
        followPending = false;
        kvtRinexFiles::logMessage(files.station() + ": RINEX 3: " + followReason + " not in the header of " +
                                  QFile::encodeName(QFileInfo(followsFile).fileName()) + ", which ends: " +
                                  QFile::encodeName(QFileInfo(files.fileName()).fileName()) + " follows");
      } else {
        // A new interval lists only what its own first epochs show; types left from the file
        // before would give it columns that may stay empty.
        format.clearTypes();
        if (files.fileReady() && !files.headerDue()) {
          // Continued: the records keep to the types of the file's header.
          format.readTypes(headerOf(files.fileName()));
        }
      }
    }
    // Only a header already written can lack something: while epochs are held it is still to be
    // made from them. The test is limited to the first round, so one epoch ends one file at most.
    if (round == 0 && files.fileReady() && !files.headerDue() && !holding && format.hasTypes() &&
        !format.covers(epoch.data(), epoch.size())) {
      // Nothing received is left out: the file whose header cannot list the epoch ends.
      followReason = format.notCovered(epoch.data(), epoch.size());
      // Taken before the file is closed and the next one opened, since the log line names both.
      // followPending is a member because openFile may first have to wait, and a later call then
      // carries on.
      followsFile = files.fileName();
      files.closeFile();
      followPending = true;
      continue;
    }
    break;
  }
  if (files.headerDue()) {
    if (!holding) {
      heldStartMs = t;
      holding = true;
      openSpill();
    }
    hold(epoch);
    release(epoch);
    // The epoch that reaches the end of the window is held first and then written with the others,
    // so its types are in the header too.
    if (t - heldStartMs >= typesWindowMs || t < heldStartMs) {
      flushHeld();
    }
    return true;
  }
  if (!format.hasTypes()) {
    // No header to keep to (a continued file without types, or none opened): the
    // records carry what they have.
    for (const kvtSatObs* o : epoch) format.addTypes(*o);
  }
  unit.resize(0);
  format.appendEpoch(epoch.data(), epoch.size(), unit);
  files.write(unit);
  release(epoch);
  // Carries out a trim that an earlier burst left due; this epoch alone does not ask for one.
  giveBackMemory(false);
  return true;
}

// The held epochs go to a file without a name beside the RINEX file (gone with its
// descriptor, also after a crash), so that the streams that start together do not each
// hold 30 s of observations in memory; where none can be made, they are held in memory.
void kvtRinex3::openSpill() {
  const QByteArray dir = QFile::encodeName(QFileInfo(files.fileName()).absolutePath());
  spillFd = ::open(dir.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  spilled = 0;
  if (spillFd < 0) {
    // Shared by all streams, so the message appears once per run even if every stream meets the
    // same directory.
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      const QByteArray line = files.station() + ": RINEX 3: cannot open a file for the first epochs of a new file in " +
                              dir + " (" + QByteArray(std::strerror(errno)) + "): they are held in memory";
      kvtRinexFiles::logMessage(line);
      std::fprintf(stderr, "%s\n", line.constData());
    }
  }
}

// Adds one epoch to those held. With the unnamed file open, held is just a buffer for this epoch
// and is emptied again; without it, held collects all the epochs.
void kvtRinex3::hold(const std::vector<kvtSatObs*>& epoch) {
  if (spillFd < 0) {
    format.holdEpoch(epoch.data(), epoch.size(), held);
    return;
  }
  held.clear();
  format.holdEpoch(epoch.data(), epoch.size(), held);
  std::size_t done = 0;
  while (done < held.size()) {
    // pwrite may take only part of the bytes, hence the loop. spilled moves on only after the
    // whole epoch, so a part left by a failure lies beyond it and is not read back.
    const ssize_t n = ::pwrite(spillFd, held.data() + done, held.size() - done, static_cast<off_t>(spilled + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const QByteArray line = files.station() + ": RINEX 3: cannot write the first epochs of a new file aside (" +
                              QByteArray(n < 0 ? std::strerror(errno) : "nothing written") +
                              "): they are held in memory";
      kvtRinexFiles::logMessage(line);
      std::fprintf(stderr, "%s\n", line.constData());
      // What was written aside comes back, this epoch behind it.
      std::vector<unsigned char> epochBytes;
      // takeBackSpill overwrites held, so this epoch is set aside and put behind the earlier ones,
      // which keeps the time order. With the file closed, later epochs stay in memory.
      epochBytes.swap(held);
      takeBackSpill();
      held.insert(held.end(), epochBytes.begin(), epochBytes.end());
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  spilled += static_cast<qint64>(held.size());
  held.clear();
}

// Reads everything written aside into held and closes the file, which removes it. Without such a
// file it does nothing, as held has the epochs already.
void kvtRinex3::takeBackSpill() {
  if (spillFd < 0) return;
  held.clear();
  held.resize(static_cast<std::size_t>(spilled));
  std::size_t done = 0;
  while (done < held.size()) {
    const ssize_t n = ::pread(spillFd, held.data() + done, held.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Cannot happen short of a failing disk: the epochs read back whole go out.
      const QByteArray line = files.station() + ": RINEX 3: cannot read back the first epochs of a new file (" +
                              QByteArray(n < 0 ? std::strerror(errno) : "file short") + ")";
      kvtRinexFiles::logMessage(line);
      std::fprintf(stderr, "%s\n", line.constData());
      // Only the first done bytes were read, and they may end inside an epoch. Cutting back to
      // whole epochs keeps forEachHeld, which checks no field, from running past the end.
      held.resize(kvtRinex3Format::wholeHeldBytes(held.data(), done));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(spillFd);
  spillFd = -1;
  spilled = 0;
}

// Writes the held epochs of a new file, its header first, in one unit.
void kvtRinex3::flushHeld() {
  // The steps depend on each other: the epochs are read back, their types collected, the header
  // made from those types, and then the records formatted to match.
  if (!holding) return;
  takeBackSpill();
  holding = false;
  if (held.empty()) return;
  format.addHeldTypes(held);
  unit.resize(0);
  if (files.headerDue()) {
    kvtRinex3Format::Header h;
    h.markerName = QString::fromLatin1(files.station());
    h.program = files.program().trimmed();
    h.runBy = files.user().trimmed();
    // The comment lines come complete with their label; cutting at 60 leaves the content, to which
    // header adds the label again.
    h.comments << QString::fromLatin1(files.streamCommentLine().left(60)).trimmed();
    if (nmea == "yes" && files.skeleton().isEmpty()) {
      h.comments << QString::fromLatin1(kvtRinexFiles::nmeaCommentLine(latitude, longitude).left(60)).trimmed();
    }
    h.receiverNumber = QString::fromLatin1(station.receiverSerial);
    h.receiverType = QString::fromLatin1(station.receiverType);
    h.receiverVersion = QString::fromLatin1(station.receiverFirmware);
    h.antennaNumber = QString::fromLatin1(station.antennaSerial);
    h.antennaType = QString::fromLatin1(station.antennaType);
    // Without a position from the stream, the coordinates and the antenna offsets keep the values
    // a new Header starts with.
    if (station.hasPosition) {
      for (int k = 0; k < 3; ++k) h.approxXyz[k] = station.xyz[k];
      h.antennaHen[0] = station.antennaHeight;
    }
    unit = format.header(h, gpsDateTime(kvtRinex3Format::firstHeldMs(held)), files.skeleton());
  }
  format.appendHeld(held, unit);
  files.write(unit);
  // The window's bytes and its text are given back, not kept for the next file: of many
  // streams that start at once, each holds its window once.
  std::vector<unsigned char>().swap(held);
  unit = QByteArray();
  giveBackMemory(true);
}
