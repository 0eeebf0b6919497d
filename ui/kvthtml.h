#pragma once

#include <QString>
#include <QTextBrowser>
#include <QUrl>

// The help browser: links inside the help document are shown as the document scrolled to
// their anchor; links to a resource are followed as they are. Both enter the history.
class kvtHtml : public QTextBrowser {
  Q_OBJECT

public:
  kvtHtml();
  ~kvtHtml() override;

  // The URL of a compiled-in resource given by its path (":kvthelp.html"): Qt's URL class
  // reads a text starting with ":" as no URL at all, so resources go by "qrc:/".
  static QUrl resourceUrl(const QString& path);

public slots:
  void slotAnchorClicked(const QUrl& url);
};
