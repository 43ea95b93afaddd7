"""Hostile and broken clients end to end, on loopback against build/tavrin.

Each test runs its own server and, while the hostile client does its worst,
a well-behaved client (a Bystander) that must get every one of its replies,
byte for byte, and whose messages must reach the mailbox whole. Afterwards
the server must still be up and serve, and with stuck clients connected it
must not burn a core. Deadlines are hang guards only, never timing checks:
a slow machine makes these tests slow, not failing."""

import os
import re
import resource
import selectors
import socket
import struct
import tempfile
import threading
import time
import unittest

import hostile_mix
from tavrin_harness import (REPLY_TIMEOUT, Client, Tavrin, hang_guard, least_busy_second,
                            record_regex, split_records)

# Hang guards.
HANG_GUARD = hang_guard(120.0)
# CPU seconds the server may use over one quiet second while stuck clients
# stay connected: far above a waiting loop's cost, far below a spinning one.
IDLE_CPU_LIMIT = 0.5

UNRECOGNIZED = b"500 Command unrecognized.\r\n"
OK = b"250 Ok\r\n"
NOOP_OK = b"200 Ok\r\n"
ENTER_MAIL = b"354 Enter mail, terminate with '.' alone on a line\r\n"
ENTER_8BITMIME = b"354 Enter 8BITMIME message, terminate with '<LF>.<CR><LF>'.\r\n"
GREETING_RE = re.compile(rb"220 (\S+) Sendmail v1\.61/Tavrin ready at [^\r\n]+\r\n")
HELO_RE = re.compile(rb"250 (\S+) Hello (\S+), why do insist on calling yourself ([^\r\n]*)\?\r\n")


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def linger_zero(sock):
    """A close of this socket resets the connection."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def read_exactly(client, count, deadline=HANG_GUARD):
    """The next `count` bytes from the client's socket."""
    data = client.pending()
    client._pending = b""
    end = time.monotonic() + deadline
    while len(data) < count:
        left = end - time.monotonic()
        if left <= 0:
            raise AssertionError("only %d of %d bytes came: %r" % (len(data), count, data[-200:]))
        client.sock.settimeout(left)
        chunk = client.sock.recv(65536)
        if not chunk:
            raise AssertionError("closed after %d of %d bytes: %r" % (len(data), count, data[-200:]))
        data += chunk
    client._pending = data[count:]
    return data[:count]


class Names:
    """The server's name and the name it gives 127.0.0.1, learnt once from
    the replies themselves."""

    def __init__(self, server):
        with server.connect() as client:
            greeting = client.read_line()
            found = GREETING_RE.fullmatch(greeting)
            if not found:
                raise AssertionError("not a greeting: %r" % greeting)
            helo = client.command("HELO names.example")[0]
            client.command("QUIT")
        found = HELO_RE.fullmatch(helo)
        if not found:
            raise AssertionError("unexpected HELO reply: %r" % helo)
        self.host, self.peer = found.group(1), found.group(2)


