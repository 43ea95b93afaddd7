// Stream sockets behind ids of ours, and their readiness as window messages.
//
// Each open socket is an entry keyed by its id (counted up from 1, never
// reused), holding the descriptor and, once WSAAsyncSelect named a window,
// the registration. Readiness is turned into events the way the original
// platform rations them, which is what keeps the loop from spinning on a
// socket nobody serves:
//  - FD_READ / FD_ACCEPT: after one is delivered, the socket is not watched
//    for reading again until recv / accept is called on it. After recv
//    returned 0 (end of stream) it is not watched for reading at all.
//  - FD_WRITE: watched only after a send that took fewer bytes than offered
//    or would block; one is delivered, then watching stops.
//  - FD_CLOSE: an error, or a hang-up with nothing to read; delivered once,
//    then the socket leaves the epoll set until it is closed.
//  - A client socket whose handler is running (its DispatchMessageA) is out
//    of the epoll set, so a nested loop serves everyone else and never
//    re-enters that handler; the listener is exempt.
//  - A listener whose accept ran out of descriptors is out of the set until
//    a descriptor of the layer is closed, or the once-a-second retry
//    (descriptor_reserve.h).
//  - A client being named (NamePeerAsync) is out of the set until its
//    FD_NAMED is taken; that event comes from the look-up pool
//    (peer_lookup.h), not from epoll.
// Wanted interest is recomputed when any of this changes and applied to the
// epoll set at once, except for the socket being dispatched (reactor.h).
// The system's socket headers come first; their values are taken under names
// of our own, and then the macros that share a name with the layer's own
// constants are undone before the layer's header is read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <unordered_map>
#include <vector>

namespace {
constexpr int kSystemInet = AF_INET;
constexpr int kSystemStream = SOCK_STREAM;
constexpr int kSystemSocketLevel = SOL_SOCKET;
constexpr int kSystemDebug = SO_DEBUG;
constexpr int kSystemReceiveBuffer = SO_RCVBUF;
constexpr int kSystemSendBuffer = SO_SNDBUF;
constexpr int kSystemTcp = IPPROTO_TCP;
constexpr int kSystemNoDelay = TCP_NODELAY;
}  // namespace
#undef AF_INET
#undef SOCK_STREAM
#undef SOL_SOCKET
#undef SO_DEBUG
#undef SO_RCVBUF
#undef SO_SNDBUF
#undef IPPROTO_TCP
#undef TCP_NODELAY
#undef INADDR_ANY
#undef SOMAXCONN
#undef htons
#undef ntohs
#undef htonl
#undef ntohl

#include "platform/sockets.h"

#include "platform/descriptor_reserve.h"
#include "platform/io_record.h"
#include "platform/peer_lookup.h"
#include "platform/reactor.h"
#include "platform/text.h"

