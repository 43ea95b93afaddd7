#include "engine/pump.h"

#include <cstring>
#include <initializer_list>

#include "engine/catalogue.h"
#include "engine/commands.h"
#include "engine/connection.h"
#include "engine/event_log.h"
#include "engine/globals.h"
#include "engine/reply.h"
#include "platform/text.h"
#include "store/delivery.h"
#include "store/spool.h"

char lineBuffer[LINE_BUFFER_SIZE];

namespace {

constexpr unsigned char CR = 13;
constexpr unsigned char LF = 10;
constexpr unsigned char BACKSPACE = 8;
constexpr unsigned char DEL = 127;
constexpr unsigned char DOT = '.';
constexpr char BLANK = ' ';
constexpr char LINE_END[] = {CR, LF};

void Trace(int textId, const char* text) { LogEvent(LOG_LEVEL_DEBUG, textId, text); }

// Walks the waiting bytes from an offset without a division per byte.
class RingCursor {
 public:
  RingCursor(const Connection* connection, int offset)
      : ring_(connection->receiveBuffer),
        size_(connection->receiveSize),
        index_((connection->receiveHead + offset) % connection->receiveSize) {}
  unsigned char Byte() const { return ring_[index_]; }
  void Advance() {
    if (++index_ == size_) index_ = 0;
  }