class Bystander(threading.Thread):
    """A well-behaved client served while a hostile one acts: whole
    dialogues on fresh connections, one after another, until stopped (and at
    least `minimum`), every reply checked exactly. Dialogue n leaves one
    record whose text is `text(n)`."""

    SENDER = b"<bystander@example.org>"
    RECIPIENT = b"<postmaster@example.org>"

    def __init__(self, server, names, tag, minimum=1):
        super().__init__(daemon=True)
        self.server, self.names, self.tag, self.minimum = server, names, tag, minimum
        self.done = 0
        self.error = None
        self._halt = threading.Event()

    def text(self, n):
        return b"Subject: %s %d\r\n\r\nfirst line\r\n.dot line\r\n" % (self.tag, n)

    def expect(self, client, command, wanted, *alternatives):
        client.send(command + b"\r\n")
        got = b"".join(client.read_reply())
        if got != wanted and got not in alternatives:
            raise AssertionError("bystander: %r got %r, not %r" % (command, got, wanted))

    def dialogue(self, n):
        host, peer = self.names.host, self.names.peer
        with Client(self.server.port, timeout=HANG_GUARD) as client:
            greeting = client.read_line()
            if not GREETING_RE.fullmatch(greeting) or GREETING_RE.fullmatch(greeting).group(1) != host:
                raise AssertionError("bystander: greeting %r" % greeting)
            # In a flood of new connections more than 64 look-ups can wait
            # at once; a client beyond them is named by its dotted address.
            self.expect(client, b"HELO bystander.example",
                        *(b"250 " + host + b" Hello " + name
                          + b", why do insist on calling yourself bystander.example?\r\n"
                          for name in (peer, b"127.0.0.1")))
            self.expect(client, b"MAIL FROM:" + self.SENDER, b"250 " + self.SENDER + b" Sender Ok\r\n")
            self.expect(client, b"RCPT TO:" + self.RECIPIENT,
                        b"250 " + self.RECIPIENT + b" Recipient Ok\r\n")
            self.expect(client, b"DATA", ENTER_MAIL)
            body = self.text(n).replace(b"\r\n.", b"\r\n..")
            self.expect(client, body + b".", OK)
            self.expect(client, b"QUIT", b"221 " + host + b" closing connection. Goodbye!\r\n")
            rest = client.read_until_closed()
            if rest:
                raise AssertionError("bystander: bytes after QUIT: %r" % rest)

    def run(self):
        try:
            while not self._halt.is_set() or self.done < self.minimum:
                self.dialogue(self.done)
                self.done += 1
                time.sleep(0.02)  # keeps the mailbox small; no timing is checked
        except BaseException as error:  # reported by finish()
            self.error = error

    def finish(self):
        """Stops after the dialogue under way; raises what went wrong."""
        self._halt.set()
        self.join(HANG_GUARD)
        if self.is_alive():
            raise AssertionError("the bystander hung after %d dialogues" % self.done)
        if self.error is not None:
            raise self.error
        return self.done


class HostileCase(unittest.TestCase):
    """A fresh server for each test, and the checks every test ends with."""

    settings = {"Debug": 2}
    log_to_files = False
    args = None
    env = None

    def setUp(self):
        self.server = Tavrin(dict(self.settings), log_to_files=self.log_to_files, args=self.args,
                             env=self.env() if self.env else None)
        self.server.start()
        self.addCleanup(self.server.cleanup)
        self.addCleanup(self.stop_server)
        self.names = Names(self.server)
        self.bystanders = []

    def stop_server(self):
        if self.server.result is None:
            code, _, _ = self.server.stop()
            self.assertEqual(code, 0)

    def bystander(self, tag, minimum=1):
        """Starts a bystander; its dialogues are checked in tearDown's
        order by check_bystanders()."""
        b = Bystander(self.server, self.names, tag, minimum)
        b.start()
        self.bystanders.append(b)
        return b

    def check_bystanders(self):
        """Every bystander finished its dialogues, and each of its messages
        is in the mailbox as one whole record."""
        for b in self.bystanders:
            self.assertGreaterEqual(b.finish(), b.minimum)
        records = split_records(self.server.mailbox())
        for b in self.bystanders:
            for n in range(b.done):
                # Named as the resolver says, or by its dotted address when
                # a flood had more than 64 look-ups waiting (see Bystander).
                wanted = [record_regex(Bystander.SENDER, Bystander.RECIPIENT, name,
                                       "127.0.0.1", self.names.host, b.text(n))
                          for name in (self.names.peer, "127.0.0.1")]
                matching = [r for r in records if any(w.fullmatch(r) for w in wanted)]
                self.assertEqual(len(matching), 1, "bystander %s message %d is in %d records"
                                 % (b.tag, n, len(matching)))

    def assert_serving(self):
        """The server is up and answers a new client."""
        self.assertIsNone(self.server.process.poll(), "the server has ended")
        with Client(self.server.port, timeout=HANG_GUARD) as client:
            self.assertRegex(client.read_line(), GREETING_RE)
            self.assertEqual(b"".join(client.command("NOOP")), NOOP_OK)

    def assert_idle(self):
        """Once the clients are quiet the server comes to rest: some second
        within the hang guard uses far less than a core. A server that spins
        never does; one that is merely slow (a sanitizer build on a busy
        machine still working off a backlog) gets there."""
        used = least_busy_second(self.server.process.pid, IDLE_CPU_LIMIT, HANG_GUARD)
        if used >= IDLE_CPU_LIMIT:
            self.fail("the server used %.2f s of CPU in every quiet second" % used)

    def wait_until_handled(self, client, marker):
        """Sends a NOOP line naming `marker` and waits until its trace is
        in the log: everything the client sent before it has been handled
        (whether or not the client reads its replies)."""
        mark = len(self.server.stdout())
        client.send(b"NOOP " + marker + b"\r\n")
        self.server.wait_for_output(b">NOOP " + marker + b"\n", timeout=HANG_GUARD, start=mark)

    def greeted(self, receive_buffer=None):
        """A raw client past its greeting; `receive_buffer` makes its
        socket's receive buffer small."""
        client = Client(self.server.port, timeout=HANG_GUARD, receive_buffer=receive_buffer)
        self.addCleanup(client.close)
        self.assertRegex(client.read_line(), GREETING_RE)
        return client

    def reply(self, client, line):
        client.send(line + b"\r\n")
        return b"".join(client.read_reply())


