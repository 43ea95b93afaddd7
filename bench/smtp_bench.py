"""Measures TAVRIN against postfix's smtp-sink on loopback and prints a table
of medians. Started by bench/run.sh, which installs the tools; figures only,
never a failure on speed: the exit status is 1 only when the harness itself
did not work (a server that could not be run, messages or clients lost
before the time limit).

Cases (each round runs every server of a case one after the other, and the
rounds are interleaved, so that the ratios compare runs taken moments apart
on a shared, noisy machine):

  a  50 sessions x 20,000 messages of 1 KiB, one connection per message;
     smtp-sink, smtp-sink -D (appending every message to a file), TAVRIN
     with "Debug" 0 (every line traced) and 3 (quiet), and TAVRIN's window
     (Qt, offscreen) with "Debug" 0 when it can be opened.
  r  connection reuse: 50 connections each sending 1,000 messages of 1 KiB,
     with RSET between messages (a client of this harness, reuse_client.py;
     --reuse-source uses `smtp-source -d` instead, which needs a server that
     takes a second MAIL without RSET); the servers of a but the window.
  b  10 sessions x 200 messages of 1 MiB; as r, and a plain program that
     appends the same bytes to a file.
  c  1 session x 20 messages of 10 MiB; as b.
  d  10,000 clients connected and held (paced: at most 64 connections not
     yet greeted), then QUIT on every one; before that a burst of 1,000
     connections at once checks that the listen queue drops none. With no
     client held and with all held, fresh clients one after the other (each
     a whole transaction of 1 KiB on a new connection) give a fresh client's
     transaction time and the server's CPU per fresh client. TAVRIN runs
     with "Timeout" 0 (no idle limit).
  m  the mbox form: in a and b, TAVRIN with "Debug" 3 also runs with "Format"
     1, and its rate and CPU per message are given against "Format" 0.
  s  Sync=1: 50 sessions x 5,000 messages of 1 KiB against TAVRIN with "Sync"
     0 and 1 (a setting an older server ignores: then both are the same);
     --sync-sessions changes the sessions (1: each message waits for its
     own sync, since nothing else finishes beside it).

Every message of a and s comes on a connection of its own (smtp-source
without -d: HELO, MAIL, RCPT, DATA, QUIT), so the greeting, the peer's name
look-up, the spool file and the append to the mailbox are paid per message.
smtp-sink runs with -m large enough for every case. TAVRIN runs in the
console with its log going to a file, as an operator would run it, and
without TZ in its environment, so the time zone is the system's. Every
ratio is taken within a round, against smtp-sink of the same round; the
tables show its median and its range over the rounds."""

import argparse
import os
import platform
import pwd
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
RECORD_MARK = b"\r\nReturn-Path: "  # one per stored record, among its envelope lines
MBOX_RECORD_MARK = b"\nReturn-Path: "  # the same in the mbox form (Format=1)
SINK_HEADROOM = 256         # smtp-sink's -m: every case's connections and this many more
REUSE_CLIENT = os.path.join(HERE, "reuse_client.py")
FRESH_SIZE = KIB            # a fresh client's message
FRESH_REPLY_TIMEOUT = 20.0  # a hang guard for a fresh client's replies
TRACED, QUIET = 0, 3        # "Debug": every line traced; no LogEvent line at all


# --- What /proc tells about a process ----------------------------------------

