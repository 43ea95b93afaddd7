// The socket contract, point by point, on real loopback sockets and socket
// pairs driven through the platform layer's loop.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/sockets.h"
#include "platform/windowing.h"
#include "support/console_operator.h"
#include "support/loopback.h"

using namespace platform;
using testsupport::ConnectLoopback;
using testsupport::PumpUntil;
using testsupport::WriteAll;

namespace {

constexpr UINT kSocketMessage = WM_USER + 1;
constexpr long kAllEvents = FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE;

struct Event {
  SOCKET socket;
  long event;
};
std::vector<Event> events;
std::function<void(SOCKET, long)> onEvent;
// Every other message the test window heard (timers, posts).
std::vector<UINT> otherMessages;

LRESULT SocketProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != kSocketMessage) {
    otherMessages.push_back(message);
    return DefWindowProcA(window, message, wParam, lParam);
  }
  SOCKET s = static_cast<SOCKET>(wParam);
  long event = LOWORD(static_cast<std::uintptr_t>(lParam));
  events.push_back({s, event});
  if (onEvent) onEvent(s, event);
  return 0;
}

int CountEvents(SOCKET s, long event) {
  int n = 0;
  for (const Event& e : events) n += e.socket == s && e.event == event;
  return n;
}
int CountEventsOf(SOCKET s) {
  int n = 0;
  for (const Event& e : events) n += e.socket == s;
  return n;
}

// Runs the loop for a few rounds, for checks that something does not happen.
void PumpAWhile(int rounds = 5) {
  for (int i = 0; i < rounds; ++i) DispatchPending(20);
}

bool LoopDescriptorReadable() {
  pollfd p{LoopDescriptor(), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

class SocketContract : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0101, &data), 0);
    window = CreateProcedureWindow(SocketProc, 0);
    ASSERT_NE(window, 0u);
    events.clear();
    onEvent = nullptr;
  }
  void TearDown() override {
    onEvent = nullptr;
    WSACleanup();
    DestroyWindow(window);
    DispatchPending(0);
    events.clear();
  }

  // A registered listener on a free loopback port.
  SOCKET Listen(int* port, int atPort = 0) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    sockaddr_in address;
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<WORD>(atPort));
    address.sin_addr.s_addr = INADDR_ANY;
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      return INVALID_SOCKET;
    EXPECT_EQ(listen(s, 5), 0);
    EXPECT_EQ(WSAAsyncSelect(s, window, kSocketMessage, kAllEvents), 0);
    *port = testsupport::LocalPort(DescriptorOf(s));
    return s;
  }

  // Connects a plain client and lets the loop accept it; returns the
  // accepted socket's id, the client's descriptor in *client.
  SOCKET ConnectAndAccept(SOCKET listener, int port, int* client) {
    SOCKET accepted = 0;
    auto previous = onEvent;
    onEvent = [&](SOCKET s, long event) {
      if (s == listener && event == FD_ACCEPT) {
        sockaddr_in peer;
        int length = sizeof peer;
        accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
      }
    };
    *client = ConnectLoopback(port);
    EXPECT_GE(*client, 0);
    EXPECT_TRUE(PumpUntil([&] { return accepted != 0; }));
    onEvent = previous;
    return accepted;
  }

  // A registered listener that has accepted one plain client: the accepted
  // id, the client's descriptor in *client, the listener and its port.
  SOCKET ServedClient(int* client, SOCKET* listener = nullptr, int* port = nullptr) {
    int listenPort;
    SOCKET s = Listen(&listenPort);
    EXPECT_NE(s, INVALID_SOCKET);
    if (listener != nullptr) *listener = s;
    if (port != nullptr) *port = listenPort;
    SOCKET accepted = ConnectAndAccept(s, listenPort, client);
    EXPECT_NE(accepted, 0u);
    return accepted;
  }

  // One end of a socket pair as a registered id; the other end in *peer.
  SOCKET RegisteredPair(int* peer) {
    int ends[2];
    EXPECT_TRUE(testsupport::StreamPair(ends));
    SOCKET s = AdoptDescriptor(ends[0]);
    EXPECT_EQ(WSAAsyncSelect(s, window, kSocketMessage, kAllEvents), 0);
    *peer = ends[1];
    return s;
  }

  HWND window = 0;
};

