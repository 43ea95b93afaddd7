// The mbox form of a record (Format=1), as Linux mail readers take it
// (mboxrd): pure byte work, no I/O, so that delivery's one copy buffer is
// converted in one pass as it goes from the spool to the mailbox.
//
// ComposeFromLine(out, sender, accepted): "From ADDRESS DATE" and LF into out
// (MBOX_FROM_LINE_SIZE bytes); its length. ADDRESS is the sender's path: the
// text after "<" up to the first ">" (or to its end) when it begins with
// "<", else the whole sender; every byte outside 0x21-0x7E becomes "_", and
// "MAILER-DAEMON" stands for an empty one. DATE is `accepted` in local time
// in asctime's form (English names whatever the locale), without its LF.
//
// MboxCopy turns the spool's bytes into the record's: BeginMboxCopy, then
// ConvertMboxChunk for each piece in order (pieces may split anything: a CR
// LF pair, a "From " line start), then FinishMboxCopy.
//   - the spool's first two lines (its empty line and its own From line) are
//     dropped: the From_ line above replaces them;
//   - every CR LF pair becomes LF; every other byte, a lone CR or LF
//     included, stays;
//   - a line matching "^>*From " gets one more ">" in front, which a reader
//     can undo;
//   - the record ends with an empty line: an LF first when the text does not
//     end with one, then one more LF.
// A chunk of n bytes gives at most MboxChunkLimit(n) bytes (each input byte
// at most two, plus the few bytes held back across the previous boundary).
//
// MissingSeparators(tail, count): how many LFs to write before a record
// appended to a mailbox whose last `count` (at most 2) bytes are `tail`, so
// that the record before ends with an empty line: 0 for an empty mailbox
// (a new one has no empty line before its first record) or one ending in
// LF LF, 1 when it ends in one LF, else 2.
// BeginsLikeMbox(head, count): whether the first `count` bytes of a
// mailbox begin with "From " (false when fewer than five).
#pragma once

#include <ctime>

constexpr int MBOX_FROM_WORD_LENGTH = 5;  // "From "
// "From ", 127 address bytes, a blank, the 24 of the date, LF, NUL, and room.
constexpr int MBOX_FROM_LINE_SIZE = 192;
// Bytes a chunk can leave held back for the next: "From" of a line start,
// or a CR whose LF may follow.
constexpr int MBOX_HELD_MAX = 4;
constexpr int MBOX_FINISH_MAX = MBOX_HELD_MAX + 2;  // the held bytes and two LFs

struct MboxCopy {
  int linesToSkip;  // the spool's own lines still to drop
  int state;        // where the current line stands (mbox.cpp)
  int heldFrom;     // bytes of "From" matched at a line start, not yet given
  bool heldCR;      // a CR not yet given: an LF behind it makes the pair one LF
  char last;        // the last byte given (LF before anything is)
};

constexpr int MboxChunkLimit(int count) { return 2 * count + MBOX_HELD_MAX + 1; }

int ComposeFromLine(char* out, const char* sender, std::time_t accepted);
void BeginMboxCopy(MboxCopy* copy);
int ConvertMboxChunk(MboxCopy* copy, const char* in, int count, char* out);
int FinishMboxCopy(MboxCopy* copy, char* out);
int MissingSeparators(const char* tail, int count);
bool BeginsLikeMbox(const char* head, int count);
