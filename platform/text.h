// Single-byte text over the Windows-1252 character set, and the look-up of
// the program's numbered texts.
//
// CharLowerA lower-cases in place: A-Z, the accented capitals 0xC0-0xDE except
// 0xD7, and 0x8A, 0x8C, 0x8E, 0x9F (to 0x9A, 0x9C, 0x9E, 0xFF); 0xDF and every
// other byte stay. lstrcmpiA compares after that same folding, lstrcmpA the
// bytes as they are (unsigned); both return -1, 0 or 1 and take a missing
// text as the empty one.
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