TEST_F(SocketContract, AcceptedSocketsInheritTheRegistrationAndDoNotBlock) {
  int port;
  SOCKET listener = Listen(&port);
  ASSERT_NE(listener, INVALID_SOCKET);

  SOCKET accepted = 0;
  char peerText[32] = {};
  onEvent = [&](SOCKET s, long event) {
    if (event != FD_ACCEPT) return;
    EXPECT_EQ(s, listener);
    sockaddr_in peer;
    int length = sizeof peer;
    accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(peer.sin_family, AF_INET);
    std::strncpy(peerText, inet_ntoa(peer.sin_addr), sizeof peerText - 1);
  };
  int client = ConnectLoopback(port);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(PumpUntil([&] { return accepted != 0; }));
  EXPECT_NE(accepted, INVALID_SOCKET);
  EXPECT_STREQ(peerText, "127.0.0.1");

  // No request was made for the accepted socket: it reads through the
  // listener's registration, and a recv with nothing waiting does not block.
  char buffer[16];
  EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  WriteAll(client, "hi");
  ASSERT_TRUE(PumpUntil([&] { return CountEvents(accepted, FD_READ) > 0; }));
  EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), 2);
  EXPECT_EQ(CountEvents(accepted, FD_ACCEPT), 0) << "only the listener hears FD_ACCEPT";
  close(client);
}

TEST_F(SocketContract, NoSignalWhenTheClientHasGone) {
  // WSAStartup leaves SIGPIPE ignored.
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);

  // And a send needs no ignoring: with SIGPIPE's default action restored (in
  // a child, to leave this process alone) a send to a closed peer fails.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);
    int ends[2];
    if (!testsupport::StreamPair(ends)) _exit(3);
    SOCKET s = AdoptDescriptor(ends[0]);
    close(ends[1]);
    int result = send(s, "x", 1, 0);
    _exit(result == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SocketContract, AResetIsFdCloseWithoutARead) {
  int client;
  SOCKET accepted = ServedClient(&client);
  testsupport::CloseWithReset(client);
  ASSERT_TRUE(PumpUntil([&] { return CountEventsOf(accepted) > 0; }));
  PumpAWhile();
  ASSERT_EQ(CountEventsOf(accepted), 1) << "one event, delivered once, even left unclosed";
  EXPECT_EQ(CountEvents(accepted, FD_CLOSE), 1);
  EXPECT_FALSE(LoopDescriptorReadable());
}

TEST_F(SocketContract, AnOrderlyCloseReadsTheDataThenZero) {
  int client;
  SOCKET accepted = ServedClient(&client);

  std::vector<int> reads;
  onEvent = [&](SOCKET s, long event) {
    if (s != accepted || event != FD_READ) return;
    char buffer[64];
    int n = recv(s, buffer, sizeof buffer, 0);
    reads.push_back(n);
    if (n == 0) closesocket(s);
  };
  WriteAll(client, "QUIT\r\n");
  close(client);
  ASSERT_TRUE(PumpUntil([&] { return !reads.empty() && reads.back() == 0; }));
  PumpAWhile();
  EXPECT_EQ(reads, (std::vector<int>{6, 0}));
  EXPECT_EQ(CountEvents(accepted, FD_CLOSE), 0);
}

TEST_F(SocketContract, OneFdWriteAfterAPartialSend) {
  int peer;
  SOCKET s = RegisteredPair(&peer);
  testsupport::SetSendBuffer(DescriptorOf(s), 4096);
  testsupport::SetNonBlocking(peer);

  // A send that takes everything asks for no FD_WRITE.
  ASSERT_EQ(send(s, "ok", 2, 0), 2);
  PumpAWhile(2);
  testsupport::ReadOrClosed(peer, nullptr);
  EXPECT_EQ(CountEvents(s, FD_WRITE), 0);

  // Fill the socket until a send falls short or would block.
  std::string chunk(65536, 'x');
  for (int i = 0; i < 1000; ++i) {
    int n = send(s, chunk.data(), static_cast<int>(chunk.size()), 0);
    if (n == SOCKET_ERROR) {
      ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
      break;
    }
    if (n < static_cast<int>(chunk.size())) break;
  }
  PumpAWhile(2);
  EXPECT_EQ(CountEvents(s, FD_WRITE), 0) << "no room yet";
  // The client reads: one FD_WRITE, and then no more.
  while (testsupport::ReadOrClosed(peer, nullptr) > 0) {
  }
  ASSERT_TRUE(PumpUntil([&] { return CountEvents(s, FD_WRITE) > 0; }));
  PumpAWhile();
  EXPECT_EQ(CountEvents(s, FD_WRITE), 1);
  close(peer);
}

