// The whole server with the operator window: WinMain runs in the test, real
// clients talk to it over loopback from their own threads, and the test
// drives the window from Qt timers while the server's loop runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/globals.h"
#include "net/listener.h"
#include "platform/qt/icons.h"
#include "platform/qt/text_viewer.h"
#include "shell/server.h"
#include "smtp_client.h"
#include "window_fixture.h"

namespace window_test {
namespace {

using namespace platform;

// The reply to the closing dot of DATA when the message is taken, whether it goes to the mailbox
// or only to the viewer.
constexpr int kStoredMessage = 250;
constexpr int kRefused = 451;  // the mailbox is locked: try again later

// Filled in SetUp before the working directory changes, so that screenshots go to the folder the
// tests were started in and not to the temporary one.
std::string artefactFolder;

// Waits on a client thread for a flag the test sets from the Qt loop.
bool AwaitFlag(const std::atomic<bool>& flag) {
  // The deadline lets the client thread finish, and so be joined, even when the Qt side fails
  // before it sets the flag. The steady clock is not moved by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!flag) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One message, from the greeting on; the code of the reply to its end.
int SendOneMessage(SmtpClient& client, int port, const std::string& sender, const std::string& body,
                   const std::string& command = "MAIL") {
  // A step with an unexpected reply ends the exchange with 0. That is no SMTP code, so a caller
  // that compares the result with 250 or 451 fails.
  if (!client.Connect(port) || client.Reply() != 220) return 0;
  if (client.Command("HELO client") != 250) return 0;
  if (client.Command(command + " FROM:<" + sender + ">") != 250) return 0;
  if (client.Command("RCPT TO:<operator@here>") != 250) return 0;
  if (client.Command("DATA") != 354) return 0;
  // From the 354 reply to the lone dot the server answers nothing, so these lines go through Send;
  // Command would wait for a reply that does not come. The empty line ends the headers. The body
  // goes out as given, with no dot doubled, so it must not start with a dot.
  client.Send("Subject: test");
  client.Send("");
  client.Send(body);
  return client.Command(".");
}

// Boxes that are closed or hidden are left out, so the size of the list is the number of alerts
// open now. The order is Qt's own and says nothing about which box opened first.
QList<QMessageBox*> AlertBoxes() {
  QList<QMessageBox*> boxes;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->isVisible() && box->objectName() == "alertBox") boxes.append(box);
  }
  return boxes;
}

// Looked up at each call and not kept, because the face belongs to a dialog that WinMain creates
// and ends within a test.
window::OperatorFace* MainFace() { return window::FaceOf(mainDialog); }

// QImage finds two images of different formats unequal even when they look alike. PictureOf and
// WindowIconOf therefore both convert to ARGB32 before they are compared.
QImage PictureOf(int icon) {
  return window::MailboxPixmap(icon).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Equality also needs equal sizes, so a comparison with PictureOf depends on the mailbox picture
// being 32 by 32 too.
QImage WindowIconOf(QWidget* face) {
  return face->windowIcon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
}

// The windows as the screen shows them, for a screenshot artefact.
void SaveScreenshot(const QList<QWidget*>& windows, const char* name) {
  QImage screen(QGuiApplication::primaryScreen()->size(), QImage::Format_RGB32);
  screen.fill(QColor(0, 128, 128));
  QPainter painter(&screen);
  // Painted in list order at their own screen positions, so a later window covers an earlier one:
  // pass the operator window first and the boxes after it.
  for (QWidget* window : windows) painter.drawPixmap(window->geometry().topLeft(), window->grab());
  painter.end();
  EXPECT_TRUE(screen.save(QString::fromStdString(artefactFolder + "/" + name)));
}

class ServerWindow : public WindowTest {
 protected:
  // The order matters: the starting folder is read first, then the test moves into its own folder.
  // The relative name "mail.txt" in the tests and the server then means a file in that folder.
  void SetUp() override {
    WindowTest::SetUp();
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    artefactFolder = here;
    inFolder_ = std::make_unique<testsupport::ChangeDir>(folder_.path());
    port_ = FreePort();
    settingsPath_ = folder_.File("tavrin.ini");
  }
  // The ChangeDir object goes first, while the temporary folder still exists; folder_ itself lives
  // until the fixture is destroyed.
  void TearDown() override {
    inFolder_.reset();
    WindowTest::TearDown();
  }

  // Tests call this before WinMain runs, since it sets the globals for the settings file and the
  // port as well as writing the file. The text in `more` continues the [Tavrin] section, so its
  // lines need their own CR LF.
  void WriteSettings(const std::string& more = "") {
    WriteFile(settingsPath_, "[Tavrin]\r\nPort=" + std::to_string(port_) + "\r\n" + more);
    settingsFile = settingsPath_.c_str();
    listenPort = port_;
  }

  // Runs the program with the window; `script` starts once its loop runs.
  int ShowThroughViewer(const char* command, const std::string& body,
                        const std::function<void(QPlainTextEdit*)>& check);
  // WinMain blocks until the program ends, so the script is queued on a timer first and fires from
  // inside the server's loop. The script has to lead to the window being closed, or WinMain does
  // not return. The three conditions run from cheap to dependent: a handle, a live window behind
  // it, then its face.
  int RunServer(std::function<void()> script) {
    WhenReady([] { return mainDialog != 0 && IsWindow(mainDialog) && MainFace() != nullptr; },
              std::move(script));
    return WinMain(1, 0, "", SW_SHOWNORMAL);
  }

  // Declared before inFolder_, so it is destroyed after it even if TearDown did not run.
  TempDir folder_;
  std::unique_ptr<testsupport::ChangeDir> inFolder_;
  int port_ = 0;
  std::string settingsPath_;
};

TEST_F(ServerWindow, AlertBoxesWaitWhileOtherClientsAreServed) {
  // A mailbox in a folder that does not exist: every delivery fails with an
  // alert box.
  WriteSettings("Mail=" + folder_.File("missing/mail.txt") + "\r\n");
  SmtpClient first, second;
  // Client threads and the Qt thread share these, hence the atomics. They and the threads live
  // outside the script because they are still used after RunServer returns.
  std::atomic<bool> firstRefused{false}, secondRefused{false}, boxesClosed{false};
  std::atomic<bool> firstDone{false}, secondDone{false};
  std::atomic<int> firstReply{0}, secondReply{0}, firstQuit{0}, secondQuit{0};
  std::thread firstClient, secondClient;

  const int result = RunServer([&] {
    firstClient = std::thread([&] {
      // The reply is stored before the flag is raised, so whoever sees the flag also sees the
      // reply.
      firstReply = SendOneMessage(first, port_, "first@there", "one");
      firstRefused = true;
      // QUIT is held back until the test has closed both boxes; a 221 then shows that the session
      // outlived its alert.
      if (AwaitFlag(boxesClosed)) firstQuit = first.Command("QUIT");
      firstDone = true;
    });
    WhenReady([&] { return firstRefused && AlertBoxes().size() == 1; },
              [&] {
                // A second client is greeted and served to its own reply, and its
                // failure opens a second box, while the first box is still open.
                secondClient = std::thread([&] {
                  secondReply = SendOneMessage(second, port_, "second@there", "two");
                  secondRefused = true;
                  if (AwaitFlag(boxesClosed)) secondQuit = second.Command("QUIT");
                  secondDone = true;
                });
                WhenReady(
                    [&] { return secondRefused && AlertBoxes().size() == 2; },
                    [&] {
                      QMessageBox* box = AlertBoxes().front();
                      // The list has no fixed order, so the newer box may be at either end and the
                      // offset of 24 pixels may come out with either sign.
                      const QPoint apart = AlertBoxes().back()->pos() - box->pos();
                      EXPECT_TRUE(apart == QPoint(24, 24) || apart == QPoint(-24, -24))
                          << "the second box opens a little off the first";
                      EXPECT_EQ(box->windowTitle(), QString("TAVRIN"));
                      EXPECT_EQ(box->icon(), QMessageBox::Warning);
                      EXPECT_EQ(box->buttons().size(), 1);
                      EXPECT_TRUE(box->text().startsWith("Couldn't open file "))
                          << box->text().toStdString();
                      EXPECT_EQ(box->parentWidget(), nullptr);
                      // The operator window stays usable: no modal window blocks it.
                      EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
                      // The clicks go to the operator window while both boxes are open. The
                      // threshold must follow them, to 0 with control 108 and then to 2 with
                      // control 109, which shows that the window still takes input.
                      QTest::mouseClick(MainFace()->Control(108), Qt::LeftButton);
                      EXPECT_EQ(logThreshold, 0);
                      QTest::mouseClick(MainFace()->Control(109), Qt::LeftButton);
                      EXPECT_EQ(logThreshold, 2);
                      SaveScreenshot({MainFace(), AlertBoxes().front()}, "alert_over_window.png");
                      // AlertBoxes returns its own list, so closing a box inside the loop does not
                      // disturb the iteration.
                      for (QMessageBox* open : AlertBoxes()) open->button(QMessageBox::Ok)->click();
                      boxesClosed = true;
                      // The window is closed once both clients have their answer to QUIT; closing
                      // it earlier would end the server and cost them the 221.
                      WhenReady([&] { return firstDone && secondDone; },
                                [] { MainFace()->close(); });
                    });
              });
  });
  EXPECT_EQ(result, 0);
  firstClient.join();
  secondClient.join();
  EXPECT_EQ(firstReply, kRefused);
  EXPECT_EQ(secondReply, kRefused);
  EXPECT_EQ(firstQuit, 221) << "the first client waited for its box, then was served";
  EXPECT_EQ(secondQuit, 221);
}

// Started minimized with the port taken: the alert that is logged instead of
// boxed also goes to standard error, and the program ends with 0.
TEST_F(ServerWindow, AMinimizedStartWithThePortTakenSaysSoOnStandardError) {
  WriteSettings();
  // The test itself listens on the port before the server starts. The zeroed address is
  // INADDR_ANY, so the port is taken on all local IPv4 addresses.
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  const std::string captured = folder_.File("stderr.txt");
  // Text still buffered must leave before the descriptor is swapped, or it would land in the
  // captured file.
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, STDERR_FILENO);
  close(file);
  // Called directly and without a script: with its port taken, the program is expected to return
  // by itself, so there is no window to close.
  const int result = WinMain(1, 0, "", SW_SHOWMINIMIZED);
  // Flushed while descriptor 2 still leads to the file; after the next dup2 the buffered text
  // would go to the real standard error.
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(taken);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(AlertBoxes().isEmpty()) << "minimized: no box";
  const std::string written = ReadFile(captured);
  EXPECT_NE(written.find("already using the SMTP port"), std::string::npos) << written;
  EXPECT_EQ(written.back(), '\n');
}

// The window is closed while an alert is open and the client is still connected, as the client
// sends no QUIT and its socket lives to the end of the test. Neither may keep WinMain from
// returning 0, and the box must be gone afterwards.
TEST_F(ServerWindow, ClosingWithBoxesOpenEndsTheProgramWithZero) {
  WriteSettings("Mail=" + folder_.File("missing/mail.txt") + "\r\n");
  SmtpClient client;
  std::atomic<bool> refused{false};
  std::thread clientThread;
  const int result = RunServer([&] {
    clientThread = std::thread([&] {
      SendOneMessage(client, port_, "first@there", "one");
      refused = true;
    });
    WhenReady([&] { return refused && AlertBoxes().size() == 1; }, [] { MainFace()->close(); });
  });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(AlertBoxes().isEmpty());
  clientThread.join();
}

// Follows the indicator through its states: icon 105 at start, 106 after a delivery, the title
// changed by the next tick, and both back once a tick finds the mailbox file gone.
TEST_F(ServerWindow, DeliveryRaisesTheIndicatorUntilTheMailboxIsGone) {
  WriteSettings();
  SmtpClient client;
  std::atomic<int> reply{0};
  std::thread clientThread;
  const int result = RunServer([&] {
    // Checked before the client thread exists, so no delivery can have changed the icon yet.
    EXPECT_EQ(WindowIconOf(MainFace()), PictureOf(105)) << "start-up sets icon 105";
    clientThread = std::thread([&] {
      reply = SendOneMessage(client, port_, "sender@there", "caf\xE9 \x80");
      client.Command("QUIT");
    });
    // Log lines reach the list in batches, so the body's line is waited for.
    auto traced = [] {
      QListWidget* list = MainFace()->LogList();
      for (int i = 0; i < list->count(); ++i) {
        // The body was sent as the bytes E9 and 80. Read as Windows-1252 these are an e with acute
        // accent, C3 A9 in UTF-8, and the euro sign, E2 82 AC. The log puts a > before the line.
        if (list->item(i)->text() == QString::fromUtf8(">caf\xC3\xA9 \xE2\x82\xAC")) return true;
      }
      return false;
    };
    WhenReady([&] { return reply != 0 && traced(); },
              [&] {
                window::OperatorFace* face = MainFace();
                // The delivery itself changes the window icon to 106, while the picture in control
                // 104 is still that of 105 and the title is unchanged.
                EXPECT_EQ(WindowIconOf(face), PictureOf(106));
                EXPECT_EQ(qobject_cast<QLabel*>(face->Control(104))->pixmap().toImage(),
                          window::MailboxPixmap(105).toImage());
                EXPECT_EQ(face->windowTitle(), QString("TAVRIN v1.61"))
                    << "the title waits for a tick";
                EXPECT_TRUE(traced()) << "the body's line, shown as Windows-1252";
                SaveScreenshot({face}, "window_after_delivery.png");

                // The tick of timer 2600 is sent by hand, so the test does not wait for the real
                // one. The checks that follow rely on it being handled before the call returns.
                window::SendToDialog(mainDialog, WM_TIMER, 2600, 0);
                EXPECT_EQ(face->windowTitle(), QString("TAVRIN v1.61 - Mail!"));
                EXPECT_EQ(WindowIconOf(face), PictureOf(106));
                // The relative name leads to the test's own folder. With the file gone, the next
                // tick must take back both the title and the icon.
                std::remove("mail.txt");
                window::SendToDialog(mainDialog, WM_TIMER, 2600, 0);
                EXPECT_EQ(face->windowTitle(), QString("TAVRIN v1.61"));
                EXPECT_EQ(WindowIconOf(face), PictureOf(105));
                face->close();
              });
  });
  EXPECT_EQ(result, 0);
  clientThread.join();
  EXPECT_EQ(reply, kStoredMessage);
}

// The viewer window showing a message, if one is open.
QPlainTextEdit* ShownViewer() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == "textViewer" && widget->isVisible()) {
      return widget->findChild<QPlainTextEdit*>("viewerText");
    }
  }
  return nullptr;
}

