// Stream sockets on IPv4 and readiness by window message.
//
// What callers rely on (the socket contract):
//  - SOCKET values are ids of ours: never 0, never reused during a run, mapped
//    to descriptors here. A call given an id that is not open fails with
//    WSAENOTSOCK. The socket calls work before WSAStartup too.
//  - No signal ever comes from a socket: sends use MSG_NOSIGNAL and SIGPIPE is
//    ignored from WSAStartup (or the first socket made) on.
//  - WSAGetLastError returns the code recorded by the last socket call that
//    failed, in the socket library's numbering (WSAEWOULDBLOCK 10035 ...),
//    from one written errno table (EPIPE and ECONNRESET are WSAECONNRESET,
//    EMFILE and ENFILE WSAEMFILE; an errno the table lacks is WSAEINVAL);
//    successful calls leave it alone. A failed gethostbyaddr records
//    WSANO_DATA; a failed gethostbyname WSAHOST_NOT_FOUND (or WSATRY_AGAIN,
//    WSANO_RECOVERY); a service getservbyname does not know WSANO_DATA; a
//    refused SO_DEBUG (Linux lets only privileged users set it) records
//    nothing and reports success.
//  - WSAStartup agrees version 1.1 (1.0 when 1.0 is asked; a major version of
//    0 is WSAVERNOTSUPPORTED) and raises the soft descriptor limit to the hard
//    one. WSACleanup closes and unregisters every socket still open; calling
//    it again is harmless.
//  - WSAAsyncSelect makes the socket non-blocking and registers it with the
//    loop (windowing.h); events 0 unregisters it. Sockets accepted from a
//    registered listener inherit its window, message and events and are
//    non-blocking too.
//  - Events, one per procedure call, never combined: an error or a hang-up
//    with nothing to read is FD_CLOSE, delivered once and without a read
//    first; readable data and an orderly end of stream are FD_READ until recv
//    returns 0; a waiting connection on a listener is FD_ACCEPT. After a send
//    that took fewer bytes than offered or would block, one FD_WRITE is
//    delivered when the socket can take more, then no more until the next
//    such send.
//  - Rationing, as on the original platform: after an FD_READ no other comes
//    until recv is called on the socket (after an FD_ACCEPT, until accept is
//    called), and none at all after recv returned 0. A handler that leaves an
//    event unserved therefore costs nothing and is not called again and again.
//  - What a handler may do to its own socket while it runs: anything,
//    closesocket included. Until it returns, its socket is not dispatched
//    again, not even by a nested loop (an alert's box); every other socket
//    is, and so is the listener (so new clients are accepted meanwhile). A
//    socket a nested handler closed is simply gone when the outer handler
//    looks again (WSAENOTSOCK); ids are never reused, so no other socket is
//    hit by mistake.
//  - SetReadPaused stops watching a socket for reading (its receive ring is
//    full) until it is resumed, which watches for reading again; a paused
//    socket is never mistaken for closed (a reset still gives FD_CLOSE). A
//    recv with length 0 returns 0 like the system's: never call it to mean
//    "read what fits in no room".
//  - A reserve of descriptors is held for deliveries (descriptor_reserve.h),
//    so accept runs out of descriptors that many early. accept that runs out
//    (WSAEMFILE) stops watching that listener; it is watched again whenever
//    a descriptor of this layer is closed (a socket or a file) and once a
//    second while it is out. The connections waiting meanwhile stay in the
//    system's backlog.
//  - The listener gets SO_REUSEADDR at bind, so it can bind again while old
//    connections wait in TIME_WAIT (a second live listener is still refused,
//    WSAEADDRINUSE); listen's backlog is raised to the system's maximum,
//    whatever is asked.
//  - SO_RCVBUF reads back what Linux reports, twice the size that was set.
//
// This header's constants share names with the system's socket macros
// (AF_INET, SOL_SOCKET, htons ...): a file that includes it includes no
// system socket header (tests reach plain sockets through tests/support).
#pragma once

#include "platform/types.h"

