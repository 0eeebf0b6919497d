/*
 * Tests the help texts and logo built into the program as Qt resources, and the dialog that shows
 * them. Some tests read the raw HTML or PNG bytes and need no window. The others open kvtHlpDlg on
 * a parent widget, follow links by emitting the browser's anchorClicked signal, and press the
 * buttons found by their captions. What they compare is the browser's source URL, its scroll
 * position and which history buttons are enabled.
 */
#include "ui/kvthlpdlg.h"
#include "ui/kvthtml.h"
#include "ui/kvtui.h"

#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>

namespace {

// The search covers the dialog's whole widget tree, and the caption must match exactly, an &
// mnemonic included. A caption changed in the dialog has to be changed in these tests too.
QPushButton* button(QWidget* dlg, const QString& text) {
  for (QPushButton* b : dlg->findChildren<QPushButton*>()) {
    if (b->text() == text) {
      return b;
    }
  }
  return nullptr;
}

// A resource that can't be opened gives an empty string, so callers see it as a missing anchor or
// as empty text.
QString resourceText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return QString();
  }
  return QString::fromUtf8(file.readAll());
}

}  // namespace

// Qt Test runs initTestCase() before the other slots, so the resources are set up by then. A slot
// ending in _data supplies the rows for the test of the same name.
class TestHelp : public QObject {
  Q_OBJECT

private slots:
  void initTestCase() { kvtInitResources(); }