// Sends one message with `command` and, once the viewer shows it, hands
// the viewer to `check` and closes the window; the server's exit code.
int ServerWindow::ShowThroughViewer(const char* command, const std::string& body,
                                    const std::function<void(QPlainTextEdit*)>& check) {
  WriteSettings();
  SmtpClient client;
  std::atomic<int> reply{0};
  std::thread clientThread;
  const int result = RunServer([&] {
    clientThread = std::thread([&] {
      // The command takes the place of MAIL in front of FROM, so SEND and SAML run through the
      // same exchange as an ordinary message.
      reply = SendOneMessage(client, port_, "sender@there", body, command);
      client.Command("QUIT");
    });
    // The reply and the viewer come from different threads and may arrive in either order, so both
    // are waited for before the checks.
    WhenReady([&] { return reply != 0 && ShownViewer() != nullptr; },
              [&] {
                QPlainTextEdit* text = ShownViewer();
                EXPECT_EQ(text->window()->windowTitle(), QString("Message from <sender@there>"));
                check(text);
                text->window()->close();
                MainFace()->close();
              });
  });
  // Joined before the client and the reply leave scope, since the thread uses both by reference.
  clientThread.join();
  EXPECT_EQ(reply, kStoredMessage);
  return result;
}

// The byte E9 must reach the viewer as one accented character, and the stored header X-Envelope-To
// shows that the viewer gets the message with the server's headers, not just the body.
TEST_F(ServerWindow, ASendMessageIsShownInTheViewer) {
  const int result = ShowThroughViewer("SEND", "hello viewer \xE9", [](QPlainTextEdit* text) {
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_TRUE(text->toPlainText().contains(QString::fromUtf8("hello viewer \xC3\xA9")));
    EXPECT_TRUE(text->toPlainText().contains("X-Envelope-To: "));
  });
  EXPECT_EQ(result, 0);
  EXPECT_NE(access("mail.txt", F_OK), 0) << "a shown SEND message is not stored";
}

