/*
 * Resolves configured texts that may hold ${NAME} or @file: references into their values, and
 * finds, masks and lists passwords written in the clear. resolve takes one of two routes: a text
 * that starts with the file prefix goes to readCredentialFile, which expands names in the path
 * first, and other text goes straight to expandNames. These and isReference rest on referenceEnd,
 * so they agree on what a name reference is. findUserInfo walks the URLs of a text, maskPasswords
 * loops over it, and clearTextPasswords takes a URL entry as clear text when masking changes it.
 * Nothing is kept between calls.
 */
#include "core/kvtsecret.h"

#include "core/kvtsettings.h"
#include "core/kvtutils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <sys/stat.h>

namespace {

const QByteArray filePrefix = QByteArrayLiteral("@file:");

bool isNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9');
}

// The end (index of "}") of a ${NAME} reference that starts at i, or -1 when none does.
qsizetype referenceEnd(const QByteArray& text, qsizetype i) {
  // The shortest reference is four bytes, such as ${A}, so i + 3 must be a valid index; testing
  // that first keeps the at() calls behind it in range. A name that begins with a digit makes no
  // reference.
  if (i + 3 >= text.size() || text.at(i) != '$' || text.at(i + 1) != '{' || !isNameStart(text.at(i + 2))) {
    return -1;
  }
  qsizetype j = i + 3;
  while (j < text.size() && isNameChar(text.at(j))) {
    ++j;
  }
  // In "x${AB}y" with i = 1 the loop stops at index 5, the brace, and 5 is returned. A text that
  // ends before the brace, or a foreign character as in ${A-B}, gives -1.
  return j < text.size() && text.at(j) == '}' ? j : -1;
}

bool hasNameReference(const QByteArray& text) {
  for (qsizetype i = 0; i + 3 < text.size(); ++i) {
    if (referenceEnd(text, i) >= 0) {
      return true;
    }
  }
  return false;
}

// Every ${NAME} in text replaced by the variable's value; false for an unset variable.
bool expandNames(const QByteArray& text, QByteArray& out, QByteArray& problem) {
  out.clear();
  for (qsizetype i = 0; i < text.size();) {
    const qsizetype end = referenceEnd(text, i);
    if (end < 0) {
      // A "$" that starts no valid reference is copied like any other byte, so a plain "$" in a
      // password needs no escape.
      out += text.at(i++);
      continue;
    }
    const QByteArray name = text.mid(i + 2, end - i - 2);
    // A variable that is set but empty passes and adds nothing. For an unset one out is cleared,
    // so no half expanded text is left behind.
    if (!qEnvironmentVariableIsSet(name.constData())) {
      problem = "environment variable " + name + " is not set";
      out.clear();
      return false;
    }
    // The scan goes on in text behind the brace, not in what was appended, so a "${" inside a
    // variable's value is not expanded again.
    out += qgetenv(name.constData());
    i = end + 1;
  }
  return true;
}

// The reference must start with filePrefix, which is cut off by its length without a test. The
// early returns leave value as it was; resolve clears it after a failure.
bool readCredentialFile(const QByteArray& reference, const QString& configurationDir, QByteArray& value,
                        QByteArray& problem) {
  const QByteArray said = kvtPrintable(reference);
  QByteArray pathBytes;
  if (!expandNames(reference.mid(filePrefix.size()), pathBytes, problem)) {
    problem = said + ": " + problem;
    return false;
  }
  if (pathBytes.isEmpty()) {
    problem = said + ": no file named";
    return false;
  }
  QString path = QFile::decodeName(pathBytes);
  // The test runs on the expanded path, so ${HOME}/pw counts as absolute when HOME is.
  if (QDir::isRelativePath(path)) {
    QString dir = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    if (dir.isEmpty()) {
      dir = configurationDir.isEmpty() ? QFileInfo(kvtSettings::fileName()).absolutePath() : configurationDir;
    }
    path = QDir(dir).filePath(path);
  }
  const QByteArray shown = kvtPrintable(QFile::encodeName(path));
  // A regular file only: opening a pipe or a device could wait for ever.
  const QFileInfo info(path);
  // A path that does not exist passes this test; open then fails and its error string gives the
  // reason.
  if (info.exists() && !info.isFile()) {
    problem = said + ": " + shown + " is not a regular file";
    return false;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    problem = said + ": cannot read " + shown + " (" + file.errorString().toLocal8Bit() + ")";
    return false;
  }
  // One byte more than the limit is asked for: 65536 bytes are accepted, and a 65537th shows that
  // the file is too large without reading the rest. A line end at the end counts too, as it is
  // removed later.
  value = file.read(kvtSecret::maxFileBytes + 1);
  if (value.size() > kvtSecret::maxFileBytes) {
    value.clear();
    problem = said + ": " + shown + " is larger than " + QByteArray::number(kvtSecret::maxFileBytes) + " bytes";
    return false;
  }
  // At most one line end goes: "pw\r\n" becomes "pw", but "pw\n\n" becomes "pw\n". Blanks stay,
  // since they may belong to the secret.
  if (value.endsWith('\n')) {
    value.chop(value.endsWith("\r\n") ? 2 : 1);
  }
  return true;
}

}  // namespace

bool kvtSecret::isReference(const QByteArray& text) {
  return text.startsWith(filePrefix) || hasNameReference(text);
}

