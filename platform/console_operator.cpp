// The console back end of the operator interface.
//
// The dialog has no face and counts as minimized, so alerts become log lines
// (and are echoed on standard error). Log lines go to standard output through
// write(2), not stdio. The lines that dispatched events add are held in a
// fixed buffer and written together once per turn of the message loop: when
// the loop is about to look for more work, perhaps to wait
// (WriteOperatorOutput), when the buffer is full, before any other output of
// the console (so the order of lines is kept), when the loop ends and at the
// program's end. A line logged outside any dispatched event is written at
// once, after what is held. A turn is short, so an operator watching sees a
// line at once; a normal end, SIGTERM and SIGINT included (the loop reads
// them as messages), loses nothing. A crash or a SIGKILL loses the lines
// held in the current turn of the loop: at most one buffer's worth.
//
// Bytes a terminal could take as control (below 0x20, 0x7F, and the C1 range
// 0x80-0x9F) are written as \xHH, so a client's bytes can never drive the
// operator's terminal; every other byte of Windows-1252, the backslash
// included, passes as it is, so the system's own texts (a mailbox path
// "c:\mail.txt" in an alert) read exactly as written.
//
// Writing to a closed pipe must not end the server: SIGPIPE is ignored before
// each write (unless the program handles it itself), and a failed write only
// loses the line (the viewer reports it as a failure to start). A standard
// output or error that was closed when the process started is held on
// /dev/null and counts as unwritable: otherwise the next file or socket
// opened would get its number, and log lines would land in a client's
// connection or the mailbox.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/descriptor_reserve.h"
#include "platform/operator_backend.h"

