// The console back end of the operator interface.
//
// The dialog has no face and counts as minimized, so alerts become log lines
// (and are echoed on standard error). Log lines go to standard output through
// the console writer, not stdio. The lines that dispatched events add are held in a
// fixed buffer and written together once per turn of the message loop: when
// the loop is about to look for more work, perhaps to wait
// (WriteOperatorOutput), when the buffer is full, before any other output of
// the console (so the order of lines is kept), when the loop ends and at the
// program's end. A line logged outside any dispatched event is written at
// once, after what is held. A turn is short, so an operator watching sees a
// line at once; a normal end, SIGTERM and SIGINT included (the loop reads
// them as messages), writes out everything an output that keeps up can take
// (a stalled one is waited for at most CONSOLE_END_WAIT_MILLISECONDS). A crash or a SIGKILL loses
// the lines held in the current turn of the loop: at most one buffer's worth.
//
// What a client sent must never drive the operator's terminal. Each
// well-formed UTF-8 sequence (Utf8SequenceLength) passes as it is, except the
// controls: C0 (below 0x20), DEL (0x7F) and the C1 controls written in
// UTF-8 (C2 80 - C2 9F). Every other byte, a C1 control as a single byte
// (0x80-0x9F), a Windows-1252 letter and a sequence cut at a log line's end
// included, is written as \xHH. The backslash passes as it is, so the
// system's own texts (a mailbox path "c:\mail.txt" in an alert) read exactly
// as written.
//
// Output goes through the console writer (console_writer.h), which never
// blocks the server: what the output cannot take waits in a bounded
// backlog, and past that whole lines are dropped and counted. The viewer
// shows at most VIEWER_FILE_LIMIT bytes, as the window's does: a larger
// message counts as a viewer that cannot start, so a SEND goes to the
// mailbox instead.
#include <cstdint>
#include <cstring>

#include <pthread.h>

#include "platform/console_writer.h"
#include "platform/files.h"
#include "platform/operator_backend.h"
#include "platform/text.h"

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

constexpr bool IsAsciiControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The bytes that end a run copied as it is: the ASCII controls, and every
// byte above 0x7F (its sequence is looked at on its own).
struct RunStops {
  bool stop[256] = {};
  constexpr RunStops() {
    for (int c = 0; c < 256; ++c)
      stop[c] = IsAsciiControl(static_cast<unsigned char>(c)) || c > 0x7F;
  }
};
constexpr RunStops kRunStops;

// The first byte from `p` on that is not plain printable ASCII, or `end`.
// Eight bytes are looked at together: a byte stops the run when its high
// bit is set, when it is below 0x20, or when it is 0x7F.
const char* SkipPlainRun(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    std::uint64_t belowSpace = (word - kOnes * 0x20) & ~word;
    std::uint64_t notDelete = word ^ (kOnes * 0x7F);
    std::uint64_t isDelete = (notDelete - kOnes) & ~notDelete;
    if (((word | belowSpace | isDelete) & kHighBits) != 0) break;
    p += 8;
  }
  while (p < end && !kRunStops.stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// How many bytes at `p` (before `end`) pass as they are: a well-formed UTF-8
// sequence that is no control; 0 when the first byte is to be escaped.
std::size_t PassingSequence(const char* p, const char* end) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(p);
  std::size_t length = Utf8SequenceLength(bytes, static_cast<std::size_t>(end - p));
  if (length == 1 && IsAsciiControl(bytes[0])) return 0;
  if (length == 2 && bytes[0] == 0xC2 && bytes[1] <= 0x9F) return 0;  // a C1 control
  return length;
}

