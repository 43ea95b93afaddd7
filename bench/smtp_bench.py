"""Measures TAVRIN against postfix's smtp-sink on loopback and prints a table
of medians. Started by bench/run.sh, which installs the tools; figures only,
never a failure on speed: the exit status is 1 only when the harness itself
did not work (a server that could not be run, messages or clients lost
before the time limit).

Cases (each round runs every server of a case one after the other, and the
rounds are interleaved, so that the ratios compare runs taken moments apart
on a shared, noisy machine):

  a  50 sessions x 20,000 messages of 1 KiB, one connection per message;
     smtp-sink, TAVRIN with "Debug" 2 and 5, TAVRIN with "Debug" 2 writing
     the mbox form ("Format" 1), and TAVRIN's window (Qt, offscreen) with
     "Debug" 2 when it can be opened.
  b  10 sessions x 200 messages of 1 MiB; the same servers but the window,
     and a plain program that appends the same bytes to a file.
  c  1 session x 20 messages of 10 MiB; as b.
  d  10,000 clients connected and held (paced: at most 64 connections not
     yet greeted), then QUIT on every one; before that a burst of 1,000
     connections at once checks that the listen queue drops none.

Every message comes on a connection of its own (smtp-source without -d:
HELO, MAIL, RCPT, DATA, QUIT), so the greeting, the peer's name look-up, the
spool file and the append to the mailbox are paid per message. TAVRIN runs
in the console with its log going to a file, as an operator would run it,
and without TZ in its environment, so the time zone is the system's."""

import argparse
import os
import platform
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from tavrin_harness import Tavrin, binary_path, free_port, listening  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
START_TIMEOUT = 20.0
STALL_SECONDS = 5.0         # held clients: no connect finished for this long ends the wait
KIB = 1024
MIB = 1024 * 1024
SEND_RING = 2048            # a TAVRIN connection's send ring, in bytes
APPEND_CHUNK = 64 * KIB     # the plain appender's write size
MAILBOX_READ = 4 * MIB      # the mailbox is counted in pieces this large
# One per stored record, among its envelope lines: the record's own form, and
# the mbox form's.
RECORD_MARKS = {0: b"\r\nReturn-Path: ", 1: b"\nReturn-Path: "}


# --- What /proc tells about a process ----------------------------------------

def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the line; fields[0] is field 3.
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def memory_kb(pid, key):
    """A line of /proc/PID/status in kB (VmHWM: peak resident, VmRSS: now)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def listen_drops():
    """The system's count of connections the listen queues dropped."""
    try:
        with open("/proc/net/netstat") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], values.split()[1:]))
            return int(table.get("ListenOverflows", 0)) + int(table.get("ListenDrops", 0))
    return None


def file_system(folder):
    """The type of the file system that holds `folder`."""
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


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft == resource.RLIM_INFINITY or soft >= target:
        return soft
    resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return target


# --- The servers ---------------------------------------------------------------

class Sink:
    """smtp-sink on a free port: the cost of the protocol alone."""

    def __init__(self, tool):
        self.name = "smtp-sink"
        self.tool = tool
        self.port = free_port()
        self.process = None

    def start(self):
        command = [self.tool]
        if os.geteuid() == 0:
            command += ["-u", "nobody"]
        # -p: no PIPELINING announced, so both servers hold the same dialogue;
        # a listen backlog as large as the system allows.
        command += ["-p", "127.0.0.1:%d" % self.port, str(socket.SOMAXCONN)]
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
        return []


class Server:
    """TAVRIN in its own temporary folder, its log going to a file."""

    def __init__(self, debug, window=False, form=0):
        self.name = ("TAVRIN Debug=%d Format=1" % debug if form else
                     "TAVRIN %s Debug=%d" % ("window" if window else "console", debug))
        args = ["--gui"] if window else ["--console"]
        env = {"QT_QPA_PLATFORM": "offscreen", "XDG_RUNTIME_DIR": runtime_folder()} if window else {}
        self.mark = RECORD_MARKS[form]
        self.instance = Tavrin({"Debug": debug, "Format": form}, args=args, env=env,
                               log_to_files=True)
        base = self.instance._child_env

        def without_tz():
            # The harness fixes TZ=UTC for predictable stamps; an operator's
            # server has the system's zone, which costs more to look up.
            env = base()
            env.pop("TZ", None)
            return env
        self.instance._child_env = without_tz
        self.port = self.instance.port
        self.records = 0

    def start(self):
        self.instance.start()

    @property
    def pid(self):
        return self.instance.process.pid

    def delivered(self):
        return self.records

    def count_records(self):
        """Records in the mailbox."""
        count, tail = 0, b""
        try:
            with open(self.instance.mailbox_path(), "rb") as f:
                while True:
                    piece = f.read(MAILBOX_READ)
                    if not piece:
                        return count
                    joined = tail + piece
                    count += joined.count(self.mark)
                    # Keep a tail that cannot hold a whole mark again.
                    tail = joined[-(len(self.mark) - 1):]
        except FileNotFoundError:
            return 0

    def stop(self):
        notes = []
        try:
            code, _, err = self.instance.stop()
        except AssertionError as error:
            code, err = "killed", str(error).encode()
        if code != 0 or err:
            notes.append("%s ended with %s; stderr: %s"
                         % (self.name, code, err.decode("latin-1")[:300].strip()))
        self.records = self.count_records()
        self.instance.cleanup()
        return notes


