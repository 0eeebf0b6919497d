/*
 * Builds the main window and runs the retrieval of streams from it. The constructor fills option
 * fields, the mountpoint table and the log view from the configuration. Saving reads the same
 * widgets back, and a mountpoint travels from stored entry to table row in setRow and back in
 * mountPointOfRow. Start saves the options, replaces any former synchronizer with a new one and
 * gives it one retrieval thread for each table row. Stop, a new Start and the destructor all end a
 * run through stopRetrieval. The table cells share counters with the threads, and a timer
 * refreshes the state column during a run.
 */
#include "ui/kvtwindow.h"

#include "core/kvtapp.h"
#include "core/kvtclock.h"
#include "core/kvtsettings.h"
#include "chain/kvtstartup.h"
#include "chain/kvtstatus.h"
#include "stream/kvtgetthread.h"
#include "sync/kvtcaster.h"
#include "ui/kvthlpdlg.h"
#include "ui/kvthtml.h"
#include "ui/kvtmountpoint.h"
#include "ui/kvtstateitem.h"
#include "ui/kvttabledlg.h"
#include "ui/kvttableitem.h"
#include "ui/kvtui.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QFontDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QScrollBar>
#include <QSpinBox>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>
#include <QWhatsThis>

namespace {

// Counted in characters, not in lines: slotMessage keeps this many from the end of the log text.
constexpr int logCapacity = 10000;

// Columns of the mountpoint table.
enum Column { colAccount, colMountPoint, colDecoder, colLat, colLong, colNmea, colBytes, colState, columnCount };
// Data of the mountpoint cell: the entry's URL scheme, its protocol field and its backups.
constexpr int schemeRole = Qt::UserRole + 1;
constexpr int protocolRole = Qt::UserRole + 2;
// Holds a string list, unlike the two string roles above. setRow writes all three roles and
// mountPointOfRow reads them back, so a role handled in one of them alone would be lost when the
// options are saved.
constexpr int backupsRole = Qt::UserRole + 3;

// The width of a 'w' in the given font is the unit for window, field and column sizes, so that
// they grow with the font. With a 'w' of 12 pixels, 77 units are 924 pixels.
int wwOf(const QFont& font) {
  return QFontMetrics(font).horizontalAdvance(QLatin1Char('w'));
}

// Clears the editable flag alone, so the cell can still be selected with its row. It returns the
// same item, which lets a call stand inside setItem; ownership does not change here.
QTableWidgetItem* readOnly(QTableWidgetItem* item) {
  item->setFlags(item->flags() & ~Qt::ItemIsEditable);
  return item;
}

// A stored value as the text of a line edit: a list (a value with a comma that the file
// holds without quotes) is joined again, so that saving gives back what was read.
QString fieldText(const QVariant& value) {
  // A path such as /data/a,b.txt may come back as the list "/data/a" and "b.txt"; the join
  // restores "/data/a,b.txt". Calling toString on the list would give an empty text instead.
  return value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                  : value.toString();
}

// The NATS keys shown as line edits: key, label, the default the field's placeholder shows.
struct NatsField {
  // Serves twice: it is the configuration key the field is read from and the object name under
  // which slotSaveOptions writes it back.
  const char* key;
  const char* label;
  const char* placeholder;
  const char* whatsThis;
};
// The order matters. makeOptionFields appends one line edit per entry in this order, and layOut
// pairs labels and edits by index, with entry 0 in a row of its own. The help texts are shown as
// rich text, hence the escaped "&gt;" in a subject name.
const NatsField natsFields[] = {
    {"natsServers", "NATS servers (comma-separated)", "nats://127.0.0.1:4222",
     "The servers of the NATS cluster, comma-separated URLs."},
    {"natsStream", "NATS stream", "KVT",
     "The JetStream stream the records travel through; it is created with the subjects "
     "kvt.obs.&gt; when missing."},
    {"natsDurable", "NATS consumer", "kvt-merger", "The merger's durable consumer."},
    {"natsReplicas", "NATS replicas", "1",
     "Copies the cluster keeps of a newly created stream (3 for a three-node cluster)."},
    {"natsHold", "NATS hold", "5",
     "Seconds the merger gathers records after a reconnection before it releases epochs."},
    {"natsAckWait", "NATS ack wait", "wait + hold + 2",
     "Seconds before a record the merger has not acknowledged is delivered again."},
    {"natsBuffer", "NATS buffer", "500000",
     "Records a collector keeps while NATS cannot take them (120 bytes each)."},
    {"natsDuplicateWindow", "NATS duplicate window", "120",
     "Seconds in which the stream drops a record published twice."},
    {"natsConsumerReplicas", "NATS consumer replicas", "0",
     "Copies the cluster keeps of the merger's consumer; 0 takes the stream's."},
    {"natsMaxAckPending", "NATS unacknowledged at most", "1000000",
     "Messages (station-epochs) delivered to the merger and not yet acknowledged, at most: "
     "bounds the merger's memory."},
};

// A cell that was never set has no item, and the table returns null for it; such a cell reads as
// an empty text.
QString cellText(const QTableWidget* table, int row, int col) {
  const QTableWidgetItem* item = table->item(row, col);
  return item ? item->text() : QString();
}

}  // namespace

// The order of the four building steps is fixed. makeMountPointTable may disable the Start action
// that makeActions creates, makeLogView completes a combo box that makeOptionFields creates, and
// layOut places the widgets of all of them.
kvtWindow::kvtWindow(QWidget* parent) : QMainWindow(parent) {
  // Needed before a path starting with ":" is used, such as the logo and the about text in
  // slotAbout. kvtWindowRun has made the same call already; the repeat does nothing, as the
  // registration is held in a static.
  kvtInitResources();
  // Failures of the outputs reach the log file and standard error through the application
  // object; the log view shows them too.
  if (kvtApp* app = kvtApp::instance()) {
    // Connected to slotMessage, not to logMessage: the latter would hand the message to the
    // application object a second time.
    connect(app, &kvtApp::newError, this, &kvtWindow::slotMessage);
  }

  const int ww = wwOf(font());
  setMinimumSize(77 * ww, 65 * ww);
  setWindowTitle(QStringLiteral("ORVEL Ntrip Client (KVT), Version 1.4"));

  makeActions();
  kvtSettings settings;
  QGridLayout* layout = makeOptionFields(settings, ww);
  makeMountPointTable(settings, ww);
  makeLogView(settings);
  layOut(layout);
}

