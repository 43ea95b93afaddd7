"""The user folder (--user): where it is, how it is made, the first-run
tavrin.ini, delivery into it, and how --ini combines with it; then the port
rules around the right to bind ports below 1024 (the alert's hint, and the
ports a process holding that right refuses). Runs build/tavrin --console
with HOME and XDG_DATA_HOME of the test's own."""

import configparser
import os
import shutil
import smtplib
import stat
import tempfile
import time
import unittest

from tavrin_harness import Tavrin, binary_path, free_port, hang_guard, listening

FIRST_RUN_KEYS = {"Debug": "2", "Mail": "c:\\mail.txt", "Port": "25", "Format": "1",
                  "Timeout": "300", "Sync": "0", "Notify": "1"}
BIND_HINT = b"tavrin: binding a port below 1024 needs the right to do so"
LENT_PORT = b"TAVRIN binds no port below 1024 but 25"
ACCESS_ALERT = b"WSAEACCES: Access error!"
NOBODY = 65534
SETPRIV = shutil.which("setpriv")
WAIT = hang_guard(60.0)


def unprivileged_port_start():
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 1024


def as_nobody(with_bind_right):
    """setpriv's arguments that run the program as user nobody, holding the
    right to bind ports below 1024 (as an ambient capability) or not."""
    args = ["--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
    if with_bind_right:
        args += ["--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service"]
    return args + [os.path.abspath(binary_path()), "--console"]


class NobodysTavrin(Tavrin):
    """A server run as user nobody: its folder and settings readable and
    writable by that user."""

    def __init__(self, with_bind_right, extra_args=(), **kwargs):
        super().__init__(binary=SETPRIV, args=as_nobody(with_bind_right) + list(extra_args),
                         **kwargs)

    def _write_ini(self):
        os.chmod(self.folder, 0o777)
        super()._write_ini()
        if self.write_ini:
            os.chmod(self.ini_path, 0o666)


def send_one(port, text=b"Subject: hello\r\n\r\nInto the user folder.\r\n"):
    with smtplib.SMTP("127.0.0.1", port, timeout=WAIT) as client:
        client.sendmail("alice@example.org", ["bob@example.org"], text)


def wait_until(predicate, what):
    deadline = time.monotonic() + WAIT
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("never happened: " + what)
        time.sleep(0.02)


class UserFolderTest(unittest.TestCase):

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tavrin-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        os.chmod(self.home, 0o777)  # a run as nobody makes its folders here

    def user_folder(self, data_home=None):
        return os.path.join(data_home or os.path.join(self.home, ".local", "share"), "tavrin")

    def test_first_run_makes_the_folder_and_writes_every_key(self):
        # Where the folder is: XDG_DATA_HOME when absolute, else below HOME.
        cases = [("unset", None, self.user_folder()),
                 ("relative", "relative/data", self.user_folder()),
                 ("absolute", os.path.join(self.home, "x", "data"),
                  self.user_folder(os.path.join(self.home, "x", "data")))]
        for name, data_home, folder in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.home, ".local"), True)
                shutil.rmtree(os.path.join(self.home, "x"), True)
                env = {"HOME": self.home}
                if data_home is not None:
                    env["XDG_DATA_HOME"] = data_home
                self.first_run(env, folder)

    def first_run(self, env, folder):
        """The first-run file holds Port=25: binding it must not happen on a
        machine shared with other runs, so the run is nobody's where it can
        be (the bind is refused, the run ends by itself with the hint), else
        it is stopped as soon as the file is there."""
        ini = os.path.join(folder, "tavrin.ini")
        if os.getuid() == 0 and SETPRIV:
            server = NobodysTavrin(False, ["--user"], env=env, write_ini=False, ini_arg=False,
                                   wait=False)
        else:
            server = Tavrin(args=["--console", "--user"], env=env, write_ini=False,
                            ini_arg=False, wait=False)
        with server:
            wait_until(lambda: os.path.exists(ini) or server.process.poll() is not None,
                       "the first-run tavrin.ini")
            code, _, err = server.stop()
        self.assertTrue(os.path.isfile(ini), err)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual(code, 0, err)
        with open(ini, encoding="latin-1") as f:
            lines = f.read().splitlines()
        values = configparser.ConfigParser(interpolation=None, comment_prefixes=(";",))
        values.optionxform = str
        values.read_string("\n".join(lines))
        self.assertEqual(dict(values["Tavrin"]), FIRST_RUN_KEYS)
        for key in FIRST_RUN_KEYS:
            index = next(i for i, line in enumerate(lines) if line.startswith(key + "="))
            self.assertTrue(lines[index - 1].startswith(";"), "no comment before " + key)
        self.assertEqual([n for n in os.listdir(folder) if n != "tavrin.ini"], [],
                         "the temporary file of the atomic write was left")

    def test_delivers_into_the_user_folder_and_keeps_its_tavrin_ini(self):
        folder = self.user_folder()
        os.makedirs(folder, 0o755)  # made by hand: its mode stays
        port = free_port()
        own = "; the user's own\n[Tavrin]\nPort=%d\nMail=c:\\box\n" % port
        with open(os.path.join(folder, "tavrin.ini"), "w") as f:
            f.write(own)
        with Tavrin(args=["--console", "--user"], ini_arg=False, write_ini=False, port=port,
                    env={"HOME": self.home}) as server:
            send_one(port)
            code, _, err = server.stop()
            self.assertEqual(server.spool_files(), [])
            self.assertFalse(os.path.exists(server.path("box")))
        self.assertEqual(code, 0, err)
        with open(os.path.join(folder, "box"), "rb") as f:
            self.assertIn(b"Into the user folder.", f.read())
        with open(os.path.join(folder, "tavrin.ini")) as f:
            self.assertEqual(f.read(), own)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o755)

    def test_a_relative_ini_is_found_from_the_start_folder(self):
        # The file named wins; with --user the folder is still the user's.
        for name, user in [("alone", False), ("with --user", True)]:
            with self.subTest(name):
                args = ["--console"] + (["--user"] if user else []) + ["--ini", "named.ini"]
                with Tavrin({"Mail": "c:\\box"}, args=args, ini_arg=False,
                            ini_name="named.ini", env={"HOME": self.home}) as server:
                    send_one(server.port)
                    code, _, err = server.stop()
                    box = server.path("box")
                    if user:
                        box = os.path.join(self.user_folder(), "box")
                        self.assertFalse(os.path.exists(server.path("box")))
                        self.assertFalse(
                            os.path.exists(os.path.join(self.user_folder(), "tavrin.ini")))
                    with open(box, "rb") as f:
                        self.assertIn(b"Into the user folder.", f.read())
                self.assertEqual(code, 0, err)

    def test_a_folder_that_cannot_be_made_is_a_bad_start(self):
        blocker = os.path.join(self.home, "file")
        with open(blocker, "w"):
            pass
        for name, env in [("no home", {"HOME": "", "XDG_DATA_HOME": ""}),
                          ("a file in the way", {"XDG_DATA_HOME": blocker})]:
            with self.subTest(name):
                with Tavrin(args=["--console", "--user"], ini_arg=False, write_ini=False,
                            wait=False, env=env) as server:
                    code, out, err = server.wait_exit()
                self.assertEqual(code, 2)
                self.assertIn(b"tavrin: the user folder", err)
                self.assertEqual(out, b"")


