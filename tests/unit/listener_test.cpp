#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "engine/connection.h"
#include "engine/globals.h"
#include "net/listener.h"
#include "platform/memory.h"
#include "platform/sockets.h"
#include "platform/windowing.h"
#include "support/console_operator.h"

using namespace testsupport;

namespace {

// "Fri, 17 Dec 93 09:22:05 EST": the zone's name may be a word or an offset.
const char kStamp[] = R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} ?[^\r\n]*)";

std::string Escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// A listener on a free port of its own, served by a console operator window.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listenPort = FreePort();
    ASSERT_EQ(StartListener(), 0);
  }
  void TearDown() override {
    for (int client : clients_) CloseDescriptor(client);
  }

  // A client that has been accepted and greeted; the greeting in `greeting`.
  int Greeted(std::string* greeting = nullptr) {
    const int client = ConnectLoopback(listenPort);
    EXPECT_GE(client, 0);
    clients_.push_back(client);
    const std::string bytes = PumpAndRead(client, "\r\n");
    if (greeting != nullptr) *greeting = bytes;
    return client;
  }

  ConsoleServer server_;
  std::vector<int> clients_;
};

TEST_F(ListenerTest, ListenerRecordIsFirst) {
  ASSERT_NE(connectionList, nullptr);
  EXPECT_EQ(connectionList->socket, listenSocket);
  EXPECT_NE(socketWindow, 0u);
  EXPECT_STREQ(socketClassName, "SMTPClass");
  EXPECT_NE(localHostName[0], '\0');
}

TEST_F(ListenerTest, AcceptLogsAndGreets) {
  const int before = LogCount();
  std::string greeting;
  Greeted(&greeting);
  const std::regex expected("220 " + Escaped(localHostName) + " Sendmail v1\\.61/Tavrin ready at " +
                            kStamp + "\r\n");
  EXPECT_TRUE(std::regex_match(greeting, expected)) << greeting;
  const std::string log = LogSince(before);
  EXPECT_TRUE(std::regex_search(log, std::regex(std::string(kStamp) + "> Connection from \\S+")))
      << log;
  EXPECT_NE(log.find("<220 "), std::string::npos) << log;
  EXPECT_EQ(ConnectionCount(), 2);
  const Connection* client = connectionList->next;
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->peerAddress.sin_family, platform::AF_INET);
  EXPECT_EQ(client->peerAddress.sin_addr.s_addr, platform::htonl(0x7F000001u));
  EXPECT_NE(client->peerName[0], '\0');
}

// The report after the greeting speaks of that client alone: an error left
// by an earlier one (a send to a client that had reset) is not alerted again
// for every client that comes after it; a greeting that cannot be sent is.
TEST_F(ListenerTest, GreetingReportsOnlyItsOwnClientsError) {
  platform::WSASetLastError(platform::WSAECONNRESET);
  int before = LogCount();
  Greeted();
  Greeted();
  EXPECT_EQ(LogSince(before).find("WSA"), std::string::npos) << LogSince(before);

  // A client gone before its greeting (here before it was even accepted):
  // it is logged and closed, never greeted, so no failed greeting alerts
  // the operator for a client that left, and its record goes.
  const int gone = ConnectLoopback(listenPort);
  ASSERT_GE(gone, 0);
  CloseWithReset(gone);
  before = LogCount();
  ASSERT_TRUE(PumpUntil([&] {
    return LogSince(before).find(" Disconnected!") != std::string::npos;
  })) << LogSince(before);
  EXPECT_NE(LogSince(before).find("Connection from "), std::string::npos) << LogSince(before);
  EXPECT_EQ(LogSince(before).find("WSA"), std::string::npos) << LogSince(before);
  EXPECT_EQ(LogSince(before).find("<220"), std::string::npos) << LogSince(before);
  EXPECT_EQ(ConnectionCount(), 3);
}

TEST_F(ListenerTest, PeerClosingIsReadAsZeroAndCloses) {
  const int client = Greeted();
  std::string peer = connectionList->next->peerName;
  const int before = LogCount();
  CloseDescriptor(client);
  clients_.clear();
  ASSERT_TRUE(PumpUntil([] { return ConnectionCount() == 1; }));
  EXPECT_NE(LogSince(before).find(peer + " Disconnected!"), std::string::npos) << LogSince(before);
}

