// The C library's time functions behind the layer's names.
//
// Day and month names must be English whatever setlocale did (a toolkit sets
// the C library's locale from the environment), so strftime runs under a "C"
// locale object of its own. localtime looks at the zone setting again when TZ
// changed since the last call (seen at once) and otherwise at most once a
// second: with TZ unset the C library re-reads the zone file (/etc/localtime)
// at every tzset, which would cost every time stamp several microseconds, so
// a change of the system's zone is seen within a second.
#include "platform/clock.h"

#include <locale.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>

namespace platform {
namespace {

constexpr std::size_t kAsctimeSize = 64;  // asctime_r writes at most 26
// A TZ longer than this is never taken as unchanged: tzset runs every time.
constexpr std::size_t kZoneSettingCapacity = 256;
constexpr long long kZoneRecheckNanoseconds = 1000000000;

std::tm localStorage;
char asctimeStorage[kAsctimeSize];

locale_t ClassicLocale() {
  static locale_t classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return classic;
}

// The TZ seen at the last tzset ("unset" kept apart from empty), and when.
char zoneSetting[kZoneSettingCapacity];
bool zoneSettingKnown = false;
bool zoneSettingSet = false;
long long zoneCheckedAt = 0;

long long MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void RefreshZone() {
  const char* setting = ::getenv("TZ");
  long long now = MonotonicNow();
  bool same = zoneSettingKnown && (setting != nullptr) == zoneSettingSet &&
              (setting == nullptr || std::strcmp(setting, zoneSetting) == 0);
  if (same && now - zoneCheckedAt < kZoneRecheckNanoseconds) return;
  ::tzset();
  zoneCheckedAt = now;
  zoneSettingSet = setting != nullptr;
  zoneSettingKnown = setting == nullptr || std::strlen(setting) < kZoneSettingCapacity;
  if (zoneSettingKnown) std::strcpy(zoneSetting, setting != nullptr ? setting : "");
}

}  // namespace

std::time_t time(std::time_t* out) { return ::time(out); }

std::tm* localtime(const std::time_t* t) {
  if (t == nullptr) return nullptr;
  RefreshZone();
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

std::uint64_t GetTickCount64() { return static_cast<std::uint64_t>(MonotonicNow()) / 1000000u; }

}  // namespace platform