  void logoIsSmallPalettePng() {
    QFile file(QStringLiteral(":ntrip-logo.png"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray png = file.readAll();
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    // Offset 25 is 8 signature bytes + 4 length + 4 chunk type + 4 width + 4 height + 1 bit depth.
    QCOMPARE(static_cast<int>(static_cast<unsigned char>(png.at(25))), 3);  // IHDR colour type: palette
    const QImage image = QImage::fromData(png);
    QCOMPARE(image.size(), QSize(64, 64));
    QCOMPARE(image.format(), QImage::Format_Indexed8);
    QVERIFY(image.colorCount() > 2);
  }

  void documentHasEveryAnchor_data() {
    QTest::addColumn<QString>("anchor");
    for (const char* a : {"purpose", "options", "file", "help", "proxy", "output", "wait", "ascii",
                          "binary", "rinex", "rnxname", "rnxpath", "rnxscript", "rnxinterval",
                          "rnxsample", "rnxskeleton", "rnxappend", "rnxversion", "mountpoints", "AddMounts",
                          "HostPort", "account", "GetTable", "delete", "edit", "log", "start",
                          "stop", "nw", "limits", "authors", "links", "annex", "ntrip", "source",
                          "rtcm", "rtcm2", "rtcm3", "rtigs", "soc", "config", "gga", "tls", "status", "nats"}) {
      // Each anchor is a row of its own, so a failure names the anchor and the remaining ones are
      // still checked.
      QTest::newRow(a) << QString::fromLatin1(a);
    }
  }

  void documentHasEveryAnchor() {
    QFETCH(QString, anchor);
    const QString html = resourceText(QStringLiteral(":kvthelp.html"));
    // Exactly one: 0 means a missing anchor, 2 an ambiguous link target. The closing quote in the
    // pattern keeps "rtcm" from also counting "rtcm2" and "rtcm3".
    QCOMPARE(html.count(QStringLiteral("<a name=\"%1\">").arg(anchor)), 1);
  }

  // Every link leads to an anchor of the document itself.
  void linksStayInsideTheDocument() {
    const QString html = resourceText(QStringLiteral(":kvthelp.html"));
    QVERIFY(!html.isEmpty());
    const QRegularExpression href(QStringLiteral("href=\"([^\"]*)\""));
    int links = 0;
    for (auto it = href.globalMatch(html); it.hasNext();) {
      const QString target = it.next().captured(1);
      QVERIFY2(target.startsWith(QLatin1Char('#')), qPrintable(target));
      // mid(1) drops the #, so "#config" looks for the anchor named "config".
      QVERIFY2(html.contains(QStringLiteral("<a name=\"%1\">").arg(target.mid(1))), qPrintable(target));
      ++links;
    }
    // Without a lower bound the loop would pass unnoticed if the pattern matched nothing.
    QVERIFY(links >= 20);
    QVERIFY(!html.contains(QLatin1String("http://")) && !html.contains(QLatin1String("https://")));
    QVERIFY(resourceText(QStringLiteral(":kvtabout.html")).contains(QLatin1String("NTRIP")));
  }

  void freshWindowShowsTopWithoutHistory() {
    QWidget parent;
    auto* dlg = new kvtHlpDlg(&parent, kvtHtml::resourceUrl(QStringLiteral(":kvthelp.html")));
    QCOMPARE(dlg->windowTitle(), QStringLiteral("Help Contents"));
    // Nothing here calls show(): the dialog has to be visible from its construction on.
    QVERIFY(dlg->isVisible());
    QVERIFY(!dlg->isModal());
    QVERIFY(dlg->browser()->isReadOnly());
    QVERIFY(dlg->browser()->toPlainText().startsWith(QLatin1String("KVT Ntrip Client")));
    QCOMPARE(dlg->browser()->verticalScrollBar()->value(), 0);
    QVERIFY(!button(dlg, QStringLiteral("Backward"))->isEnabled());
    QVERIFY(!button(dlg, QStringLiteral("Forward"))->isEnabled());
    QVERIFY(button(dlg, QStringLiteral("Close"))->isEnabled());
  }

  void linkAndHistory() {
    QWidget parent;
    parent.resize(400, 300);
    auto* dlg = new kvtHlpDlg(&parent, kvtHtml::resourceUrl(QStringLiteral(":kvthelp.html")));
    kvtHtml* html = dlg->browser();
    QPushButton* back = button(dlg, QStringLiteral("Backward"));
    QPushButton* forw = button(dlg, QStringLiteral("Forward"));

    // Emitting the signal stands in for a mouse click, which would need the link's position on
    // screen.
    emit html->anchorClicked(QUrl(QStringLiteral("#config")));
    // The bare fragment is resolved against the page being shown, so the document stays and only
    // "#config" is added.
    QCOMPARE(html->source().toString(), QStringLiteral("qrc:/kvthelp.html#config"));
    QVERIFY(html->verticalScrollBar()->value() > 0);
    QVERIFY(back->isEnabled());
    QVERIFY(!forw->isEnabled());

    QTest::mouseClick(back, Qt::LeftButton);
    QCOMPARE(html->source().toString(), QStringLiteral("qrc:/kvthelp.html"));
    QCOMPARE(html->verticalScrollBar()->value(), 0);
    QVERIFY(!back->isEnabled());
    QVERIFY(forw->isEnabled());

    QTest::mouseClick(forw, Qt::LeftButton);
    QCOMPARE(html->source().toString(), QStringLiteral("qrc:/kvthelp.html#config"));

    // A resource link is followed as it is.
    emit html->anchorClicked(QUrl(QStringLiteral("qrc:/kvtabout.html")));
    QCOMPARE(html->source().toString(), QStringLiteral("qrc:/kvtabout.html"));
    QVERIFY(html->toPlainText().contains(QLatin1String("NTRIP")));

    QTest::mouseClick(button(dlg, QStringLiteral("Close")), Qt::LeftButton);
    QVERIFY(!dlg->isVisible());
    QCOMPARE(dlg->parent(), &parent);  // closing only hides it; the parent owns it
  }

  void twoWindowsKeepSeparateHistories() {
    QWidget parent;
    auto* one = new kvtHlpDlg(&parent, kvtHtml::resourceUrl(QStringLiteral(":kvthelp.html")));
    auto* two = new kvtHlpDlg(&parent, kvtHtml::resourceUrl(QStringLiteral(":kvthelp.html")));
    // Only the first window follows a link; a history shared between the two would enable Backward
    // in the second or move its page.
    emit one->browser()->anchorClicked(QUrl(QStringLiteral("#stop")));
    QVERIFY(button(one, QStringLiteral("Backward"))->isEnabled());
    QVERIFY(!button(two, QStringLiteral("Backward"))->isEnabled());
    QCOMPARE(two->browser()->source().toString(), QStringLiteral("qrc:/kvthelp.html"));
  }
};

QTEST_MAIN(TestHelp)
#include "tst_help.moc"
