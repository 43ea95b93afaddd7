"""The server's life end to end: start-up and its settings, the greeting,
the listener's failures, the command line, and the ways a run ends. Each
test runs build/tavrin --console in a temporary folder on a free port."""

import os
import re
import shlex
import shutil
import signal
import smtplib
import socket
import struct
import subprocess
import tempfile
import unittest

from tavrin_harness import (LONG_STAMP_PATTERN, STAMP_PATTERN, Client, REPLY_TIMEOUT, Tavrin,
                            binary_path, free_port)

GREETING_RE = re.compile(
    rb"220 (\S+) Sendmail v1\.61/Tavrin ready at (" + LONG_STAMP_PATTERN.encode() + rb")\r\n")
CONNECTION_RE = re.compile(r"(?m)^" + STAMP_PATTERN + r"> Connection from (\S+)$")
# The listener's own record has no peer name.
LISTENER_CLOSED_RE = re.compile(r"(?m)^" + STAMP_PATTERN + r">  Disconnected!$")
PORT_IN_USE = "WSAEADDRINUSE: Something else is already using the SMTP port!"


def greeted(server):
    """A client that has read its greeting; the greeting's match."""
    client = server.connect()
    line = client.read_line()
    match = GREETING_RE.fullmatch(line)
    if not match:
        raise AssertionError("not a greeting: %r" % line)
    return client, match


def reset(client):
    client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()


class Greeting(unittest.TestCase):
    def test_greeting_and_its_log_lines(self):
        with Tavrin() as server:
            client, match = greeted(server)
            peer = server.wait_for_output(CONNECTION_RE).group(1).decode()
            client.close()
            server.wait_for_output(peer + " Disconnected!")
            code, out, err = server.stop()
        self.assertEqual(code, 0)
        text = out.decode("latin-1")
        self.assertIn(peer, ("localhost", "127.0.0.1", "localhost.localdomain"))
        self.assertRegex(text, r"(?m)^<220 " + re.escape(match.group(1).decode()) +
                         r" Sendmail v1\.61/Tavrin ready at ")
        self.assertRegex(text, r"(?m)^" + STAMP_PATTERN + "> " + re.escape(peer) +
                         r" Disconnected!$")

    def test_own_name_the_resolver_does_not_know(self):
        # The name from gethostname stands, in every greeting, and the failed
        # look-up at start-up is not alerted at each connection afterwards.
        # The server runs in a UTS namespace of its own under such a name.
        name = "tavrin-unresolvable.invalid"
        if shutil.which("unshare") is None or subprocess.run(
                ["unshare", "--uts", "true"], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("no UTS namespace can be made here")
        try:
            socket.getaddrinfo(name, None)
            self.skipTest("the resolver here answers for %s" % name)
        except socket.gaierror:
            pass
        folder = tempfile.mkdtemp(prefix="tavrin-uts-")
        self.addCleanup(shutil.rmtree, folder, True)
        wrapper = os.path.join(folder, "tavrin-renamed")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec unshare --uts sh -c \'hostname "$0" && exec "$@"\' '
                    '%s %s "$@"\n' % (shlex.quote(name), shlex.quote(binary_path())))
        os.chmod(wrapper, 0o755)
        with Tavrin(binary=wrapper) as server:
            for _ in range(3):
                client, match = greeted(server)
                self.assertEqual(match.group(1).decode(), name)
                client.close()
                server.wait_for_output(" Disconnected!")
            code, out, err = server.stop()
        self.assertEqual(code, 0)
        self.assertNotIn(b"WSA", out)
        self.assertEqual(err, b"")

    def test_many_clients_at_once(self):
        with Tavrin() as server:
            clients = [greeted(server)[0] for _ in range(20)]
            for client in clients:
                client.close()
            code, _, _ = server.stop()
        self.assertEqual(code, 0)

    def test_reset_is_logged_and_the_server_goes_on(self):
        with Tavrin() as server:
            client, _ = greeted(server)
            peer_line = server.wait_for_output(CONNECTION_RE)
            peer = peer_line.group(1).decode()
            start = len(server.stdout())
            reset(client)
            server.wait_for_output(" " + "Disconnected!", start=start)
            self.assertIn(peer + " Disconnected!", server.stdout_text()[start:])
            second, _ = greeted(server)
            second.close()
            code, out, err = server.stop()
        self.assertEqual(code, 0)
        self.assertNotIn(b"WSA", out)
        self.assertNotIn(b"WSA", err)

    def test_client_gone_during_a_long_reply(self):
        with Tavrin() as server:
            for _ in range(5):
                client, _ = greeted(server)
                client.send(b"EHLO there\r\n" * 20)
                reset(client)
            last, _ = greeted(server)
            last.close()
            code, _, _ = server.stop()
        self.assertEqual(code, 0)


