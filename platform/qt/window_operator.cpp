#include "platform/qt/window_operator.h"

#include <clocale>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>

#include "platform/qt/desktop_notifier.h"
#include "platform/qt/icons.h"
#include "platform/qt/operator_face.h"
#include "platform/qt/path_chooser.h"
#include "platform/qt/shown_text.h"
#include "platform/qt/text_viewer.h"
#include "platform/qt/window_texts.h"
#include "platform/reactor.h"
#include "platform/windowing.h"

namespace platform::window {
namespace {

constexpr UINT kViewerStarted = 33;
constexpr UINT kViewerFileNotFound = 2;
constexpr int IDI_PROGRAM = 105;  // the closed mailbox: the program's picture
// How far a box opens from the box opened before it.
constexpr int kBoxOffset = 24;
// How long one bell sounds (the X server's default duration).
constexpr qint64 kBellMilliseconds = 100;

int bellsRung = 0;

// True while GetMessageA waits in the hook; false inside any handler.
bool waitingInHook = false;

class WaitScope {
 public:
  explicit WaitScope(bool waiting) : saved_(waitingInHook) { waitingInHook = waiting; }
  ~WaitScope() { waitingInHook = saved_; }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  bool saved_;
};

// Socket interest is applied to the epoll set lazily, before the reactor
// itself waits; Qt waits on the same descriptor instead, so every path back
// into a Qt wait brings the set up to date first. Without it a socket
// accepted, re-armed or released from its guard inside a nested loop would
// not wake that loop.
void BeforeQtWaits() { reactor::FlushSocketInterest(); }

void WaitInQt() {
  WaitScope scope(true);
  BeforeQtWaits();
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

class WindowOperator final : public OperatorBackend {
 public:
  WindowOperator(int* argc, char** argv);

  bool CreateFace(HWND dialog, const char* templateName) override;
  void DestroyFace(HWND dialog) override;
  void Show(HWND dialog, int showCommand) override;
  bool IsMinimized(HWND dialog) override;
  void AddLogLine(HWND dialog, const char* line) override;
  void ResetLog(HWND dialog) override;
  void SetItemText(HWND dialog, int item, const char* text) override;
  void SetRadioChecked(HWND dialog, int first, int last, int checked) override;
  void SetTitle(HWND dialog, const char* title) override;
  void ShowMinimizedPicture(HWND dialog, HICON icon) override;
  void SetMenuItemGrayed(HWND dialog, UINT item, bool grayed) override;
  int ShowMessageBox(const char* text, const char* caption, UINT type) override;
  void Beep(UINT type) override;
  bool ChooseFile(OPENFILENAMEA* chooser) override;
  UINT ViewFile(const char* path) override;
  void EchoAlert(const char* line) override;
  void NotifyNewMail(HWND dialog, const char* line, bool desktopNotification) override;
  void ResetNotifier() { notifier_.reset(); }

  OperatorFace* Face(HWND dialog) const { return faces_.value(dialog, nullptr); }
  int RunDialog(QDialog* dialog);

 private:
  void DispatchReady();
  void EndWaits();

  std::unique_ptr<QApplication> application_;
  std::unique_ptr<QSocketNotifier> loopNotifier_;
  QHash<HWND, OperatorFace*> faces_;
  QList<OperatorFace*> retiredFaces_;
  QList<QPointer<QMessageBox>> openBoxes_;
  QPointer<PathChooser> openChooser_;
  QList<QPointer<QDialog>> openDialogs_;
  // Made at the first delivery that asks for a notification.
  std::unique_ptr<DesktopNotifier> notifier_;
  // Set when the last dialog is destroyed: boxes then no longer wait.
  bool closing_ = false;
  QElapsedTimer bellRung_;  // invalid before the first bell
};

WindowOperator* theOperator = nullptr;

WindowOperator::WindowOperator(int* argc, char** argv) {
  // The reactor starts first: it blocks the close signals for its signalfd,
  // and the threads that QApplication starts inherit that mask. A thread made
  // before would take SIGTERM itself and end the process with the signal.
  const int loop = LoopDescriptor();
  application_ = std::make_unique<QApplication>(*argc, argv);
  // Boxes and viewers come and go while the program runs; only the close
  // request ends it. Quitting on the last window would end every loop.
  QApplication::setQuitOnLastWindowClosed(false);
  // Window managers and compositors match the windows to the desktop entry
  // by this name; every window and box without a picture of its own shows
  // the closed mailbox.
  QGuiApplication::setDesktopFileName(WindowText(TEXT_APPLICATION_ID));
  QApplication::setWindowIcon(MailboxIcon(IDI_PROGRAM));
  // QApplication takes the C library's locale from the environment; numbers
  // and times the program formats stay in the "C" locale.
  std::setlocale(LC_NUMERIC, "C");
  std::setlocale(LC_TIME, "C");
  loopNotifier_ = std::make_unique<QSocketNotifier>(loop, QSocketNotifier::Read);
  QObject::connect(loopNotifier_.get(), &QSocketNotifier::activated, loopNotifier_.get(),
                   [this] { DispatchReady(); });
  SetWaitHook(&WaitInQt);
}

void WindowOperator::DispatchReady() {
  // In the hook, GetMessageA collects what is ready once Qt's loop returns.
  if (waitingInHook) return;
  DispatchPending(0);
  BeforeQtWaits();
}

bool WindowOperator::CreateFace(HWND dialog, const char* templateName) {
  (void)templateName;  // one template: resources/tavrin.ui
  if (faces_.contains(dialog)) return false;
  faces_.insert(dialog, new OperatorFace(dialog));
  closing_ = false;
  return true;
}

void WindowOperator::DestroyFace(HWND dialog) {
  OperatorFace* face = faces_.take(dialog);
  if (face == nullptr) return;
  // The face may be on the stack (its close event sent WM_CLOSE, or the
  // chooser it owns is open), so it is hidden and kept, never deleted.
  face->Retire();
  retiredFaces_.append(face);
  if (faces_.isEmpty()) {
    closing_ = true;
    EndWaits();
  }
}

void WindowOperator::EndWaits() {
  for (const QPointer<QMessageBox>& box : openBoxes_) {
    if (!box.isNull()) box->done(QMessageBox::Ok);
  }
  if (!openChooser_.isNull()) openChooser_->reject();
  for (const QPointer<QDialog>& dialog : openDialogs_) {
    if (!dialog.isNull()) dialog->reject();
  }
}

int WindowOperator::RunDialog(QDialog* dialog) {
  if (closing_) return QDialog::Rejected;
  QPointer<QDialog> guard(dialog);
  openDialogs_.append(guard);
  int result = QDialog::Rejected;
  {
    WaitScope scope(false);
    BeforeQtWaits();
    result = dialog->exec();
  }
  openDialogs_.removeAll(guard);
  return result;
}

void WindowOperator::Show(HWND dialog, int showCommand) {
  OperatorFace* face = Face(dialog);
  if (face == nullptr) return;
  switch (showCommand) {
    case SW_HIDE:
      face->hide();
      break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
      face->showMinimized();
      break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
      face->showNormal();
      break;
    default:
      face->show();
      break;
  }
}

bool WindowOperator::IsMinimized(HWND dialog) {
  OperatorFace* face = Face(dialog);
  return face != nullptr && face->CountsAsMinimized();
}

void WindowOperator::AddLogLine(HWND dialog, const char* line) {
  if (OperatorFace* face = Face(dialog)) face->AddLogLine(line);
}

void WindowOperator::ResetLog(HWND dialog) {
  if (OperatorFace* face = Face(dialog)) face->ResetLog();
}

void WindowOperator::SetItemText(HWND dialog, int item, const char* text) {
  if (OperatorFace* face = Face(dialog)) face->SetItemText(item, text);
}

void WindowOperator::SetRadioChecked(HWND dialog, int first, int last, int checked) {
  if (OperatorFace* face = Face(dialog)) face->SetRadioChecked(first, last, checked);
}

void WindowOperator::SetTitle(HWND dialog, const char* title) {
  if (OperatorFace* face = Face(dialog)) face->SetTitle(ShownLine(title));
}

void WindowOperator::ShowMinimizedPicture(HWND dialog, HICON icon) {
  if (OperatorFace* face = Face(dialog)) face->SetMinimizedPicture(icon);
}

void WindowOperator::SetMenuItemGrayed(HWND dialog, UINT item, bool grayed) {
  // The window manager draws the system menu; its entries follow the
  // window's flags.
  (void)dialog;
  (void)item;
  (void)grayed;
}

int WindowOperator::ShowMessageBox(const char* text, const char* caption, UINT type) {
  (void)type;  // every box of the program is a warning with one OK button
  if (closing_) return IDOK;
  auto* box = new QMessageBox(QMessageBox::Warning, ShownText(caption), ShownText(text),
                              QMessageBox::Ok, nullptr);
  box->setObjectName(QStringLiteral("alertBox"));
  box->setWindowModality(Qt::NonModal);
  // Moved before it is shown, so Qt does not centre it over the last one.
  for (qsizetype i = openBoxes_.size() - 1; i >= 0; --i) {
    if (openBoxes_[i].isNull() || !openBoxes_[i]->isVisible()) continue;
    box->move(openBoxes_[i]->pos() + QPoint(kBoxOffset, kBoxOffset));
    break;
  }
  QPointer<QMessageBox> guard(box);
  openBoxes_.append(guard);
  QEventLoop wait;
  QObject::connect(box, &QMessageBox::finished, &wait, &QEventLoop::quit);
  QObject::connect(box, &QObject::destroyed, &wait, &QEventLoop::quit);
  box->show();
  {
    WaitScope scope(false);
    wait.exec();
  }
  openBoxes_.removeAll(guard);
  if (!guard.isNull()) {
    guard->hide();
    guard->deleteLater();
  }
  return IDOK;
}

void WindowOperator::Beep(UINT type) {
  (void)type;
  // A bell asked for while the last one still sounds is that one: under load
  // every delivery beeps, and each bell is a request flushed to the display.
  if (bellRung_.isValid() && bellRung_.elapsed() < kBellMilliseconds) return;
  bellRung_.start();
  ++bellsRung;
  QApplication::beep();
}

bool WindowOperator::ChooseFile(OPENFILENAMEA* chooser) {
  if (closing_) return false;
  WaitScope scope(false);
  return RunPathChooser(Face(chooser->hwndOwner), chooser, &openChooser_);
}

// `path` has been through the path translation already (WinExec).
UINT WindowOperator::ViewFile(const char* path) {
  return OpenTextViewer(path) != nullptr ? kViewerStarted : kViewerFileNotFound;
}

// The console's own writer: the same escaping, the same order with what it
// holds.
void WindowOperator::EchoAlert(const char* line) { ConsoleOperator().EchoAlert(line); }

void WindowOperator::NotifyNewMail(HWND dialog, const char* line, bool desktopNotification) {
  OperatorFace* face = Face(dialog);
  if (face == nullptr) return;
  // Until the operator turns to the window (0: no time limit).
  if (face->CountsAsMinimized()) QApplication::alert(face, 0);
  if (!desktopNotification) return;
  if (notifier_ == nullptr) {
    notifier_ = std::make_unique<DesktopNotifier>([this, dialog] {
      if (OperatorFace* shown = Face(dialog)) shown->ShowRestored();
    });
  }
  notifier_->Deliver(ShownLine(line));
}

// Whether a window system can be reached; QApplication aborts without one.
bool DisplayUsable() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool x11 = display != nullptr && display[0] != '\0';
  const bool waylandSession = wayland != nullptr && wayland[0] != '\0';
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (platform.isEmpty()) {
    // Under Wayland the minimized state and window icons are hidden from
    // the program; X (or XWayland) shows them.
    if (x11) qputenv("QT_QPA_PLATFORM", "xcb");
    return x11 || waylandSession;
  }
  if (platform.startsWith("xcb")) return x11;
  if (platform.startsWith("wayland")) return waylandSession;
  return true;
}

const bool registered = (RegisterQtOperator(), true);

}  // namespace

OperatorBackend* MakeWindowOperator(int* argc, char** argv) {
  if (theOperator != nullptr) return theOperator;
  if (!DisplayUsable()) return nullptr;
  theOperator = new WindowOperator(argc, argv);
  return theOperator;
}

LRESULT SendToDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  {
    WaitScope scope(false);
    result = SendMessageA(dialog, message, wParam, lParam);
  }
  BeforeQtWaits();
  return result;
}

int RunServingDialog(QDialog* dialog) {
  if (theOperator == nullptr) return dialog->exec();
  return theOperator->RunDialog(dialog);
}

void ResetDesktopNotifier() {
  if (theOperator != nullptr) theOperator->ResetNotifier();
}

int BellsRung() { return bellsRung; }

OperatorFace* FaceOf(HWND dialog) {
  return theOperator != nullptr ? theOperator->Face(dialog) : nullptr;
}

void RegisterQtOperator() {
  (void)registered;
  RegisterWindowOperator(&MakeWindowOperator);
}

}  // namespace platform::window
