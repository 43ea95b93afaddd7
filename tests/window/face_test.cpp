// The operator window's face: the template's controls, keyboard, log list,
// pictures and closing.
#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>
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

QImage PictureOf(int icon) { return window::MailboxPixmap(icon).toImage(); }

QImage WindowIconOf(QWidget* face) {
  return face->windowIcon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
}

class OperatorWindow : public WindowTest {};

TEST_F(OperatorWindow, ControlsOfTheTemplate) {
  MakeDialog();
  window::OperatorFace* face = Face();
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->windowTitle(), QString("TAVRIN v1.61"));
  EXPECT_EQ(face->size(), QSize(432, 240)) << "247 x 128 dialog units";
  EXPECT_EQ(face->minimumSize(), face->maximumSize()) << "no sizing";
  EXPECT_FALSE(face->windowFlags() & Qt::WindowMaximizeButtonHint);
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

TEST_F(OperatorWindow, TextsAreWindows1252AndTheMailPathShowsInCapitals) {
  MakeDialog();
  SetDlgItemTextA(dialog_, 102, "c:\\mail\xE9.txt");
  SetDlgItemTextA(dialog_, 107, "h\xF4te \x80");
  SetWindowTextA(dialog_, "TAVRIN v1.61 - Mail!");
  EXPECT_EQ(qobject_cast<QLineEdit*>(Face()->Control(102))->text(),
            QString::fromUtf8("C:\\MAIL\xC3\x89.TXT"));
  char kept[64];
  GetDlgItemTextA(dialog_, 102, kept, sizeof kept);
  EXPECT_STREQ(kept, "c:\\mail\xE9.txt") << "only shown in capitals";
  EXPECT_EQ(qobject_cast<QLabel*>(Face()->Control(107))->text(),
            QString::fromUtf8("h\xC3\xB4te \xE2\x82\xAC"));
  EXPECT_EQ(Face()->windowTitle(), QString("TAVRIN v1.61 - Mail!"));
}

TEST_F(OperatorWindow, LogLinesKeepTheirBytesOrderAndCount) {
  MakeDialog();
  // Windows-1252, not UTF-8 or Latin-1: 0x80 is the euro sign, 0x9F Y with
  // diaeresis; a tab is expanded, a control byte stays visible on one line.
  SendDlgItemMessageA(dialog_, 101, LB_ADDSTRING, 0,
                      reinterpret_cast<LPARAM>(">caf\xE9 \x80 \x9F\tend\x1B"));
  SendDlgItemMessageA(dialog_, 101, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("second"));
  EXPECT_EQ(SendDlgItemMessageA(dialog_, 101, LB_GETCOUNT, 0, 0), 2);
  auto* list = Face()->LogList();
  ASSERT_TRUE(PumpUntil([list] { return list->count() == 2; }));
  EXPECT_EQ(list->item(0)->text(),
            QString::fromUtf8(">caf\xC3\xA9 \xE2\x82\xAC \xC5\xB8       end\xE2\x90\x9B"));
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
  EXPECT_TRUE(face->windowIcon().isNull());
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
  QPlainTextEdit* viewer = nullptr;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == "textViewer" && widget->isVisible()) {
      viewer = qobject_cast<QPlainTextEdit*>(widget);
    }
  }
  ASSERT_NE(viewer, nullptr);
  EXPECT_TRUE(viewer->isReadOnly());
  EXPECT_TRUE(viewer->toPlainText().startsWith(QString::fromUtf8("Subject: caf\xC3\xA9")));
  EXPECT_TRUE(viewer->toPlainText().contains("line 1999"));
  EXPECT_EQ(viewer->toPlainText().split('\n').value(1), QString()) << "CR LF is one line break";
  EXPECT_FALSE(viewer->toPlainText().contains('\r'));
  viewer->close();

  EXPECT_LT(WinExec(("notepad " + folder.File("missing.txt")).c_str(), SW_SHOW), 32u);
  EXPECT_LT(WinExec(("notepad " + folder.path()).c_str(), SW_SHOW), 32u) << "a folder";
}

}  // namespace
}  // namespace window_test
