// libFuzzer target: the platform layer's readiness events (WSAAsyncSelect
// over the reactor), driven by a scripted peer on real sockets.
//
// Input: a script, two bytes a step: the action (below) and its argument.
// Up to three connections, each a loopback TCP connection accepted from a
// registered listener or one end of a socket pair. The peer sends, reads,
// shuts down, closes or resets; the server side sends (to fill its buffer),
// reads or leaves reads unserved, pauses and resumes reading, closes, and
// runs the loop.
//
// Checked beyond the sanitizers, against the socket contract:
//  - one event per call, one of FD_READ, FD_WRITE, FD_ACCEPT, FD_CLOSE, for
//    an open socket of the right kind; nothing after FD_CLOSE;
//  - no FD_READ while reading is paused, after recv returned 0, or again
//    before recv was called (or reading resumed); no FD_ACCEPT again before
//    accept was called; an FD_WRITE only after a short send;
//  - the bytes read are what the peer sent, in order; after the peer's
//    shutdown every byte arrives, then the end of stream; after a short
//    send whose peer reads, the FD_WRITE comes;
//  - once everything is served the loop falls quiet: no event at all.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sockets.h"
#include "platform/windowing.h"
#include "support/loopback.h"

using namespace platform;

namespace {

constexpr UINT kSocketMessage = WM_USER + 1;
constexpr long kAllEvents = FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE;
constexpr int kMaxConnections = 3;
constexpr int kServerSendBuffer = 4096;
constexpr int kReadChunk = 2048;
constexpr std::size_t kSendUnit = 4096;
constexpr int kQuietRounds = 3;        // rounds without anything that end the last phase
constexpr int kSpinRounds = 200;       // rounds of events without progress: a spin
constexpr int kWriteWaitRounds = 400;  // 5 ms rounds waiting for an owed FD_WRITE

enum Action : std::uint8_t {
  kConnectTcp,
  kConnectPair,
  kPeerSend,
  kPeerRead,
  kPeerShutdown,
  kPeerClose,
  kPeerReset,
  kServerSend,
  kServerRecv,
  kServerPause,
  kServerResume,
  kServerClose,
  kServeReads,
  kServeAccepts,
  kRunLoop,
  kActionCount,
};

struct Link {
  bool tcp = false;
  int peer = -1;
  int peerPort = -1;
  SOCKET id = 0;  // 0 until accepted
  std::string sent;
  std::string received;
  std::string peerReceived;
  std::size_t serverSent = 0;
  bool peerShut = false;
  bool peerGone = false;  // closed or reset by the peer
  bool serverClosed = false;
  bool paused = false;
  bool readOwed = false;  // an FD_READ came and no recv (or resume) since
  bool endOfStream = false;
  bool closeSeen = false;
  bool writeOwed = false;  // a short send and no FD_WRITE since
};

HWND window;
SOCKET listener;
int listenPort;
bool acceptOwed;
std::vector<Link> links;
bool serveReads;
bool serveAccepts;
long eventCount;
char sendBuffer[kSendUnit];

[[noreturn]] void Fail(const char* what, SOCKET s, long event) {
  std::fprintf(stderr, "socket contract broken: %s (socket %lu, event %ld)\n", what,
               static_cast<unsigned long>(s), event);
  std::abort();
}

Link* LinkOf(SOCKET s) {
  for (Link& link : links) {
    if (link.id == s && s != 0) return &link;
  }
  return nullptr;
}

void ServerRecv(Link& link) {
  char buffer[kReadChunk];
  link.readOwed = false;
  int n = recv(link.id, buffer, sizeof buffer, 0);
  if (n > 0) {
    link.received.append(buffer, static_cast<std::size_t>(n));
    if (link.sent.compare(0, link.received.size(), link.received) != 0) {
      Fail("bytes read are not what the peer sent", link.id, FD_READ);
    }
  } else if (n == 0) {
    link.endOfStream = true;
  }
}

void ServerClose(Link& link) {
  if (link.id == 0 || link.serverClosed) return;
  closesocket(link.id);
  link.serverClosed = true;
}

void Accept() {
  acceptOwed = false;
  sockaddr_in address;
  int length = sizeof address;
  SOCKET s = accept(listener, reinterpret_cast<sockaddr*>(&address), &length);
  if (s == INVALID_SOCKET) return;
  testsupport::SetSendBuffer(DescriptorOf(s), kServerSendBuffer);
  int port = ntohs(address.sin_port);
  for (Link& link : links) {
    if (link.tcp && link.id == 0 && link.peerPort == port) {
      link.id = s;
      return;
    }
  }
  closesocket(s);  // a connection of an earlier input
}

LRESULT Procedure(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != kSocketMessage) return DefWindowProcA(w, message, wParam, lParam);
  ++eventCount;
  SOCKET s = static_cast<SOCKET>(wParam);
  long event = LOWORD(static_cast<std::uintptr_t>(lParam));
  if (event != FD_READ && event != FD_WRITE && event != FD_ACCEPT && event != FD_CLOSE) {
    Fail("not one of the four events", s, event);
  }
  if (s == listener) {
    if (event != FD_ACCEPT) Fail("the listener got another event than FD_ACCEPT", s, event);
    if (acceptOwed) Fail("FD_ACCEPT again before accept", s, event);
    acceptOwed = true;
    if (serveAccepts) Accept();
    return 0;
  }
  Link* link = LinkOf(s);
  if (link == nullptr || link->serverClosed) Fail("event for a socket that is not open", s, event);
  if (link->closeSeen) Fail("event after FD_CLOSE", s, event);
  switch (event) {
    case FD_ACCEPT:
      Fail("FD_ACCEPT for a client socket", s, event);
    case FD_READ:
      if (link->paused) Fail("FD_READ while paused", s, event);
      if (link->endOfStream) Fail("FD_READ after the end of stream", s, event);
      if (link->readOwed) Fail("FD_READ again before recv", s, event);
      link->readOwed = true;
      if (serveReads) ServerRecv(*link);
      break;
    case FD_WRITE:
      if (!link->writeOwed) Fail("FD_WRITE without a short send", s, event);
      link->writeOwed = false;
      break;
    case FD_CLOSE:
      link->closeSeen = true;
      break;
  }
  return 0;
}

