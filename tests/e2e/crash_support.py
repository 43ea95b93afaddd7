"""Kill-and-restart runs for the crash consistency test.

`CrashRun` keeps one working folder and one port for many server processes
in a row: it starts build/tavrin --console there, kills it with SIGKILL at a
random moment, and starts the next one at once on the same port, while
`Sender` threads send mail with a unique id in every message and note which
ids got their 250. `audit` then reads the mailbox record by record.

Run by hand for figures:

    TAVRIN_CRASH_ROUNDS=200 python3 crash_support.py
"""

import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import shutil

from tavrin_harness import (CRLF, START_TIMEOUT, STAMP_PATTERN, binary_path, free_port,
                            listening, split_records)

SENDER_COUNT = 20
RECIPIENT = b"<box@crash.test>"
# Most messages are small; some are large, so that kills also land inside
# the copy into the mailbox.
SMALL_SIZES = (200, 1500, 6000)
LARGE_SIZES = (70 * 1024, 200 * 1024)
LARGE_SHARE = 0.03

ENVELOPE_RE = re.compile(
    rb"\r\nFrom (<c[0-9]+@crash\.test>) " + STAMP_PATTERN.encode("ascii")
    + rb"\r\nX-Envelope-To: <box@crash\.test>\r\nReturn-Path: \1\r\n"
    rb"Received: from [^\r\n]* \(1\.61/TAVRIN\)\r\n")
ID_RE = re.compile(rb"\r\nMessage-Id: <([0-9]+\.[0-9]+)@crash\.test>\r\n")


def sender_address(client):
    return b"<c%d@crash.test>" % client


def message_size(message_id):
    chooser = random.Random(message_id)
    if chooser.random() < LARGE_SHARE:
        return chooser.choice(LARGE_SIZES)
    return chooser.choice(SMALL_SIZES)


def message_text(message_id):
    """The stored text of message `message_id` ("client.number"): a header
    naming the id, lines that repeat it, and an end line naming it again, so
    a record cut anywhere can be told from a whole one."""
    tag = message_id.encode("ascii")
    lines = [b"Message-Id: <" + tag + b"@crash.test>", b"Subject: crash " + tag, b""]
    size = message_size(message_id)
    total = 0
    n = 0
    while total < size:
        line = b"%06d %s " % (n, tag) + b"x" * 50
        lines.append(line)
        total += len(line) + 2
        n += 1
    lines.append(b"End of " + tag)
    return b"".join(line + CRLF for line in lines)


