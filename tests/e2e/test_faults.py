"""Faults of the machine end to end: a mailbox held by a mail reader, a
mailbox folder that is missing or cannot be written, a working folder that
cannot be written, a full disk while spooling and while appending, and the
descriptor limit reached. Each fault gets its one refusal, nothing is lost
or half written, and the server serves again once the fault goes.

Tests that need to mount a small file system skip when this process may not
mount (they need root)."""

import contextlib
import os
import shutil
import socket
import tempfile
import time
import unittest

from fault_support import (MAILBOX_BUSY, MAILBOX_FAILED, NO_SPOOL, OK, SPOOL_SHORT,
                           MailboxLock, MountedTavrin, bind_read_only, body_lines,
                           couldnt_open, file_error, greeted_client,
                           open_descriptors, record_count, remount_read_only,
                           require_mount, send_mail, stored_text, unmount)
from tavrin_harness import (REPLY_TIMEOUT, Tavrin, accept_backlog, binary_path, hang_guard,
                            least_busy_second, split_records)


@contextlib.contextmanager
def outside_folder():
    """A temporary folder beside the server's own, removed afterwards."""
    folder = tempfile.mkdtemp(prefix="tavrin-mailfolder-")
    try:
        yield folder
    finally:
        shutil.rmtree(folder)


class MailboxHeldByReader(unittest.TestCase):
    """A mail reader holding the mailbox (fcntl or flock, exclusive or
    shared) makes every delivery meanwhile fail with 451/324 and keeps its
    spool; once the lock goes, the next delivery succeeds."""

    def test_each_kind_of_lock(self):
        for kind in ("lockf_ex", "lockf_sh", "flock_ex", "flock_sh"):
            with self.subTest(lock=kind), Tavrin() as server:
                client = greeted_client(server)
                self.assertEqual(send_mail(client, body_lines("first", 100)), OK)
                before = server.mailbox()
                with MailboxLock(server.mailbox_path(), kind):
                    for n in range(2):
                        self.assertEqual(send_mail(client, body_lines("held%d" % n, 100)),
                                         MAILBOX_BUSY)
                    self.assertEqual(server.mailbox(), before)
                    self.assertEqual(len(server.spool_files()), 2)
                    server.wait_for_stderr(couldnt_open("c:\\mail.txt"))
                self.assertEqual(send_mail(client, body_lines("after", 100)), OK)
                mailbox = server.mailbox()
                self.assertEqual(record_count(mailbox), 2)
                self.assertTrue(mailbox.startswith(before))
                self.assertTrue(mailbox.endswith(stored_text(body_lines("after", 100))))
                # The refused spools are kept, untouched, for the operator.
                self.assertEqual(len(server.spool_files()), 2)
                for name in server.spool_files():
                    with open(server.path(name), "rb") as f:
                        self.assertIn(b"Subject: held", f.read())
                client.close()
                code, _, _ = server.stop()
                self.assertEqual(code, 0)

    def test_other_clients_are_served_while_the_reader_holds_it(self):
        with Tavrin() as server:
            client = greeted_client(server)
            self.assertEqual(send_mail(client, body_lines("first", 100)), OK)
            with MailboxLock(server.mailbox_path(), "flock_ex"):
                self.assertEqual(send_mail(client, body_lines("held", 100)), MAILBOX_BUSY)
                other = greeted_client(server)
                self.assertEqual(other.command("NOOP")[-1][:3], b"200")
                other.close()
            self.assertEqual(send_mail(client, body_lines("again", 100)), OK)
            client.close()