namespace platform {
namespace {

constexpr int kOutputChunk = 1024;      // escaped bytes gathered before a write
constexpr int kHeldOutputSize = 65536;  // log lines of one turn of the loop held for one write
constexpr int kEscapedByteMax = 4;      // "\xHH"
constexpr int kViewerReadSize = 2048;   // bytes of the viewed file per read
constexpr UINT kViewerStarted = 33;     // WinExec: 32 or more is a start
constexpr UINT kViewerNoFile = 2;       // the file cannot be read
constexpr UINT kViewerNoOutput = 0;     // standard output cannot be written

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kTitleStart[] = "\x1b]0;";  // OSC 0: set the terminal's title
constexpr char kTitleEnd[] = "\x07";
constexpr char kBell[] = "\x07";

constexpr char kNullDevice[] = "/dev/null";

bool streamClosed[STDERR_FILENO + 1];

void ReserveStandardStreams() {
  for (int descriptor : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    streamClosed[descriptor] = true;
    int null = ::open(kNullDevice, O_WRONLY | O_CLOEXEC);
    if (null >= 0 && null != descriptor) {
      ::dup2(null, descriptor);
      ::close(null);
    }
  }
}

// Before main, so that no descriptor the program opens can take the numbers.
[[maybe_unused]] const bool standardStreamsReserved = (ReserveStandardStreams(), true);

// Checked before every write, not once: a library may reset the disposition.
void IgnoreBrokenPipes() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
}

// Writes all of `bytes`; false when the descriptor cannot take them.
bool WriteAll(int descriptor, const char* bytes, std::size_t count) {
  if (descriptor <= STDERR_FILENO && streamClosed[descriptor]) return false;
  IgnoreBrokenPipes();
  while (count > 0) {
    ssize_t written = ::write(descriptor, bytes, count);
    if (written > 0) {
      bytes += written;
      count -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor that is full: wait until it takes more.
      pollfd waiter{descriptor, POLLOUT, 0};
      if (::poll(&waiter, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

constexpr bool IsControlByte(unsigned char c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

// The bytes that end a run copied as it is: every control byte.
struct RunStops {
  bool stop[256] = {};
  constexpr RunStops() {
    for (int c = 0; c < 256; ++c) stop[c] = IsControlByte(static_cast<unsigned char>(c));
  }
};
constexpr RunStops kRunStops;

// The first byte from `p` on that needs an escape, or `end`. Eight bytes are
// looked at together: a byte needs one when its low seven bits are below
// 0x20 (below 0x20, and 0x80-0x9F) or when it is 0x7F.
const char* SkipPlainRun(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    std::uint64_t low = word & ~kHighBits;
    std::uint64_t belowSpace = (low - kOnes * 0x20) & ~low & kHighBits;
    std::uint64_t notDelete = word ^ (kOnes * 0x7F);
    std::uint64_t isDelete = (notDelete - kOnes) & ~notDelete & kHighBits;
    if ((belowSpace | isDelete) != 0) break;
    p += 8;
  }
  while (p < end && !kRunStops.stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Gathers escaped output in a fixed buffer and writes it out when full.
template <int kCapacity>
class EscapedWriter {
 public:
  explicit EscapedWriter(int descriptor) : descriptor_(descriptor) {}

  void PutEscaped(unsigned char c) {
    if (IsControlByte(c)) {
      char escape[kEscapedByteMax] = {'\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 0x0F]};
      PutRaw(escape, kEscapedByteMax);
    } else {
      PutRaw(reinterpret_cast<const char*>(&c), 1);
    }
  }

  // Runs of bytes that need no escape are copied whole.
  void PutEscaped(const char* text) {
    const char* p = text;
    const char* end = text + std::strlen(text);
    while (p < end) {
      const char* run = p;
      p = SkipPlainRun(p, end);
      PutRaw(run, static_cast<int>(p - run));
      if (p < end) PutEscaped(static_cast<unsigned char>(*p++));
    }
  }

  void PutRaw(const char* bytes, int count) {
    while (count > 0) {
      if (used_ == kCapacity) Flush();
      int piece = count < kCapacity - used_ ? count : kCapacity - used_;
      std::memcpy(buffer_ + used_, bytes, static_cast<std::size_t>(piece));
      used_ += piece;
      bytes += piece;
      count -= piece;
    }
  }

  // False once any write has failed.
  bool Flush() {
    if (used_ > 0 && ok_) ok_ = WriteAll(descriptor_, buffer_, static_cast<std::size_t>(used_));
    used_ = 0;
    return ok_;
  }

  // Writes what is held; a failure loses only that, later writes are tried.
  void FlushAndForgetFailure() {
    Flush();
    ok_ = true;
  }

  bool Empty() const { return used_ == 0; }
  void Discard() { used_ = 0; }

 private:
  int descriptor_;
  int used_ = 0;
  bool ok_ = true;
  char buffer_[kCapacity];
};

using ChunkWriter = EscapedWriter<kOutputChunk>;

void PutLine(auto& out, const char* line) {
  out.PutEscaped(line != nullptr ? line : "");
  out.PutRaw("\n", 1);
}

void WriteEscapedLine(int descriptor, const char* line) {
  ChunkWriter out(descriptor);
  PutLine(out, line);
  out.Flush();
}

// The log lines of the current turn of the loop (see the top of the file). A
// child made by fork drops what its parent held: the parent writes it.
struct HeldOutput {
  EscapedWriter<kHeldOutputSize> out{STDOUT_FILENO};
  int depth = 0;
  HeldOutput() { pthread_atfork(nullptr, nullptr, ForgetInChild); }
  ~HeldOutput() { out.FlushAndForgetFailure(); }
  static void ForgetInChild();
};
HeldOutput held;
void HeldOutput::ForgetInChild() {
  held.out.Discard();
  held.depth = 0;
}

// Before any other output of the console, so the order of lines is kept.
void WriteHeld() {
  if (!held.out.Empty()) held.out.FlushAndForgetFailure();
}

// The viewer's output keeps the file's line structure: LF ends a line, and a
// CR right before it (the CR LF of mail text) is dropped; every other byte is
// escaped as in the log. Ends with a line feed so later output starts afresh.
UINT WriteFileEscaped(int file, int descriptor) {
  ChunkWriter out(descriptor);
  char chunk[kViewerReadSize];
  bool pendingReturn = false;
  bool atLineStart = true;
  for (;;) {
    ssize_t got = ::read(file, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return kViewerNoFile;
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      unsigned char c = static_cast<unsigned char>(chunk[i]);
      if (pendingReturn && c != '\n') out.PutEscaped('\r');
      pendingReturn = false;
      if (c == '\r') {
        pendingReturn = true;
        continue;
      }
      if (c == '\n') {
        out.PutRaw("\n", 1);
      } else {
        out.PutEscaped(c);
      }
      atLineStart = c == '\n';
    }
    if (!out.Flush()) return kViewerNoOutput;
  }
  if (pendingReturn) {
    out.PutEscaped('\r');
    atLineStart = false;
  }
  if (!atLineStart) out.PutRaw("\n", 1);
  return out.Flush() ? kViewerStarted : kViewerNoOutput;
}

class ConsoleBackend final : public OperatorBackend {
 public:
  bool CreateFace(HWND, const char*) override { return true; }
  void DestroyFace(HWND) override {}
  void Show(HWND, int) override {}
  bool IsMinimized(HWND) override { return true; }

  void AddLogLine(HWND, const char* line) override {
    PutLine(held.out, line);
    if (held.depth == 0) WriteHeld();
  }
  void ResetLog(HWND) override {}

  void SetItemText(HWND, int, const char*) override {}
  void SetRadioChecked(HWND, int, int, int) override {}

  void SetTitle(HWND, const char* title) override {
    if (::isatty(STDOUT_FILENO) != 1) return;
    WriteHeld();
    ChunkWriter out(STDOUT_FILENO);
    out.PutRaw(kTitleStart, sizeof kTitleStart - 1);
    out.PutEscaped(title != nullptr ? title : "");
    out.PutRaw(kTitleEnd, sizeof kTitleEnd - 1);
    out.Flush();
  }

  void ShowMinimizedPicture(HWND, HICON) override {}
  void SetMenuItemGrayed(HWND, UINT, bool) override {}

  // Reached only before the dialog exists (start-up alerts): the text goes to
  // standard error and counts as acknowledged.
  int ShowMessageBox(const char* text, const char*, UINT) override {
    WriteHeld();
    WriteEscapedLine(STDERR_FILENO, text);
    return IDOK;
  }

  void Beep(UINT) override {
    if (::isatty(STDOUT_FILENO) != 1) return;
    WriteHeld();
    WriteAll(STDOUT_FILENO, kBell, sizeof kBell - 1);
  }

  bool ChooseFile(OPENFILENAMEA*) override { return false; }

  UINT ViewFile(const char* path) override {
    if (path == nullptr) return kViewerNoFile;
    int file = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    while (file < 0 && (errno == EMFILE || errno == ENFILE) && descriptors::TakeFromReserve())
      file = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (file < 0) return kViewerNoFile;
    WriteHeld();
    UINT result = WriteFileEscaped(file, STDOUT_FILENO);
    ::close(file);
    return result;
  }

  void EchoAlert(const char* line) override {
    WriteHeld();
    WriteEscapedLine(STDERR_FILENO, line);
  }
};

}  // namespace

void HoldOperatorOutput() { ++held.depth; }

void ReleaseOperatorOutput() {
  if (held.depth > 0) --held.depth;
}

void WriteOperatorOutput() { WriteHeld(); }

OperatorBackend& ConsoleOperator() {
  static ConsoleBackend console;
  return console;
}

}  // namespace platform