void Prepare() {
  WSADATA data;
  if (WSAStartup(0x0101, &data) != 0) std::abort();
  window = CreateProcedureWindow(Procedure, 0);
  listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address;
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(0x7F000001u);
  if (window == 0 || listener == INVALID_SOCKET ||
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0 ||
      WSAAsyncSelect(listener, window, kSocketMessage, kAllEvents) != 0) {
    std::abort();
  }
  listenPort = testsupport::LocalPort(DescriptorOf(listener));
  for (std::size_t i = 0; i < sizeof sendBuffer; ++i)
    sendBuffer[i] = static_cast<char>('a' + i % 26);
}

void Connect(bool tcp) {
  if (links.size() == kMaxConnections) return;
  Link link;
  link.tcp = tcp;
  if (tcp) {
    link.peer = testsupport::ConnectLoopback(listenPort);
    if (link.peer < 0) return;
    testsupport::SetNonBlocking(link.peer);
    link.peerPort = testsupport::LocalPort(link.peer);
  } else {
    int ends[2];
    if (!testsupport::StreamPair(ends)) return;
    testsupport::SetNonBlocking(ends[1]);
    link.peer = ends[1];
    link.id = AdoptDescriptor(ends[0]);
    testsupport::SetSendBuffer(ends[0], kServerSendBuffer);
    if (WSAAsyncSelect(link.id, window, kSocketMessage, kAllEvents) != 0) std::abort();
  }
  links.push_back(link);
}

void PeerSend(Link& link, std::uint8_t argument) {
  if (link.peerShut || link.peerGone) return;
  std::size_t count = 1 + argument % 64;
  if (argument & 0x80) count = kSendUnit;  // more than one read takes
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) {
    bytes.push_back(static_cast<char>((link.sent.size() + i) * 7 + argument));
  }
  link.sent.append(bytes, 0, testsupport::SendAvailable(link.peer, bytes.data(), bytes.size()));
}

void PeerRead(Link& link) {
  if (link.peerGone) return;
  testsupport::ReadOrClosed(link.peer, &link.peerReceived);
}

void ServerSend(Link& link, std::uint8_t argument) {
  if (link.id == 0 || link.serverClosed) return;
  int count = static_cast<int>(argument & 0x80 ? kSendUnit : 1 + argument % 64);
  int n = send(link.id, sendBuffer, count, 0);
  if (n == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAEWOULDBLOCK) link.writeOwed = true;
    return;
  }
  link.serverSent += static_cast<std::size_t>(n);
  if (n < count) link.writeOwed = true;
}

void RunLoop(int rounds) {
  for (int i = 0; i < rounds; ++i) DispatchPending(0);
}

