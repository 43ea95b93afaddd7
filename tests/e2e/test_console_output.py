"""The console's output never stops the server: standard output on a pipe
that nobody reads, then drained; on a terminal whose flags must stay as the
shell set them. Real binary, real smtplib clients, the mailbox read back."""

import fcntl
import os
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from tavrin_harness import (START_TIMEOUT, STOP_TIMEOUT, Tavrin, binary_path, free_port,
                            hang_guard, listening)

HANG_GUARD = hang_guard(60.0)
# Log lines of 120 control bytes are written escaped, about 500 bytes each:
# this many overflow the 8 MiB backlog behind a full pipe.
FLOOD_LINES = 24000
FLOOD_LINE = b"\x01" * 120 + b"\r\n"
DROP_RE = re.compile(rb"(?m)^tavrin: (\d+) console lines were dropped while the output"
                     rb" could not take them$")


class Server:
    """build/tavrin --console with standard output and error as given."""

    def __init__(self, stdout, stderr, settings=None):
        self.folder = tempfile.mkdtemp(prefix="tavrin-console-")
        self.port = free_port()
        text = "[Tavrin]\nPort=%d\n" % self.port
        text += "".join("%s=%s\n" % kv for kv in (settings or {}).items())
        with open(os.path.join(self.folder, "tavrin.ini"), "w") as f:
            f.write(text)
        self.process = subprocess.Popen(
            [binary_path(), "--console", "--ini", os.path.join(self.folder, "tavrin.ini")],
            cwd=self.folder, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
            env=dict(os.environ, TZ="UTC", LANG="C"))
        deadline = time.monotonic() + START_TIMEOUT
        while not listening(self.port, self.process.pid):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("server did not start")
            time.sleep(0.02)

    def send_message(self, token):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=HANG_GUARD) as smtp:
            smtp.sendmail("a@example.org", ["b@example.org"],
                          b"Subject: t\r\n\r\ntoken-%d-end\r\n" % token)

    def mailbox_tokens(self):
        with open(os.path.join(self.folder, "mail.txt"), "rb") as f:
            return [int(t) for t in re.findall(rb"token-(\d+)-end", f.read())]

    def stop(self, timeout=STOP_TIMEOUT):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("server did not end after SIGTERM")

    def cleanup(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def flood(port):
    """One client that sends FLOOD_LINES lines and reads every reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD) as sock:
        sock.recv(4096)  # the greeting
        sender = threading.Thread(target=sock.sendall, args=(FLOOD_LINE * FLOOD_LINES,))
        sender.start()
        replies = 0
        pending = b""
        while replies < FLOOD_LINES:
            chunk = sock.recv(65536)
            if not chunk:
                raise AssertionError("the server closed during the flood")
            pending += chunk
            replies += pending.count(b"\r\n")
            pending = pending[pending.rfind(b"\r\n") + 2:] if b"\r\n" in pending else pending
        sender.join()


class Reader(threading.Thread):
    """Reads a descriptor to its end, keeping every byte."""

    def __init__(self, descriptor):
        super().__init__(daemon=True)
        self.descriptor = descriptor
        self.data = bytearray()
        self.lock = threading.Lock()

    def run(self):
        while True:
            try:
                chunk = os.read(self.descriptor, 1 << 20)
            except OSError:  # a terminal's master reads EIO once the slave is gone
                break
            if not chunk:
                break
            with self.lock:
                self.data += chunk

    def text(self):
        with self.lock:
            return bytes(self.data)

    def wait_for(self, pattern, timeout=HANG_GUARD):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            match = pattern.search(self.text())
            if match:
                return match
            time.sleep(0.02)
        raise AssertionError("never read %r" % pattern.pattern)


class ConsoleOutput(unittest.TestCase):
    def test_pipe_nobody_reads_then_drained(self):
        out_read, out_write = os.pipe()
        err_read, err_write = os.pipe()
        server = Server(out_write, err_write, {"Debug": 0})
        self.addCleanup(server.cleanup)
        os.close(out_write)
        os.close(err_write)
        errors = Reader(err_read)
        errors.start()
        self.addCleanup(os.close, out_read)

        # Nobody reads standard output: the flood fills the pipe and the
        # backlog, and every client is served meanwhile.
        flood(server.port)
        for token in range(20):
            server.send_message(token)
        flood(server.port)
        for token in range(20, 40):
            server.send_message(token)

        # Drained: the backlog comes out, then the line that counts the drop.
        output = Reader(out_read)
        output.start()
        dropped = int(output.wait_for(DROP_RE).group(1))
        self.assertGreater(dropped, 0)
        server.send_message(40)
        self.assertEqual(server.stop(), 0)
        output.join(HANG_GUARD)
        text = output.text()
        self.assertEqual(len(DROP_RE.findall(text)), 1)
        # Whole lines only: every line is a log line of the run.
        for line in text.split(b"\n")[:-1]:
            self.assertRegex(line, rb"^(>|<|Message from: |tavrin: |[A-Z][a-z][a-z], )", line)
        self.assertTrue(text.endswith(b" Disconnected!\n"), text[-200:])
        self.assertEqual(sorted(server.mailbox_tokens()), list(range(41)))
        errors.join(HANG_GUARD)

    def test_end_with_a_stalled_output_waits_at_most_a_while(self):
        out_read, out_write = os.pipe()
        server = Server(out_write, subprocess.DEVNULL, {"Debug": 0})
        self.addCleanup(server.cleanup)
        os.close(out_write)
        self.addCleanup(os.close, out_read)
        flood(server.port)
        server.send_message(0)
        # The backlog cannot be written: the end gives up after its wait.
        self.assertEqual(server.stop(timeout=HANG_GUARD), 0)
        self.assertEqual(server.mailbox_tokens(), [0])

    def test_terminal_flags_stay_as_they_were(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        before = fcntl.fcntl(slave, fcntl.F_GETFL)
        self.assertFalse(before & os.O_NONBLOCK)
        server = Server(slave, slave, {"Debug": 0})
        self.addCleanup(server.cleanup)
        reader = Reader(master)
        reader.start()
        server.send_message(0)
        reader.wait_for(re.compile(rb"<250 Ok"))
        self.assertFalse(fcntl.fcntl(slave, fcntl.F_GETFL) & os.O_NONBLOCK,
                         "the terminal was made non-blocking while the server ran")
        self.assertEqual(server.stop(), 0)
        self.assertEqual(fcntl.fcntl(slave, fcntl.F_GETFL), before)
        os.close(slave)
        self.assertEqual(server.mailbox_tokens(), [0])


    def test_send_larger_than_the_viewer_shows_goes_to_the_mailbox(self):
        """SEND shows a message on the console; past 4 MiB the viewer does not
        start, so the message goes to the mailbox, as when no viewer can."""
        small = b"Subject: shown\r\n\r\nsmall-body\r\n"
        large = b"Subject: large\r\n\r\n" + b"L" * 998 + b"\r\n" + (b"x" * 998 + b"\r\n") * 4300
        with Tavrin({"Debug": 3}) as server:
            for body in (small, large):
                with smtplib.SMTP("127.0.0.1", server.port, timeout=HANG_GUARD) as smtp:
                    smtp.ehlo()
                    self.assertEqual(smtp.docmd("SEND FROM:<a@example.org>")[0], 250)
                    self.assertEqual(smtp.rcpt("b@example.org")[0], 250)
                    self.assertEqual(smtp.data(body)[0], 250)
            server.wait_for_output("small-body")
            code, out, _ = server.stop()
            mailbox = server.mailbox()
        self.assertEqual(code, 0)
        self.assertNotIn(b"LLLL", out)
        self.assertIn(b"L" * 998, mailbox)
        self.assertNotIn(b"small-body", mailbox)


if __name__ == "__main__":
    unittest.main()