// A reset is a close like any other: its log line, and no alert.
TEST_F(ListenerTest, ResetClosesWithoutAlert) {
  const int client = Greeted();
  const int before = LogCount();
  CloseWithReset(client);
  clients_.clear();
  ASSERT_TRUE(PumpUntil([] { return ConnectionCount() == 1; }));
  const std::string log = LogSince(before);
  EXPECT_NE(log.find(" Disconnected!"), std::string::npos) << log;
  EXPECT_EQ(log.find("WSA"), std::string::npos) << log;
}

// EHLO's reply is nine lines; the client is gone before they are all out.
// The server must live on and greet the next client.
TEST_F(ListenerTest, ClientGoneDuringLongReply) {
  for (int round = 0; round < 3; ++round) {
    const int client = Greeted();
    WriteAll(client, "EHLO there\r\nEHLO there\r\nEHLO there\r\n");
    CloseWithReset(client);
    clients_.pop_back();
    ASSERT_TRUE(PumpUntil([] { return ConnectionCount() == 1; }));
  }
  std::string greeting;
  Greeted(&greeting);
  EXPECT_EQ(greeting.rfind("220 ", 0), 0u) << greeting;
}

// A client for whom no record can be made is closed at once: no greeting, no
// log line, and no descriptor left open for the rest of the run.
TEST_F(ListenerTest, ClientWithoutRecordIsClosedAtOnce) {
  const int before = LogCount();
  platform::FailAllocationsForTest(0, 3);
  const int client = ConnectLoopback(listenPort);
  ASSERT_GE(client, 0);
  clients_.push_back(client);
  std::string bytes;
  EXPECT_TRUE(PumpUntilClosed(client, &bytes));
  platform::FailAllocationsForTest(0, 0);
  EXPECT_EQ(bytes, "");
  EXPECT_EQ(ConnectionCount(), 1);
  EXPECT_EQ(LogCount(), before) << LogSince(before);
  // The next client is served as usual.
  std::string greeting;
  Greeted(&greeting);
  EXPECT_EQ(greeting.rfind("220 ", 0), 0u) << greeting;
}

// One FD_ACCEPT takes every waiting connection up to its bound (32), so a
// connect flood is taken in few turns of the loop; the rest waits for the
// next notification. Each is greeted once its name is known.
TEST_F(ListenerTest, OneAcceptTakesTheWaitingConnectionsUpToItsBound) {
  constexpr int kWaiting = 40;
  constexpr int kBound = 32;
  for (int i = 0; i < kWaiting; ++i) {
    const int client = ConnectLoopback(listenPort);
    ASSERT_GE(client, 0);
    clients_.push_back(client);
  }
  platform::SendMessageA(socketWindow, WM_SOCKET_EVENT, listenSocket, platform::FD_ACCEPT);
  EXPECT_EQ(ConnectionCount(), 1 + kBound);
  EXPECT_TRUE(PumpUntil([] { return ConnectionCount() == 1 + kWaiting; }));
  for (int client : clients_) EXPECT_EQ(PumpAndRead(client, "\r\n").rfind("220 ", 0), 0u);
}

// A combination of events is none of the four: only the error is reported.
TEST_F(ListenerTest, UnknownEventOnlyReports) {
  Greeted();
  const platform::SOCKET clientSocket = connectionList->next->socket;
  const int before = LogCount();
  platform::WSASetLastError(platform::WSAECONNRESET);
  const auto result = platform::SendMessageA(socketWindow, WM_SOCKET_EVENT, clientSocket,
                                             platform::FD_READ | platform::FD_CLOSE);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ConnectionCount(), 2);
  ASSERT_EQ(LogCount(), before + 1) << LogSince(before);
  EXPECT_NE(LogLine(before).find("WSAECONNRESET: Connection reset?"), std::string::npos);

  platform::WSASetLastError(0);
  platform::SendMessageA(socketWindow, WM_SOCKET_EVENT, clientSocket, 64);
  EXPECT_EQ(LogCount(), before + 1);
  EXPECT_EQ(ConnectionCount(), 2);
}

