"""The mail store end to end: build/tavrin --console in a temporary folder,
real clients (Python's smtplib, swaks, raw sockets), and the mailbox read
back byte for byte and through Python's mailbox module. Every record is
exact except its time stamp, which is matched by pattern."""

import fcntl
import mailbox
import os
import re
import shutil
import smtplib
import socket
import struct
import subprocess
import tempfile
import signal
import time
import unittest

from tavrin_harness import CRLF, Client, Tavrin, hang_guard, record_regex

# Hang guard for a client process; a healthy run takes well under a second.
CLIENT_TIMEOUT = int(hang_guard(60))

OK = [b"250 Ok\r\n"]
MAILBOX_BUSY = [b"451 Error opening Mail file. Try to re-send later.\r\n"]

GREETING_HOST_RE = re.compile(rb"^220 (\S+) Sendmail v1\.61/Tavrin ready at ")
PEER_RE = re.compile(rb"> Connection from ([^\r\n]*)\n")


class StoreCase(unittest.TestCase):
    """A server of its own for each test, so each sees its own mailbox."""

    def setUp(self):
        self.server = Tavrin({"Debug": "0"})
        self.server.start()
        self.addCleanup(self.server.cleanup)
        self.addCleanup(self.stop)
        self.host = None
        self.peer = None

    def stop(self):
        if self.server.result is None:
            self.server.stop()

    def open(self):
        """A raw client past the greeting; learns the server's own name and
        what it calls this peer."""
        client = self.server.connect()
        self.addCleanup(client.close)
        greeting = client.read_reply()[0]
        self.host = GREETING_HOST_RE.match(greeting).group(1)
        self.peer = self.server.wait_for_output(PEER_RE).group(1)
        return client

    def send_message(self, client, text, command="MAIL", sender="<abc@example.org>",
                     recipient="<def@example.org>", data=None):
        """One transaction on `client` up to the reply to the end of the
        message; `text` is sent as it stands, and must end with the end mark."""
        self.assertEqual(client.command("%s FROM:%s" % (command, sender))[0][:3], b"250")
        if recipient is not None:
            self.assertEqual(client.command("RCPT TO:%s" % recipient)[0][:3], b"250")
        self.assertEqual(client.command(data or "DATA")[0][:4], b"354 ")
        client.send(text)
        return client.read_reply()

    def record(self, text, sender=b"<abc@example.org>", recipient=b"<def@example.org>",
               eight_bit=False):
        return record_regex(sender, recipient, self.peer, "127.0.0.1", self.host, text,
                            eight_bit=eight_bit)

    def assertMailbox(self, *records):
        """The mailbox holds exactly these records, in this order."""
        pattern = b"".join(r.pattern for r in records)
        self.assertRegex(self.server.mailbox(), re.compile(b"^" + pattern + b"$", re.DOTALL))

    def assertNoSpool(self):
        self.assertEqual(self.server.spool_files(), [])

    def mbox_messages(self):
        box = mailbox.mbox(self.server.mailbox_path(), create=False)
        try:
            return [box[key] for key in box.keys()]
        finally:
            box.close()


