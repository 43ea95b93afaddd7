// New-mail notifications against a real session bus: a dbus-daemon of the
// test's own (no service files, so nothing is started behind its back) and
// a small notification service written here with Qt D-Bus, on a connection
// of its own in this process.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QListWidget>
#include <QMessageBox>
#include <QRegularExpression>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "engine/globals.h"
#include "net/listener.h"
#include "platform/qt/desktop_notifier.h"
#include "shell/server.h"
#include "smtp_client.h"
#include "window_fixture.h"

namespace window_test {

// The service side of org.freedesktop.Notifications, recording each call.
class NotificationService final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  // Both ids are kept because they differ for a fresh notification: `replaces` is what the caller
  // asked for, 0 for a new one, and `id` is what it was given back.
  struct Call {
    QString appName;
    uint replaces;
    QString icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    uint id;
    qint64 at;  // ms on `clock`
  };

  explicit NotificationService(QStringList capabilities) : capabilities_(std::move(capabilities)) {
    clock.start();
  }

  // Qt D-Bus runs the slots in the thread this object lives in, the test's own, so a call is
  // recorded only while that thread's event loop is being pumped, and no lock is needed.
  QList<Call> calls;
  int capabilityQuestions = 0;
  QElapsedTimer clock;

 public slots:
  QStringList GetCapabilities() {
    ++capabilityQuestions;
    return capabilities_;
  }
  // The parameter types make up the D-Bus signature susssasa{sv}i. Qt finds the slot by it, so a
  // changed type would keep calls from arriving. A nonzero `replaces` is handed back as the id:
  // the first call with 0 gets 7, a later one with 7 gets 7 again, and the next with 0 gets 8.
  uint Notify(const QString& appName, uint replaces, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints,
              int timeout) {
    (void)timeout;
    const uint id = replaces != 0 ? replaces : nextId_++;
    calls.append(Call{appName, replaces, icon, summary, body, actions, hints, id, clock.elapsed()});
    return id;
  }
  void CloseNotification(uint id) { emit NotificationClosed(id, 3); }
  // The return value and the three reference parameters become the four output values of the D-Bus
  // reply, in this order.
  QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = "test";
    version = "1";
    specVersion = "1.2";
    return "test";
  }

 signals:
  void ActionInvoked(uint id, const QString& actionKey);
  void NotificationClosed(uint id, uint reason);

 private:
  QStringList capabilities_;
  // Starts above 0, since a `replaces` of 0 stands for a new notification.
  uint nextId_ = 7;
};

namespace {

using namespace platform;

constexpr char kServiceName[] = "org.freedesktop.Notifications";
constexpr char kServicePath[] = "/org/freedesktop/Notifications";
constexpr int kQuietMs = 500;

// A session bus of the test's own, for one test.
class SessionBus {
 public:
  // Starts the daemon and returns once it has printed its address, or has ended without one. On
  // failure address() stays empty, which the fixture checks.
  explicit SessionBus(const TempDir& folder) {
    const std::string config = folder.File("bus.conf");
    // With unix:dir the daemon picks the socket's name inside the folder itself, so the address
    // has to be read back from it. The own rule is what lets the test's service take its name.
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << folder.path()
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\""
                             " eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                             "</policy></busconfig>\n";
    int address[2];
    if (pipe(address) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The program blocks its close signals for its own signalfd; the bus
      // must take SIGTERM.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // --print-address=1 below writes to descriptor 1, which is now the pipe the parent reads.
      dup2(address[1], STDOUT_FILENO);
      // Its complaint about the descriptor limit is of no interest here.
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDERR_FILENO);
      // --nofork keeps the daemon in this very process, so pid_ is the one the destructor must
      // signal and wait for.
      execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + config).c_str(), "--nofork",
             "--print-address=1", static_cast<char*>(nullptr));
      // Reached only if the exec failed. _exit skips the exit handlers and buffered output copied
      // from the test program.
      _exit(127);
    }
    // The parent gives up its write end so that a child that dies early brings end of file;
    // otherwise fgets below would wait forever.
    close(address[1]);
    char line[512];
    FILE* in = fdopen(address[0], "r");
    if (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
      address_ = line;
      while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    }
    // Closes address[0] as well, which the stream took over in fdopen.
    if (in != nullptr) std::fclose(in);
  }
  ~SessionBus() {
    // Stays -1 when the pipe or the fork failed. kill with -1 would signal every process the user
    // may reach, so this test matters.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

bool HaveDbusDaemon() { return std::system("command -v dbus-daemon >/dev/null 2>&1") == 0; }

class Notifications : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (!HaveDbusDaemon()) GTEST_SKIP() << "needs dbus-daemon";
    bus_ = std::make_unique<SessionBus>(folder_);
    ASSERT_FALSE(bus_->address().empty());
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    // Comes after the address is set, so that a notifier made from here on finds this test's bus.
    window::ResetDesktopNotifier();
  }
  // Takes things down in the reverse order of use: the notifier, the service's connection, the
  // service object, then the bus. It also runs after a skipped SetUp, when service_ and bus_ are
  // still null.
  void TearDown() override {
    window::ResetDesktopNotifier();
    if (service_ != nullptr) {
      QDBusConnection::disconnectFromBus("test-service");
      service_.reset();
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    bus_.reset();
    WindowTest::TearDown();
  }

  // Called by each test that wants a service and not by SetUp, so a test can also run with the
  // name unowned. The fixture keeps ownership; the pointer holds until TearDown.
  NotificationService* StartService(QStringList capabilities) {
    service_ = std::make_unique<NotificationService>(std::move(capabilities));
    QDBusConnection connection =
        QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), "test-service");
    EXPECT_TRUE(connection.isConnected());
    EXPECT_TRUE(connection.registerService(kServiceName));
    // Exporting the signals is what carries a plain emit in a test over the bus to the program.
    EXPECT_TRUE(connection.registerObject(
        kServicePath, service_.get(),
        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    return service_.get();
  }

  // Declared first and so destroyed last, since the bus has its configuration and socket in this
  // folder.
  TempDir folder_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<NotificationService> service_;
};