namespace platform {
namespace {

// Storage for the look-up results, each valid until the next call of the
// same function. Names longer than this are cut.
constexpr std::size_t kHostNameCapacity = 256;
constexpr std::size_t kHostAddressCapacity = 8;
constexpr std::size_t kServiceBufferBytes = 1024;
constexpr std::size_t kDottedAddressCapacity = 16;

// The one written table from the system's errno to the socket library's
// codes. An errno that no row holds records WSAEINVAL.
struct ErrnoCode {
  int error;
  int code;
};
constexpr ErrnoCode kErrnoCodes[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
#if EAGAIN != EWOULDBLOCK
    {EAGAIN, WSAEWOULDBLOCK},
#endif
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

struct SocketEntry {
  int descriptor = -1;
  bool listening = false;
  // The registration (WSAAsyncSelect).
  bool registered = false;
  HWND window = 0;
  UINT message = 0;
  long events = 0;
  // Readiness rationing; see the top of the file.
  bool readArmed = true;
  bool readPaused = false;
  bool endOfStream = false;
  bool writeWatched = false;
  bool closeDelivered = false;
  // The peer hung up while data still waits that the socket is not watched
  // for (paused, or an FD_READ not yet followed by recv). The hang-up would
  // be reported at every wait, so the socket stays out of the set until
  // reading is watched again; the data then comes first, as FD_READ.
  bool hangupWithData = false;
  bool acceptSuspended = false;
  // NamePeerAsync: out of the epoll set until FD_NAMED is taken; and a name
  // of the look-up's may still wait for TakePeerName.
  bool naming = false;
  bool nameHeld = false;
  int handlersRunning = 0;
  // Events seen and not yet delivered (FD_* bits), and whether the id is in
  // the ready queue.
  long pending = 0;
  bool queued = false;
  // The epoll set as last applied, and whether it must be brought up to date.
  bool inSet = false;
  std::uint32_t appliedEvents = 0;
  bool dirty = false;
};

int lastError = 0;
SOCKET nextId = 1;
// The tables are made once and never destroyed, so a static destructor of
// another part that still closes a socket at exit finds them there.
std::unordered_map<SOCKET, SocketEntry>& Sockets() {
  static auto* sockets = new std::unordered_map<SOCKET, SocketEntry>;
  return *sockets;
}
// Ids whose wanted interest changed since the reactor last waited.
std::vector<SOCKET>& dirtyIds = *new std::vector<SOCKET>;
// Ids with events to deliver, oldest first: a ring that grows with the
// number of sockets, never per event.
std::vector<SOCKET>& readyRing = *new std::vector<SOCKET>;
std::size_t readyHead = 0;
std::size_t readyCount = 0;

int suspendedListeners = 0;
bool started = false;

int CodeFor(int error) {
  for (const ErrnoCode& row : kErrnoCodes) {
    if (row.error == error) return row.code;
  }
  return WSAEINVAL;
}

int Fail(int code) {
  lastError = code;
  return SOCKET_ERROR;
}
int FailFromErrno() { return Fail(CodeFor(errno)); }

SocketEntry* Find(SOCKET id) {
  auto it = Sockets().find(id);
  return it == Sockets().end() ? nullptr : &it->second;
}

// The socket a call names, or nullptr with WSAENOTSOCK recorded.
SocketEntry* Named(SOCKET id) {
  SocketEntry* entry = Find(id);
  if (entry == nullptr) lastError = WSAENOTSOCK;
  return entry;
}

void ApplyInterest(SOCKET id, SocketEntry& entry);

// The socket whose event TakeSocketMessage gave last, until its dispatch
// begins: its changes wait for the end of that dispatch too.
SOCKET justTaken = 0;

void MarkDirty(SOCKET id, SocketEntry& entry) {
  if (entry.handlersRunning == 0 && id != justTaken) {
    ApplyInterest(id, entry);
    return;
  }
  if (entry.dirty) return;
  entry.dirty = true;
  dirtyIds.push_back(id);
}

void PushReady(SOCKET id, SocketEntry& entry) {
  if (entry.queued) return;
  if (readyCount == readyRing.size()) {
    std::vector<SOCKET> larger(readyRing.size() < 16 ? 32 : readyRing.size() * 2);
    for (std::size_t i = 0; i < readyCount; ++i)
      larger[i] = readyRing[(readyHead + i) % readyRing.size()];
    readyRing.swap(larger);
    readyHead = 0;
  }
  readyRing[(readyHead + readyCount) % readyRing.size()] = id;
  ++readyCount;
  entry.queued = true;
}

SOCKET PopReady() {
  SOCKET id = readyRing[readyHead];
  readyHead = (readyHead + 1) % readyRing.size();
  --readyCount;
  return id;
}

bool Guarded(const SocketEntry& entry) { return entry.handlersRunning > 0 && !entry.listening; }

// Whether the entry belongs in the epoll set, and for which events.
bool WantedInterest(const SocketEntry& entry, std::uint32_t* events) {
  *events = 0;
  if (!entry.registered || entry.closeDelivered || Guarded(entry) || entry.naming) return false;
  if (entry.hangupWithData) return false;
  if (entry.listening) {
    if (entry.acceptSuspended) return false;
    if ((entry.events & FD_ACCEPT) && entry.readArmed) *events |= EPOLLIN;
    return true;
  }
  if ((entry.events & FD_READ) && entry.readArmed && !entry.readPaused && !entry.endOfStream) {
    *events |= EPOLLIN | EPOLLRDHUP;
  }
  if ((entry.events & FD_WRITE) && entry.writeWatched) *events |= EPOLLOUT;
  // Even with no events asked for, the entry stays in the set: errors and
  // hang-ups still come, as FD_CLOSE.
  return true;
}

void ApplyInterest(SOCKET id, SocketEntry& entry) {
  entry.dirty = false;
  std::uint32_t events;
  bool want = WantedInterest(entry, &events);
  if (want == entry.inSet && (!want || events == entry.appliedEvents)) return;
  if (reactor::ApplySocketInterest(entry.descriptor, id, events, want, &entry.inSet)) {
    entry.appliedEvents = events;
  }
}

// Once per process: no signal from a socket, the descriptor limit raised to
// what the system allows, descriptors held in reserve.
void StartOnce() {
  if (started) return;
  started = true;
  signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  descriptors::Prepare();
}

SOCKET AddSocket(int descriptor) {
  SOCKET id = nextId++;
  if (nextId == INVALID_SOCKET) nextId = 1;  // after four thousand million sockets
  SocketEntry entry;
  entry.descriptor = descriptor;
  Sockets().emplace(id, entry);
  return id;
}

void CloseEntry(SOCKET id) {
  SocketEntry* entry = Find(id);
  if (entry == nullptr) return;
  if (entry->inSet) {
    bool inSet = true;
    reactor::ApplySocketInterest(entry->descriptor, id, 0, false, &inSet);
  }
  if (entry->acceptSuspended) --suspendedListeners;
  if (entry->naming || entry->nameHeld) peer_lookup::Forget(id);
  close(entry->descriptor);
  // The ready queue and the dirty list may still name the id; both look it
  // up again and skip it.
  Sockets().erase(id);
  descriptors::NoteFreed();
}

// Our 16-byte address <-> the system's.
bool ToSystemAddress(const sockaddr* address, int length, ::sockaddr_in* out) {
  if (address == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) return false;
  sockaddr_in ours;
  std::memcpy(static_cast<void*>(&ours), static_cast<const void*>(address), sizeof ours);
  std::memset(out, 0, sizeof *out);
  out->sin_family = static_cast<sa_family_t>(ours.sin_family);
  out->sin_port = ours.sin_port;
  out->sin_addr.s_addr = ours.sin_addr.s_addr;
  return true;
}

void FromSystemAddress(const ::sockaddr_in& system, sockaddr* address, int* length) {
  if (address == nullptr || length == nullptr) return;
  sockaddr_in ours;
  ours.sin_family = static_cast<std::int16_t>(system.sin_family);
  ours.sin_port = system.sin_port;
  ours.sin_addr.s_addr = system.sin_addr.s_addr;
  std::size_t bytes = std::min<std::size_t>(static_cast<std::size_t>(*length), sizeof ours);
  std::memcpy(static_cast<void*>(address), static_cast<const void*>(&ours), bytes);
  *length = static_cast<int>(sizeof ours);
}

// Our option names -> the system's; false for an option we do not offer.
bool SystemOption(int level, int name, int* systemLevel, int* systemName) {
  if (level == SOL_SOCKET) {
    *systemLevel = kSystemSocketLevel;
    switch (name) {
      case SO_DEBUG:
        *systemName = kSystemDebug;
        return true;
      case SO_RCVBUF:
        *systemName = kSystemReceiveBuffer;
        return true;
      case SO_SNDBUF:
        *systemName = kSystemSendBuffer;
        return true;
      default:
        return false;
    }
  }
  if (level == IPPROTO_TCP && name == TCP_NODELAY) {
    *systemLevel = kSystemTcp;
    *systemName = kSystemNoDelay;
    return true;
  }
  return false;
}

int CodeForLookup(int result) {
  switch (result) {
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_SYSTEM:
      return CodeFor(errno);
    default:
      return WSANO_RECOVERY;
  }
}

// One host entry, filled by gethostbyname or gethostbyaddr.
struct HostStorage {
  hostent entry;
  char name[kHostNameCapacity] = {};
  char* aliases[1] = {nullptr};
  in_addr addresses[kHostAddressCapacity];
  char* addressList[kHostAddressCapacity + 1] = {};

  hostent* Fill(const char* officialName, const DWORD* networkAddresses, std::size_t count) {
    CopyText(name, kHostNameCapacity, officialName);
    count = std::min(count, kHostAddressCapacity);
    for (std::size_t i = 0; i < count; ++i) {
      addresses[i].s_addr = networkAddresses[i];
      addressList[i] = reinterpret_cast<char*>(&addresses[i]);
    }
    addressList[count] = nullptr;
    entry.h_name = name;
    entry.h_aliases = aliases;
    entry.h_addrtype = static_cast<std::int16_t>(AF_INET);
    entry.h_length = 4;
    entry.h_addr_list = addressList;
    return &entry;
  }
};

HostStorage byNameStorage;
HostStorage byAddressStorage;

struct ServiceStorage {
  servent entry;
  char* aliases[1] = {nullptr};
  char buffer[kServiceBufferBytes] = {};
  ::servent system{};
} serviceStorage;

char dottedAddress[kDottedAddressCapacity] = {};

}  // namespace

// --- The socket library -----------------------------------------------------

int WSAStartup(WORD versionRequested, WSADATA* data) {
  // Version 1.0 is asked as 0x0001, 1.1 as 0x0101: low byte major, high minor.
  int major = versionRequested & 0xFF;
  int minor = (versionRequested >> 8) & 0xFF;
  if (major == 0) return WSAVERNOTSUPPORTED;
  if (data == nullptr) return WSAEFAULT;
  StartOnce();
  // The loop starts here too, so the close signals are blocked before any
  // toolkit thread exists.
  if (!reactor::EnsureStarted()) return WSASYSNOTREADY;
  *data = WSADATA{};
  data->wVersion = (major == 1 && minor == 0) ? WORD{0x0001} : WORD{0x0101};
  data->wHighVersion = 0x0101;
  return 0;
}

int WSACleanup() {
  std::vector<SOCKET> open;
  open.reserve(Sockets().size());
  for (const auto& [id, entry] : Sockets()) open.push_back(id);
  for (SOCKET id : open) CloseEntry(id);
  return 0;
}

int WSAGetLastError() { return lastError; }
void WSASetLastError(int code) { lastError = code; }

SOCKET socket(int family, int type, int protocol) {
  StartOnce();
  if (family != AF_INET) return (Fail(WSAEAFNOSUPPORT), INVALID_SOCKET);
  if (type != SOCK_STREAM) return (Fail(WSAESOCKTNOSUPPORT), INVALID_SOCKET);
  if (protocol != 0 && protocol != IPPROTO_TCP) return (Fail(WSAEPROTONOSUPPORT), INVALID_SOCKET);
  int descriptor = ::socket(kSystemInet, kSystemStream | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return (FailFromErrno(), INVALID_SOCKET);
  return AddSocket(descriptor);
}

int bind(SOCKET s, const sockaddr* address, int length) {
  SocketEntry* entry = Named(s);
  if (entry == nullptr) return SOCKET_ERROR;
  ::sockaddr_in system;
  if (!ToSystemAddress(address, length, &system)) return Fail(WSAEFAULT);
  if (system.sin_family != kSystemInet) return Fail(WSAEAFNOSUPPORT);
  // A listener may bind while connections it served wait in TIME_WAIT; a
  // second live listener on the port is still refused.
  int on = 1;
  ::setsockopt(entry->descriptor, kSystemSocketLevel, SO_REUSEADDR, &on, sizeof on);
  if (::bind(entry->descriptor, reinterpret_cast<::sockaddr*>(&system), sizeof system) != 0) {
    return FailFromErrno();
  }
  return 0;
}

int listen(SOCKET s, int /*backlog*/) {
  SocketEntry* entry = Named(s);
  if (entry == nullptr) return SOCKET_ERROR;
  // Whatever is asked, the system's maximum: a backlog of 5 was the most the
  // original socket library offered, and on Linux so short a queue drops
  // connections under any burst of clients. The kernel cuts the value to
  // net.core.somaxconn.
  if (::listen(entry->descriptor, 0x7FFFFFFF) != 0) return FailFromErrno();
  entry->listening = true;
  MarkDirty(s, *entry);
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* length) {
  SocketEntry* entry = Named(s);
  if (entry == nullptr) return INVALID_SOCKET;
  if (address != nullptr &&
      (length == nullptr || *length < static_cast<int>(sizeof(sockaddr_in)))) {
    return (Fail(WSAEFAULT), INVALID_SOCKET);
  }
  if (entry->listening && !entry->acceptSuspended && !entry->readArmed) {
    entry->readArmed = true;
    MarkDirty(s, *entry);
  }
  ::sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  int flags = SOCK_CLOEXEC | (entry->registered ? SOCK_NONBLOCK : 0);
  int descriptor =
      accept4(entry->descriptor, reinterpret_cast<::sockaddr*>(&peer), &peerLength, flags);
  if (descriptor < 0) {
    int error = errno;
    if ((error == EMFILE || error == ENFILE) && entry->registered && !entry->acceptSuspended) {
      // Out of descriptors but the reserve: stop watching the listener (the
      // connection waits in the backlog) until one is freed.
      entry->acceptSuspended = true;
      ++suspendedListeners;
      MarkDirty(s, *entry);
      descriptors::NoteListenerSuspended();
    }
    return (Fail(CodeFor(error)), INVALID_SOCKET);
  }
  // Copy what the new entry inherits before the table may grow.
  SocketEntry inherited = *entry;
  SOCKET id = AddSocket(descriptor);
  if (inherited.registered) {
    SocketEntry& client = *Find(id);
    client.registered = true;
    client.window = inherited.window;
    client.message = inherited.message;
    client.events = inherited.events;
    // Joins the epoll set at the loop's next wait, not at once: the caller
    // usually holds it out first (NamePeerAsync), which then costs nothing.
    client.dirty = true;
    dirtyIds.push_back(id);
  }
  FromSystemAddress(peer, address, length);
  return id;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  SocketEntry* entry = Named(s);
  if (entry == nullptr) return SOCKET_ERROR;
  if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT);
  if (!entry->readArmed || entry->hangupWithData) {
    entry->readArmed = true;
    entry->hangupWithData = false;
    MarkDirty(s, *entry);
  }
  ssize_t n = ::recv(entry->descriptor, buffer, static_cast<std::size_t>(length), flags & MSG_PEEK);
  if (n < 0) return FailFromErrno();
  if (n == 0 && length > 0) {
    entry->endOfStream = true;
    MarkDirty(s, *entry);
  }
  return static_cast<int>(n);
}

int send(SOCKET s, const char* buffer, int length, int /*flags*/) {
  SocketEntry* entry = Named(s);
  if (entry == nullptr) return SOCKET_ERROR;
  if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT);
  ssize_t n = ::send(entry->descriptor, buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  int error = errno;
  bool blocked = n < 0 ? (error == EAGAIN || error == EWOULDBLOCK) : n < length;
  if (blocked && !entry->writeWatched) {
    entry->writeWatched = true;
    MarkDirty(s, *entry);
  }
  if (n < 0) return Fail(CodeFor(error));
  if (n > 0) RecordIo(IoEvent::kSend, s);
  return static_cast<int>(n);
}

int closesocket(SOCKET s) {
  if (Named(s) == nullptr) return SOCKET_ERROR;
  CloseEntry(s);
  return 0;
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
  SocketEntry* entry = Named(s);
  if (entry == nullptr) return SOCKET_ERROR;
  if (value == nullptr || length == nullptr || *length < static_cast<int>(sizeof(int))) {
    return Fail(WSAEFAULT);
  }
  int systemLevel, systemName;
  if (!SystemOption(level, name, &systemLevel, &systemName)) return Fail(WSAENOPROTOOPT);
  int result = 0;
  socklen_t resultLength = sizeof result;
  // SO_RCVBUF gives what Linux reports: twice the size that was set, the
  // kernel's own bookkeeping included.
  if (::getsockopt(entry->descriptor, systemLevel, systemName, &result, &resultLength) != 0) {
    return FailFromErrno();
  }
  std::memcpy(value, &result, sizeof result);
  *length = sizeof result;
  return 0;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  SocketEntry* entry = Named(s);
  if (entry == nullptr) return SOCKET_ERROR;
  if (value == nullptr || length < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
  int systemLevel, systemName;
  if (!SystemOption(level, name, &systemLevel, &systemName)) return Fail(WSAENOPROTOOPT);
  int option;
  std::memcpy(&option, value, sizeof option);
  if (::setsockopt(entry->descriptor, systemLevel, systemName, &option, sizeof option) != 0) {
    // Linux lets only privileged users set SO_DEBUG; the original platform
    // always did, so a refusal is no failure and records nothing.
    if (systemName == kSystemDebug && systemLevel == kSystemSocketLevel &&
        (errno == EACCES || errno == EPERM)) {
      return 0;
    }
    return FailFromErrno();
  }
  return 0;
}

int gethostname(char* name, int length) {
  if (name == nullptr || length <= 0) return Fail(WSAEFAULT);
  char full[kHostNameCapacity] = {};
  if (::gethostname(full, sizeof full - 1) != 0) return FailFromErrno();
  if (std::strlen(full) >= static_cast<std::size_t>(length)) return Fail(WSAEFAULT);
  std::strcpy(name, full);
  return 0;
}

hostent* gethostbyname(const char* name) {
  if (name == nullptr) return (Fail(WSAEFAULT), nullptr);
  addrinfo hints{};
  hints.ai_family = kSystemInet;
  hints.ai_socktype = kSystemStream;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  int result = getaddrinfo(name, nullptr, &hints, &found);
  if (result != 0) return (Fail(CodeForLookup(result)), nullptr);
  DWORD addresses[kHostAddressCapacity];
  std::size_t count = 0;
  for (addrinfo* a = found; a != nullptr && count < kHostAddressCapacity; a = a->ai_next) {
    addresses[count++] = reinterpret_cast<::sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
  }
  const char* official = found->ai_canonname != nullptr ? found->ai_canonname : name;
  hostent* entry = byNameStorage.Fill(official, addresses, count);
  freeaddrinfo(found);
  return entry;
}

hostent* gethostbyaddr(const char* address, int length, int type) {
  // Every failure here is "no name for that address": WSANO_DATA, which the
  // error table passes over.
  if (address == nullptr || length != 4 || type != AF_INET) return (Fail(WSANO_DATA), nullptr);
  ::sockaddr_in system{};
  system.sin_family = kSystemInet;
  std::memcpy(&system.sin_addr.s_addr, address, 4);
  char name[kHostNameCapacity] = {};
  if (getnameinfo(reinterpret_cast<::sockaddr*>(&system), sizeof system, name, sizeof name, nullptr,
                  0, NI_NAMEREQD) != 0) {
    return (Fail(WSANO_DATA), nullptr);
  }
  DWORD networkAddress = system.sin_addr.s_addr;
  return byAddressStorage.Fill(name, &networkAddress, 1);
}

servent* getservbyname(const char* name, const char* protocol) {
  if (name == nullptr) return (Fail(WSAEFAULT), nullptr);
  ::servent* found = nullptr;
  if (getservbyname_r(name, protocol, &serviceStorage.system, serviceStorage.buffer,
                      sizeof serviceStorage.buffer, &found) != 0 ||
      found == nullptr) {
    return (Fail(WSANO_DATA), nullptr);
  }
  serviceStorage.entry.s_name = found->s_name;
  serviceStorage.entry.s_aliases = serviceStorage.aliases;
  serviceStorage.entry.s_port = static_cast<std::int16_t>(found->s_port);
  serviceStorage.entry.s_proto = found->s_proto;
  return &serviceStorage.entry;
}

char* inet_ntoa(in_addr address) {
  ::in_addr system{};
  system.s_addr = address.s_addr;
  ::inet_ntop(kSystemInet, &system, dottedAddress, sizeof dottedAddress);
  return dottedAddress;
}

WORD htons(WORD value) { return ::htons(value); }
WORD ntohs(WORD value) { return ::ntohs(value); }
DWORD htonl(DWORD value) { return ::htonl(value); }

int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events) {
  SocketEntry* entry = Named(s);
  if (entry == nullptr) return SOCKET_ERROR;
  if (!reactor::EnsureStarted()) return Fail(WSAENOBUFS);
  int flags = fcntl(entry->descriptor, F_GETFL);
  if (flags < 0 || fcntl(entry->descriptor, F_SETFL, flags | O_NONBLOCK) != 0)
    return FailFromErrno();
  entry->registered = events != 0 && window != 0;
  entry->window = window;
  entry->message = message;
  entry->events = events;
  entry->readArmed = true;
  entry->closeDelivered = false;
  entry->pending = 0;
  MarkDirty(s, *entry);
  return 0;
}

void SetReadPaused(SOCKET s, bool paused) {
  SocketEntry* entry = Find(s);
  if (entry == nullptr || entry->readPaused == paused) return;
  entry->readPaused = paused;
  // Resuming watches for reading again whether or not recv came between.
  if (!paused) {
    entry->readArmed = true;
    entry->hangupWithData = false;
  }
  MarkDirty(s, *entry);
}

int NamePeerAsync(SOCKET s, in_addr address) {
  SocketEntry* entry = Named(s);
  if (entry == nullptr) return SOCKET_ERROR;
  if (!entry->registered || entry->listening || entry->naming) return Fail(WSAEINVAL);
  entry->naming = true;
  entry->nameHeld = true;
  MarkDirty(s, *entry);
  // A look-up the pool cannot take counts as not found, at once.
  if (!peer_lookup::Submit(s, address.s_addr)) peer_lookup::NotePeerNamed(s);
  return 0;
}

bool TakePeerName(SOCKET s, char* name, int capacity) {
  if (name == nullptr || capacity <= 0) return false;
  name[0] = '\0';
  SocketEntry* entry = Find(s);
  if (entry == nullptr || !entry->nameHeld) return false;
  entry->nameHeld = false;
  return peer_lookup::TakeName(s, name, static_cast<std::size_t>(capacity));
}

SOCKET AdoptDescriptor(int descriptor) {
  StartOnce();
  if (descriptor < 0) return (Fail(WSAENOTSOCK), INVALID_SOCKET);
  return AddSocket(descriptor);
}

int DescriptorOf(SOCKET s) {
  SocketEntry* entry = Find(s);
  return entry == nullptr ? -1 : entry->descriptor;
}

// --- What the rest of the layer asks of the sockets ---------------------------

namespace descriptors {

bool ResumeSuspendedListeners() {
  if (suspendedListeners == 0) return false;
  for (auto& [id, entry] : Sockets()) {
    if (!entry.acceptSuspended) continue;
    entry.acceptSuspended = false;
    entry.readArmed = true;
    MarkDirty(id, entry);
  }
  suspendedListeners = 0;
  return true;
}

}  // namespace descriptors

namespace peer_lookup {

void NotePeerNamed(SOCKET id) {
  SocketEntry* entry = Find(id);
  if (entry == nullptr || !entry->naming) return;
  entry->pending |= FD_NAMED;
  PushReady(id, *entry);
}

}  // namespace peer_lookup

// --- What the loop asks of the sockets ----------------------------------------

namespace reactor {

void FlushSocketInterest() {
  // ApplyInterest never adds to the list, so the loop ends.
  for (SOCKET id : dirtyIds) {
    if (SocketEntry* entry = Find(id)) ApplyInterest(id, *entry);
  }
  dirtyIds.clear();
}

void NoteSocketReady(SOCKET id, std::uint32_t epollEvents) {
  SocketEntry* entry = Find(id);
  if (entry == nullptr || !entry->registered || entry->closeDelivered) return;
  bool readable = (epollEvents & EPOLLIN) != 0;
  if ((epollEvents & EPOLLHUP) && !(epollEvents & EPOLLERR) && !readable && !entry->listening) {
    int waiting = 0;
    if (ioctl(entry->descriptor, FIONREAD, &waiting) == 0 && waiting > 0) {
      entry->hangupWithData = true;
      MarkDirty(id, *entry);
      return;
    }
  }
  if ((epollEvents & EPOLLERR) || ((epollEvents & EPOLLHUP) && !readable)) {
    entry->pending = FD_CLOSE;
  } else {
    if (readable) entry->pending |= entry->listening ? FD_ACCEPT : FD_READ;
    if (epollEvents & EPOLLOUT) entry->pending |= FD_WRITE;
  }
  if (entry->pending != 0) PushReady(id, *entry);
}

namespace {

// FD_NAMED's error: whether the peer reset or hung up while it was being
// named (poll looks without consuming: the FD_CLOSE still follows).
WORD PeerGoneError(int descriptor) {
  pollfd probe{descriptor, POLLIN, 0};
  if (::poll(&probe, 1, 0) == 1 && (probe.revents & (POLLERR | POLLHUP)) != 0) {
    return static_cast<WORD>(WSAECONNRESET);
  }
  return 0;
}

// Takes one event of the entry that may still be delivered now, 0 when none.
long TakeEvent(SOCKET id, SocketEntry& entry) {
  while (entry.pending != 0) {
    long event = 0;
    for (long bit : {FD_NAMED, FD_CLOSE, FD_ACCEPT, FD_READ, FD_WRITE}) {
      if (entry.pending & bit) {
        event = bit;
        break;
      }
    }
    entry.pending &= ~event;
    switch (event) {
      case FD_NAMED:
        // The socket joins the epoll set when this handler returns.
        entry.naming = false;
        MarkDirty(id, entry);
        return FD_NAMED;
      case FD_CLOSE:
        entry.pending = 0;
        entry.closeDelivered = true;
        MarkDirty(id, entry);
        if (entry.events & FD_CLOSE) return FD_CLOSE;
        break;
      case FD_ACCEPT:
        if (entry.acceptSuspended) break;
        entry.readArmed = false;
        MarkDirty(id, entry);
        return FD_ACCEPT;
      case FD_READ:
        // A pause or end of stream since the readiness was seen: stale.
        if (entry.readPaused || entry.endOfStream) break;
        entry.readArmed = false;
        MarkDirty(id, entry);
        return FD_READ;
      case FD_WRITE:
        if (!entry.writeWatched) break;
        entry.writeWatched = false;
        MarkDirty(id, entry);
        return FD_WRITE;
    }
  }
  return 0;
}

}  // namespace

bool TakeSocketMessage(MSG* message) {
  // Each queued id is looked at once: a guarded one goes back to wait.
  for (std::size_t looked = readyCount; looked > 0; --looked) {
    SOCKET id = PopReady();
    SocketEntry* entry = Find(id);
    if (entry == nullptr) continue;
    entry->queued = false;
    if (Guarded(*entry)) {
      PushReady(id, *entry);
      continue;
    }
    justTaken = id;
    long event = TakeEvent(id, *entry);
    if (entry->pending != 0) PushReady(id, *entry);
    if (event == 0) continue;
    const WORD error = event == FD_NAMED ? PeerGoneError(entry->descriptor) : WORD{0};
    *message = MSG{entry->window, entry->message, id, MAKELONG(static_cast<WORD>(event), error)};
    return true;
  }
  return false;
}

bool HasSocketMessage() {
  for (std::size_t i = 0; i < readyCount; ++i) {
    const SocketEntry* entry = Find(readyRing[(readyHead + i) % readyRing.size()]);
    if (entry != nullptr && !Guarded(*entry) && entry->pending != 0) return true;
  }
  return false;
}

SOCKET BeginSocketDispatch(const MSG& message) {
  if (message.wParam == 0 || message.wParam > 0xFFFFFFFFu) return 0;
  SOCKET id = static_cast<SOCKET>(message.wParam);
  SocketEntry* entry = Find(id);
  if (entry == nullptr || !entry->registered || entry->window != message.hwnd ||
      entry->message != message.message) {
    return 0;
  }
  if (justTaken == id) justTaken = 0;
  if (entry->handlersRunning++ == 0) MarkDirty(id, *entry);
  return id;
}

void EndSocketDispatch(SOCKET dispatched) {
  if (dispatched == 0) return;
  // Looked up again: the handler, or a nested one, may have closed it.
  SocketEntry* entry = Find(dispatched);
  if (entry == nullptr) return;
  if (--entry->handlersRunning == 0) ApplyInterest(dispatched, *entry);
}

}  // namespace reactor
}  // namespace platform
