// Profile files, read and rewritten line by line through fixed buffers, over
// the file calls of files.h (so paths are translated and writes honour the
// layer's test hooks).
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/files.h"

namespace platform {

namespace {

constexpr int PROFILE_READ_SIZE = 4096;
constexpr int TEMP_ATTEMPTS = 100;
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view BLANKS = " \t";

// Bytes from data[pos] up to data[length] are read but not yet handed out, so pos == length means
// another read is due. `failed` stays set once a read fails, which tells a broken read from the
// file's end.
struct LineReader {
  HFILE file = HFILE_ERROR;
  char data[PROFILE_READ_SIZE];
  int pos = 0;
  int length = 0;
  bool failed = false;
};

// The first PROFILE_LINE_MAX - 1 bytes of a line; `ended` once its '\n' has
// been read.
struct Line {
  // Parse returns views into this buffer, so they hold until the next ReadLine into the same Line.
  char text[PROFILE_LINE_MAX];
  int length = 0;
  bool ended = false;
  bool first = true;  // the file's first line
};

// Copies bytes of the current line up to `capacity`, stopping after '\n'.
int ReadPiece(LineReader& reader, char* out, int capacity, bool& ended) {
  int n = 0;
  ended = false;
  while (n < capacity && reader.file != HFILE_ERROR) {
    if (reader.pos == reader.length) {
      UINT got = _lread(reader.file, reader.data, sizeof reader.data);
      if (got == static_cast<UINT>(-1)) reader.failed = true;
      if (got == 0 || got == static_cast<UINT>(-1)) break;
      reader.pos = 0;
      reader.length = static_cast<int>(got);
    }
    char c = reader.data[reader.pos++];
    out[n++] = c;
    if (c == '\n') {
      ended = true;
      break;
    }
  }
  return n;
}

// False when no byte came, at the file's end or on a failed read. A last line without '\n' is
// still returned. A line over PROFILE_LINE_MAX - 1 bytes comes back cut and needs FinishLine
// before the next ReadLine.
bool ReadLine(LineReader& reader, Line& line, bool first) {
  line.first = first;
  line.length = ReadPiece(reader, line.text, PROFILE_LINE_MAX - 1, line.ended);
  line.text[line.length] = '\0';
  return line.length > 0;
}

bool WriteBytes(HFILE out, std::string_view bytes) {
  return bytes.empty() ||
         _lwrite(out, bytes.data(), static_cast<UINT>(bytes.size())) == bytes.size();
}

// Reads the rest of a line longer than Line holds, copying it to `out` unless
// that is HFILE_ERROR. False when the copy failed.
bool FinishLine(LineReader& reader, Line& line, HFILE out) {
  char piece[PROFILE_READ_SIZE];
  bool ok = true;
  while (!line.ended) {
    int n = ReadPiece(reader, piece, sizeof piece, line.ended);
    if (n == 0) break;
    if (out != HFILE_ERROR) ok = WriteBytes(out, std::string_view(piece, n)) && ok;
  }
  return ok;
}

std::string_view Trim(std::string_view text) {
  std::size_t start = text.find_first_not_of(BLANKS);
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(BLANKS);
  return text.substr(start, end - start + 1);
}

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    std::string_view inner = value.substr(1, value.size() - 2);
    if (inner.find(value.front()) == std::string_view::npos) return inner;
  }
  return value;
}

enum class LineKind { Blank, Comment, Section, Key };

struct ParsedLine {
  LineKind kind = LineKind::Comment;
  std::string_view name;   // section or key
  std::string_view value;  // unquoted
};

