#pragma once

#include <QByteArray>
#include <QList>
#include <QMainWindow>
#include <QStringList>

#include <memory>

class QGridLayout;
class kvtSettings;
class QAction;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QLineEdit;
class QSpinBox;
class QTableWidget;
class QTextBrowser;
class QTimer;
class kvtCaster;
class kvtStatusServer;
struct kvtMountPoint;

// The main window: every option in an editable field, the streams in the mountpoint table,
// Start and Stop of the retrieval, the log and a byte count per stream. It holds no option
// of its own: fields are loaded from the store when it is built and written back on Save
// Options, on Start and, when the user agrees, on close. The processing chain is the core's:
// the window creates the synchronizer and the retrieval threads and listens to their signals.
class kvtWindow : public QMainWindow {
  Q_OBJECT

public:
  explicit kvtWindow(QWidget* parent = nullptr);
  ~kvtWindow() override;

  // The entry of the stream in a row of the mountpoint table, and the row of an entry;
  // the one mapping between the two.
  kvtMountPoint mountPointOfRow(int row) const;
  void setRow(int row, const kvtMountPoint& mountPoint);

public slots:
  void slotMessage(QByteArray msg);

protected:
  void closeEvent(QCloseEvent* event) override;

private slots:
  void slotHelp();
  void slotAbout();
  void slotFontSel();
  void slotSaveOptions();
  void slotAddMountPoints();
  void slotGetData();
  void slotStop();
  void slotNewMountPoints(QStringList* mountPoints);
  void slotDeleteMountPoints();
  void slotGetThreadErrors();
  void slotSelectionChanged();
  void slotWhatsThis();
  // Shows each running stream's state and reason in its row.
  void refreshStates();

private:
  // The parts of the window, made by the constructor in this order.
  void makeActions();
  QGridLayout* makeOptionFields(const kvtSettings& settings, int ww);
  void makeMountPointTable(const kvtSettings& settings, int ww);
  void makeLogView(const kvtSettings& settings);
  void layOut(QGridLayout* layout);
  void logMessage(const QByteArray& msg);
  void stopRetrieval();

  QAction* actHelp;
  QAction* actAbout;
  QAction* actFontSel;
  QAction* actSaveOpt;
  QAction* actQuit;
  QAction* actAddMountPoints;
  QAction* actDeleteMountPoints;
  QAction* actGetData;
  QAction* actStop;
  QAction* actWhatsThis;

  QLineEdit* proxyHostLineEdit;
  QLineEdit* proxyPortLineEdit;
  QSpinBox* waitTimeSpinBox;
  QComboBox* epochReleaseComboBox;
  QLineEdit* outFileLineEdit;
  QLineEdit* outPortLineEdit;
  QComboBox* outFormatComboBox;
  QLineEdit* rnxPathLineEdit;
  QLineEdit* rnxScrpLineEdit;
  QComboBox* rnxIntrComboBox;
  QSpinBox* rnxSamplSpinBox;
  QLineEdit* rnxSkelLineEdit;
  QCheckBox* rnxAppendCheckBox;
  QComboBox* rnxVersionComboBox;
  QLineEdit* logFileLineEdit;
  QLineEdit* statusPortLineEdit;
  QLineEdit* tlsCaFileLineEdit;
  QSpinBox* ggaIntervalSpinBox;
  // The NATS roles' keys, for the run without a window; empty fields mean their defaults.
  QComboBox* natsRoleComboBox;
  QComboBox* logTimeComboBox;
  QList<QLineEdit*> natsLineEdits;
  QTableWidget* mountPointsTable;
  QTextBrowser* log;

  QTimer* stateTimer = nullptr;
  kvtCaster* caster = nullptr;
  // The status endpoint ("statusPort") of the running chain: made by Start, gone with Stop.
  std::unique_ptr<kvtStatusServer> status;
};
