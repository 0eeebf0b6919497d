#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QMap>
#include <QSettings>
#include <QString>
#include <QStringList>

// The configuration store: ${HOME}/.config/ORVEL/ORVEL_NTRIP_Client.conf, INI, section
// [General]. Components open it afresh wherever they need a value; nothing is cached.
// The file holds passwords, so it and its directory are kept readable by the owner only;
// write through this class so that the file exists with that mode before it is written.
class kvtSettings : public QSettings {
public:
  kvtSettings();
  ~kvtSettings() override;

  // A key overridden on the command line (--set) is not written when the value is the
  // override's (the file keeps its own); another value is written and ends the override.
  void setValue(const QString& key, const QVariant& value);

  // The store as the program sees it: the file, with the command line's overrides in place
  // of the file's values (and keys the file lacks added).
  QVariant value(QAnyStringView key, const QVariant& defaultValue = QVariant()) const;
  bool contains(QAnyStringView key) const;
  QStringList allKeys() const;

  // Overrides of keys for the whole process (--set KEY=VALUE): every reader sees them in
  // place of the file's values, the file is not touched, and a reload keeps them.
  static void setOverride(const QString& key, const QVariant& value);
  static QMap<QString, QVariant> overrides();
  static void clearOverrides();
  // Reads "KEY=VALUE" as a line of the file would be read (a list such as "mountPoints"
  // with its entries separated by ", ", quotes as in the file). Returns what is wrong
  // (empty when nothing): no "=", an unknown key (with the key it may have meant), a
  // control character, or a double quote that nothing closes.
  static QString parseAssignment(const QString& text, QString& key, QVariant& value);
  // The known key closest to key (case and two slips of the finger do not count), or empty.
  static QString closestKey(const QString& key);

  // "rnxAppend" 2 (the checked "Append files" box) continues existing output files.
  bool appendFiles() const;
  // How the log and the synchronized ASCII file are opened under that rule.
  QIODevice::OpenMode outputFileMode() const;

  // An integer setting within low..high. Absent or empty: absentValue; a text that is no
  // number reads as 0. A value outside is taken as the nearest bound and said once (log
  // and standard error) for each key and value.
  int boundedInt(const QString& key, int absentValue, int low, int high) const;
  // "waitTime" in seconds, as the synchronizer and the merger hold an epoch back: absent, no
  // number, 0 or less (however far below) is 1; above 600 is 600, said once.
  int waitSeconds() const;
  // "epochRelease": "complete" (or absent) releases an epoch as soon as every stream
  // expected for it has delivered it whole, "waitTime" being the bound; "wait" keeps to
  // the wait alone. Any other value is said once and read as "complete".
  bool releaseAtCompletion() const;
  // "outFormat", the format of the synchronized outputs: 1 (absent, and any value but 2)
  // or 2 (every system and signal, core/kvtformat2.h). A value other than 1 or 2 is said
  // once.
  int outFormat() const;
  // The streams hand their full observations on as format 2 records: for outputs in format
  // 2, and on a collector (its merger may write either format).
  bool fullRecordsWanted() const;
  // A path setting with its ${NAME} reference expanded. A setting that is not empty but
  // expands to nothing (an unset variable) is said once, with what that turns off, and
  // gives the empty path: the output is off rather than in the working directory.
  QString expandedPath(const QString& key, const char* turnedOff) const;

  // The store's file: ${HOME}/.config/ORVEL/ORVEL_NTRIP_Client.conf, or the file given
  // with setFileName (the command line's --config) for the whole process.
  static QString fileName();
  static void setFileName(const QString& path);
  static bool isDefaultStore();
  // True when the configuration was read anew in a running process (a reload): output
  // files are continued then, whatever "rnxAppend" says, so the reload loses nothing.
  static bool continuingRun();
  static void setContinuingRun(bool continuing);
  // Creates the directory (0700) and an empty file (0600) when missing and tightens the
  // modes of existing ones.
  static void secureStore();

  // Every key the program reads; any other key in the file is a mistake (a misspelt key
  // would otherwise be ignored without a word).
  static const QStringList& knownKeys();
  // One line for each key of the store that the program does not know, naming the key and,
  // where one is close, the known key it may have meant.
  static QStringList unknownKeyMessages();

  // Where the text of an INI file has a double quote that nothing closes before the line
  // ends: the store would read the rest of the file into that one value. Line and column
  // count from 1; line is 0 when every quote is closed.
  struct UnclosedQuote {
    int line = 0;
    int column = 0;
    QByteArray key;  // the text before "=" on that line, trimmed
  };
  static UnclosedQuote findUnclosedQuote(const QByteArray& text);
  // The message that refuses the store's file for such a quote; empty when there is none
  // (or the file cannot be read: that is said elsewhere).
  static QString unclosedQuoteMessage();

  static const char* const organizationName;
  static const char* const organizationDomain;
  static const char* const applicationName;

private:
  bool written = false;
};

// A configuration value (or key) made safe for a log line: UTF-8 with every control
// character, a line end at the end included, shown as \xNN.
QByteArray kvtSettingText(const QString& text);
