#include <gtest/gtest.h>

#include <string>

#include "engine/catalogue.h"
#include "net/socket_errors.h"
#include "platform/sockets.h"
#include "support/console_operator.h"

using namespace test_support;

namespace {

struct Row {
  int code;
  const char* text;
};

// Every reported code with the text the operator must see, as shown.
const Row kReported[] = {
    {10093, "WSANOTINITIALISED: Windows Sockets API not initialized!"},
    {10050, "WSAENETDOWN: WinSock says the network is down!"},
    {10051, "WSAENETUNREACH: Network unreachable"},
    {10052, "WSANETRESET: Network reset!"},
    {10053, "WSAECONNABORTED: Connection aborted!"},
    {10054, "WSAECONNRESET: Connection reset?"},
    {10013, "WSAEACCES: Access error!"},
    {10048, "WSAEADDRINUSE: Something else is already using the SMTP port!"},
    {10049, "WSAEADDRNOTAVAIL: Address not available"},
    {10037, "WSAEALREADY: Already used/in use?"},
    {10039, "WSAEDESTADDRREQ: Destination address request"},
    {10040, "WSAEMSGSIZE: Message Size"},
    {10009, "WSAEBADF: Bad file?"},
    {10014, "WSAEFAULT: Fault Error!"},
    {10004, "WSAEINTR: Interrupt Error!"},
    {10036, "WSAEINPROGRESS: Something is blocking!"},
    {10047, "WSAEAFNOSUPPORT: AF Not supported?"},
    {10022, "WSAEINVAL: Invalid parameter"},
    {10024, "WSAEMFILE: Out of file handles?"},
    {10055, "WSAENOBUFS: No more buffers left"},
    {10056, "WSAEICONN: You are already connected"},
    {10058, "WSAESHUTDOWN: WinSock Shutdown iminent?"},
    {10059, "WSAETOOMANYREFS: Too many references"},
    {10060, "WSAETIMEDOUT: Timed out!"},
    {10061, "WSAECONNREFUSED: Connection refused?"},
    {10062, "WSAELOOP: Loop?!?"},
    {10063, "WSAENAMETOOLONG: Name too long?"},
    {10064, "WSAEHOSTDOWN: Host down?"},
    {10065, "WSAEHOSTUNREACH: Host unreachable?"},
    {10091, "WSASYSNOTREADY: System not ready"},
    {10092, "WSAVERNOTSUPPORTED: Version not supported"},
    {11001, "WSAHOST_NOT_FOUND: Host not found"},
    {11002, "WSATRY_AGAIN: Try, try again"},
    {11003, "WSANO_RECOVERY: Can't recover"},
    {10038, "WSAENOTSOCK: Parameter was not a valid socket!"},
    {10041, "WSAEPROTOTYPE: Bad protocol type?"},
    {10042, "WSAENOPROTOOPT: No protocol option?"},
    {10043, "WSAEPROTONOSUPPORT: Protocol not supported"},
    {10045, "WSAEOPNOTSUPP: Operation not supported"},
    {10046, "WSAEPFNOSUPPORT: Protocol family not supported?"},
};

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// The console window counts as minimized, so each alert is one log line.
TEST(ReportSocketError, EachReportedCodeShowsItsText) {
  ConsoleServer server;
  for (const Row& row : kReported) {
    SCOPED_TRACE(row.code);
    const int before = LogCount();
    platform::WSASetLastError(row.code);
    ReportSocketError();
    ASSERT_EQ(LogCount(), before + 1);
    EXPECT_TRUE(EndsWith(LogLine(before), row.text)) << LogLine(before);
  }
}

TEST(ReportSocketError, IgnoredAndUnknownCodesShowNothing) {
  ConsoleServer server;
  for (const int code : {10035, 10057, 11004, 10044, 0, 12345, -1}) {
    SCOPED_TRACE(code);
    const int before = LogCount();
    platform::WSASetLastError(code);
    ReportSocketError();
    EXPECT_EQ(LogCount(), before) << LogSince(before);
  }
}

// The table holds 43 rows and its end; each row's text is the catalogue's.
TEST(SocketErrorTable, RowsAndEnd) {
  int rows = 0;
  while (SocketErrorTable[rows].code != 0) ++rows;
  EXPECT_EQ(rows, 43);
  EXPECT_EQ(SocketErrorTable[rows].textId, 443);
  for (const Row& row : kReported) {
    bool found = false;
    for (int i = 0; i < rows; ++i) {
      if (SocketErrorTable[i].code != row.code) continue;
      char text[128];
      LoadText(SocketErrorTable[i].textId, text, sizeof text);
      EXPECT_STREQ(text, row.text);
      found = true;
    }
    EXPECT_TRUE(found) << row.code;
  }
}