class Sender(threading.Thread):
    """One client: connects (again and again while the server is down),
    sends messages, notes the ids that got 250. Every message has a new id;
    a message that got no 250 is not sent again."""

    def __init__(self, number, port, stop):
        super().__init__(daemon=True)
        self.number = number
        self.port = port
        self.stop = stop
        self.acked = []
        self.tried = []
        self.sequence = 0
        self.replies = {}

    def run(self):
        while not self.stop.is_set():
            try:
                self.session()
            except (OSError, EOFError, AssertionError):
                time.sleep(0.005)

    def session(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as sock:
            reader = sock.makefile("rb")
            expect(reader, b"220")
            command(sock, reader, b"HELO crash.test", b"250")
            for _ in range(random.randint(1, 8)):
                if self.stop.is_set():
                    break
                command(sock, reader, b"RSET", b"250")
                command(sock, reader, b"MAIL FROM:" + sender_address(self.number), b"250")
                command(sock, reader, b"RCPT TO:" + RECIPIENT, b"250")
                self.sequence += 1
                message_id = "%d.%d" % (self.number, self.sequence)
                self.tried.append(message_id)
                command(sock, reader, b"DATA", b"354")
                sock.sendall(message_text(message_id) + b"." + CRLF)
                reply = read_reply(reader)
                if reply.startswith(b"250 "):
                    self.acked.append(message_id)
                else:
                    self.replies[message_id] = reply
            command(sock, reader, b"QUIT", b"221")


def read_reply(reader):
    while True:
        line = reader.readline()
        if not line:
            raise EOFError("connection closed")
        if len(line) < 4 or line[3:4] != b"-":
            return line


def expect(reader, code):
    reply = read_reply(reader)
    if not reply.startswith(code):
        raise AssertionError("expected %r, got %r" % (code, reply))


def command(sock, reader, text, code):
    sock.sendall(text + CRLF)
    expect(reader, code)


class CrashRun:
    """One folder, one port, many server processes in a row."""

    def __init__(self, rounds, min_life=0.02, max_life=0.4, seed=None):
        self.rounds = rounds
        self.min_life = min_life
        self.max_life = max_life
        self.random = random.Random(seed)
        self.folder = tempfile.mkdtemp(prefix="tavrin-crash-")
        self.port = free_port()
        self.process = None
        self.kills = 0
        self.restarts = 0
        with open(os.path.join(self.folder, "tavrin.ini"), "w") as f:
            f.write("[Tavrin]\nDebug=3\nPort=%d\n" % self.port)
        self.log = open(os.path.join(self.folder, "server.log"), "ab")

    def start_server(self):
        env = dict(os.environ, TZ="UTC", LANG="C")
        for name in ("LC_ALL", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        self.process = subprocess.Popen(
            [binary_path(), "--console", "--ini", os.path.join(self.folder, "tavrin.ini")],
            cwd=self.folder, env=env, stdin=subprocess.DEVNULL, stdout=self.log,
            stderr=self.log)
        deadline = time.monotonic() + START_TIMEOUT
        while not listening(self.port, self.process.pid):
            if self.process.poll() is not None:
                raise AssertionError("server ended with %s at its start; see %s"
                                     % (self.process.returncode, self.folder))
            if time.monotonic() > deadline:
                raise AssertionError("server not listening within %.0f s" % START_TIMEOUT)
            time.sleep(0.002)
        self.restarts += 1

    def kill_server(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self.kills += 1

    def run(self):
        """The rounds with SENDER_COUNT senders; returns the senders."""
        stop = threading.Event()
        senders = [Sender(n, self.port, stop) for n in range(1, SENDER_COUNT + 1)]
        self.start_server()
        for s in senders:
            s.start()
        try:
            for _ in range(self.rounds):
                time.sleep(self.random.uniform(self.min_life, self.max_life))
                self.kill_server()
                self.start_server()
            # A last stretch without a kill, ended by the operator's close.
            time.sleep(self.max_life)
        finally:
            stop.set()
            for s in senders:
                s.join(30)
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
                self.process.wait(30)
            self.log.close()
        return senders

    def mailbox(self):
        try:
            with open(os.path.join(self.folder, "mail.txt"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def spools(self):
        found = {}
        for name in os.listdir(self.folder):
            if name.startswith("TAVRIN"):
                with open(os.path.join(self.folder, name), "rb") as f:
                    found[name] = f.read()
        return found

    def server_log(self):
        with open(os.path.join(self.folder, "server.log"), "rb") as f:
            return f.read()

    def cleanup(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def expected_record_tail(message_id):
    return message_text(message_id)


def audit(mailbox, spools, senders):
    """Reads the mailbox record by record. Returns a dict of figures and a
    list of problems (empty when the run is sound):
    - every acked id is in the mailbox whole and exactly once (lost, doubled);
    - no id is there twice at all;
    - a record that is not whole (torn) is the beginning of a spool file
      still on disk: the copy that was cut by the kill, never reported as
      delivered;
    - nothing stands before the first record."""
    problems = []
    acked = set()
    tried = set()
    for s in senders:
        acked.update(s.acked)
        tried.update(s.tried)
    starts_clean = mailbox == b"" or mailbox.startswith(b"\r\nFrom ")
    if not starts_clean:
        problems.append("the mailbox does not begin with a record")
    whole = {}
    torn = []
    for record in split_records(mailbox):
        envelope = ENVELOPE_RE.match(record)
        found = ID_RE.search(record)
        if envelope and found:
            message_id = found.group(1).decode("ascii")
            text = record[envelope.end():]
            if text == expected_record_tail(message_id):
                whole[message_id] = whole.get(message_id, 0) + 1
                continue
        torn.append(record)
    spool_bytes = list(spools.values())
    unexplained = [r for r in torn if not any(s.startswith(r) for s in spool_bytes)]
    lost = sorted(i for i in acked if whole.get(i, 0) == 0)
    doubled = sorted(i for i, n in whole.items() if n > 1)
    strangers = sorted(i for i in whole if i not in tried)
    if lost:
        problems.append("acked but not in the mailbox whole: %s" % lost[:20])
    if doubled:
        problems.append("in the mailbox more than once: %s" % doubled[:20])
    if strangers:
        problems.append("ids nobody sent: %s" % strangers[:20])
    if unexplained:
        problems.append("%d torn records with no spool behind them, first: %r"
                        % (len(unexplained), unexplained[0][:300]))
    figures = {
        "messages tried": len(tried),
        "messages acked": len(acked),
        "records whole": sum(whole.values()),
        "whole but not acked": len([i for i in whole if i not in acked]),
        "lost": len(lost),
        "doubled": len(doubled),
        "torn": len(torn),
        "torn without spool": len(unexplained),
        "spools left": len(spools),
        "mailbox bytes": len(mailbox),
    }
    return figures, problems


def main():
    rounds = int(os.environ.get("TAVRIN_CRASH_ROUNDS", "200"))
    run = CrashRun(rounds)
    started = time.monotonic()
    try:
        senders = run.run()
        figures, problems = audit(run.mailbox(), run.spools(), senders)
        figures["kills"] = run.kills
        figures["seconds"] = round(time.monotonic() - started, 1)
        for name, value in figures.items():
            print("%-22s %s" % (name, value))
        for p in problems:
            print("PROBLEM:", p)
        return 1 if problems else 0
    finally:
        if os.environ.get("TAVRIN_KEEP_FOLDERS"):
            print("folder kept:", run.folder)
        else:
            run.cleanup()


if __name__ == "__main__":
    sys.exit(main())