class SlowAndSilentClients(HostileCase):

    def test_one_byte_every_tenth_of_a_second(self):
        slow = self.greeted()
        self.bystander(b"slow", minimum=2)
        dialogue = b"HELO slow\r\nNO\r\nOP\r\n"
        for byte in dialogue:
            slow.send(bytes([byte]))
            time.sleep(0.1)
        self.assertEqual(b"".join(slow.read_reply()),
                         b"250 " + self.names.host + b" Hello " + self.names.peer
                         + b", why do insist on calling yourself slow?\r\n")
        # Each CR LF, split between reads, is one line end: "NO" and "OP"
        # are two lines, not three.
        self.assertEqual(read_exactly(slow, 2 * len(UNRECOGNIZED)), UNRECOGNIZED * 2)
        self.check_bystanders()
        self.assert_serving()

    def full_reply(self, line):
        """Every byte a fresh client gets for one command line."""
        with Client(self.server.port, timeout=HANG_GUARD) as client:
            client.read_line()
            client.send(line + b"\r\n" + b"QUIT\r\n")
            answer = client.read_until_closed(timeout=HANG_GUARD)
        return answer[:answer.rindex(b"221 ")]

    def test_a_client_that_never_reads_its_replies(self):
        # Its own receive buffer small, so the server's send buffer and then
        # its send ring fill: the server holds it back, costs nothing while
        # it waits, serves everyone else and, once the client reads, has
        # lost none of its replies.
        help_reply, ehlo_reply = self.full_reply(b"HELP"), self.full_reply(b"EHLO x")
        silent = self.greeted(receive_buffer=4096)
        self.bystander(b"silent", minimum=3)
        lines = b"HELP\r\n" * 20000 + b"EHLO x\r\n" * 2000
        # The sender blocks once the server stops reading: a thread of its own.
        sender = threading.Thread(target=silent.sock.sendall, args=(lines,), daemon=True)
        sender.start()
        self.server.wait_for_output(b">HELP\n", timeout=HANG_GUARD)
        self.assert_idle()
        self.assertLess(self.server.stdout().count(b">HELP\n"), 20000,
                        "every line was taken although none of its replies could be sent")
        self.check_bystanders()
        self.assert_serving()
        wanted = help_reply * 20000 + ehlo_reply * 2000
        got = read_exactly(silent, len(wanted))
        sender.join(HANG_GUARD)
        self.assertEqual(got.count(help_reply), 20000)
        self.assertEqual(got, wanted)
        self.assertEqual(self.reply(silent, b"NOOP"), NOOP_OK)
        self.assert_idle()
        self.assert_serving()

    def test_lines_of_100000_bytes_without_an_end(self):
        stuck = self.greeted()
        self.bystander(b"long", minimum=2)
        stuck.send(b"NOOP " + b"x" * 100000)
        # Answered once, at its first piece, then dropped to its line end.
        self.assertEqual(read_exactly(stuck, len(UNRECOGNIZED)), UNRECOGNIZED)
        # Its pieces are traced as they are taken (the log cuts each to 127
        # characters); all but the unfinished last one are taken at once.
        piece = b">" + b"x" * 126 + b"\n"
        deadline = time.monotonic() + HANG_GUARD
        while self.server.stdout().count(piece) < 100005 // 2047 - 1:
            self.assertLess(time.monotonic(), deadline, "the long line was not taken")
            time.sleep(0.05)
        self.assert_idle()
        stuck.send(b"y" * 100000 + b"\r\nNOOP\r\n")
        self.assertEqual(read_exactly(stuck, len(NOOP_OK)), NOOP_OK)

        # In a message, such a line is stored whole.
        for line in (b"MAIL FROM:<long@example.org>", b"RCPT TO:<x>"):
            self.reply(stuck, line)
        self.assertEqual(self.reply(stuck, b"DATA"), ENTER_MAIL)
        long_line = bytes(range(32, 127)) * 1100
        stuck.send(b"start\r\n" + long_line)
        time.sleep(0.2)
        stuck.send(b"\r\n.\r\n")
        self.assertEqual(b"".join(stuck.read_reply()), OK)
        self.check_bystanders()
        records = split_records(self.server.mailbox())
        wanted = record_regex("<long@example.org>", "<x>", self.names.peer, "127.0.0.1",
                              self.names.host, b"start\r\n" + long_line + b"\r\n")
        self.assertEqual(len([r for r in records if wanted.fullmatch(r)]), 1)
        self.assert_serving()


