"""Runs build/tavrin --console in a temporary folder for end-to-end tests.

Standard library only. A test makes a `Tavrin` (usually as a context
manager), talks to it through `Client` or any real SMTP client on
`server.port`, and reads what it left behind: standard output and error,
the mailbox file and the spool files.

    with Tavrin({"Debug": 2}) as server:
        client = server.connect()
        greeting = client.read_reply()
        ...
    code, out, err = server.result

The child's TZ is UTC and LANG is C unless the test passes them in `env`,
so time stamps and texts are predictable.
"""

import fcntl
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BINARY = os.path.normpath(os.path.join(HERE, "..", "..", "build", "tavrin"))

# Every wait in these tests is a hang guard, never a timing check: a healthy
# server answers in milliseconds, but a busy machine or a sanitizer build
# (several times slower) can take seconds. TAVRIN_TEST_TIME_SCALE stretches
# every guard for builds known to be slow; the build sets it for the
# sanitizer build.
TIME_SCALE = max(1.0, float(os.environ.get("TAVRIN_TEST_TIME_SCALE") or 1))


def hang_guard(seconds):
    """`seconds` stretched by the time scale."""
    return seconds * TIME_SCALE


START_TIMEOUT = hang_guard(60.0)
REPLY_TIMEOUT = hang_guard(60.0)
STOP_TIMEOUT = hang_guard(60.0)

CRLF = b"\r\n"

# The server's time stamp, "%a, %d %b %y %H:%M:%S" and the zone name, cut to
# 30 characters for log lines and message records (the zone keeps at most 6
# characters then; with TZ=UTC the stamp is 27 characters).
STAMP_BASE_PATTERN = (r"(?:Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-3][0-9] "
                      r"(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{2} "
                      r"[0-2][0-9]:[0-5][0-9]:[0-6][0-9] ")
STAMP_PATTERN = STAMP_BASE_PATTERN + r"[^\r\n]{0,6}"
# The same stamp cut to 40 characters, as the greeting carries it.
LONG_STAMP_PATTERN = STAMP_BASE_PATTERN + r"[^\r\n]{0,16}"
STAMP_RE = re.compile(STAMP_PATTERN)
STAMP_BYTES_RE = re.compile(STAMP_PATTERN.encode("ascii"))
# With TZ=UTC the zone is known exactly.
UTC_STAMP_PATTERN = STAMP_BASE_PATTERN + "UTC"


def binary_path():
    """The server binary: $TAVRIN_BINARY, else build/tavrin of this tree."""
    return os.environ.get("TAVRIN_BINARY") or DEFAULT_BINARY


# Ports for test servers come from below the range the kernel hands out to
# connecting sockets: a port from that range can, in the moment before the
# server binds it, become the source port of some client's connection (every
# test on the machine connects all the time), and the server would find it
# taken. The lowest port we use, and the fallback top of the range when the
# kernel's range cannot be read.
PORT_FLOOR = 10000
DEFAULT_EPHEMERAL_LOW = 32768
# How many ports are tried before giving up.
PORT_ATTEMPTS = 500
# Parallel test processes (the C++ tests' support code too) reserve their
# ports by locking the byte at the port's offset in this one shared file; the lock is held for the life of the
# test process, so no two tests that run at once are given the same port,
# and it goes with the process however it ends.
PORT_LOCK_FILE = os.path.join(tempfile.gettempdir(), "tavrin-test-ports.lock")
_port_lock = None
_port_chooser = random.Random()
# Ports this process was given: its own locks do not keep it from them.
_ports_given = set()


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return DEFAULT_EPHEMERAL_LOW


