#include "platform/qt/operator_face.h"

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QSystemTrayIcon>

#include "platform/operator_backend.h"
#include "platform/qt/icons.h"
#include "platform/qt/shown_text.h"
#include "platform/qt/window_operator.h"
#include "platform/qt/window_texts.h"
#include "ui_tavrin.h"

namespace platform::window {
namespace {

// The template gives each control its number ("controlId") and the picture
// its icon ("iconId"); the code keys on those, never on numbers of its own.
constexpr char kControlId[] = "controlId";
constexpr char kIconId[] = "iconId";
// The button that opens the chooser; the tray's "Mail Path..." clicks it.
constexpr int IDC_CHOOSER_BUTTON = 103;

// The template's place on the screen, (18, 17) in dialog units, with the
// factors of resources/tavrin.ui.
constexpr int kTemplateLeft = 32;
constexpr int kTemplateTop = 32;

// How a control follows a resized window: the edges of the window that its
// own edges keep their distance to. The log list takes the extra room; the
// controls below it stay with the bottom edge, the picture with the right
// one; what spans the window (frames, the path field, the host name) widens
// with it. A control not named here stays with the top left corner.
enum Anchor : unsigned { kLeft = 1, kTop = 2, kRight = 4, kBottom = 8 };
struct ControlAnchor {
  const char* name;
  unsigned edges;
};
constexpr ControlAnchor kAnchors[] = {
    {"logList", kLeft | kTop | kRight | kBottom},
    {"greyFrame", kLeft | kRight | kBottom},
    {"mailPathField", kLeft | kRight | kBottom},
    {"mailPathButton", kLeft | kBottom},
    {"normalLoggingButton", kLeft | kBottom},
    {"debugLoggingButton", kLeft | kBottom},
    {"mailboxPicture", kRight | kTop},
    {"hostNameField", kLeft | kRight | kTop},
    {"whiteFrame", kLeft | kRight | kTop},
};

unsigned AnchorOf(const QString& name) {
  for (const ControlAnchor& anchor : kAnchors) {
    if (name == QLatin1String(anchor.name)) return anchor.edges;
  }
  return kLeft | kTop;
}

// `place` in the template moved for a window `grown` larger than it.
QRect Follow(QRect place, unsigned edges, QSize grown) {
  if ((edges & kRight) != 0) {
    if ((edges & kLeft) == 0)
      place.moveLeft(place.left() + grown.width());
    else
      place.setWidth(place.width() + grown.width());
  }
  if ((edges & kBottom) != 0) {
    if ((edges & kTop) == 0)
      place.moveTop(place.top() + grown.height());
    else
      place.setHeight(place.height() + grown.height());
  }
  return place;
}

}  // namespace

OperatorFace::OperatorFace(HWND dialog) : dialog_(dialog), ui_(new Ui::OperatorFace) {
  ui_->setupUi(this);
  // A top-level window with caption, system menu, minimize and maximize
  // boxes and a sizing border; the template's size is the smallest.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
  templateSize_ = size();
  setMinimumSize(templateSize_);
  move(kTemplateLeft, kTemplateTop);
  for (QWidget* child : findChildren<QWidget*>()) {
    if (child->parentWidget() == this) {
      places_.append(Place{child, child->geometry(), AnchorOf(child->objectName())});
    }
    const QVariant item = child->property(kControlId);
    if (item.isValid()) controls_.insert(item.toInt(), child);
    const QVariant icon = child->property(kIconId);
    if (auto* picture = qobject_cast<QLabel*>(child); picture != nullptr && icon.isValid()) {
      picture->setPixmap(MailboxPixmap(icon.toInt()));
    }
  }
  for (QPushButton* button : findChildren<QPushButton*>()) {
    const int item = button->property(kControlId).toInt();
    if (button->isDefault()) defaultButton_ = button;
    connect(button, &QPushButton::clicked, this, [this, item] { SendCommand(item); });
  }
  for (QRadioButton* button : findChildren<QRadioButton*>()) {
    const int item = button->property(kControlId).toInt();
    radioGroup_.append(button);
    connect(button, &QRadioButton::clicked, this, [this, item] { SelectRadio(item); });
    button->installEventFilter(this);
  }
  std::sort(radioGroup_.begin(), radioGroup_.end(), [](QRadioButton* a, QRadioButton* b) {
    return a->property(kControlId).toInt() < b->property(kControlId).toInt();
  });
  flushTimer_.setSingleShot(true);
  flushTimer_.setInterval(kLogFlushMilliseconds);
  connect(&flushTimer_, &QTimer::timeout, this, &OperatorFace::FlushLog);
  UpdateRadioTabStop();
  if (QSystemTrayIcon::isSystemTrayAvailable()) MakeTray();
}

OperatorFace::~OperatorFace() { delete ui_; }

QWidget* OperatorFace::Control(int item) const { return controls_.value(item, nullptr); }

QListWidget* OperatorFace::LogList() const { return findChild<QListWidget*>(); }

void OperatorFace::AddLogLine(const char* line) {
  pendingLines_.append(ShownLine(line));
  if (!flushTimer_.isActive()) flushTimer_.start();
}

void OperatorFace::ResetLog() {
  pendingLines_.clear();
  LogList()->clear();
}

void OperatorFace::FlushLog() {
  flushTimer_.stop();
  if (pendingLines_.isEmpty()) return;
  LogList()->addItems(pendingLines_);
  pendingLines_.clear();
}

void OperatorFace::SetItemText(int item, const char* text) {
  QWidget* control = Control(item);
  if (auto* field = qobject_cast<QLineEdit*>(control)) {
    // The path as it is: on a file system that tells case apart, capitals
    // would name another file.
    field->setText(ShownLine(text));
    field->setCursorPosition(0);
  } else if (auto* label = qobject_cast<QLabel*>(control)) {
    if (label->pixmap().isNull()) label->setText(ShownLine(text));
  } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
    button->setText(ShownLine(text));
  }
}

