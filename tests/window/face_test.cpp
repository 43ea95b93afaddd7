// The operator window's face: the template's controls, keyboard, log list,
// pictures and closing.
#include <QAbstractButton>
#include <QAction>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <cstdio>

#include "platform/qt/icons.h"
#include "window_fixture.h"

namespace window_test {
namespace {

using namespace platform;

// The template, in dialog units, and the factors of resources/tavrin.ui.
constexpr double kUnitX = 1.75;
constexpr double kUnitY = 1.875;

struct TemplateControl {
  int id;
  const char* name;
  const char* kind;
  const char* text;
  int x, y, w, h;
};
constexpr TemplateControl kControls[] = {
    {102, "mailPathField", "QLineEdit", "", 58, 94, 176, 11},
    {104, "mailboxPicture", "QLabel", "", 221, 2, 18, 20},
    {103, "mailPathButton", "QPushButton", "Mail Path >", 7, 92, 44, 14},
    {108, "normalLoggingButton", "QRadioButton", "Normal Logging", 13, 113, 83, 10},
    {109, "debugLoggingButton", "QRadioButton", "Debug Logging", 137, 113, 74, 10},
    {101, "logList", "QListWidget", "", 3, 25, 241, 57},
    {107, "hostNameField", "QLabel", "Text", 41, 7, 157, 10},
};

QRect FromUnits(int x, int y, int w, int h) {
  return QRect(static_cast<int>(std::lround(x * kUnitX)), static_cast<int>(std::lround(y * kUnitY)),
               static_cast<int>(std::lround(w * kUnitX)),
               static_cast<int>(std::lround(h * kUnitY)));
}

void SaveFaceScreenshot(QWidget* face, const char* name) {
  EXPECT_TRUE(face->grab().save(QString::fromLatin1(name))) << name;
}

QImage PictureOf(int icon) { return window::MailboxPixmap(icon).toImage(); }

QImage WindowIconOf(QWidget* face) {
  return face->windowIcon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
}

class OperatorWindow : public WindowTest {};

// The text of the viewer window that is open, if one is.
QPlainTextEdit* ShownViewerText() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == "textViewer" && widget->isVisible()) {
      return widget->findChild<QPlainTextEdit*>("viewerText");
    }
  }
  return nullptr;
}

TEST_F(OperatorWindow, ControlsOfTheTemplate) {
  MakeDialog();
  window::OperatorFace* face = Face();
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->windowTitle(), QString("TAVRIN v1.61"));
  EXPECT_EQ(face->size(), QSize(432, 240)) << "247 x 128 dialog units";
  EXPECT_EQ(face->minimumSize(), face->size()) << "the template's size is the smallest";
  EXPECT_GT(face->maximumSize().width(), face->size().width()) << "it may grow";
  EXPECT_TRUE(face->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(face->windowFlags() & Qt::WindowMinimizeButtonHint);
  for (const TemplateControl& c : kControls) {
    SCOPED_TRACE(c.name);
    QWidget* control = face->Control(c.id);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->objectName(), QString(c.name));
    EXPECT_EQ(control->property("controlId").toInt(), c.id);
    EXPECT_TRUE(control->inherits(c.kind));
    EXPECT_EQ(control->geometry(), FromUnits(c.x, c.y, c.w, c.h));
    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
      EXPECT_EQ(button->text(), QString(c.text));
    }
    if (auto* label = qobject_cast<QLabel*>(control); label && c.id == 107) {
      EXPECT_EQ(label->text(), QString(c.text));
    }
  }
  auto* field = qobject_cast<QLineEdit*>(face->Control(102));
  EXPECT_TRUE(field->isReadOnly());
  EXPECT_FALSE(field->hasFrame());
  EXPECT_EQ(field->focusPolicy(), Qt::ClickFocus) << "not a tab stop";
  auto* list = qobject_cast<QListWidget*>(face->Control(101));
  EXPECT_FALSE(list->isSortingEnabled());
  EXPECT_EQ(list->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_TRUE(qobject_cast<QLabel*>(face->Control(107))->alignment() & Qt::AlignHCenter);
  EXPECT_TRUE(qobject_cast<QPushButton*>(face->Control(103))->isDefault());
  EXPECT_EQ(qobject_cast<QLabel*>(face->Control(104))->pixmap().toImage(), PictureOf(105));
  for (const char* frame : {"greyFrame", "whiteFrame"}) {
    EXPECT_NE(face->findChild<QFrame*>(frame), nullptr) << frame;
  }
}

