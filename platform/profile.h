// Private profile (INI) files.
//
// Rules: section and key names match without regard to case; blanks around
// values are trimmed; a value wholly enclosed in one pair of double or single
// quotes loses them; lines starting with ';' or '#' are comments; the first of
// duplicate keys wins; an integer is read like the original (optional sign,
// decimal digits up to the first non-digit; none gives 0); writing a key keeps
// every other line and comment, replaces the key's line in place or adds it at
// the section's end (the section at the file's end), and creates the file when
// it is missing. File names go through the path translation of files.h.
#pragma once

#include "platform/types.h"

namespace platform {

UINT GetPrivateProfileIntA(const char* section, const char* key, int defaultValue,
                           const char* fileName);
// Copies the value (or the default) cut to capacity - 1; returns its length.
DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue,
                               char* buffer, DWORD capacity, const char* fileName);
BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* fileName);

}  // namespace platform
