"""Loads TAVRIN and postfix's smtp-sink with smtp-source on loopback, one
server at a time, and prints messages per second, the ratio to smtp-sink,
server CPU per message and peak resident memory. Started by bench/run.sh,
which installs the tools; figures only, never a failure on speed.

Every message comes on a connection of its own, so the greeting, the peer's
name look-up and the close are paid per message. smtp-source's other load,
many messages per connection (-d), sends each next MAIL without RSET, and
TAVRIN keeps a connection's sender until RSET: it answers that MAIL with 503,
so that load does not fit this server."""

import argparse
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from tavrin_harness import Tavrin, binary_path, free_port, listening  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
START_TIMEOUT = 20.0


def cpu_seconds(pid):
    """User plus system CPU time of a process so far, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields 14 and 15 of the whole line (utime, stime); fields[0] is field 3.
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def peak_rss_kb(pid):
    """VmHWM of a process, in kB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def file_system(folder):
    """The type of the file system that holds `folder`, from /proc/mounts."""
    best, kind = "", "unknown"
    real = os.path.realpath(folder)
    try:
        with open("/proc/mounts") as f:
            for line in f:
                fields = line.split()
                point = fields[1]
                inside = real == point or real.startswith(point.rstrip("/") + "/")
                if inside and len(point) >= len(best):
                    best, kind = point, fields[2]
    except OSError:
        pass
    return kind