 private:
  const unsigned char* ring_;
  int size_;
  int index_;
};

bool IsEditingByte(unsigned char byte) { return byte == BACKSPACE || byte == DEL; }

// The first byte of text[0, count) that is a backspace or DEL, else count.
int FirstEditingByte(const unsigned char* text, int count) {
  int first = count;
  for (unsigned char editing : {BACKSPACE, DEL}) {
    const void* found = std::memchr(text, editing, static_cast<std::size_t>(first));
    if (found != nullptr) first = static_cast<int>(static_cast<const unsigned char*>(found) - text);
  }
  return first;
}

// The first byte of text[0, count) that a line scan must look at on its own
// (a line end or an editing byte), else count. Each search stops at the
// nearest one found so far, so a line is looked at a few times at most.
int FirstScanStop(const unsigned char* text, int count) {
  int first = count;
  for (unsigned char stop : {CR, LF}) {
    const void* found = std::memchr(text, stop, static_cast<std::size_t>(first));
    if (found != nullptr) first = static_cast<int>(static_cast<const unsigned char*>(found) - text);
  }
  return FirstEditingByte(text, first);
}

// The waiting bytes from `offset` on that lie in one piece of the ring:
// their start, and their count (at most `wanted`).
const unsigned char* RingRun(const Connection* connection, int offset, int wanted, int* count) {
  int index = (connection->receiveHead + offset) % connection->receiveSize;
  int run = connection->receiveSize - index;
  *count = run < wanted ? run : wanted;
  return connection->receiveBuffer + index;
}

// The first `count` waiting bytes into buffer, each backspace or DEL taking
// back the character before it; NUL-terminated. The count of characters.
// Runs without an editing byte are copied whole.
int CopyEditedLine(const Connection* connection, int count, char* buffer) {
  int stored = 0;
  for (int offset = 0; offset < count;) {
    int run;
    const unsigned char* text = RingRun(connection, offset, count - offset, &run);
    int plain = FirstEditingByte(text, run);
    std::memcpy(buffer + stored, text, static_cast<std::size_t>(plain));
    stored += plain;
    for (int i = plain; i < run; ++i) {
      if (IsEditingByte(text[i])) {
        if (stored > 0) --stored;
      } else {
        buffer[stored++] = static_cast<char>(text[i]);
      }
    }
    offset += run;
  }
  buffer[stored] = '\0';
  return stored;
}

// An LF that completes the CR the last line ended with is part of that line
// end, not a new line; false while the next byte is still to come.
bool SettlePendingLineFeed(Connection* connection) {
  if (!connection->pendingLineFeed) return true;
  if (ReceiveWaiting(connection) == 0) return false;
  if (ReceiveByteAt(connection, 0) == LF) ConsumeReceived(connection, 1);
  connection->pendingLineFeed = 0;
  return true;
}

// The delivery steps at the end of a message, whichever form it came in; the
// spool is closed already. DeliverSpool and ShowMessage can dispatch (their
// alerts), so what they need is copied first: a nested pump may begin this
// connection's next message, and a nested close may end the connection.
// The message's end also ends its transaction (see the commands): the mark
// is set before delivery, whose refusal is answered before any alert opens,
// so whatever the client sends next already finds it. A message that joined
// the turn's delivery group (store/delivery.h) is answered by the group's
// commit; the connection is held until then, so the pump stops.
void FinishMessage(Connection* connection) {
  connection->messageFinished = 1;
  ConnectionRetain(connection);
  int command = connection->mailCommand;
  char spoolName[SPOOL_NAME_SIZE];
  std::memcpy(spoolName, connection->spoolName, sizeof spoolName);
  spoolName[SPOOL_NAME_SIZE - 1] = '\0';

  int delivered = 0;
  int shown = 0;
  if (command == CMD_MAIL || command == CMD_SOML) {
    delivered = DeliverSpoolInGroup(connection, mailPath, spoolName);
  } else if (command == CMD_SAML) {
    delivered = DeliverSpool(connection, mailPath, spoolName);
  }
  // Also after a close meanwhile: a SAML spool is kept for the viewer, which
  // deletes it.
  if (command == CMD_SAML || command == CMD_SEND) shown = ShowMessage(connection, spoolName);
  if (delivered == 0 && shown != -1) SendReply(connection, 250, TEXT_OK);
  ConnectionRelease(connection);
}

// Whether the next text line is the end of the message. Only the standard
// end of data ends it: CR LF "." CR LF in the bytes as they came. A dot line
// behind a bare LF or CR, one ended by a bare LF or CR, or one that backspace
// or DEL edited down to a dot is message text, so that text a relay passes
// through unchanged can never be read here as commands. The reader takes
// lone line ends as line ends all the same.
enum class DotLine { kText, kEndMark, kWait };

DotLine LookForEndMark(Connection* connection) {
  if (!SettlePendingLineFeed(connection)) return DotLine::kWait;
  if (connection->lineContinues || connection->consumed[0] != CR || connection->consumed[1] != LF) {
    return DotLine::kText;
  }
  int waiting = ReceiveWaiting(connection);
  if (waiting == 0 || ReceiveByteAt(connection, 0) != DOT) return DotLine::kText;
  // A dot, or a dot and CR, as the last bytes: the next byte decides.
  if (waiting == 1) return DotLine::kWait;
  if (ReceiveByteAt(connection, 1) != CR) return DotLine::kText;
  if (waiting == 2) return DotLine::kWait;
  return ReceiveByteAt(connection, 2) == LF ? DotLine::kEndMark : DotLine::kText;
}

// One piece of text of `count` characters, or the end mark's dot line; true
// when it ended the message. Only a line's first piece is its start.
bool StoreTextLine(Connection* connection, const char* line, int count, bool lineStart,
                   bool endMark) {
  bool lineEnds = !connection->lineContinues;
  if (endMark) {
    connection->inputMode = INPUT_COMMANDS;
    CloseSpool(connection);
    FinishMessage(connection);
    return true;
  }
  if (lineStart && count >= 2 && line[0] == DOT && line[1] == DOT) {
    ++line;
    --count;
  }
  WriteSpool(connection, line, count);
  if (lineEnds) WriteSpool(connection, LINE_END, sizeof LINE_END);
  return false;
}

// One whole command line of `count` characters in `line`.
void DispatchCommand(Connection* connection, char* line, int count) {
  // The line ends at its first NUL, as its trace does: a blank behind one
  // must not make an argument of what the word, compared as text, ignores.
  if (const void* nul = std::memchr(line, '\0', static_cast<std::size_t>(count))) {
    count = static_cast<int>(static_cast<const char*>(nul) - line);
  }
  if (count == 0) {
    SendReply(connection, 500, TEXT_UNRECOGNIZED);
    return;
  }
  // Only a blank ends the word; a tab belongs to it.
  auto* blank = static_cast<char*>(std::memchr(line, BLANK, static_cast<std::size_t>(count)));
  line[count] = '\0';
  platform::CharLowerA(line);
  char* argument = line + count;
  if (blank != nullptr) {
    *blank = '\0';
    argument = blank + 1;
  }
  const CommandEntry* row = FindCommand(line);
  if (row == nullptr) {
    SendReply(connection, 500, TEXT_UNRECOGNIZED);
    return;
  }
  HandleCommand(connection, row->code, argument);
}

// Raw capture of an 8BITMIME message at the start of a pump call. Its end
// mark is answered without asking for send room: DATA was dispatched with
// room for the largest reply, its 354 took little of it, and nothing else is
// queued before the end mark's one reply.
void CaptureRaw(Connection* connection) {
  while ((connection->options & OPTION_EIGHT_BIT_BODY) &&
         connection->inputMode == INPUT_MESSAGE_TEXT) {
    int ends = connection->rawEnds;
    int n = ReadRawData(connection, lineBuffer, LINE_BUFFER_SIZE);
    if (n == 0 || connection->closed || connection->holdReasons != 0) return;
    // A chunk that met the end mark is in its spool already; a spool open
    // now is a later message's, begun inside the delivery's alert.
    if (connection->rawEnds == ends) WriteSpool(connection, lineBuffer, n);
  }
}

// A line that will be answered (a command line, the end mark) is taken only
// while the send ring has room for the largest reply; otherwise the
// connection is held back until the client has read enough (connection.h).
// So a reply is never refused for want of room, and a client that sends
// without reading makes the server wait instead of work.
bool HoldForSendRoom(Connection* connection) {
  if (SendFree(connection) >= LARGEST_REPLY_BYTES) return false;
  HoldConnection(connection, HOLD_SEND_ROOM);
  return true;
}

void PumpLines(Connection* connection) {
  for (;;) {
    // Held meanwhile (a message that waits for its group's commit): nothing
    // more is read until the hold is released.
    if (connection->holdReasons != 0) return;
    bool lineStart = !connection->lineContinues;
    bool endMark = false;
    if (connection->inputMode == INPUT_MESSAGE_TEXT) {
      DotLine dotLine = LookForEndMark(connection);
      if (dotLine == DotLine::kWait) return;
      endMark = dotLine == DotLine::kEndMark;
      if (endMark && HoldForSendRoom(connection)) return;
    } else if (HoldForSendRoom(connection)) {
      return;
    }
    int n = ReadCommandLine(connection, lineBuffer, LINE_BUFFER_SIZE);
    if (n < 0) return;
    if (connection->inputMode == INPUT_MESSAGE_TEXT) {
      if (StoreTextLine(connection, lineBuffer, n, lineStart, endMark) && connection->closed) {
        return;
      }
      continue;
    }
    // An over-long command line is answered once, at its first piece, and
    // dropped up to its line end, so the dialogue stays in step.
    if (!lineStart) continue;
    if (connection->lineContinues) {
      SendReply(connection, 500, TEXT_UNRECOGNIZED);
      continue;
    }
    quitRequested = 0;
    DispatchCommand(connection, lineBuffer, n);
    if (quitRequested || connection->closed) return;
  }
}

}  // namespace

