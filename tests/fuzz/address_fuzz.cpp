// libFuzzer target: the arguments of the sender commands and of RCPT, through
// HandleCommand (and ParseAddressArgument directly), against a reference
// written from the rules of the dialogue rather than from the code.
//
// Input: byte 0 chooses the situation (below), the rest is the argument as
// the pump hands it over: the text behind the command word and its blank,
// with no CR, LF or NUL in it (the line reader ends a line there; such bytes
// are dropped here). The argument is copied into a block of exactly its size,
// so a read or write one past its end is caught.
//
// Checked beyond the sanitizers: the one reply line, byte for byte; the
// stored sender or recipient (at most 127 characters); the option bits; and
// that the path returned lies inside the argument.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/commands.h"
#include "engine/connection.h"
#include "engine/globals.h"
#include "platform/sockets.h"
#include "platform/text.h"
#include "support/loopback.h"

namespace {

constexpr std::uint8_t kExtendedHello = 0x01;  // EHLO came first
constexpr std::uint8_t kHaveSender = 0x02;     // a sender was accepted before
constexpr std::uint8_t kLowerCase = 0x04;      // lower-cased, as the pump does
constexpr int kCommandShift = 3;               // bits 3-5: which command
constexpr std::uint8_t kFinished = 0x40;       // a message was finished (an 8BITMIME one)
constexpr int kQuiet = 99;                     // no log line is wanted here
constexpr std::size_t kPathLimit = 127;

const int kCommands[] = {CMD_MAIL, CMD_SEND, CMD_SAML, CMD_SOML, CMD_RCPT, CMD_RCPT, 0, 1};
// 0 and 1 above: ParseAddressArgument alone, with "from" or with "to".

Connection* connection;
int peer = -1;

[[noreturn]] void Fail(const char* what, const std::string& expected, const std::string& actual) {
  std::fprintf(stderr, "%s\n  expected: [%s]\n  actual:   [%s]\n", what, expected.c_str(),
               actual.c_str());
  std::abort();
}

void Prepare() {
  platform::WSADATA data;
  platform::WSAStartup(0x0101, &data);
  logThreshold = kQuiet;
  std::snprintf(localHostName, HOST_NAME_SIZE, "%s", "tavrin.fuzz");
  int ends[2];
  testsupport::MakeSocketPair(ends, 0);
  connection = ConnectionCreate(platform::AdoptDescriptor(ends[0]));
  if (connection == nullptr) std::abort();
  std::snprintf(connection->peerName, PEER_NAME_SIZE, "%s", "client.fuzz");
  peer = ends[1];
}

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

bool SameText(const std::string& a, const char* b) {
  return platform::lstrcmpiA(a.c_str(), b) == 0;
}

std::size_t SkipBlanksAndTabs(const std::string& text, std::size_t at) {
  while (at < text.size() && IsBlankOrTab(text[at])) ++at;
  return at;
}

// "keyword:" with blanks and tabs around the keyword; false for a syntax
// error. `pathAt` is where the path begins in the argument.
bool ReferenceParse(const std::string& argument, const char* keyword, std::size_t* pathAt) {
  std::size_t word = SkipBlanksAndTabs(argument, 0);
  std::size_t wordEnd = word;
  while (wordEnd < argument.size() && !IsBlankOrTab(argument[wordEnd]) &&
         argument[wordEnd] != ':') {
    ++wordEnd;
  }
  std::size_t colon = SkipBlanksAndTabs(argument, wordEnd);
  if (colon == argument.size() || argument[colon] != ':') return false;
  if (!SameText(argument.substr(word, wordEnd - word), keyword)) return false;
  *pathAt = SkipBlanksAndTabs(argument, colon + 1);
  return true;
}

// The first parameter behind the path's ">" (blanks only, not tabs): the
// path ends at the ">" when a blank follows it; true for BODY=8BITMIME.
bool ReferenceBody(std::string* path) {
  std::size_t close = path->find('>');
  if (close == std::string::npos || close + 1 >= path->size() || (*path)[close + 1] != ' ') {
    return false;
  }
  std::string rest = path->substr(close + 1);
  path->resize(close + 1);
  std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string::npos) return false;
  rest = rest.substr(start);
  std::size_t equals = rest.find('=');
  if (equals == std::string::npos) return false;
  if (!SameText(rest.substr(0, equals), "body")) return false;
  std::string value = rest.substr(equals + 1);
  std::size_t blank = value.find(' ');
  if (blank != std::string::npos) value.resize(blank);
  return !value.empty() && SameText(value, "8bitmime");
}

struct Expected {
  std::string reply;
  std::string sender;
  std::string recipient;
  int haveSender;
  int options;
  int mailCommand;
};