class SmtplibTest(StoreCase):
    """Python's smtplib as the client; the mailbox read by Python's mailbox."""

    def smtp(self):
        smtp = smtplib.SMTP(timeout=CLIENT_TIMEOUT)
        code, greeting = smtp.connect("127.0.0.1", self.server.port)
        self.assertEqual(code, 220)
        self.host = greeting.split(b" ", 1)[0]
        self.peer = self.server.wait_for_output(PEER_RE).group(1)
        self.addCleanup(smtp.close)
        return smtp

    def test_text_lines_with_leading_dots_land_as_sent(self):
        text = (b"From: abc@example.org\r\nTo: def@example.org\r\nSubject: dots\r\n\r\n"
                b".one dot\r\n..two dots\r\n.\tdot and tab\r\n. blank\r\n...\r\n")
        smtp = self.smtp()
        smtp.sendmail("Abc@Example.org", ["Def@Example.org"], text)
        self.assertEqual(smtp.quit()[0], 221)
        self.server.wait_for_output(b"Disconnected!")
        self.assertMailbox(self.record(text))
        self.assertNoSpool()
        messages = self.mbox_messages()
        self.assertEqual(len(messages), 1)
        self.assertEqual(messages[0]["Subject"], "dots")
        self.assertEqual(messages[0]["Return-Path"], "<abc@example.org>")

    def test_from_lines_in_the_text_are_stored_as_they_are(self):
        # An mbox reader will split such a message; the record keeps it whole.
        text = b"Subject: from\r\n\r\nFrom here on\r\n\r\nFrom <x> too\r\n"
        smtp = self.smtp()
        smtp.sendmail("abc@example.org", ["def@example.org"], text)
        smtp.quit()
        self.server.wait_for_output(b"Disconnected!")
        self.assertMailbox(self.record(text))

    def test_eight_bit_body_is_kept_unchanged(self):
        # smtplib doubles every leading dot; the server takes the doubling back.
        text = (b"Subject: 8bit\r\n\r\n\xe4\xf6\xfc \xff\x80 bytes\r\n"
                b".leading dot\r\n..two\r\nlast line")
        smtp = self.smtp()
        smtp.sendmail("abc@example.org", ["def@example.org"], text, mail_options=["BODY=8BITMIME"])
        smtp.quit()
        self.server.wait_for_output(b"Disconnected!")
        stored = text + CRLF
        self.assertMailbox(self.record(stored, eight_bit=True))
        self.assertNoSpool()
        self.assertEqual(len(self.mbox_messages()), 1)

    def test_every_message_is_counted(self):
        smtp = self.smtp()
        texts = [b"Subject: message %d\r\n\r\nbody %d\r\n" % (n, n) for n in range(5)]
        for text in texts:
            # A new sender needs RSET first; smtplib sends none of its own.
            smtp.rset()
            smtp.sendmail("abc@example.org", ["def@example.org"], text)
        smtp.quit()
        self.server.wait_for_output(b"Disconnected!")
        self.assertMailbox(*[self.record(t) for t in texts])
        self.assertEqual([m["Subject"] for m in self.mbox_messages()],
                         ["message %d" % n for n in range(5)])
        self.assertNoSpool()


