"""The install tree: `cmake --install` of the build folder that built the
program under test into a temporary prefix puts every file where the
desktop, the manual and systemd look for it, and each passes its format's
own validator (desktop-file-validate, appstreamcli, mandoc, systemd-analyze
where it can run here)."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

from tavrin_harness import binary_path, hang_guard

APP_ID = "org.tavrin.Tavrin"
ICON_SIZES = (16, 32, 48, 64, 128, 256)
DESKTOP = "share/applications/%s.desktop" % APP_ID
METAINFO = "share/metainfo/%s.metainfo.xml" % APP_ID
MAN_PAGE = "share/man/man1/tavrin.1"
USER_UNIT = "lib/systemd/user/tavrin.service"
FILES = ([
    "bin/tavrin", DESKTOP, METAINFO, MAN_PAGE, USER_UNIT, "share/doc/tavrin/tavrin.ini",
    "share/icons/hicolor/scalable/apps/%s.svg" % APP_ID,
] + ["share/icons/hicolor/%dx%d/apps/%s.png" % (s, s, APP_ID) for s in ICON_SIZES])
# Every option, setting, signal and exit status the manual must name.
MANUAL_WORDS = ["--console", "--gui", "--minimized", "--user", "--ini", "--help", "--version",
                "Debug", "Mail", "Port", "Format", "Timeout", "Sync", "Notify", "SIGINT",
                "SIGTERM", "SIGHUP", ".lock", "EXIT STATUS", "XDG_DATA_HOME", "tavrin.ini"]
TIMEOUT = hang_guard(120.0)


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=TIMEOUT, text=True, **kwargs)


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    assert header[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", header[16:24])


def desktop_entry(path):
    with open(path) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


class InstallTreeTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.build = os.path.dirname(os.path.abspath(binary_path()))
        if not os.path.isfile(os.path.join(cls.build, "cmake_install.cmake")):
            raise unittest.SkipTest("%s is not a CMake build folder" % cls.build)
        cls.prefix = tempfile.mkdtemp(prefix="tavrin-install-")
        done = run(["cmake", "--install", cls.build, "--prefix", cls.prefix])
        if done.returncode != 0:
            shutil.rmtree(cls.prefix, True)
            raise AssertionError("cmake --install failed:\n" + done.stdout)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, True)

    def path(self, name):
        return os.path.join(self.prefix, name)

    def test_every_file_is_installed(self):
        for name in FILES:
            self.assertTrue(os.path.isfile(self.path(name)), name)
        self.assertTrue(os.access(self.path("bin/tavrin"), os.X_OK))
        for size in ICON_SIZES:
            icon = "share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, APP_ID)
            self.assertEqual(png_size(self.path(icon)), (size, size), icon)
        done = run([self.path("bin/tavrin"), "--version"])
        self.assertEqual(done.stdout.strip(), "TAVRIN v1.61")

    def test_the_desktop_entry_starts_the_window_in_the_user_folder(self):
        done = run(["desktop-file-validate", self.path(DESKTOP)])
        self.assertEqual((done.returncode, done.stdout), (0, ""))
        entry = desktop_entry(self.path(DESKTOP))
        self.assertEqual(entry["Exec"], "tavrin --gui --user")
        self.assertEqual(entry["Icon"], APP_ID)

    def test_the_metainfo_is_valid(self):
        done = run(["appstreamcli", "validate", "--no-net", self.path(METAINFO)])
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertNotRegex(done.stdout, r"(?m)^[EW]: ")
        with open(self.path(METAINFO)) as f:
            text = f.read()
        self.assertIn("<id>%s</id>" % APP_ID, text)
        self.assertIn("%s.desktop" % APP_ID, text)
        self.assertNotIn("@", text.replace("&#64;", ""))  # every placeholder filled

    def test_the_manual_is_clean_and_complete(self):
        done = run(["mandoc", "-T", "lint", self.path(MAN_PAGE)])
        # Lint messages name the page; a stale manual database of this
        # machine is no fault of the page.
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertNotIn(MAN_PAGE, done.stdout)
        # The page as text, without the overstrikes of bold and underline.
        plain = re.sub(".\b", "", run(["mandoc", "-T", "ascii", self.path(MAN_PAGE)]).stdout)
        for word in MANUAL_WORDS:
            self.assertIn(word, plain)

    def test_the_user_unit_runs_the_console_in_the_user_folder(self):
        entry = desktop_entry(self.path(USER_UNIT))
        self.assertEqual(entry["ExecStart"],
                         "%s --console --user" % self.path("bin/tavrin"))
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("no systemd-analyze here")
        # systemd-analyze needs a manager it can start; where even a unit
        # without fault fails, it cannot run here.
        with tempfile.TemporaryDirectory() as folder:
            probe = os.path.join(folder, "probe.service")
            with open(probe, "w") as f:
                f.write("[Service]\nExecStart=/bin/true\n")
            if run([analyze, "verify", "--man=no", probe]).returncode != 0:
                self.skipTest("systemd-analyze verify cannot run here")
        env = dict(os.environ, MANPATH=self.path("share/man"))
        done = run([analyze, "verify", self.path(USER_UNIT)], env=env)
        self.assertEqual((done.returncode, done.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