// FD_ACCEPT always accepts on the listening socket, whichever record the
// notification names; with nobody waiting the failed accept shows nothing.
TEST_F(ListenerTest, AcceptIsAlwaysOnTheListener) {
  Greeted();
  const platform::SOCKET clientSocket = connectionList->next->socket;
  const int waiting = ConnectLoopback(listenPort);
  ASSERT_GE(waiting, 0);
  clients_.push_back(waiting);
  int before = LogCount();
  EXPECT_EQ(
      platform::SendMessageA(socketWindow, WM_SOCKET_EVENT, clientSocket, platform::FD_ACCEPT), 0);
  EXPECT_EQ(ConnectionCount(), 3);
  EXPECT_EQ(PumpAndRead(waiting, "\r\n").rfind("220 ", 0), 0u);
  EXPECT_NE(LogSince(before).find("Connection from "), std::string::npos) << LogSince(before);

  before = LogCount();
  EXPECT_EQ(
      platform::SendMessageA(socketWindow, WM_SOCKET_EVENT, listenSocket, platform::FD_ACCEPT), 0);
  EXPECT_EQ(ConnectionCount(), 3);
  EXPECT_EQ(LogCount(), before) << LogSince(before);
}

// A socket without a record (one closed a moment before, or 0) goes to the
// default procedure and changes nothing; no accept happens for it.
TEST_F(ListenerTest, NotificationWithoutRecordChangesNothing) {
  const int waiting = ConnectLoopback(listenPort);
  ASSERT_GE(waiting, 0);
  clients_.push_back(waiting);
  const int before = LogCount();
  for (const platform::WPARAM socket : {platform::WPARAM{0}, platform::WPARAM{987654321}}) {
    platform::SendMessageA(socketWindow, WM_SOCKET_EVENT, socket, platform::FD_ACCEPT);
    platform::SendMessageA(socketWindow, WM_SOCKET_EVENT, socket, platform::FD_CLOSE);
  }
  EXPECT_EQ(ConnectionCount(), 1);
  EXPECT_EQ(LogCount(), before);
  // The waiting client is still accepted normally afterwards.
  EXPECT_EQ(PumpAndRead(waiting, "\r\n").rfind("220 ", 0), 0u);
}

// The window's close (sent by nothing in the program) drops the listener.
TEST_F(ListenerTest, WindowCloseDropsTheListener) {
  const int before = LogCount();
  platform::SendMessageA(socketWindow, platform::WM_CLOSE, 0, 0);
  EXPECT_EQ(connectionList, nullptr);
  EXPECT_NE(LogSince(before).find(" Disconnected!"), std::string::npos);
  const int again = ListenOn(listenPort);
  EXPECT_GE(again, 0);
  CloseDescriptor(again);
}

TEST(StartListener, PortInUseIsReportedAndUndone) {
  ConsoleServer server;
  const int holder = ListenOn(0);
  ASSERT_GE(holder, 0);
  listenPort = FreePort();
  CloseDescriptor(holder);
  const int taken = ListenOn(listenPort);
  ASSERT_GE(taken, 0);
  const int before = LogCount();
  EXPECT_EQ(StartListener(), 1);
  const std::string log = LogSince(before);
  EXPECT_NE(log.find("WSAEADDRINUSE: Something else is already using the SMTP port!"),
            std::string::npos)
      << log;
  EXPECT_EQ(socketWindow, 0u);
  EXPECT_EQ(connectionList, nullptr);
  EXPECT_EQ(platform::DescriptorOf(listenSocket), -1);
  // The class was unregistered: registering it again succeeds.
  platform::WNDCLASSA again;
  again.lpfnWndProc = SocketWindowProc;
  again.lpszClassName = "SMTPClass";
  EXPECT_NE(platform::RegisterClassA(&again), 0);
  platform::UnregisterClassA("SMTPClass", 0);
  CloseDescriptor(taken);
}

}  // namespace