// Every control shows well-formed UTF-8 as its characters and other bytes
// as Windows-1252, and the mail path in its own case.
TEST_F(OperatorWindow, TextsShowUtf8AndWindows1252AndTheMailPathItsOwnCase) {
  MakeDialog();
  struct Shown {
    const char* bytes;
    const char* text;  // UTF-8
  };
  for (const Shown& c : {Shown{"/home/Me/mail\xE9.txt", "/home/Me/mail\xC3\xA9.txt"},
                         Shown{"/home/J\xC3\xBCrgen/Mail.txt", "/home/J\xC3\xBCrgen/Mail.txt"}}) {
    SCOPED_TRACE(c.bytes);
    SetDlgItemTextA(dialog_, 102, c.bytes);
    SetDlgItemTextA(dialog_, 107, c.bytes);
    SetWindowTextA(dialog_, c.bytes);
    EXPECT_EQ(qobject_cast<QLineEdit*>(Face()->Control(102))->text(), QString::fromUtf8(c.text))
        << "capitals would name another file";
    EXPECT_EQ(qobject_cast<QLabel*>(Face()->Control(107))->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(Face()->windowTitle(), QString::fromUtf8(c.text));
    char kept[64];
    GetDlgItemTextA(dialog_, 102, kept, sizeof kept);
    EXPECT_STREQ(kept, c.bytes);
  }
  SetDlgItemTextA(dialog_, 107, "h\xF4te \x80");
  EXPECT_EQ(qobject_cast<QLabel*>(Face()->Control(107))->text(),
            QString::fromUtf8("h\xC3\xB4te \xE2\x82\xAC"));
}

TEST_F(OperatorWindow, LogLinesKeepTheirBytesOrderAndCount) {
  MakeDialog();
  // Windows-1252, not Latin-1: 0x80 is the euro sign, 0x9F Y with
  // diaeresis; UTF-8 as its characters; a tab is expanded, a control byte
  // stays visible on one line.
  SendDlgItemMessageA(dialog_, 101, LB_ADDSTRING, 0,
                      reinterpret_cast<LPARAM>(">caf\xE9 \x80 \x9F\tend\x1B J\xC3\xBCrgen"));
  SendDlgItemMessageA(dialog_, 101, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("second"));
  EXPECT_EQ(SendDlgItemMessageA(dialog_, 101, LB_GETCOUNT, 0, 0), 2);
  auto* list = Face()->LogList();
  ASSERT_TRUE(PumpUntil([list] { return list->count() == 2; }));
  EXPECT_EQ(
      list->item(0)->text(),
      QString::fromUtf8(">caf\xC3\xA9 \xE2\x82\xAC \xC5\xB8       end\xE2\x90\x9B J\xC3\xBCrgen"));
  EXPECT_EQ(list->item(1)->text(), QString("second"));
  EXPECT_EQ(list->verticalScrollBar()->value(), 0) << "adding does not scroll";

  // Many lines within one turn of the loop, then a reset within the same
  // turn: only what follows the reset is shown.
  for (int i = 0; i < 900; ++i) {
    SendDlgItemMessageA(dialog_, 101, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("line"));
  }
  EXPECT_EQ(SendDlgItemMessageA(dialog_, 101, LB_GETCOUNT, 0, 0), 902);
  ASSERT_TRUE(PumpUntil([list] { return list->count() == 902; }));
  EXPECT_EQ(list->verticalScrollBar()->value(), 0);
  SendDlgItemMessageA(dialog_, 101, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("lost"));
  SendDlgItemMessageA(dialog_, 101, LB_RESETCONTENT, 0, 0);
  SendDlgItemMessageA(dialog_, 101, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("after reset"));
  ASSERT_TRUE(PumpUntil([list] { return list->count() == 1; }));
  EXPECT_EQ(list->item(0)->text(), QString("after reset"));
}

// Rows are measured one by one, so the horizontal bar reaches the end of
// the longest line.
TEST_F(OperatorWindow, TheLogScrollsToTheEndOfALongLine) {
  MakeDialog();
  const std::string tail = "END-OF-THE-LONG-LINE";
  const std::string longLine = ">EHLO " + std::string(300, 'x') + tail;
  // A long line between short ones: rows sized alike would all take one
  // short row's width.
  for (const char* line : {"short", longLine.c_str(), "short too"}) {
    SendDlgItemMessageA(dialog_, 101, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line));
  }
  QListWidget* list = Face()->LogList();
  ASSERT_TRUE(PumpUntil([list] { return list->count() == 3; }));
  PumpReady();
  QScrollBar* bar = list->horizontalScrollBar();
  const int lineWidth = list->fontMetrics().horizontalAdvance(list->item(1)->text());
  EXPECT_GT(lineWidth, list->viewport()->width());
  EXPECT_GE(bar->maximum() + list->viewport()->width(), lineWidth)
      << "the range covers the whole line";
  bar->setValue(bar->maximum());
  PumpReady();
  const QRect row = list->visualItemRect(list->item(1));
  EXPECT_LE(row.left() + lineWidth,
            list->viewport()->width() + list->fontMetrics().averageCharWidth())
      << "scrolled to its end, the line's last character is in view";
}

