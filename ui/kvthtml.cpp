#include "ui/kvthtml.h"

kvtHtml::kvtHtml() : QTextBrowser(nullptr) {
  // The browser would follow links on its own; this slot decides what a link shows.
  setOpenLinks(false);
  connect(this, &QTextBrowser::anchorClicked, this, &kvtHtml::slotAnchorClicked);
}

kvtHtml::~kvtHtml() = default;

QUrl kvtHtml::resourceUrl(const QString& path) {
  QString rest = path.startsWith(QLatin1Char(':')) ? path.mid(1) : path;
  if (!rest.startsWith(QLatin1Char('/'))) {
    rest.prepend(QLatin1Char('/'));
  }
  return QUrl(QStringLiteral("qrc:") + rest);
}

void kvtHtml::slotAnchorClicked(const QUrl& url) {
  const QString txt = url.toString();
  if (txt.startsWith(QLatin1Char(':'))) {
    setSource(resourceUrl(txt));
  } else if (url.scheme() == QLatin1String("qrc")) {
    setSource(url);
  } else {
    // A link inside the help document, such as "#options".
    setSource(resourceUrl(QStringLiteral(":kvthelp.html") + txt));
  }
}
