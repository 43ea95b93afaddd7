/*
 * Carries out one parsed command line: it picks a handler by command code, changes the
 * connection's envelope state and queues the reply. HandleCommand is the entry; the sender and
 * recipient commands go through ParseAddressArgument, which cuts the argument up in place, so the
 * path they store is copied out of the caller's buffer. A sender has to be accepted before DATA,
 * which opens a spool and switches the connection to message text. The connection record carries
 * all state between commands except quitRequested, which is global because QUIT closes the record.
 */
#include "engine/commands.h"

#include <cstring>

#include "engine/catalogue.h"
#include "engine/connection.h"
#include "engine/globals.h"
#include "engine/help.h"
#include "engine/reply.h"
#include "platform/text.h"
#include "store/spool.h"

// Rows are matched by word, so two words may share a code: "expn" gives 508 like "vrfy" and thus
// has the same reply and help text. The row without a word must stay last, since FindCommand stops
// there.
const CommandEntry CommandTable[] = {
    {"helo", CMD_HELO},   {"ehlo", CMD_EHLO},   {"verb", CMD_VERB},  {"onex", CMD_ONEX},
    {"mult", CMD_MULT},   {"mail", CMD_MAIL},   {"rcpt", CMD_RCPT},  {"data", CMD_DATA},
    {"rset", CMD_RSET},   {"vrfy", CMD_VRFY},   {"expn", CMD_VRFY},  {"help", CMD_HELP},
    {"noop", CMD_NOOP},   {"quit", CMD_QUIT},   {"tick", CMD_TICK},  {"turn", CMD_TURN},
    {"send", CMD_SEND},   {"saml", CMD_SAML},   {"soml", CMD_SOML},  {"xwin3", CMD_XWIN3},
    {"showq", CMD_SHOWQ}, {"debug", CMD_DEBUG}, {nullptr, CMD_NONE},
};

int quitRequested;

