// The console's writer: a backlog ring per standard stream, drained through
// a descriptor that never blocks (see console_writer.h).
#include "platform/console_writer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr int kDroppedTextId = 994;  // "tavrin: %s console lines were dropped ..."
constexpr int kDroppedLineSize = 160;
constexpr char kNullDevice[] = "/dev/null";
constexpr char kOwnDescriptionFormat[] = "/proc/self/fd/%d";
constexpr int kOwnDescriptionPathSize = 32;

enum class Way {
  Unknown,
  Closed,     // closed at start: held on /dev/null, never written
  Plain,      // a regular file: written as it is
  Socket,     // send with MSG_DONTWAIT
  Own,        // our own non-blocking description of the same file
  PollFirst,  // poll with a zero time-out, then at most PIPE_BUF bytes
};

struct Output {
  int descriptor;  // the inherited one: 1 or 2
  Way way = Way::Unknown;
  dev_t device = 0;  // what `descriptor` named when `way` was chosen
  ino_t inode = 0;
  int own = -1;          // our own description (Way::Own)
  bool watched = false;  // in the reactor's set
  bool closedAtStart = false;
  // The backlog: bytes [taken, queued) of everything queued, in the ring.
  std::uint64_t taken = 0;
  std::uint64_t queued = 0;
  bool atLineStart = true;        // the last byte accepted ended a line
  bool lineWhollyQueued = false;  // the open line starts in the backlog, at lineStart
  std::uint64_t lineStart = 0;
  bool droppingLine = false;  // the rest of a dropped line is dropped too
  std::uint64_t dropped = 0;  // lines dropped since the last drop line
};

Output outputs[CONSOLE_STREAM_COUNT] = {{STDOUT_FILENO}, {STDERR_FILENO}};
char rings[CONSOLE_STREAM_COUNT][CONSOLE_BACKLOG_SIZE];

Output& Of(ConsoleStream stream) { return outputs[static_cast<int>(stream)]; }
char* RingOf(const Output& out) { return rings[&out - outputs]; }
std::size_t Waiting(const Output& out) { return static_cast<std::size_t>(out.queued - out.taken); }

