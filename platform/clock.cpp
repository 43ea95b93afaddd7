// The C library's time functions behind the layer's names.
//
// Day and month names must be English whatever setlocale did (a toolkit sets
// the C library's locale from the environment), so strftime runs under a "C"
// locale object of its own. localtime re-reads the zone setting at every call,
// as the C library's localtime does, so a changed TZ is seen at once.
#include "platform/clock.h"

#include <locale.h>
#include <time.h>

namespace platform {
namespace {

constexpr std::size_t kAsctimeSize = 64;  // asctime_r writes at most 26

std::tm localStorage;
char asctimeStorage[kAsctimeSize];

locale_t ClassicLocale() {
  static locale_t classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return classic;
}

}  // namespace

std::time_t time(std::time_t* out) { return ::time(out); }

std::tm* localtime(const std::time_t* t) {
  if (t == nullptr) return nullptr;
  ::tzset();
  return ::localtime_r(t, &localStorage);
}

std::size_t strftime(char* buffer, std::size_t limit, const char* format, const std::tm* t) {
  if (buffer == nullptr || limit == 0 || format == nullptr || t == nullptr) return 0;
  locale_t classic = ClassicLocale();
  if (classic == static_cast<locale_t>(0)) return 0;
  return ::strftime_l(buffer, limit, format, t, classic);
}

char* asctime(const std::tm* t) {
  if (t == nullptr) return nullptr;
  return ::asctime_r(t, asctimeStorage);
}

}  // namespace platform
