"""What standard clients and relays rely on: a new transaction with each
MAIL on a reused connection, 4xx for failures a later try may not meet, and
UTF-8 addresses kept as they came, each through a real client."""

import email
import email.policy
import fcntl
import os
import shutil
import smtplib
import subprocess
import unittest

from tavrin_harness import Tavrin, hang_guard, split_records

CLIENT_TIMEOUT = int(hang_guard(60))
MESSAGES = 20


def find_tool(name):
    return shutil.which(name) or next(
        (p for p in (f"/usr/sbin/{name}",) if os.access(p, os.X_OK)), None)


class ServerCase(unittest.TestCase):
    settings = {"Debug": "0"}

    def setUp(self):
        self.server = Tavrin(self.settings)
        self.server.start()
        self.addCleanup(self.server.cleanup)
        self.addCleanup(self.stop)

    def stop(self):
        if self.server.result is None:
            self.server.stop()


class ReusedConnectionTest(ServerCase):
    """A finished message ends its transaction, so clients that begin every
    message with MAIL and never send RSET get 250 for each one."""

    def test_smtplib_sends_twenty_messages_on_one_connection(self):
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=CLIENT_TIMEOUT) as smtp:
            smtp.ehlo("client.example")
            for n in range(MESSAGES):
                self.assertEqual(smtp.sendmail(f"from{n}@example.org", [f"to{n}@example.org"],
                                               f"Subject: {n}\r\n\r\nmessage {n}\r\n"), {})
        records = split_records(self.server.mailbox())
        self.assertEqual(len(records), MESSAGES)
        for n, record in enumerate(records):
            self.assertIn(f"From <from{n}@example.org> ".encode(), record)
            self.assertIn(f"X-Envelope-To: <to{n}@example.org>\r\n".encode(), record)
            self.assertTrue(record.endswith(f"message {n}\r\n".encode()), record)

    def test_smtp_source_reuses_its_connection(self):
        tool = find_tool("smtp-source")
        if tool is None:
            self.skipTest("smtp-source (postfix) is not installed")
        done = subprocess.run([tool, "-d", "-m", str(MESSAGES), "-s", "1", "-l", "512",
                               "-f", "relay@example.org", "-t", "box@example.org",
                               f"127.0.0.1:{self.server.port}"],
                              capture_output=True, timeout=CLIENT_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, b"")
        self.assertEqual(len(split_records(self.server.mailbox())), MESSAGES)
        self.assertEqual(self.server.spool_files(), [])

    def test_eightbit_option_ends_with_its_message(self):
        client = self.server.connect()
        self.addCleanup(client.close)
        client.read_reply()
        self.assertEqual(client.command("EHLO client.example")[-1], b"250 8BITMIME\r\n")
        self.assertEqual(client.command("MAIL FROM:<a@example.org> BODY=8BITMIME"),
                         [b"250 <a@example.org> Sender and 8BITMIME Ok.\r\n"])
        client.command("RCPT TO:<b@example.org>")
        self.assertEqual(client.command("DATA")[0][:4], b"354 ")
        client.send(b"raw\n\r\n.\r\n")
        self.assertEqual(client.read_reply(), [b"250 Ok\r\n"])
        # The next MAIL names no BODY: its message is text again.
        self.assertEqual(client.command("MAIL FROM:<c@example.org>"),
                         [b"250 <c@example.org> Sender Ok\r\n"])
        self.assertEqual(client.command("DATA"),
                         [b"354 Enter mail, terminate with '.' alone on a line\r\n"])
        client.send(b"text\nmore\r\n.\r\n")
        self.assertEqual(client.read_reply(), [b"250 Ok\r\n"])
        first, second = split_records(self.server.mailbox())
        self.assertTrue(first.endswith(b"raw\n\r\n"), first)
        self.assertIn(b"(1.0/TAVRIN/8BITMIME)", first)
        self.assertTrue(second.endswith(b"text\r\nmore\r\n"), second)
        self.assertIn(b"(1.61/TAVRIN)", second)