class Ending(unittest.TestCase):
    def check_close_request(self, sig):
        with Tavrin() as server:
            clients = [greeted(server)[0] for _ in range(3)]
            code, out, err = server.stop(sig)
            for client in clients:
                self.assertEqual(client.read_until_closed(), b"")
                client.close()
            self.assertEqual(code, 0)
            self.assertRegex(out.decode("latin-1"), LISTENER_CLOSED_RE)
            self.assertEqual(err, b"")
            self.assertEqual(server.spool_files(), [])

    def test_sigterm_with_clients(self):
        self.check_close_request(signal.SIGTERM)

    def test_sigint_with_clients(self):
        self.check_close_request(signal.SIGINT)

    def test_sighup_with_clients(self):
        self.check_close_request(signal.SIGHUP)

    def test_message_cut_by_the_close_stays_whole_in_its_spool(self):
        with Tavrin() as server:
            client, _ = greeted(server)
            for command in ("HELO there", "MAIL FROM:<a@example.org>", "RCPT TO:<b@example.org>",
                            "DATA"):
                client.command(command)
            lines = ["line %03d of a message that never ends" % n for n in range(200)]
            client.send("".join(line + "\r\n" for line in lines))
            server.wait_for_output(">" + lines[-1])
            code, _, _ = server.stop()
            self.assertEqual(code, 0)
            spools = server.spool_files()
            self.assertEqual(len(spools), 1)
            with open(server.path(spools[0]), "rb") as f:
                spool = f.read()
            self.assertTrue(spool.endswith("".join(line + "\r\n" for line in lines).encode()),
                            spool[-200:])
            client.close()

    def test_port_in_use(self):
        port = free_port()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("0.0.0.0", port))
            holder.listen(1)
            with Tavrin(port=port, wait=False) as server:
                code, out, err = server.wait_exit()
                self.assertEqual(code, 0)
                self.assertRegex(out.decode("latin-1"),
                                 r"(?m)^" + STAMP_PATTERN + "> " + re.escape(PORT_IN_USE) + "$")
                self.assertIn(PORT_IN_USE.encode(), err)
                self.assertEqual(sorted(os.listdir(server.folder)), ["tavrin.ini"])


class Settings(unittest.TestCase):
    def log_lines_for(self, debug):
        settings = {} if debug is None else {"Debug": debug}
        with Tavrin(settings) as server:
            client, _ = greeted(server)
            # The server has logged the close once the client sees its end.
            client.send(b"QUIT\r\n")
            client.read_until_closed()
            client.close()
            code, out, err = server.stop()
        self.assertEqual(code, 0)
        return out.decode("latin-1")

    def test_debug_0_and_2_log_every_event(self):
        for debug in ("0", "2", None):
            with self.subTest(debug=debug):
                out = self.log_lines_for(debug)
                self.assertRegex(out, CONNECTION_RE)
                self.assertRegex(out, r"(?m)^<220 ")
                self.assertRegex(out, LISTENER_CLOSED_RE)

    def test_debug_5_keeps_log_events_out(self):
        out = self.log_lines_for("5")
        self.assertNotIn("Connection from", out)
        self.assertNotIn("Disconnected!", out)
        self.assertNotRegex(out, r"(?m)^[<>]")

    def test_defaults_without_debug_and_mail(self):
        """Only "Port": Debug 2 logs, and mail goes to c:\\mail.txt, that is
        ./mail.txt in the folder the server runs in."""
        with Tavrin({}) as server:
            with smtplib.SMTP("127.0.0.1", server.port, timeout=REPLY_TIMEOUT) as smtp:
                smtp.sendmail("a@example.org", ["b@example.org"], b"Subject: x\r\n\r\nhello\r\n")
            server.wait_for_file(server.path("mail.txt"),
                                 lambda data: b"hello\r\n" in data)
            code, out, _ = server.stop()
        self.assertEqual(code, 0)
        self.assertRegex(out.decode("latin-1"), CONNECTION_RE)

    def test_bad_port(self):
        for value in ("abc", "0", "70000", "25x", "-1", ""):
            with self.subTest(value=value):
                with Tavrin({"Port": value}, wait=False) as server:
                    code, out, err = server.wait_exit()
                    self.assertEqual(code, 2)
                    self.assertEqual(out, b"")
                    text = err.decode("latin-1")
                    self.assertIn("Port=" + value + " ", text)
                    self.assertIn(server.ini_path, text)