class ManyLines(HostileCase):

    settings = {"Debug": 3}

    def test_a_million_empty_lines(self):
        flood = self.greeted()
        self.bystander(b"empty lines", minimum=2)
        lines = 1000000
        sender = threading.Thread(target=flood.sock.sendall,
                                  args=(b"\r\n" * lines + b"NOOP\r\n",), daemon=True)
        sender.start()
        # Read concurrently; a reply the send ring had no room for is lost,
        # but every reply that comes is whole, and NOOP's comes last.
        data = b""
        deadline = time.monotonic() + HANG_GUARD * 2
        while not data.endswith(NOOP_OK):
            self.assertLess(time.monotonic(), deadline, "the flood was not answered in time")
            flood.sock.settimeout(HANG_GUARD)
            chunk = flood.sock.recv(1 << 20)
            self.assertTrue(chunk, "the server closed the connection")
            data += chunk
        sender.join(HANG_GUARD)
        body = data[:-len(NOOP_OK)]
        count = len(body) // len(UNRECOGNIZED)
        self.assertEqual(body, UNRECOGNIZED * count)
        self.assertLessEqual(count, lines)
        self.assertGreater(count, 0)
        self.check_bystanders()
        self.assert_idle()
        self.assert_serving()


class Bytes(HostileCase):

    def test_nul_and_eight_bit_bytes_everywhere(self):
        client = self.greeted()
        self.bystander(b"bytes")
        host, peer = self.names.host, self.names.peer
        # A NUL is stored with the line, but a command word or an argument
        # reads only up to it.
        self.assertEqual(self.reply(client, b"NO\0OP"), UNRECOGNIZED)
        self.assertEqual(self.reply(client, b"NOOP\0 trailing"), NOOP_OK)
        self.assertEqual(self.reply(client, b"\0"), UNRECOGNIZED)
        # 8-bit letters are lower-cased as Windows-1252 has them.
        self.assertEqual(self.reply(client, b"HELO \xc9COLE.\x8aX\xff"),
                         b"250 " + host + b" Hello " + peer
                         + b", why do insist on calling yourself \xe9cole.\x9ax\xff?\r\n")
        self.assertEqual(self.reply(client, b"MAIL FROM:<\xc0\xde@\x80>\0<hidden>"),
                         b"250 <\xe0\xfe@\x80> Sender Ok\r\n")
        self.assertEqual(self.reply(client, b"RCPT TO:<\xd7\xdf>"),
                         b"250 <\xd7\xdf> Recipient Ok\r\n")
        self.assertEqual(self.reply(client, b"DATA"), ENTER_MAIL)
        # Every byte but the line ends and the two editing bytes, as text.
        every = bytes(b for b in range(256) if b not in (8, 10, 13, 127))
        client.send(every + b"\r\n\0\r\n..\0\r\n.\r\n")
        self.assertEqual(b"".join(client.read_reply()), OK)
        # And every byte at all in an 8BITMIME message.
        self.assertEqual(self.reply(client, b"RSET"), b"250 Reset State\r\n")
        self.assertEqual(self.reply(client, b"EHLO x")[-14:], b"250 8BITMIME\r\n")
        self.assertEqual(self.reply(client, b"MAIL FROM:<raw> BODY=8BITMIME"),
                         b"250 <raw> Sender and 8BITMIME Ok.\r\n")
        self.assertEqual(self.reply(client, b"DATA"), ENTER_8BITMIME)
        raw = bytes(range(256)) * 4 + b"\r\n"
        client.send(raw + b".\r\n")
        self.assertEqual(b"".join(client.read_reply()), OK)
        self.check_bystanders()

        records = split_records(self.server.mailbox())
        text = record_regex("<\xe0\xfe@\x80>", "<\xd7\xdf>", peer, "127.0.0.1", host,
                            every + b"\r\n\0\r\n.\0\r\n")
        eight = record_regex("<raw>", "", peer, "127.0.0.1", host, raw, eight_bit=True)
        self.assertEqual(len([r for r in records if text.fullmatch(r)]), 1, records)
        self.assertEqual(len([r for r in records if eight.fullmatch(r)]), 1, records)
        self.assert_serving()


