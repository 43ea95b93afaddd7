// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "platform/clock.h"

namespace platform {
std::time_t time(std::time_t* out) { return {}; }
std::tm* localtime(const std::time_t* t) { return {}; }
std::size_t strftime(char* buffer, std::size_t limit, const char* format, const std::tm* t) { return {}; }
char* asctime(const std::tm* t) { return {}; }
}  // namespace platform
