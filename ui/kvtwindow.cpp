#include "ui/kvtwindow.h"

#include "app/kvtapp.h"

kvtWindow::kvtWindow(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QString::fromLatin1(kvtApp::versionText));
  resize(640, 480);
}

kvtWindow::~kvtWindow() = default;