// The template's size is the smallest; the log list takes any extra room,
// and every other control keeps its distance to its nearest edges.
TEST_F(OperatorWindow, ResizingGrowsTheLogListAndKeepsTheOtherControlsInPlace) {
  MakeDialog();
  window::OperatorFace* face = Face();
  QHash<QString, QRect> before;
  for (QWidget* child : face->findChildren<QWidget*>()) {
    if (child->parentWidget() == face) before.insert(child->objectName(), child->geometry());
  }
  const QSize grown(200, 150);
  face->resize(face->size() + grown);
  PumpReady();
  struct Expected {
    const char* name;
    int dx, dy, dw, dh;
  };
  for (const Expected& e :
       {Expected{"logList", 0, 0, 200, 150}, Expected{"greyFrame", 0, 150, 200, 0},
        Expected{"mailPathField", 0, 150, 200, 0}, Expected{"mailPathButton", 0, 150, 0, 0},
        Expected{"normalLoggingButton", 0, 150, 0, 0}, Expected{"debugLoggingButton", 0, 150, 0, 0},
        Expected{"mailboxPicture", 200, 0, 0, 0}, Expected{"hostNameField", 0, 0, 200, 0},
        Expected{"whiteFrame", 0, 0, 200, 0}}) {
    SCOPED_TRACE(e.name);
    QWidget* control = face->findChild<QWidget*>(e.name);
    ASSERT_NE(control, nullptr);
    const QRect was = before.value(e.name);
    EXPECT_EQ(control->geometry(),
              QRect(was.x() + e.dx, was.y() + e.dy, was.width() + e.dw, was.height() + e.dh));
  }
  face->resize(100, 100);
  PumpReady();
  EXPECT_EQ(face->size(), QSize(432, 240)) << "never smaller than the template";
  EXPECT_EQ(face->findChild<QWidget*>("logList")->geometry(), before.value("logList"));

  face->showMaximized();
  PumpReady();
  EXPECT_TRUE(face->isMaximized());
  EXPECT_EQ(face->LogList()->height(), before.value("logList").height() + face->height() - 240);
  face->showNormal();
  SaveFaceScreenshot(face, "window_resized.png");
}

TEST_F(OperatorWindow, EnterClicksTheDefaultButtonFromAnyControl) {
  MakeDialog();
  window::OperatorFace* face = Face();
  for (int id : {101, 102, 103, 108}) {
    SCOPED_TRACE(id);
    heard.clear();
    face->Control(id)->setFocus();
    QTest::keyClick(face->Control(id), Qt::Key_Return);
    QTest::keyClick(face->Control(id), Qt::Key_Enter, Qt::KeypadModifier);
    PumpReady();
    EXPECT_EQ(CountHeard(WM_COMMAND, 103), 2);
  }
}

TEST_F(OperatorWindow, EscapeDoesNothing) {
  MakeDialog();
  window::OperatorFace* face = Face();
  for (int id : {101, 103, 108}) {
    face->Control(id)->setFocus();
    QTest::keyClick(face->Control(id), Qt::Key_Escape);
  }
  QTest::keyClick(face, Qt::Key_Escape);
  PumpReady();
  EXPECT_TRUE(face->isVisible());
  EXPECT_TRUE(IsWindow(dialog_));
  EXPECT_EQ(CountHeard(WM_CLOSE, 0), 0);
  for (const Heard& h : heard) EXPECT_NE(h.message, WM_COMMAND);
}

