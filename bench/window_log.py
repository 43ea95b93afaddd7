#!/usr/bin/env python3
"""Benchmark: the cost of the operator window's log under load. One client
pipelines NOOP commands (each adds two trace lines to the log) against the
console and against the window on a private Xvfb display, and the script
prints log lines per second for each and their ratio. Never fails on speed.

    bench/window_log.py [--commands N]

The server binary is $TAVRIN_BINARY, else build/tavrin. Needs Xvfb."""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from tavrin_harness import binary_path, free_port  # noqa: E402

BATCH = 100
START_TIMEOUT = 20.0


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
                             "-nolisten", "tcp"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        return xvfb, ":" + numbers.readline().strip()


def lines_per_second(face, commands, display):
    folder = tempfile.mkdtemp(prefix="tavrin-bench-")
    port = free_port()
    with open(os.path.join(folder, "tavrin.ini"), "w") as settings:
        settings.write("[Tavrin]\nPort=%d\n" % port)
    env = dict(os.environ, XDG_RUNTIME_DIR=folder)
    env.pop("QT_QPA_PLATFORM", None)
    if display:
        env["DISPLAY"] = display
    server = subprocess.Popen([binary_path(), "--" + face], cwd=folder, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                connection = socket.create_connection(("127.0.0.1", port))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        replies = connection.makefile("rb")
        replies.readline()
        start = time.monotonic()
        for _ in range(0, commands, BATCH):
            connection.sendall(b"NOOP\r\n" * BATCH)
            for _ in range(BATCH):
                replies.readline()
        elapsed = time.monotonic() - start
        connection.close()
        return 2 * commands / elapsed
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(folder, True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--commands", type=int, default=20000)
    args = parser.parse_args()
    if not shutil.which("Xvfb"):
        print("Xvfb is not installed; nothing measured.")
        return 0
    console = lines_per_second("console", args.commands, None)
    xvfb, display = start_xvfb()
    try:
        window = lines_per_second("gui", args.commands, display)
    finally:
        xvfb.terminate()
        xvfb.wait()
    print("log lines per second: console %.0f, window %.0f; window/console %.2f"
          % (console, window, window / console))
    return 0


if __name__ == "__main__":
    sys.exit(main())
