"""Fair service: a well-behaved client's whole transaction (connect,
greeting, HELO, MAIL, RCPT, DATA, a short message, QUIT, close) timed beside
the hostile mix of tests/e2e/hostile_mix.py (30 clients sending a byte every
100 ms, 3 that pipeline HELP and never read, 3 endless lines, 2
connect-and-garbage loops, in a process of their own), and alone for
comparison. Prints the median and the worst transaction time of each; never
fails on speed (exit status 1 only when a transaction went wrong).

    python3 bench/fair_service.py [--transactions N] [--settle SECONDS]

The server binary is $TAVRIN_BINARY, else build/tavrin. TAVRIN runs in the
console with "Debug" 2 and its log going to a file, as an operator would run
it."""

import argparse
import os
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import hostile_mix  # noqa: E402
from tavrin_harness import Tavrin  # noqa: E402

REPLY_GUARD = 30.0
MESSAGE = b"Subject: fair\r\n\r\nOne short line.\r\n.\r\n"
DIALOGUE = (b"HELO bench.example\r\n", b"MAIL FROM:<bench@example.org>\r\n",
            b"RCPT TO:<postmaster@example.org>\r\n", b"DATA\r\n", MESSAGE, b"QUIT\r\n")
EXPECTED_CODES = (b"250", b"250", b"250", b"354", b"250", b"221")


def read_reply(sock, pending):
    """The last line of one reply and what follows it."""
    while True:
        end = pending.find(b"\n")
        while end >= 0:
            line, pending = pending[:end + 1], pending[end + 1:]
            if len(line) >= 4 and line[3:4] != b"-":
                return line, pending
            end = pending.find(b"\n")
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("closed mid-dialogue")
        pending += chunk


def transaction(port):
    """Seconds for one whole transaction on a fresh connection."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=REPLY_GUARD) as sock:
        line, pending = read_reply(sock, b"")
        if not line.startswith(b"220"):
            raise RuntimeError("greeting %r" % line)
        for command, code in zip(DIALOGUE, EXPECTED_CODES):
            sock.sendall(command)
            line, pending = read_reply(sock, pending)
            if not line.startswith(code):
                raise RuntimeError("%r answered %r" % (command, line))
        while sock.recv(4096):
            pass
    return time.monotonic() - start


def measure(port, count):
    times = [transaction(port) for _ in range(count)]
    return statistics.median(times), max(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--transactions", type=int, default=200)
    parser.add_argument("--settle", type=float, default=2.0,
                        help="seconds the mix runs before the measure starts")
    args = parser.parse_args()
    with Tavrin({"Debug": 2}, log_to_files=True) as server:
        alone = measure(server.port, args.transactions)
        mix = hostile_mix.start(server.port)
        try:
            time.sleep(args.settle)
            beside = measure(server.port, args.transactions)
        finally:
            hostile_mix.stop(mix)
    print("well-behaved transaction, %d each   median      worst" % args.transactions)
    for name, (median, worst) in (("alone", alone), ("beside the hostile mix", beside)):
        print("  %-32s %7.1f ms %7.1f ms" % (name, median * 1000, worst * 1000))
    return 0


if __name__ == "__main__":
    sys.exit(main())