// Actions, menus and the tool bar.
void kvtWindow::makeActions() {
  // Actions
  actHelp = new QAction(QStringLiteral("&Help Contents"), this);
  connect(actHelp, &QAction::triggered, this, &kvtWindow::slotHelp);
  actAbout = new QAction(QStringLiteral("&About KVT"), this);
  connect(actAbout, &QAction::triggered, this, &kvtWindow::slotAbout);
  actFontSel = new QAction(QStringLiteral("Select &Font"), this);
  connect(actFontSel, &QAction::triggered, this, &kvtWindow::slotFontSel);
  actSaveOpt = new QAction(QStringLiteral("&Save Options"), this);
  connect(actSaveOpt, &QAction::triggered, this, &kvtWindow::slotSaveOptions);
  actQuit = new QAction(QStringLiteral("&Quit"), this);
  // Goes through close, so Quit asks the same question about saving as closing the window does;
  // see closeEvent.
  connect(actQuit, &QAction::triggered, this, &QWidget::close);
  actAddMountPoints = new QAction(QStringLiteral("Add &Mountpoints"), this);
  connect(actAddMountPoints, &QAction::triggered, this, &kvtWindow::slotAddMountPoints);
  actDeleteMountPoints = new QAction(QStringLiteral("&Delete Mountpoints"), this);
  connect(actDeleteMountPoints, &QAction::triggered, this, &kvtWindow::slotDeleteMountPoints);
  // Nothing is selected yet; slotSelectionChanged enables the action with the first selected row.
  actDeleteMountPoints->setEnabled(false);
  actGetData = new QAction(QStringLiteral("Sta&rt"), this);
  connect(actGetData, &QAction::triggered, this, &kvtWindow::slotGetData);
  actStop = new QAction(QStringLiteral("Sto&p"), this);
  connect(actStop, &QAction::triggered, this, &kvtWindow::slotStop);
  // Enabled by slotGetData and disabled again by slotStop.
  actStop->setEnabled(false);
  actWhatsThis = new QAction(QStringLiteral("Help=Shift+F1"), this);
  connect(actWhatsThis, &QAction::triggered, this, &kvtWindow::slotWhatsThis);

  // Menus and tool bar
  QMenu* fileMenu = menuBar()->addMenu(QStringLiteral("&File"));
  fileMenu->addAction(actFontSel);
  fileMenu->addSeparator();
  fileMenu->addAction(actSaveOpt);
  fileMenu->addSeparator();
  fileMenu->addAction(actQuit);
  QMenu* helpMenu = menuBar()->addMenu(QStringLiteral("&Help"));
  helpMenu->addAction(actHelp);
  helpMenu->addAction(actAbout);

  auto* toolBar = new QToolBar(this);
  addToolBar(Qt::BottomToolBarArea, toolBar);
  toolBar->setMovable(false);
  toolBar->addAction(actAddMountPoints);
  toolBar->addAction(actDeleteMountPoints);
  toolBar->addAction(actGetData);
  toolBar->addAction(actStop);
  // A label of 35 blanks serves as a spacer between the stream actions and the help action.
  toolBar->addWidget(new QLabel(QString(35, QLatin1Char(' '))));
  toolBar->addAction(actWhatsThis);

}

