"""The idle time-out end to end: a client idle for Timeout seconds gets the
421 reply and is closed as a client that left (its message so far appended),
a client that keeps sending or reading keeps its connection, and Timeout=0
means none. Deadlines are hang guards; the only time the tests measure is
that a time-out does not come before it is due."""

import re
import time
import unittest

from tavrin_harness import STAMP_PATTERN, Client, Tavrin, hang_guard, record_regex, split_records

HANG_GUARD = hang_guard(60.0)
# The time-out, in seconds, for the client that keeps sending: its bytes come
# a tenth of it apart, so a busy machine that delays one of them by several
# times that still stays well inside it.
BUSY_CLIENT_TIMEOUT = 5
BYTE_INTERVAL = BUSY_CLIENT_TIMEOUT / 10
GREETING_RE = re.compile(rb"220 (\S+) Sendmail v1\.61/Tavrin ready at [^\r\n]+\r\n")
ENTER_MAIL = b"354 Enter mail, terminate with '.' alone on a line\r\n"


def timeout_reply(host):
    return b"421 " + host + b" Timeout, closing connection\r\n"


class IdleTimeout(unittest.TestCase):

    def serve(self, timeout):
        server = Tavrin({"Debug": 2, "Timeout": timeout})
        server.start()
        self.addCleanup(server.cleanup)
        self.addCleanup(lambda: server.result is None and server.stop())
        return server

    def greeted(self, server):
        client = Client(server.port, timeout=HANG_GUARD)
        self.addCleanup(client.close)
        started = time.monotonic()
        host = GREETING_RE.fullmatch(client.read_line()).group(1)
        return client, host, started

    def test_an_idle_client_gets_421_and_is_closed(self):
        server = self.serve(1)
        client, host, started = self.greeted(server)
        self.assertEqual(client.read_until_closed(timeout=HANG_GUARD), timeout_reply(host))
        self.assertGreaterEqual(time.monotonic() - started, 1.0)
        peer = server.wait_for_output(re.compile(rb"Connection from (\S+)\n")).group(1)
        closed = server.wait_for_output(
            re.compile(rb"\n<421 " + re.escape(host) + rb" Timeout, closing connection\n"
                       + STAMP_PATTERN.encode() + rb"> " + re.escape(peer) + rb" Disconnected!\n"),
            timeout=HANG_GUARD)
        self.assertIsNotNone(closed)
        # The server goes on serving.
        other, _, _ = self.greeted(server)
        self.assertEqual(b"".join(other.command("NOOP")), b"200 Ok\r\n")

    def test_a_message_in_progress_is_appended_as_for_a_client_that_left(self):
        server = self.serve(1)
        client, host, _ = self.greeted(server)
        for line in (b"HELO idle.example", b"MAIL FROM:<a@example.org>", b"RCPT TO:<b@example.org>"):
            client.command(line)
        self.assertEqual(b"".join(client.command("DATA")), ENTER_MAIL)
        client.send(b"Subject: cut\r\n\r\nfirst line\r\npartial")
        self.assertEqual(client.read_until_closed(timeout=HANG_GUARD), timeout_reply(host))
        peer = server.wait_for_output(re.compile(rb"Connection from (\S+)\n")).group(1)
        server.wait_for_output(peer + b" Disconnected!\n", timeout=HANG_GUARD)
        # As for a client that left: the lines taken so far, not the
        # unfinished one.
        wanted = record_regex(b"<a@example.org>", b"<b@example.org>", peer, b"127.0.0.1", host,
                              b"Subject: cut\r\n\r\nfirst line\r\n")
        deadline = time.monotonic() + HANG_GUARD
        while not split_records(server.mailbox()) and time.monotonic() < deadline:
            time.sleep(0.05)
        records = split_records(server.mailbox())
        self.assertEqual(len(records), 1)
        self.assertTrue(wanted.fullmatch(records[0]), records[0])
        self.assertEqual(server.spool_files(), [])

    def test_a_client_that_sends_or_reads_is_not_idle(self):
        server = self.serve(BUSY_CLIENT_TIMEOUT)
        client, host, started = self.greeted(server)
        # A byte every tenth of the time-out, for longer than the time-out:
        # every read restarts the clock.
        for byte in b"NOOP\r\nNOOP\r\n":
            client.send(bytes([byte]))
            time.sleep(BYTE_INTERVAL)
        self.assertGreater(time.monotonic() - started, BUSY_CLIENT_TIMEOUT)
        self.assertEqual(client.read_line(), b"200 Ok\r\n")
        self.assertEqual(client.read_line(), b"200 Ok\r\n")
        self.assertEqual(client.read_until_closed(timeout=HANG_GUARD), timeout_reply(host))

    def test_timeout_0_and_negative_mean_none(self):
        for setting in (0, -5):
            with self.subTest(setting=setting):
                server = self.serve(setting)
                client, _, _ = self.greeted(server)
                self.assertFalse(client.is_closed(wait=2.0))
                self.assertEqual(b"".join(client.command("NOOP")), b"200 Ok\r\n")
                self.assertNotIn(b"Timeout", server.stdout())


if __name__ == "__main__":
    unittest.main()