void Step(std::uint8_t action, std::uint8_t argument) {
  Link* link = links.empty() ? nullptr : &links[argument % links.size()];
  switch (action % kActionCount) {
    case kConnectTcp:
      Connect(true);
      return;
    case kConnectPair:
      Connect(false);
      return;
    case kServeReads:
      serveReads = !serveReads;
      return;
    case kServeAccepts:
      serveAccepts = !serveAccepts;
      if (serveAccepts && acceptOwed) Accept();
      return;
    case kRunLoop:
      RunLoop(1 + argument % 4);
      return;
    default:
      break;
  }
  if (link == nullptr) return;
  switch (action % kActionCount) {
    case kPeerSend:
      PeerSend(*link, argument);
      break;
    case kPeerRead:
      PeerRead(*link);
      break;
    case kPeerShutdown:
      if (!link->peerGone) testsupport::ShutdownWrite(link->peer);
      link->peerShut = true;
      break;
    case kPeerClose:
    case kPeerReset:
      if (link->peerGone) break;
      if (action % kActionCount == kPeerReset) {
        testsupport::CloseWithReset(link->peer);
      } else {
        testsupport::CloseDescriptor(link->peer);
      }
      link->peerGone = true;
      break;
    case kServerSend:
      ServerSend(*link, argument);
      break;
    case kServerRecv:
      if (link->id != 0 && !link->serverClosed) ServerRecv(*link);
      break;
    case kServerPause:
    case kServerResume:
      if (link->id == 0 || link->serverClosed) break;
      // Resuming watches for reading again, whether or not recv came
      // between; resuming a socket that was not paused changes nothing.
      if (link->paused && action % kActionCount == kServerResume) link->readOwed = false;
      link->paused = action % kActionCount == kServerPause;
      SetReadPaused(link->id, link->paused);
      break;
    case kServerClose:
      ServerClose(*link);
      break;
    default:
      break;
  }
}

bool Open(const Link& link) { return link.id != 0 && !link.serverClosed && !link.closeSeen; }

// Bytes read so far on both sides of every connection.
std::size_t BytesMoved() {
  std::size_t total = 0;
  for (const Link& link : links) total += link.received.size() + link.peerReceived.size();
  return total;
}

// Serves everything until the loop has nothing left to deliver.
void Settle() {
  serveReads = true;
  serveAccepts = true;
  if (acceptOwed) Accept();
  for (Link& link : links) {
    if (link.id == 0 || link.serverClosed) continue;
    if (link.paused) {
      link.paused = false;
      SetReadPaused(link.id, false);
      link.readOwed = false;
    }
    if (link.readOwed && !link.closeSeen) ServerRecv(link);
  }
  // Rounds of serving until three in a row move nothing. Rounds that move
  // bytes are progress, however many a large backlog takes (one read of 2048
  // bytes a socket a round); rounds with events but no bytes moved are a
  // spin; rounds with nothing at all while an FD_WRITE is owed wait for the
  // peer's acknowledgement, which may be delayed, but not for ever.
  int quiet = 0;
  int spinning = 0;
  int waitingForWrite = 0;
  while (quiet < kQuietRounds) {
    long before = eventCount;
    std::size_t had = BytesMoved();
    for (Link& link : links) PeerRead(link);
    DispatchPending(waitingForWrite > 0 ? 5 : 1);
    bool progress = BytesMoved() != had;
    bool owed = false;
    for (const Link& link : links) {
      owed = owed || (link.writeOwed && Open(link) && !link.peerGone);
    }
    bool events = eventCount != before;
    spinning = events && !progress ? spinning + 1 : 0;
    waitingForWrite = !events && !progress && owed ? waitingForWrite + 1 : 0;
    if (spinning > kSpinRounds) Fail("events go on without anything moving", 0, 0);
    if (waitingForWrite > kWriteWaitRounds) {
      Fail("no FD_WRITE after a short send whose peer read everything", 0, FD_WRITE);
    }
    quiet = !events && !progress && !owed ? quiet + 1 : 0;
  }
  long before = eventCount;
  RunLoop(kQuietRounds);
  if (eventCount != before) Fail("events after everything was served", 0, 0);

  for (Link& link : links) {
    bool open = Open(link);
    if (open && link.peerShut && !link.peerGone && !link.endOfStream) {
      Fail("the end of stream never came after the peer's shutdown", link.id, FD_READ);
    }
    if (open && link.endOfStream && !link.peerGone && link.received != link.sent) {
      Fail("bytes lost before the end of stream", link.id, FD_READ);
    }
    if (open && link.writeOwed && !link.peerGone) {
      Fail("no FD_WRITE after a short send whose peer read everything", link.id, FD_WRITE);
    }
  }
}

void CleanUp() {
  for (Link& link : links) {
    ServerClose(link);
    if (!link.peerGone) {
      if (link.tcp) {
        testsupport::CloseWithReset(link.peer);
      } else {
        testsupport::CloseDescriptor(link.peer);
      }
    }
  }
  links.clear();
  RunLoop(1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Prepare();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  serveReads = true;
  serveAccepts = true;
  for (std::size_t i = 0; i + 1 < size; i += 2) Step(data[i], data[i + 1]);
  Settle();
  CleanUp();
  return 0;
}