// The state before the command: a sender (when hadSender), an EHLO (when
// extended) and, when finished, a recipient and a finished 8BITMIME message,
// whose transaction the next sender command ends before it runs.
Expected Reference(int command, const std::string& argument, bool extended, bool hadSender,
                   bool finished, const std::string& oldSender, const std::string& oldRecipient) {
  const bool fresh = finished && command != CMD_RCPT;
  if (fresh) hadSender = false;
  Expected e{
      "",
      fresh ? std::string() : oldSender,
      fresh ? std::string() : oldRecipient,
      hadSender ? 1 : 0,
      (extended ? OPTION_EXTENDED_HELLO : 0) | (finished && !fresh ? OPTION_EIGHT_BIT_BODY : 0),
      command == CMD_RCPT ? 0 : command};
  if (command != CMD_RCPT && hadSender) {
    e.reply = "503 Sender already specified\r\n";
    return e;
  }
  if (argument.empty()) {
    e.reply = "500 Command unrecognized.\r\n";
    return e;
  }
  std::size_t pathAt = 0;
  if (!ReferenceParse(argument, command == CMD_RCPT ? "to" : "from", &pathAt)) {
    e.reply = "501 Syntax Error\r\n";
    return e;
  }
  std::string path = argument.substr(pathAt).substr(0, kPathLimit);
  if (command == CMD_RCPT) {
    e.recipient = path;
    e.reply = "250 " + path + " Recipient Ok\r\n";
    return e;
  }
  e.haveSender = 1;
  bool eightBit = extended && ReferenceBody(&path);
  if (eightBit) e.options |= OPTION_EIGHT_BIT_BODY;
  e.sender = path;
  e.reply = "250 " + path + (eightBit ? " Sender and 8BITMIME Ok.\r\n" : " Sender Ok\r\n");
  return e;
}

void ResetConnection(bool extended, bool hadSender, bool finished) {
  connection->haveSender = hadSender ? 1 : 0;
  std::snprintf(connection->sender, PATH_TEXT_SIZE, "%s", hadSender ? "<before>" : "");
  std::snprintf(connection->recipient, PATH_TEXT_SIZE, "%s", finished ? "<to-before>" : "");
  connection->options = extended ? OPTION_EXTENDED_HELLO : 0;
  if (finished) connection->options |= OPTION_EIGHT_BIT_BODY;
  connection->messageFinished = finished ? 1 : 0;
  connection->mailCommand = 0;
}

void CheckDirectParse(int which, std::vector<char>& block, const std::string& argument) {
  const char* keyword = which == 0 ? "from" : "to";
  char* path = ParseAddressArgument(connection, block.data(), keyword);
  std::string reply = testsupport::ReadAvailable(peer);
  std::size_t pathAt = 0;
  bool ok = ReferenceParse(argument, keyword, &pathAt);
  if (!ok) {
    if (path != nullptr) Fail("a syntax error gave a path", "none", path);
    if (reply != "501 Syntax Error\r\n") Fail("syntax error reply", "501 Syntax Error", reply);
    return;
  }
  if (path == nullptr) Fail("a good argument gave none", argument.substr(pathAt), reply);
  if (path < block.data() || path > block.data() + argument.size()) {
    Fail("the path lies outside the argument", argument, path);
  }
  if (!reply.empty()) Fail("a good argument was answered", "", reply);
  if (std::string(path) != argument.substr(pathAt)) Fail("path", argument.substr(pathAt), path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Prepare();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  std::string argument;
  for (std::size_t i = 1; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c != '\r' && c != '\n' && c != '\0') argument.push_back(c);
  }
  if (mode & kLowerCase) platform::CharLowerA(argument.data());
  std::vector<char> block(argument.begin(), argument.end());
  block.push_back('\0');
  block.shrink_to_fit();

  const bool extended = (mode & kExtendedHello) != 0;
  const bool hadSender = (mode & kHaveSender) != 0;
  const bool finished = (mode & kFinished) != 0;
  const int command = kCommands[(mode >> kCommandShift) & 7];
  ResetConnection(extended, hadSender, finished);
  if (command == 0 || command == 1) {
    CheckDirectParse(command, block, argument);
    return 0;
  }

  Expected e = Reference(command, argument, extended, hadSender, finished, connection->sender,
                         connection->recipient);
  HandleCommand(connection, command, block.data());
  std::string reply = testsupport::ReadAvailable(peer);
  if (reply != e.reply) Fail("reply", e.reply, reply);
  if (connection->sender[PATH_TEXT_SIZE - 1] != '\0' ||
      connection->recipient[PATH_TEXT_SIZE - 1] != '\0') {
    Fail("a path field is not terminated", "", "");
  }
  if (e.sender != connection->sender) Fail("sender", e.sender, connection->sender);
  if (e.recipient != connection->recipient) Fail("recipient", e.recipient, connection->recipient);
  if (e.haveSender != connection->haveSender) Fail("haveSender", "", "");
  if (e.options != connection->options) {
    Fail("options", std::to_string(e.options), std::to_string(connection->options));
  }
  if (command != CMD_RCPT && e.mailCommand != connection->mailCommand) Fail("mailCommand", "", "");
  if (command != CMD_RCPT && connection->messageFinished != 0) Fail("messageFinished", "0", "1");
  return 0;
}