// SAML: appended to the mailbox once, then shown; the spool is gone after.
TEST_F(ServerWindow, ASamlMessageIsStoredOnceAndShown) {
  const int result = ShowThroughViewer("SAML", "stored and shown", [](QPlainTextEdit* text) {
    EXPECT_TRUE(text->toPlainText().contains("stored and shown"));
  });
  EXPECT_EQ(result, 0);
  const std::string mailbox = ReadFile("mail.txt");
  const std::size_t first = mailbox.find("stored and shown\r\n");
  ASSERT_NE(first, std::string::npos) << "a SAML message is stored";
  // The search starts one character after the first hit. With a first hit at 200 it begins at 201,
  // so it passes over that copy and would find a second.
  EXPECT_EQ(mailbox.find("stored and shown\r\n", first + 1), std::string::npos) << "once";
}

// A SEND message too large to show counts as a viewer that cannot start: it
// goes to the mailbox instead, whole, and the client gets 250.
TEST_F(ServerWindow, ASendMessageTooLargeToShowGoesToTheMailbox) {
  WriteSettings();
  SmtpClient client;
  std::atomic<int> reply{0};
  std::thread clientThread;
  // The body alone is one byte over the limit, and the headers only add to that, so the test does
  // not depend on their length.
  const std::string body(window::VIEWER_FILE_LIMIT + 1, 'v');
  const int result = RunServer([&] {
    clientThread = std::thread([&] {
      reply = SendOneMessage(client, port_, "sender@there", body, "SEND");
      client.Command("QUIT");
    });
    // No viewer can be waited for here, so the reply is the signal; the loop then checks that no
    // viewer is visible at that point.
    WhenReady([&] { return reply != 0; },
              [&] {
                for (QWidget* widget : QApplication::topLevelWidgets()) {
                  EXPECT_FALSE(widget->objectName() == "textViewer" && widget->isVisible());
                }
                MainFace()->close();
              });
  });
  EXPECT_EQ(result, 0);
  clientThread.join();
  EXPECT_EQ(reply, kStoredMessage);
  const std::string mailbox = ReadFile("mail.txt");
  // Looked up as one run of text with its line end, so a body that was cut or split would not be
  // found.
  EXPECT_NE(mailbox.find(body + "\r\n"), std::string::npos) << "the message is stored whole";
}