class Resets(HostileCase):

    def test_resets_in_the_greeting_in_data_and_in_a_reply(self):
        self.bystander(b"resets", minimum=3)
        # In the greeting: the connection is reset before it is read.
        for _ in range(50):
            sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=HANG_GUARD)
            linger_zero(sock)
            sock.close()

        # In the middle of DATA: what was read so far is delivered.
        client = self.greeted()
        for line in (b"HELO r", b"MAIL FROM:<reset@example.org>", b"RCPT TO:<y>"):
            self.reply(client, line)
        self.assertEqual(self.reply(client, b"DATA"), ENTER_MAIL)
        mark = len(self.server.stdout())
        client.send(b"partial text\r\nsecond line\r\nno line end")
        self.server.wait_for_output(b">second line\n", timeout=HANG_GUARD, start=mark)
        linger_zero(client.sock)
        client.close()
        partial = record_regex("<reset@example.org>", "<y>", self.names.peer, "127.0.0.1",
                               self.names.host, b"partial text\r\nsecond line\r\n")
        self.server.wait_for_file(self.server.mailbox_path(),
                                  lambda data: any(partial.fullmatch(r)
                                                   for r in split_records(data)))

        # In the middle of a reply: long replies queued, never read, reset.
        for _ in range(10):
            client = self.greeted(receive_buffer=4096)
            client.send(b"HELP\r\n" * 500)
            linger_zero(client.sock)
            client.close()
        self.check_bystanders()
        self.assert_idle()
        self.assert_serving()