TEST_F(SocketContract, PausedOrUnservedReadsDoNotSpin) {
  int peer;
  SOCKET s = RegisteredPair(&peer);
  SetReadPaused(s, true);
  WriteAll(peer, "data waiting");

  // Count the loop's wake-ups over a short while: a spinning loop wakes
  // thousands of times; a quiet one not at all. The bound is generous.
  int wakeups = 0;
  for (int i = 0; i < 20; ++i) {
    pollfd p{LoopDescriptor(), POLLIN, 0};
    if (poll(&p, 1, 10) == 1) ++wakeups;
    DispatchPending(0);
  }
  EXPECT_LE(wakeups, 3);
  EXPECT_EQ(CountEventsOf(s), 0) << "a paused socket hears nothing, FD_CLOSE included";

  SetReadPaused(s, false);
  ASSERT_TRUE(PumpUntil([&] { return CountEvents(s, FD_READ) > 0; }));

  // A handler that does not read gets one FD_READ, not one per round: the
  // next comes after a recv.
  PumpAWhile();
  EXPECT_EQ(CountEvents(s, FD_READ), 1);
  EXPECT_FALSE(LoopDescriptorReadable());
  char buffer[4];
  EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), 4);
  ASSERT_TRUE(PumpUntil([&] { return CountEvents(s, FD_READ) == 2; }));
  close(peer);
}

TEST_F(SocketContract, AHangUpWhilePausedKeepsTheDataFirst) {
  int peer;
  SOCKET s = RegisteredPair(&peer);
  SetReadPaused(s, true);
  std::vector<int> reads;
  onEvent = [&](SOCKET socket, long event) {
    if (event != FD_READ) return;
    char buffer[64];
    reads.push_back(recv(socket, buffer, sizeof buffer, 0));
  };
  WriteAll(peer, "last words");
  close(peer);  // a socket pair's peer closing is a full hang-up
  int wakeups = 0;
  for (int i = 0; i < 20; ++i) {
    pollfd p{LoopDescriptor(), POLLIN, 0};
    if (poll(&p, 1, 10) == 1) ++wakeups;
    DispatchPending(0);
  }
  EXPECT_LE(wakeups, 3) << "the hang-up must not wake the loop over and over";
  EXPECT_EQ(CountEventsOf(s), 0) << "no FD_CLOSE while data waits unread";

  SetReadPaused(s, false);
  ASSERT_TRUE(PumpUntil([&] { return !reads.empty() && reads.back() <= 0; }));
  EXPECT_EQ(reads, (std::vector<int>{10, 0}));
  EXPECT_EQ(CountEvents(s, FD_CLOSE), 0);
}

TEST_F(SocketContract, IdsAreNeverZeroAndNeverReused) {
  std::set<SOCKET> seen;
  std::set<int> descriptors;
  for (int i = 0; i < 200; ++i) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_NE(s, 0u);
    EXPECT_TRUE(seen.insert(s).second) << "id " << s << " came back";
    descriptors.insert(DescriptorOf(s));
    ASSERT_EQ(closesocket(s), 0);
    EXPECT_EQ(DescriptorOf(s), -1);
  }
  EXPECT_LT(descriptors.size(), 5u) << "the kernel reused descriptors; the ids did not follow";

  SOCKET gone = *seen.begin();
  char buffer[4];
  for (int result : {closesocket(gone), recv(gone, buffer, 4, 0), send(gone, "x", 1, 0),
                     WSAAsyncSelect(gone, window, kSocketMessage, kAllEvents)}) {
    EXPECT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  }
}