// The chooser, driven as an operator would: Enter opens it, a file is picked
// or the chooser is cancelled.
enum class Pick { Existing, New, Cancel, TooLong, ReadOnly, ProtectedFolder, Utf8Folder };
struct ChooserCase {
  // Also the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  Pick pick;
  // Whether the picked path must replace the old one in the global, the window and the settings
  // file.
  bool changes;
};

// GoogleTest finds this by argument lookup and prints the case by its name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const ChooserCase& c, std::ostream* out) { *out << c.name; }

class Chooser : public ServerWindow, public ::testing::WithParamInterface<ChooserCase> {};

// The chooser counts only while it is the active modal window. With no modal window the cast
// yields null, and so does the function.
QFileDialog* OpenChooser() {
  QWidget* modal = QApplication::activeModalWidget();
  auto* chooser = qobject_cast<QFileDialog*>(modal);
  return chooser != nullptr && chooser->isVisible() ? chooser : nullptr;
}

// Searches the children of `owner`, so it finds questions and refusals raised by the chooser; the
// alert boxes have no parent and are not found here.
QMessageBox* BoxOver(QWidget* owner) {
  for (QMessageBox* box : owner->findChildren<QMessageBox*>()) {
    if (box->isVisible()) return box;
  }
  return nullptr;
}