def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the line; fields[0] is field 3.
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def run_seconds(pid):
    """CPU time of a process's main thread so far, to the nanosecond (the
    scheduler's own account); fine enough for the few ms of a batch of fresh
    clients, where the clock ticks of /proc/PID/stat are too coarse."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, IndexError, ValueError):
        return cpu_seconds(pid)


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
    """smtp-sink on a free port: the cost of the protocol alone; with `dump`,
    smtp-sink -D, which appends every message to one file, as TAVRIN's
    mailbox does."""

    def __init__(self, tool, max_sessions, dump=False):
        self.name = "smtp-sink -D" if dump else "smtp-sink"
        self.tool = tool
        self.max_sessions = max_sessions
        self.dump = dump
        self.folder = None
        self.port = free_port()
        self.process = None

    def start(self):
        command = [self.tool]
        if self.dump:
            self.folder = tempfile.mkdtemp(prefix="tavrin-bench-sink-")
            command += ["-D", os.path.join(self.folder, "dump")]
        if os.geteuid() == 0:
            command += ["-u", "nobody"]
            if self.folder:
                nobody = pwd.getpwnam("nobody")
                os.chown(self.folder, nobody.pw_uid, nobody.pw_gid)
        # -p: no PIPELINING announced, so both servers hold the same dialogue;
        # -m: without it the sink serves 256 sessions and makes the others
        # wait; a listen backlog as large as the system allows.
        command += ["-p", "-m", str(self.max_sessions), "127.0.0.1:%d" % self.port,
                    str(socket.SOMAXCONN)]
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
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
        return []


class Server:
    """TAVRIN in its own temporary folder, its log going to a file."""

    def __init__(self, debug, window=False, extra=None):
        settings = {"Debug": debug}
        settings.update(extra or {})
        self.name = " ".join(["TAVRIN", "window" if window else "console"] +
                             ["%s=%s" % item for item in settings.items()])
        args = ["--gui"] if window else ["--console"]
        env = {"QT_QPA_PLATFORM": "offscreen", "XDG_RUNTIME_DIR": runtime_folder()} if window else {}
        self.instance = Tavrin(settings, args=args, env=env, log_to_files=True)
        self.mark = MBOX_RECORD_MARK if settings.get("Format") == 1 else RECORD_MARK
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

def shares(total, parts):
    """`total` split into `parts` nearly equal whole shares, none empty."""
    parts = max(1, min(parts, total))
    return [total // parts + (1 if i < total % parts else 0) for i in range(parts)]


def load_commands(case, port, options):
    """The client processes of a case's load, run at once."""
    target = "127.0.0.1:%d" % port
    size = str(case["size"])
    if case.get("reuse") and not options.reuse_source:
        # Sessions spread over the processes, every session all its messages.
        return [[sys.executable, REUSE_CLIENT, str(port), str(n), str(case["per_session"]), size]
                for n in shares(case["sessions"], case["processes"])]
    base = [options.source, "-s", str(case["sessions"]), "-l", size,
            "-f", "bench@example.org", "-t", "mailbox@example.org"]
    if case.get("reuse"):
        base.insert(1, "-d")  # the next message over the same connection
    return [base + ["-m", str(n), target] for n in shares(case["messages"], case["processes"])]


def load(commands, time_limit):
    """The client processes in parallel; returns (seconds, failures, timed out)."""
    started = time.monotonic()
    running = [subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
               for command in commands]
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
        seconds, failures, timed_out = load(load_commands(case, server.port, options),
                                            options.time_limit)
        cpu = cpu_seconds(server.pid) - cpu_before
        peak = memory_kb(server.pid, "VmHWM")
    finally:
        notes += server.stop()
    delivered = server.delivered()
    done = case["messages"] if delivered is None else delivered
    if timed_out:
        notes.append("%s: stopped at the time limit of %.0f s" % (server.name, options.time_limit))
    notes += ["%s: client: %s" % (server.name, f) for f in failures[:3]]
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


