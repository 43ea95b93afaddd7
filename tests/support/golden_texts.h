// The golden copy of every text the program sends, shows or logs by number:
// the message catalogue and the fixed texts, as they must read, byte for
// byte. The catalogue's own test checks each against the look-up; the tests
// of the parts that show a text (the socket errors) take it from here rather
// than restating it.
#pragma once

#include <span>

namespace testsupport {

struct NumberedText {
  int id;
  const char* text;
};

std::span<const NumberedText> GoldenTexts();
// Text `id` of the golden copy; "" when it has none.
const char* GoldenText(int id);

}  // namespace testsupport