// Prepares a target for the case, drives the chooser to its end, then compares the path in the
// global, the dialog field, the line edit and the settings file. In the cases that change nothing,
// the old path must survive unaltered.
TEST_P(Chooser, PicksOrKeepsTheMailPath) {
  const ChooserCase& c = GetParam();
  const std::string before = "Mail=c:\\old.txt\r\n";
  WriteSettings(before);
  std::string target;
  switch (c.pick) {
    case Pick::Existing:
    case Pick::Cancel:
      target = folder_.File("box.txt");
      WriteFile(target, "");
      break;
    case Pick::New:
      target = folder_.File("new.txt");
      break;
    case Pick::TooLong: {
      // A folder name of 150 characters is still a valid file name, so the folder and the file can
      // be made. The length of the whole path is what keeps it from being taken.
      const std::string deep = folder_.File(std::string(150, 'd'));
      ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
      target = deep + "/box.txt";
      WriteFile(target, "");
      break;
    }
    case Pick::ReadOnly:
      target = folder_.File("locked.txt");
      WriteFile(target, "");
      // Readable but not writable, so the file can be listed and picked yet not used as a mailbox.
      chmod(target.c_str(), 0444);
      break;
    case Pick::Utf8Folder: {
      // The chosen path comes back as the folder's own bytes.
      const std::string named = folder_.File("J\xC3\xBCrgen");
      ASSERT_EQ(mkdir(named.c_str(), 0700), 0);
      target = named + "/box.txt";
      WriteFile(target, "");
      break;
    }
    case Pick::ProtectedFolder: {
      const std::string locked = folder_.File("locked");
      // The folder can be entered and listed, but no file can be created in it. The target is left
      // missing, so taking it would need exactly that.
      ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
      target = locked + "/new.txt";
      break;
    }
  }
  const std::string settingsBefore = ReadFile(settingsPath_);
  bool sawChooser = false;
  bool refused = false;
  // The steps on the chooser are queued before the key press that opens it, because the press does
  // not return until the chooser has closed. The polling timer fires inside the chooser's own
  // loop.
  const int result = RunServer([&] {
    WhenReady(
        [] { return OpenChooser() != nullptr; },
        [&] {
          QFileDialog* chooser = OpenChooser();
          sawChooser = true;
          EXPECT_EQ(chooser->windowTitle(), QString("TAVRIN"));
          EXPECT_EQ(chooser->nameFilters(), QStringList{"SMTP Mail files(*.DAT;*.SMT) (*)"});
          EXPECT_EQ(chooser->directory().absolutePath(), QString::fromStdString(folder_.path()))
              << "opens on the current mail path";
          if (c.pick == Pick::Cancel) return chooser->reject();
          chooser->selectFile(QString::fromStdString(target));
          // A file that does not exist raises a question first. The answer is queued before accept
          // is invoked, since accept waits in the question's loop.
          if (c.pick == Pick::New) {
            WhenReady([chooser] { return BoxOver(chooser) != nullptr; },
                      [chooser] { BoxOver(chooser)->button(QMessageBox::Yes)->click(); });
          }
          // TooLong is not among the refusals: the chooser is expected to close on it without a
          // box, and the old path is kept afterwards.
          const bool refusal = c.pick == Pick::ReadOnly || c.pick == Pick::ProtectedFolder;
          if (refusal) {
            WhenReady([chooser] { return BoxOver(chooser) != nullptr; },
                      [chooser, &refused] {
                        refused = true;
                        BoxOver(chooser)->button(QMessageBox::Ok)->click();
                      });
          }
          // The slot is protected in QFileDialog, so it is invoked by name. A direct connection
          // runs it within this call, so any box it raises has been answered by the time the next
          // line runs.
          QMetaObject::invokeMethod(chooser, "accept", Qt::DirectConnection);
          if (refusal) {
            EXPECT_TRUE(refused);
            EXPECT_TRUE(chooser->isVisible()) << "a refused file keeps the chooser open";
            // Ends the chooser's loop; as long as it stays open, the key press that opened it does
            // not return.
            chooser->reject();
          }
        });
    // Enter in the log list: the default button, the chooser.
    QTest::keyClick(MainFace()->Control(101), Qt::Key_Return);
    // The key press has returned, so the chooser is closed and its steps have run. If no chooser
    // had opened, this is where the test says so.
    EXPECT_TRUE(sawChooser);
    char field[MAIL_PATH_SIZE];
    // The field is read twice: here as the program's bytes and below as the widget's characters.
    // For Utf8Folder the bytes C3 BC must come back unchanged in the first and appear as one
    // letter in the second.
    GetDlgItemTextA(mainDialog, 102, field, sizeof field);
    const QString shown = qobject_cast<QLineEdit*>(MainFace()->Control(102))->text();
    if (c.changes) {
      EXPECT_EQ(std::string(mailPath), target);
      EXPECT_EQ(std::string(field), target);
      EXPECT_EQ(shown, QString::fromStdString(target)) << "the path's own case";
      EXPECT_NE(ReadFile(settingsPath_).find("Mail=" + target), std::string::npos)
          << ReadFile(settingsPath_);
    } else {
      EXPECT_EQ(std::string(mailPath), "c:\\old.txt");
      EXPECT_EQ(std::string(field), "c:\\old.txt");
      EXPECT_EQ(ReadFile(settingsPath_), settingsBefore);
    }
    MainFace()->close();
  });
  EXPECT_EQ(result, 0);
  if (c.pick == Pick::New) {
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "only offered";
  }
}