_runtime = []
# What shows that the harness itself did not work (a server that could not
# be run, messages or clients lost without a time-out); speed never counts.
problems = []


def runtime_folder():
    """A private XDG_RUNTIME_DIR for the window's toolkit, made once."""
    if not _runtime:
        _runtime.append(tempfile.mkdtemp(prefix="tavrin-bench-runtime-"))
    return _runtime[0]


# --- Load --------------------------------------------------------------------

def load(tool, port, messages, processes, sessions, size, time_limit):
    """`processes` smtp-source processes in parallel, sharing `messages`;
    returns (seconds, failures, timed out)."""
    processes = max(1, min(processes, messages))
    share = [messages // processes + (1 if i < messages % processes else 0)
             for i in range(processes)]
    command = [tool, "-s", str(sessions), "-l", str(size),
               "-f", "bench@example.org", "-t", "mailbox@example.org"]
    started = time.monotonic()
    running = [subprocess.Popen(command + ["-m", str(n), "127.0.0.1:%d" % port],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
               for n in share if n > 0]
    failures, timed_out = [], False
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
            failures.append(err.splitlines()[-1] if err else "exit %d" % child.returncode)
    return time.monotonic() - started, failures, timed_out


def run_load(server, case, options):
    server.start()
    notes = []
    try:
        cpu_before = cpu_seconds(server.pid)
        seconds, failures, timed_out = load(options.source, server.port, case["messages"],
                                            case["processes"], case["sessions"], case["size"],
                                            options.time_limit)
        cpu = cpu_seconds(server.pid) - cpu_before
        peak = memory_kb(server.pid, "VmHWM")
    finally:
        notes += server.stop()
    delivered = server.delivered()
    done = case["messages"] if delivered is None else delivered
    if timed_out:
        notes.append("%s: stopped at the time limit of %.0f s" % (server.name, options.time_limit))
    notes += ["%s: smtp-source: %s" % (server.name, f) for f in failures[:3]]
    if delivered is not None and delivered != case["messages"]:
        if not timed_out:
            problems.append("%s lost messages" % server.name)
        notes.append("%s: %d of %d messages in the mailbox" % (server.name, delivered,
                                                                case["messages"]))
    return {"rate": done / seconds if seconds else 0.0,
            "mbps": done * case["size"] / MIB / seconds if seconds else 0.0,
            "cpu_us": cpu * 1e6 / done if done else float("nan"),
            "peak_kb": peak, "delivered": delivered, "notes": notes}


def run_append(case, options):
    """A plain program's rate: the same bytes appended to a file in the same
    folder, as large writes."""
    total = case["messages"] * case["size"]
    chunk = b"x" * APPEND_CHUNK
    folder = tempfile.mkdtemp(prefix="tavrin-bench-")
    try:
        path = os.path.join(folder, "append.txt")
        started = time.monotonic()
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            left = total
            while left > 0:
                left -= os.write(fd, chunk[:min(left, APPEND_CHUNK)])
        finally:
            os.close(fd)
        seconds = time.monotonic() - started
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return {"rate": case["messages"] / seconds, "mbps": total / MIB / seconds,
            "cpu_us": float("nan"), "peak_kb": 0, "delivered": None, "notes": []}


# --- Held clients ------------------------------------------------------------

class Held:
    """One client connection of the holding test."""
    __slots__ = ("sock", "state", "data")

    def __init__(self, sock):
        self.sock = sock
        self.state = "connecting"
        self.data = b""


def hold(port, count, in_flight, deadline):
    """Connects `count` clients, at most `in_flight` of them not yet greeted
    at any time, and waits for every greeting. Returns (the greeted clients,
    failed connects, seconds)."""
    selector = selectors.DefaultSelector()
    greeted, failed, waiting, started = [], 0, 0, 0
    begun = progress = time.monotonic()
    while len(greeted) + failed < count and time.monotonic() < deadline:
        if time.monotonic() - progress > STALL_SECONDS:
            break  # a server that takes no more connections
        done = len(greeted) + failed
        while started < count and waiting < in_flight:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            sock.connect_ex(("127.0.0.1", port))
            client = Held(sock)
            selector.register(sock, selectors.EVENT_WRITE, client)
            started += 1
            waiting += 1
        for key, _ in selector.select(timeout=0.5):
            client = key.data
            if client.state == "connecting":
                if client.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    selector.unregister(client.sock)
                    client.sock.close()
                    failed += 1
                    waiting -= 1
                    continue
                client.state = "greeting"
                selector.modify(client.sock, selectors.EVENT_READ, client)
                continue
            try:
                piece = client.sock.recv(4096)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                piece = b""
            client.data += piece
            if not piece or b"\n" in client.data:
                selector.unregister(client.sock)
                waiting -= 1
                if piece and client.data.startswith(b"220 "):
                    client.state = "held"
                    client.data = b""
                    greeted.append(client)
                else:
                    client.sock.close()
                    failed += 1
        if len(greeted) + failed > done:
            progress = time.monotonic()
    for key in list(selector.get_map().values()):
        selector.unregister(key.fileobj)
        key.fileobj.close()
    selector.close()
    return greeted, count - len(greeted), time.monotonic() - begun


def quit_all(clients, deadline):
    """Sends QUIT on every client, waits for its 221 and closes; returns how
    many were answered."""
    selector = selectors.DefaultSelector()
    for client in clients:
        try:
            client.sock.send(b"QUIT\r\n")
            selector.register(client.sock, selectors.EVENT_READ, client)
        except OSError:
            client.sock.close()
    answered = 0
    progress = time.monotonic()
    while (selector.get_map() and time.monotonic() < deadline
           and time.monotonic() - progress < STALL_SECONDS):
        for key, _ in selector.select(timeout=0.5):
            progress = time.monotonic()
            client = key.data
            try:
                piece = client.sock.recv(4096)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                piece = b""
            client.data += piece
            if not piece or b"\n" in client.data:
                if client.data.startswith(b"221"):
                    answered += 1
                selector.unregister(client.sock)
                client.sock.close()
    for key in list(selector.get_map().values()):
        selector.unregister(key.fileobj)
        key.fileobj.close()
    selector.close()
    return answered


def run_hold(server, case, options):
    raise_descriptor_limit(case["clients"] + case["burst"] + 256)
    deadline = time.monotonic() + options.time_limit
    server.start()
    notes = []
    try:
        time.sleep(0.2)
        idle_kb = memory_kb(server.pid, "VmRSS")
        drops_before = listen_drops()
        burst, burst_failed, _ = hold(server.port, case["burst"], case["burst"], deadline)
        drops = listen_drops()
        burst_quit = quit_all(burst, deadline)
        time.sleep(0.2)
        base_kb = memory_kb(server.pid, "VmRSS")
        clients, failed, seconds = hold(server.port, case["clients"], case["in_flight"], deadline)
        held_kb = memory_kb(server.pid, "VmRSS")
        peak_kb = memory_kb(server.pid, "VmHWM")
        answered = quit_all(clients, deadline)
    finally:
        notes += server.stop()
    if burst_failed or burst_quit != len(burst):
        notes.append("%s: burst: %d of %d greeted, %d answered QUIT"
                     % (server.name, len(burst), case["burst"], burst_quit))
    if failed:
        notes.append("%s: %d connections failed or were not greeted" % (server.name, failed))
    per_client = (held_kb - base_kb) / len(clients) if clients else float("nan")
    return {"held": len(clients), "seconds": seconds, "timed_out": time.monotonic() > deadline, "idle_kb": idle_kb, "held_kb": held_kb,
            "peak_kb": peak_kb, "per_client_kb": per_client, "answered": answered,
            "burst": len(burst), "drops": None if drops is None else drops - drops_before,
            "notes": notes}


# --- The matrix --------------------------------------------------------------

def receive_ring_bytes():
    """The receive ring of a TAVRIN connection: twice the socket's default
    receive buffer (the middle figure of tcp_rmem)."""
    try:
        with open("/proc/sys/net/ipv4/tcp_rmem") as f:
            return 2 * int(f.read().split()[1])
    except (OSError, IndexError, ValueError):
        return 2 * 131072


def window_available():
    """Whether TAVRIN's window opens here (offscreen): a short start."""
    server = Server(5, window=True)
    try:
        server.start()
    except (AssertionError, OSError):
        return False
    server.stop()
    return True


def cases(options):
    smoke = options.smoke
    a = {"key": "a", "title": "(a) %d sessions x %d messages of 1 KiB",
         "sessions": 50, "messages": 20000, "size": KIB, "processes": 5}
    b = {"key": "b", "title": "(b) %d sessions x %d messages of 1 MiB",
         "sessions": 10, "messages": 200, "size": MIB, "processes": 2}
    c = {"key": "c", "title": "(c) %d session x %d messages of 10 MiB",
         "sessions": 1, "messages": 20, "size": 10 * MIB, "processes": 1}
    d = {"key": "d", "title": "(d) %d clients held (at most %d connects in flight), then QUIT",
         "clients": 10000, "in_flight": 64, "burst": 1000}
    if smoke:
        a.update(sessions=4, messages=200, processes=2)
        b.update(sessions=2, messages=4, processes=1)
        c.update(messages=2, size=2 * MIB)
        d.update(clients=200, burst=50)
    for case in (a, b, c):
        case["title"] = case["title"] % (case["sessions"], case["messages"])
        if case["size"] != {"a": KIB, "b": MIB, "c": 10 * MIB}[case["key"]]:
            case["title"] += " (smoke: %d bytes)" % case["size"]
    d["title"] = d["title"] % (d["clients"], d["in_flight"])
    return [x for x in (a, b, c, d) if x["key"] in options.cases]


def median(values):
    values = [v for v in values if v == v]  # NaN out
    return statistics.median(values) if values else float("nan")


def ratio_text(value):
    return "-" if value != value else "%.2f" % value


def print_load_table(case, rows, names):
    """rows: name -> per-round results. A ratio is taken within each round,
    against smtp-sink (and the plain append for MB/s) of the same round;
    the table shows the medians."""
    print(case["title"])
    large = case["key"] in ("b", "c")
    header = "  %-26s %9s %7s %11s %7s %13s %10s" % (
        "server", "msgs/s", "ratio", "CPU us/msg", "ratio", "MB/s  ratio" if large else "",
        "VmHWM kB")
    print(header)
    print("  " + "-" * (len(header) - 2))
    sink = rows.get("smtp-sink", [])
    for name in names:
        runs = rows.get(name, [])
        if not runs:
            print("  %-26s could not be measured" % name)
            continue
        rate_ratio = median([r["rate"] / y["rate"] for r, y in zip(runs, sink) if y["rate"]])
        cpu_ratio = median([r["cpu_us"] / y["cpu_us"] for r, y in zip(runs, sink) if y["cpu_us"]])
        cpu = median([r["cpu_us"] for r in runs])
        mb = ""
        if large:
            mb_ratio = median([r["mbps"] / a["mbps"] for r, a in zip(runs, rows.get("append", []))])
            mb = "%7.1f %5s" % (median([r["mbps"] for r in runs]), ratio_text(mb_ratio))
        peak = max(r["peak_kb"] for r in runs)
        print("  %-26s %9.0f %7s %11s %7s %13s %10s" % (
            name, median([r["rate"] for r in runs]), ratio_text(rate_ratio),
            "-" if cpu != cpu else "%.0f" % cpu, ratio_text(cpu_ratio), mb, peak or "-"))
    print("  (ratios: to smtp-sink%s; VmHWM: the highest of the rounds)"
          % ("; MB/s ratio: to the plain append" if large else ""))
    print()


def run_load_case(case, options, window):
    names = ["smtp-sink", "TAVRIN console Debug=2", "TAVRIN console Debug=5",
             "TAVRIN Debug=2 Format=1"]
    if case["key"] == "a" and window:
        names.append("TAVRIN window Debug=2")
    if case["key"] in ("b", "c"):
        names.insert(0, "append")
    rows, notes = {}, []
    for round_number in range(options.rounds):
        # Each round starts at another server, so no server always comes
        # first after the machine was idle.
        order = names[round_number % len(names):] + names[:round_number % len(names)]
        for name in order:
            try:
                if name == "append":
                    row = run_append(case, options)
                elif name == "smtp-sink":
                    row = run_load(Sink(options.sink), case, options)
                else:
                    row = run_load(Server(int(name.split("Debug=")[1][0]), window="window" in name,
                                          form=1 if name.endswith("Format=1") else 0),
                                   case, options)
            except (RuntimeError, AssertionError, OSError) as error:
                notes.append("%s: could not be measured: %s" % (name, str(error).splitlines()[0]))
                problems.append("%s could not be measured" % name)
                continue
            rows.setdefault(name, []).append(row)
            notes += row["notes"]
    print_load_table(case, rows, names)
    plain = rows.get("TAVRIN console Debug=2", [])
    mbox = rows.get("TAVRIN Debug=2 Format=1", [])
    if plain and mbox:
        print("  the mbox form (Format=1) against Format=0, same rounds: rate %s, CPU per message %s"
              % (ratio_text(median([m["rate"] / p["rate"] for m, p in zip(mbox, plain) if p["rate"]])),
                 ratio_text(median([m["cpu_us"] / p["cpu_us"] for m, p in zip(mbox, plain)
                                    if p["cpu_us"]]))))
        print()
    for note in notes[:10]:
        print("  note: " + note)
    if notes:
        print()


def run_hold_case(case, options):
    ring = receive_ring_bytes()
    print(case["title"])
    header = "  %-26s %7s %8s %9s %9s %10s %11s %8s %7s" % (
        "server", "held", "seconds", "RSS0 kB", "RSS kB", "VmHWM kB", "kB/client", "QUIT ok",
        "drops")
    print(header)
    print("  " + "-" * (len(header) - 2))
    notes = []
    for server in (Sink(options.sink), Server(5)):
        try:
            row = run_hold(server, case, options)
        except (RuntimeError, AssertionError, OSError) as error:
            print("  %-26s could not be measured: %s" % (server.name, str(error).splitlines()[0]))
            problems.append("%s could not be measured" % server.name)
            continue
        # smtp-sink serves a few hundred sessions at most; only TAVRIN must hold all.
        if (isinstance(server, Server) and not row["timed_out"]
                and row["held"] + row["burst"] < case["clients"] + case["burst"]):
            problems.append("%s lost clients" % server.name)
        print("  %-26s %7d %8.2f %9d %9d %10d %11.1f %8d %7s" % (
            server.name, row["held"], row["seconds"], row["idle_kb"], row["held_kb"],
            row["peak_kb"], row["per_client_kb"], row["answered"],
            "-" if row["drops"] is None else row["drops"]))
        notes += row["notes"]
    print("  bound per TAVRIN client: receive ring %d kB + send ring %d B + its record"
          % (ring // KIB, SEND_RING))
    print("  drops: the system's listen queue overflows during a burst of %d connects at once"
          % case["burst"])
    for note in notes[:10]:
        print("  note: " + note)
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true",
                        help="a few seconds, small loads, one round: checks the harness works")
    parser.add_argument("--cases", default="abcd", help="which cases to run (default abcd)")
    parser.add_argument("--rounds", type=int, help="interleaved rounds (default 3, smoke 1)")
    parser.add_argument("--no-window", action="store_true", help="leave out TAVRIN's window")
    parser.add_argument("--folder", help="where the servers' temporary folders are made"
                        " (default: the system's temporary folder)")
    parser.add_argument("--time-limit", type=float,
                        help="seconds allowed for one run (default 120, smoke 20)")
    options = parser.parse_args()
    if options.rounds is None:
        options.rounds = 1 if options.smoke else 3
    if options.time_limit is None:
        options.time_limit = 20.0 if options.smoke else 120.0

    options.source = (os.environ.get("SMTP_SOURCE") or shutil.which("smtp-source")
                      or "/usr/sbin/smtp-source")
    options.sink = os.environ.get("SMTP_SINK") or shutil.which("smtp-sink") or "/usr/sbin/smtp-sink"
    for tool in (options.source, options.sink, binary_path()):
        if not os.access(tool, os.X_OK):
            print("missing: %s (bench/run.sh installs the tools; build TAVRIN first)" % tool)
            return 1
    if options.folder:
        tempfile.tempdir = options.folder
    folder = tempfile.gettempdir()
    window = not options.no_window and "a" in options.cases and window_available()

    print("TAVRIN benchmark, %s, %d cores, %s" % (
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(), platform.platform()))
    print("loopback only; %d interleaved round(s), medians; spool files and mailbox in %s (%s);"
          " window %s" % (options.rounds, folder, file_system(folder),
                          "offscreen" if window else "not measured"))
    print()
    started = time.monotonic()
    for case in cases(options):
        if case["key"] == "d":
            run_hold_case(case, options)
        else:
            run_load_case(case, options, window)
    print("done in %.0f s" % (time.monotonic() - started))
    for folder in _runtime:
        shutil.rmtree(folder, ignore_errors=True)
    if problems:
        print("the harness did not work: " + "; ".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