class Sink:
    """smtp-sink on a free port, as the yardstick."""

    name = "smtp-sink"

    def __init__(self, tool):
        self.tool = tool
        self.port = free_port()
        self.process = None

    def start(self):
        command = [self.tool]
        if os.geteuid() == 0:
            command += ["-u", "nobody"]
        # -p: no PIPELINING, so both servers hold the same dialogue.
        command += ["-p", "127.0.0.1:%d" % self.port, "256"]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + START_TIMEOUT
        while not listening(self.port, self.process.pid):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("smtp-sink did not start: %s"
                                   % self.process.stderr.read().decode(errors="replace"))
            time.sleep(0.02)

    @property
    def pid(self):
        return self.process.pid

    def delivered(self):
        return None

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(START_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()


class Server:
    """TAVRIN in the console, its log going to a file."""

    def __init__(self, debug):
        self.name = "TAVRIN Debug=%d" % debug
        self.instance = Tavrin({"Debug": debug}, log_to_files=True)
        self.port = self.instance.port

    def start(self):
        self.instance.start()

    @property
    def pid(self):
        return self.instance.process.pid

    def delivered(self):
        """Messages in the mailbox: each record has one Return-Path line
        among its envelope lines."""
        return self.instance.mailbox().count(b"\r\nReturn-Path: ")

    def stop(self):
        code, _, err = self.instance.stop()
        self.instance.cleanup()
        if code != 0 or err:
            print("  note: %s ended with %s; stderr: %s"
                  % (self.name, code, err.decode("latin-1")[:300].strip()))


def load(tool, port, messages, processes, sessions, size, time_limit):
    """Runs `processes` smtp-source processes in parallel, sharing
    `messages`; returns (seconds, failed processes, timed out)."""
    share = [messages // processes + (1 if i < messages % processes else 0)
             for i in range(processes)]
    command = [tool] + [
        "-s", str(sessions), "-l", str(size), "-f", "bench@example.org",
        "-t", "mailbox@example.org"]
    started = time.monotonic()
    running = [subprocess.Popen(command + ["-m", str(n), "127.0.0.1:%d" % port],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
               for n in share if n > 0]
    failed, timed_out = [], False
    for child in running:
        left = max(0.1, started + time_limit - time.monotonic())
        try:
            child.wait(left)
        except subprocess.TimeoutExpired:
            timed_out = True
            child.kill()
            child.wait()
        err = child.stderr.read().decode(errors="replace").strip()
        child.stderr.close()
        if child.returncode != 0 and not timed_out:
            failed.append(err.splitlines()[-1] if err else "exit %d" % child.returncode)
    return time.monotonic() - started, failed, timed_out


def measure(server, tool, options):
    server.start()
    try:
        cpu_before = cpu_seconds(server.pid)
        seconds, failed, timed_out = load(tool, server.port, options.messages, options.processes,
                                          options.sessions, options.size, options.time_limit)
        cpu = cpu_seconds(server.pid) - cpu_before
        rss = peak_rss_kb(server.pid)
        delivered = server.delivered()
    finally:
        server.stop()
    done = options.messages if delivered is None else delivered
    return {"server": server.name, "seconds": seconds, "rate": done / seconds if seconds else 0.0,
            "cpu_us": cpu * 1e6 / done if done else float("nan"), "rss": rss,
            "delivered": delivered, "failed": failed, "timed_out": timed_out}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true",
                        help="a few seconds: few messages, for CI")
    parser.add_argument("--messages", type=int, help="messages per run (default 5000, smoke 200)")
    parser.add_argument("--processes", type=int, default=4, help="smtp-source processes (default 4)")
    parser.add_argument("--sessions", type=int, default=4,
                        help="parallel sessions of each process (default 4)")
    parser.add_argument("--size", type=int, default=1024, help="message length in bytes (default 1024)")
    parser.add_argument("--folder", help="where the servers' temporary folders are made"
                        " (default: the system's temporary folder)")
    parser.add_argument("--time-limit", type=float,
                        help="seconds allowed for one run (default 120, smoke 20)")
    options = parser.parse_args()
    if options.messages is None:
        options.messages = 200 if options.smoke else 5000
    if options.time_limit is None:
        options.time_limit = 20.0 if options.smoke else 120.0
    if options.smoke:
        options.processes = min(options.processes, 2)
        options.sessions = min(options.sessions, 2)

    source = os.environ.get("SMTP_SOURCE") or shutil.which("smtp-source") or "/usr/sbin/smtp-source"
    sink = os.environ.get("SMTP_SINK") or shutil.which("smtp-sink") or "/usr/sbin/smtp-sink"
    for tool in (source, sink, binary_path()):
        if not os.access(tool, os.X_OK):
            print("missing: %s (bench/run.sh installs the tools; build TAVRIN first)" % tool)
            return 1

    if options.folder:
        tempfile.tempdir = options.folder
    folder = tempfile.gettempdir()
    print("TAVRIN benchmark, %s, %d cores, %s" % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
                                                   os.cpu_count(), platform.platform()))
    print("%d messages of %d bytes per run, one connection each, %d smtp-source processes"
          " x %d sessions, loopback"
          % (options.messages, options.size, options.processes, options.sessions))
    print("spool files and mailbox in %s (%s)" % (folder, file_system(folder)))
    print()
    header = "%-18s %9s %10s %8s %12s %10s %10s" % (
        "server", "seconds", "msgs/s", "ratio", "CPU us/msg", "VmHWM kB", "delivered")
    print(header)
    print("-" * len(header))
    yardstick = None
    for server in (Sink(sink), Server(2), Server(5)):
        try:
            row = measure(server, source, options)
        except (RuntimeError, AssertionError, OSError) as error:
            print("%-18s could not be measured: %s" % (server.name, str(error).splitlines()[0]))
            continue
        if yardstick is None and server.name == "smtp-sink":
            yardstick = row["rate"]
        ratio = "%.2f" % (row["rate"] / yardstick) if yardstick else "-"
        print("%-18s %9.2f %10.0f %8s %12.1f %10d %10s" % (
            row["server"], row["seconds"], row["rate"], ratio, row["cpu_us"], row["rss"],
            "-" if row["delivered"] is None else row["delivered"]))
        if row["timed_out"]:
            print("  note: stopped at the time limit of %.0f s" % options.time_limit)
        for failure in row["failed"][:3]:
            print("  note: smtp-source: %s" % failure)
    return 0


if __name__ == "__main__":
    sys.exit(main())
