#include "engine/reply.h"

#include <charconv>
#include <cstring>

#include "engine/catalogue.h"
#include "engine/connection.h"
#include "engine/event_log.h"

namespace {

constexpr int CODE_TEXT_SIZE = 12;    // a reply code in decimal
constexpr int FORMAT_TEXT_SIZE = 16;  // the two reply line forms

// A reply line: the code, the separator form `formatId`, the piece.
void SendReplyLine(Connection* connection, int formatId, const char* code, const char* piece,
                   char* line) {
  char format[FORMAT_TEXT_SIZE];
  if (LoadText(formatId, format, sizeof format) == 0) return;
  int length = ExpandText(line, REPLY_TEXT_SIZE, format, code, piece);
  QueueReplyLine(connection, line, length);
  LogEvent(LOG_LEVEL_DEBUG, TEXT_TRACE_OUT, line);
}

}  // namespace

void SendReply(Connection* connection, int replyCode, int textId, const char* a, const char* b,
               const char* c) {
  if (connection == nullptr || connection->closed) return;
  char text[REPLY_TEXT_SIZE];
  if (LoadText(textId, text, REPLY_TEXT_SIZE) == 0) return;
  char expansion[REPLY_TEXT_SIZE];
  int length = ExpandText(expansion, REPLY_EXPANSION_LIMIT + 1, text, a, b, c);

  char code[CODE_TEXT_SIZE];
  auto converted = std::to_chars(code, code + sizeof code - 1, replyCode);
  *converted.ptr = '\0';

  // Each piece followed by a line feed is a continuation line; the text
  // buffer, no longer needed, composes the lines.
  char* piece = expansion;
  char* end = expansion + length;
  for (;;) {
    auto* feed =
        static_cast<char*>(std::memchr(piece, '\n', static_cast<std::size_t>(end - piece)));
    if (feed == nullptr) break;
    *feed = '\0';
    SendReplyLine(connection, TEXT_REPLY_CONTINUED, code, piece, text);
    piece = feed + 1;
  }
  if (piece != end || length == 0) SendReplyLine(connection, TEXT_REPLY_LAST, code, piece, text);
}