void OperatorFace::SetRadioChecked(int first, int last, int checked) {
  for (int item = first; item <= last; ++item) {
    auto* button = qobject_cast<QRadioButton*>(Control(item));
    if (button == nullptr) continue;
    // Exclusivity would refuse to clear the checked button of the group.
    button->setAutoExclusive(false);
    button->setChecked(item == checked);
    button->setAutoExclusive(true);
  }
  UpdateRadioTabStop();
}

void OperatorFace::SetMinimizedPicture(HICON icon) {
  // Every delivery shows the open mailbox again, and a new window icon is
  // handed to the window system and the tray whole: only a change is.
  const int id = IconNumber(icon);
  if (id == pictureId_) return;
  pictureId_ = id;
  // No picture: the program's own, which every window carries.
  setWindowIcon(id == 0 ? QApplication::windowIcon() : MailboxIcon(id));
  if (tray_ != nullptr) tray_->setIcon(windowIcon());
}

void OperatorFace::SetTitle(const QString& title) {
  // The ticks set the same title every 30 seconds; the window system and
  // the tray hear only a change.
  if (title == windowTitle()) return;
  setWindowTitle(title);
  if (tray_ != nullptr) tray_->setToolTip(title);
}

bool OperatorFace::CountsAsMinimized() const { return isMinimized() || isHidden(); }

QSystemTrayIcon* OperatorFace::MakeTray() {
  if (tray_ != nullptr) return tray_;
  tray_ = new QSystemTrayIcon(windowIcon(), this);
  tray_->setObjectName(QStringLiteral("trayIcon"));
  tray_->setToolTip(windowTitle());
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("trayMenu"));
  menu->addAction(WindowText(TEXT_TRAY_SHOW), this, &OperatorFace::ShowRestored);
  menu->addAction(WindowText(TEXT_TRAY_MAIL_PATH), this,
                  [this] { SendCommand(IDC_CHOOSER_BUTTON); });
  menu->addAction(WindowText(TEXT_TRAY_QUIT), this, [this] {
    if (!retired_) SendToDialog(dialog_, WM_CLOSE, 0, 0);
  });
  tray_->setContextMenu(menu);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) ToggleShown();
  });
  tray_->show();
  return tray_;
}

void OperatorFace::ToggleShown() {
  if (CountsAsMinimized()) {
    ShowRestored();
  } else {
    hide();
  }
}

void OperatorFace::ShowRestored() {
  showNormal();
  raise();
  activateWindow();
}

void OperatorFace::Retire() {
  retired_ = true;
  flushTimer_.stop();
  if (tray_ != nullptr) tray_->hide();
  hide();
}

void OperatorFace::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (defaultButton_ != nullptr &&
          (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier)) {
        defaultButton_->click();
        return;
      }
      break;
    case Qt::Key_Escape:
      event->accept();
      return;
    default:
      break;
  }
  QDialog::keyPressEvent(event);
}

void OperatorFace::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  const QSize grown = size() - templateSize_;
  for (const Place& place : places_) {
    place.control->setGeometry(Follow(place.inTemplate, place.edges, grown));
  }
}

void OperatorFace::closeEvent(QCloseEvent* event) {
  // The procedure decides: it shuts the server down and destroys the dialog,
  // which retires this face.
  event->ignore();
  if (!retired_) SendToDialog(dialog_, WM_CLOSE, 0, 0);
}

bool OperatorFace::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  switch (key->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right: {
      // Forward on Down and Right, back on Up and Left, wrapping round.
      const qsizetype count = radioGroup_.size();
      const qsizetype here = radioGroup_.indexOf(static_cast<QRadioButton*>(watched));
      if (here < 0) break;
      const bool forward = key->key() == Qt::Key_Down || key->key() == Qt::Key_Right;
      QRadioButton* button = radioGroup_[(here + (forward ? 1 : count - 1)) % count];
      button->setChecked(true);
      button->setFocus(Qt::TabFocusReason);
      SelectRadio(button->property(kControlId).toInt());
      return true;
    }
    default:
      break;
  }
  return QDialog::eventFilter(watched, event);
}

void OperatorFace::SelectRadio(int item) {
  UpdateRadioTabStop();
  NoteRadioChecked(dialog_, radioGroup_.front()->property(kControlId).toInt(),
                   radioGroup_.back()->property(kControlId).toInt(), item);
  SendCommand(item);
}

void OperatorFace::UpdateRadioTabStop() {
  // The checked button is the group's tab stop; the first one when none is.
  QRadioButton* stop = radioGroup_.isEmpty() ? nullptr : radioGroup_.front();
  for (QRadioButton* button : radioGroup_) {
    if (button->isChecked()) stop = button;
  }
  for (QRadioButton* button : radioGroup_) {
    button->setFocusPolicy(button == stop ? Qt::StrongFocus : Qt::ClickFocus);
  }
}

void OperatorFace::SendCommand(int item) {
  if (!retired_) SendToDialog(dialog_, WM_COMMAND, static_cast<WPARAM>(item), 0);
}

}  // namespace platform::window
