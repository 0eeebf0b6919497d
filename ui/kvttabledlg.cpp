/*
 * Downloads a caster's source table in a worker thread, lists its streams and hands the selected
 * ones on as mountpoint entries. slotGetTable starts a fetch and a deadline; whichever reports
 * first leads through abandonFetch, which puts button, timer and cursor back, and then to
 * tableFetched. On success showTable fills the table, and accept later turns the selected rows
 * into entries. The column positions are shared between showTable and
 * kvtMountPoint::fromSourceTable, so they can only change together.
 */
#include "ui/kvttabledlg.h"

#include "core/kvtclock.h"
#include "core/kvtsettings.h"
#include "stream/kvtsourcetable.h"
#include "ui/kvtmountpoint.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMutexLocker>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWhatsThis>

kvtTableFetch::kvtTableFetch(const QString& host, int port, bool tls, int ntripVersion)
    : host(host), port(port), tls(tls), ntripVersion(ntripVersion) {
  // The thread object deletes itself once run() has ended, so no one else may delete it, and a
  // dialog that lets go of it need not wait.
  connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void kvtTableFetch::stopFetch() {
  // While this lock is held and done is false, run() cannot get past setting done, so the thread
  // and its event dispatcher stay alive through the wake-up.
  QMutexLocker lock(&doneMutex);
  if (done) {
    return;
  }
  requestInterruption();
  if (QAbstractEventDispatcher* dispatcher = eventDispatcher()) {
    dispatcher->wakeUp();
  }
}

void kvtTableFetch::run() {
  QStringList lines;
  const int result = kvtSourceTable::getFullTable(host, port, lines, true, nullptr, tls, ntripVersion);
  {
    // Set before the signal goes out; from here on stopFetch leaves the ending thread alone.
    QMutexLocker lock(&doneMutex);
    done = true;
  }
  emit fetched(result, lines);
}

kvtTableDlg::kvtTableDlg(QWidget* parent) : QDialog(parent) {
  setMinimumSize(600, 400);
  setWindowTitle(QStringLiteral("Add Mountpoints"));

  kvtSettings settings;
  casterHostLineEdit = new QLineEdit(settings.value(QStringLiteral("casterHost")).toString());
  const int ww = QFontMetrics(casterHostLineEdit->font()).horizontalAdvance(QLatin1Char('w'));
  casterHostLineEdit->setMaximumWidth(18 * ww);
  casterPortLineEdit = new QLineEdit(settings.value(QStringLiteral("casterPort")).toString());
  casterPortLineEdit->setMaximumWidth(9 * ww);
  casterUserLineEdit = new QLineEdit(settings.value(QStringLiteral("casterUser")).toString());
  casterUserLineEdit->setMaximumWidth(9 * ww);
  casterPasswordLineEdit = new QLineEdit(settings.value(QStringLiteral("casterPassword")).toString());
  casterPasswordLineEdit->setMaximumWidth(9 * ww);
  casterPasswordLineEdit->setEchoMode(QLineEdit::Password);

  const QString hostWhatsThis = QStringLiteral(
      "<p>Enter the host name or address of an NTRIP broadcaster (caster) and its port. Lists "
      "of public casters are available on the Internet.</p>");
  casterHostLineEdit->setWhatsThis(hostWhatsThis);
  casterPortLineEdit->setWhatsThis(hostWhatsThis);
  const QString accountWhatsThis = QStringLiteral(
      "<p>Streams may be protected. Accounts are issued per caster through a registration. "
      "With empty fields only unprotected streams are accessible.</p>");
  casterUserLineEdit->setWhatsThis(accountWhatsThis);
  casterPasswordLineEdit->setWhatsThis(accountWhatsThis);

  auto* editLayout = new QGridLayout;
  editLayout->addWidget(new QLabel(QStringLiteral("Caster host")), 0, 0);
  editLayout->addWidget(casterHostLineEdit, 0, 1);
  editLayout->addWidget(new QLabel(QStringLiteral("Caster port")), 0, 2);
  editLayout->addWidget(casterPortLineEdit, 0, 3);
  editLayout->addWidget(new QLabel(QStringLiteral("User")), 1, 0);
  editLayout->addWidget(casterUserLineEdit, 1, 1);
  editLayout->addWidget(new QLabel(QStringLiteral("Password")), 1, 2);
  editLayout->addWidget(casterPasswordLineEdit, 1, 3);
  tlsCheckBox = new QCheckBox(QStringLiteral("TLS"));
  ntrip2CheckBox = new QCheckBox(QStringLiteral("NTRIP 2"));
  const QString protocolWhatsThis = QStringLiteral(
      "<p>Tick 'TLS' for a caster that is reached over TLS (https), 'NTRIP 2' for one that "
      "speaks NTRIP 2. The source table is fetched that way, and the streams taken from it "
      "keep the choice.</p>");
  tlsCheckBox->setWhatsThis(protocolWhatsThis);
  ntrip2CheckBox->setWhatsThis(protocolWhatsThis);
  editLayout->addWidget(tlsCheckBox, 0, 4);
  editLayout->addWidget(ntrip2CheckBox, 1, 4);

  table = new QTableWidget(this);
  table->setWhatsThis(QStringLiteral(
      "<p>Press 'Get Table' to download the caster's source table. Select streams row by row, "
      "using Shift and Ctrl for more than one, and press 'OK' to return.</p><p>Watch the "
      "columns 'format' and 'format-details': only RTCM 2.x (message types 18 and 19), RTCM 3 "
      "(GPS message types 1002 or 1004, GLONASS 1010 or 1012) and RTIGS streams can be "
      "decoded. 'nmea' tells whether a stream must be started by sending an NMEA GGA "
      "position.</p>"));

  buttonWhatsThis = new QPushButton(QStringLiteral("Help=Shift+F1"), this);
  connect(buttonWhatsThis, &QPushButton::clicked, this, &kvtTableDlg::slotWhatsThis);
  buttonGet = new QPushButton(QStringLiteral("Get table"), this);
  connect(buttonGet, &QPushButton::clicked, this, &kvtTableDlg::slotGetTable);
  // Enter in one of the fields fetches the table rather than closing the dialog with OK.
  buttonGet->setDefault(true);
  buttonCancel = new QPushButton(QStringLiteral("Cancel"), this);
  connect(buttonCancel, &QPushButton::clicked, this, &QDialog::reject);
  buttonOK = new QPushButton(QStringLiteral("OK"), this);
  connect(buttonOK, &QPushButton::clicked, this, &kvtTableDlg::accept);

  auto* buttonLayout = new QHBoxLayout;
  buttonLayout->addWidget(buttonWhatsThis);
  buttonLayout->addStretch(1);
  buttonLayout->addWidget(buttonGet);
  buttonLayout->addWidget(buttonCancel);
  buttonLayout->addWidget(buttonOK);

  auto* mainLayout = new QVBoxLayout(this);
  mainLayout->addLayout(editLayout);
  mainLayout->addWidget(table);
  mainLayout->addLayout(buttonLayout);

  deadline = new QTimer(this);
  deadline->setSingleShot(true);
  connect(deadline, &QTimer::timeout, this, &kvtTableDlg::slotDeadline);
  // However the dialog ends, a fetch still running is given up.
  connect(this, &QDialog::finished, this, [this] { abandonFetch(true); });
}

kvtTableDlg::~kvtTableDlg() {
  // Destroying an open dialog need not come through finished, so the fetch and the cursor are
  // dealt with here; after a normal end this call finds nothing left to give up.
  abandonFetch(true);
  // The table deletes its cells with itself.
}

void kvtTableDlg::slotWhatsThis() {
  QWhatsThis::enterWhatsThisMode();
}

// A fetch still running is told to stop and left to end (and delete itself) on its own; its
// result no longer reaches this dialog.
void kvtTableDlg::abandonFetch(bool stop) {
  if (fetch) {
    // Only connections to this dialog are cut; the thread's own one from finished to deleteLater
    // has to stay, or the object would not be freed.
    disconnect(fetch, nullptr, this, nullptr);
    if (stop) {
      fetch->stopFetch();
    }
    fetch.clear();
  }
  deadline->stop();
  buttonGet->setEnabled(true);
  // Override cursors form a stack, so each one set must be restored once; the flag lets this
  // method run repeatedly without taking off another's cursor.
  if (busyCursor) {
    busyCursor = false;
    QApplication::restoreOverrideCursor();
  }
}

void kvtTableDlg::slotGetTable() {
  if (fetch) {
    return;
  }
  allLines.clear();
  // The window stays usable while the caster answers; "Get table" waits for this fetch.
  buttonGet->setEnabled(false);
  QApplication::setOverrideCursor(Qt::BusyCursor);
  busyCursor = true;
  // Made without a parent: as a child it would be destroyed with the dialog even while running,
  // which is fatal for a QThread. A port text that is no number gives 0.
  fetch = new kvtTableFetch(casterHostLineEdit->text(), casterPortLineEdit->text().toInt(),
                            tlsCheckBox->isChecked(), ntrip2CheckBox->isChecked() ? 2 : 1);
  // Connected before start() so that a quick answer is not missed; the signal comes from the
  // worker thread and is queued to the dialog's.
  connect(fetch, &kvtTableFetch::fetched, this, &kvtTableDlg::slotFetched);
  deadline->start(kvtClock::timeoutMs(fetchDeadlineMs));
  fetch->start();
}

void kvtTableDlg::slotDeadline() {
  // Comes before the message box, which blocks until it is answered, so cursor and button are
  // restored by then. tableFetched goes out ahead of the box too, and its receivers do not wait
  // for the user.
  abandonFetch(true);
  emit tableFetched();
  QMessageBox::warning(nullptr, QStringLiteral("KVT"), QStringLiteral("Cannot retrieve table of data"),
                       QMessageBox::Ok);
}

void kvtTableDlg::slotFetched(int result, QStringList lines) {
  abandonFetch(false);
  if (result != 0) {
    emit tableFetched();
    QMessageBox::warning(nullptr, QStringLiteral("KVT"), QStringLiteral("Cannot retrieve table of data"),
                         QMessageBox::Ok);
    return;
  }
  // Keeps records of every type; only those starting with STR go to the table. A reply without one
  // leaves the table as it was and still ends in tableFetched.
  allLines = lines;
  QStringList strLines;
  for (const QString& line : std::as_const(allLines)) {
    if (line.startsWith(QLatin1String("STR"))) {
      strLines.append(line);
    }
  }
  if (!strLines.isEmpty()) {
    showTable(strLines);
  }
  emit tableFetched();
}

void kvtTableDlg::showTable(const QStringList& strLines) {
  static const QStringList labels = QStringLiteral(
      "mountpoint,identifier,format,format-details,carrier,system,network,country,latitude,"
      "longitude,nmea,solution,generator,compress.,authentic.,fee,bitrate,misc")
      .split(QLatin1Char(','));

  // With sorting on, a setItem could move the row being filled, and its later cells would land in
  // another record's row.
  table->setSortingEnabled(false);
  table->clear();
  table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);

  // Line ends belong to no field.
  auto fieldsOf = [](const QString& line) {
    QString text = line;
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r'))) {
      text.chop(1);
    }
    return text.split(QLatin1Char(';'));
  };

  // The first record sets the column count, less one for its "STR": 19 fields give 18 columns.
  // Longer records are cut to it, shorter ones leave cells without an item. strLines must not be
  // empty.
  const int columns = static_cast<int>(fieldsOf(strLines.first()).size()) - 1;
  table->setColumnCount(columns);
  table->setRowCount(static_cast<int>(strLines.size()));
  for (int row = 0; row < strLines.size(); ++row) {
    const QStringList fields = fieldsOf(strLines.at(row));
    for (int col = 0; col < columns && col + 1 < fields.size(); ++col) {
      QString text = fields.at(col + 1);
      if (col == 10) {
        // Anything but "0" counts as "yes", an empty field included; kvtMountPoint::nmeaRequested
        // compares with just that word.
        text = text == QLatin1String("0") ? QStringLiteral("no") : QStringLiteral("yes");
      }
      auto* item = new QTableWidgetItem(text);
      item->setFlags(item->flags() & ~Qt::ItemIsEditable);
      table->setItem(row, col, item);
    }
  }
  // Also sets the header's sort indicator to column 0, so switching sorting on again below keeps
  // this order. The labels have to be set anew because clear() removed them.
  table->sortItems(0);
  table->setHorizontalHeaderLabels(labels);
  table->setSortingEnabled(true);

  const int ww = QFontMetrics(casterHostLineEdit->font()).horizontalAdvance(QLatin1Char('w'));
  static const int widths[18] = {10, 0, 8, 15, 8, 8, 8, 8, 8, 8, 8, 8, 15, 8, 8, 8, 8, 15};
  // Widths count in letters "w": at 10 pixels each, 15 gives 150. A 0 leaves the column's width
  // alone, and the bound of 18 keeps col inside the array.
  for (int col = 0; col < qMin(columns, 18); ++col) {
    if (widths[col] > 0) {
      table->horizontalHeader()->resizeSection(col, widths[col] * ww);
    }
  }
}