namespace {

constexpr char BLANK = ' ';
constexpr char TAB = '\t';
constexpr char COLON = ':';
constexpr char EQUALS = '=';
constexpr char PATH_CLOSE = '>';
// Longest path that still leaves room for its NUL in a PATH_TEXT_SIZE field.
constexpr int PATH_LIMIT = PATH_TEXT_SIZE - 1;
// The BODY parameter and the value of it that is accepted.
constexpr const char* BODY_KEYWORD = "body";
constexpr const char* EIGHT_BIT_VALUE = "8bitmime";
constexpr const char* SENDER_KEYWORD = "from";
constexpr const char* RECIPIENT_KEYWORD = "to";
constexpr const char* HELP_WORD = "help";

bool IsBlankOrTab(char c) { return c == BLANK || c == TAB; }

// The NUL is neither blank nor tab, so the scan cannot run past the end of the text.
char* SkipBlanksAndTabs(char* text) {
  while (IsBlankOrTab(*text)) ++text;
  return text;
}

// Shortens in place, so the path quoted in the reply is the same text that is stored.
void CutPath(char* path) {
  if (std::strlen(path) > static_cast<std::size_t>(PATH_LIMIT)) path[PATH_LIMIT] = '\0';
}

// HELO and EHLO: the three texts of one, by what the client called itself.
void Greet(Connection* connection, const char* argument, int ownNameText, int otherNameText,
           int anonymousText) {
  // Letter case is ignored because the argument arrives lower-cased, while peerName need not be.
  if (platform::lstrcmpiA(argument, connection->peerName) == 0) {
    SendReply(connection, 250, ownNameText, localHostName, argument);
  } else if (argument[0] != '\0') {
    SendReply(connection, 250, otherNameText, localHostName, connection->peerName, argument);
  } else {
    SendReply(connection, 250, anonymousText, localHostName, connection->peerName);
  }
}

// The first parameter behind the path's ">": true when it is BODY=8BITMIME.
// Whatever it is, the path ends at the ">" afterwards.
bool FindEightBitBody(char* path) {
  char* close = std::strchr(path, PATH_CLOSE);
  if (close == nullptr || close[1] != BLANK) return false;
  // With "<a@b> body=8bitmime" the blank becomes a NUL, leaving the path "<a@b>", the keyword
  // "body" and the value "8bitmime". With "<a@b> size=9 body=8bitmime" the keyword is "size", so
  // the answer is false.
  char* keyword = close + 1;
  while (*keyword == BLANK) *keyword++ = '\0';
  char* equals = std::strchr(keyword, EQUALS);
  if (equals == nullptr) return false;
  *equals = '\0';
  if (platform::lstrcmpiA(keyword, BODY_KEYWORD) != 0) return false;
  char* value = equals + 1;
  // Cuts off further parameters, which would otherwise make the comparison fail.
  char* blank = std::strchr(value, BLANK);
  if (blank != nullptr) *blank = '\0';
  return value[0] != '\0' && platform::lstrcmpiA(value, EIGHT_BIT_VALUE) == 0;
}

// A finished message ends its transaction: standard clients begin each
// message with a sender command and no RSET, so that command starts afresh.
// The EHLO greeting stays (BODY=8BITMIME goes on working); DATA without a
// new sender still sends a further message to the same paths.
void EndFinishedTransaction(Connection* connection) {
  if (!connection->messageFinished) return;
  connection->messageFinished = 0;
  connection->haveSender = 0;
  connection->sender[0] = '\0';
  connection->recipient[0] = '\0';
  connection->options &= ~OPTION_EIGHT_BIT_BODY;
}

// The finished transaction must be ended first: its haveSender is still set and would draw the 503
// meant for a second sender within one transaction.
void NameSender(Connection* connection, int commandCode, char* argument) {
  EndFinishedTransaction(connection);
  connection->mailCommand = commandCode;
  if (connection->haveSender) {
    SendReply(connection, 503, TEXT_SENDER_ALREADY);
    return;
  }
  if (argument[0] == '\0') {
    SendReply(connection, 500, TEXT_UNRECOGNIZED);
    return;
  }
  char* path = ParseAddressArgument(connection, argument, SENDER_KEYWORD);
  if (path == nullptr) return;
  // Set only once the path has parsed, so a sender command answered with 500 or 501 can simply be
  // sent again.
  connection->haveSender = 1;
  CutPath(path);
  // FindEightBitBody also cuts the path at its ">", and the && skips that call unless EHLO was
  // given.
  bool eightBit = (connection->options & OPTION_EXTENDED_HELLO) && FindEightBitBody(path);
  if (eightBit) {
    connection->options |= OPTION_EIGHT_BIT_BODY;
    SendReply(connection, 250, TEXT_SENDER_8BITMIME_OK, path);
  }
  platform::CopyText(connection->sender, PATH_TEXT_SIZE, path);
  if (!eightBit) SendReply(connection, 250, TEXT_SENDER_OK, path);
}

// The record has room for one recipient, so a further accepted command replaces the path before
// it.
void NameRecipient(Connection* connection, char* argument) {
  if (argument[0] == '\0') {
    SendReply(connection, 500, TEXT_UNRECOGNIZED);
    return;
  }
  char* path = ParseAddressArgument(connection, argument, RECIPIENT_KEYWORD);
  if (path == nullptr) return;
  CutPath(path);
  platform::CopyText(connection->recipient, PATH_TEXT_SIZE, path);
  SendReply(connection, 250, TEXT_RECIPIENT_OK, path);
}

// Clearing messageFinished while keeping haveSender is what lets a second DATA reuse the same
// paths.
void BeginMessage(Connection* connection) {
  connection->messageFinished = 0;
  if (!connection->haveSender) {
    SendReply(connection, 503, TEXT_NEED_MAIL);
    return;
  }
  char name[SPOOL_NAME_SIZE] = {};
  platform::HFILE spool = CreateSpool(name);
  // The input mode is still unchanged here and the paths are kept, so the client can try DATA
  // again.
  if (spool == platform::HFILE_ERROR) {
    SendReply(connection, REPLY_TRY_LATER, TEXT_NO_SPOOL);
    return;
  }
  name[SPOOL_NAME_SIZE - 1] = '\0';
  connection->inputMode = INPUT_MESSAGE_TEXT;
  connection->spoolFile = spool;
  std::memcpy(connection->spoolName, name, sizeof name);
  // The header goes into the new spool before the 354 invites the client to send its text.
  WriteEnvelopeHeader(connection, spool, connection->peerName, connection->sender,
                      connection->recipient);
  bool eightBit = (connection->options & OPTION_EIGHT_BIT_BODY) != 0;
  SendReply(connection, 354, eightBit ? TEXT_ENTER_8BITMIME : TEXT_ENTER_MAIL);
}

void Reset(Connection* connection) {
  connection->inputMode = INPUT_COMMANDS;
  // Drops the EHLO flag along with the 8-bit one, whereas EndFinishedTransaction clears the 8-bit
  // flag alone. After RSET, BODY= is looked for again only once a new EHLO has come.
  connection->options = 0;
  connection->haveSender = 0;
  connection->messageFinished = 0;
  connection->sender[0] = '\0';
  connection->recipient[0] = '\0';
  SendReply(connection, 250, TEXT_RESET_STATE);
}

// The topic's row, or for no topic or an unknown one HELP's own, which
// stands for the command list.
void Help(Connection* connection, const char* topic) {
  // An empty topic matches no row, so plain HELP takes the fallback below; that row exists as long
  // as the table keeps "help".
  const CommandEntry* row = FindCommand(topic);
  if (row == nullptr) row = FindCommand(HELP_WORD);
  SendHelp(connection, row->code, row->word);
}

// The reply must be queued before the close, which shuts the socket. The record may be freed by
// the close if nobody else retains it, so it is not touched afterwards.
void Quit(Connection* connection) {
  SendReply(connection, 221, TEXT_GOODBYE, localHostName);
  ConnectionClose(connection);
  quitRequested = 1;
}

}  // namespace

