"""Spools in a folder that another user may write: that user swaps each new
spool for a symbolic link to a file only root may read, or for a regular
file of its own, while real clients send mail. No message acknowledged with
250 may hold another file's contents, and every acknowledged message must be
in the mailbox.

Runs only as root (it makes the other user with useradd); elsewhere it is
skipped."""

import os
import pwd
import re
import smtplib
import subprocess
import sys
import time
import unittest

from tavrin_harness import Tavrin, hang_guard

RACER = "tavrin-race"
SECRET = b"ROOT-ONLY-SECRET-CONTENTS"
FOREIGN = b"ANOTHER-USERS-CONTENTS"
HANG_GUARD = hang_guard(60.0)
RACE_MESSAGES = 400
# The other user may not reach an interpreter under root's home.
SYSTEM_PYTHON = "/usr/bin/python3"

# The other user's program: swaps every spool it sees once, as `mode` says,
# and counts the swaps in a file of its own. It spins, so it ends by itself
# once the test that started it is gone, however that ended.
SWAPPER = r"""
import os, sys
folder, mode, secret, counter = sys.argv[1:5]
parent = os.getppid()
seen = set()
swaps = 0
while os.getppid() == parent:
    try:
        entries = list(os.scandir(folder))
    except OSError:
        continue
    for entry in entries:
        name = entry.name
        if not (name.startswith("TAVRIN") and name.endswith(".TMP")) or name in seen:
            continue
        seen.add(name)
        path = os.path.join(folder, name)
        try:
            if mode == "symlink":
                os.rename(path, path + ".away")
                os.symlink(secret, path)
            else:
                own = path + ".own"
                with open(own, "wb") as f:
                    f.write(b"\r\nFrom <x> now\r\n" + sys.argv[5].encode() + b"\r\n")
                os.rename(own, path)
        except OSError:
            continue
        swaps += 1
        with open(counter + ".new", "w") as f:
            f.write(str(swaps))
        os.rename(counter + ".new", counter)
"""


def ensure_racer():
    """The other user's uid and gid; SkipTest where none can be made."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root to run the swapper as another user")
    try:
        entry = pwd.getpwnam(RACER)
    except KeyError:
        made = subprocess.run(["useradd", "--system", "--no-create-home",
                               "--shell", "/usr/sbin/nologin", RACER],
                              capture_output=True)
        try:
            entry = pwd.getpwnam(RACER)
        except KeyError:
            raise unittest.SkipTest("useradd failed: %r" % made.stderr)
    return entry.pw_uid, entry.pw_gid


class SpoolSwap(unittest.TestCase):
    def setUp(self):
        self.uid, self.gid = ensure_racer()

    def start_swapper(self, server, mode):
        counter = os.path.join(server.folder, "swaps-%s" % mode)
        swapper = subprocess.Popen(
            [SYSTEM_PYTHON if os.path.exists(SYSTEM_PYTHON) else sys.executable, "-c", SWAPPER, server.folder, mode, server.path("secret"),
             counter, FOREIGN.decode()],
            user=self.uid, group=self.gid, extra_groups=[],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (swapper.kill(), swapper.wait()))
        return counter

    @staticmethod
    def swaps(counter):
        try:
            with open(counter) as f:
                return int(f.read() or 0)
        except FileNotFoundError:
            return 0

    def serve_in_a_shared_folder(self):
        server = Tavrin({"Debug": 5})
        server.start()
        self.addCleanup(server.__exit__, None, None, None)  # stopped and removed
        os.chmod(server.folder, 0o777)  # anyone may write, no sticky bit
        with open(server.path("secret"), "wb") as f:
            f.write(SECRET)
        os.chmod(server.path("secret"), 0o600)
        return server

    def check_mailbox(self, server, acknowledged):
        mailbox = server.mailbox()
        self.assertFalse(SECRET in mailbox, "the root-only file reached the mailbox")
        self.assertFalse(FOREIGN in mailbox, "another user's file reached the mailbox")
        stored = re.findall(rb"token-(\d+)-end", mailbox)
        self.assertEqual(sorted(int(t) for t in stored), sorted(acknowledged),
                         "every acknowledged message once, no other")

    def test_swap_while_the_message_is_written(self):
        """The swap lands while the client still sends: the delivery's open
        finds another file than the spool and the message is refused."""
        for mode in ("symlink", "file"):
            with self.subTest(mode=mode):
                server = self.serve_in_a_shared_folder()
                counter = self.start_swapper(server, mode)
                acknowledged = []
                for token in range(3):
                    with smtplib.SMTP("127.0.0.1", server.port, timeout=HANG_GUARD) as smtp:
                        smtp.ehlo()
                        smtp.mail("a@example.org")
                        smtp.rcpt("b@example.org")
                        smtp.putcmd("data")
                        self.assertEqual(smtp.getreply()[0], 354)
                        deadline = time.monotonic() + HANG_GUARD
                        while self.swaps(counter) <= token:
                            self.assertLess(time.monotonic(), deadline, "the swapper never swapped")
                            time.sleep(0.01)
                        smtp.send(b"Subject: t\r\n\r\ntoken-%d-end\r\n.\r\n" % token)
                        code, _ = smtp.getreply()
                        self.assertNotEqual(code, 250, "a swapped spool was acknowledged")
                        if code == 250:
                            acknowledged.append(token)
                code, _, _ = server.stop()
                self.assertEqual(code, 0)
                self.check_mailbox(server, acknowledged)

    def test_swap_race_under_load(self):
        """Messages as fast as a client sends them while the swapper races
        every new spool, from its making to its delivery."""
        for mode in ("symlink", "file"):
            with self.subTest(mode=mode):
                server = self.serve_in_a_shared_folder()
                counter = self.start_swapper(server, mode)
                acknowledged = []
                with smtplib.SMTP("127.0.0.1", server.port, timeout=HANG_GUARD) as smtp:
                    for token in range(RACE_MESSAGES):
                        smtp.rset()
                        try:
                            smtp.sendmail("a@example.org", ["b@example.org"],
                                          b"Subject: t\r\n\r\ntoken-%d-end\r\n" % token)
                            acknowledged.append(token)
                        except smtplib.SMTPDataError:
                            pass
                code, _, _ = server.stop()
                self.assertEqual(code, 0)
                self.check_mailbox(server, acknowledged)
                print("%s: %d of %d acknowledged, %d spools swapped"
                      % (mode, len(acknowledged), RACE_MESSAGES, self.swaps(counter)))


if __name__ == "__main__":
    unittest.main()
