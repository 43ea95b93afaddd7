"""The reverse look-up of a new client never holds up anyone else.

The server runs in a private mount namespace whose resolver configuration
(/etc/resolv.conf, /etc/hosts, /etc/nsswitch.conf) points at a DNS server of
this test's own, which answers PTR questions after a delay, or never. The
slow client connects from 127.0.0.2, an address without a name in the
namespace's hosts file; localhost stays named by that file. Skipped where
such a namespace, or a server on port 53 of a loopback address, cannot be
made (it needs root)."""

import os
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from tavrin_harness import Client, Tavrin, binary_path

SLOW_PEER = "127.0.0.2"
RESOLVER = "127.0.0.77"
ANSWER_DELAY = 3.0
TIME_LIMIT = 5.0  # the server's, for one look-up
WAITING_LIMIT = 64  # look-ups that may wait at once
RESOLVER_TIMEOUT = 20  # the system resolver's own, per question
NAME = "slow.lookup.test"
SETUP = ('mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && '
         'mount --bind "$3" /etc/nsswitch.conf && shift 3 && exec "$@"')


class SlowResolver:
    """A DNS server on RESOLVER:53 that answers each PTR question with NAME
    after `delay` seconds (None: never), and any other question (the
    server's start-up look-up of its own name) at once with "no such name".
    Records when it was asked and when it answered PTR questions."""

    PTR = 12

    def __init__(self, delay):
        self.delay = delay
        self.asked = []
        self.answered = []
        self.open = True
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((RESOLVER, 53))
        self.sock.settimeout(0.1)
        self.timers = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.open:
            try:
                query, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            end = 12
            while query[end] != 0:
                end += query[end] + 1
            question = query[12:end + 5]
            qtype = struct.unpack(">H", query[end + 1:end + 3])[0]
            if qtype != self.PTR:
                header = query[:2] + struct.pack(">HHHHH", 0x8183, 1, 0, 0, 0)
                self._send(header + question, peer)
                continue
            self.asked.append(time.monotonic())
            if self.delay is not None:
                timer = threading.Timer(self.delay, self._answer, (query[:2], question, peer))
                self.timers.append(timer)
                timer.start()

    def _send(self, packet, peer):
        try:
            self.sock.sendto(packet, peer)
            return True
        except OSError:
            return False

    def _answer(self, query_id, question, peer):
        # Header, the question as asked, then one PTR record for it.
        rdata = b"".join(bytes([len(p)]) + p.encode() for p in NAME.split(".")) + b"\0"
        answer = b"\xc0\x0c" + struct.pack(">HHIH", self.PTR, 1, 60, len(rdata)) + rdata
        header = query_id + struct.pack(">HHHHH", 0x8180, 1, 1, 0, 0)
        if self.open and self._send(header + question + answer, peer):
            self.answered.append(time.monotonic())

    def close(self):
        self.open = False
        for timer in self.timers:
            timer.cancel()
        self.thread.join()
        self.sock.close()


def namespace_possible():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mount --bind /etc/hosts /etc/hosts"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


