// Byte text, folded as UTF-8 or Windows-1252, and the look-up of the
// program's numbered texts.
//
// CharLowerA lower-cases in place. Text that is well-formed UTF-8 holding a
// byte above 0x7F (IsUtf8Text) folds A-Z only, so UTF-8 names and addresses
// pass unchanged; any other text folds over Windows-1252: A-Z, the accented
// capitals 0xC0-0xDE except 0xD7, and 0x8A, 0x8C, 0x8E, 0x9F (to 0x9A, 0x9C,
// 0x9E, 0xFF); 0xDF and every other byte stay. CharLowerByte is that
// Windows-1252 folding of one byte. lstrcmpiA compares after folding each
// text by its own kind, lstrcmpA the bytes as they are (unsigned); both
// return -1, 0 or 1 and take a missing text as the empty one.
//
// CopyText(out, capacity, text) is the one bounded copy into a fixed buffer:
// at most capacity - 1 bytes of text, always NUL-terminated, the length
// stored returned. A missing text is the empty one; capacity 0 writes
// nothing and gives 0.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace platform {

char* CharLowerA(char* text);
unsigned char CharLowerByte(unsigned char c);
int lstrcmpA(const char* a, const char* b);
int lstrcmpiA(const char* a, const char* b);

// The length (1 to 4) of the well-formed UTF-8 sequence (RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF) that starts at
// `bytes`, of which `available` may be read; 0 when none starts there,
// also when the sequence is cut by `available`. An ASCII byte, NUL and the
// controls included, is a sequence of 1.
std::size_t Utf8SequenceLength(const unsigned char* bytes, std::size_t available);

// True when the NUL-terminated text is well-formed UTF-8 and holds at least
// one byte above 0x7F: the text that folds in A-Z only. Plain ASCII is
// false (it folds the same either way); a missing text is false.
bool IsUtf8Text(const char* text);
std::size_t CopyText(char* out, std::size_t capacity, const char* text);

// Copies text `id` of the program's string table into buffer, cut to
// capacity - 1 characters and NUL-terminated; returns its length. Returns 0,
// and leaves buffer empty (when capacity > 0), for a number without text.
int LoadStringA(HINSTANCE instance, UINT id, char* buffer, int capacity);

}  // namespace platform

// The string table's source format (resources/*.txt, compiled in): one text a
// line, "NNN text": the decimal number, one blank, then the text to the end of
// the line, with the escapes \n (line feed), \r (carriage return), \t (tab),
// \\ (backslash) and \xHH (any byte). Lines that are empty or start with '#'
// are comments. Everything else, blanks included, is the text as it stands.
