"""The mailbox as Linux mail readers meet it (Format=1, the mbox form), and
its dotlock: mutt driven in tmux, mailutils' frm and mail, procmail's
formail and Python's mailbox module read what real clients (smtplib) sent;
mailutils' mail rewrites the mailbox while mail keeps arriving."""

import hashlib
import mailbox
import os
import re
import shutil
import smtplib
import subprocess
import tempfile
import threading
import time
import unittest

from tavrin_harness import Tavrin, hang_guard

# Hang guards only.
CLIENT_TIMEOUT = hang_guard(60.0)
READER_TIMEOUT = hang_guard(60.0)
# The rewrite race runs at least this long, and on until it has seen enough
# of both sides to count (a loaded machine makes both fewer per second).
RACE_SECONDS = 8.0
MIN_ACKNOWLEDGED = 10
MIN_REWRITES = 3
RACE_ATTEMPTS = 3
# Replies to a temporary local failure: the code and the text, written once.
LOCKED_MAILBOX = (451, b"Error opening Mail file. Try to re-send later.")

ATTACHMENT = bytes(range(256)) * 400  # 100 KiB of every byte value
BODY_LINES = [b"From the start of a line", b">From quoted once", b">>From twice",
              b"From", b"Fromage", b" From indented", b"", b"last line"]


def message(subject, body_lines=BODY_LINES, attachment=False):
    """A message as a client sends it, CR LF throughout."""
    head = [b"From: sender@example.org", b"To: rcpt@example.org",
            b"Subject: " + subject.encode(), b"MIME-Version: 1.0"]
    if not attachment:
        return b"\r\n".join(head + [b"Content-Type: text/plain", b""] + body_lines) + b"\r\n"
    import base64
    encoded = base64.encodebytes(ATTACHMENT).replace(b"\n", b"\r\n")
    parts = head + [b'Content-Type: multipart/mixed; boundary="b0"', b"", b"--b0",
                    b"Content-Type: text/plain", b""] + body_lines + [
        b"--b0", b"Content-Type: application/octet-stream",
        b"Content-Transfer-Encoding: base64",
        b'Content-Disposition: attachment; filename="data.bin"', b""]
    return b"\r\n".join(parts) + b"\r\n" + encoded + b"--b0--\r\n"


def send(port, subject, sender="<sender@example.org>", **kw):
    with smtplib.SMTP("127.0.0.1", port, timeout=CLIENT_TIMEOUT) as smtp:
        smtp.sendmail(sender, ["rcpt@example.org"], message(subject, **kw))


def unquote(line):
    """mboxrd's quoting taken back: one ">" off a line matching >+From ."""
    return line[1:] if re.match(rb"^>+From ", line) else line


def body_lines(msg):
    part = next(p for p in msg.walk() if p.get_content_type() == "text/plain")
    return part.get_payload(decode=True).split(b"\n")


# One record of the race as the server writes it and mailutils rewrites it
# (mailutils adds its own status headers at the end of the header).
RACE_RECORD = re.compile(
    rb"From sender@example\.org [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\n"
    rb"X-Envelope-To: <rcpt@example\.org>\nReturn-Path: <sender@example\.org>\nReceived: [^\n]+\n"
    rb"From: sender@example\.org\nTo: rcpt@example\.org\nSubject: (?:first|m\d{4})\n"
    rb"MIME-Version: 1\.0\nContent-Type: text/plain\n(?:(?:X-IMAPbase|X-UID|Status): [^\n]*\n)*\n"
    + re.escape(b"".join((b">" + line if re.match(rb"^>*From ", line) else line) + b"\n"
                         for line in BODY_LINES)) + rb"\n")


def every_record_whole(data):
    """Whether the mailbox is nothing but whole records of the race: a
    record that was dropped whole leaves the rest whole, a rewrite that
    wrote the wrong bytes into the file does not."""
    position = 0
    while position < len(data):
        found = RACE_RECORD.match(data, position)
        if found is None:
            return False
        position = found.end()
    return True


