#include "store/mbox.h"

#include <cstring>

#include "engine/catalogue.h"
#include "engine/connection.h"
#include "platform/clock.h"

namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';
constexpr char QUOTE = '>';
// The line start mboxrd quotes, and the length of its part held back.
constexpr char FROM_WORD[] = "From ";
constexpr int FROM_WORD_LENGTH = MBOX_FROM_WORD_LENGTH;
static_assert(MBOX_HELD_MAX == FROM_WORD_LENGTH - 1, "all of the word but its blank is held");
constexpr int SPOOL_LINES_DROPPED = 2;  // the empty line and the spool's From line
constexpr int FROM_FORMAT_SIZE = 16;
constexpr int DATE_SIZE = 32;
constexpr unsigned char PRINTABLE_FIRST = 0x21;
constexpr unsigned char PRINTABLE_LAST = 0x7E;
constexpr char UNPRINTABLE = '_';
static_assert(MBOX_FROM_LINE_SIZE > FROM_FORMAT_SIZE + PATH_TEXT_SIZE + DATE_SIZE,
              "the From_ line is never cut");

// Where the current line stands.
enum LineState {
  kInLine,     // past its start: nothing to quote
  kLineStart,  // at its start, or behind ">" only
  kMatching,   // behind heldFrom bytes of "From" at its start
};

char* Put(char* out, char c, MboxCopy* copy) {
  *out = c;
  copy->last = c;
  return out + 1;
}

// Gives the held part of "From": the line was no "From " line after all.
char* ReleaseHeld(MboxCopy* copy, char* out) {
  for (int i = 0; i < copy->heldFrom; ++i) out = Put(out, FROM_WORD[i], copy);
  copy->heldFrom = 0;
  copy->state = kInLine;
  return out;
}

// One byte on the slow path: line starts, quoting, CR and LF.
char* Step(MboxCopy* copy, char c, char* out) {
  if (copy->heldCR) {
    copy->heldCR = false;
    if (c == LF) {
      copy->state = kLineStart;
      return Put(out, LF, copy);
    }
    out = Put(out, CR, copy);
  }
  if (copy->state == kMatching) {
    if (c == FROM_WORD[copy->heldFrom]) {
      if (++copy->heldFrom < FROM_WORD_LENGTH) return out;
      out = Put(out, QUOTE, copy);
      copy->heldFrom = FROM_WORD_LENGTH - 1;
      out = ReleaseHeld(copy, out);
      return Put(out, c, copy);
    }
    out = ReleaseHeld(copy, out);
  } else if (copy->state == kLineStart) {
    if (c == QUOTE) return Put(out, c, copy);
    if (c == FROM_WORD[0]) {
      copy->state = kMatching;
      copy->heldFrom = 1;
      return out;
    }
    copy->state = kInLine;
  }
  if (c == CR) {
    copy->heldCR = true;
    return out;
  }
  if (c == LF) copy->state = kLineStart;
  return Put(out, c, copy);
}

// Whether the spool's own first lines are still being dropped; takes the
// dropped bytes off the front of the piece.
bool SkipSpoolLines(MboxCopy* copy, const char** in, int* count) {
  while (copy->linesToSkip > 0) {
    const void* end = std::memchr(*in, LF, static_cast<std::size_t>(*count));
    if (end == nullptr) {
      *count = 0;
      return true;
    }
    const int taken = static_cast<int>(static_cast<const char*>(end) - *in) + 1;
    *in += taken;
    *count -= taken;
    --copy->linesToSkip;
  }
  return false;
}

}  // namespace

int ComposeFromLine(char* out, const char* sender, std::time_t accepted) {
  char address[PATH_TEXT_SIZE];
  const char* from = sender[0] == '<' ? sender + 1 : sender;
  int length = 0;
  for (; from[length] != '\0' && length < PATH_TEXT_SIZE - 1; ++length) {
    const auto byte = static_cast<unsigned char>(from[length]);
    if (sender[0] == '<' && byte == '>') break;
    address[length] = byte < PRINTABLE_FIRST || byte > PRINTABLE_LAST ? UNPRINTABLE : from[length];
  }
  address[length] = '\0';

  char date[DATE_SIZE] = {};
  const std::tm* local = platform::localtime(&accepted);
  const char* text = local != nullptr ? platform::asctime(local) : nullptr;
  if (text != nullptr) {
    const std::size_t dateLength = std::strcspn(text, "\n");
    std::memcpy(date, text, dateLength < DATE_SIZE ? dateLength : DATE_SIZE - 1);
  }
  char format[FROM_FORMAT_SIZE];
  LoadText(TEXT_MBOX_FROM, format, FROM_FORMAT_SIZE);
  if (length == 0) LoadText(TEXT_MBOX_NULL_SENDER, address, sizeof address);
  return ExpandText(out, MBOX_FROM_LINE_SIZE, format, address, date);
}

void BeginMboxCopy(MboxCopy* copy) {
  copy->linesToSkip = SPOOL_LINES_DROPPED;
  copy->state = kLineStart;
  copy->heldFrom = 0;
  copy->heldCR = false;
  copy->last = LF;  // behind the From_ line
}

int ConvertMboxChunk(MboxCopy* copy, const char* in, int count, char* out) {
  if (SkipSpoolLines(copy, &in, &count)) return 0;
  char* const start = out;
  const char* const end = in + count;
  while (in < end) {
    if (copy->state == kInLine && !copy->heldCR) {
      // The common case: the rest of the line copied whole, its CR LF made
      // LF (a lone CR inside it stays); a CR at the piece's end is held.
      const void* found = std::memchr(in, LF, static_cast<std::size_t>(end - in));
      const char* lineEnd = found != nullptr ? static_cast<const char*>(found) : end;
      const char* copied = lineEnd > in && lineEnd[-1] == CR ? lineEnd - 1 : lineEnd;
      if (copied > in) {
        std::memcpy(out, in, static_cast<std::size_t>(copied - in));
        out += copied - in;
        copy->last = copied[-1];
      }
      if (found == nullptr) {
        copy->heldCR = copied < lineEnd;
        break;
      }
      out = Put(out, LF, copy);
      copy->state = kLineStart;
      in = lineEnd + 1;
      continue;
    }
    out = Step(copy, *in++, out);
  }
  return static_cast<int>(out - start);
}

int FinishMboxCopy(MboxCopy* copy, char* out) {
  char* const start = out;
  if (copy->heldCR) out = Put(out, CR, copy);
  copy->heldCR = false;
  out = ReleaseHeld(copy, out);
  if (copy->last != LF) out = Put(out, LF, copy);
  out = Put(out, LF, copy);
  return static_cast<int>(out - start);
}

int MissingSeparators(const char* tail, int count) {
  if (count <= 0) return 0;
  if (tail[count - 1] != LF) return 2;
  return count >= 2 && tail[count - 2] == LF ? 0 : 1;
}

bool BeginsLikeMbox(const char* head, int count) {
  return count >= FROM_WORD_LENGTH && std::memcmp(head, FROM_WORD, FROM_WORD_LENGTH) == 0;
}