class SettingsFile(unittest.TestCase):
    """A settings file that could hang start-up or send mail elsewhere."""

    def test_bad_settings_files_exit_2_at_once(self):
        folder = tempfile.mkdtemp(prefix="tavrin-ini-")
        self.addCleanup(shutil.rmtree, folder)
        fifo = os.path.join(folder, "fifo.ini")
        os.mkfifo(fifo)
        large = os.path.join(folder, "large.ini")
        with open(large, "wb") as f:
            f.write(b"[Tavrin]\n" + b"; padding\n" * (2 * 1024 * 1024 // 10))
        cases = [("/dev/zero", "not a regular file"), (fifo, "not a regular file"),
                 (folder, "not a regular file"), (large, "larger than 1 MiB")]
        for path, reason in cases:
            with self.subTest(path=path):
                with Tavrin(args=["--console", "--ini", path], ini_arg=False,
                            wait=False) as server:
                    # A hang would meet the harness's time-out and fail.
                    code, out, err = server.wait_exit()
                self.assertEqual(code, 2)
                self.assertEqual(out, b"")
                self.assertEqual(err.decode("latin-1"),
                                 "tavrin: bad settings file %s: it is %s\n" % (path, reason))

    def test_long_mail_path_is_cut_with_a_warning(self):
        long_name = "m" * 200
        cut_name = long_name[:143]
        with Tavrin({"Mail": long_name}) as server:
            with smtplib.SMTP("127.0.0.1", server.port, timeout=REPLY_TIMEOUT) as smtp:
                smtp.sendmail("a@example.org", ["b@example.org"], b"Subject: x\r\n\r\ncut\r\n")
            server.wait_for_file(server.path(cut_name), lambda data: b"cut\r\n" in data)
            code, out, err = server.stop()
        self.assertEqual(code, 0)
        warning = ("tavrin: warning: the Mail setting is longer than 143 characters;"
                   " mail goes to " + cut_name + "\n")
        self.assertEqual(err.decode("latin-1").count(warning), 1, err)
        self.assertTrue(out.decode("latin-1").startswith(warning), out)

    def test_mail_path_in_a_missing_folder_warns_and_serves(self):
        with Tavrin({"Mail": "absent/mail.txt"}) as server:
            client, _ = greeted(server)
            self.assertEqual(client.command("QUIT")[0][:4], b"221 ")
            client.close()
            code, out, err = server.stop()
        self.assertEqual(code, 0)
        warning = ("tavrin: warning: the folder of the Mail setting does not exist;"
                   " mail to absent/mail.txt will fail")
        self.assertEqual(err.decode("latin-1"), warning + "\n")
        self.assertTrue(out.startswith(warning.encode() + b"\n"), out)

    def test_good_mail_path_gives_no_warning(self):
        with Tavrin({"Mail": "c:\\mail.txt"}) as server:
            code, _, err = server.stop()
        self.assertEqual((code, err), (0, b""))


class CommandLine(unittest.TestCase):
    def run_options(self, args):
        with Tavrin(args=args, ini_arg=False, wait=False) as server:
            return server.wait_exit()

    def test_help(self):
        code, out, err = self.run_options(["--help"])
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith(b"Usage: tavrin [--console | --gui] [--minimized]"
                                       b" [--user] [--ini FILE] [--help] [--version]\n"), out)
        self.assertEqual(err, b"")

    def test_version(self):
        code, out, err = self.run_options(["--version"])
        self.assertEqual((code, out, err), (0, b"TAVRIN v1.61\n", b""))

    def test_bad_options(self):
        cases = [(["--bogus"], b"--bogus"), (["console"], b"console"),
                 (["--ini"], b"--ini"), (["--console", "--gui"], b"--gui"),
                 (["--help", "-x"], b"-x")]
        for args, named in cases:
            with self.subTest(args=args):
                code, out, err = self.run_options(args)
                self.assertEqual(code, 2)
                self.assertEqual(out, b"")
                first, _, rest = err.partition(b"\n")
                self.assertIn(named, first)
                self.assertIn(b"Usage: tavrin", rest)

    def test_gui_without_a_display_serves_on_the_console(self):
        with Tavrin(args=["--gui"]) as server:
            client, _ = greeted(server)
            client.close()
            server.wait_for_output(" Disconnected!")
            code, out, err = server.stop()
        self.assertEqual(code, 0)
        self.assertIn(b"console", err)
        self.assertRegex(out.decode("latin-1"), CONNECTION_RE)

    def test_minimized_console(self):
        with Tavrin(args=["--console", "--minimized"]) as server:
            client, _ = greeted(server)
            client.close()
            code, _, _ = server.stop()
        self.assertEqual(code, 0)


if __name__ == "__main__":
    unittest.main()