// The number of deliveries a call's body stands for.
int Covered(const NotificationService::Call& call) {
  static const QRegularExpression count("^(\\d+) new messages$");
  const QRegularExpressionMatch match = count.match(call.body);
  return match.hasMatch() ? match.captured(1).toInt() : 1;
}

TEST_F(Notifications, SummaryEscapedBodyReplacesIdRateLimitAndClick) {
  NotificationService* service = StartService({"body", "body-markup", "actions"});
  MakeDialog();
  NotifyNewMail(dialog_, "Message from: <a&b@x>  to: <op@here>", TRUE);
  ASSERT_TRUE(PumpUntil([service] { return service->calls.size() == 1; }));
  // A copy, because the list grows while later calls come in.
  const NotificationService::Call first = service->calls.front();
  EXPECT_EQ(service->capabilityQuestions, 1);
  EXPECT_EQ(first.summary, QString("New mail"));
  EXPECT_EQ(first.body, QString("Message from: &lt;a&amp;b@x&gt;  to: &lt;op@here&gt;"))
      << "the service reads markup";
  EXPECT_EQ(first.replaces, 0u);
  EXPECT_EQ(first.appName, QString("TAVRIN"));
  EXPECT_EQ(first.icon, QString("org.tavrin.Tavrin"));
  EXPECT_EQ(first.hints.value("desktop-entry").toString(), QString("org.tavrin.Tavrin"));
  EXPECT_TRUE(first.actions.contains("default"));

  // Three more at once: counted, then one call when the interval is up.
  for (int i = 0; i < 3; ++i) NotifyNewMail(dialog_, "Message from: <c@x>  to: <op@here>", TRUE);
  // Adds up messages, not calls, as the three may be split between calls: 1 + 3 and 1 + 1 + 2 both
  // make 4.
  auto covered = [service] {
    int total = 0;
    for (const NotificationService::Call& call : service->calls) total += Covered(call);
    return total;
  };
  ASSERT_TRUE(PumpUntil([&] { return covered() == 4; }));
  // Passes only for a counted body: a plain line would count as 1 and then differ from "1 new
  // messages".
  EXPECT_EQ(service->calls.back().body,
            QString("%1 new messages").arg(Covered(service->calls.back())));
  for (qsizetype i = 1; i < service->calls.size(); ++i) {
    SCOPED_TRACE(i);
    // The times are taken on arrival at the service, so delays in transit can shorten a gap a
    // little; 50 ms are allowed for that.
    EXPECT_GE(service->calls[i].at - service->calls[i - 1].at, window::NOTIFY_INTERVAL_MS - 50)
        << "one call per interval at most";
    EXPECT_EQ(service->calls[i].replaces, first.id) << "replaces the open notification";
    EXPECT_EQ(service->calls[i].summary, QString("New mail"));
  }

  // A click on the notification shows the hidden window.
  Face()->hide();
  PumpReady();
  emit service->ActionInvoked(first.id, "default");
  EXPECT_TRUE(PumpUntil([this] { return Face()->isVisible(); }));

  // Closed by the desktop, the next notification is a new one.
  emit service->NotificationClosed(first.id, 2);
  PumpReady();
  // Lets a whole interval pass since the last call, so the next message falls outside the rate
  // limit. `before` is read only afterwards, to take in any late call.
  ASSERT_TRUE(PumpUntil([&] {
    PumpReady();
    return service->calls.back().at + window::NOTIFY_INTERVAL_MS <= service->clock.elapsed();
  }));
  const qsizetype before = service->calls.size();
  NotifyNewMail(dialog_, "Message from: <d@x>  to: <op@here>", TRUE);
  ASSERT_TRUE(PumpUntil([&] { return service->calls.size() == before + 1; }));
  EXPECT_EQ(service->calls.back().replaces, 0u);
}

