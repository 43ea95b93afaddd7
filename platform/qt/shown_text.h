// The program's byte strings as the window shows them. Texts are bytes
// throughout: a client may write UTF-8 or Windows-1252, and the program's
// own texts are ASCII with Windows-1252 letters. Each well-formed UTF-8
// sequence (RFC 3629: shortest form only, no surrogates, nothing above
// U+10FFFF) is shown as its character, every other byte through
// Windows-1252. The Windows-1252 table is ours and complete: the five bytes
// it leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 code
// points of the same value, as the original platform does, so no byte is
// ever lost from view.
#pragma once

#include <QString>

namespace platform::window {

// The text as it is, for a plain-text view or a box.
QString ShownText(const char* text);
// The text for a one-line control: tabs expanded to stops every eight
// columns, C0 control bytes and DEL shown as visible control pictures, so a
// client's bytes can neither break a line nor vanish.
QString ShownLine(const char* text);

}  // namespace platform::window