def fresh_transaction(port, text):
    """One whole transaction on a new connection (greeting to the reply to
    QUIT); its seconds, or None when a reply was not the one expected."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=FRESH_REPLY_TIMEOUT) as sock:
        replies = sock.makefile("rb")
        steps = [(None, b"220"), (b"HELO fresh.example\r\n", b"250"),
                 (b"MAIL FROM:<fresh@example.org>\r\n", b"250"),
                 (b"RCPT TO:<mailbox@example.org>\r\n", b"250"), (b"DATA\r\n", b"354"),
                 (text, b"250"), (b"QUIT\r\n", b"221")]
        for data, code in steps:
            if data:
                sock.sendall(data)
            line = replies.readline()
            while line[3:4] == b"-":
                line = replies.readline()
            if not line.startswith(code):
                return None
    return time.monotonic() - started


def fresh_clients(server, count):
    """`count` fresh clients one after the other: (median seconds of a
    transaction, the server's CPU seconds per client, failures)."""
    text = b"Subject: fresh\r\n\r\n" + (b"y" * 78 + b"\r\n") * (FRESH_SIZE // 80) + b".\r\n"
    times, failed = [], 0
    cpu_before = run_seconds(server.pid)
    for _ in range(count):
        try:
            seconds = fresh_transaction(server.port, text)
        except OSError:
            seconds = None
        if seconds is None:
            failed += 1
        else:
            times.append(seconds)
    cpu = run_seconds(server.pid) - cpu_before
    return median(times), cpu / count, failed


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
        fresh_idle, cpu_idle, fresh_failed = fresh_clients(server, case["fresh"])
        clients, failed, seconds = hold(server.port, case["clients"], case["in_flight"], deadline)
        held_kb = memory_kb(server.pid, "VmRSS")
        fresh_held, cpu_held, failed_held = fresh_clients(server, case["fresh"])
        fresh_failed += failed_held
        peak_kb = memory_kb(server.pid, "VmHWM")
        answered = quit_all(clients, deadline)
    finally:
        notes += server.stop()
    if burst_failed or burst_quit != len(burst):
        notes.append("%s: burst: %d of %d greeted, %d answered QUIT"
                     % (server.name, len(burst), case["burst"], burst_quit))
    if failed:
        notes.append("%s: %d connections failed or were not greeted" % (server.name, failed))
    if fresh_failed:
        notes.append("%s: %d fresh clients failed" % (server.name, fresh_failed))
    per_client = (held_kb - base_kb) / len(clients) if clients else float("nan")
    return {"held": len(clients), "seconds": seconds, "timed_out": time.monotonic() > deadline,
            "idle_kb": idle_kb, "held_kb": held_kb, "peak_kb": peak_kb,
            "per_client_kb": per_client, "answered": answered, "burst": len(burst),
            "drops": None if drops is None else drops - drops_before,
            "fresh_idle": fresh_idle, "fresh_held": fresh_held,
            "cpu_idle": cpu_idle, "cpu_held": cpu_held, "fresh_failed": fresh_failed,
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
    server = Server(QUIET, window=True)
    try:
        server.start()
    except (AssertionError, OSError):
        return False
    server.stop()
    return True


SINKS = ["smtp-sink", "smtp-sink -D"]
TAVRINS = ["TAVRIN console Debug=%d" % TRACED, "TAVRIN console Debug=%d" % QUIET]
WINDOW = "TAVRIN window Debug=%d" % TRACED
MBOX = "TAVRIN console Debug=%d Format=1" % QUIET


def cases(options):
    smoke = options.smoke
    a = {"key": "a", "title": "(a) %(sessions)d sessions x %(messages)d messages of 1 KiB,"
         " a new connection per message", "sessions": 50, "messages": 20000, "size": KIB,
         "processes": 5, "servers": SINKS + TAVRINS + [MBOX, WINDOW]}
    r = {"key": "r", "title": "(r) %(sessions)d connections x %(per_session)d messages of 1 KiB,"
         " connection reused (%(client)s)", "sessions": 50, "per_session": 1000, "size": KIB,
         "processes": 5, "reuse": True, "servers": SINKS + TAVRINS}
    b = {"key": "b", "title": "(b) %(sessions)d sessions x %(messages)d messages of 1 MiB",
         "sessions": 10, "messages": 200, "size": MIB, "processes": 2,
         "servers": ["append"] + SINKS + TAVRINS + [MBOX]}
    c = {"key": "c", "title": "(c) %(sessions)d session x %(messages)d messages of 10 MiB",
         "sessions": 1, "messages": 20, "size": 10 * MIB, "processes": 1,
         "servers": ["append"] + SINKS + TAVRINS}
    d = {"key": "d", "title": "(d) %(clients)d clients held (at most %(in_flight)d connects in"
         " flight), then QUIT; %(fresh)d fresh clients with none and with all held",
         "clients": 10000, "in_flight": 64, "burst": 1000, "fresh": 1000}
    sync = {"key": "s", "title": "(s) %(sessions)d sessions x %(messages)d messages of 1 KiB,"
            " Sync=0 and Sync=1", "sessions": 50, "messages": 5000, "size": KIB,
            "processes": 5, "servers": ["smtp-sink", "TAVRIN console Debug=%d Sync=0" % QUIET,
                                        "TAVRIN console Debug=%d Sync=1" % QUIET]}
    if smoke:
        a.update(sessions=4, messages=200, processes=2)
        r.update(sessions=4, per_session=50, processes=2)
        b.update(sessions=2, messages=4, processes=1)
        c.update(messages=2, size=2 * MIB)
        d.update(clients=200, burst=50, fresh=20)
        sync.update(sessions=4, messages=100, processes=2)
    if options.sync_sessions:
        sync.update(sessions=options.sync_sessions,
                    processes=min(sync["processes"], options.sync_sessions))
    r["messages"] = r["sessions"] * r["per_session"]
    r["client"] = "smtp-source -d" if options.reuse_source else "RSET between messages"
    for case in (a, r, b, c, d, sync):
        case["title"] = case["title"] % case
        size = case.get("size")
        if size and size != {"b": MIB, "c": 10 * MIB}.get(case["key"], KIB):
            case["title"] += " (smoke: %d bytes)" % size
    return [x for x in (a, r, b, c, d, sync) if x["key"] in options.cases]


def sink_sessions(chosen):
    """smtp-sink's -m: room for every connection any chosen case makes."""
    wanted = [c.get("sessions", 0) for c in chosen]
    wanted += [c["clients"] + c["burst"] for c in chosen if "clients" in c]
    return max(wanted + [0]) + SINK_HEADROOM


def median(values):
    values = [v for v in values if v == v]  # NaN out
    return statistics.median(values) if values else float("nan")


def spread_text(values, width=19):
    """A median and its range over the rounds: "0.61 (0.47-0.65)"."""
    values = [v for v in values if v == v]
    if not values:
        return "-".rjust(width)
    if len(values) == 1:
        return ("%.2f" % values[0]).rjust(width)
    return ("%.2f (%.2f-%.2f)" % (statistics.median(values), min(values), max(values))).rjust(width)


def ratios(runs, references, key):
    """Each round's figure over the reference's of the same round."""
    return [r[key] / y[key] for r, y in zip(runs, references) if y[key] and y[key] == y[key]]


def print_load_table(case, rows, names):
    """rows: name -> per-round results, in round order."""
    print(case["title"])
    large = case["key"] in ("b", "c")
    header = "  %-33s %7s %19s %19s %8s %19s %15s %9s" % (
        "server", "msgs/s", "rate / sink", "rate / sink -D", "CPU us", "CPU / sink",
        "MB/s / append" if large else "", "VmHWM kB")
    print(header)
    print("  " + "-" * (len(header) - 2))
    sink = rows.get("smtp-sink", [])
    dump = rows.get("smtp-sink -D", [])
    for name in names:
        runs = rows.get(name, [])
        if not runs:
            print("  %-33s could not be measured" % name)
            continue
        cpu = median([r["cpu_us"] for r in runs])
        mb = ""
        if large:
            mb_ratio = median(ratios(runs, rows.get("append", []), "mbps"))
            mb = "%7.1f %7s" % (median([r["mbps"] for r in runs]),
                                "-" if mb_ratio != mb_ratio else "%.3f" % mb_ratio)
        peak = max(r["peak_kb"] for r in runs)
        print("  %-33s %7.0f %19s %19s %8s %19s %15s %9s" % (
            name, median([r["rate"] for r in runs]), spread_text(ratios(runs, sink, "rate")),
            spread_text(ratios(runs, dump, "rate")), "-" if cpu != cpu else "%.0f" % cpu,
            spread_text(ratios(runs, sink, "cpu_us")), mb, peak or "-"))
    print("  (ratios: median (lowest-highest) over the rounds, each within its round; CPU: the"
          " server's us per message; VmHWM: the highest of the rounds)")
    first, second = "TAVRIN console Debug=%d Sync=0" % QUIET, "TAVRIN console Debug=%d Sync=1" % QUIET
    if rows.get(first) and rows.get(second):
        print("  Sync=1 / Sync=0: rate %s, CPU %s" % (
            spread_text(ratios(rows[second], rows[first], "rate"), 0),
            spread_text(ratios(rows[second], rows[first], "cpu_us"), 0)))
    record = "TAVRIN console Debug=%d" % QUIET
    if rows.get(record) and rows.get(MBOX):
        print("  Format=1 / Format=0: rate %s, CPU %s" % (
            spread_text(ratios(rows[MBOX], rows[record], "rate"), 0),
            spread_text(ratios(rows[MBOX], rows[record], "cpu_us"), 0)))
    print()


def run_server(name, case, options):
    if name == "append":
        return run_append(case, options)
    if name.startswith("smtp-sink"):
        return run_load(Sink(options.sink, options.sink_sessions, dump=name.endswith("-D")),
                        case, options)
    settings = dict(item.split("=") for item in name.split()[2:])
    debug = int(settings.pop("Debug"))
    return run_load(Server(debug, window="window" in name,
                           extra={k: int(v) for k, v in settings.items()}), case, options)


def run_load_case(case, options, window):
    names = [n for n in case["servers"] if window or n != WINDOW]
    rows, notes = {}, []
    for round_number in range(options.rounds):
        # Each round starts at another server, so no server always comes
        # first after the machine was idle. The rows keep round order, so
        # a server missing from one round would shift the pairs: such a
        # round is dropped for every server.
        order = names[round_number % len(names):] + names[:round_number % len(names)]
        results = {}
        for name in order:
            try:
                results[name] = run_server(name, case, options)
            except (RuntimeError, AssertionError, OSError) as error:
                notes.append("%s: could not be measured: %s" % (name, str(error).splitlines()[0]))
                problems.append("%s could not be measured" % name)
                continue
            notes += results[name]["notes"]
        if len(results) == len(names):
            for name, row in results.items():
                rows.setdefault(name, []).append(row)
    print_load_table(case, rows, names)
    for note in notes[:10]:
        print("  note: " + note)
    if notes:
        print()


def run_hold_case(case, options):
    ring = receive_ring_bytes()
    print(case["title"])
    servers = [lambda: Sink(options.sink, options.sink_sessions),
               lambda: Server(QUIET, extra={"Timeout": 0})]
    rows, notes = {}, []
    for round_number in range(options.rounds):
        order = servers[round_number % 2:] + servers[:round_number % 2]
        results = {}
        for make in order:
            server = make()
            try:
                row = run_hold(server, case, options)
            except (RuntimeError, AssertionError, OSError) as error:
                notes.append("%s: could not be measured: %s"
                             % (server.name, str(error).splitlines()[0]))
                problems.append("%s could not be measured" % server.name)
                continue
            if (isinstance(server, Server) and not row["timed_out"]
                    and row["held"] + row["burst"] < case["clients"] + case["burst"]):
                problems.append("%s lost clients" % server.name)
            results[server.name] = row
            notes += row["notes"]
        if len(results) == len(servers):
            for name, row in results.items():
                rows.setdefault(name, []).append(row)
    names = [make().name for make in servers]

    header = "  %-33s %7s %8s %9s %9s %10s %10s %8s %6s" % (
        "server", "held", "seconds", "RSS0 kB", "RSS kB", "VmHWM kB", "kB/client", "QUIT ok",
        "drops")
    print(header)
    print("  " + "-" * (len(header) - 2))
    for name in names:
        runs = rows.get(name, [])
        if not runs:
            print("  %-33s could not be measured" % name)
            continue
        drops = [r["drops"] for r in runs if r["drops"] is not None]
        print("  %-33s %7d %8.2f %9d %9d %10d %10.1f %8d %6s" % (
            name, min(r["held"] for r in runs), median([r["seconds"] for r in runs]),
            median([r["idle_kb"] for r in runs]), median([r["held_kb"] for r in runs]),
            max(r["peak_kb"] for r in runs), median([r["per_client_kb"] for r in runs]),
            min(r["answered"] for r in runs), max(drops) if drops else "-"))
    print("  bound per TAVRIN client: receive ring %d kB + send ring %d B + its record"
          % (ring // KIB, SEND_RING))
    print("  drops: the system's listen queue overflows during a burst of %d connects at once"
          % case["burst"])
    print()

    header = "  %-33s %9s %9s %19s %19s %8s %8s %19s" % (
        "fresh client", "ms idle", "ms held", "held / idle", "held / sink held", "CPU idle",
        "CPU held", "held / idle")
    print(header)
    print("  " + "-" * (len(header) - 2))
    sink = rows.get(names[0], [])
    for name in names:
        runs = rows.get(name, [])
        if not runs:
            continue
        print("  %-33s %9.3f %9.3f %19s %19s %8.0f %8.0f %19s" % (
            name, median([r["fresh_idle"] for r in runs]) * 1e3,
            median([r["fresh_held"] for r in runs]) * 1e3,
            spread_text([r["fresh_held"] / r["fresh_idle"] for r in runs if r["fresh_idle"]]),
            spread_text(ratios(runs, sink, "fresh_held")),
            median([r["cpu_idle"] for r in runs]) * 1e6, median([r["cpu_held"] for r in runs]) * 1e6,
            spread_text([r["cpu_held"] / r["cpu_idle"] for r in runs if r["cpu_idle"]])))
    print("  (ms: a fresh client's whole transaction, the median; CPU: the server's us per fresh"
          " client, its main thread's run time; idle: no client held, held: all %d held; ratios: median (lowest-highest)"
          " over the rounds)" % case["clients"])
    for note in notes[:10]:
        print("  note: " + note)
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true",
                        help="a few seconds, small loads, one round: checks the harness works")
    parser.add_argument("--cases", default="arbcds", help="which cases to run (default arbcds)")
    parser.add_argument("--rounds", type=int, help="interleaved rounds (default 5, smoke 1)")
    parser.add_argument("--no-window", action="store_true", help="leave out TAVRIN's window")
    parser.add_argument("--reuse-source", action="store_true",
                        help="the connection-reuse load from `smtp-source -d` (no RSET between"
                        " messages) instead of the harness's own client")
    parser.add_argument("--folder", help="where the servers' temporary folders are made"
                        " (default: the system's temporary folder)")
    parser.add_argument("--sync-sessions", type=int,
                        help="sessions of case s (default 50, smoke 4): 1 shows a lone"
                        " client's wait for each sync")
    parser.add_argument("--time-limit", type=float,
                        help="seconds allowed for one run (default 120, smoke 20)")
    options = parser.parse_args()
    if options.rounds is None:
        options.rounds = 1 if options.smoke else 5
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
    chosen = cases(options)
    options.sink_sessions = sink_sessions(chosen)
    raise_descriptor_limit(options.sink_sessions + 256)
    window = not options.no_window and "a" in options.cases and window_available()

    print("TAVRIN benchmark, %s, %d cores, %s" % (
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(), platform.platform()))
    print("load average %.1f %.1f %.1f at the start" % os.getloadavg())
    print("loopback only; %d interleaved round(s), medians; spool files and mailbox in %s (%s);"
          " window %s; smtp-sink -m %d" % (options.rounds, folder, file_system(folder),
                                            "offscreen" if window else "not measured",
                                            options.sink_sessions))
    print()
    started = time.monotonic()
    for case in chosen:
        if case["key"] == "d":
            run_hold_case(case, options)
        else:
            run_load_case(case, options, window)
    print("done in %.0f s; load average %.1f %.1f %.1f at the end"
          % ((time.monotonic() - started,) + os.getloadavg()))
    for folder in _runtime:
        shutil.rmtree(folder, ignore_errors=True)
    if problems:
        print("the harness did not work: " + "; ".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
