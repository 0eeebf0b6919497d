#pragma once

// Helpers for the window tests: answering the message boxes that a slot opens modally.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

// While it lives, answers every message box that appears with the given button (the
// default: the box's own default / escape button), and records the boxes' titles and texts.
class BoxAnswerer : public QObject {
public:
  explicit BoxAnswerer(QMessageBox::StandardButton answer = QMessageBox::NoButton)
      : answer(answer) {
    timer.setInterval(20);
    connect(&timer, &QTimer::timeout, this, [this] { poll(); });
    timer.start();
  }

  void setAnswer(QMessageBox::StandardButton a) { answer = a; }

  QStringList titles;
  QStringList texts;

private:
  void poll() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (box == nullptr || !box->isVisible() || handled.contains(box)) {
        continue;
      }
      handled.append(box);
      titles.append(box->windowTitle());
      texts.append(box->text());
      QAbstractButton* button = answer != QMessageBox::NoButton ? box->button(answer) : nullptr;
      if (button == nullptr) {
        button = box->button(QMessageBox::Ok);
      }
      if (button != nullptr) {
        button->click();
      } else {
        box->reject();
      }
    }
    // Forget boxes that are gone so that a later box at the same address is answered too.
    for (qsizetype i = handled.size() - 1; i >= 0; --i) {
      bool alive = false;
      for (QWidget* w : QApplication::topLevelWidgets()) {
        alive = alive || (w == handled.at(i) && w->isVisible());
      }
      if (!alive) {
        handled.removeAt(i);
      }
    }
  }

  QMessageBox::StandardButton answer;
  QTimer timer;
  QList<QWidget*> handled;
};
