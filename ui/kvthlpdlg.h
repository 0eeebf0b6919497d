#pragma once

#include <QDialog>
#include <QUrl>

class QPushButton;
class kvtHtml;

// A non-modal help window: the help browser with "Backward", "Forward" and "Close".
class kvtHlpDlg : public QDialog {
  Q_OBJECT

public:
  kvtHlpDlg(QWidget* parent, const QUrl& url);
  ~kvtHlpDlg() override;

  kvtHtml* browser() const { return kvthtml; }

public slots:
  void backwardAvailable(bool avail);
  void forwardAvailable(bool avail);

private:
  kvtHtml* kvthtml;
  QPushButton* backButton;
  QPushButton* forwButton;
  QPushButton* closeButton;
};