// A text without a reference comes back unchanged with true. After a failure value is empty on
// both routes.
bool kvtSecret::resolve(const QByteArray& text, QByteArray& value, QByteArray& problem,
                        const QString& configurationDir) {
  problem.clear();
  if (text.startsWith(filePrefix)) {
    if (readCredentialFile(text, configurationDir, value, problem)) {
      return true;
    }
    value.clear();
    return false;
  }
  return expandNames(text, value, problem);
}

// end is where the next search has to start, so a caller loops by passing it back as from until
// false is returned. info is written only when a user info is found.
bool kvtSecret::findUserInfo(const QString& text, qsizetype from, UserInfo& info, qsizetype& end) {
  for (;;) {
    const qsizetype slashes = text.indexOf(QLatin1String("//"), from);
    if (slashes < 0) {
      end = text.size();
      return false;
    }
    const qsizetype start = slashes + 2;
    qsizetype stop = start;
    // The authority ends at the path, at a blank (the next field) or a comma (the next URL).
    while (stop < text.size() && text.at(stop) != QLatin1Char('/') && text.at(stop) != QLatin1Char(' ') &&
           text.at(stop) != QLatin1Char(',')) {
      ++stop;
    }
    // The last "@" counts, so in "//u:@file:pw@host" the password is "@file:pw". The backward
    // search may run past start into an earlier URL or find nothing (-1); the test below catches
    // both.
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'), stop - 1);
    if (at < start) {
      from = stop;
      continue;
    }
    const qsizetype colon = text.indexOf(QLatin1Char(':'), start);
    info.userStart = start;
    if (colon >= 0 && colon < at) {
      info.userLength = colon - start;
      info.passwordStart = colon + 1;
      info.passwordLength = at - colon - 1;
    } else {
      info.userLength = at - start;
      info.passwordStart = at;
      info.passwordLength = -1;
    }
    end = stop;
    return true;
  }
}

namespace {

bool clearText(const QString& encoded) {
  if (encoded.isEmpty()) {
    return false;
  }
  // Decoding comes first because a reference may be percent-encoded in a URL: "%24%7BPW%7D" is
  // ${PW} and so not clear text.
  return !kvtSecret::isReference(QByteArray::fromPercentEncoding(encoded.toLatin1()));
}

}  // namespace

QString kvtSecret::maskPasswords(const QString& text, bool tokens) {
  QString out;
  qsizetype done = 0;
  qsizetype from = 0;
  UserInfo info;
  qsizetype end = 0;
  while (findUserInfo(text, from, info, end)) {
    qsizetype start = -1;
    qsizetype length = 0;
    // An empty password ("u:@host", length 0) matches neither branch, as there is nothing to hide.
    if (info.passwordLength > 0 && clearText(text.mid(info.passwordStart, info.passwordLength))) {
      start = info.passwordStart;
      length = info.passwordLength;
    } else if (tokens && info.passwordLength < 0 && clearText(text.mid(info.userStart, info.userLength))) {
      start = info.userStart;
      length = info.userLength;
    }
    if (start >= 0) {
      // For "//u:pw@h/M" this appends "//u:" and the stars and moves done from 0 to 6; the return
      // adds "@h/M". done follows the copied text, from the search.
      out += text.mid(done, start - done) + QStringLiteral("***");
      done = start + length;
    }
    from = end;
  }
  return out + text.mid(done);
}

QStringList kvtSecret::clearTextPasswords() {
  const kvtSettings settings;
  // What the file holds, not what the command line put in its place.
  const auto fileValue = [&settings](const char* key) {
    return settings.QSettings::value(QLatin1String(key));
  };
  QStringList found;
  const QString casterPassword = fileValue("casterPassword").toString();
  if (!casterPassword.isEmpty() && !isReference(casterPassword.toUtf8())) {
    found << QStringLiteral("casterPassword");
  }
  for (const QString& entry : fileValue("mountPoints").toStringList()) {
    if (maskPasswords(entry) == entry) {
      continue;
    }
    const QString url = entry.section(QLatin1Char(' '), 0, 0);
    const QString mountPoint = QUrl(url).path().mid(1);
    found << QStringLiteral("the mountPoints entry of %1").arg(QString::fromUtf8(kvtSettingText(mountPoint)));
  }
  // The INI reader splits a value at its commas into a list; joined again, the commas also end
  // each authority in findUserInfo.
  const QString nats = fileValue("natsServers").toStringList().join(QLatin1Char(','));
  if (maskPasswords(nats, true) != nats) {
    found << QStringLiteral("natsServers");
  }
  return found;
}

QByteArray kvtSecret::clearTextPasswordWarning() {
  const QByteArray path = QFile::encodeName(kvtSettings::fileName());
  struct stat st {};
  // A file that stat cannot reach gives no warning, and one with mode 0600 ends here before its
  // settings are read.
  if (::stat(path.constData(), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
    return QByteArray();
  }
  const QStringList found = clearTextPasswords();
  if (found.isEmpty()) {
    return QByteArray();
  }
  // The mask drops the file type bits: 0100644 becomes 0644, printed in octal as "644" and padded
  // to "0644".
  const QByteArray mode = QByteArray::number(st.st_mode & 07777, 8).rightJustified(4, '0');
  return "Configuration file " + kvtPrintable(path) + " (mode " + mode +
         ") may be read by others than its owner and holds passwords in clear text (" +
         found.join(QStringLiteral(", ")).toUtf8() +
         "): let only the account that runs KVT read it (mode 0600), or take them from the "
         "environment (${NAME}) or from a file (@file:PATH)";
}
