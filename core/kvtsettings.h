#pragma once

#include <QIODevice>
#include <QSettings>
#include <QString>

// The configuration store: ${HOME}/.config/ORVEL/ORVEL_NTRIP_Client.conf, INI, section
// [General]. Components open it afresh wherever they need a value; nothing is cached.
// The file holds passwords, so it and its directory are kept readable by the owner only;
// write through this class so that the file exists with that mode before it is written.
class kvtSettings : public QSettings {
public:
  kvtSettings();
  ~kvtSettings() override;

  void setValue(const QString& key, const QVariant& value);

  // "rnxAppend" 2 (the checked "Append files" box) continues existing output files.
  bool appendFiles() const;
  // How the log and the synchronized ASCII file are opened under that rule.
  QIODevice::OpenMode outputFileMode() const;

  // An integer setting within low..high. Absent or empty: absentValue; a text that is no
  // number reads as 0. A value outside is taken as the nearest bound and said once (log
  // and standard error) for each key and value.
  int boundedInt(const QString& key, int absentValue, int low, int high) const;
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

  static const char* const organizationName;
  static const char* const organizationDomain;
  static const char* const applicationName;

private:
  bool written = false;
};
