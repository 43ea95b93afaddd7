// Inside the platform layer: the writer behind the console's standard output
// and standard error (the console back end, and start-up's warnings in
// either back end). It never blocks the server, and it never changes the
// inherited descriptors' flags (O_NONBLOCK on them would change the
// terminal, or the pipe, of the shell that started us):
//  - a regular file (or block device) is written as it is; it does not stall;
//  - a socket is sent to with MSG_DONTWAIT;
//  - anything else (a pipe, a FIFO, a terminal) is written through a file
//    description of our own, /proc/self/fd/N opened again with O_NONBLOCK;
//    where that cannot be opened, the descriptor is polled with a zero
//    time-out and given at most PIPE_BUF bytes at a time.
// The descriptor is looked at again (fstat) on every write, so output that
// is redirected meanwhile (a test's capture) is followed.
//
// What the output cannot take at once waits in a backlog of
// CONSOLE_BACKLOG_SIZE bytes per stream, in order. Past that, whole lines
// are dropped and counted (a line already partly out is ended with a line
// feed); once the backlog has drained, one line (a fixed text) says how many
// were dropped. The backlog drains when the output becomes writable: its
// descriptor is in the reactor's set while the backlog holds bytes, and out
// of it otherwise, so a stalled output costs no turn of the loop.
// FinishConsoleOutput, at the program's end, writes out what waits, for at
// most CONSOLE_END_WAIT_MILLISECONDS in all.
//
// A standard output or error that was closed when the process started is
// held on /dev/null and counts as unwritable: otherwise the next file or
// socket opened would get its number, and log lines would land in a client's
// connection or the mailbox. Writing to a closed pipe never ends the
// process: SIGPIPE is ignored (unless the program handles it itself), and a
// failed write loses the backlog of that stream, nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

enum class ConsoleStream { Output = 0, Error = 1 };
constexpr int CONSOLE_STREAM_COUNT = 2;

constexpr std::size_t CONSOLE_BACKLOG_SIZE = 8 * 1024 * 1024;
constexpr int CONSOLE_END_WAIT_MILLISECONDS = 2000;

// Takes `count` bytes for the stream: written now as far as the output
// takes them, the rest kept in order behind what waits. False when the
// stream cannot be written (closed at start, or a write failed); true also
// when lines were dropped for want of room.
bool WriteConsole(ConsoleStream stream, const char* bytes, std::size_t count);

// Whether the stream is a terminal (the title and the bell go only there).
bool ConsoleIsTerminal(ConsoleStream stream);

// Writes what waits as far as the outputs take it now; the loop calls it
// once per turn besides the reactor's readiness.
void DrainConsoleOutput();

// At the program's end: what waits is written, waiting at most
// CONSOLE_END_WAIT_MILLISECONDS for both streams together.
void FinishConsoleOutput();

namespace reactor {
// Implemented by console_writer.cpp: the output of stream `index` became
// writable (or failed).
void NoteConsoleWritable(std::uint32_t index);
// Implemented by reactor.cpp: puts `descriptor` into the epoll set for
// writability (want) or takes it out; `inSet` tells and is updated.
bool WatchConsoleOutput(int descriptor, std::uint32_t index, bool want, bool* inSet);
}  // namespace reactor

}  // namespace platform
