#include <gtest/gtest.h>

#include <string>

#include "engine/catalogue.h"
#include "net/socket_errors.h"
#include "platform/sockets.h"
#include "support/console_operator.h"
#include "support/golden_texts.h"

using namespace testsupport;

namespace {

struct Row {
  int code;
  int textId;  // the text the operator must see, from the golden copy
};

// Every reported code with the number of the text the operator must see.
const Row kReported[] = {
    {10093, 400}, {10050, 401}, {10051, 402}, {10052, 403}, {10053, 404}, {10054, 405},
    {10013, 406}, {10048, 408}, {10049, 407}, {10037, 409}, {10039, 410}, {10040, 411},
    {10009, 412}, {10014, 413}, {10004, 414}, {10036, 415}, {10047, 416}, {10022, 417},
    {10024, 418}, {10055, 419}, {10056, 420}, {10058, 422}, {10059, 423}, {10060, 424},
    {10061, 425}, {10062, 426}, {10063, 427}, {10064, 428}, {10065, 429}, {10091, 430},
    {10092, 431}, {11001, 432}, {11002, 433}, {11003, 434}, {10038, 436}, {10041, 437},
    {10042, 438}, {10043, 439}, {10045, 440}, {10046, 441},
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
    ASSERT_STRNE(GoldenText(row.textId), "") << "the golden copy has text " << row.textId;
    EXPECT_TRUE(EndsWith(LogLine(before), GoldenText(row.textId))) << LogLine(before);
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
      EXPECT_STREQ(text, GoldenText(row.textId));
      found = true;
    }
    EXPECT_TRUE(found) << row.code;
  }
}
