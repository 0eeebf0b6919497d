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

  static QString fileName();
  // Creates the directory (0700) and an empty file (0600) when missing and tightens the
  // modes of existing ones.
  static void secureStore();

  static const char* const organizationName;
  static const char* const organizationDomain;
  static const char* const applicationName;

private:
  bool written = false;
};