// The option fields, each named after its key and filled from the configuration; the grid
// they go into.
QGridLayout* kvtWindow::makeOptionFields(const kvtSettings& settings, int ww) {
  // Option fields
  auto* centralWidget = new QWidget;
  // The fields below are made without a parent. When layOut adds them to this grid, the central
  // widget becomes their parent and deletes them with the window.
  auto* layout = new QGridLayout(centralWidget);
  setCentralWidget(centralWidget);

  // The object name is the configuration key. For the NATS fields this is more than a label, as
  // slotSaveOptions takes the key to write from it.
  auto lineEdit = [&settings](const char* key) {
    auto* edit = new QLineEdit(fieldText(settings.value(QLatin1String(key))));
    edit->setObjectName(QLatin1String(key));
    return edit;
  };
  auto spinBox = [&settings](const char* key, int minimum, int maximum, int step) {
    auto* box = new QSpinBox;
    box->setObjectName(QLatin1String(key));
    // The range has to be set before the value. A new spin box runs from 0 to 99 and cuts what it
    // is given to its range, so a ggaInterval of 3600 would end up as 99 if the value came first.
    box->setMinimum(minimum);
    box->setMaximum(maximum);
    box->setSingleStep(step);
    box->setSuffix(QStringLiteral(" sec"));
    // Text that is no number converts to 0, and the box then raises or lowers the value into its
    // range. A waitTime of "abc" becomes 0 and shows as 1; a waitTime of 45 shows as 30. The next
    // save stores the number shown.
    box->setValue(settings.value(QLatin1String(key)).toInt());
    return box;
  };

  proxyHostLineEdit = lineEdit("proxyHost");
  proxyHostLineEdit->setMaximumWidth(12 * ww);
  proxyPortLineEdit = lineEdit("proxyPort");
  proxyPortLineEdit->setMaximumWidth(9 * ww);
  waitTimeSpinBox = spinBox("waitTime", 1, 30, 1);
  waitTimeSpinBox->setMaximumWidth(9 * ww);
  epochReleaseComboBox = new QComboBox;
  epochReleaseComboBox->setObjectName(QStringLiteral("epochRelease"));
  epochReleaseComboBox->setEditable(false);
  epochReleaseComboBox->addItem(QStringLiteral("at most, released when complete"), QStringLiteral("complete"));
  epochReleaseComboBox->addItem(QStringLiteral("always"), QStringLiteral("wait"));
  // The indexes follow the order of the two addItem calls above: 0 is "complete" and 1 is "wait".
  // Reordering the items means changing this line too. What is saved is the item's data, so the
  // visible wording can change freely.
  epochReleaseComboBox->setCurrentIndex(settings.releaseAtCompletion() ? 0 : 1);
  outFileLineEdit = lineEdit("outFile");
  outPortLineEdit = lineEdit("outPort");
  outPortLineEdit->setMaximumWidth(9 * ww);
  rnxPathLineEdit = lineEdit("rnxPath");
  rnxScrpLineEdit = lineEdit("rnxScript");
  rnxIntrComboBox = new QComboBox;
  rnxIntrComboBox->setObjectName(QStringLiteral("rnxIntr"));
  rnxIntrComboBox->setEditable(false);
  // These texts are also the stored values, as slotSaveOptions writes the current text. Rewording
  // one would leave configurations that hold the old wording without a match below.
  rnxIntrComboBox->addItems(QStringLiteral("1 min,2 min,5 min,10 min,15 min,30 min,1 hour,1 day")
                                .split(QLatin1Char(',')));
  rnxIntrComboBox->setMaximumWidth(9 * ww);
  {
    const int index = rnxIntrComboBox->findText(settings.value(QStringLiteral("rnxIntr")).toString(),
                                                Qt::MatchExactly | Qt::MatchCaseSensitive);
    // Without an exact match, case included, the box stays on its first item, "1 min", which
    // became current when the items were added. The next save then stores that text.
    if (index != -1) {
      rnxIntrComboBox->setCurrentIndex(index);
    }
  }
  rnxSamplSpinBox = spinBox("rnxSampl", 0, 60, 5);
  rnxSamplSpinBox->setMaximumWidth(9 * ww);
  rnxSkelLineEdit = lineEdit("rnxSkel");
  rnxSkelLineEdit->setMaximumWidth(5 * ww);
  rnxAppendCheckBox = new QCheckBox;
  rnxAppendCheckBox->setObjectName(QStringLiteral("rnxAppend"));
  // 2 is the checked state; every other value means "do not append" and shows unchecked.
  rnxAppendCheckBox->setCheckState(settings.value(QStringLiteral("rnxAppend")).toInt() == Qt::Checked
                                       ? Qt::Checked
                                       : Qt::Unchecked);
  outFormatComboBox = new QComboBox;
  outFormatComboBox->setObjectName(QStringLiteral("outFormat"));
  outFormatComboBox->setEditable(false);
  outFormatComboBox->addItem(QStringLiteral("1"), 1);
  outFormatComboBox->addItem(QStringLiteral("2"), 2);
  outFormatComboBox->setMaximumWidth(9 * ww);
  // Looked up by the item's data, so the result does not depend on the order in which the formats
  // were added.
  outFormatComboBox->setCurrentIndex(outFormatComboBox->findData(settings.outFormat()));
  // The items are added here, but the current one is chosen in makeLogView. The data 2 and 3 are
  // what is saved, not the version texts shown.
  rnxVersionComboBox = new QComboBox;
  rnxVersionComboBox->setObjectName(QStringLiteral("rnxVersion"));
  rnxVersionComboBox->setEditable(false);
  rnxVersionComboBox->addItem(QStringLiteral("2.11"), 2);
  rnxVersionComboBox->addItem(QStringLiteral("3.04"), 3);
  rnxVersionComboBox->setMaximumWidth(9 * ww);
  logFileLineEdit = lineEdit("logFile");
  // As the log reads it: blanks and case do not count, another value is local time.
  logTimeComboBox = new QComboBox;
  logTimeComboBox->setObjectName(QStringLiteral("logTimeFormat"));
  logTimeComboBox->setEditable(false);
  logTimeComboBox->addItem(QStringLiteral("local"), QStringLiteral("local"));
  logTimeComboBox->addItem(QStringLiteral("UTC"), QStringLiteral("utc"));
  logTimeComboBox->setMaximumWidth(9 * ww);
  logTimeComboBox->setCurrentIndex(
      settings.value(QStringLiteral("logTimeFormat")).toString().trimmed().toLower() == QLatin1String("utc") ? 1 : 0);
  logTimeComboBox->setWhatsThis(QStringLiteral(
      "<p>The time stamp of the log lines: local date and time (yy-MM-dd hh:mm:ss), the "
      "default, or UTC in ISO 8601 form (2027-01-05T00:40:42Z) for programs that read the "
      "log. Takes effect at the next start.</p>"));
  statusPortLineEdit = lineEdit("statusPort");
  statusPortLineEdit->setMaximumWidth(9 * ww);
  tlsCaFileLineEdit = lineEdit("tlsCaFile");
  ggaIntervalSpinBox = spinBox("ggaInterval", 0, 86400, 5);
  ggaIntervalSpinBox->setMaximumWidth(9 * ww);
  // The role as the run reads it: blanks and case do not count; any other value shows the
  // single process (that run refuses it).
  natsRoleComboBox = new QComboBox;
  natsRoleComboBox->setObjectName(QStringLiteral("natsRole"));
  natsRoleComboBox->setEditable(false);
  natsRoleComboBox->addItem(QStringLiteral("single process"), QString());
  natsRoleComboBox->addItem(QStringLiteral("collector"), QStringLiteral("collector"));
  natsRoleComboBox->addItem(QStringLiteral("merger"), QStringLiteral("merger"));
  natsRoleComboBox->setMaximumWidth(12 * ww);
  {
    const int index =
        natsRoleComboBox->findData(settings.value(QStringLiteral("natsRole")).toString().trimmed().toLower());
    // " Merger" is trimmed and lowered to "merger" and selects index 2. A value without a match,
    // such as "mergers", gives -1 and selects index 0; the next save then writes that item's data
    // in place of the unknown value.
    natsRoleComboBox->setCurrentIndex(index == -1 ? 0 : index);
  }
  for (const NatsField& field : natsFields) {
    QLineEdit* edit = lineEdit(field.key);
    // The placeholder is shown in an empty field but is not its text. An untouched field is
    // therefore saved as empty, and the default does not get fixed in the configuration.
    edit->setPlaceholderText(QLatin1String(field.placeholder));
    edit->setWhatsThis(QStringLiteral("<p>%1</p><p>Used by the run without a window with a NATS "
                                      "role; empty: %2.</p>")
                           .arg(QLatin1String(field.whatsThis), QLatin1String(field.placeholder)));
    // Keeps the edits in step with natsFields: edit i belongs to entry i, which layOut relies on.
    natsLineEdits.append(edit);
  }

  const QString proxyWhatsThis = QStringLiteral(
      "<p>You may need to enter a proxy when running KVT in a local network behind a proxy "
      "server: enter its host name or address and its port. Note that streaming may be "
      "blocked in such networks.</p><p>Leave the fields empty to connect directly.</p>");
  proxyHostLineEdit->setWhatsThis(proxyWhatsThis);
  proxyPortLineEdit->setWhatsThis(proxyWhatsThis);
  waitTimeSpinBox->setWhatsThis(QStringLiteral(
      "<p>The synchronized output is released epoch by epoch. When an epoch is this many "
      "seconds older than the newest observation received, it is released; data of that "
      "epoch arriving later is ignored for the ASCII and binary output.</p><p>3 to 5 seconds "
      "suit a real-time processing engine. RINEX files are not affected.</p>"));
  epochReleaseComboBox->setWhatsThis(QStringLiteral(
      "<p>'at most, released when complete': an epoch is released as soon as every stream "
      "expected for it has delivered it whole (the streams mark a station's last message of "
      "an epoch); the wait is the longest it waits for a stream that is late, gone or new. "
      "RTCM 2 streams mark no end of their epochs: while one delivers, every epoch waits.</p>"
      "<p>'always': every epoch waits as set (configuration key epochRelease, wait).</p>"));
  outFileLineEdit->setWhatsThis(QStringLiteral(
      "<p>Full path of a file that receives the synchronized observations in plain ASCII. The "
      "file grows fast and is meant for tests.</p><p>Leave it empty for no ASCII output.</p>"));
  outPortLineEdit->setWhatsThis(QStringLiteral(
      "<p>The synchronized observations are served in binary form to every TCP client that "
      "connects to this port: 'A' at the start of each epoch, 'B' and a record for each "
      "satellite (of the output format), 'C' at the end of the epoch.</p><p>Leave it empty for no binary "
      "output.</p>"));
  outFormatComboBox->setWhatsThis(QStringLiteral(
      "<p>The format of both synchronized outputs: 1 writes GPS, GLONASS and SBAS in the "
      "120-byte records and their lines; 2 writes every satellite of every system with all its "
      "signals and loss-of-lock indicators, in records that announce their version and "
      "length.</p><p>The default is 1.</p>"));
  rnxPathLineEdit->setWhatsThis(QStringLiteral(
      "<p>RINEX observation files are written into this directory. If the directory does "
      "not exist, no RINEX files are written.</p><p>Leave it empty for no RINEX output.</p>"));
  rnxScrpLineEdit->setWhatsThis(QStringLiteral(
      "<p>Full path of a script that is started with the full path of a RINEX file as its "
      "only argument whenever the file is closed: at the end of each file interval or, after "
      "an outage, at the reconnection. The script is started directly, not through a "
      "shell.</p><p>Leave it empty for no script.</p>"));
  rnxSkelLineEdit->setWhatsThis(QStringLiteral(
      "<p>Public RINEX header skeletons are downloaded when RINEX output starts and daily at "
      "midnight. A file with this extension in the RINEX directory, named after a stream, is a "
      "personal skeleton for that stream and is used instead.</p><p>The default is "
      "'SKL'.</p>"));
  rnxAppendCheckBox->setWhatsThis(QStringLiteral(
      "<p>When checked, a restart appends the observations to existing RINEX files instead of "
      "starting them anew. The option applies to the ASCII output file and the log file as "
      "well.</p>"));
  rnxIntrComboBox->setWhatsThis(QStringLiteral(
      "<p>The interval at which a new RINEX file is started.</p><p>The default is 15 "
      "minutes.</p>"));
  rnxSamplSpinBox->setWhatsThis(QStringLiteral(
      "<p>The sample interval of the RINEX files in seconds.</p><p>0 keeps every epoch and is "
      "the default.</p>"));
  rnxVersionComboBox->setWhatsThis(QStringLiteral(
      "<p>The version of the RINEX observation files: 2.11 holds GPS, GLONASS and SBAS with "
      "eight observation types under short file names; 3.04 holds every system and signal "
      "of the stream under long file names.</p><p>The default is 2.11.</p>"));
  logFileLineEdit->setWhatsThis(QStringLiteral(
      "<p>Full path of a file that receives the log.</p><p>Leave it empty for no log "
      "file.</p>"));
  statusPortLineEdit->setWhatsThis(QStringLiteral(
      "<p>Port of the live status on 127.0.0.1: /metrics in the Prometheus text format and "
      "/status as JSON, with each stream's state, bytes, records and reconnections.</p><p>Leave "
      "it empty or 0 for no status.</p>"));
  tlsCaFileLineEdit->setWhatsThis(QStringLiteral(
      "<p>Full path of a PEM file of CA certificates that are trusted for TLS streams "
      "(https:// URLs) besides the system's store, for private casters.</p><p>Leave it empty "
      "to trust the system's store only.</p>"));
  ggaIntervalSpinBox->setWhatsThis(QStringLiteral(
      "<p>Seconds between the NMEA GGA positions sent to streams with 'yes' in column 'nmea', "
      "as networks of virtual reference stations want them.</p><p>0 sends the position once, "
      "with the request, and is the default.</p>"));
  natsRoleComboBox->setWhatsThis(QStringLiteral(
      "<p>The role in a group of KVT processes that share their streams through NATS "
      "JetStream: a collector retrieves its streams and publishes their records, a merger runs "
      "no stream and writes the synchronized outputs from the records of all collectors.</p>"
      "<p>Used by the run without a window (kvt -nw); the window itself always runs as a "
      "single process, the default.</p>"));

  return layout;
}