TEST_F(SocketContract, TheLastErrorIsSetByFailuresOnly) {
  int peer;
  SOCKET paired = RegisteredPair(&peer);
  SOCKET unconnected = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(WSAAsyncSelect(unconnected, window, kSocketMessage, kAllEvents), 0);
  char buffer[8];
  int option = 0;
  int optionLength = sizeof option;

  struct Case {
    const char* what;
    std::function<int()> call;
    int code;
  };
  const Case cases[] = {
      {"recv with nothing waiting", [&] { return recv(paired, buffer, 8, 0); }, WSAEWOULDBLOCK},
      {"recv unconnected", [&] { return recv(unconnected, buffer, 8, 0); }, WSAENOTCONN},
      {"unknown option",
       [&] {
         return getsockopt(paired, SOL_SOCKET, 0x7777, reinterpret_cast<char*>(&option),
                           &optionLength);
       },
       WSAENOPROTOOPT},
      {"family", [&] { return socket(99, SOCK_STREAM, 0) == INVALID_SOCKET ? -1 : 0; },
       WSAEAFNOSUPPORT},
      {"closed id", [&] { return recv(0x7FFFFFF0u, buffer, 8, 0); }, WSAENOTSOCK},
      {"peer gone",
       [&] {
         close(peer);
         return send(paired, "x", 1, 0);
       },
       WSAECONNRESET},
  };
  for (const Case& c : cases) {
    WSASetLastError(0);
    EXPECT_EQ(c.call(), SOCKET_ERROR) << c.what;
    EXPECT_EQ(WSAGetLastError(), c.code) << c.what;
    // Successful calls leave the register alone.
    SOCKET fresh = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(fresh, INVALID_SOCKET);
    int one = 1;
    EXPECT_EQ(setsockopt(fresh, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&one), 4), 0);
    EXPECT_EQ(closesocket(fresh), 0);
    EXPECT_EQ(WSAGetLastError(), c.code) << c.what << ", after successful calls";
  }
}

TEST_F(SocketContract, NameLookups) {
  WSASetLastError(0);
  EXPECT_EQ(gethostbyaddr("\x7f\0\0", 3, AF_INET), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSANO_DATA);

  char name[128];
  ASSERT_EQ(gethostname(name, sizeof name), 0);
  EXPECT_GT(std::strlen(name), 0u);
  char tiny[1];
  EXPECT_EQ(gethostname(tiny, 1), SOCKET_ERROR) << "a name that does not fit is refused";

  hostent* local = gethostbyname("localhost");
  ASSERT_NE(local, nullptr);
  ASSERT_NE(local->h_name, nullptr);
  EXPECT_GT(std::strlen(local->h_name), 0u);
  ASSERT_NE(local->h_addr_list[0], nullptr);
  EXPECT_STREQ(inet_ntoa(*reinterpret_cast<in_addr*>(local->h_addr_list[0])), "127.0.0.1");

  in_addr loopback;
  loopback.s_addr = htonl(0x7F000001);
  if (hostent* named = gethostbyaddr(reinterpret_cast<const char*>(&loopback), 4, AF_INET)) {
    EXPECT_GT(std::strlen(named->h_name), 0u);
  }

  EXPECT_EQ(getservbyname("no-such-service-here", nullptr), nullptr);
  servent* smtp = getservbyname("smtp", nullptr);
  if (smtp == nullptr) GTEST_SKIP() << "this system's services database does not name smtp";
  EXPECT_EQ(ntohs(static_cast<WORD>(smtp->s_port)), 25);
}

TEST_F(SocketContract, OptionsAsTheListenerSetsThem) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Linux lets only privileged users set SO_DEBUG: the refusal is success and
  // records nothing.
  WSASetLastError(4242);
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_DEBUG, reinterpret_cast<char*>(&one), 4), 0);
  EXPECT_EQ(WSAGetLastError(), 4242);
  EXPECT_EQ(setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&one), 4), 0);

  int size = 8192;
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), 4), 0);
  int reported = 0;
  int length = 4;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&reported), &length), 0);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(reported, 2 * size) << "what Linux reports: twice what was set";
}