namespace platform {

constexpr int AF_INET = 2;
constexpr int SOCK_STREAM = 1;
constexpr int SOL_SOCKET = 0xFFFF;
constexpr int SO_DEBUG = 0x0001;
constexpr int SO_RCVBUF = 0x1002;
constexpr int SO_SNDBUF = 0x1001;
constexpr int IPPROTO_TCP = 6;
constexpr int TCP_NODELAY = 0x0001;
constexpr DWORD INADDR_ANY = 0;
constexpr int SOMAXCONN = 0x7FFFFFFF;

constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;
// Ours, not the socket library's: the look-up that NamePeerAsync started has
// ended.
constexpr long FD_NAMED = 0x4000;

// Error codes of the socket library, as the error table is keyed.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// 16 bytes: family, port (network order), address (network order), filler.
struct in_addr {
  DWORD s_addr = 0;
};
struct sockaddr_in {
  std::int16_t sin_family = 0;
  WORD sin_port = 0;
  in_addr sin_addr;
  char sin_zero[8] = {};
};
static_assert(sizeof(sockaddr_in) == 16, "a socket address is 16 bytes");
struct sockaddr {
  std::int16_t sa_family = 0;
  char sa_data[14] = {};
};

struct hostent {
  char* h_name = nullptr;
  char** h_aliases = nullptr;
  std::int16_t h_addrtype = 0;
  std::int16_t h_length = 0;
  char** h_addr_list = nullptr;
};
struct servent {
  char* s_name = nullptr;
  char** s_aliases = nullptr;
  std::int16_t s_port = 0;  // network byte order
  char* s_proto = nullptr;
};

struct WSADATA {
  WORD wVersion = 0;
  WORD wHighVersion = 0;
  char szDescription[257] = {};
  char szSystemStatus[129] = {};
};

int WSAStartup(WORD versionRequested, WSADATA* data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int code);

SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const sockaddr* address, int length);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* address, int* length);
int recv(SOCKET s, char* buffer, int length, int flags);
int send(SOCKET s, const char* buffer, int length, int flags);
int closesocket(SOCKET s);
int getsockopt(SOCKET s, int level, int name, char* value, int* length);
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int gethostname(char* name, int length);
// The entries returned live in storage of the layer until the next call of
// the same function.
hostent* gethostbyname(const char* name);
hostent* gethostbyaddr(const char* address, int length, int type);
servent* getservbyname(const char* name, const char* protocol);
char* inet_ntoa(in_addr address);
WORD htons(WORD value);
WORD ntohs(WORD value);
DWORD htonl(DWORD value);

int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events);

// The reverse look-up of an accepted client, off the loop (peer_lookup.h):
// NamePeerAsync(s, address) holds s out of the loop (no event of it at all)
// until the look-up of `address` ends (an answer, not found, or 5 s after the
// call; at most 64 wait, a further one counts as not found at once), then
// delivers one FD_NAMED for s, dispatched like its other events (its
// handler is not re-entered, a nested loop serves everyone else). The high
// 16 bits of that lParam are WSAECONNRESET when the peer reset or hung up
// meanwhile (its FD_CLOSE follows once the handler returns), else 0. Only
// for a registered client socket, once; SOCKET_ERROR (WSAEINVAL) otherwise.
// TakePeerName(s, name, capacity), in that handler: the resolver's name, cut
// to fit; false, name empty, when it has none (then the dotted address is
// the caller's to use). The name is given once.
int NamePeerAsync(SOCKET s, in_addr address);
bool TakePeerName(SOCKET s, char* name, int capacity);

// Pauses or resumes watching a registered socket for reading.
void SetReadPaused(SOCKET s, bool paused);

// For tests and tools: wraps an open descriptor (one end of a socketpair, a
// connected loopback socket) as a SOCKET id of ours; the id owns it.
SOCKET AdoptDescriptor(int descriptor);
// The descriptor behind an id, -1 when the id is not open.
int DescriptorOf(SOCKET s);

}  // namespace platform