def _reserve(port):
    """Locks `port` for this process; False when another process holds it."""
    global _port_lock
    if _port_lock is None:
        # One descriptor for the life of the process: closing any descriptor
        # of the file would drop all of this process's locks on it.
        _port_lock = os.open(PORT_LOCK_FILE, os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.lockf(_port_lock, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
        return True
    except OSError:
        return False


def free_port():
    """A TCP port that no other test process is given while this one runs,
    that nobody is bound to now, and that the kernel does not give out as a
    client's source port."""
    top = max(PORT_FLOOR + 1, _ephemeral_low())
    for _ in range(PORT_ATTEMPTS):
        port = _port_chooser.randrange(PORT_FLOOR, top)
        if port in _ports_given or not _reserve(port):
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            try:
                probe.bind(("0.0.0.0", port))
            except OSError:
                continue
        _ports_given.add(port)
        return port
    raise AssertionError("no free port found in %d attempts" % PORT_ATTEMPTS)


def record_regex(sender, recipient, peer_name, peer_address, host, text,
                 eight_bit=False):
    """A compiled bytes regex matching one whole message record as the server
    appends it to the mailbox: every byte exact except the time stamp.
    All arguments are str or bytes; `text` is the stored message text."""
    def b(value):
        return value if isinstance(value, bytes) else value.encode("latin-1")
    trace = b"(1.0/TAVRIN/8BITMIME)" if eight_bit else b"(1.61/TAVRIN)"
    return re.compile(
        re.escape(b"\r\nFrom " + b(sender) + b" ")
        + STAMP_PATTERN.encode("ascii")
        + re.escape(b"\r\nX-Envelope-To: " + b(recipient)
                    + b"\r\nReturn-Path: " + b(sender)
                    + b"\r\nReceived: from " + b(peer_name) + b" [" + b(peer_address)
                    + b"] by " + b(host) + b" " + trace + b"\r\n" + b(text)),
        re.DOTALL)


def split_records(mailbox):
    """Cuts mailbox bytes into records, each beginning with its CR LF "From "
    line. A message line that itself starts with "From " after an empty line
    would cut wrongly; tests that store such text compare whole files."""
    starts = [m.start() for m in re.finditer(rb"\r\nFrom ", mailbox)]
    if not starts:
        return []
    return [mailbox[a:b] for a, b in zip(starts, starts[1:] + [len(mailbox)])]


class _Collector:
    """Reads one pipe of the child on a thread; the bytes so far can be read
    and waited on at any time."""

    def __init__(self, pipe):
        self._pipe = pipe
        self._data = bytearray()
        self._closed = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            chunk = os.read(self._pipe.fileno(), 65536)
            with self._cond:
                if not chunk:
                    self._closed = True
                    self._cond.notify_all()
                    break
                self._data += chunk
                self._cond.notify_all()
        self._pipe.close()

    def data(self):
        with self._cond:
            return bytes(self._data)

    def wait_for(self, pattern, timeout, start=0):
        """Waits until `pattern` (bytes, str or compiled regex) is found at or
        after offset `start`; returns the match. A plain text is matched
        literally. Raises AssertionError on timeout or when the pipe closes
        without it."""
        pattern = _as_bytes_regex(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                match = pattern.search(self._data, start)
                if match:
                    return match
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    raise AssertionError(
                        "output never showed %r; it holds:\n%s"
                        % (pattern.pattern, bytes(self._data).decode("latin-1")))
                self._cond.wait(left)

    def join(self, timeout):
        self._thread.join(timeout)


class _FileCollector:
    """The same reading for output that goes to a file: polls it."""

    def __init__(self, path, process):
        self._path = path
        self._process = process

    def data(self):
        try:
            with open(self._path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def wait_for(self, pattern, timeout, start=0):
        pattern = _as_bytes_regex(pattern)
        deadline = time.monotonic() + timeout
        while True:
            ended = self._process.poll() is not None
            data = self.data()
            match = pattern.search(data, start)
            if match:
                return match
            if ended or time.monotonic() > deadline:
                raise AssertionError("output never showed %r; it holds:\n%s"
                                     % (pattern.pattern, data.decode("latin-1")))
            time.sleep(0.02)

    def join(self, timeout):
        pass


def _as_bytes_regex(pattern):
    """A text or bytes is matched literally; a str regex is made a bytes one."""
    if isinstance(pattern, str):
        pattern = pattern.encode("latin-1")
    if isinstance(pattern, bytes):
        return re.compile(re.escape(pattern))
    if isinstance(pattern.pattern, str):
        return re.compile(pattern.pattern.encode("latin-1"), pattern.flags & ~re.UNICODE)
    return pattern


class Client:
    """A raw SMTP client on one socket: bytes out, reply lines in."""

    def __init__(self, port, host="127.0.0.1", timeout=REPLY_TIMEOUT, source=None,
                 receive_buffer=None):
        """`source`: an (address, port) to connect from, for a peer other
        than 127.0.0.1. `receive_buffer`: SO_RCVBUF, set before connecting
        so that the window is small from the start (shrinking it later
        leaves loopback TCP retransmitting into a closed window)."""
        self.timeout = timeout
        if receive_buffer is None:
            self.sock = socket.create_connection((host, port), timeout=timeout,
                                                 source_address=source)
        else:
            self.sock = socket.socket()
            self.sock.settimeout(timeout)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            if source is not None:
                self.sock.bind(source)
            self.sock.connect((host, port))
        self._pending = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        self.sock.sendall(data)

    def read_line(self, timeout=None):
        """One line with its CR LF (or LF) kept; b"" when the peer closed."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            end = self._pending.find(b"\n")
            if end >= 0:
                line, self._pending = self._pending[:end + 1], self._pending[end + 1:]
                return line
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no complete line within the deadline; got %r"
                                     % self._pending)
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                line, self._pending = self._pending, b""
                return line
            self._pending += chunk

    def read_reply(self, timeout=None):
        """The lines of one reply, each with its CR LF, up to and including
        the line whose code is followed by a blank (or a bare code). Raises
        AssertionError when the peer closes first."""
        lines = []
        while True:
            line = self.read_line(timeout)
            if not line:
                raise AssertionError("connection closed after %r" % lines)
            lines.append(line)
            if re.match(rb"^[0-9]{3}(?: |\r?\n)", line):
                return lines

    def command(self, text, timeout=None):
        """Sends `text` and CR LF, returns the reply's lines."""
        if isinstance(text, str):
            text = text.encode("latin-1")
        self.send(text + CRLF)
        return self.read_reply(timeout)

    def pending(self):
        """Bytes already received but not yet read as a line."""
        return self._pending

    def read_until_closed(self, timeout=None):
        """Everything the peer still sends until it closes the connection."""
        deadline = time.monotonic() + (timeout or self.timeout)
        data, self._pending = self._pending, b""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("connection stayed open; got %r" % data)
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                return data
            if not chunk:
                return data
            data += chunk

    def is_closed(self, wait=0.0):
        """True when the peer has closed (after reading any pending bytes)."""
        ready, _, _ = select.select([self.sock], [], [], wait)
        if not ready:
            return False
        try:
            chunk = self.sock.recv(65536, socket.MSG_PEEK)
        except ConnectionResetError:
            return True
        return chunk == b""


class Tavrin:
    """One server process in its own temporary folder.

    settings: keys of section "Tavrin", written in the given order; "Port"
      is added with a free port unless given (a test may give a bad one).
    ini_text: the whole settings file instead, written as it is (its "Port"
      must then be `port`, passed in or found free; see `self.port`).
    write_ini: False to name a settings file that does not exist.
    args: options for the command line instead of "--console"; the "--ini"
      option and its file are added unless `ini_arg` is False.
    env: variables for the child on top of this process's environment.
    wait: False to skip waiting for the listener (for runs that must fail).
    log_to_files: True to send standard output and error to the files
      stdout.log and stderr.log in the folder instead of pipes (for long
      runs whose log should not be held in memory).
    """

    def __init__(self, settings=None, ini_text=None, write_ini=True, args=None,
                 env=None, wait=True, port=None, ini_arg=True, binary=None,
                 ini_name="tavrin.ini", log_to_files=False):
        self.binary = binary or binary_path()
        self.port = port if port is not None else free_port()
        self.settings = dict(settings or {})
        if ini_text is None and "Port" not in self.settings:
            self.settings["Port"] = str(self.port)
        self.ini_text = ini_text
        self.write_ini = write_ini
        self.args = list(args) if args is not None else ["--console"]
        self.ini_arg = ini_arg
        self.ini_name = ini_name
        self.env = dict(env or {})
        self.wait = wait
        self.log_to_files = log_to_files
        self.folder = None
        self.process = None
        self.result = None
        self._out = None
        self._err = None

    # Life.

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        if self.process is not None and self.result is None:
            self.stop()
        self.cleanup()

    @property
    def ini_path(self):
        return os.path.join(self.folder, self.ini_name)

    def _write_ini(self):
        if not self.write_ini:
            return
        if self.ini_text is not None:
            text = self.ini_text
        else:
            text = "[Tavrin]\n" + "".join("%s=%s\n" % (k, v) for k, v in self.settings.items())
        with open(self.ini_path, "wb") as f:
            f.write(text.encode("latin-1") if isinstance(text, str) else text)

    def _child_env(self):
        env = dict(os.environ)
        for name in ("LC_ALL", "LC_MESSAGES", "LC_TIME", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        env["TZ"] = "UTC"
        env["LANG"] = "C"
        env.update(self.env)
        return env

    def start(self):
        if not os.access(self.binary, os.X_OK):
            raise AssertionError("no server binary at %s (set TAVRIN_BINARY)" % self.binary)
        self.folder = tempfile.mkdtemp(prefix="tavrin-e2e-")
        self._write_ini()
        command = [self.binary] + self.args
        if self.ini_arg:
            command += ["--ini", self.ini_path]
        if self.log_to_files:
            with open(self.path("stdout.log"), "wb") as out, open(self.path("stderr.log"), "wb") as err:
                self.process = subprocess.Popen(
                    command, cwd=self.folder, env=self._child_env(),
                    stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            self._out = _FileCollector(self.path("stdout.log"), self.process)
            self._err = _FileCollector(self.path("stderr.log"), self.process)
        else:
            self.process = subprocess.Popen(
                command, cwd=self.folder, env=self._child_env(),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self._out = _Collector(self.process.stdout)
            self._err = _Collector(self.process.stderr)
        if self.wait:
            self.wait_listening()
        return self

    def wait_listening(self, timeout=START_TIMEOUT):
        """Waits until the port is in the listening state. Looks at the
        kernel's socket table rather than connecting, so that no connection
        shows up in the server's log."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if listening(self.port, self.process.pid):
                return
            if self.process.poll() is not None:
                self._reap_output()
                raise AssertionError(
                    "server ended with %s before listening\nstdout:\n%s\nstderr:\n%s"
                    % (self.process.returncode, self.stdout_text(), self.stderr_text()))
            time.sleep(0.02)
        raise AssertionError("server not listening on port %d within %.0f s\nstdout:\n%s"
                             % (self.port, timeout, self.stdout_text()))

    def stop(self, sig=signal.SIGTERM, timeout=STOP_TIMEOUT):
        """Sends `sig` (None: none, just wait for the end) and waits; returns
        (exit code, stdout bytes, stderr bytes) and keeps it in `result`. A
        child that outlives the deadline is killed and the test fails."""
        if self.result is not None:
            return self.result
        if sig is not None and self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            self._reap_output()
            self.result = (self.process.returncode, self.stdout(), self.stderr())
            raise AssertionError("server did not end within %.0f s of signal %s\nstdout:\n%s"
                                 % (timeout, sig, self.stdout_text()))
        self._reap_output()
        self.result = (self.process.returncode, self.stdout(), self.stderr())
        return self.result

    def wait_exit(self, timeout=STOP_TIMEOUT):
        """For a run that ends by itself: waits, returns like `stop`."""
        return self.stop(sig=None, timeout=timeout)

    def _reap_output(self):
        self._out.join(STOP_TIMEOUT)
        self._err.join(STOP_TIMEOUT)

    def cleanup(self):
        if self.folder and not os.environ.get("TAVRIN_KEEP_FOLDERS"):
            shutil.rmtree(self.folder, ignore_errors=True)

    # Output.

    def stdout(self):
        return self._out.data()

    def stderr(self):
        return self._err.data()

    def stdout_text(self):
        return self.stdout().decode("latin-1")

    def stderr_text(self):
        return self.stderr().decode("latin-1")

    def stdout_lines(self):
        """Standard output as text lines without their line ends."""
        return self.stdout_text().splitlines()

    def wait_for_output(self, pattern, timeout=REPLY_TIMEOUT, start=0):
        """Waits for `pattern` (a plain text or bytes, matched literally, or
        a compiled regex) on the live standard output; returns the match."""
        return self._out.wait_for(pattern, timeout, start)

    def wait_for_stderr(self, pattern, timeout=REPLY_TIMEOUT, start=0):
        return self._err.wait_for(pattern, timeout, start)

    # Talking to it.

    def connect(self, timeout=REPLY_TIMEOUT):
        return Client(self.port, timeout=timeout)

    # Files.

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def mailbox_path(self):
        """The mailbox file as the server maps the "Mail" setting: a leading
        "c:\\" is the working folder, backslashes are slashes."""
        mail = self.settings.get("Mail", "c:\\mail.txt")
        if self.ini_text is not None:
            found = re.search(r"(?im)^\s*Mail\s*=(.*?)\r?$", self.ini_text
                              if isinstance(self.ini_text, str) else self.ini_text.decode("latin-1"))
            mail = found.group(1) if found else "c:\\mail.txt"
        if re.match(r"(?i)^[a-z]:\\", mail):
            mail = mail[3:]
        mail = mail.replace("\\", "/")
        return mail if os.path.isabs(mail) else os.path.join(self.folder, mail)

    def mailbox(self):
        """The mailbox's bytes; b"" when there is no file."""
        try:
            with open(self.mailbox_path(), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def spool_files(self):
        """Names of the spool files (TAVRIN*) in the working folder, sorted."""
        return sorted(n for n in os.listdir(self.folder) if n.startswith("TAVRIN"))

    def wait_for_file(self, path, predicate=lambda data: len(data) > 0,
                      timeout=REPLY_TIMEOUT):
        """Waits until the file at `path` exists and `predicate(its bytes)`."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                with open(path, "rb") as f:
                    data = f.read()
                if predicate(data):
                    return data
            except FileNotFoundError:
                data = None
            if time.monotonic() > deadline:
                raise AssertionError("file %s never became as expected; it holds %r"
                                     % (path, data))
            time.sleep(0.02)


def cpu_seconds(pid):
    """User and system CPU time that process `pid` has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def least_busy_second(pid, limit, timeout):
    """Watches process `pid` one second at a time until it uses less than
    `limit` CPU seconds in one of them or `timeout` has passed; returns the
    CPU time of the last second watched. A process that spins never has
    such a second; one that is merely slow (a sanitizer build on a busy
    machine still working off a backlog) gets there, and a busy machine
    must not make a test fail."""
    deadline = time.monotonic() + timeout
    while True:
        before = cpu_seconds(pid)
        time.sleep(1.0)
        used = cpu_seconds(pid) - before
        if used < limit or time.monotonic() >= deadline:
            return used


def _socket_inodes(pid):
    """Inodes of the sockets that process `pid` holds open."""
    inodes = set()
    folder = "/proc/%d/fd" % pid
    try:
        names = os.listdir(folder)
    except OSError:
        return inodes
    for name in names:
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def accept_backlog(port):
    """Connections waiting in the accept queue of the listener on `port`
    (the kernel shows the queue's length as a listening socket's receive
    queue); 0 when nothing listens there."""
    waiting = 0
    for rows in _tcp_tables():
        for row in rows:
            fields = row.split()
            if (len(fields) > 4 and fields[3] == "0A"
                    and int(fields[1].rsplit(":", 1)[1], 16) == port):
                waiting += int(fields[4].split(":")[1], 16)
    return waiting


def _tcp_tables():
    """The socket rows of each of the kernel's IPv4 and IPv6 TCP tables that
    can be read (a table that cannot is left out)."""
    tables = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                tables.append(f.readlines()[1:])
        except OSError:
            continue
    return tables


def listening(port, pid=None):
    """True when some IPv4 or IPv6 socket listens on `port`; with `pid`,
    only a socket of that process counts (so a stranger that took the port
    a moment after it was found free is not mistaken for the server)."""
    owned = _socket_inodes(pid) if pid is not None else None
    tables = _tcp_tables()
    for rows in tables:
        for row in rows:
            fields = row.split()
            if (len(fields) > 9 and fields[3] == "0A"
                    and int(fields[1].rsplit(":", 1)[1], 16) == port
                    and (owned is None or fields[9] in owned)):
                return True
    if tables:
        return False
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False