// The last argument names the tests after their case, for example
// Window/Chooser.PicksOrKeepsTheMailPath/Existing, where GoogleTest would otherwise number them.
INSTANTIATE_TEST_SUITE_P(
    Window, Chooser,
    ::testing::Values(ChooserCase{"Existing", Pick::Existing, true},
                      ChooserCase{"New", Pick::New, true},
                      ChooserCase{"Cancel", Pick::Cancel, false},
                      ChooserCase{"TooLong", Pick::TooLong, false},
                      ChooserCase{"ReadOnly", Pick::ReadOnly, false},
                      ChooserCase{"ProtectedFolder", Pick::ProtectedFolder, false},
                      ChooserCase{"Utf8Folder", Pick::Utf8Folder, true}),
    [](const ::testing::TestParamInfo<ChooserCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace window_test

namespace window_test {
namespace {

// The close request (SIGTERM posts WM_CLOSE) while the chooser is open ends
// the chooser and the program, with 0.
TEST_F(ServerWindow, TheCloseRequestEndsAnOpenChooser) {
  WriteSettings();
  // The script never closes the window itself. The key press on control 103 enters the chooser's
  // loop, and the posted WM_CLOSE has to end first that loop and then the program's.
  const int result = RunServer([] {
    WhenReady([] { return OpenChooser() != nullptr; },
              [] { PostMessageA(mainDialog, WM_CLOSE, 0, 0); });
    QTest::keyClick(MainFace()->Control(103), Qt::Key_Return);
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(OpenChooser(), nullptr);
}

// Under a load that keeps the loop busy, the window still gets its turns: a
// Qt timer keeps firing and log lines reach the list while clients pipeline
// commands without pause.
TEST_F(ServerWindow, TheWindowKeepsItsTurnsUnderLoad) {
  WriteSettings();
  constexpr int kClients = 4;
  constexpr int kPipelined = 50;
  constexpr int kTicksWanted = 20;
  std::atomic<bool> stop{false};
  std::atomic<int> connected{0};
  std::vector<std::thread> clients;
  // A plain int is enough, because the timer and the final check both run on the Qt thread.
  int ticksDuringLoad = 0;
  const int result = RunServer([&] {
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        SmtpClient client;
        // A client that is not greeted leaves the count below four. No tick is then counted, so
        // the test cannot pass under a lighter load.
        if (!client.Connect(port_) || client.Reply() != 220) return;
        ++connected;
        std::string batch;
        for (int n = 0; n < kPipelined; ++n) batch += "NOOP\r\n";
        // Fifty NOOP lines of 6 bytes make 300; cut to 298, they are 300 again once Send has added
        // its CR LF. Without the cut the server would get an empty command.
        batch.resize(batch.size() - 2);  // Send adds the last CR LF
        while (!stop && client.Send(batch)) {
          // As many replies are read as commands were sent, so unread answers do not pile up and
          // block the server's sending. Once the server is gone, Reply returns 0 and the next Send
          // ends the loop.
          for (int n = 0; n < kPipelined; ++n) client.Reply();
        }
      });
    }
    auto* ticker = new QTimer;
    QObject::connect(ticker, &QTimer::timeout, [&] {
      // Ticks before all four clients are connected do not count. Twenty ticks at 10 ms need at
      // least about 200 ms of running under load.
      if (connected == kClients) ++ticksDuringLoad;
    });
    ticker->start(10);
    WhenReady([&] { return ticksDuringLoad >= kTicksWanted && MainFace()->LogList()->count() > 0; },
              [&, ticker] {
                // Stopped before the script's end because its handler refers to local variables of
                // the test.
                ticker->stop();
                ticker->deleteLater();
                stop = true;
                MainFace()->close();
              });
  });
  EXPECT_EQ(result, 0);
  for (std::thread& t : clients) t.join();
  EXPECT_GE(ticksDuringLoad, kTicksWanted);
}

}  // namespace
}  // namespace window_test