void kvtTableDlg::accept() {
  abandonFetch(true);
  {
    kvtSettings settings;
    settings.setValue(QStringLiteral("casterHost"), casterHostLineEdit->text());
    settings.setValue(QStringLiteral("casterPort"), casterPortLineEdit->text());
    settings.setValue(QStringLiteral("casterUser"), casterUserLineEdit->text());
    settings.setValue(QStringLiteral("casterPassword"), casterPasswordLineEdit->text());
  }

  // Not deleted here: the pointer goes out with newMountPoints, also when the list is empty.
  auto* mountPoints = new QStringList;
  const QString host = casterHostLineEdit->text();
  const int port = casterPortLineEdit->text().toInt();
  for (int row = 0; row < table->rowCount(); ++row) {
    QTableWidgetItem* first = table->item(row, 0);
    // Rows are selected as a whole, so the first cell speaks for its row.
    if (first == nullptr || !first->isSelected()) {
      continue;
    }
    QStringList cells;
    for (int col = 0; col < table->columnCount(); ++col) {
      QTableWidgetItem* item = table->item(row, col);
      // A missing cell becomes an empty text, so that the positions fromSourceTable reads stay
      // right.
      cells.append(item ? item->text() : QString());
    }
    mountPoints->append(kvtMountPoint::fromSourceTable(cells, casterUserLineEdit->text(),
                                                       casterPasswordLineEdit->text(), host, port,
                                                       tlsCheckBox->isChecked(), ntrip2CheckBox->isChecked() ? 2 : 1)
                            .entry());
  }
  emit newMountPoints(mountPoints);
  QDialog::accept();
}