class Crowds(HostileCase):

    settings = {"Debug": 3}
    clients = 5000

    def test_5000_clients_connecting_at_once(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = self.clients + 200
        if hard != resource.RLIM_INFINITY and hard < wanted:
            self.skipTest("descriptor limit %d is below the %d this test needs" % (hard, wanted))
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        # The server has the same hard limit and raises its own soft one to it.

        self.bystander(b"crowd", minimum=2)
        selector = selectors.DefaultSelector()
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for _ in range(self.clients):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.server.port))
            socks.append(s)
        self.addCleanup(selector.close)
        # Every one of them is greeted, then answers NOOP.
        self.assertEqual(self.wait_lines(selector, socks, GREETING_RE), self.clients)
        for s in socks:
            s.sendall(b"NOOP\r\n")
        self.assertEqual(self.wait_lines(selector, socks, re.compile(re.escape(NOOP_OK))),
                         self.clients)
        self.check_bystanders()
        self.assert_idle()
        for s in socks:
            s.close()
        socks.clear()
        self.assert_serving()

    def wait_lines(self, selector, socks, pattern):
        """Reads one line from every socket; the count that matched."""
        for s in socks:
            selector.register(s, selectors.EVENT_READ, [b""])
        waiting = len(socks)
        matched = 0
        deadline = time.monotonic() + HANG_GUARD
        while waiting > 0:
            self.assertLess(time.monotonic(), deadline, "%d clients still wait" % waiting)
            for key, _ in selector.select(1.0):
                data = key.fileobj.recv(4096)
                self.assertTrue(data, "a client was closed")
                key.data[0] += data
                if key.data[0].endswith(b"\r\n"):
                    matched += bool(pattern.fullmatch(key.data[0]))
                    waiting -= 1
                    selector.unregister(key.fileobj)
        return matched

    def test_connect_and_close_floods(self):
        pid = self.server.process.pid
        baseline = open_descriptors(pid)
        self.bystander(b"flood", minimum=3)
        for n in range(3000):
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=HANG_GUARD)
            if n % 2:
                linger_zero(s)
            s.close()
        self.check_bystanders()
        # Every connection closed is let go: no descriptor stays behind.
        deadline = time.monotonic() + HANG_GUARD
        while open_descriptors(pid) > baseline:
            self.assertLess(time.monotonic(), deadline, "descriptors left open: %d, before %d"
                            % (open_descriptors(pid), baseline))
            time.sleep(0.05)
        self.assert_idle()
        self.assert_serving()


def offscreen_window_env():
    """Qt's offscreen platform, with a private runtime folder."""
    runtime = tempfile.mkdtemp(prefix="tavrin-xdg-")
    os.chmod(runtime, 0o700)
    return {"QT_QPA_PLATFORM": "offscreen", "XDG_RUNTIME_DIR": runtime}


class WindowAlerts(HostileCase):
    """With the operator window open, every connection reset before its
    greeting raises an alert. Boxes must not nest: each box's loop serves
    the next connection, whose alert would open the next box inside it,
    until the stack ran out (a few thousand connections did it)."""

    settings = {"Debug": 3}
    args = ["--gui"]
    env = staticmethod(offscreen_window_env)

    def test_a_flood_of_reset_connections_with_the_window_open(self):
        if b"console serves instead" in self.server.stderr():
            self.skipTest("this build has no operator window")
        self.bystander(b"window", minimum=3)
        for _ in range(7000):
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=HANG_GUARD)
            linger_zero(s)
            s.close()
        self.check_bystanders()
        self.assert_idle()
        self.assert_serving()


