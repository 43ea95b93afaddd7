// Numbers of the fixed texts that the window back end shows itself (range
// 970-989 of resources/fixed_texts.txt), beside the catalogue's texts that
// the server's logic hands it. Looked up with LoadStringA.
#pragma once

namespace platform::window {

constexpr int TEXT_CHOOSER_CREATE_PROMPT = 970;    // "%s\n...Create it?"
constexpr int TEXT_CHOOSER_READ_ONLY = 971;        // "%s\nThis file is read-only..."
constexpr int TEXT_CHOOSER_WRITE_PROTECTED = 972;  // "%s\nThe folder ... write-protected..."
constexpr int TEXT_CHOOSER_FILTER_FORMAT = 973;    // "%s (*)": the filter's description, every file

}  // namespace platform::window
