// libFuzzer target: the profile-file reader and writer on a settings file
// that holds the fuzz input.
//
// Input: byte 0 chooses what is done after reading (below), the rest is the
// file's content, bytes as they come (NUL, CR, 8-bit and overlong lines
// included).
//
// Checked beyond the sanitizers, for the keys the program reads and for
// every "name=" the file itself seems to hold:
//  - a value read into a smaller buffer is the same value cut, terminated
//    inside the buffer, and nothing behind the buffer is written;
//  - GetPrivateProfileIntA gives what the value's leading sign and digits
//    say (held within the int range), or the default for an empty value;
//  - writing "Mail" (or removing it) leaves every other key reading as
//    before, and a written value reads back as written.
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/profile.h"

namespace {

constexpr std::uint8_t kWriteMail = 0x01;   // WritePrivateProfileStringA Mail=...
constexpr std::uint8_t kRemoveMail = 0x02;  // WritePrivateProfileStringA Mail=none
constexpr std::size_t kMaxNames = 16;
constexpr std::size_t kMaxNameLength = 64;
constexpr unsigned char kCanary = 0xA5;
constexpr int kIntDefault = -7;
const char kDefault[] = "<default>";
const char kOtherDefault[] = "<other default>";
const char kWrittenValue[] = "c:\\fuzz\\mail box.txt";
const platform::DWORD kCapacities[] = {1, 2, 3, 17, 144};

std::string folder;
std::string file;

using Name = std::pair<std::string, std::string>;  // section, key

[[noreturn]] void Fail(const char* what, const Name& name, const std::string& expected,
                       const std::string& actual) {
  std::fprintf(stderr, "%s for [%s] %s\n  expected: [%s]\n  actual:   [%s]\n", what,
               name.first.c_str(), name.second.c_str(), expected.c_str(), actual.c_str());
  std::abort();
}

void Prepare() {
  const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string name = std::string(base) + "/tavrin-profile-fuzz-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) std::abort();
  folder = name;
  file = folder + "/tavrin.ini";
}

void WriteInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

bool Printable(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name) {
    if (c == '\0' || c == '\r' || c == '\n') return false;
  }
  return true;
}

// Section and key names as a rough reading of the file suggests: a guess is
// enough, since each is only asked for and compared.
std::vector<Name> GuessNames(const std::uint8_t* data, std::size_t size) {
  std::vector<Name> names = {{"Tavrin", "Mail"},     {"Tavrin", "Debug"}, {"tavrin", "PORT"},
                             {" Tavrin ", " mail "}, {"Other", "X"},      {"", ""}};
  std::string section;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start < text.size() && names.size() < kMaxNames) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    if (line[first] == '[') {
      std::size_t close = line.find(']', first);
      section = line.substr(first + 1,
                            close == std::string::npos ? std::string::npos : close - first - 1);
      continue;
    }
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    if (Printable(section) && Printable(key)) names.push_back({section, key});
  }
  return names;
}

// The value with a buffer big enough for any value, and the checks of the
// smaller buffers against it.
std::string ReadChecked(const Name& name) {
  std::vector<char> whole(platform::PROFILE_LINE_MAX + 1, static_cast<char>(kCanary));
  platform::DWORD length =
      platform::GetPrivateProfileStringA(name.first.c_str(), name.second.c_str(), kDefault,
                                         whole.data(), platform::PROFILE_LINE_MAX, file.c_str());
  if (length >= static_cast<platform::DWORD>(platform::PROFILE_LINE_MAX) || whole[length] != '\0') {
    Fail("value not terminated at its length", name, "", "");
  }
  std::string value(whole.data(), length);
  for (platform::DWORD capacity : kCapacities) {
    std::vector<char> small(capacity + 16, static_cast<char>(kCanary));
    platform::DWORD cut = platform::GetPrivateProfileStringA(
        name.first.c_str(), name.second.c_str(), kDefault, small.data(), capacity, file.c_str());
    std::string expected = value.substr(0, capacity - 1);
    if (cut != expected.size() || small[cut] != '\0' ||
        std::string(small.data(), cut) != expected) {
      Fail("cut value", name, expected, std::string(small.data(), cut < capacity ? cut : 0));
    }
    for (std::size_t i = capacity; i < small.size(); ++i) {
      if (static_cast<unsigned char>(small[i]) != kCanary)
        Fail("written past the buffer", name, "", "");
    }
  }
  return value;
}

int ReferenceInt(const std::string& value) {
  std::size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  bool negative = i < value.size() && value[i] == '-';
  if (i < value.size() && (value[i] == '-' || value[i] == '+')) ++i;
  long long magnitude = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (value[i] - '0');
    if (magnitude > 1LL << 32) magnitude = 1LL << 32;
  }
  long long result = negative ? -magnitude : magnitude;
  if (result > INT_MAX) result = INT_MAX;
  if (result < INT_MIN) result = INT_MIN;
  return static_cast<int>(result);
}

// Whether the key is there: a missing one gives whichever default is asked.
bool Present(const Name& name) {
  char buffer[sizeof kOtherDefault];
  platform::GetPrivateProfileStringA(name.first.c_str(), name.second.c_str(), kOtherDefault, buffer,
                                     sizeof buffer, file.c_str());
  return std::strcmp(buffer, kOtherDefault) != 0;
}

void CheckInt(const Name& name, const std::string& value) {
  int got = static_cast<int>(platform::GetPrivateProfileIntA(
      name.first.c_str(), name.second.c_str(), kIntDefault, file.c_str()));
  bool missing = value == kDefault && !Present(name);
  int expected = missing || value.empty() ? kIntDefault : ReferenceInt(value);
  if (got != expected) Fail("integer", name, std::to_string(expected), std::to_string(got));
}

bool IsMail(const Name& name) {
  auto trim = [](std::string s) {
    std::size_t a = s.find_first_not_of(" \t");
    std::size_t b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  auto fold = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  return fold(trim(name.first)) == "tavrin" && fold(trim(name.second)) == "mail";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Prepare();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  WriteInput(data + 1, size - 1);
  std::vector<Name> names = GuessNames(data + 1, size - 1);
  std::vector<std::string> before;
  for (const Name& name : names) {
    before.push_back(ReadChecked(name));
    CheckInt(name, before.back());
  }

  const char* value = nullptr;
  if (mode & kWriteMail) {
    value = kWrittenValue;
  } else if (!(mode & kRemoveMail)) {
    return 0;
  }
  if (platform::WritePrivateProfileStringA("Tavrin", "Mail", value, file.c_str()) == 0) {
    Fail("the write failed", {"Tavrin", "Mail"}, "", "");
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string after = ReadChecked(names[i]);
    if (IsMail(names[i])) {
      if (value != nullptr && after != value) Fail("written value", names[i], value, after);
      continue;
    }
    if (after != before[i]) Fail("another key changed", names[i], before[i], after);
  }
  return 0;
}