class Smuggling(HostileCase):
    """Text must never become commands, nor commands text: each attempt is
    one message whose replies and stored bytes are checked exactly."""

    # (name, 8BITMIME, pieces sent with a pause between, the stored text,
    # then a command whose reply must come next).
    CASES = [
        ("bare LF before the dot", False, [b"a\n.\r\nMAIL FROM:<evil>\r\n\r\n.\r\n"],
         b"a\r\n.\r\nMAIL FROM:<evil>\r\n\r\n"),
        ("bare CR before the dot", False, [b"a\r.\r\nRCPT TO:<evil>\r\n\r\n.\r\n"],
         b"a\r\n.\r\nRCPT TO:<evil>\r\n\r\n"),
        ("dot ended by a bare LF", False, [b"a\r\n.\nRSET\r\n.\r\n"], b"a\r\n.\r\nRSET\r\n"),
        ("dot and NUL", False, [b"a\r\n.\0\r\nQUIT\r\n.\r\n"], b"a\r\n.\0\r\nQUIT\r\n"),
        ("a long line's piece that is a dot", False, [b"b" * 2047 + b".\r\nRSET\r\n.\r\n"],
         b"b" * 2047 + b".\r\nRSET\r\n"),
        ("end mark split after its dot", False, [b"a\r\n.", b"\r\n"], b"a\r\n"),
        ("end mark split after its CR", False, [b"a\r\n.\r", b"\n"], b"a\r\n"),
        ("end mark split before its dot", False, [b"a\r\n", b".\r\n"], b"a\r\n"),
        ("raw bare LF before the dot", True, [b"a\n.\r\nMAIL FROM:<evil>\r\n.\r\n"],
         b"a\n.\r\nMAIL FROM:<evil>\r\n"),
        ("raw bare CR around the dot", True, [b"a\r.\r\nRSET\r\nb\r\n.\rRSET\r\n.\r\n"],
         b"a\r.\r\nRSET\r\nb\r\n.\rRSET\r\n"),
        ("raw dot and NUL", True, [b"a\r\n.\0\r\nRSET\r\n.\r\n"], b"a\r\n.\0\r\nRSET\r\n"),
        ("raw end mark split after its dot", True, [b"a\r\n.", b"\r\n"], b"a\r\n"),
        ("raw end mark split after its CR", True, [b"a\r\n.\r", b"\n"], b"a\r\n"),
    ]

    def test_attempts(self):
        self.bystander(b"smuggling")
        client = self.greeted()
        host = self.names.host
        expected = []
        for n, (name, eight_bit, pieces, stored) in enumerate(self.CASES):
            sender = "<case%d>" % n
            self.assertEqual(self.reply(client, b"RSET"), b"250 Reset State\r\n", name)
            if eight_bit:
                self.assertEqual(self.reply(client, b"EHLO x")[-14:], b"250 8BITMIME\r\n")
                self.assertEqual(self.reply(client, b"MAIL FROM:%s BODY=8BITMIME" % sender.encode()),
                                 b"250 %s Sender and 8BITMIME Ok.\r\n" % sender.encode(), name)
            else:
                self.assertEqual(self.reply(client, b"MAIL FROM:" + sender.encode()),
                                 b"250 %s Sender Ok\r\n" % sender.encode(), name)
            self.assertEqual(self.reply(client, b"DATA"),
                             ENTER_8BITMIME if eight_bit else ENTER_MAIL, name)
            for piece in pieces:
                client.send(piece)
                time.sleep(0.2)
            # Exactly one reply for the message, then NOOP's: no line of the
            # text was taken for a command.
            client.send(b"NOOP\r\n")
            self.assertEqual(read_exactly(client, len(OK) + len(NOOP_OK)), OK + NOOP_OK, name)
            self.assertFalse(client.pending(), name)
            expected.append(record_regex(sender, "", self.names.peer, "127.0.0.1", host, stored,
                                         eight_bit=eight_bit))
        self.check_bystanders()
        records = [r for r in split_records(self.server.mailbox())
                   if not r.startswith(b"\r\nFrom " + Bystander.SENDER)]
        self.assertEqual(len(records), len(self.CASES), records)
        for (name, _, _, _), wanted, record in zip(self.CASES, expected, records):
            self.assertTrue(wanted.fullmatch(record), "%s: %r" % (name, record))
        self.assert_serving()


class HostileMix(HostileCase):
    """The mix of hostile_mix.py in a process of its own beside a
    well-behaved client: only that every reply is whole and in order is
    asserted (bench/fair_service.py prints the times)."""

    log_to_files = True

    def test_slow_silent_endless_and_flooding_clients_at_once(self):
        mix = hostile_mix.start(self.server.port)
        self.addCleanup(hostile_mix.stop, mix)
        self.bystander(b"mix", minimum=20)
        self.check_bystanders()
        self.assertIsNone(mix.poll(), "the hostile mix ended early")
        self.assert_serving()


if __name__ == "__main__":
    unittest.main()