void ReserveStandardStreams() {
  for (Output& out : outputs) {
    if (::fcntl(out.descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    out.closedAtStart = true;
    int null = ::open(kNullDevice, O_WRONLY | O_CLOEXEC);
    if (null >= 0 && null != out.descriptor) {
      ::dup2(null, out.descriptor);
      ::close(null);
    }
  }
}

// Checked at every entry that may write, not once: a library may reset the
// disposition.
void IgnoreBrokenPipes() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
}

// The descriptor that writes and that the reactor watches.
int WritingDescriptor(const Output& out) { return out.way == Way::Own ? out.own : out.descriptor; }

void Unwatch(Output& out) {
  if (out.watched) {
    reactor::WatchConsoleOutput(WritingDescriptor(out), static_cast<std::uint32_t>(&out - outputs),
                                false, &out.watched);
  }
}

void DropOwn(Output& out) {
  Unwatch(out);
  if (out.own >= 0) ::close(out.own);
  out.own = -1;
}

// Chooses how to write, again whenever the inherited descriptor names
// another file than before.
void Refresh(Output& out) {
  if (out.closedAtStart) {
    out.way = Way::Closed;
    return;
  }
  struct stat now;
  if (::fstat(out.descriptor, &now) != 0) {
    DropOwn(out);
    out.way = Way::Unknown;
    return;
  }
  if (out.way != Way::Unknown && now.st_dev == out.device && now.st_ino == out.inode) return;
  DropOwn(out);
  out.device = now.st_dev;
  out.inode = now.st_ino;
  if (S_ISREG(now.st_mode) || S_ISBLK(now.st_mode)) {
    out.way = Way::Plain;
  } else if (S_ISSOCK(now.st_mode)) {
    out.way = Way::Socket;
  } else if ((::fcntl(out.descriptor, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    out.way = Way::PollFirst;  // not open for writing: every write fails, as it should
  } else {
    char path[kOwnDescriptionPathSize];
    std::snprintf(path, sizeof path, kOwnDescriptionFormat, out.descriptor);
    out.own = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat opened;
    if (out.own >= 0 && (::fstat(out.own, &opened) != 0 || opened.st_dev != now.st_dev ||
                         opened.st_ino != now.st_ino)) {
      ::close(out.own);
      out.own = -1;
    }
    out.way = out.own >= 0 ? Way::Own : Way::PollFirst;
  }
}

// Writes what the output takes now without waiting: the count taken, or -1
// when the output failed (the reader left, for example).
long TryWrite(Output& out, const char* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    std::size_t piece = count - done;
    ssize_t n;
    switch (out.way) {
      case Way::Socket:
        n = ::send(out.descriptor, bytes + done, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Way::PollFirst: {
        pollfd ready{out.descriptor, POLLOUT, 0};
        int polled = ::poll(&ready, 1, 0);
        if (polled == 0) return static_cast<long>(done);
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0 || (ready.revents & (POLLERR | POLLNVAL)) != 0) return -1;
        if (piece > PIPE_BUF) piece = PIPE_BUF;
        n = ::write(out.descriptor, bytes + done, piece);
        break;
      }
      default:
        n = ::write(WritingDescriptor(out), bytes + done, piece);
        break;
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return static_cast<long>(done);
    return -1;
  }
  return static_cast<long>(done);
}

void Push(Output& out, const char* bytes, std::size_t count) {
  char* ring = RingOf(out);
  while (count > 0) {
    std::size_t at = static_cast<std::size_t>(out.queued % CONSOLE_BACKLOG_SIZE);
    std::size_t piece = CONSOLE_BACKLOG_SIZE - at < count ? CONSOLE_BACKLOG_SIZE - at : count;
    std::memcpy(ring + at, bytes, piece);
    out.queued += piece;
    bytes += piece;
    count -= piece;
  }
}

// One line dropped: the part of it already queued goes too, or, when some
// of it is out already, it is ended with a line feed (the byte kept free).
void DropLine(Output& out, bool ended) {
  ++out.dropped;
  if (!out.atLineStart) {
    if (out.lineWhollyQueued && out.lineStart >= out.taken) {
      out.queued = out.lineStart;
    } else {
      Push(out, "\n", 1);
    }
    out.atLineStart = true;
  }
  out.droppingLine = !ended;
}

// Queues bytes behind what waits, a line at a time; a line that does not
// fit (one byte stays free for DropLine's line feed) is dropped whole.
void Queue(Output& out, const char* bytes, std::size_t count) {
  const char* end = bytes + count;
  while (bytes < end) {
    const char* newline = static_cast<const char*>(std::memchr(bytes, '\n', end - bytes));
    const char* pieceEnd = newline != nullptr ? newline + 1 : end;
    const std::size_t piece = static_cast<std::size_t>(pieceEnd - bytes);
    const bool ends = newline != nullptr;
    if (out.droppingLine) {
      out.droppingLine = !ends;
    } else if (Waiting(out) + piece < CONSOLE_BACKLOG_SIZE) {
      if (out.atLineStart) {
        out.lineStart = out.queued;
        out.lineWhollyQueued = true;
      }
      Push(out, bytes, piece);
      out.atLineStart = ends;
    } else {
      DropLine(out, ends);
    }
    bytes = pieceEnd;
  }
}

void Watch(Output& out) {
  if (!out.watched && Waiting(out) > 0) {
    reactor::WatchConsoleOutput(WritingDescriptor(out), static_cast<std::uint32_t>(&out - outputs),
                                true, &out.watched);
  }
}

// Queues the line that tells how many lines were dropped.
void QueueDroppedLine(Output& out) {
  char format[kDroppedLineSize];
  char line[kDroppedLineSize];
  LoadStringA(0, kDroppedTextId, format, sizeof format);
  const char* mark = std::strstr(format, "%s");
  int length = mark == nullptr
                   ? std::snprintf(line, sizeof line, "%s", format)
                   : std::snprintf(line, sizeof line, "%.*s%llu%s", static_cast<int>(mark - format),
                                   format, static_cast<unsigned long long>(out.dropped), mark + 2);
  if (length < 0) return;
  if (length > static_cast<int>(sizeof line) - 2) length = static_cast<int>(sizeof line) - 2;
  line[length++] = '\n';
  out.dropped = 0;
  Queue(out, line, static_cast<std::size_t>(length));
}

// Writes from the backlog as far as the output takes it. False when the
// output failed: what waited is lost.
bool Drain(Output& out) {
  char* ring = RingOf(out);
  for (int round = 0; round < 2; ++round) {
    while (Waiting(out) > 0) {
      std::size_t at = static_cast<std::size_t>(out.taken % CONSOLE_BACKLOG_SIZE);
      std::size_t piece =
          CONSOLE_BACKLOG_SIZE - at < Waiting(out) ? CONSOLE_BACKLOG_SIZE - at : Waiting(out);
      long n = TryWrite(out, ring + at, piece);
      if (n < 0) {
        out.taken = out.queued;
        out.atLineStart = true;
        out.droppingLine = false;
        Unwatch(out);
        return false;
      }
      out.taken += static_cast<std::uint64_t>(n);
      if (static_cast<std::size_t>(n) < piece) break;
    }
    if (Waiting(out) > 0 || out.dropped == 0 || !out.atLineStart) break;
    QueueDroppedLine(out);  // drained: say what was lost, once
  }
  if (Waiting(out) == 0) {
    Unwatch(out);
    out.taken = out.queued = 0;
    out.lineWhollyQueued = false;
  } else {
    Watch(out);
  }
  return true;
}

// Before main, so that no descriptor the program opens can take the numbers;
// our own descriptions are opened then too, so a run's count of open
// descriptors does not change with its first line.
[[maybe_unused]] const bool standardStreamsReserved = [] {
  ReserveStandardStreams();
  for (Output& out : outputs) Refresh(out);
  return true;
}();

// A child made by fork drops what its parent holds: the parent writes it.
void ForgetInChild() {
  for (Output& out : outputs) {
    out.taken = out.queued = 0;
    out.watched = false;  // the child's reactor starts afresh
    out.dropped = 0;
    out.atLineStart = true;
    out.droppingLine = false;
  }
}

[[maybe_unused]] const int forkHandled = pthread_atfork(nullptr, nullptr, ForgetInChild);

}  // namespace

bool WriteConsole(ConsoleStream stream, const char* bytes, std::size_t count) {
  IgnoreBrokenPipes();
  Output& out = Of(stream);
  Refresh(out);
  if (out.way == Way::Closed || out.way == Way::Unknown) return false;
  std::size_t done = 0;
  if (Waiting(out) == 0 && out.dropped == 0 && !out.droppingLine) {
    long n = TryWrite(out, bytes, count);
    if (n < 0) return false;
    done = static_cast<std::size_t>(n);
    if (done > 0) out.atLineStart = bytes[done - 1] == '\n';
    out.lineWhollyQueued = false;
  }
  if (done < count) {
    Queue(out, bytes + done, count - done);
    return Drain(out);
  }
  return true;
}

bool ConsoleIsTerminal(ConsoleStream stream) {
  const Output& out = Of(stream);
  return !out.closedAtStart && ::isatty(out.descriptor) == 1;
}

void DrainConsoleOutput() {
  IgnoreBrokenPipes();
  for (Output& out : outputs) {
    if (Waiting(out) > 0) Drain(out);
  }
}

void FinishConsoleOutput() {
  const std::int64_t deadline =
      static_cast<std::int64_t>(GetTickCount64()) + CONSOLE_END_WAIT_MILLISECONDS;
  for (;;) {
    DrainConsoleOutput();
    pollfd waiting[CONSOLE_STREAM_COUNT];
    nfds_t count = 0;
    for (Output& out : outputs) {
      if (Waiting(out) > 0) waiting[count++] = pollfd{WritingDescriptor(out), POLLOUT, 0};
    }
    const std::int64_t left = deadline - static_cast<std::int64_t>(GetTickCount64());
    if (count == 0 || left <= 0) return;
    if (::poll(waiting, count, static_cast<int>(left)) < 0 && errno != EINTR) return;
  }
}

namespace reactor {
void NoteConsoleWritable(std::uint32_t index) {
  IgnoreBrokenPipes();
  if (index < static_cast<std::uint32_t>(CONSOLE_STREAM_COUNT)) Drain(outputs[index]);
}
}  // namespace reactor

}  // namespace platform
