/*
 * Serves two command-line requests: a caster's source table, printed raw or as aligned columns,
 * and the settings in effect, printed as INI text with clear-text passwords masked. The table
 * command runs from the settings file through URL parsing, fetching and judging to output, and
 * leaves at the first step that fails, after reporting it. The formatter and the configuration
 * builder return bytes rather than print, and an empty result means no records for the one and
 * failure for the other. The settings file name is shared static state, so it is set before the
 * fetch.
 */
#include "chain/kvtcommands.h"

#include "chain/kvtstartup.h"
#include "core/kvtsecret.h"
#include "core/kvtsettings.h"
#include "core/kvtutils.h"
#include "stream/kvtsourcetable.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryFile>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <unistd.h>

namespace {

using Row = QStringList;

// A field as a cell: trimmed (the last one carries the line end), control characters shown.
QString cell(const QStringList& fields, int i) {
  // A record shorter than expected gives empty cells here, so callers can ask for any field index
  // without checking the length first.
  const QString text = i < fields.size() ? fields.at(i).trimmed() : QString();
  return QString::fromUtf8(kvtPrintable(text.toUtf8()));
}

// Takes the index of the latitude field and expects the longitude in the next one. With both empty
// the cell is empty too, not a lone blank.
QString position(const QStringList& fields, int latitude) {
  const QString lat = cell(fields, latitude);
  const QString lon = cell(fields, latitude + 1);
  return lat.isEmpty() && lon.isEmpty() ? QString() : lat + QLatin1Char(' ') + lon;
}

// An empty field stays empty, as not stated; "0" becomes no, and anything else counts as yes.
QString yesNo(const QString& nmea) {
  return nmea.isEmpty() ? QString() : nmea == QLatin1String("0") ? QStringLiteral("no") : QStringLiteral("yes");
}

// No row may have more cells than the header, since the widths are sized from the header and
// indexed by the row's cells. Without rows nothing is written, not even the header.
void appendTable(QByteArray& out, const Row& header, const std::vector<Row>& rows) {
  if (rows.empty()) {
    return;
  }
  std::vector<qsizetype> width(size_t(header.size()));
  for (int c = 0; c < header.size(); ++c) {
    width[size_t(c)] = header.at(c).size();
  }
  for (const Row& row : rows) {
    for (int c = 0; c < row.size(); ++c) {
      // Each column is as wide as its longest cell, header included: PORT over "2101" and "80"
      // gives 4.
      width[size_t(c)] = qMax(width[size_t(c)], row.at(c).size());
    }
  }
  // The blank line separates this table from an earlier one, so the first table written starts
  // without it.
  if (!out.isEmpty()) {
    out += '\n';
  }
  const auto line = [&out, &width](const Row& row) {
    QString text;
    for (int c = 0; c < row.size(); ++c) {
      // Cells are padded to the column width plus two, so "80" in a column of width 4 takes 6
      // characters. The last cell gets no padding, as nothing follows it.
      text += c + 1 < row.size() ? row.at(c).leftJustified(width[size_t(c)] + 2) : row.at(c);
    }
    // A row whose last cells are empty ends without blanks.
    while (text.endsWith(QLatin1Char(' '))) {
      text.chop(1);
    }
    out += text.toUtf8() + '\n';
  };
  line(header);
  for (const Row& row : rows) {
    line(row);
  }
}

void printOut(const QByteArray& bytes) {
  // Written by length, so a NUL byte in the data does not end the output early.
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
  std::fflush(stdout);
}

// A table as received, but on a terminal without the control characters that would steer
// it (a hostile caster's escape sequences); line ends and tabs stay.
QByteArray forTerminal(const QByteArray& bytes) {
  QByteArray out;
  out.reserve(bytes.size());
  static const char hex[] = "0123456789abcdef";
  for (const char ch : bytes) {
    // Unsigned, because with a signed char the bytes of UTF-8 text from 0x80 up would be negative
    // and pass for control characters below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7f) {
      out += "\\x";
      // High digit first: an escape byte, 0x1b, gives 1 and then b, and so reads \x1b.
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

// Records are gathered by type first, so the tables come out as streams, casters, networks however
// the lines were mixed, each keeping the order received.
QByteArray kvtAlignedSourceTable(const QStringList& lines) {
  std::vector<Row> streams;
  std::vector<Row> casters;
  std::vector<Row> networks;
  for (const QString& line : lines) {
    const QStringList f = line.split(QLatin1Char(';'));
    const QString type = f.first().trimmed();
    // Skips lines without a semicolon, such as ENDSOURCETABLE. Taking the first field before this
    // check is sound, because split returns at least one element even for an empty line.
    if (f.size() < 2) {
      continue;
    }
    if (type == QLatin1String("STR")) {
      // The cells must follow the order of the header row given below, not that of the record: the
      // position (fields 9 and 10) comes before the country (field 8).
      streams.push_back({cell(f, 1), cell(f, 3), cell(f, 4), cell(f, 6), position(f, 9), cell(f, 8), cell(f, 15),
                         yesNo(cell(f, 11))});
    } else if (type == QLatin1String("CAS")) {
      casters.push_back({cell(f, 1), cell(f, 2), cell(f, 3), cell(f, 4), yesNo(cell(f, 5)), cell(f, 6),
                         position(f, 7)});
    } else if (type == QLatin1String("NET")) {
      networks.push_back({cell(f, 1), cell(f, 2), cell(f, 3), cell(f, 4), cell(f, 5), cell(f, 6), cell(f, 7)});
    }
  }
  QByteArray out;
  appendTable(out,
              {QStringLiteral("MOUNTPOINT"), QStringLiteral("FORMAT"), QStringLiteral("FORMAT-DETAILS"),
               QStringLiteral("SYSTEMS"), QStringLiteral("POSITION"), QStringLiteral("COUNTRY"),
               QStringLiteral("AUTHENTICATION"), QStringLiteral("NMEA")},
              streams);
  appendTable(out,
              {QStringLiteral("CASTER"), QStringLiteral("PORT"), QStringLiteral("IDENTIFIER"),
               QStringLiteral("OPERATOR"), QStringLiteral("NMEA"), QStringLiteral("COUNTRY"),
               QStringLiteral("POSITION")},
              casters);
  appendTable(out,
              {QStringLiteral("NETWORK"), QStringLiteral("OPERATOR"), QStringLiteral("AUTHENTICATION"),
               QStringLiteral("FEE"), QStringLiteral("WEB-NET"), QStringLiteral("WEB-STR"),
               QStringLiteral("WEB-REG")},
              networks);
  return out;
}

int kvtSourceTableCommand(const QString& argument, bool raw, const QString& configFile) {
  kvtSettings::setFileName(configFile);
  // Only a file named by the caller has to exist; a missing per-user file is accepted.
  if (!configFile.isEmpty() && !QFile::exists(kvtSettings::fileName())) {
    kvtPrintError(QStringLiteral("configuration file %1 does not exist").arg(kvtSettings::fileName()));
    return kvtExit::unusable;
  }
  const QStringList fields = argument.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
  QString text = fields.value(0);
  // Without the slashes, QUrl would take the host in "host:2101" for a scheme. An empty argument
  // is left alone and fails the host check below.
  if (!text.isEmpty() && !text.contains(QLatin1String("//"))) {
    text.prepend(QLatin1String("//"));  // host:port, as one would type it
  }
  const QUrl url(text, QUrl::TolerantMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() ||
      !(scheme.isEmpty() || scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
    kvtPrintError(QStringLiteral("--sourcetable: \"%1\" is no caster URL (//[user:password@]host[:port], "
                                 "or https://..., with user and password percent-encoded)")
                      .arg(QString::fromUtf8(kvtSettingText(fields.value(0)))));
    return kvtExit::unusable;
  }
  const int ntripVersion = fields.mid(1).contains(QLatin1String("ntrip2")) ? 2 : 1;

  QStringList lines;
  QByteArray problem;
  // The fetch reports trouble in two ways: a non-zero result, handled here, and a zero result with
  // a problem text, handled below once the caster's name is made up for messages.
  if (kvtSourceTable::fetch(url, lines, problem, ntripVersion) != 0) {
    kvtPrintError(QString::fromUtf8(problem));
    return kvtExit::allFailed;
  }
  const bool tls = scheme == QLatin1String("https");
  const QString caster = url.host() + QLatin1Char(':') + QString::number(url.port(tls ? 443 : 80));
  if (!problem.isEmpty()) {
    // Cut short (too large, too slow, broken): no half table is printed.
    kvtPrintError(QString::fromUtf8(problem));
    return kvtExit::allFailed;
  }
  const QString first = QString::fromUtf8(kvtPrintable(lines.value(0).trimmed().toUtf8()));
  switch (kvtSourceTable::judge(lines)) {
    case kvtSourceTable::Answer::Table:
      break;
    case kvtSourceTable::Answer::Unauthorized:
      kvtPrintError(QStringLiteral("table of %1: the caster refused the credentials (%2)%3")
                        .arg(caster, first,
                             url.userInfo().isEmpty()
                                 ? QStringLiteral("; give them in the URL: //user:password@host:port")
                                 : QString()));
      return kvtExit::allFailed;
    case kvtSourceTable::Answer::Other:
      kvtPrintError(lines.isEmpty() ? QStringLiteral("table of %1: the caster closed the connection without an answer")
                                          .arg(caster)
                                    : QStringLiteral("table of %1: the caster answered \"%2\", not with a source table")
                                          .arg(caster, first));
      return kvtExit::allFailed;
  }
  // The raw form leaves before the check for ENDSOURCETABLE, so it gives no warning about a
  // missing end. Piped or redirected output skips the escaping.
  if (raw) {
    QByteArray bytes;
    for (const QString& line : std::as_const(lines)) {
      bytes += line.toUtf8();
    }
    printOut(::isatty(STDOUT_FILENO) ? forTerminal(bytes) : bytes);
    return kvtExit::stopped;
  }
  // A missing end line is only a warning: the records are still printed and the command still
  // succeeds.
  const bool ended = std::any_of(lines.cbegin(), lines.cend(), [](const QString& line) {
    return line.startsWith(QLatin1String("ENDSOURCETABLE"));
  });
  if (!ended) {
    kvtPrintError(QStringLiteral("table of %1: the caster closed the connection before ENDSOURCETABLE; "
                                 "these are the records it sent")
                      .arg(caster));
  }
  const QByteArray table = kvtAlignedSourceTable(lines);
  if (table.isEmpty()) {
    kvtPrintError(QStringLiteral("table of %1 holds no records").arg(caster));
  }
  printOut(table);
  return kvtExit::stopped;
}

// Copies the settings into a temporary INI file and reads its text back. Values are masked before
// they are set, so the temporary file gets the masked form as well.
QByteArray kvtEffectiveConfiguration() {
  const kvtSettings settings;
  QTemporaryFile file;
  // The file must be opened first, as QTemporaryFile has its unique name only from then on.
  if (!file.open()) {
    kvtPrintError(QStringLiteral("cannot make a temporary file for the configuration: %1").arg(file.errorString()));
    return QByteArray();
  }
  {
    // The store's own writer gives the file's form (lists, quotes, escapes).
    QSettings out(file.fileName(), QSettings::IniFormat);
    for (const QString& key : settings.allKeys()) {
      QVariant value = settings.value(key);
      if (key == QLatin1String("casterPassword")) {
        const QString password = value.toString();
        // An empty password stays empty, so the output still shows that none is set.
        if (!password.isEmpty() && !kvtSecret::isReference(password.toUtf8())) {
          value = QStringLiteral("***");
        }
      } else if (key == QLatin1String("mountPoints") || key == QLatin1String("natsServers")) {
        const bool tokens = key == QLatin1String("natsServers");
        // The value can be a list or a single string; each is written back in the form it had.
        if (value.typeId() == QMetaType::QStringList) {
          QStringList masked;
          for (const QString& entry : value.toStringList()) {
            masked << kvtSecret::maskPasswords(entry, tokens);
          }
          value = masked;
        } else {
          value = kvtSecret::maskPasswords(value.toString(), tokens);
        }
      }
      out.setValue(key, value);
    }
    out.sync();
  }
  // Opened anew by name, because QSettings may put a new file in place of the one the temporary
  // object holds open.
  QFile written(file.fileName());
  if (!written.open(QIODevice::ReadOnly)) {
    kvtPrintError(QStringLiteral("cannot read the configuration back from %1: %2")
                      .arg(file.fileName(), written.errorString()));
    return QByteArray();
  }
  const QByteArray text = written.readAll();
  QByteArray head = "; KVT configuration in effect: " + QFile::encodeName(kvtSettings::fileName()) + '\n';
  // Only the keys are listed, so a password given with --set does not show up in this line.
  const QStringList overridden = kvtSettings::overrides().keys();
  if (!overridden.isEmpty()) {
    head += "; given with --set: " + overridden.join(QStringLiteral(", ")).toUtf8() + '\n';
  }
  head += "; passwords in clear text are shown as ***\n";
  return head + text;
}

int kvtPrintConfigCommand() {
  const QByteArray text = kvtEffectiveConfiguration();
  // A successful result has at least the comment lines, so empty can only mean failure.
  if (text.isEmpty()) {
    return kvtExit::unusable;  // said why
  }
  printOut(text);
  return kvtExit::stopped;
}