TEST_F(OperatorWindow, ArrowKeysMoveWithinTheRadioGroup) {
  MakeDialog();
  CheckRadioButton(dialog_, 108, 109, 108);
  window::OperatorFace* face = Face();
  auto* normal = qobject_cast<QRadioButton*>(face->Control(108));
  auto* debug = qobject_cast<QRadioButton*>(face->Control(109));
  EXPECT_TRUE(normal->isChecked());
  EXPECT_EQ(normal->focusPolicy(), Qt::StrongFocus) << "the checked button is the tab stop";
  normal->setFocus();
  struct Step {
    Qt::Key key;
    int lands;
  };
  for (Step step : {Step{Qt::Key_Down, 109}, Step{Qt::Key_Down, 108}, Step{Qt::Key_Right, 109},
                    Step{Qt::Key_Left, 108}, Step{Qt::Key_Up, 109}}) {
    heard.clear();
    QTest::keyClick(QApplication::focusWidget(), step.key);
    PumpReady();
    EXPECT_EQ(CountHeard(WM_COMMAND, static_cast<WPARAM>(step.lands)), 1) << step.lands;
    EXPECT_EQ(IsDlgButtonChecked(dialog_, step.lands), BST_CHECKED);
    EXPECT_EQ(QApplication::focusWidget(), face->Control(step.lands));
  }
  EXPECT_TRUE(debug->isChecked());
  EXPECT_FALSE(normal->isChecked());
  EXPECT_EQ(debug->focusPolicy(), Qt::StrongFocus);

  heard.clear();
  QTest::mouseClick(normal, Qt::LeftButton);
  PumpReady();
  EXPECT_EQ(CountHeard(WM_COMMAND, 108), 1);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, 108), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, 109), BST_UNCHECKED);
}

TEST_F(OperatorWindow, TheMinimizedPictureIsTheWindowIcon) {
  MakeDialog();
  window::OperatorFace* face = Face();
  SetPropA(dialog_, "icon", LoadIconA(0, 106));
  EXPECT_EQ(WindowIconOf(face), PictureOf(106).convertToFormat(QImage::Format_ARGB32));
  SetPropA(dialog_, "icon", LoadIconA(0, 105));
  EXPECT_EQ(WindowIconOf(face), PictureOf(105).convertToFormat(QImage::Format_ARGB32));
  EXPECT_EQ(qobject_cast<QLabel*>(face->Control(104))->pixmap().toImage(), PictureOf(105))
      << "the picture inside the window never changes";
  RemovePropA(dialog_, "icon");
  EXPECT_EQ(WindowIconOf(face), PictureOf(105).convertToFormat(QImage::Format_ARGB32))
      << "without a picture of its own the window shows the program's";
  EXPECT_EQ(QGuiApplication::desktopFileName(), QString("org.tavrin.Tavrin"));
}

// Counts the window-icon and title changes a widget hears: each one is a
// round to the window system.
class ChangeCounter : public QObject {
 public:
  int icons = 0;
  int titles = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::WindowIconChange) ++icons;
    if (event->type() == QEvent::WindowTitleChange) ++titles;
    return false;
  }
};

// Every delivery shows the open mailbox again and every tick sets the title
// again: the window hears only the changes, and still shows the latest.
TEST_F(OperatorWindow, ThePictureAndTitleSetAgainChangeNothing) {
  MakeDialog();
  window::OperatorFace* face = Face();
  ChangeCounter counter;
  face->installEventFilter(&counter);
  const HICON open = LoadIconA(0, 106);
  const HICON closed = LoadIconA(0, 105);
  struct Step {
    HICON picture;
    const char* title;
    int icons;
    int titles;
  };
  // The template's title is the first one's already.
  const Step steps[] = {{open, "TAVRIN v1.61", 1, 0},         {open, "TAVRIN v1.61", 1, 0},
                        {open, "TAVRIN v1.61 - Mail!", 1, 1}, {open, "TAVRIN v1.61 - Mail!", 1, 1},
                        {closed, "TAVRIN v1.61", 2, 2},       {closed, "TAVRIN v1.61", 2, 2}};
  for (const Step& step : steps) {
    SetPropA(dialog_, "icon", step.picture);
    RedrawWindow(dialog_, nullptr, 0, RDW_INTERNALPAINT);
    SetWindowTextA(dialog_, step.title);
    EXPECT_EQ(counter.icons, step.icons) << step.title;
    EXPECT_EQ(counter.titles, step.titles) << step.title;
    EXPECT_EQ(face->windowTitle(), QString(step.title));
  }
  EXPECT_EQ(WindowIconOf(face), PictureOf(105).convertToFormat(QImage::Format_ARGB32));
  face->removeEventFilter(&counter);
}