// Makes the table, fills it from the stored entries and prepares the timer that refreshes the
// state column. The timer is not started here; slotGetData starts it and stopRetrieval stops it.
void kvtWindow::makeMountPointTable(const kvtSettings& settings, int ww) {
  // Mountpoint table
  mountPointsTable = new QTableWidget(0, columnCount);
  mountPointsTable->setObjectName(QStringLiteral("mountPoints"));
  mountPointsTable->setWhatsThis(QStringLiteral(
      "<p>Streams are added with 'Add Mountpoints' and removed by selecting them and pressing "
      "'Delete Mountpoints'.</p><p>Double-click a decoder to overrule the automatic choice: "
      "'RTCM_2.x', 'RTCM_3', 'RTIGS', or 'ZERO' for saving the stream untouched in daily "
      "files.</p><p>Streams with 'yes' in column 'nmea' are requested with an NMEA GGA "
      "position made from the columns 'lat' and 'long', which can be edited for those streams "
      "only (degrees of northern latitude and eastern longitude).</p><p>While streams run, column "
      "'state' shows each one's state and why: connecting, streaming, no data (nothing "
      "decodable came), backing off (a connection failed; it tries again) or failed (for "
      "good), in a colour by state.</p>"));
  mountPointsTable->horizontalHeader()->resizeSection(colMountPoint, 25 * ww);
  mountPointsTable->horizontalHeader()->resizeSection(colDecoder, 9 * ww);
  mountPointsTable->horizontalHeader()->resizeSection(colLat, 7 * ww);
  mountPointsTable->horizontalHeader()->resizeSection(colLong, 7 * ww);
  mountPointsTable->horizontalHeader()->resizeSection(colNmea, 5 * ww);
  mountPointsTable->horizontalHeader()->resizeSection(colBytes, 10 * ww);
  mountPointsTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  // The last column, 'state', takes the width that is left, which suits its explanatory texts. The
  // horizontal scroll bar is switched off below, so the other columns share what the table has.
  mountPointsTable->horizontalHeader()->setStretchLastSection(true);
  // Has to follow the order of the Column enumeration, since labels are assigned by position:
  // eight names for the columns 0 to 7.
  static const QStringList labels =
      QStringLiteral("account,mountpoint,decoder,lat,long,nmea,bytes,state").split(QLatin1Char(','));
  mountPointsTable->setHorizontalHeaderLabels(labels);
  mountPointsTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mountPointsTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // A click on one cell selects its whole row. slotDeleteMountPoints depends on this, because it
  // looks at the mountpoint cell alone to find the selected rows.
  mountPointsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  mountPointsTable->setShowGrid(false);

  const QStringList entries = settings.value(QStringLiteral("mountPoints")).toStringList();
  // With no stored streams there is nothing to start; slotNewMountPoints enables the action once a
  // row has been added.
  if (entries.isEmpty()) {
    actGetData->setEnabled(false);
  }
  int row = 0;
  for (const QString& entry : entries) {
    kvtMountPoint mountPoint;
    // An entry that cannot be parsed gets no row, and the row number does not advance, so the rows
    // stay without gaps. As slotSaveOptions writes what the table holds, such an entry is also no
    // longer in the configuration after the next save.
    if (!kvtMountPoint::fromEntry(entry, mountPoint)) {
      continue;
    }
    mountPointsTable->insertRow(row);
    setRow(row, mountPoint);
    ++row;
  }
  // Hidden from view, but its text is still part of the row: mountPointOfRow reads it for saving
  // and for building the stream's URL.
  mountPointsTable->hideColumn(colAccount);
  // Sorted once after the filling, not by switching on the table's own sorting. With that on,
  // setting the mountpoint cell could move the row while setRow is still filling it, and the
  // remaining cells would land in another row.
  mountPointsTable->sortItems(colMountPoint);

  connect(mountPointsTable, &QTableWidget::itemSelectionChanged, this, &kvtWindow::slotSelectionChanged);
  // While streams run, their state cells are read again every second.
  stateTimer = new QTimer(this);
  stateTimer->setInterval(1000);
  connect(stateTimer, &QTimer::timeout, this, &kvtWindow::refreshStates);

}

