// Input, dispatch and replies.
//
// InputPump(connection) runs after every fill of the connection's receive
// ring: it cuts command lines (or message text lines, or 8BITMIME raw chunks)
// out of the ring, dispatches commands through CommandTable to HandleCommand,
// writes message text to the spool and, at the end of a message, has it
// delivered (DeliverSpool) or shown (ShowMessage). Returns 1 for none, else 0.
//
// SendReply(connection, replyCode, textId, a, b, c) is the one way of
// answering a client: the catalogue text expanded (at most 1023 characters),
// one reply line per line feed ("%d-%s" before more lines, "%d %s" last),
// each queued on the send ring and traced as "<%s".
//
// Re-entry: delivery can raise an alert whose box dispatches other events,
// another pump included, and can close this very connection. The pump keeps
// what it needs across such a call in locals and retains the record, so it
// never touches released memory or state a nested pump overwrote.
#pragma once

#include <cstdint>

struct Connection;

constexpr int LINE_BUFFER_SIZE = 2048;
constexpr int WORK_BUFFER_SIZE = 2048;
constexpr int REPLY_TEXT_SIZE = 2048;
constexpr int REPLY_EXPANSION_LIMIT = 1023;

// Command codes; each is also the number of the command's help text.
constexpr int CMD_HELO = 500;
constexpr int CMD_VERB = 501;
constexpr int CMD_ONEX = 502;
constexpr int CMD_MULT = 503;
constexpr int CMD_MAIL = 504;
constexpr int CMD_RCPT = 505;
constexpr int CMD_DATA = 506;
constexpr int CMD_RSET = 507;
constexpr int CMD_VRFY = 508;  // and EXPN
constexpr int CMD_NOOP = 509;
constexpr int CMD_QUIT = 510;
constexpr int CMD_TICK = 511;
constexpr int CMD_TURN = 512;
constexpr int CMD_SEND = 513;
constexpr int CMD_SAML = 514;
constexpr int CMD_SOML = 515;
constexpr int CMD_SHOWQ = 516;
constexpr int CMD_DEBUG = 517;
constexpr int CMD_NONE = 518;  // no word gives it
constexpr int CMD_HELP = 519;
constexpr int CMD_EHLO = 520;
constexpr int CMD_XWIN3 = 521;

struct CommandEntry {
  const char* word;     // lower case; none ends the table
  std::uint16_t code;
};
extern const CommandEntry CommandTable[];

extern char lineBuffer[LINE_BUFFER_SIZE];
extern char workBuffer[WORK_BUFFER_SIZE];
extern int quitRequested;

int InputPump(Connection* connection);
int ReadCommandLine(Connection* connection, char* buffer, int capacity);
int ReadRawData(Connection* connection, char* buffer, int capacity);
void SendReply(Connection* connection, int replyCode, int textId, const char* a = nullptr,
               const char* b = nullptr, const char* c = nullptr);
