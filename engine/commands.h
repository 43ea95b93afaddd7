// The command table and the command handlers of the SMTP dialogue.
//
// CommandTable: every command word (lower case) and its code, ended by a row
// without a word. Each code is also the number of the command's help text.
// FindCommand(word): the first row whose word equals `word` (letter case
// counting), or none.
// HandleCommand(connection, commandCode, argument): one command line, the
// argument lower-cased and untrimmed (never none), changed in place. Always 0.
// QUIT closes the record (after queueing 221) and sets quitRequested; its
// memory goes when the last user lets go (see connection.h), so the pump
// that dispatched QUIT may still test ConnectionIsClosed. Every other
// command leaves the record open, and none of them dispatches events.
// ParseAddressArgument(connection, argument, keyword): the path behind
// "keyword:" (blanks and tabs allowed around the keyword), or none after the
// 501 reply.
#pragma once

#include <cstdint>

struct Connection;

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
  const char* word;  // lower case; none ends the table
  std::uint16_t code;
};
extern const CommandEntry CommandTable[];

// Set by QUIT; the pump clears it before each dispatch and stops after one
// that set it.
extern int quitRequested;

const CommandEntry* FindCommand(const char* word);
int HandleCommand(Connection* connection, int commandCode, char* argument);
char* ParseAddressArgument(Connection* connection, char* argument, const char* keyword);
