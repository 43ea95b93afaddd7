// The face of the operator window: the dialog built from resources/tavrin.ui.
// It only shows and translates. Operator actions become messages to the
// dialog's procedure (WM_COMMAND with the control's number, WM_CLOSE); what
// the procedure sets arrives through the window back end's calls.
//
// The window may be resized and maximized: the template's size is its
// default and smallest size, the log list takes the extra room, and the
// other controls keep their distance to the nearest edges.
//
// Where the desktop offers a system tray, a tray icon stands beside the
// window: the minimized picture, the title as its tooltip; a click shows or
// hides the window (hidden counts as minimized), and its menu offers Show,
// the chooser (command 103) and Quit (the close request).
//
// Keyboard, as the dialog manager of the original platform has it: Enter
// clicks the default button 103 from any control, Escape does nothing, the
// arrow keys move within the radio group 108-109 (wrapping) and select the
// button they land on, which then is the group's tab stop.
//
// Log lines are collected and added to the list together, at most every
// kLogFlushMilliseconds: a list that changed repaints itself and its scroll
// bar, and under load a repaint per turn of the event loop would cost more
// than serving the clients. The line count that callers read is kept by
// operator_ui.cpp, so the batching is invisible to them.
#pragma once

#include <QDialog>
#include <QHash>
#include <QList>
#include <QStringList>
#include <QTimer>

#include "platform/types.h"

namespace Ui {
class OperatorFace;
}
class QListWidget;
class QPushButton;
class QRadioButton;
class QSystemTrayIcon;

namespace platform::window {

// How long collected log lines may wait before they are shown.
constexpr int kLogFlushMilliseconds = 40;

class OperatorFace final : public QDialog {
  Q_OBJECT

 public:
  explicit OperatorFace(HWND dialog);
  ~OperatorFace() override;

  HWND Dialog() const { return dialog_; }
  QWidget* Control(int item) const;
  QListWidget* LogList() const;

  void AddLogLine(const char* line);
  void ResetLog();
  // Adds the collected lines now (also done by the event loop).
  void FlushLog();
  void SetItemText(int item, const char* text);
  void SetRadioChecked(int first, int last, int checked);
  void SetMinimizedPicture(HICON icon);
  void SetTitle(const QString& title);
  // Minimized, or hidden through the tray: alerts are logged either way.
  bool CountsAsMinimized() const;
  // The tray icon, made at start where the desktop has a tray; tests make
  // it where there is none (it then only is not shown).
  QSystemTrayIcon* MakeTray();
  QSystemTrayIcon* Tray() const { return tray_; }
  // The tray icon's click: shows a hidden or minimized window, else hides it.
  void ToggleShown();
  void ShowRestored();
  // The dialog was destroyed: from now on the face only disappears.
  void Retire();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 public slots:
  // The dialog stays open on Escape and on any other way of rejecting it.
  void reject() override {}

 private:
  void SelectRadio(int item);
  void UpdateRadioTabStop();
  void SendCommand(int item);

  // A control's place in the template and the edges it follows.
  struct Place {
    QWidget* control;
    QRect inTemplate;
    unsigned edges;
  };

  HWND dialog_;
  QSize templateSize_;
  QList<Place> places_;
  bool retired_ = false;
  Ui::OperatorFace* ui_;
  QHash<int, QWidget*> controls_;
  QPushButton* defaultButton_ = nullptr;
  QList<QRadioButton*> radioGroup_;  // in the order of their numbers
  QSystemTrayIcon* tray_ = nullptr;
  int pictureId_ = 0;  // the icon shown; 0: the program's own, as at start
  QStringList pendingLines_;
  QTimer flushTimer_;
};

}  // namespace platform::window