@unittest.skipUnless(os.getuid() == 0 and SETPRIV, "needs root and setpriv to run as nobody")
class BindRightTest(unittest.TestCase):
    """Ports below 1024 as an ordinary user, with and without the right."""

    def test_a_refused_bind_is_followed_by_what_to_do(self):
        if unprivileged_port_start() <= 80:
            self.skipTest("this kernel lets every user bind port 80")
        with NobodysTavrin(False, settings={"Port": "80"}, port=80, wait=False) as server:
            code, out, err = server.wait_exit()
        self.assertEqual(code, 0)
        self.assertIn(ACCESS_ALERT, out)
        lines = err.splitlines()
        self.assertIn(ACCESS_ALERT, lines[-2])
        self.assertTrue(lines[-1].startswith(BIND_HINT), err)
        self.assertIn(b"choose a Port of 1024 or more in ", lines[-1])

    def test_the_right_lends_no_port_below_1024_but_25(self):
        with NobodysTavrin(True, settings={"Port": "80"}, port=80, wait=False) as server:
            code, out, err = server.wait_exit()
        self.assertEqual(code, 2)
        self.assertIn(b"bad setting Port=80 in ", err)
        self.assertIn(LENT_PORT, err)
        self.assertEqual(out, b"")

    def test_the_right_still_serves_port_25_and_high_ports(self):
        # Port 25 may be taken on this machine: then the run says so and
        # goes on to its end, but never calls the port a bad setting.
        with NobodysTavrin(True, settings={"Port": "25"}, port=25, wait=False) as server:
            wait_until(lambda: server.process.poll() is not None or _listening(server),
                       "the start on port 25")
            code, _, err = server.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn(LENT_PORT, err)
        with NobodysTavrin(True) as server:
            send_one(server.port)
            code, _, err = server.stop()
        self.assertEqual(code, 0, err)

    def test_root_is_not_held_to_the_rule(self):
        with Tavrin({"Port": "80"}, port=80, wait=False) as server:
            wait_until(lambda: server.process.poll() is not None or _listening(server),
                       "the start on port 80")
            code, _, err = server.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn(b"bad setting", err)


def _listening(server):
    return listening(server.port, server.process.pid)


if __name__ == "__main__":
    unittest.main()
