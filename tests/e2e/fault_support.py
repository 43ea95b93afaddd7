"""Machine faults for end-to-end tests: small file systems, read-only
mounts, a mail reader that holds the mailbox locked, a descriptor limit.

Standard library only. Everything that needs privilege (mount) is tried
once and the test is skipped cleanly when the machine does not allow it.
"""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

from tavrin_harness import CRLF, REPLY_TIMEOUT, Tavrin

# The replies and alerts a fault shows, as the catalogue words them.
MAILBOX_BUSY = b"451 Error opening Mail file. Try to re-send later.\r\n"
SPOOL_SHORT = b"451 Error opening the mail I recorded from you. Try to re-send later.\r\n"
MAILBOX_FAILED = b"451 Error seeking to the end of the Mail file. Try to re-send later.\r\n"
NO_SPOOL = b"451 Can't open a temporary file for your message.\r\n"
OK = b"250 Ok\r\n"


def couldnt_open(path):
    return "Couldn't open file %s" % path


def file_error(path):
    return "File error on %s" % path


# --- Mounts -----------------------------------------------------------------

def _run(*command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def mount_tmpfs(folder, size="256k"):
    """Mounts a fresh tmpfs of `size` on `folder`; False when not permitted."""
    return _run("mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size,
                "tmpfs", folder).returncode == 0


def remount_read_only(folder, read_only=True, bind=False):
    """Turns the file system (or the bind mount) on `folder` read-only, or
    back."""
    options = "remount,%s%s" % ("ro" if read_only else "rw", ",bind" if bind else "")
    result = _run("mount", "-o", options, folder)
    if result.returncode != 0:
        raise AssertionError("remount of %s failed: %s" % (folder, result.stderr.decode()))


def bind_read_only(source, target):
    """A read-only view of `source` on `target`; False when not permitted."""
    if _run("mount", "--bind", source, target).returncode != 0:
        return False
    if _run("mount", "-o", "remount,ro,bind", target).returncode != 0:
        unmount(target)
        return False
    return True


def unmount(folder):
    for _ in range(50):
        if _run("umount", folder).returncode == 0:
            return
        time.sleep(0.1)
    _run("umount", "-l", folder)


_MOUNT_ALLOWED = None


def mount_allowed():
    """Whether this process may mount (root in a place that lets it)."""
    global _MOUNT_ALLOWED
    if _MOUNT_ALLOWED is None:
        probe = tempfile.mkdtemp(prefix="tavrin-mount-probe-")
        try:
            _MOUNT_ALLOWED = mount_tmpfs(probe, "64k")
            if _MOUNT_ALLOWED:
                unmount(probe)
        finally:
            os.rmdir(probe)
    return _MOUNT_ALLOWED


def require_mount(test):
    if not mount_allowed():
        raise unittest.SkipTest("this process may not mount file systems")


class MountedTavrin(Tavrin):
    """A server whose working folder is a small tmpfs of its own (so it can
    fill up, or turn read-only under the running server). `size` is the
    file system's size; the settings file lives on it too."""

    def __init__(self, *args, size="256k", **kwargs):
        super().__init__(*args, **kwargs)
        self.size = size
        self.mounted = False

    def start(self):
        try:
            return super().start()
        except BaseException:
            # __exit__ never runs for a failed __enter__: no mount may stay.
            if self.process is not None and self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.cleanup()
            raise

    def _write_ini(self):
        # Called by start() between making the folder and starting the
        # server: the server's working folder is the mount from its start.
        if not mount_tmpfs(self.folder, self.size):
            raise unittest.SkipTest("this process may not mount file systems")
        self.mounted = True
        super()._write_ini()

    def cleanup(self):
        if self.mounted:
            unmount(self.folder)
            self.mounted = False
        super().cleanup()


# --- A mail reader holding the mailbox ---------------------------------------

_LOCKER = r"""
import fcntl, os, sys
path, kind = sys.argv[1], sys.argv[2]
f = open(path, "r+b" if kind.endswith("ex") else "rb")
if kind == "lockf_ex":
    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
elif kind == "lockf_sh":
    fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
elif kind == "flock_ex":
    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
elif kind == "flock_sh":
    fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
sys.stdout.write("locked\n")
sys.stdout.flush()
sys.stdin.read()
"""


class MailboxLock:
    """A child process that opens `path` and holds a lock on it until the
    lock is released (its standard input closed). `kind`: lockf_ex,
    lockf_sh (classic POSIX record locks), flock_ex, flock_sh."""

    def __init__(self, path, kind):
        self.process = subprocess.Popen(
            [sys.executable, "-c", _LOCKER, path, kind],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.process.stdout.readline()
        if line != b"locked\n":
            self.process.kill()
            raise AssertionError("the locker failed: %r %r"
                                 % (line, self.process.stderr.read()))

    def release(self):
        if self.process is None:
            return
        self.process.stdin.close()
        self.process.wait(REPLY_TIMEOUT)
        self.process.stdout.close()
        self.process.stderr.close()
        self.process = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


# --- Talking ----------------------------------------------------------------

def body_lines(tag, size):
    """Message text of about `size` bytes, lines of 76 characters, none
    starting with a dot or "From "; the first line names `tag`."""
    lines = [b"Subject: " + tag.encode("ascii"), b""]
    filler = (tag.encode("ascii") + b" ") * 80
    total = 0
    n = 0
    while total < size:
        line = b"%06d " % n + filler[:69]
        lines.append(line)
        total += len(line) + 2
        n += 1
    return lines


def stored_text(lines):
    return b"".join(line + CRLF for line in lines)


def send_mail(client, lines, sender="<a@faults.test>", recipient="<b@faults.test>"):
    """One message on a greeted client after HELO: the reply to DATA's end
    (or to DATA itself when it refused). Returns the reply's last line. It
    begins with RSET: the server keeps the sender of the message before."""
    assert client.command("RSET")[-1].startswith(b"250"), "RSET"
    assert client.command("MAIL FROM:" + sender)[-1].startswith(b"250"), "MAIL"
    assert client.command("RCPT TO:" + recipient)[-1].startswith(b"250"), "RCPT"
    reply = client.command("DATA")[-1]
    if not reply.startswith(b"354"):
        return reply
    client.send(stored_text(lines) + b"." + CRLF)
    return client.read_reply()[-1]


def greeted_client(server):
    client = server.connect()
    greeting = client.read_line()
    assert greeting.startswith(b"220 "), greeting
    assert client.command("HELO faults.test")[-1].startswith(b"250")
    return client




def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def record_count(mailbox):
    return len(re.findall(rb"\r\nFrom ", mailbox))
