/*
 * Builds a help window around a kvtHtml browser and shows it as soon as it is constructed. The
 * browser keeps the page history; its availability signals switch the two navigation buttons on
 * and off, and the clicks on them go straight back to the browser.
 */
#include "ui/kvthlpdlg.h"

#include "ui/kvthtml.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

kvtHlpDlg::kvtHlpDlg(QWidget* parent, const QUrl& url) : QDialog(parent) {
  const int ww = QFontMetrics(font()).horizontalAdvance(QLatin1Char('w'));

  kvthtml = new kvtHtml();
  setWindowTitle(QStringLiteral("Help Contents"));
  kvthtml->setSource(url);
  kvthtml->setReadOnly(true);

  // Connected only after setSource(): the two slots use buttons that are made further down, so a
  // signal from the first load must not reach them yet.
  connect(kvthtml, &QTextBrowser::backwardAvailable, this, &kvtHlpDlg::backwardAvailable);
  connect(kvthtml, &QTextBrowser::forwardAvailable, this, &kvtHlpDlg::forwardAvailable);

  auto* dlgLayout = new QVBoxLayout;
  dlgLayout->addWidget(kvthtml);

  auto* butLayout = new QHBoxLayout;
  backButton = new QPushButton(QStringLiteral("Backward"));
  backButton->setMaximumWidth(10 * ww);
  // The first page has nothing before it; backwardAvailable() enables the button once there is
  // history.
  backButton->setEnabled(false);
  connect(backButton, &QPushButton::clicked, kvthtml, &QTextBrowser::backward);
  butLayout->addWidget(backButton);

  forwButton = new QPushButton(QStringLiteral("Forward"));
  forwButton->setMaximumWidth(10 * ww);
  forwButton->setEnabled(false);
  connect(forwButton, &QPushButton::clicked, kvthtml, &QTextBrowser::forward);
  butLayout->addWidget(forwButton);

  closeButton = new QPushButton(QStringLiteral("Close"));
  closeButton->setMaximumWidth(10 * ww);
  connect(closeButton, &QPushButton::clicked, this, &QDialog::close);
  butLayout->addWidget(closeButton);

  dlgLayout->addLayout(butLayout);
  setLayout(dlgLayout);
  resize(60 * ww, 60 * ww);
  show();
}

kvtHlpDlg::~kvtHlpDlg() = default;

void kvtHlpDlg::backwardAvailable(bool avail) {
  backButton->setEnabled(avail);
}

void kvtHlpDlg::forwardAvailable(bool avail) {
  forwButton->setEnabled(avail);
}