@unittest.skipUnless(shutil.which("swaks"), "swaks is not installed")
class SwaksTest(StoreCase):
    def test_eight_bit_message_with_bare_cr_and_lf_is_stored_unchanged(self):
        text = (b"Subject: raw\r\n\r\nbare CR\rhere, bare LF\nthere\r\n"
                b"\xe9t\xe9 \x00 nul\r\n.dot stays doubled? no: one dot\r\n")
        folder = tempfile.mkdtemp(prefix="tavrin-swaks-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        data_file = os.path.join(folder, "data")
        with open(data_file, "wb") as f:
            f.write(text + b".\r\n")
        # swaks has no option for MAIL parameters: BODY=8BITMIME rides in the
        # address, and a last word after a blank keeps swaks's closing ">"
        # out of the parameter's value.
        run = subprocess.run(
            ["swaks", "--server", "127.0.0.1", "--port", str(self.server.port),
             "--ehlo", "client.example", "--from", "abc@example.org> BODY=8BITMIME x",
             "--to", "def@example.org", "--no-data-fixup", "--data", "@" + data_file,
             "--timeout", str(CLIENT_TIMEOUT)],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=CLIENT_TIMEOUT)
        transcript = (run.stdout + run.stderr).decode("latin-1")
        self.assertEqual(run.returncode, 0, transcript)
        self.assertIn("250 <abc@example.org> Sender and 8BITMIME Ok.", transcript)
        self.server.wait_for_output(b"Disconnected!")
        self.peer = PEER_RE.search(self.server.stdout()).group(1)
        self.host = re.search(r"<- +220 (\S+) Sendmail", transcript).group(1).encode()
        self.assertMailbox(self.record(text, eight_bit=True))
        self.assertNoSpool()


class RawClientTest(StoreCase):
    """The store's paths that need a client to misbehave or to use the
    private sender commands."""

    def test_two_messages_on_one_connection_share_the_sender(self):
        client = self.open()
        first = b"Subject: one\r\n\r\nfirst\r\n"
        second = b"Subject: two\r\n\r\nsecond\r\n"
        self.assertEqual(self.send_message(client, first + b".\r\n"), OK)
        self.assertEqual(client.command("DATA")[0][:4], b"354 ")
        client.send(second + b".\r\n")
        self.assertEqual(client.read_reply(), OK)
        self.assertMailbox(self.record(first), self.record(second))
        self.assertNoSpool()
        self.assertEqual(len(self.mbox_messages()), 2)

    def test_send_is_shown_and_not_stored(self):
        client = self.open()
        text = b"Subject: on the screen\r\n\r\nshown line\r\n"
        self.assertEqual(self.send_message(client, text + b".\r\n", command="SEND"), OK)
        self.server.wait_for_output(b"shown line")
        self.server.wait_for_output(b"Subject: on the screen")
        self.assertFalse(os.path.exists(self.server.mailbox_path()))
        self.assertNoSpool()

    def test_saml_is_stored_once_and_shown(self):
        client = self.open()
        text = b"Subject: both\r\n\r\nsaml line\r\n"
        self.assertEqual(self.send_message(client, text + b".\r\n", command="SAML"), OK)
        self.server.wait_for_output(b"saml line")
        self.assertMailbox(self.record(text))
        self.assertNoSpool()

    def test_soml_is_stored(self):
        client = self.open()
        text = b"Subject: soml\r\n\r\nsoml line\r\n"
        self.assertEqual(self.send_message(client, text + b".\r\n", command="SOML"), OK)
        self.assertMailbox(self.record(text))
        self.assertNoSpool()

    def test_no_recipient_leaves_the_envelope_line_empty(self):
        client = self.open()
        text = b"no rcpt\r\n"
        self.assertEqual(self.send_message(client, text + b".\r\n", recipient=None), OK)
        self.assertMailbox(self.record(text, recipient=b""))

    def test_client_gone_in_the_middle_of_the_text(self):
        client = self.open()
        self.send_message_start(client)
        client.send(b"Subject: cut short\r\n\r\nfirst line\r\nsecond li")
        client.close()
        self.server.wait_for_output(b"Disconnected!")
        self.server.wait_for_file(self.server.mailbox_path())
        self.assertMailbox(self.record(b"Subject: cut short\r\n\r\nfirst line\r\n"))
        self.assertNoSpool()

    def test_client_gone_right_after_354(self):
        client = self.open()
        self.send_message_start(client)
        client.close()
        self.server.wait_for_output(b"Disconnected!")
        self.server.wait_for_file(self.server.mailbox_path())
        self.assertMailbox(self.record(b""))
        self.assertNoSpool()

    def test_peer_without_a_name_is_known_by_its_address(self):
        # 127.0.0.2 is a loopback address that no hosts file names: the
        # connection line, the HELO reply and the trace line all carry the
        # dotted address the resolver could not name.
        address = "127.0.0.2"
        try:
            socket.gethostbyaddr(address)
            self.skipTest("this machine has a name for %s" % address)
        except OSError:
            pass
        try:
            client = Client(self.server.port, source=(address, 0))
        except OSError:
            self.skipTest("cannot connect from %s here" % address)
        self.addCleanup(client.close)
        self.host = GREETING_HOST_RE.match(client.read_reply()[0]).group(1)
        self.peer = self.server.wait_for_output(PEER_RE).group(1)
        self.assertEqual(self.peer, address.encode())
        helo = client.command("HELO me")[0]
        self.assertIn(b" Hello " + address.encode() + b",", helo)
        text = b"Subject: unnamed\r\n\r\nbody\r\n"
        self.assertEqual(self.send_message(client, text + b".\r\n"), OK)
        self.assertMailbox(record_regex(b"<abc@example.org>", b"<def@example.org>", address,
                                        address, self.host, text))

    def send_message_start(self, client):
        self.assertEqual(client.command("MAIL FROM:<abc@example.org>")[0][:3], b"250")
        self.assertEqual(client.command("RCPT TO:<def@example.org>")[0][:3], b"250")
        self.assertEqual(client.command("DATA")[0][:4], b"354 ")
        self.server.wait_for_output(b"Message from: <abc@example.org>  to: <def@example.org>")


class LockedMailboxTest(StoreCase):
    """A mail reader holding the mailbox: the client is told to send again,
    the operator is alerted, the spool stays; once the reader lets go, the
    next message goes in."""

    def hold_mailbox(self, operation):
        handle = open(self.server.mailbox_path(), "ab")
        fcntl.flock(handle, operation | fcntl.LOCK_NB)
        return handle

    def check_refused_then_accepted(self, hold):
        client = self.open()
        refused = b"Subject: refused\r\n\r\nwhile locked\r\n"
        accepted = b"Subject: accepted\r\n\r\nafter the lock\r\n"
        reader = hold()
        try:
            self.assertEqual(self.send_message(client, refused + b".\r\n"), MAILBOX_BUSY)
            alert = re.compile(rb"> Couldn't open file c:\\mail\.txt\r?\n")
            self.server.wait_for_output(alert)
            self.server.wait_for_stderr(alert)
            self.assertEqual(len(self.server.spool_files()), 1)
        finally:
            reader.close()
        kept = self.server.spool_files()
        self.assertEqual(client.command("DATA")[0][:4], b"354 ")
        client.send(accepted + b".\r\n")
        self.assertEqual(client.read_reply(), OK)
        self.assertMailbox(self.record(accepted))
        self.assertEqual(self.server.spool_files(), kept)
        with open(self.server.path(kept[0]), "rb") as f:
            self.assertRegex(f.read(), b"^" + self.record(refused).pattern + b"$")

    def test_exclusive_flock(self):
        self.check_refused_then_accepted(lambda: self.hold_mailbox(fcntl.LOCK_EX))

    def test_shared_flock(self):
        self.check_refused_then_accepted(lambda: self.hold_mailbox(fcntl.LOCK_SH))

    def test_fcntl_write_lock(self):
        def hold():
            handle = open(self.server.mailbox_path(), "ab")
            fcntl.lockf(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return handle
        self.check_refused_then_accepted(hold)

    def test_fcntl_read_lock(self):
        def hold():
            open(self.server.mailbox_path(), "ab").close()  # a reader opens what exists
            handle = open(self.server.mailbox_path(), "rb")
            fcntl.lockf(handle, fcntl.LOCK_SH | fcntl.LOCK_NB)
            return handle
        self.check_refused_then_accepted(hold)

    def hold_ofd(self, lock_type, mode):
        # struct flock on this platform: type, whence, start, length, pid (0
        # for an open file description lock).
        open(self.server.mailbox_path(), "ab").close()  # a reader opens what exists
        handle = open(self.server.mailbox_path(), mode)
        fcntl.fcntl(handle, fcntl.F_OFD_SETLK, struct.pack("hh4xqqi4x", lock_type, 0, 0, 0, 0))
        return handle

    def test_ofd_write_lock(self):
        self.check_refused_then_accepted(lambda: self.hold_ofd(fcntl.F_WRLCK, "ab"))

    def test_ofd_read_lock(self):
        self.check_refused_then_accepted(lambda: self.hold_ofd(fcntl.F_RDLCK, "rb"))


if __name__ == "__main__":
    unittest.main()


class ViewerThatCannotStart(unittest.TestCase):
    """In the console the viewer writes the message to standard output; when
    that cannot be written (here /dev/full), the viewer counts as not started,
    so a SEND message lands in the mailbox instead, and the spool is gone."""

    def test_send_goes_to_the_mailbox(self):
        from tavrin_harness import (REPLY_TIMEOUT, START_TIMEOUT, STOP_TIMEOUT, binary_path,
                                    free_port, listening)
        folder = tempfile.mkdtemp(prefix="tavrin-e2e-")
        self.addCleanup(shutil.rmtree, folder, True)
        port = free_port()
        with open(os.path.join(folder, "tavrin.ini"), "w") as settings:
            settings.write("[Tavrin]\nPort=%d\n" % port)
        env = dict(os.environ, TZ="UTC", LANG="C")
        with open("/dev/full", "wb") as full:
            server = subprocess.Popen([os.path.abspath(binary_path()), "--console", "--ini", "tavrin.ini"],
                                      cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                      stdout=full, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + START_TIMEOUT
            while not listening(port, server.pid):
                self.assertIsNone(server.poll(), "the server ended before listening")
                self.assertLess(time.monotonic(), deadline, "the server did not start")
                time.sleep(0.05)
            with smtplib.SMTP("127.0.0.1", port, timeout=REPLY_TIMEOUT) as client:
                code, _ = client.docmd("SEND FROM:<abc@example.org>")
                self.assertEqual(code, 250)
                self.assertEqual(client.rcpt("<def@example.org>")[0], 250)
                self.assertEqual(client.data(b"Subject: seen by nobody\r\n\r\nkept\r\n")[0], 250)
            mailbox = open(os.path.join(folder, "mail.txt"), "rb").read()
            self.assertIn(b"Subject: seen by nobody\r\n\r\nkept\r\n", mailbox)
            self.assertEqual([n for n in os.listdir(folder) if n.startswith("TAVRIN")], [])
        finally:
            server.send_signal(signal.SIGTERM)
            self.assertEqual(server.wait(STOP_TIMEOUT), 0)