int InputPump(Connection* connection) {
  if (connection == nullptr) return 1;
  if (connection->closed || connection->holdReasons != 0) return 0;
  ConnectionRetain(connection);
  CaptureRaw(connection);
  // A capture still running has left nothing but a held-back end mark: it is
  // raw message text's to decide, not the line reader's.
  bool capturing =
      (connection->options & OPTION_EIGHT_BIT_BODY) && connection->inputMode == INPUT_MESSAGE_TEXT;
  if (!connection->closed && connection->holdReasons == 0 && !capturing) {
    quitRequested = 0;
    PumpLines(connection);
  }
  ConnectionRelease(connection);
  return 0;
}

int ReadCommandLine(Connection* connection, char* buffer, int capacity) {
  if (connection == nullptr || buffer == nullptr || capacity < 2) return -1;
  if (!SettlePendingLineFeed(connection)) return -1;
  int waiting = ReceiveWaiting(connection);
  if (waiting == 0) return -1;

  // The scan resumes where the last call found no line end, so bytes that
  // trickle in are looked at once, not once per read.
  int limit = capacity - 1;
  int stored = connection->scanStored;
  int position = connection->scanLength;
  bool piece = false;
  // Ordinary bytes are taken a run at a time; a run is looked at only as far
  // as the line's room lets it reach, one byte beyond, which would begin a
  // new piece.
  while (position < waiting) {
    int run;
    const unsigned char* text = RingRun(connection, position, waiting - position, &run);
    int reach = limit - stored + 1;
    int plain = FirstScanStop(text, run < reach ? run : reach);
    int taken = plain < limit - stored ? plain : limit - stored;
    stored += taken;
    position += taken;
    if (taken < plain) {
      piece = true;
      break;
    }
    if (plain == run) continue;
    // A line end or an editing byte.
    if (!IsEditingByte(text[plain])) break;
    if (stored > 0) --stored;
    ++position;
  }
  // No line end waiting: only a ring without a free byte is handed over as
  // it stands, since nothing more can arrive behind it.
  if (position == waiting) {
    if (ReceiveFree(connection) > 0) {
      connection->scanLength = position;
      connection->scanStored = stored;
      return -1;
    }
    piece = true;
  }

  int length = CopyEditedLine(connection, position, buffer);
  int consumed = position;
  if (!piece) {
    ++consumed;
    if (ReceiveByteAt(connection, position) == CR) {
      if (position + 1 == waiting) {
        connection->pendingLineFeed = 1;
      } else if (ReceiveByteAt(connection, position + 1) == LF) {
        ++consumed;
      }
    }
  }
  connection->lineContinues = piece ? 1 : 0;
  ConsumeReceived(connection, consumed);
  Trace(TEXT_TRACE_IN, buffer);
  return length;
}

