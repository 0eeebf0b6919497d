#pragma once

#include <QDialog>
#include <QMutex>
#include <QPointer>
#include <QStringList>
#include <QThread>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTimer;

// Fetches one source table on a thread of its own, so that a slow or endless caster never
// freezes the window. It deletes itself when it has ended.
class kvtTableFetch : public QThread {
  Q_OBJECT

public:
  kvtTableFetch(const QString& host, int port, bool tls = false, int ntripVersion = 1);
  // Ends the fetch early: its waits on the caster return at once.
  void stopFetch();

signals:
  void fetched(int result, QStringList lines);

protected:
  void run() override;

private:
  QString host;
  int port;
  bool tls;
  int ntripVersion;
  QMutex doneMutex;  // held while stopping, so run() cannot end under the wake-up
  bool done = false;
};

// "Add Mountpoints": fetches a caster's source table and turns the selected streams into
// "mountPoints" entries.
class kvtTableDlg : public QDialog {
  Q_OBJECT

public:
  explicit kvtTableDlg(QWidget* parent);
  ~kvtTableDlg() override;

  // How long a fetch may take before it is given up (before the clock's time-out hook).
  static constexpr int fetchDeadlineMs = 30000;

  // True while a fetch runs.
  bool fetching() const { return !fetch.isNull(); }

signals:
  void newMountPoints(QStringList* mountPoints);
  // A fetch has ended: shown, failed, given up or without streams.
  void tableFetched();

public slots:
  void accept() override;

private slots:
  void slotGetTable();
  void slotWhatsThis();
  void slotFetched(int result, QStringList lines);
  void slotDeadline();

private:
  // stop: tell a fetch that still waits on its caster to give up.
  void abandonFetch(bool stop);
  void showTable(const QStringList& strLines);

  QLineEdit* casterHostLineEdit;
  QLineEdit* casterPortLineEdit;
  QLineEdit* casterUserLineEdit;
  QLineEdit* casterPasswordLineEdit;
  QCheckBox* tlsCheckBox;     // the caster is reached over TLS (https)
  QCheckBox* ntrip2CheckBox;  // and speaks NTRIP 2
  QTableWidget* table;
  QPushButton* buttonGet;
  QPushButton* buttonCancel;
  QPushButton* buttonOK;
  QPushButton* buttonWhatsThis;
  QStringList allLines;
  QPointer<kvtTableFetch> fetch;
  QTimer* deadline;
  bool busyCursor = false;
};