class MailboxFolderFaults(unittest.TestCase):
    """A mailbox that cannot be opened or made: 451/324, alert 607 naming the
    mailbox, spool kept; mail goes through again once the folder is there."""

    def check_refused_then_mended(self, server, mailbox, mend):
        client = greeted_client(server)
        self.assertEqual(send_mail(client, body_lines("refused", 200)), MAILBOX_BUSY)
        server.wait_for_stderr(couldnt_open(mailbox))
        self.assertEqual(len(server.spool_files()), 1)
        mend()
        self.assertEqual(send_mail(client, body_lines("mended", 200)), OK)
        client.close()
        self.assertEqual(len(server.spool_files()), 1)
        code, _, _ = server.stop()
        self.assertEqual(code, 0)

    def test_folder_missing(self):
        with outside_folder() as outside:
            mailbox = os.path.join(outside, "gone", "mail.txt")
            with Tavrin({"Mail": mailbox}) as server:
                self.check_refused_then_mended(
                    server, mailbox, lambda: os.mkdir(os.path.dirname(mailbox)))
                with open(mailbox, "rb") as f:
                    self.assertTrue(f.read().endswith(stored_text(body_lines("mended", 200))))

    def test_folder_is_a_regular_file(self):
        # Holds for root too: no permission bit lets a file hold a file.
        with outside_folder() as outside:
            plain = os.path.join(outside, "plain")
            with open(plain, "wb") as f:
                f.write(b"not a folder")
            mailbox = os.path.join(plain, "mail.txt")

            def mend():
                os.remove(plain)
                os.mkdir(plain)

            with Tavrin({"Mail": mailbox}) as server:
                self.check_refused_then_mended(server, mailbox, mend)

    def test_folder_read_only(self):
        require_mount(self)
        with outside_folder() as outside:
            source = os.path.join(outside, "source")
            view = os.path.join(outside, "view")
            os.mkdir(source)
            os.mkdir(view)
            if not bind_read_only(source, view):
                self.skipTest("no read-only bind mount here")
            mailbox = os.path.join(view, "mail.txt")
            try:
                with Tavrin({"Mail": mailbox}) as server:
                    # A new mailbox cannot be made, and an existing one (put
                    # there behind the view) cannot be opened for writing.
                    client = greeted_client(server)
                    self.assertEqual(send_mail(client, body_lines("new", 100)), MAILBOX_BUSY)
                    with open(os.path.join(source, "mail.txt"), "wb") as f:
                        f.write(b"\r\nFrom <x> earlier\r\n")
                    self.assertEqual(send_mail(client, body_lines("old", 100)), MAILBOX_BUSY)
                    server.wait_for_stderr(couldnt_open(mailbox))
                    self.assertEqual(len(server.spool_files()), 2)
                    remount_read_only(view, False, bind=True)
                    self.assertEqual(send_mail(client, body_lines("mended", 100)), OK)
                    client.close()
            finally:
                unmount(view)
            with open(os.path.join(source, "mail.txt"), "rb") as f:
                data = f.read()
            self.assertTrue(data.startswith(b"\r\nFrom <x> earlier\r\n"))
            self.assertEqual(record_count(data), 2)


class WorkingFolderFaults(unittest.TestCase):
    """No spool can be made: DATA is answered 451/310 and the dialogue goes
    on; nothing is left behind, and mail goes through again once the folder
    can be written."""

    def check_no_spool(self, server, spoil, mend=None):
        client = greeted_client(server)
        self.assertEqual(send_mail(client, body_lines("before", 100)), OK)
        spoil()
        for _ in range(2):
            self.assertEqual(send_mail(client, body_lines("refused", 100)), NO_SPOOL)
        self.assertEqual(client.command("NOOP")[-1][:3], b"200")
        if mend is not None:
            mend()
            self.assertEqual(server.spool_files(), [])
            self.assertEqual(send_mail(client, body_lines("after", 100)), OK)
        client.close()
        code, _, _ = server.stop()
        self.assertEqual(code, 0)

    def test_working_folder_removed(self):
        with outside_folder() as outside:
            mailbox = os.path.join(outside, "mail.txt")
            with Tavrin({"Mail": mailbox}) as server:
                self.check_no_spool(server, lambda: shutil.rmtree(server.folder))
            with open(mailbox, "rb") as f:
                self.assertEqual(record_count(f.read()), 1)

    def test_working_folder_read_only(self):
        require_mount(self)
        with outside_folder() as outside:
            mailbox = os.path.join(outside, "mail.txt")
            with MountedTavrin({"Mail": mailbox}, size="1m") as server:
                self.check_no_spool(server, lambda: remount_read_only(server.folder),
                                    lambda: remount_read_only(server.folder, False))
            with open(mailbox, "rb") as f:
                self.assertEqual(record_count(f.read()), 2)