ParsedLine Parse(const Line& line) {
  std::string_view text(line.text, static_cast<std::size_t>(line.length));
  // Left in place, the mark would stand before a '[' on the first line and hide that section.
  if (line.first && text.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK) {
    text.remove_prefix(BYTE_ORDER_MARK.size());
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  text = Trim(text);
  ParsedLine parsed;
  if (text.empty()) {
    parsed.kind = LineKind::Blank;
  } else if (text.front() == '[') {
    parsed.kind = LineKind::Section;
    std::size_t close = text.find(']');
    // For "[ Mail ] x", `close` is 7, so the 6 characters after '[' are taken and trimmed to
    // "Mail". Without a ']' the name runs to the line's end.
    parsed.name = Trim(text.substr(1, close == std::string_view::npos ? close : close - 1));
  } else if (text.front() != ';' && text.front() != '#') {
    std::size_t equals = text.find('=');
    if (equals != std::string_view::npos && equals > 0) {
      parsed.kind = LineKind::Key;
      // The first '=' splits, so "a=b=c" is key "a" with value "b=c". The text is trimmed and does
      // not start with '=', so the name is not empty.
      parsed.name = Trim(text.substr(0, equals));
      parsed.value = Unquote(Trim(text.substr(equals + 1)));
    }
  }
  return parsed;
}

// Opens a profile file for reading; HFILE_ERROR with errno set when it can't.
// A device is refused as a folder is (a profile is a regular file; /dev/zero
// would be read for ever).
HFILE OpenProfile(const char* fileName, LineReader& reader) {
  OFSTRUCT info;
  reader.file = OpenFile(fileName, &info, OF_READ);
  if (reader.file == HFILE_ERROR) {
    errno = info.nErrCode;
    return reader.file;
  }
  struct stat opened;
  if (::fstat(reader.file, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    _lclose(reader.file);
    reader.file = HFILE_ERROR;
    // ENXIO differs from ENOENT, so a write to such a path is refused rather than taken as a new
    // file to create.
    errno = ENXIO;
  }
  return reader.file;
}

void CloseProfile(LineReader& reader) {
  if (reader.file != HFILE_ERROR) _lclose(reader.file);
  reader.file = HFILE_ERROR;
}

// Finds the key and copies its value, cut to capacity - 1, into `out`.
bool Lookup(const char* section, const char* key, char* out, DWORD capacity, DWORD& length,
            const char* fileName) {
  // `out` and `length` are left alone unless the key is found, so callers can still fill in the
  // default. `capacity` must be at least 1, or capacity - 1 would wrap round.
  if (section == nullptr || key == nullptr) return false;
  std::string_view wantedSection = Trim(section);
  std::string_view wantedKey = Trim(key);
  LineReader reader;
  if (OpenProfile(fileName, reader) == HFILE_ERROR) return false;
  Line line;
  bool inSection = false;
  bool found = false;
  for (bool first = true; !found && ReadLine(reader, line, first); first = false) {
    ParsedLine parsed = Parse(line);
    if (parsed.kind == LineKind::Section) {
      inSection = SameName(parsed.name, wantedSection);
    } else if (parsed.kind == LineKind::Key && inSection && SameName(parsed.name, wantedKey)) {
      // With capacity 4, the value "hello" gives length 3 and "hel".
      length = static_cast<DWORD>(std::min<std::size_t>(parsed.value.size(), capacity - 1));
      if (length > 0) std::memcpy(out, parsed.value.data(), length);
      out[length] = '\0';
      found = true;
    }
    // Without this, the tail of an overlong line would come from the next ReadLine as a line of
    // its own and could pass for a key.
    FinishLine(reader, line, HFILE_ERROR);
  }
  CloseProfile(reader);
  return found;
}

int ParseInt(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // Held at INT_MAX + 1 after each digit, so value * 10 cannot overflow however long the number
    // is. The one extra lets a minus sign reach INT_MIN: "-9999999999" gives -2147483648 and
    // "9999999999" gives 2147483647.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

// What a rewrite must do, found by reading the file once.
struct RewritePlan {
  // Line numbers count from 0 and -1 means none; PlanRewrite and WriteRewrite must count alike.
  long long replaceLine = -1;      // the key's first line
  long long insertAfterLine = -1;  // last key (or header) of the section's first occurrence
  bool sectionFound = false;
  bool empty = true;
  bool endsWithNewline = true;
  bool lastLineBlank = true;
  std::string_view newline = "\n";
  bool newlineKnown = false;
};

// Follows Lookup's matching, so the line to replace is the one a read would return. Without an
// open file the first ReadLine fails and the defaults describe an empty file. The reader is left
// at the end, and ReplaceFile rewinds it.
RewritePlan PlanRewrite(LineReader& reader, std::string_view section, const char* key) {
  RewritePlan plan;
  Line line;
  bool inSection = false;
  bool inFirstSection = false;
  long long index = 0;
  for (bool first = true; ReadLine(reader, line, first); first = false, ++index) {
    ParsedLine parsed = Parse(line);
    if (!plan.newlineKnown && line.ended) {
      plan.newlineKnown = true;
      if (line.length >= 2 && line.text[line.length - 2] == '\r') plan.newline = "\r\n";
    }
    if (parsed.kind == LineKind::Section) {
      inSection = SameName(parsed.name, section);
      // `sectionFound` is still false at the first matching header alone. Keys under a repeat can
      // be replaced, but a new key is not added there.
      inFirstSection = inSection && !plan.sectionFound;
      if (inFirstSection) {
        plan.sectionFound = true;
        plan.insertAfterLine = index;
      }
    } else if (parsed.kind == LineKind::Key && inSection && key != nullptr) {
      if (plan.replaceLine < 0 && SameName(parsed.name, Trim(key))) plan.replaceLine = index;
      if (inFirstSection) plan.insertAfterLine = index;
    }
    plan.empty = false;
    plan.lastLineBlank = parsed.kind == LineKind::Blank && line.ended;
    FinishLine(reader, line, HFILE_ERROR);
    plan.endsWithNewline = line.ended;
  }
  return plan;
}

bool WriteKeyLine(HFILE out, const char* key, const char* value, std::string_view newline) {
  return WriteBytes(out, key) && WriteBytes(out, "=") && WriteBytes(out, value) &&
         WriteBytes(out, newline);
}

// Copies the file into `out` with the change of `plan` made.
bool WriteRewrite(LineReader& reader, HFILE out, const RewritePlan& plan, std::string_view section,
                  const char* key, const char* value) {
  bool ok = true;
  Line line;
  bool dropping = false;  // inside a section being removed
  long long index = 0;
  for (bool first = true; reader.file != HFILE_ERROR && ReadLine(reader, line, first);
       first = false, ++index) {
    if (key == nullptr) {
      ParsedLine parsed = Parse(line);
      if (parsed.kind == LineKind::Section) dropping = SameName(parsed.name, section);
    }
    // With no key, `replaceLine` is -1 and matches no index. With a key but no value, the line is
    // passed over and nothing is put in its place, which removes it.
    if (dropping || index == plan.replaceLine) {
      FinishLine(reader, line, HFILE_ERROR);
      if (index == plan.replaceLine && value != nullptr) {
        ok = WriteKeyLine(out, key, value, plan.newline) && ok;
      }
      continue;
    }
    ok = WriteBytes(out, std::string_view(line.text, line.length)) && ok;
    ok = FinishLine(reader, line, out) && ok;
    if (index == plan.insertAfterLine && plan.replaceLine < 0 && key != nullptr &&
        value != nullptr) {
      // An unfinished last line must be ended first, or the new key would be joined to it.
      if (!line.ended) ok = WriteBytes(out, plan.newline) && ok;
      ok = WriteKeyLine(out, key, value, plan.newline) && ok;
    }
  }
  if (key != nullptr && value != nullptr && !plan.sectionFound) {
    // After a last line "a=1" without '\n', this ends it and the next step adds the blank line. An
    // empty file gets neither, so the header comes first.
    if (!plan.empty && !plan.endsWithNewline) ok = WriteBytes(out, plan.newline) && ok;
    if (!plan.empty && !plan.lastLineBlank) ok = WriteBytes(out, plan.newline) && ok;
    ok = WriteBytes(out, "[") && WriteBytes(out, section) && WriteBytes(out, "]") &&
         WriteBytes(out, plan.newline) && WriteKeyLine(out, key, value, plan.newline) && ok;
  }
  // A failed read stops the loop just as the file's end does; without this test a shortened copy
  // would be renamed over the whole file.
  return ok && !reader.failed;
}

// Removing what is not there succeeds without a write, so a missing file is not created for it.
// Setting a value rewrites even when it is unchanged.
bool NeedsRewrite(const RewritePlan& plan, const char* key, const char* value) {
  if (key == nullptr) return plan.sectionFound;
  if (value == nullptr) return plan.replaceLine >= 0;
  return true;
}

bool Representable(const char* section, const char* key, const char* value) {
  auto holds = [](const char* text, const char* bytes) {
    return text != nullptr && std::strpbrk(text, bytes) != nullptr;
  };
  if (holds(section, "\r\n]") || holds(key, "\r\n=") || holds(value, "\r\n")) return false;
  if (key == nullptr) return true;
  std::string_view name = Trim(key);
  return !name.empty() && name.front() != '[' && name.front() != ';' && name.front() != '#';
}

// The file that a rename must replace: the target of a symbolic link.
bool ResolveTarget(const char* fileName, char* target) {
  char translated[PATH_BUFFER_SIZE];
  TranslatePath(fileName, translated, sizeof translated);
  // A path that fills the buffer may have been cut, and a cut path could name another file.
  if (std::strlen(translated) + 1 >= sizeof translated) {
    errno = ENAMETOOLONG;
    return false;
  }
  struct stat info;
  static_assert(PATH_BUFFER_SIZE >= PATH_MAX);
  if (::lstat(translated, &info) == 0 && S_ISLNK(info.st_mode) &&
      ::realpath(translated, target) != nullptr) {
    return true;
  }
  std::memcpy(target, translated, std::strlen(translated) + 1);
  return true;
}

// A new file beside `target` for the new content; HFILE_ERROR when none.
HFILE CreateSibling(const char* target, char* name) {
  static UINT counter = 0;
  for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
    // The process id keeps processes apart and the counter keeps calls apart. The name extends the
    // target's own path, so both lie in one directory, as rename cannot cross file systems.
    int length = std::snprintf(name, PATH_BUFFER_SIZE, "%s.%X-%X.new", target,
                               static_cast<UINT>(::getpid()), ++counter);
    if (length < 0 || length >= PATH_BUFFER_SIZE) {
      errno = ENAMETOOLONG;
      return HFILE_ERROR;
    }
    // O_EXCL refuses a name already in use, and EEXIST moves on to the next counter value. The
    // umask trims 0666 for a new file; ReplaceFile copies the mode of an existing one.
    int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return HFILE_ERROR;
  }
  return HFILE_ERROR;
}

// Writes the new content beside the target and renames it over the target.
bool ReplaceFile(const char* target, LineReader& reader, const RewritePlan& plan,
                 std::string_view section, const char* key, const char* value) {
  char sibling[PATH_BUFFER_SIZE];
  HFILE out = CreateSibling(target, sibling);
  if (out == HFILE_ERROR) return false;
  bool ok = true;
  struct stat info;
  if (reader.file != HFILE_ERROR) {
    ok = ::fstat(reader.file, &info) == 0 && ::fchmod(out, info.st_mode & 07777) == 0 &&
         _llseek(reader.file, 0, FILE_BEGIN) == 0;
    // The buffer is emptied to match the rewound file position, so the second pass starts with a
    // fresh read.
    reader.pos = reader.length = 0;
  }
  ok = ok && WriteRewrite(reader, out, plan, section, key, value);
  // Synced before the rename, so that a crash cannot leave the name on content that had not
  // reached the disk.
  ok = ok && ::fsync(out) == 0;
  // The close runs whatever went before, and its own failure counts because a write error may
  // surface there.
  ok = _lclose(out) == 0 && ok;
  ok = ok && std::rename(sibling, target) == 0;
  if (!ok) {
    int error = errno;
    ::unlink(sibling);
    errno = error;
  }
  return ok;
}

}  // namespace

ProfileFileState CheckProfileFile(const char* fileName) {
  char translated[PATH_BUFFER_SIZE];
  TranslatePath(fileName, translated, PATH_BUFFER_SIZE);
  struct stat info;
  if (::stat(translated, &info) != 0) return ProfileFileState::Missing;
  if (!S_ISREG(info.st_mode)) return ProfileFileState::NotRegular;
  if (info.st_size > PROFILE_FILE_MAX) return ProfileFileState::TooLarge;
  return ProfileFileState::Usable;
}

UINT GetPrivateProfileIntA(const char* section, const char* key, int defaultValue,
                           const char* fileName) {
  char value[PROFILE_LINE_MAX];
  DWORD length = 0;
  if (!Lookup(section, key, value, sizeof value, length, fileName) || length == 0) {
    return static_cast<UINT>(defaultValue);
  }
  return static_cast<UINT>(ParseInt(value));
}

DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue,
                               char* buffer, DWORD capacity, const char* fileName) {
  if (capacity == 0) return 0;
  DWORD length = 0;
  if (Lookup(section, key, buffer, capacity, length, fileName)) return length;
  std::string_view fallback = defaultValue == nullptr ? "" : defaultValue;
  length = static_cast<DWORD>(std::min<std::size_t>(fallback.size(), capacity - 1));
  // memmove, since `defaultValue` may overlap `buffer`.
  if (length > 0) std::memmove(buffer, fallback.data(), length);
  buffer[length] = '\0';
  return length;
}

BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* fileName) {
  assert(section != nullptr && fileName != nullptr);
  if (!Representable(section, key, value)) {
    errno = EINVAL;
    return FALSE;
  }
  char target[PATH_BUFFER_SIZE];
  if (!ResolveTarget(fileName, target)) return FALSE;
  LineReader reader;
  // ENOENT goes on with no open file: the plan then describes an empty file, and WriteRewrite
  // writes just the section and its key.
  if (OpenProfile(target, reader) == HFILE_ERROR && errno != ENOENT) return FALSE;
  std::string_view wantedSection = Trim(section);
  RewritePlan plan = PlanRewrite(reader, wantedSection, key);
  // After a failed read the plan covers part of the file at most, so nothing is written.
  bool ok = !reader.failed;
  if (ok && NeedsRewrite(plan, key, value)) {
    ok = ReplaceFile(target, reader, plan, wantedSection, key, value);
  }
  CloseProfile(reader);
  return ok ? TRUE : FALSE;
}

}  // namespace platform
