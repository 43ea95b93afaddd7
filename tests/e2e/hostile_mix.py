"""A mix of hostile clients against one server, run as a process of its own
(so that its work does not slow the measuring client's process):

  30 clients that send a byte every 100 ms (a NOOP dialogue, endlessly);
   3 clients that pipeline HELP and never read;
   3 clients that send one endless line;
   2 loops that connect, send garbage and close, as fast as they can.

    python3 hostile_mix.py PORT [SECONDS]

Runs until SECONDS have passed (default: until killed). Every connection
that the server closes is made again. Writes nothing; it is a load, not a
check. `start(port)` starts it from another script and returns the process;
`stop(process)` ends it."""

import os
import selectors
import socket
import subprocess
import sys
import time

SLOW_CLIENTS = 30
SLOW_PERIOD = 0.1
PIPELINERS = 3
ENDLESS_LINES = 3
GARBAGE_LOOPS = 2
PIPELINE_CHUNK = b"HELP\r\n" * 1000
ENDLESS_CHUNK = b"x" * 4096
GARBAGE = b"\x00\xff garbage \x1b[2J\r\n" * 8
SLOW_DIALOGUE = b"NOOP\r\n"


def connect(port):
    sock = socket.socket()
    sock.setblocking(False)
    try:
        sock.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return sock


class Mix:
    def __init__(self, port):
        self.port = port
        self.selector = selectors.DefaultSelector()
        self.slow = [self.open("slow") for _ in range(SLOW_CLIENTS)]
        self.slow_at = [0] * SLOW_CLIENTS
        for _ in range(PIPELINERS):
            self.open("pipeline")
        for _ in range(ENDLESS_LINES):
            self.open("endless")

    def open(self, kind):
        sock = connect(self.port)
        events = selectors.EVENT_WRITE
        if kind == "slow":
            events |= selectors.EVENT_READ  # slow clients read their replies
        self.selector.register(sock, events, kind)
        return sock

    def reopen(self, sock, kind):
        try:
            self.selector.unregister(sock)
        except (KeyError, ValueError):
            pass
        sock.close()
        fresh = self.open(kind)
        if kind == "slow":
            self.slow[self.slow.index(sock)] = fresh

    def garbage_round(self):
        """One connect, garbage and close of each loop, without waiting."""
        for _ in range(GARBAGE_LOOPS):
            sock = socket.socket()
            sock.settimeout(1.0)
            try:
                sock.connect(("127.0.0.1", self.port))
                sock.send(GARBAGE)
            except OSError:
                pass
            finally:
                sock.close()

    def slow_round(self, now):
        for i, sock in enumerate(self.slow):
            if now - self.slow_at[i] < SLOW_PERIOD:
                continue
            self.slow_at[i] = now
            try:
                sock.send(SLOW_DIALOGUE[int(now / SLOW_PERIOD) % len(SLOW_DIALOGUE):][:1])
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                self.reopen(sock, "slow")

    def serve(self, seconds):
        end = None if seconds is None else time.monotonic() + seconds
        while end is None or time.monotonic() < end:
            for key, events in self.selector.select(timeout=0.01):
                sock, kind = key.fileobj, key.data
                try:
                    if events & selectors.EVENT_READ and sock.recv(65536) == b"":
                        self.reopen(sock, kind)
                        continue
                    if events & selectors.EVENT_WRITE:
                        if kind == "pipeline":
                            sock.send(PIPELINE_CHUNK)
                        elif kind == "endless":
                            sock.send(ENDLESS_CHUNK)
                        elif kind == "slow":
                            # Connected: from now on paced by slow_round.
                            self.selector.modify(sock, selectors.EVENT_READ, kind)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    self.reopen(sock, kind)
            now = time.monotonic()
            self.slow_round(now)
            self.garbage_round()


def start(port, seconds=None):
    """The mix in a process of its own; `stop` ends it."""
    args = [sys.executable, os.path.abspath(__file__), str(port)]
    if seconds is not None:
        args.append(str(seconds))
    return subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(process):
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


if __name__ == "__main__":
    port = int(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else None
    try:
        Mix(port).serve(seconds)
    except KeyboardInterrupt:
        pass