// Bytes a UTF-8 sequence starting with `lead` needs, as far as its first
// byte tells (1 for a byte no sequence starts with).
constexpr std::size_t ExpectedLength(unsigned char lead) {
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// Gathers escaped output in a fixed buffer and hands it to the console
// writer when full.
template <int kCapacity>
class EscapedWriter {
 public:
  explicit EscapedWriter(ConsoleStream stream) : stream_(stream) {}

  void PutEscapedByte(unsigned char c) {
    char escape[kEscapedByteMax] = {'\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 0x0F]};
    PutRaw(escape, kEscapedByteMax);
  }

  // Writes [p, end) escaped. With `more`, a sequence that `end` may have cut
  // is left for the caller to bring again with the bytes that follow; the
  // return is where writing stopped (`end` without `more`).
  const char* PutEscaped(const char* p, const char* end, bool more) {
    while (p < end) {
      const char* run = p;
      p = SkipPlainRun(p, end);
      PutRaw(run, static_cast<int>(p - run));
      if (p == end) break;
      const auto lead = static_cast<unsigned char>(*p);
      if (more && static_cast<std::size_t>(end - p) < ExpectedLength(lead)) return p;
      std::size_t passing = PassingSequence(p, end);
      if (passing == 0) {
        PutEscapedByte(lead);
        ++p;
      } else {
        PutRaw(p, static_cast<int>(passing));
        p += passing;
      }
    }
    return end;
  }

  void PutEscaped(const char* text) { PutEscaped(text, text + std::strlen(text), false); }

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
    if (used_ > 0 && ok_) ok_ = WriteConsole(stream_, buffer_, static_cast<std::size_t>(used_));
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
  ConsoleStream stream_;
  int used_ = 0;
  bool ok_ = true;
  char buffer_[kCapacity];
};

using ChunkWriter = EscapedWriter<kOutputChunk>;

void PutLine(auto& out, const char* line) {
  out.PutEscaped(line != nullptr ? line : "");
  out.PutRaw("\n", 1);
}

void WriteEscapedLine(ConsoleStream stream, const char* line) {
  ChunkWriter out(stream);
  PutLine(out, line);
  out.Flush();
}

// The log lines of the current turn of the loop (see the top of the file). A
// child made by fork drops what its parent held: the parent writes it.
struct HeldOutput {
  EscapedWriter<kHeldOutputSize> out{ConsoleStream::Output};
  int depth = 0;
  HeldOutput() { pthread_atfork(nullptr, nullptr, ForgetInChild); }
  // The program's end: what is held, then what waits for the outputs.
  ~HeldOutput() {
    out.FlushAndForgetFailure();
    FinishConsoleOutput();
  }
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
// escaped as in the log, a UTF-8 sequence split between two reads included.
// Ends with a line feed so later output starts afresh.
class FileEscaper {
 public:
  explicit FileEscaper(ChunkWriter& out) : out_(out) {}

  // Shows [p, end); with `more`, the bytes of a sequence `end` cut are
  // left: the return is where showing stopped.
  const char* Put(const char* p, const char* end, bool more) {
    while (p < end) {
      if (pendingReturn_ && *p != '\n') out_.PutEscapedByte('\r');
      pendingReturn_ = false;
      if (*p == '\r' || *p == '\n') {
        pendingReturn_ = *p == '\r';
        if (*p == '\n') out_.PutRaw("\n", 1);
        atLineStart_ = *p == '\n';
        ++p;
        continue;
      }
      const char* stop = p;
      while (stop < end && *stop != '\r' && *stop != '\n') ++stop;
      const char* shown = out_.PutEscaped(p, stop, more && stop == end);
      atLineStart_ = false;
      if (shown < stop) return shown;
      p = stop;
    }
    return end;
  }

  void Finish() {
    if (pendingReturn_) {
      out_.PutEscapedByte('\r');
      atLineStart_ = false;
    }
    if (!atLineStart_) out_.PutRaw("\n", 1);
  }

 private:
  ChunkWriter& out_;
  bool pendingReturn_ = false;
  bool atLineStart_ = true;
};

constexpr int kSequenceCarryMax = 3;  // bytes of a UTF-8 sequence a read can cut

UINT WriteFileEscaped(HFILE file, ConsoleStream stream) {
  ChunkWriter out(stream);
  FileEscaper escaper(out);
  char chunk[kSequenceCarryMax + kViewerReadSize];
  std::size_t carried = 0;
  for (;;) {
    UINT got = _lread(file, chunk + carried, kViewerReadSize);
    if (got == static_cast<UINT>(HFILE_ERROR)) return kViewerNoFile;
    const char* end = chunk + carried + got;
    const char* shown = escaper.Put(chunk, end, got != 0);
    if (got == 0) break;
    carried = static_cast<std::size_t>(end - shown);
    std::memmove(chunk, shown, carried);
    if (!out.Flush()) return kViewerNoOutput;
  }
  escaper.Finish();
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
    if (!ConsoleIsTerminal(ConsoleStream::Output)) return;
    WriteHeld();
    ChunkWriter out(ConsoleStream::Output);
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
    WriteEscapedLine(ConsoleStream::Error, text);
    return IDOK;
  }

  void Beep(UINT) override {
    if (!ConsoleIsTerminal(ConsoleStream::Output)) return;
    WriteHeld();
    WriteConsole(ConsoleStream::Output, kBell, sizeof kBell - 1);
  }

  bool ChooseFile(OPENFILENAMEA*) override { return false; }

  UINT ViewFile(const char* path) override {
    if (path == nullptr) return kViewerNoFile;
    // Through the files layer, so a spool swapped for a link or another
    // file is refused rather than shown.
    OFSTRUCT info;
    HFILE file = OpenFile(path, &info, OF_READ);
    if (file == HFILE_ERROR) return kViewerNoFile;
    if (_llseek(file, 0, 2) > VIEWER_FILE_LIMIT || _llseek(file, 0, 0) != 0) {
      _lclose(file);
      return kViewerNoFile;
    }
    WriteHeld();
    UINT result = WriteFileEscaped(file, ConsoleStream::Output);
    _lclose(file);
    return result;
  }

  void EchoAlert(const char* line) override {
    WriteHeld();
    WriteEscapedLine(ConsoleStream::Error, line);
  }
};

}  // namespace

void HoldOperatorOutput() { ++held.depth; }

void ReleaseOperatorOutput() {
  if (held.depth > 0) --held.depth;
}

void WriteOperatorOutput() {
  WriteHeld();
  DrainConsoleOutput();
}

void WriteStandardErrorLine(const char* line) {
  WriteHeld();
  WriteEscapedLine(ConsoleStream::Error, line);
}

OperatorBackend& ConsoleOperator() {
  static ConsoleBackend console;
  return console;
}

}  // namespace platform