// Makes the log view and then completes the RINEX version box, whose current item makeOptionFields
// left open.
void kvtWindow::makeLogView(const kvtSettings& settings) {
  // Log view
  log = new QTextBrowser;
  log->setObjectName(QStringLiteral("log"));
  log->setReadOnly(true);
  log->setWhatsThis(QStringLiteral(
      "<p>The log reports connections, reconnections after outages, stream delays, decoding "
      "events and the like.</p>"));
  // The version the streams will write, read as they read it; a value they would not take
  // as it stands is reported, so only once the log view is there.
  rnxVersionComboBox->setCurrentIndex(
      rnxVersionComboBox->findData(settings.boundedInt(QStringLiteral("rnxVersion"), 2, 2, 3)));

}

// The fields in their grid, the mountpoint table and the log below.
void kvtWindow::layOut(QGridLayout* layout) {
  // Layout
  auto label = [](const char* text) { return new QLabel(QLatin1String(text)); };
  // The grid has five columns. A first label spans columns 0 and 1 with its field in column 2; a
  // second label stands in column 3 with its field in column 4. Long fields such as paths span
  // columns 2 to 4, and the table and the log span all five.
  layout->addWidget(label("Proxy host"), 0, 0, 1, 2);
  layout->addWidget(proxyHostLineEdit, 0, 2);
  layout->addWidget(label("Proxy port"), 0, 3);
  layout->addWidget(proxyPortLineEdit, 0, 4);
  layout->addWidget(label("Wait for full epoch"), 1, 0, 1, 2);
  auto* wait = new QHBoxLayout;
  wait->addWidget(waitTimeSpinBox);
  wait->addWidget(epochReleaseComboBox);
  layout->addLayout(wait, 1, 2);
  layout->addWidget(label("GGA interval"), 1, 3);
  layout->addWidget(ggaIntervalSpinBox, 1, 4);
  layout->addWidget(label("ASCII output file (full path)"), 2, 0, 1, 2);
  layout->addWidget(outFileLineEdit, 2, 2);
  layout->addWidget(label("Output format"), 2, 3);
  layout->addWidget(outFormatComboBox, 2, 4);
  layout->addWidget(label("Port for binary output"), 3, 0, 1, 2);
  layout->addWidget(outPortLineEdit, 3, 2);
  layout->addWidget(label("Status port"), 3, 3);
  layout->addWidget(statusPortLineEdit, 3, 4);
  layout->addWidget(label("RINEX directory"), 4, 0, 1, 2);
  layout->addWidget(rnxPathLineEdit, 4, 2, 1, 3);
  layout->addWidget(label("RINEX script (full path)"), 5, 0, 1, 2);
  layout->addWidget(rnxScrpLineEdit, 5, 2, 1, 3);
  layout->addWidget(label("RINEX file interval"), 6, 0, 1, 2);
  layout->addWidget(rnxIntrComboBox, 6, 2);
  layout->addWidget(label("Sampling"), 6, 3);
  layout->addWidget(rnxSamplSpinBox, 6, 4);
  layout->addWidget(label("RINEX skeleton extension"), 7, 0, 1, 2);
  layout->addWidget(rnxSkelLineEdit, 7, 2);
  layout->addWidget(label("Append files"), 7, 3);
  layout->addWidget(rnxAppendCheckBox, 7, 4);
  layout->addWidget(label("RINEX version"), 8, 0, 1, 2);
  layout->addWidget(rnxVersionComboBox, 8, 2);
  layout->addWidget(label("NATS role"), 8, 3);
  layout->addWidget(natsRoleComboBox, 8, 4);
  layout->addWidget(label("TLS CA file (full path)"), 9, 0, 1, 2);
  layout->addWidget(tlsCaFileLineEdit, 9, 2, 1, 3);
  // The servers' list takes a whole row; the other NATS keys stand in a grid of their own,
  // three label-field pairs a row, so that the mountpoint table and the log keep their room.
  layout->addWidget(new QLabel(QLatin1String(natsFields[0].label)), 10, 0, 1, 2);
  layout->addWidget(natsLineEdits.at(0), 10, 2, 1, 3);
  auto* nats = new QGridLayout;
  for (int i = 1; i < natsLineEdits.size(); ++i) {
    // Index 0 has its own row above, so counting starts at i - 1. For i = 5, 4 / 3 gives row 1 and
    // 2 * (4 % 3) gives column 2 for the label, with the edit in column 3. The nine fields from 1
    // to 9 fill three rows.
    const int natsRow = (i - 1) / 3;
    const int natsColumn = 2 * ((i - 1) % 3);
    nats->addWidget(new QLabel(QLatin1String(natsFields[i].label)), natsRow, natsColumn);
    nats->addWidget(natsLineEdits.at(i), natsRow, natsColumn + 1);
  }
  layout->addLayout(nats, 11, 0, 1, 5);
  layout->addWidget(label("Mountpoints"), 12, 0, 1, 2);
  layout->addWidget(mountPointsTable, 13, 0, 1, 5);
  layout->addWidget(label("Log (full path)"), 14, 0, 1, 2);
  layout->addWidget(logFileLineEdit, 14, 2);
  layout->addWidget(label("Log time"), 14, 3);
  layout->addWidget(logTimeComboBox, 14, 4);
  layout->addWidget(log, 15, 0, 1, 5);
}

// The body runs while the child widgets still exist, as Qt deletes them later, in the base class.
// stopRetrieval can therefore still reach the table's cells and the timer.
kvtWindow::~kvtWindow() {
  // The window mode ends: its streams end with it.
  stopRetrieval();
}

