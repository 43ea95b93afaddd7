// Private profile (INI) files.
//
// Reading: section and key names match without regard to case (ASCII
// letters); blanks (spaces, tabs) around names and values are trimmed; a value
// wholly enclosed in one pair of double or single quotes (the quote occurring
// nowhere in between) loses them; lines whose first non-blank character is ';'
// or '#' are comments, and so are lines with no '=' outside a section header;
// lines end with CR LF or LF; a UTF-8 byte order mark at the file's start is
// skipped; the first of duplicate keys wins, also across repeated sections of
// the same name. Only the first PROFILE_LINE_MAX - 1 bytes of a line are read
// (a longer value is cut there). A missing or unreadable file, section or key
// gives the default. No comment is stripped from behind a value.
//
// Integers: blanks, an optional sign and the decimal digits up to the first
// other character, held within the int range: "-1" is -1 (returned as UINT),
// "+3" is 3, "0x10" is 0, "5abc" is 5, "abc" is 0; an empty value gives the
// default.
//
// Writing a key keeps every other line and comment byte for byte, replaces
// the first line of the key (where reading finds it) in place, or adds the key
// after the last key of the section's first occurrence (right after its header
// when it has none), or adds the section at the file's end behind a blank
// line; it creates the file when it is missing. New lines end as the file's
// first line does (CR LF or LF; LF for a new file). The new content is written
// into a temporary file beside it, synced and renamed over it, so a crash
// leaves the old or the new file, never an empty one; the file keeps its
// permissions, and a symbolic link keeps pointing at it. A value of none
// removes the key; a key of none removes every section of that name. Values
// are single-byte text written as given; one holding CR or LF (which would
// add lines of its own) is refused, as are a key holding '=' or starting
// with '[', ';' or '#' (it would read as another kind of line) and a section
// holding ']'. File names go through the path translation of files.h.
#pragma once

#include "platform/types.h"

namespace platform {

// Bytes of one line that are read, terminator included.
constexpr int PROFILE_LINE_MAX = 4096;
// The largest settings file start-up takes: a larger one is not settings.
constexpr long long PROFILE_FILE_MAX = 1024 * 1024;

// What start-up may do with a settings file, found without opening it, so a
// FIFO or a device (/dev/zero) can neither make it wait nor read for ever.
// Missing: it cannot be looked at (absent, or a folder on its path refuses),
// so the defaults hold as for a missing file. The readers below also take
// only regular files, so a file swapped after this check reads as missing.
enum class ProfileFileState { Usable, Missing, NotRegular, TooLarge };
ProfileFileState CheckProfileFile(const char* fileName);

UINT GetPrivateProfileIntA(const char* section, const char* key, int defaultValue,
                           const char* fileName);
// Copies the value (or the default, none counting as "") cut to capacity - 1;
// returns its length. With capacity 0 nothing is written and 0 returned.
DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue,
                               char* buffer, DWORD capacity, const char* fileName);
// TRUE when the file holds the change (or needed none); FALSE when it could
// not be written, in which case the file is unchanged.
BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* fileName);

}  // namespace platform