class FullDisk(unittest.TestCase):
    """A small file system for the working folder and the mailbox (the
    default "c:\\mail.txt" lies there too)."""

    def test_disk_full_while_spooling(self):
        require_mount(self)
        with MountedTavrin(size="256k") as server:
            client = greeted_client(server)
            self.assertEqual(send_mail(client, body_lines("small", 2000)), OK)
            before = server.mailbox()
            # More than the whole file system: the spool cannot hold it.
            self.assertEqual(send_mail(client, body_lines("huge", 400 * 1024)), SPOOL_SHORT)
            spools = server.spool_files()
            self.assertEqual(len(spools), 1)
            server.wait_for_stderr(file_error("./" + spools[0]))
            self.assertEqual(server.mailbox(), before)
            # The operator makes room; the dialogue was never out of step.
            os.remove(server.path(spools[0]))
            self.assertEqual(send_mail(client, body_lines("later", 2000)), OK)
            client.close()
            records = split_records(server.mailbox())
            self.assertEqual(len(records), 2)
            self.assertTrue(records[1].endswith(stored_text(body_lines("later", 2000))))
            code, _, _ = server.stop()
            self.assertEqual(code, 0)

    def test_short_spool_never_reaches_a_mailbox_with_room(self):
        # The mailbox lies on a roomy disk: only the record of the failed
        # spool writes stops the cut message from landing there as if whole.
        require_mount(self)
        with outside_folder() as outside:
            mailbox = os.path.join(outside, "mail.txt")
            with MountedTavrin({"Mail": mailbox}, size="256k") as server:
                client = greeted_client(server)
                self.assertEqual(send_mail(client, body_lines("huge", 400 * 1024)),
                                 SPOOL_SHORT)
                self.assertFalse(os.path.exists(mailbox))
                self.assertEqual(len(server.spool_files()), 1)
                os.remove(server.path(server.spool_files()[0]))
                self.assertEqual(send_mail(client, body_lines("fits", 1000)), OK)
                client.close()
            with open(mailbox, "rb") as f:
                records = split_records(f.read())
            self.assertEqual(len(records), 1)
            self.assertTrue(records[0].endswith(stored_text(body_lines("fits", 1000))))

    def test_disk_full_while_appending(self):
        require_mount(self)
        with MountedTavrin(size="256k") as server:
            client = greeted_client(server)
            # The mailbox takes 100 KiB; a second message of that size still
            # fits as a spool, but not in the mailbox as well.
            self.assertEqual(send_mail(client, body_lines("first", 100 * 1024)), OK)
            before = server.mailbox()
            self.assertEqual(send_mail(client, body_lines("second", 100 * 1024)),
                             MAILBOX_FAILED)
            server.wait_for_stderr(file_error("c:\\mail.txt"))
            # Cut back to the record before: no half record for any reader.
            self.assertEqual(server.mailbox(), before)
            spools = server.spool_files()
            self.assertEqual(len(spools), 1)
            with open(server.path(spools[0]), "rb") as f:
                self.assertTrue(f.read().endswith(stored_text(body_lines("second", 100 * 1024))))
            # Room again: the next message lands whole behind the first.
            os.remove(server.path(spools[0]))
            self.assertEqual(send_mail(client, body_lines("third", 1000)), OK)
            client.close()
            records = split_records(server.mailbox())
            self.assertEqual(len(records), 2)
            self.assertEqual(records[0], before)
            self.assertTrue(records[1].endswith(stored_text(body_lines("third", 1000))))
            code, _, _ = server.stop()
            self.assertEqual(code, 0)