const CommandEntry* FindCommand(const char* word) {
  for (const CommandEntry* row = CommandTable; row->word != nullptr; ++row) {
    if (platform::lstrcmpA(word, row->word) == 0) return row;
  }
  return nullptr;
}

// The argument must be writable, since the address commands put NULs into it.
int HandleCommand(Connection* connection, int commandCode, char* argument) {
  switch (commandCode) {
    case CMD_HELO:
      Greet(connection, argument, TEXT_HELO_PEER_NAME, TEXT_HELO_OTHER_NAME, TEXT_HELO_ANONYMOUS);
      break;
    case CMD_EHLO:
      Greet(connection, argument, TEXT_EHLO_PEER_NAME, TEXT_EHLO_OTHER_NAME, TEXT_EHLO_ANONYMOUS);
      connection->options |= OPTION_EXTENDED_HELLO;
      break;
    case CMD_VERB:
      SendReply(connection, 200, TEXT_VERBOSE);
      break;
    case CMD_ONEX:
      SendReply(connection, 200, TEXT_ONE_TRANSACTION);
      break;
    case CMD_MULT:
    case CMD_TICK:
      SendReply(connection, 250, TEXT_OK);
      break;
    case CMD_MAIL:
    case CMD_SEND:
    case CMD_SAML:
    case CMD_SOML:
      // The code is passed on so that mailCommand records which of the four words opened the
      // transaction.
      NameSender(connection, commandCode, argument);
      break;
    case CMD_RCPT:
      NameRecipient(connection, argument);
      break;
    case CMD_DATA:
      BeginMessage(connection);
      break;
    case CMD_RSET:
      Reset(connection);
      break;
    case CMD_VRFY:
      SendReply(connection, 250, TEXT_NOT_YET);
      break;
    case CMD_NOOP:
      SendReply(connection, 200, TEXT_OK);
      break;
    case CMD_QUIT:
      Quit(connection);
      break;
    case CMD_SHOWQ:
      SendReply(connection, 200, TEXT_SHOWQ);
      break;
    case CMD_DEBUG:
      SendReply(connection, 200, TEXT_DEBUG);
      break;
    case CMD_HELP:
      Help(connection, argument);
      break;
    case CMD_XWIN3:
      SendReply(connection, 250, TEXT_XWIN3);
      break;
    default:  // TURN, and the code no word gives
      SendReply(connection, 500, TEXT_UNRECOGNIZED);
      break;
  }
  return 0;
}

// The result points into the argument and lives no longer than that buffer. For "from : <a@b>" the
// word ends at the blank, the colon is found behind it, and the path returned is "<a@b>".
char* ParseAddressArgument(Connection* connection, char* argument, const char* keyword) {
  char* word = SkipBlanksAndTabs(argument);
  char* wordEnd = word;
  while (*wordEnd != '\0' && !IsBlankOrTab(*wordEnd) && *wordEnd != COLON) ++wordEnd;
  char* colon = SkipBlanksAndTabs(wordEnd);
  // Has to be tested before the NUL is written: in "from:<a@b>" the word ends at the colon itself,
  // and the NUL overwrites it.
  if (*colon != COLON) {
    SendReply(connection, 501, TEXT_SYNTAX_ERROR);
    return nullptr;
  }
  *wordEnd = '\0';
  char* path = SkipBlanksAndTabs(colon + 1);
  if (platform::lstrcmpiA(word, keyword) != 0) {
    SendReply(connection, 501, TEXT_SYNTAX_ERROR);
    return nullptr;
  }
  return path;
}