// A burst of beeps (deliveries one after the other) rings one bell; a beep
// after the bell has ended rings again. The burst is only judged when it
// really came within the bell's tenth of a second.
TEST_F(OperatorWindow, ABurstOfBeepsRingsOneBell) {
  MakeDialog();
  QTest::qWait(150);  // past any bell an earlier test rang
  QElapsedTimer burst;
  const int before = window::BellsRung();
  burst.start();
  for (int i = 0; i < 5; ++i) MessageBeep(MB_ICONEXCLAMATION);
  if (burst.elapsed() < 100) {
    EXPECT_EQ(window::BellsRung(), before + 1);
  }
  QTest::qWait(150);
  MessageBeep(MB_ICONEXCLAMATION);
  EXPECT_GE(window::BellsRung(), before + 2);
}

// The tray icon (made here by hand: the offscreen platform has no tray):
// the minimized picture and the title; a click hides or shows the window,
// and hidden counts as minimized; the menu's Show, Mail Path... and Quit.
TEST_F(OperatorWindow, TheTrayIconShowsThePictureAndTitleAndDrivesTheWindow) {
  MakeDialog();
  window::OperatorFace* face = Face();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    EXPECT_EQ(face->Tray(), nullptr) << "no tray, no icon";
  }
  QSystemTrayIcon* tray = face->MakeTray();
  SetPropA(dialog_, "icon", LoadIconA(0, 106));
  SetWindowTextA(dialog_, "TAVRIN v1.61 - Mail!");
  EXPECT_EQ(tray->icon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32),
            PictureOf(106).convertToFormat(QImage::Format_ARGB32));
  EXPECT_EQ(tray->toolTip(), QString("TAVRIN v1.61 - Mail!"));

  emit tray->activated(QSystemTrayIcon::Trigger);
  PumpReady();
  EXPECT_FALSE(face->isVisible());
  EXPECT_TRUE(IsIconic(dialog_)) << "hidden counts as minimized";
  emit tray->activated(QSystemTrayIcon::Trigger);
  PumpReady();
  EXPECT_TRUE(face->isVisible());
  EXPECT_FALSE(IsIconic(dialog_));
  ShowWindow(dialog_, SW_SHOWMINIMIZED);
  PumpReady();
  emit tray->activated(QSystemTrayIcon::Trigger);
  PumpReady();
  EXPECT_FALSE(IsIconic(dialog_)) << "a click restores a minimized window";

  const QList<QAction*> items = tray->contextMenu()->actions();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0]->text(), QString("Show TAVRIN"));
  EXPECT_EQ(items[1]->text(), QString("Mail Path..."));
  EXPECT_EQ(items[2]->text(), QString("Quit"));
  face->hide();
  items[0]->trigger();
  PumpReady();
  EXPECT_TRUE(face->isVisible());
  heard.clear();
  items[1]->trigger();
  EXPECT_EQ(CountHeard(WM_COMMAND, 103), 1) << "the chooser's command";
  items[2]->trigger();
  EXPECT_EQ(CountHeard(WM_CLOSE, 0), 1) << "as closing the window";
  EXPECT_FALSE(IsWindow(dialog_));
  EXPECT_FALSE(tray->isVisible());
}

TEST_F(OperatorWindow, MinimizedAndRestored) {
  MakeDialog();
  EXPECT_FALSE(IsIconic(dialog_));
  ShowWindow(dialog_, SW_SHOWMINIMIZED);
  PumpReady();
  EXPECT_TRUE(IsIconic(dialog_));
  ShowWindow(dialog_, SW_RESTORE);
  PumpReady();
  EXPECT_FALSE(IsIconic(dialog_));
}