TEST_F(SocketContract, RestartOnTheSamePortRightAfterServing) {
  int client, port;
  SOCKET listener;
  SOCKET accepted = ServedClient(&client, &listener, &port);
  ASSERT_EQ(send(accepted, "220\r\n", 5, 0), 5);
  // The server closes first, so its side of the connection waits in TIME_WAIT.
  ASSERT_EQ(closesocket(accepted), 0);
  ASSERT_TRUE(testsupport::WaitReadable(client, 5000));
  close(client);
  ASSERT_EQ(closesocket(listener), 0);

  int again;
  SOCKET second = Listen(&again, port);
  ASSERT_NE(second, INVALID_SOCKET) << "bind failed with " << WSAGetLastError();
  EXPECT_EQ(again, port);
}

TEST_F(SocketContract, ASecondLiveListenerIsRefused) {
  int port;
  SOCKET listener = Listen(&port);
  ASSERT_NE(listener, INVALID_SOCKET);
  int unused;
  EXPECT_EQ(Listen(&unused, port), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
}

TEST_F(SocketContract, NestedDispatchServesOthersAndSurvivesAClose) {
  int peerA, peerB;
  SOCKET a = RegisteredPair(&peerA);
  SOCKET b = RegisteredPair(&peerB);
  int port;
  SOCKET listener = Listen(&port);
  int lateClient = -1;

  bool inAlert = false;
  int aReadsDuringAlert = 0;
  int acceptsDuringAlert = 0;
  int recvAfterAlert = 0;
  int errorAfterAlert = 0;
  onEvent = [&](SOCKET s, long event) {
    if (inAlert && s == a) ++aReadsDuringAlert;
    if (inAlert && s == listener && event == FD_ACCEPT) {
      ++acceptsDuringAlert;
      sockaddr_in peer;
      int length = sizeof peer;
      accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    }
    if (s == a && event == FD_READ && !inAlert) {
      char buffer[16];
      recv(a, buffer, sizeof buffer, 0);
      // An alert's box: a nested loop runs while this handler waits. A's
      // client sends more meanwhile, B's client sends, a new client connects.
      inAlert = true;
      WriteAll(peerA, "more");
      WriteAll(peerB, "b");
      lateClient = ConnectLoopback(port);
      EXPECT_TRUE(PumpUntil([&] { return CountEventsOf(b) > 0 && acceptsDuringAlert > 0; }));
      PumpAWhile();
      inAlert = false;
      // B's handler closed A: the outer handler finds the id gone.
      recvAfterAlert = recv(a, buffer, sizeof buffer, 0);
      errorAfterAlert = WSAGetLastError();
    }
    if (s == b && event == FD_READ) {
      char buffer[16];
      recv(b, buffer, sizeof buffer, 0);
      closesocket(a);
    }
  };
  WriteAll(peerA, "first");
  ASSERT_TRUE(PumpUntil([&] { return CountEventsOf(b) > 0; }));
  PumpAWhile();
  EXPECT_EQ(aReadsDuringAlert, 0) << "the waiting handler's socket is not dispatched again";
  EXPECT_EQ(acceptsDuringAlert, 1) << "the listener is served during the alert";
  EXPECT_EQ(recvAfterAlert, SOCKET_ERROR);
  EXPECT_EQ(errorAfterAlert, WSAENOTSOCK);
  EXPECT_EQ(CountEventsOf(a), 1);
  close(peerA);
  close(peerB);
  if (lateClient >= 0) close(lateClient);
}

TEST_F(SocketContract, AGuardedSocketIsServedAgainWhenItsHandlerReturns) {
  int peerA, peerB;
  SOCKET a = RegisteredPair(&peerA);
  SOCKET b = RegisteredPair(&peerB);
  int nested = 0;
  onEvent = [&](SOCKET s, long event) {
    char buffer[16];
    if (event != FD_READ) return;
    recv(s, buffer, sizeof buffer, 0);
    if (s == a && nested++ == 0) {
      // A nested loop serves the other socket, timers and posted messages.
      WriteAll(peerA, "second");
      WriteAll(peerB, "b");
      otherMessages.clear();
      SetTimer(window, 77, 5, nullptr);
      PostMessageA(window, WM_USER + 50, 0, 0);
      auto heard = [](UINT m) {
        return std::find(otherMessages.begin(), otherMessages.end(), m) != otherMessages.end();
      };
      EXPECT_TRUE(PumpUntil(
          [&] { return CountEventsOf(b) > 0 && heard(WM_TIMER) && heard(WM_USER + 50); }));
      KillTimer(window, 77);
      EXPECT_EQ(CountEvents(a, FD_READ), 1);
    }
  };
  WriteAll(peerA, "first");
  ASSERT_TRUE(PumpUntil([&] { return CountEvents(a, FD_READ) == 2; }))
      << "the data that came during the handler is read after it";
  close(peerA);
  close(peerB);
}

// A toolkit's nested loop waits on the loop descriptor itself and calls
// DispatchPending only when it becomes readable: what a handler registers or
// re-arms must already be in the set that it waits on.
TEST_F(SocketContract, AToolkitWaitSeesWhatAHandlerRegistered) {
  int peerA, peerB;
  SOCKET a = RegisteredPair(&peerA);
  bool readableInside = false;
  onEvent = [&](SOCKET s, long event) {
    if (s != a || event != FD_READ) return;
    char buffer[8];
    recv(a, buffer, sizeof buffer, 0);
    RegisteredPair(&peerB);
    WriteAll(peerB, "b");
    readableInside = testsupport::WaitReadable(LoopDescriptor(), 10000);
  };
  WriteAll(peerA, "a");
  ASSERT_TRUE(PumpUntil([&] { return CountEventsOf(a) > 0; }));
  EXPECT_TRUE(readableInside);
  close(peerA);
  close(peerB);
}

TEST_F(SocketContract, CleanupClosesAndUnregistersEverything) {
  int port;
  SOCKET listener = Listen(&port);
  int peer;
  SOCKET paired = RegisteredPair(&peer);
  WriteAll(peer, "pending");
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(DescriptorOf(listener), -1);
  EXPECT_EQ(DescriptorOf(paired), -1);
  EXPECT_EQ(ConnectLoopback(port), -1) << "the listener is closed";
  ASSERT_TRUE(testsupport::WaitReadable(peer, 5000));
  EXPECT_EQ(testsupport::ReadOrClosed(peer, nullptr), -1) << "the peer sees the close";
  PumpAWhile();
  EXPECT_TRUE(events.empty()) << "nothing is dispatched for a closed socket";
  EXPECT_EQ(WSACleanup(), 0) << "a second clean-up is harmless";
  close(peer);
}

TEST_F(SocketContract, StartupAgreesOnePointOneAndRaisesTheDescriptorLimit) {
  WSADATA data;
  EXPECT_EQ(WSAStartup(0x0101, &data), 0);
  EXPECT_EQ(data.wVersion, 0x0101);
  EXPECT_EQ(WSAStartup(0x0000, &data), WSAVERNOTSUPPORTED);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

// --- Running out of descriptors ----------------------------------------------

// The server side, in a child limited to 64 descriptors: echoes every byte,
// closes on end of stream, and counts the loop's wake-ups. Commands from the
// parent on `control`: 'r' asks for the wake-up count, 'q' ends the child.
[[noreturn]] void LimitedEchoServer(int control, int report) {
  // The child keeps only its two pipes: what the test process holds open
  // (earlier tests' files and sockets) would count against its limit.
  const unsigned low = static_cast<unsigned>(std::min(control, report));
  const unsigned high = static_cast<unsigned>(std::max(control, report));
  close_range(STDERR_FILENO + 1, low - 1, 0);
  close_range(low + 1, high - 1, 0);
  close_range(high + 1, ~0u, 0);
  rlimit limit{64, 64};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
  WSADATA data;
  WSAStartup(0x0101, &data);
  HWND w = CreateProcedureWindow(SocketProc, 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address;
  address.sin_family = AF_INET;
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(11);
  listen(listener, 5);
  WSAAsyncSelect(listener, w, kSocketMessage, kAllEvents);
  int port = testsupport::LocalPort(DescriptorOf(listener));
  if (write(report, &port, sizeof port) != sizeof port) _exit(12);

  onEvent = [&](SOCKET s, long event) {
    if (event == FD_ACCEPT) {
      sockaddr_in peer;
      int length = sizeof peer;
      accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    } else if (event == FD_READ) {
      char buffer[64];
      int n = recv(s, buffer, sizeof buffer, 0);
      if (n == 0) closesocket(s);
      if (n > 0) send(s, buffer, n, 0);
    } else if (event == FD_CLOSE) {
      closesocket(s);
    }
    events.clear();
  };
  long wakeups = 0;
  for (;;) {
    pollfd p[2] = {{LoopDescriptor(), POLLIN, 0}, {control, POLLIN, 0}};
    poll(p, 2, 1000);
    if (p[0].revents) {
      ++wakeups;
      DispatchPending(0);
    }
    if (p[1].revents) {
      char command = 0;
      if (read(control, &command, 1) != 1 || command == 'q') _exit(0);
      if (write(report, &wakeups, sizeof wakeups) != sizeof wakeups) _exit(13);
    }
  }
}

long AskWakeups(int control, int report) {
  long wakeups = -1;
  if (write(control, "r", 1) != 1 || read(report, &wakeups, sizeof wakeups) != sizeof wakeups)
    return -1;
  return wakeups;
}

TEST(SocketDescriptorLimit, AcceptPausesWithoutSpinningAndResumes) {
  int control[2], report[2];
  ASSERT_EQ(pipe(control), 0);
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(control[1]);
    close(report[0]);
    LimitedEchoServer(control[0], report[1]);
  }
  close(control[0]);
  close(report[1]);
  int port = 0;
  ASSERT_EQ(read(report[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

  // More clients than the child has descriptors; the kernel's backlog holds
  // the ones it cannot accept yet.
  constexpr int kClients = 90;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    int c = ConnectLoopback(port);
    ASSERT_GE(c, 0) << "connection " << i;
    WriteAll(c, "p");
    clients.push_back(c);
  }
  std::vector<bool> served(kClients, false);
  auto collectEchoes = [&](int quietMilliseconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int quiet = 0;
    while (quiet < quietMilliseconds && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> p;
      for (int i = 0; i < kClients; ++i) {
        if (!served[i] && clients[i] >= 0) p.push_back({clients[i], POLLIN, 0});
      }
      if (p.empty()) return;
      if (poll(p.data(), p.size(), 50) <= 0) {
        quiet += 50;
        continue;
      }
      quiet = 0;
      for (const pollfd& q : p) {
        if (!q.revents) continue;
        for (int i = 0; i < kClients; ++i) {
          if (clients[i] == q.fd) served[i] = testsupport::ReadOrClosed(q.fd, nullptr) > 0;
        }
      }
    }
  };
  collectEchoes(1500);
  int servedFirst = 0;
  for (bool s : served) servedFirst += s;
  EXPECT_GT(servedFirst, 10);
  EXPECT_LT(servedFirst, kClients) << "the limit should have stopped some";

  // Waiting connections and a listener that cannot accept must not wake the
  // loop over and over. A spinning loop wakes tens of thousands of times.
  long before = AskWakeups(control[1], report[0]);
  usleep(300 * 1000);
  long after = AskWakeups(control[1], report[0]);
  EXPECT_LT(after - before, 50) << "the loop spins while it cannot accept";

  // The served clients leave, round after round: everyone else is served in
  // turn (each round as many as the descriptors outside the reserve allow).
  int servedInTotal = servedFirst;
  for (int round = 0; round < kClients && servedInTotal < kClients; ++round) {
    for (int i = 0; i < kClients; ++i) {
      if (served[i] && clients[i] >= 0) {
        close(clients[i]);
        clients[i] = -1;
      }
    }
    const int before = servedInTotal;
    collectEchoes(3000);
    servedInTotal = 0;
    for (bool s : served) servedInTotal += s;
    if (servedInTotal == before) break;
  }
  EXPECT_EQ(servedInTotal, kClients) << "service resumes once connections close";

  for (int c : clients) {
    if (c >= 0) close(c);
  }
  ASSERT_EQ(write(control[1], "q", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  close(control[1]);
  close(report[0]);
}

}  // namespace