TEST_F(Notifications, WithoutMarkupTheLineGoesAsItIs) {
  NotificationService* service = StartService({"body"});
  MakeDialog();
  // \xC3\xBC is the UTF-8 form of one letter, so this also checks that the text is decoded as
  // UTF-8 on its way.
  NotifyNewMail(dialog_, "Message from: <a&b@x>  to: <J\xC3\xBCrgen@here>", TRUE);
  ASSERT_TRUE(PumpUntil([service] { return service->calls.size() == 1; }));
  EXPECT_EQ(service->calls.front().body,
            QString::fromUtf8("Message from: <a&b@x>  to: <J\xC3\xBCrgen@here>"));
}

TEST_F(Notifications, NoBusAddressMeansNoBus) {
  // SetUp has set the address, so it must go before the notifier is built.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  window::DesktopNotifier notifier([] {});
  EXPECT_FALSE(notifier.Connected());
  notifier.Deliver("Message from: <a@x>  to: <b@y>");  // nothing happens
}

// The whole server: a delivery is notified with its log line; Notify=0
// turns that off; with no service on the bus the server carries on.
class ServerNotifications : public Notifications {
 protected:
  void SetUp() override {
    Notifications::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be asked for here.
    if (IsSkipped()) return;
    inFolder_ = std::make_unique<testsupport::ChangeDir>(folder_.path());
    port_ = FreePort();
  }
  void TearDown() override {
    inFolder_.reset();
    Notifications::TearDown();
  }

  // Runs the server until `messages` messages have had their replies; the
  // replies' codes.
  std::vector<int> Deliver(const std::string& settings, int messages) {
    WriteFile("tavrin.ini", "[Tavrin]\r\nPort=" + std::to_string(port_) + "\r\n" + settings);
    settingsFile = nullptr;
    listenPort = port_;
    std::vector<int> codes;
    std::atomic<bool> done{false};
    std::thread client;
    // WinMain below blocks this thread, so the work is queued first: once the main window exists a
    // client thread talks SMTP, and when that is done the window is closed, which ends WinMain.
    WhenReady(
        [] { return mainDialog != 0 && IsWindow(mainDialog); },
        [&] {
          client = std::thread([&] {
            SmtpClient smtp;
            // If the greeting or HELO fails, `done` is still set, so the server is closed and the
            // empty list of codes fails the test's comparison instead of hanging it.
            if (smtp.Connect(port_) && smtp.Reply() == 220 && smtp.Command("HELO client") == 250) {
              for (int i = 0; i < messages; ++i) {
                smtp.Command("MAIL FROM:<sender@there>");
                smtp.Command("RCPT TO:<operator@here>");
                smtp.Command("DATA");
                smtp.Send("Subject: n");
                smtp.Send("");
                // The lone dot ends the message, so this reply is the one that tells whether it
                // was accepted.
                codes.push_back(smtp.Command("."));
                smtp.Command("RSET");
              }
              smtp.Command("QUIT");
            }
            done = true;
          });
          WhenReady([&] { return done.load(); }, [] { window::FaceOf(mainDialog)->close(); });
        });
    EXPECT_EQ(WinMain(1, 0, "", SW_SHOWNORMAL), 0);
    // The client thread fills `codes`, so they are read only after it has ended.
    client.join();
    return codes;
  }

  std::unique_ptr<testsupport::ChangeDir> inFolder_;
  int port_ = 0;
};

TEST_F(ServerNotifications, ADeliveryIsNotifiedWithItsLogLine) {
  NotificationService* service = StartService({"body", "body-markup"});
  EXPECT_EQ(Deliver("", 1), std::vector<int>{250});
  // The call may already have come in while the server's own loop ran; then this returns at once.
  ASSERT_TRUE(PumpUntil([service] { return service->calls.size() == 1; }));
  EXPECT_EQ(service->calls.front().body,
            QString("Message from: &lt;sender@there&gt;  to: &lt;operator@here&gt;"));
}

TEST_F(ServerNotifications, NotifyZeroTurnsThemOff) {
  NotificationService* service = StartService({"body"});
  EXPECT_EQ(Deliver("Notify=0\r\n", 1), std::vector<int>{250});
  // Nothing to wait for: a while of the loop, in which a call would arrive.
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < kQuietMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(service->calls.isEmpty());
  EXPECT_EQ(service->capabilityQuestions, 0) << "no notifier at all";
}

TEST_F(ServerNotifications, WithNoServiceTheServerCarriesOn) {
  // The bus is up but nobody owns the notification name. Three messages show that the first failed
  // notification does not hold up the later ones.
  EXPECT_EQ(Deliver("", 3), (std::vector<int>{250, 250, 250}));
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    EXPECT_FALSE(qobject_cast<QMessageBox*>(widget) != nullptr && widget->isVisible())
        << "no alert";
  }
}

}  // namespace
}  // namespace window_test

#include "notification_test.moc"