// Fills one row, which the caller must have inserted already; setItem on a row outside the table
// would not store the cell. The table takes ownership of each item. What is written here has its
// counterpart in mountPointOfRow, so a new field of the entry belongs in both.
void kvtWindow::setRow(int row, const kvtMountPoint& mountPoint) {
  mountPointsTable->setItem(row, colAccount, readOnly(new QTableWidgetItem(mountPoint.account)));
  // The stream's scheme (TLS) and protocol field ride with its mountpoint cell, and show in
  // its tool tip, so that the entry is saved as it was read.
  auto* where = new QTableWidgetItem(mountPoint.hostPath);
  where->setData(schemeRole, mountPoint.scheme);
  where->setData(protocolRole, mountPoint.protocol);
  where->setData(backupsRole, mountPoint.backups);
  where->setToolTip(QStringLiteral("NTRIP %1%2")
                        .arg(mountPoint.ntripVersion())
                        .arg(mountPoint.tls() ? QStringLiteral(" over TLS") : QString()));
  mountPointsTable->setItem(row, colMountPoint, readOnly(where));
  // Left editable, so that the decoder can be overruled by a double click. The new text takes
  // effect at the next Start, which reads the row afresh.
  mountPointsTable->setItem(row, colDecoder, new QTableWidgetItem(mountPoint.format));
  auto* lat = new QTableWidgetItem(mountPoint.latitude);
  auto* lon = new QTableWidgetItem(mountPoint.longitude);
  // The position is used for streams that want an NMEA request, so for the others both cells are
  // locked but still show, and save, what the entry held.
  if (!mountPoint.nmeaRequested()) {
    readOnly(lat);
    readOnly(lon);
  }
  mountPointsTable->setItem(row, colLat, lat);
  mountPointsTable->setItem(row, colLong, lon);
  mountPointsTable->setItem(row, colNmea, readOnly(new QTableWidgetItem(mountPoint.nmea)));
  // Of its own class, not a plain item: slotGetData finds it again by a cast and connects the
  // thread's byte reports to it.
  mountPointsTable->setItem(row, colBytes, readOnly(new kvtTableItem));
  mountPointsTable->setItem(row, colState, new kvtStateItem);
}

// Called by the timer during a run and once directly by slotGetData. A missing cell or one of
// another class makes the cast give null and is passed over.
void kvtWindow::refreshStates() {
  for (int row = 0; row < mountPointsTable->rowCount(); ++row) {
    if (auto* state = dynamic_cast<kvtStateItem*>(mountPointsTable->item(row, colState))) {
      state->refresh();
    }
  }
}

// The reverse of setRow, used for saving and for starting. It reads the cells as they are now, so
// edits to decoder, latitude and longitude are included. The bytes and state columns belong to a
// run, not to the entry, and are left out.
kvtMountPoint kvtWindow::mountPointOfRow(int row) const {
  kvtMountPoint mountPoint;
  mountPoint.account = cellText(mountPointsTable, row, colAccount);
  mountPoint.hostPath = cellText(mountPointsTable, row, colMountPoint);
  mountPoint.format = cellText(mountPointsTable, row, colDecoder);
  mountPoint.latitude = cellText(mountPointsTable, row, colLat);
  mountPoint.longitude = cellText(mountPointsTable, row, colLong);
  mountPoint.nmea = cellText(mountPointsTable, row, colNmea);
  // Without a mountpoint cell the scheme, protocol and backups keep the values of a newly made
  // kvtMountPoint.
  if (const QTableWidgetItem* where = mountPointsTable->item(row, colMountPoint)) {
    mountPoint.scheme = where->data(schemeRole).toString();
    mountPoint.protocol = where->data(protocolRole).toString();
    mountPoint.backups = where->data(backupsRole).toStringList();
  }
  return mountPoint;
}

// For messages that the window itself produces: they go to the log view and to the application
// object. Signals of the synchronizer and the threads are connected to both receivers separately
// and must not come through here, or they would be logged twice.
void kvtWindow::logMessage(const QByteArray& msg) {
  slotMessage(msg);
  if (kvtApp* app = kvtApp::instance()) {
    app->slotMessage(msg);
  }
}

// Changes widgets, so it has to run in the window's thread. Messages that a retrieval thread emits
// arrive through the event loop for that reason.
void kvtWindow::slotMessage(QByteArray msg) {
  // The log file's stamp ("logTimeFormat"), local time where there is no application object.
  const QByteArray stamp = kvtApp::instance() ? kvtApp::instance()->stampNow()
                                              : kvtApp::stamp(kvtClock::currentDateTimeUtc(), false);
  // Latin-1 maps each byte to one character, so bytes from a caster that are not valid UTF-8 still
  // give a text. If the view holds 9980 characters and newline, stamp and message add 60, the sum
  // is 10040 and the oldest 40 are dropped below, even in the middle of a line.
  QString txt = log->toPlainText() + QLatin1Char('\n') + QString::fromLatin1(stamp) + QString::fromLatin1(msg);
  // Plain text: whatever a caster or a stream name holds is shown, never interpreted.
  log->setPlainText(txt.right(logCapacity));
  // Replacing the whole text moves the view back to the start, so it is scrolled to the newest
  // line after each message.
  log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
}

// Writes the fields as shown, whether or not they were changed. It runs on request, at each Start
// and when the user chooses to save on closing. The font is not among the keys; slotFontSel stores
// it by itself.
void kvtWindow::slotSaveOptions() {
  QStringList mountPoints;
  for (int row = 0; row < mountPointsTable->rowCount(); ++row) {
    mountPoints.append(mountPointOfRow(row).entry());
  }
  kvtSettings settings;
  settings.setValue(QStringLiteral("proxyHost"), proxyHostLineEdit->text());
  settings.setValue(QStringLiteral("proxyPort"), proxyPortLineEdit->text());
  settings.setValue(QStringLiteral("waitTime"), waitTimeSpinBox->value());
  // The item's data, "complete" or "wait", and not the label, which makeOptionFields could not use
  // to restore the choice.
  settings.setValue(QStringLiteral("epochRelease"), epochReleaseComboBox->currentData().toString());
  settings.setValue(QStringLiteral("outFile"), outFileLineEdit->text());
  settings.setValue(QStringLiteral("outPort"), outPortLineEdit->text());
  settings.setValue(QStringLiteral("outFormat"), outFormatComboBox->currentData().toInt());
  settings.setValue(QStringLiteral("rnxPath"), rnxPathLineEdit->text());
  settings.setValue(QStringLiteral("rnxScript"), rnxScrpLineEdit->text());
  settings.setValue(QStringLiteral("rnxIntr"), rnxIntrComboBox->currentText());
  settings.setValue(QStringLiteral("rnxSampl"), rnxSamplSpinBox->value());
  settings.setValue(QStringLiteral("rnxSkel"), rnxSkelLineEdit->text());
  // Stores 2 for checked and 0 for unchecked, the values of Qt::CheckState; makeOptionFields
  // compares with the same 2 when it reads the key.
  settings.setValue(QStringLiteral("rnxAppend"), static_cast<int>(rnxAppendCheckBox->checkState()));
  settings.setValue(QStringLiteral("rnxVersion"), rnxVersionComboBox->currentData().toInt());
  settings.setValue(QStringLiteral("logFile"), logFileLineEdit->text());
  settings.setValue(QStringLiteral("logTimeFormat"), logTimeComboBox->currentData().toString());
  settings.setValue(QStringLiteral("statusPort"), statusPortLineEdit->text());
  settings.setValue(QStringLiteral("tlsCaFile"), tlsCaFileLineEdit->text());
  settings.setValue(QStringLiteral("ggaInterval"), ggaIntervalSpinBox->value());
  settings.setValue(QStringLiteral("natsRole"), natsRoleComboBox->currentData().toString());
  for (const QLineEdit* edit : std::as_const(natsLineEdits)) {
    // The object name given in makeOptionFields is the key, so a NATS key added to natsFields is
    // saved without a change here.
    settings.setValue(edit->objectName(), edit->text());
  }
  settings.setValue(QStringLiteral("mountPoints"), mountPoints);
}