int ReadRawData(Connection* connection, char* buffer, int capacity) {
  if (connection == nullptr || buffer == nullptr || capacity <= 0) return 0;
  if (!SettlePendingLineFeed(connection)) return 0;
  int waiting = ReceiveWaiting(connection);
  if (waiting == 0) return 0;
  // Raw bytes have no line pieces: the line reader starts afresh after them.
  connection->lineContinues = 0;

  // The two stream bytes before the current position: consumed ones first,
  // then the waiting ones walked past.
  unsigned char before2 = connection->consumed[0];
  unsigned char before1 = connection->consumed[1];
  int copied = 0;
  int position = 0;
  bool endMark = false;
  RingCursor cursor(connection, 0);
  while (position < waiting && copied < capacity - 1) {
    unsigned char byte = cursor.Byte();
    if (byte == DOT && before2 == CR && before1 == LF) {
      int ahead = waiting - position - 1;
      if (ahead == 0) break;  // held back: the mark, a stuffed dot or text
      unsigned char next = ReceiveByteAt(connection, position + 1);
      if (next == CR) {
        if (ahead == 1) break;  // held back: the mark or text
        if (ReceiveByteAt(connection, position + 2) == LF) {
          endMark = true;
          break;
        }
      } else if (next == DOT) {
        // A stuffed dot: consumed, not stored.
        before2 = before1;
        before1 = byte;
        ++position;
        cursor.Advance();
        continue;
      }
    }
    buffer[copied++] = static_cast<char>(byte);
    before2 = before1;
    before1 = byte;
    ++position;
    cursor.Advance();
  }
  buffer[copied] = '\0';

  if (!endMark) {
    ConsumeReceived(connection, position);
    if (copied > 0) Trace(TEXT_TRACE_IN, buffer);
    return copied;
  }

  WriteSpool(connection, buffer, copied);
  CloseSpool(connection);
  ++connection->rawEnds;
  ConsumeReceived(connection, position + 3);
  connection->inputMode = INPUT_COMMANDS;
  // The chunk's trace follows the reply; the delivery may dispatch and
  // overwrite the shared buffer, so the trace keeps what the log can show.
  char trace[LOG_TEXT_SIZE];
  platform::CopyText(trace, sizeof trace, buffer);
  FinishMessage(connection);
  Trace(TEXT_TRACE_IN, trace);
  return copied;
}
