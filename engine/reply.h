// Replies to a client.
//
// SendReply(connection, replyCode, textId, a, b, c) is the one way of
// answering a client: the catalogue text expanded (at most 1023 characters),
// one reply line per line feed ("%d-%s" before more lines, "%d %s" last),
// each queued on the send ring and traced as "<%s". Nothing for none, for a
// closed record or for a number without text. Never dispatches events, so
// every tier that answers (the pump, the commands, HELP, delivery, the
// listener's greeting) may call it with the record in any state.
//
// LARGEST_REPLY_BYTES: the most one dispatched line can queue, which the
// pump asks of the send ring before it dispatches a line (connection.h,
// HOLD_SEND_ROOM). One reply is at most the expansion limit's characters in
// at most REPLY_LINES_LIMIT lines, each with its code, separator and CR LF;
// the catalogue's replies are tested to stay within that many lines, and the
// one line that answers with two replies (HELP) within the total.
#pragma once

struct Connection;

constexpr int REPLY_TEXT_SIZE = 2048;

// The code of every local failure that a later try may not meet (no spool,
// a spool or mailbox that cannot be opened or written, a locked mailbox):
// 4xx, so that a relay queues the message and tries again instead of
// bouncing it to its sender, as the texts themselves say.
constexpr int REPLY_TRY_LATER = 451;
constexpr int REPLY_EXPANSION_LIMIT = 1023;
constexpr int REPLY_LINES_LIMIT = 12;
constexpr int REPLY_CODE_LENGTH = 3;
constexpr int REPLY_LINE_OVERHEAD = REPLY_CODE_LENGTH + 1 + 2;  // code, '-' or ' ', CR LF
constexpr int LARGEST_REPLY_BYTES =
    REPLY_EXPANSION_LIMIT + REPLY_LINES_LIMIT * REPLY_LINE_OVERHEAD;  // 1095

void SendReply(Connection* connection, int replyCode, int textId, const char* a = nullptr,
               const char* b = nullptr, const char* c = nullptr);