// Ends a run and returns the window to the state without one. It may be called when nothing runs:
// a null pointer skips the stop, deleting null does nothing, and the remaining steps can be
// repeated.
void kvtWindow::stopRetrieval() {
  // The threads stop (each wakes from any wait at once) and the epochs the synchronizer
  // still holds go to the outputs before it is deleted, as at a service stop.
  if (caster) {
    caster->stopAndRelease();
  }
  delete caster;
  // Set to null at once, because the next call, at the latest the one from the destructor, tests
  // this pointer and deletes through it.
  caster = nullptr;
  status.reset();
  stateTimer->stop();
  // Takes the state cells off the counters of the ended streams. The bytes cells keep theirs, and
  // with them the last total, until the next Start hands them new ones; the shared pointer keeps
  // the counters alive as long as a cell holds it.
  for (int row = 0; row < mountPointsTable->rowCount(); ++row) {
    if (auto* state = dynamic_cast<kvtStateItem*>(mountPointsTable->item(row, colState))) {
      state->setCounters(nullptr);
    }
  }
}

// Each Start builds a new synchronizer, status server and set of threads from the fields and the
// table. Saving comes first, so that whatever reads the configuration from here on finds the
// values on display.
void kvtWindow::slotGetData() {
  slotSaveOptions();

  actAddMountPoints->setEnabled(false);
  actDeleteMountPoints->setEnabled(false);
  actGetData->setEnabled(false);
  actStop->setEnabled(true);

  // After all threads ended without a Stop the previous synchronizer still exists; this is
  // not one of its signals, so it is released here before the new one is made.
  stopRetrieval();
  // First, so that the outputs' set-up failures follow the start line.
  logMessage("============ Start KVT ============");
  // Port text that is empty or not a number arrives as 0.
  caster = new kvtCaster(outFileLineEdit->text(), outPortLineEdit->text().toInt());
  // Queued: the window reacts after the synchronizer has finished its own work.
  connect(caster, &kvtCaster::getThreadErrors, this, &kvtWindow::slotGetThreadErrors, Qt::QueuedConnection);
  connect(caster, &kvtCaster::newMessage, this, &kvtWindow::slotMessage);
  if (kvtApp* app = kvtApp::instance()) {
    connect(caster, &kvtCaster::newMessage, app, &kvtApp::slotMessage);
  }
  // The status endpoint serves the chain's figures as in the run without a window; a port
  // that cannot be had is said in the log view through the application's failures.
  QByteArray statusLine;
  // stopRetrieval has already dropped the former server. Leaving that to this assignment would be
  // too late, as the new server is made first, while the old one could still hold the same port.
  status = kvtStatusServer::fromSettings(&statusLine);
  if (status) {
    logMessage(statusLine);
  }

  // Called before the first thread exists. The text it returns is held until the threads have been
  // started, and it is not logged when the table has no rows.
  const QByteArray openFiles = kvtPrepareOpenFiles();
  for (int row = 0; row < mountPointsTable->rowCount(); ++row) {
    const kvtMountPoint mountPoint = mountPointOfRow(row);
    auto* getThread = new kvtGetThread(mountPoint.url(), mountPoint.format.toLatin1(),
                                       mountPoint.latitude.toLatin1(), mountPoint.longitude.toLatin1(),
                                       mountPoint.nmea.toLatin1(), row, mountPoint.ntripVersion(),
                                       mountPoint.backupUrls());
    // What the thread emits while running is queued to the window's thread, as sender and receiver
    // then run in different ones. Forcing a direct connection would make slotMessage touch the
    // widgets from the retrieval thread.
    connect(getThread, &kvtGetThread::newMessage, this, &kvtWindow::slotMessage);
    if (kvtApp* app = kvtApp::instance()) {
      connect(getThread, &kvtGetThread::newMessage, app, &kvtApp::slotMessage);
    }
    if (auto* bytes = dynamic_cast<kvtTableItem*>(mountPointsTable->item(row, colBytes))) {
      // Handed over before the thread starts. With counters set, slotNewBytes uses each report as
      // a prompt to read the record count and no longer adds up the reported bytes: 2500 records
      // of 120 bytes make 300000, shown as 300 kb.
      bytes->setCounters(getThread->streamCounters());
      // The receiver is the cell itself, a QObject, so the connection ends by itself when the cell
      // is deleted.
      connect(getThread, &kvtGetThread::newBytes, bytes, &kvtTableItem::slotNewBytes);
    }
    if (auto* state = dynamic_cast<kvtStateItem*>(mountPointsTable->item(row, colState))) {
      state->setCounters(getThread->streamCounters());
    }
    // Added before start, so that the synchronizer knows the thread before it can deliver anything
    // or end. The window keeps no pointer of its own and reaches the threads later through the
    // synchronizer.
    caster->addGetThread(getThread);
    getThread->start();
  }
  if (mountPointsTable->rowCount() > 0) {
    logMessage(openFiles);
  }
  // Shows the new streams' states at once; the timer's first tick comes a second later.
  refreshStates();
  stateTimer->start();
}

// The streams go on while the question is open, as the message box runs its own event loop. They
// may even all end meanwhile; stopRetrieval copes with that, since the synchronizer still exists.
// Any answer but Yes leaves the run untouched.
void kvtWindow::slotStop() {
  const int answer = QMessageBox::question(this, QStringLiteral("Stop"), QStringLiteral("Stop retrieving data?"),
                                           QMessageBox::Yes | QMessageBox::No);
  if (answer != QMessageBox::Yes) {
    return;
  }
  stopRetrieval();
  actGetData->setEnabled(true);
  actAddMountPoints->setEnabled(true);
  actStop->setEnabled(false);
}

