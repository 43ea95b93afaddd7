// Windows-1252 text for the window back end. Every text the system hands to
// the window is single-byte Windows-1252; the toolkit wants Unicode. The
// table is ours and complete: the five bytes that Windows-1252 leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 code points of the
// same value, as the original platform does, so every byte survives a round
// trip.
#pragma once

#include <QString>

namespace platform::window {

// The text as it is, for a plain-text view.
QString DecodeWindows1252(const char* text);
// The text for a one-line control: tabs expanded to stops every eight
// columns, other control bytes shown as visible control pictures, so a
// client's bytes can neither break a line nor vanish.
QString DecodeWindows1252Line(const char* text);

// Writes `text` as Windows-1252 bytes with a terminator into `out`; false,
// leaving `out` as it was, when a character has no Windows-1252 byte or the
// bytes and the terminator do not fit in `capacity`.
bool EncodeWindows1252(const QString& text, char* out, int capacity);

}  // namespace platform::window