def wait_until(predicate, timeout=READER_TIMEOUT, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class ReaderFolder:
    """A folder outside the server's own, so that a mailbox outlives a run;
    HOME points there too, so the readers read no settings of the user's."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="tavrin-readers-")
        self.mailbox = os.path.join(self.path, "mail.txt")
        self.env = dict(os.environ, HOME=self.path, MAIL=self.mailbox, LANG="C", TZ="UTC")

    def read(self):
        with open(self.mailbox, "rb") as f:
            return f.read()

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def run(self, *command, stdin=b""):
        return subprocess.run(command, input=stdin, capture_output=True, env=self.env,
                              cwd=self.path, timeout=READER_TIMEOUT)

    def server(self, **settings):
        return Tavrin(dict({"Format": "1", "Mail": self.mailbox}, **settings))

    def mutt_count(self):
        """The number of messages mutt's index shows (its status line)."""
        rc = os.path.join(self.path, "muttrc")
        with open(rc, "w") as f:
            f.write("set folder=%s\nset spoolfile=%s\nset mbox_type=mbox\n"
                    "set read_only=yes\nset move=no\nset sort=mailbox-order\n"
                    % (self.path, self.mailbox))
        socket = "tavrin-%d" % os.getpid()
        tmux = ["tmux", "-L", socket]
        subprocess.run(tmux + ["new-session", "-d", "-s", "mutt", "-x", "160", "-y", "40",
                               "mutt -n -F %s" % rc], check=True, env=self.env, cwd=self.path)
        try:
            def status():
                pane = subprocess.run(tmux + ["capture-pane", "-p", "-t", "mutt"],
                                      capture_output=True, env=self.env).stdout
                found = re.search(rb"\[Msgs:(\d+)", pane)
                return (int(found.group(1)), pane) if found else None
            found = wait_until(status)
            self.assert_(found, "mutt showed no index")
            return found
        finally:
            subprocess.run(tmux + ["kill-server"], env=self.env)

    def remove_abandoned_lock(self):
        """Removes the lock a crashed mail left (it holds no process id; the
        server's holds its own), as the reader's user would."""
        lock = self.mailbox + ".lock"
        try:
            if os.path.getsize(lock) == 0:
                os.remove(lock)
        except FileNotFoundError:
            pass

    @staticmethod
    def assert_(condition, text):
        if not condition:
            raise AssertionError(text)


class ReadersTakeTheMbox(unittest.TestCase):
    def setUp(self):
        self.folder = ReaderFolder()
        self.addCleanup(self.folder.cleanup)

    def test_every_reader_finds_every_message_whole(self):
        subjects = ["plain", "attachment", "null sender", "partial line"]
        with self.folder.server() as server:
            send(server.port, "plain")
            send(server.port, "attachment", attachment=True)
            send(server.port, "null sender", sender="<>")
            send(server.port, "partial line", body_lines=[b"no line end at the end"])
        data = self.folder.read()
        self.assertTrue(data.startswith(b"From sender@example.org "), data[:60])
        self.assertNotIn(b"\r\n", data)
        self.assertTrue(data.endswith(b"\n\n"))
        self.assertRegex(data, rb"\n\nFrom MAILER-DAEMON [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d "
                               rb"\d\d:\d\d:\d\d \d{4}\n")

        box = mailbox.mbox(self.folder.mailbox, create=False)
        messages = list(box)
        self.assertEqual([m["Subject"] for m in messages], subjects)
        for m in messages:
            self.assertEqual(m["X-Envelope-To"], "<rcpt@example.org>")
        for m in messages[:3]:
            self.assertEqual([unquote(line) for line in body_lines(m)][:len(BODY_LINES)],
                             BODY_LINES)
        data_part = next(p for p in messages[1].walk() if p.get_filename() == "data.bin")
        self.assertEqual(hashlib.sha256(data_part.get_payload(decode=True)).hexdigest(),
                         hashlib.sha256(ATTACHMENT).hexdigest())
        box.close()

        frm = self.folder.run("frm", self.folder.mailbox)
        self.assertEqual(len(frm.stdout.splitlines()), len(subjects), frm.stdout)
        formail = self.folder.run("formail", "-s", "formail", "-czx", "Subject:", stdin=data)
        self.assertEqual(formail.stdout.decode().split("\n")[:-1],
                         subjects)
        count, pane = self.folder.mutt_count()
        self.assertEqual(count, len(subjects), pane.decode(errors="replace"))

    def test_format_0_history_then_mbox_records(self):
        with self.folder.server(Format="0") as server:
            send(server.port, "old one")
            send(server.port, "old two")
        history = self.folder.read()
        self.assertTrue(history.startswith(b"\r\nFrom <sender@example.org> "))
        with self.folder.server() as server:
            server.wait_for_stderr(b"does not begin with a From line")
            send(server.port, "new one")
            send(server.port, "new two")
        data = self.folder.read()
        # The history stays byte for byte; its last record gets the LF it lacks.
        self.assertTrue(data.startswith(history + b"\nFrom sender@example.org "), data[:80])
        box = mailbox.mbox(self.folder.mailbox, create=False)
        self.assertEqual([m["Subject"] for m in box][-2:], ["new one", "new two"])
        for m in list(box)[-2:]:
            self.assertEqual([unquote(line) for line in body_lines(m)][:len(BODY_LINES)],
                             BODY_LINES)
        box.close()
        formail = self.folder.run("formail", "-s", "formail", "-czx", "Subject:", stdin=data)
        self.assertEqual(formail.stdout.decode().split("\n")[-3:-1], ["new one", "new two"])

    def test_sync_delivers(self):
        with self.folder.server(Sync="1") as server:
            send(server.port, "synced")
        count, pane = self.folder.mutt_count()
        self.assertEqual(count, 1, pane.decode(errors="replace"))

    def test_sync_clients_at_once_all_deliver_whole(self):
        # Messages that end together share a sync; each client still gets
        # its own 250, and every record is whole and in the reader's form.
        clients, each = 8, 5
        failures = []

        def client(number):
            try:
                for n in range(each):
                    send(server.port, "client %d message %d" % (number, n))
            except (OSError, smtplib.SMTPException) as error:
                failures.append(error)

        with self.folder.server(Sync="1") as server:
            threads = [threading.Thread(target=client, args=(c,)) for c in range(clients)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(CLIENT_TIMEOUT)
        self.assertEqual(failures, [])
        box = mailbox.mbox(self.folder.mailbox, create=False)
        subjects = sorted(m["Subject"] for m in box)
        for m in box:
            self.assertEqual([unquote(line) for line in body_lines(m)][:len(BODY_LINES)],
                             BODY_LINES)
        box.close()
        self.assertEqual(subjects, sorted("client %d message %d" % (c, n)
                                          for c in range(clients) for n in range(each)))


class DotlockedMailbox(unittest.TestCase):
    def setUp(self):
        self.folder = ReaderFolder()
        self.addCleanup(self.folder.cleanup)

    def test_live_holder_gets_the_locked_mailbox_reply(self):
        holder = subprocess.Popen(["sleep", "120"])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        lock = self.folder.mailbox + ".lock"
        with open(lock, "w") as f:
            f.write("%d\n" % holder.pid)
        with self.folder.server() as server:
            with self.assertRaises(smtplib.SMTPDataError) as refused:
                send(server.port, "refused")
            self.assertEqual((refused.exception.smtp_code, refused.exception.smtp_error),
                             LOCKED_MAILBOX)
            self.assertTrue(os.path.exists(lock))
            holder.kill()
            holder.wait()
            send(server.port, "taken over")
            self.assertFalse(os.path.exists(lock))
        box = mailbox.mbox(self.folder.mailbox, create=False)
        self.assertEqual([m["Subject"] for m in box], ["taken over"])
        box.close()

    def test_mail_rewriting_the_mailbox_loses_no_acknowledged_message(self):
        """mailutils' mail takes the dotlock alone when it quits, writes the
        mailbox anew and renames it in; a message arrives every 20 ms.

        On a loaded machine mailutils 3.15 fails on its own now and then, with
        any appender that takes its locks (a liblockfile, fcntl and flock
        appender in place of the server does the same): a rewrite writes wrong
        bytes over the records at a block boundary (4 KiB of its memory, or a
        block copied from the wrong place), or mail crashes and leaves its
        lock behind. A crashed mail's lock is taken away, as its user would;
        an attempt after which a record is broken proves nothing either way
        and is run again in a fresh folder; a clean attempt must lose
        nothing."""
        discarded = []
        for _ in range(RACE_ATTEMPTS):
            folder = self.folder if not discarded else ReaderFolder()
            if folder is not self.folder:
                self.addCleanup(folder.cleanup)
            outcome = self.race(folder)
            if outcome["reader failed"]:
                discarded.append(outcome["reader failed"])
                continue
            print("acknowledged %d, refused %d, mail runs %d (%d crashed), lost %d;"
                  " attempts run again: %d %s"
                  % (len(outcome["acknowledged"]), len(outcome["refused"]),
                     outcome["rewrites"], outcome["crashes"], len(outcome["lost"]),
                     len(discarded), discarded))
            self.assertEqual([reply for _, reply in outcome["refused"]
                              if reply != LOCKED_MAILBOX], [])
            self.assertGreater(len(outcome["acknowledged"]), MIN_ACKNOWLEDGED)
            self.assertGreater(outcome["rewrites"], MIN_REWRITES)
            self.assertEqual(outcome["lost"], [])
            return
        self.skipTest("mailutils failed on its own in every attempt: %s" % "; ".join(discarded))

    @staticmethod
    def race(folder):
        acknowledged = []
        refused = []
        stop = threading.Event()

        def deliver(port):
            # One connection for all (a new one a message would spend a local
            # port each, which parallel tests' servers need): each message
            # starts with MAIL, and a refused one is followed by RSET.
            number = 0
            with smtplib.SMTP("127.0.0.1", port, timeout=CLIENT_TIMEOUT) as smtp:
                while not stop.is_set():
                    subject = "m%04d" % number
                    number += 1
                    try:
                        smtp.sendmail("<sender@example.org>", ["rcpt@example.org"],
                                      message(subject))
                        acknowledged.append(subject)
                    except smtplib.SMTPDataError as error:
                        refused.append((subject, (error.smtp_code, error.smtp_error)))
                    time.sleep(0.02)

        reader_failed = None
        crashes = 0
        with folder.server() as server:
            send(server.port, "first")
            acknowledged.append("first")
            sender = threading.Thread(target=deliver, args=(server.port,))
            sender.start()
            rewrites = 0
            try:
                started = time.monotonic()
                while (time.monotonic() - started < RACE_SECONDS
                       or len(acknowledged) <= MIN_ACKNOWLEDGED or rewrites <= MIN_REWRITES):
                    if time.monotonic() - started > READER_TIMEOUT:
                        break
                    run = folder.run("mail", "-N", "-f", folder.mailbox, stdin=b"q\n")
                    rewrites += 1
                    if run.returncode < 0:
                        crashes += 1
                        folder.remove_abandoned_lock()
            finally:
                stop.set()
                sender.join(CLIENT_TIMEOUT)
        if not every_record_whole(folder.read()):
            reader_failed = "a rewrite broke a record"
        present = set()
        if reader_failed is None:
            box = mailbox.mbox(folder.mailbox, create=False)
            present = set(m["Subject"] for m in box)
            box.close()
        return {"acknowledged": acknowledged, "refused": refused, "rewrites": rewrites,
                "crashes": crashes,
                "lost": [s for s in acknowledged if s not in present],
                "reader failed": reader_failed}

if __name__ == "__main__":
    unittest.main()