class SlowLookup(unittest.TestCase):
    def setUp(self):
        if not namespace_possible():
            self.skipTest("no private mount namespace here (needs root and unshare)")
        self.folder = tempfile.mkdtemp(prefix="tavrin-lookup-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        files = {
            "resolv.conf": "nameserver %s\noptions timeout:%d attempts:1\n"
                           % (RESOLVER, RESOLVER_TIMEOUT),
            "hosts": "127.0.0.1 localhost\n",
            "nsswitch.conf": "hosts: files dns\n",
        }
        self.files = []
        for name, text in files.items():
            path = os.path.join(self.folder, name)
            with open(path, "w") as f:
                f.write(text)
            self.files.append(path)

    def start(self, delay):
        try:
            resolver = SlowResolver(delay)
        except OSError as error:
            self.skipTest("no DNS server of our own on %s:53: %s" % (RESOLVER, error))
        self.addCleanup(resolver.close)
        server = Tavrin(binary=shutil.which("unshare"),
                        args=["-m", "--propagation", "private", "sh", "-c", SETUP, "sh"] +
                        self.files + [binary_path(), "--console"])
        server.start()
        self.addCleanup(server.cleanup)
        return resolver, server

    def slow_client(self, server):
        return Client(server.port, source=(SLOW_PEER, 0))

    def deliver(self, client, tag):
        self.assertTrue(client.command("HELO lookup.test")[-1].startswith(b"250"))
        self.assertTrue(client.command("MAIL FROM:<a@lookup.test>")[-1].startswith(b"250"))
        self.assertTrue(client.command("RCPT TO:<b@lookup.test>")[-1].startswith(b"250"))
        self.assertTrue(client.command("DATA")[-1].startswith(b"354"))
        client.send(b"Subject: " + tag + b"\r\n\r\ntext\r\n.\r\n")
        self.assertEqual(client.read_reply()[-1], b"250 Ok\r\n")

    def wait_asked(self, resolver):
        deadline = time.monotonic() + 10
        while not resolver.asked and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(resolver.asked, "the server never asked the test's resolver")

    def check_others_greeted_meanwhile(self, delay, name, earliest, latest):
        """A client from SLOW_PEER waits for its look-up; a localhost client
        that comes after it is greeted and served meanwhile. The slow one is
        greeted `earliest` to `latest` seconds after it connected, and its
        log line and record name it `name`."""
        resolver, server = self.start(delay)
        began = time.monotonic()
        slow = self.slow_client(server)
        self.wait_asked(resolver)
        quick = server.connect()
        self.assertTrue(quick.read_line().startswith(b"220 "))
        self.assertEqual(resolver.answered, [], "greeted only after the slow answer")
        self.deliver(quick, b"quick")
        self.assertTrue(slow.read_line(timeout=30).startswith(b"220 "))
        waited = time.monotonic() - began
        self.assertGreater(waited, earliest)
        self.assertLess(waited, latest)
        self.deliver(slow, b"slow")
        slow.close()
        quick.close()
        code, out, _ = server.stop()
        self.assertEqual(code, 0)
        self.assertIn(b"Connection from " + name.encode(), out)
        self.assertIn(b"Connection from localhost", out)
        mailbox = server.mailbox()
        self.assertIn(("Received: from %s [%s]" % (name, SLOW_PEER)).encode(), mailbox)
        self.assertIn(b"Received: from localhost [127.0.0.1]", mailbox)

    def test_others_are_greeted_while_a_look_up_waits(self):
        self.check_others_greeted_meanwhile(ANSWER_DELAY, NAME, ANSWER_DELAY - 0.5, 30)

    def test_a_resolver_that_never_answers_costs_five_seconds_at_most(self):
        # The server's own limit, well before the resolver's time-out.
        self.check_others_greeted_meanwhile(None, SLOW_PEER, TIME_LIMIT - 0.5,
                                            RESOLVER_TIMEOUT - 5)

    def test_at_most_sixty_four_look_ups_wait(self):
        """Beyond 64 waiting look-ups, a new client counts as not found at
        once: it is greeted under its dotted address without waiting."""
        resolver, server = self.start(None)
        waiting = [self.slow_client(server) for _ in range(WAITING_LIMIT)]
        deadline = time.monotonic() + 10
        while len(resolver.asked) < 4 and time.monotonic() < deadline:
            time.sleep(0.01)  # the four workers are stuck in the resolver
        beyond = self.slow_client(server)
        self.assertTrue(beyond.read_line(timeout=30).startswith(b"220 "))
        # Greeted while the first of the 64 still waits for its look-up.
        self.assertEqual(select.select([waiting[0].sock], [], [], 0)[0], [])
        for client in waiting:
            self.assertTrue(client.read_line(timeout=30).startswith(b"220 "))
            client.close()
        beyond.close()
        code, out, _ = server.stop()
        self.assertEqual(code, 0)
        self.assertEqual(out.count(b"Connection from " + SLOW_PEER.encode()), WAITING_LIMIT + 1)

    def test_a_client_that_resets_while_named_leaves_nothing(self):
        resolver, server = self.start(ANSWER_DELAY)
        gone = self.slow_client(server)
        self.wait_asked(resolver)
        gone.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        gone.close()
        # Past the answer, and the server still serves.
        deadline = time.monotonic() + 30
        while not resolver.answered and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(resolver.answered)
        quick = server.connect()
        self.assertTrue(quick.read_line().startswith(b"220 "))
        self.deliver(quick, b"quick")
        quick.close()
        code, out, err = server.stop()
        self.assertEqual(code, 0)
        text = out.decode("latin-1")
        # Its arrival and its leaving are logged; nothing was sent to it, and
        # nothing alerted for it.
        self.assertIn("Connection from " + NAME, text)
        self.assertIn(NAME + " Disconnected!", text)
        self.assertNotIn("WSA", text)
        self.assertEqual(err, b"")
        self.assertEqual(text.count("<220 "), 1, text)
        self.assertNotIn(NAME.encode(), server.mailbox())


if __name__ == "__main__":
    unittest.main()
