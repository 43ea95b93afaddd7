// Replies to a client.
//
// SendReply(connection, replyCode, textId, a, b, c) is the one way of
// answering a client: the catalogue text expanded (at most 1023 characters),
// one reply line per line feed ("%d-%s" before more lines, "%d %s" last),
// each queued on the send ring and traced as "<%s". Nothing for none, for a
// closed record or for a number without text. Never dispatches events, so
// every tier that answers (the pump, the commands, HELP, delivery, the
// listener's greeting) may call it with the record in any state.
#pragma once

struct Connection;

constexpr int REPLY_TEXT_SIZE = 2048;

// The code of every local failure that a later try may not meet (no spool,
// a spool or mailbox that cannot be opened or written, a locked mailbox):
// 4xx, so that a relay queues the message and tries again instead of
// bouncing it to its sender, as the texts themselves say.
constexpr int REPLY_TRY_LATER = 451;
constexpr int REPLY_EXPANSION_LIMIT = 1023;

void SendReply(Connection* connection, int replyCode, int textId, const char* a = nullptr,
               const char* b = nullptr, const char* c = nullptr);