class TemporaryFailureTest(ServerCase):
    """A mailbox that a reader holds is a failure a relay should retry: 451,
    never a 5xx that would bounce the message to its sender."""

    def hold_mailbox(self):
        handle = open(self.server.mailbox_path(), "ab")
        self.addCleanup(handle.close)
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def test_smtplib_sees_451_at_the_end_of_data(self):
        self.hold_mailbox()
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=CLIENT_TIMEOUT) as smtp:
            with self.assertRaises(smtplib.SMTPDataError) as refused:
                smtp.sendmail("a@example.org", ["b@example.org"], "Subject: held\r\n\r\n")
        self.assertEqual(refused.exception.smtp_code, 451)
        self.assertEqual(refused.exception.smtp_error,
                         b"Error opening Mail file. Try to re-send later.")
        self.assertEqual(len(self.server.spool_files()), 1)

    def test_swaks_transcript_shows_451(self):
        swaks = find_tool("swaks")
        if swaks is None:
            self.skipTest("swaks is not installed")
        self.hold_mailbox()
        done = subprocess.run([swaks, "--server", "127.0.0.1", "--port", str(self.server.port),
                               "--from", "a@example.org", "--to", "b@example.org",
                               "--timeout", str(CLIENT_TIMEOUT)],
                              capture_output=True, timeout=CLIENT_TIMEOUT)
        self.assertIn(b"<** 451 Error opening Mail file. Try to re-send later.", done.stdout)


class Utf8AddressesTest(ServerCase):
    """UTF-8 addresses fold in A-Z only: stored and echoed as valid UTF-8;
    Windows-1252 clients fold as before."""

    CASES = [
        # (the MAIL line's path, the path as echoed and stored)
        ("<J\u00fcrgen@Example.ORG>".encode(), "<j\u00fcrgen@example.org>".encode()),
        ("<\u00c9LODIE@\u4f8b\u3048.JP>".encode(), "<\u00c9lodie@\u4f8b\u3048.jp>".encode()),
        (b"<J\xdcRGEN@EXAMPLE.ORG>", b"<j\xfcrgen@example.org>"),
    ]

    def test_paths_through_reply_record_and_reader(self):
        client = self.server.connect()
        self.addCleanup(client.close)
        client.read_reply()
        client.command("HELO client.example")
        for sent, kept in self.CASES:
            self.assertEqual(client.command(b"MAIL FROM:" + sent),
                             [b"250 " + kept + b" Sender Ok\r\n"])
            self.assertEqual(client.command(b"RCPT TO:" + sent),
                             [b"250 " + kept + b" Recipient Ok\r\n"])
            self.assertEqual(client.command("DATA")[0][:4], b"354 ")
            client.send(b"Subject: utf-8\r\n\r\nbody\r\n.\r\n")
            self.assertEqual(client.read_reply(), [b"250 Ok\r\n"])
        records = split_records(self.server.mailbox())
        self.assertEqual(len(records), len(self.CASES))
        for record, (_, kept) in zip(records, self.CASES):
            self.assertIn(b"X-Envelope-To: " + kept + b"\r\n", record)
            self.assertIn(b"Return-Path: " + kept + b"\r\n", record)
        # The console shows the UTF-8 path as it is, and the Windows-1252 one
        # with its byte above 0x7F escaped.
        self.server.wait_for_output(b"<250 " + self.CASES[0][1] + b" Sender Ok")
        self.server.wait_for_output(b"<250 <j\\xFCrgen@example.org> Sender Ok")
        # The UTF-8 records stay valid UTF-8, and a mail parser reads their
        # header lines back as the client wrote them.
        for record, (sent, kept) in zip(records[:2], self.CASES[:2]):
            message = email.message_from_bytes(record.split(b"\r\n", 2)[2],
                                               policy=email.policy.default)
            self.assertEqual(message["Return-Path"], kept.decode("utf-8"))
            self.assertEqual(message["X-Envelope-To"], kept.decode("utf-8"))

if __name__ == "__main__":
    unittest.main()
