#pragma once

#include <QMainWindow>

// The main window.
class kvtWindow : public QMainWindow {
  Q_OBJECT

public:
  explicit kvtWindow(QWidget* parent = nullptr);
  ~kvtWindow() override;
};
