// The C library's time functions, with English day and month names whatever
// the process locale is (a toolkit may set the locale from the environment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace platform {

std::time_t time(std::time_t* out);
// Local time in storage of the layer, valid until the next call; none on
// failure.
std::tm* localtime(const std::time_t* t);
// strftime under the "C" locale: %a, %b, %Z and friends in English.
std::size_t strftime(char* buffer, std::size_t limit, const char* format, const std::tm* t);
// Milliseconds since an arbitrary start, never going back (the system's
// monotonic clock): for measuring intervals, not for dates.
std::uint64_t GetTickCount64();
// asctime's text, "Fri Dec 17 09:22:05 1993\n", in storage of the layer.
char* asctime(const std::tm* t);

}  // namespace platform
