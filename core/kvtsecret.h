#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Secrets kept out of the configuration file. The user and the password of a stream's URL
// (after percent-decoding) and "proxyHost" may be written as references that are resolved
// at each connection, never stored, logged or written back:
//   ${NAME}        the value of the environment variable NAME (any number of them, with
//                  text around: "${NTRIP_USER}", "x${A}${B}"); an unset variable is an error
//   @file:PATH     the whole value is the content of the file PATH, without one line end
//                  at its end (a file made with echo); a PATH that is not absolute is taken
//                  in $CREDENTIALS_DIRECTORY (systemd's LoadCredential=) when that is set,
//                  else beside the configuration file. PATH may hold ${NAME} references.
// Anything else is the value as it stands.
namespace kvtSecret {

// A credential file is read up to this size; a larger one is refused (no credential is).
constexpr qint64 maxFileBytes = 64 * 1024;

// True when text holds a reference (${NAME} or @file:) rather than the value itself.
bool isReference(const QByteArray& text);

// Resolves text into value. False when a reference cannot be resolved, with what is wrong
// in problem ("environment variable NTRIP_PASS is not set", "@file:pw: cannot read
// /run/credentials/kvt.service/pw (No such file or directory)"); the problem names the
// reference, never a value. configurationDir: where a relative PATH is taken without
// $CREDENTIALS_DIRECTORY (empty: the configuration store's directory).
bool resolve(const QByteArray& text, QByteArray& value, QByteArray& problem,
             const QString& configurationDir = QString());

// The user info of the first URL in text ("//user:password@host...", "https://...",
// "nats://token@host"), still percent-encoded as it stands: start and length of the user
// and of the password (password length -1 when there is no ":"). False when text holds no
// user info.
struct UserInfo {
  qsizetype userStart = 0;
  qsizetype userLength = 0;
  qsizetype passwordStart = 0;
  qsizetype passwordLength = -1;
};
bool findUserInfo(const QString& text, qsizetype from, UserInfo& info, qsizetype& end);

// text with the password of every URL in it replaced by "***" where it is written in the
// clear (a reference stays, it is no secret); with tokens, a user info without password
// (a NATS token) is masked as well.
QString maskPasswords(const QString& text, bool tokens = false);

// The clear-text passwords of the configuration: "casterPassword", and the passwords in
// "mountPoints" entries and "natsServers" URLs, named as they are listed to the user (the
// key, or the mountpoint of the entry). Empty when every password is absent or a reference.
QStringList clearTextPasswords();

// One warning when the configuration file holds a clear-text password and others than its
// owner may read or write it (group or other permission bits); empty otherwise.
QByteArray clearTextPasswordWarning();

}  // namespace kvtSecret