TEST_F(OperatorWindow, ClosingEndsTheMessageLoopWithZero) {
  MakeDialog();
  window::OperatorFace* face = Face();
  // The close box and Alt+F4 both arrive as a close event.
  WhenReady([] { return true; }, [face] { face->close(); });
  MSG message;
  int result = 0;
  while ((result = GetMessageA(&message, 0, 0, 0)) > 0) {
    if (!IsDialogMessageA(dialog_, &message)) DispatchMessageA(&message);
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(message.wParam, 0u) << "exit code";
  EXPECT_EQ(CountHeard(WM_CLOSE, 0), 1);
  EXPECT_FALSE(IsWindow(dialog_));
  EXPECT_FALSE(face->isVisible());
  heard.clear();  // the quit message is taken
}

TEST_F(OperatorWindow, TheViewerHasReadTheWholeFileBeforeItReturns) {
  TempDir folder;
  const std::string path = folder.File("message.txt");
  std::string text = "Subject: caf\xE9\r\n\r\n";
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\r\n";
  WriteFile(path, text);
  const UINT started = WinExec(("notepad " + path).c_str(), SW_SHOW);
  EXPECT_GE(started, 32u);
  std::remove(path.c_str());  // as the caller does at once
  QPlainTextEdit* viewer = ShownViewerText();
  ASSERT_NE(viewer, nullptr);
  EXPECT_TRUE(viewer->isReadOnly());
  EXPECT_TRUE(viewer->toPlainText().startsWith(QString::fromUtf8("Subject: caf\xC3\xA9")));
  EXPECT_TRUE(viewer->toPlainText().contains("line 1999"));
  EXPECT_EQ(viewer->toPlainText().split('\n').value(1), QString()) << "CR LF is one line break";
  EXPECT_FALSE(viewer->toPlainText().contains('\r'));
  viewer->window()->close();

  EXPECT_LT(WinExec(("notepad " + folder.File("missing.txt")).c_str(), SW_SHOW), 32u);
  EXPECT_LT(WinExec(("notepad " + folder.path()).c_str(), SW_SHOW), 32u) << "a folder";
}

// Triggers the viewer's File, Save As and answers the chooser with `path`.
// The name is typed, as an operator would; the chooser lists its folder in
// the background, which can reset what was typed, so the answer is given
// again until the chooser has gone.
void SaveThroughChooser(QWidget* viewer, const std::string& path) {
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&path] {
    auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (chooser == nullptr || !chooser->isVisible()) return;
    EXPECT_EQ(chooser->acceptMode(), QFileDialog::AcceptSave);
    chooser->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(path));
    QMetaObject::invokeMethod(chooser, "accept", Qt::DirectConnection);
  });
  answer.start(20);
  viewer->findChild<QAction*>("saveAs")->trigger();
}

// A spool's viewer: titled after its sender, closed by Escape or Ctrl+W,
// and File, Save As writes the message's own bytes.
TEST_F(OperatorWindow, TheViewerIsTitledAfterTheSenderClosesOnKeysAndSaves) {
  TempDir folder;
  const std::string spool = folder.File("TAVRIN1");
  const std::string text =
      "\r\nFrom <jane@there> Fri, 18 Dec 26 18:14:23 UTC\r\nX-Envelope-To: <op@here>\r\n"
      "\r\ncaf\xE9 \x01 bytes\r\n";
  WriteFile(spool, text);
  struct Press {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  for (Press press :
       {Press{Qt::Key_Escape, Qt::NoModifier}, Press{Qt::Key_W, Qt::ControlModifier}}) {
    SCOPED_TRACE(press.key);
    ASSERT_GE(WinExec(("notepad " + spool).c_str(), SW_SHOW), 32u);
    QPlainTextEdit* viewer = ShownViewerText();
    ASSERT_NE(viewer, nullptr);
    QWidget* window = viewer->window();
    EXPECT_EQ(window->windowTitle(), QString("Message from <jane@there>"));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(viewer, press.key, press.modifiers);
    ASSERT_TRUE(PumpUntil([] { return ShownViewerText() == nullptr; }));
  }

  ASSERT_GE(WinExec(("notepad " + spool).c_str(), SW_SHOW), 32u);
  QWidget* window = ShownViewerText()->window();
  const std::string saved = folder.File("saved.eml");
  SaveThroughChooser(window, saved);
  EXPECT_EQ(ReadFile(saved), text) << "the bytes as they came";

  // A file that cannot be written: a warning over the viewer, nothing made.
  bool warned = false;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&warned] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    warned = box->text().contains("could not be saved");
    box->button(QMessageBox::Ok)->click();
  });
  answer.start(10);
  SaveThroughChooser(window, folder.File("missing/saved.eml"));
  answer.stop();
  EXPECT_TRUE(warned);
  window->close();

  // A file without a From line keeps its path as the title.
  const std::string plain = folder.File("plain.txt");
  WriteFile(plain, "no envelope\r\n");
  ASSERT_GE(WinExec(("notepad " + plain).c_str(), SW_SHOW), 32u);
  EXPECT_EQ(ShownViewerText()->window()->windowTitle(), QString::fromStdString(plain));
  ShownViewerText()->window()->close();
}

}  // namespace
}  // namespace window_test