// Reached when the synchronizer reports that its threads have ended. It makes Add and Start
// available but keeps the synchronizer, the status server and the timer, so the final states stay
// visible until stopRetrieval is called.
void kvtWindow::slotGetThreadErrors() {
  logMessage("All Get Threads Terminated");
  actAddMountPoints->setEnabled(true);
  actGetData->setEnabled(true);
}

// Settles the proxy before the dialog opens: changed proxy fields are stored if the user agrees.
// Other edited fields are not written here. After No the configuration keeps the old proxy, and
// the fields keep the new text until they are saved.
void kvtWindow::slotAddMountPoints() {
  {
    kvtSettings settings;
    const QString proxyHost = settings.value(QStringLiteral("proxyHost")).toString();
    const int proxyPort = settings.value(QStringLiteral("proxyPort")).toInt();
    // Ports are compared as numbers, so an empty field and a stored 0 count as equal and raise no
    // question. Host names are compared as exact text.
    if (proxyHost != proxyHostLineEdit->text() || proxyPort != proxyPortLineEdit->text().toInt()) {
      const int answer = QMessageBox::question(this, QStringLiteral("Question"),
                                               QStringLiteral("Proxy options changed. Use the new ones?"),
                                               QMessageBox::Yes | QMessageBox::No);
      if (answer == QMessageBox::Yes) {
        settings.setValue(QStringLiteral("proxyHost"), proxyHostLineEdit->text());
        settings.setValue(QStringLiteral("proxyPort"), proxyPortLineEdit->text());
      }
    }
  }

  auto* dlg = new kvtTableDlg(this);
  dlg->move(x() + 50, y() + 50);
  connect(dlg, &kvtTableDlg::newMountPoints, this, &kvtWindow::slotNewMountPoints);
  // Blocks until the dialog is closed. slotNewMountPoints runs inside this call when the dialog
  // emits its list, and the dialog is deleted only afterwards.
  dlg->exec();
  delete dlg;
}

// Takes over the list and deletes it at the end, so the signal must be connected to this slot once
// and to no other receiver that keeps or deletes the pointer.
void kvtWindow::slotNewMountPoints(QStringList* mountPoints) {
  int row = 0;
  for (const QString& entry : std::as_const(*mountPoints)) {
    kvtMountPoint mountPoint;
    if (!kvtMountPoint::fromEntry(entry, mountPoint)) {
      continue;  // the dialog makes five fields; nothing else is taken
    }
    // New rows go in at the top and push the present ones down: three entries added to five rows
    // take rows 0 to 2, and the old ones move to 3 to 7. The sorting below then mixes them.
    // Entries are not compared with the rows already there, so a stream chosen again gets a second
    // row.
    mountPointsTable->insertRow(row);
    setRow(row, mountPoint);
    ++row;
  }
  mountPointsTable->hideColumn(colAccount);
  mountPointsTable->sortItems(colMountPoint);
  // If no entry was accepted, the Start action keeps its state.
  if (row > 0) {
    actGetData->setEnabled(true);
  }
  delete mountPoints;
}

// Collects the row numbers first and removes afterwards, because removing a row changes both the
// numbering and the selection that the first loop reads.
void kvtWindow::slotDeleteMountPoints() {
  QList<int> rows;
  for (int row = 0; row < mountPointsTable->rowCount(); ++row) {
    QTableWidgetItem* item = mountPointsTable->item(row, colMountPoint);
    if (item != nullptr && item->isSelected()) {
      rows.append(row);
    }
  }
  // From the bottom up, so that the numbers still to come stay valid. With rows 1 and 3 selected,
  // 3 goes first and then 1; the other way round the old row 3 would already be row 2. The index
  // is signed, so an empty list starts at -1 and the loop does not run.
  for (qsizetype i = rows.size() - 1; i >= 0; --i) {
    mountPointsTable->removeRow(rows.at(i));
  }
  actDeleteMountPoints->setEnabled(false);
  if (mountPointsTable->rowCount() == 0) {
    actGetData->setEnabled(false);
  }
}

void kvtWindow::slotSelectionChanged() {
  actDeleteMountPoints->setEnabled(!mountPointsTable->selectedItems().isEmpty());
}

void kvtWindow::slotHelp() {
  new kvtHlpDlg(this, kvtHtml::resourceUrl(QStringLiteral(":kvthelp.html")));
}

void kvtWindow::slotAbout() {
  auto* browser = new QTextBrowser;
  browser->setSource(kvtHtml::resourceUrl(QStringLiteral(":kvtabout.html")));
  browser->setReadOnly(true);

  // On the stack and modal: exec returns when the dialog is closed. The layout gives the logo, the
  // label and the browser to the dialog, so they are deleted with it when the method returns.
  QDialog dlg(this);
  auto* layout = new QGridLayout(&dlg);
  auto* logo = new QLabel;
  logo->setPixmap(QPixmap(QStringLiteral(":ntrip-logo.png")));
  layout->addWidget(logo, 0, 0);
  layout->addWidget(new QLabel(QStringLiteral("ORVEL NTRIP Client (KVT), Version 1.4")), 0, 1);
  layout->addWidget(browser, 1, 0, 1, 2);
  const int ww = wwOf(font());
  dlg.resize(60 * ww, 60 * ww);
  dlg.setWindowTitle(QStringLiteral("About KVT"));
  dlg.exec();
}

// Unlike the option fields, the font is stored as soon as it is chosen, without Save Options.
// kvtWindowRun reads the same key and applies it at the next start. Cancelling the font dialog
// changes nothing.
void kvtWindow::slotFontSel() {
  bool ok = false;
  const QFont newFont = QFontDialog::getFont(&ok, font(), this);
  if (!ok) {
    return;
  }
  {
    kvtSettings settings;
    settings.setValue(QStringLiteral("font"), newFont.toString());
  }
  QApplication::setFont(newFont);
  // Measured from the chosen font itself, so the size does not depend on when the window takes the
  // font over. With a 'w' of 10 pixels the window becomes 600 by 800.
  const int ww = wwOf(newFont);
  setMinimumSize(60 * ww, 80 * ww);
  resize(60 * ww, 80 * ww);
}

void kvtWindow::slotWhatsThis() {
  QWhatsThis::enterWhatsThisMode();
}

// Yes saves and closes, No closes without saving, and Cancel keeps the window open with its
// streams running. Closing does not stop the streams here; the destructor does so, once the event
// loop in kvtWindowRun has returned.
void kvtWindow::closeEvent(QCloseEvent* event) {
  const int answer = QMessageBox::question(this, QStringLiteral("Close"), QStringLiteral("Save Options?"),
                                           QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  if (answer == QMessageBox::Cancel) {
    // An ignored close event leaves the window open. The base class handler must not be called
    // after it, since it would accept the event again.
    event->ignore();
    return;
  }
  if (answer == QMessageBox::Yes) {
    slotSaveOptions();
  }
  QMainWindow::closeEvent(event);
}