class DescriptorLimit(unittest.TestCase):
    """Started with a hard limit of 64 descriptors (start-up raises only the
    soft one, up to the hard one): 200 clients at once neither make the
    server spin nor end it, a client already served can still deliver, and
    once the clients leave, new ones are served again."""

    LIMIT = 64
    CLIENTS = 200
    # CPU seconds the server may use in one quiet second at its limit: far
    # above a waiting loop's cost, far below a spinning one; and how long it
    # may take to come to rest after the crowd arrived.
    IDLE_CPU_LIMIT = 0.5
    HANG_GUARD = hang_guard(120.0)

    def test_start_raises_the_soft_limit_to_the_hard_one(self):
        prlimit = shutil.which("prlimit")
        if prlimit is None:
            self.skipTest("no prlimit here")
        with Tavrin(binary=prlimit,
                    args=["--nofile=%d:%d" % (self.LIMIT // 2, self.LIMIT), binary_path(),
                          "--console"]) as server:
            with open("/proc/%d/limits" % server.process.pid) as f:
                row = [line for line in f if line.startswith("Max open files")][0]
            self.assertEqual(row.split()[3:5], [str(self.LIMIT), str(self.LIMIT)])

    def limited_server(self):
        prlimit = shutil.which("prlimit")
        if prlimit is None:
            self.skipTest("no prlimit here")
        return Tavrin(binary=prlimit,
                      args=["--nofile=%d:%d" % (self.LIMIT, self.LIMIT), binary_path(),
                            "--console"],
                      log_to_files=True)

    def wait_for_the_limit(self, pid):
        """Until the server has taken all the descriptors it can."""
        deadline = time.monotonic() + REPLY_TIMEOUT
        last, steady = -1, 0
        while time.monotonic() < deadline and steady < 6:
            now = open_descriptors(pid)
            steady = steady + 1 if now == last else 0
            last = now
            time.sleep(0.05)

    def test_two_hundred_clients_against_sixty_four_descriptors(self):
        with self.limited_server() as server:
            pid = server.process.pid
            # One message under way before the crowd, one client idle.
            writing = greeted_client(server)
            assert writing.command("MAIL FROM:<w@faults.test>")[-1].startswith(b"250")
            assert writing.command("RCPT TO:<b@faults.test>")[-1].startswith(b"250")
            self.assertTrue(writing.command("DATA")[-1].startswith(b"354"))
            early = greeted_client(server)
            before_crowd = open_descriptors(pid)
            crowd = []
            try:
                for _ in range(self.CLIENTS):
                    crowd.append(socket.create_connection(("127.0.0.1", server.port),
                                                          timeout=REPLY_TIMEOUT))
                self.wait_for_the_limit(pid)
                spent = least_busy_second(pid, self.IDLE_CPU_LIMIT, self.HANG_GUARD)
                self.assertLess(spent, self.IDLE_CPU_LIMIT,
                                "the server spins at its descriptor limit")
                self.assertIsNone(server.process.poll())
                self.assertLessEqual(open_descriptors(pid), self.LIMIT)
                # At the limit a new message is refused at DATA, with the
                # spool's failure, never given 354 to fail at its end ...
                self.assertEqual(send_mail(early, body_lines("early", 500)), NO_SPOOL)
                # ... and the message already under way is delivered: its
                # mailbox and spool come from the reserve.
                writing.send(stored_text(body_lines("writing", 500)) + b"." + b"\r\n")
                self.assertEqual(writing.read_reply()[-1], OK)
            finally:
                for s in crowd:
                    s.close()
            # The crowd is gone (the server has taken and closed the last of
            # it from the backlog): it accepts and serves again. The count of
            # descriptors alone can fall back while the backlog still holds
            # closed clients that the server has yet to take.
            deadline = time.monotonic() + self.HANG_GUARD
            while ((open_descriptors(pid) > before_crowd or accept_backlog(server.port) > 0)
                   and time.monotonic() < deadline):
                time.sleep(0.05)
            self.assertEqual(send_mail(early, body_lines("early", 500)), OK)
            late = greeted_client(server)
            self.assertEqual(send_mail(late, body_lines("late", 500)), OK)
            for client in (late, early, writing):
                client.close()
            self.assertIsNone(server.process.poll())
            self.assertEqual(record_count(server.mailbox()), 3)
            code, _, _ = server.stop()
            self.assertEqual(code, 0)

    def test_descriptors_freed_by_spools_let_new_clients_in(self):
        """Clients in the middle of their messages hold two descriptors
        each, and use them all; when they finish (250) and stay connected,
        the spools' descriptors are free again, and a client waiting in the
        backlog is greeted without anyone leaving."""
        with self.limited_server() as server:
            pid = server.process.pid
            writers = []
            idle = []  # greeted, but refused at DATA: the limit is reached
            waiting = None
            try:
                while len(writers) < self.LIMIT:
                    client = server.connect()
                    try:
                        greeting = client.read_line(timeout=1.5)
                    except Exception:
                        greeting = b""
                    if not greeting.startswith(b"220 "):
                        waiting = client  # in the backlog: no descriptor for it
                        break
                    writers.append(client)
                    assert client.command("HELO faults.test")[-1].startswith(b"250")
                    assert client.command("MAIL FROM:<w@faults.test>")[-1].startswith(b"250")
                    assert client.command("RCPT TO:<b@faults.test>")[-1].startswith(b"250")
                    reply = client.command("DATA")[-1]
                    if not reply.startswith(b"354"):
                        self.assertEqual(reply, NO_SPOOL)
                        idle.append(writers.pop())
                self.assertIsNotNone(waiting, "the limit was never reached")
                self.assertGreater(len(writers), 5)
                for n, client in enumerate(writers):
                    client.send(stored_text(body_lines("writer %d" % n, 300)) + b"." + b"\r\n")
                    self.assertEqual(client.read_reply()[-1], OK)
                # Nobody left; the spools' descriptors alone came back.
                self.assertTrue(waiting.read_line().startswith(b"220 "))
                self.assertTrue(waiting.command("HELO faults.test")[-1].startswith(b"250"))
                self.assertEqual(send_mail(waiting, body_lines("waiting", 300)), OK)
                self.assertLessEqual(open_descriptors(pid), self.LIMIT)
            finally:
                for client in writers + idle:
                    client.close()
                if waiting is not None:
                    waiting.close()
            self.assertEqual(record_count(server.mailbox()), len(writers) + 1)
            code, _, _ = server.stop()
            self.assertEqual(code, 0)


if __name__ == "__main__":
    unittest.main()
