"""The operator window on a real X server (Xvfb): build/tavrin started with
no option opens its window when a display is there, the window's icon turns
to the open mailbox on a delivery, and SIGTERM ends the program with 0; the
window may be resized (the template's size its smallest) and carries its
window class; a minimized start with the port taken says so on
standard error.

Skipped when Xvfb or the X utilities (xwininfo, xprop) are not installed."""

import os
import shutil
import signal
import smtplib
import subprocess
import tempfile
import time
import unittest

from tavrin_harness import binary_path, free_port, hang_guard

# Leaks inside the system libraries that Qt loads (a sanitizer build).
LEAK_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                 "..", "window", "lsan.supp")

# Hang guards only.
START_TIMEOUT = hang_guard(60.0)  # sanitizer builds under load start slowly
STOP_TIMEOUT = hang_guard(60.0)


def have(*programs):
    return all(shutil.which(p) for p in programs)


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return None


@unittest.skipUnless(have("Xvfb", "xwininfo", "xprop"), "needs Xvfb, xwininfo and xprop")
class WindowOnX(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tavrin-xvfb-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            self.display = ":" + numbers.readline().strip()
        self.addCleanup(self.stop_xvfb)
        self.env = dict(os.environ, DISPLAY=self.display, TZ="UTC", LANG="C",
                        XDG_RUNTIME_DIR=self.folder)
        self.env["LSAN_OPTIONS"] = ":".join(
            filter(None, [os.environ.get("LSAN_OPTIONS"), "suppressions=" + LEAK_SUPPRESSIONS]))
        # libxcb hands strndup a reply buffer without a terminator, which the
        # sanitizer's strict string checks take for an overflow; the check
        # stays on for every other test.
        if "ASAN_OPTIONS" in self.env:
            self.env["ASAN_OPTIONS"] += ":strict_string_checks=0"
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.pop("QT_QPA_PLATFORM", None)
        self.port = free_port()
        with open(os.path.join(self.folder, "tavrin.ini"), "w") as settings:
            settings.write("[Tavrin]\nPort=%d\n" % self.port)

    def stop_xvfb(self):
        self.xvfb.terminate()
        self.xvfb.wait(STOP_TIMEOUT)

    def x(self, *command):
        return subprocess.run(command, env=self.env, capture_output=True, text=True,
                              timeout=STOP_TIMEOUT).stdout

    def window_id(self, title):
        for line in self.x("xwininfo", "-root", "-tree").splitlines():
            if '"%s"' % title in line:
                return line.split()[0]
        return None

    def icon(self, window):
        return self.x("xprop", "-id", window, "_NET_WM_ICON")

    def test_window_opens_signals_mail_and_ends_with_zero(self):
        server = subprocess.Popen([binary_path()], cwd=self.folder, env=self.env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            window = wait_for(lambda: self.window_id("TAVRIN v1.61") or server.poll() is not None,
                              START_TIMEOUT)
            if window is None or window is True:
                server.kill()
                out, err = server.communicate(timeout=STOP_TIMEOUT)
                self.fail("no window titled TAVRIN v1.61 (exit %s)\nstdout: %r\nstderr: %r"
                          % (server.returncode, out[-2000:], err[-2000:]))
            resting = self.icon(window)
            self.assertIn("_NET_WM_ICON(CARDINAL)", resting)

            with smtplib.SMTP("127.0.0.1", self.port, timeout=START_TIMEOUT) as client:
                client.sendmail("sender@there", ["operator@here"], b"Subject: x\r\n\r\nhello\r\n")
            self.assertTrue(os.path.exists(os.path.join(self.folder, "mail.txt")))
            raised = wait_for(lambda: self.icon(window) != resting and self.icon(window), START_TIMEOUT)
            self.assertTrue(raised, "the window's icon did not change on delivery")
            self.assertEqual(self.window_id("TAVRIN v1.61"), window, "the title waits for a tick")

            hints = self.x("xprop", "-id", window, "WM_NORMAL_HINTS")
            self.assertIn("minimum size: 432 by 240", hints)
            self.assertNotIn("maximum size", hints, "the window may grow")
            # X window managers match the window to the desktop entry by its
            # class (the entry's StartupWMClass).
            self.assertIn('"tavrin"', self.x("xprop", "-id", window, "WM_CLASS"))
        finally:
            server.send_signal(signal.SIGTERM)
            out, err = server.communicate(timeout=STOP_TIMEOUT)
        self.assertEqual(server.returncode, 0, err)

    def test_minimized_start_with_the_port_taken_says_so_on_standard_error(self):
        import socket
        taken = socket.socket()
        taken.bind(("0.0.0.0", self.port))
        taken.listen(1)
        self.addCleanup(taken.close)
        server = subprocess.run([binary_path(), "--gui", "--minimized"], cwd=self.folder,
                                env=self.env, capture_output=True, timeout=START_TIMEOUT)
        self.assertEqual(server.returncode, 0)
        self.assertIn(b"Something else is already using the SMTP port!", server.stderr)


if __name__ == "__main__":
    unittest.main()
