#!/usr/bin/env python3
"""What an fsync of the mailbox before the 250 reply would cost.

Does on the file level what TAVRIN does for each message (make a spool file
with O_EXCL, write the message into it, close it; open the mailbox, take its
lock, seek to the end, copy the spool in 2048-byte pieces, close both;
delete the spool), once as the server does it and once with an fdatasync or
an fsync of the mailbox before its close, and prints the time per message.
Never fails on speed.

    bench/fsync_cost.py [--folder DIR] [--messages N] [--sizes 1024,102400]

The folder (default: the system's temporary folder) decides everything: on
tmpfs an fsync costs nothing, on a disk it waits for the device.
"""

import argparse
import fcntl
import os
import subprocess
import tempfile
import time

PIECE = 2048


def deliver(folder, mailbox_path, message, sync, number):
    spool_path = os.path.join(folder, "TAVRIN%08X.TMP" % number)
    spool = os.open(spool_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(spool, message)
    os.close(spool)

    mailbox = os.open(mailbox_path, os.O_WRONLY | os.O_CREAT, 0o600)
    fcntl.flock(mailbox, fcntl.LOCK_EX | fcntl.LOCK_NB)
    os.lseek(mailbox, 0, os.SEEK_END)
    spool = os.open(spool_path, os.O_RDONLY)
    pending = bytearray()
    while True:
        piece = os.read(spool, PIECE)
        if not piece:
            break
        pending += piece
    os.write(mailbox, pending)  # the server's write buffer takes the copy whole
    if sync == "fdatasync":
        os.fdatasync(mailbox)
    elif sync == "fsync":
        os.fsync(mailbox)
    os.close(mailbox)
    os.close(spool)
    os.unlink(spool_path)


def measure(folder, size, count, sync):
    work = tempfile.mkdtemp(prefix="tavrin-fsync-", dir=folder)
    mailbox = os.path.join(work, "mail.txt")
    message = (b"x" * 76 + b"\r\n") * (size // 78 + 1)
    message = message[:size]
    try:
        deliver(work, mailbox, message, sync, 0)  # the mailbox exists from here on
        started = time.perf_counter()
        for n in range(1, count + 1):
            deliver(work, mailbox, message, sync, n)
        return (time.perf_counter() - started) / count
    finally:
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)


def file_system(folder):
    try:
        out = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,SOURCE", "-T", folder],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        lines = out.stdout.strip().splitlines()
        return " ".join(lines[0].split()) if lines else "unknown"
    except OSError:
        return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--folder", default=tempfile.gettempdir())
    parser.add_argument("--messages", type=int, default=300)
    parser.add_argument("--sizes", default="1024,102400")
    args = parser.parse_args()
    print("folder %s (%s), %d messages per figure" % (args.folder, file_system(args.folder),
                                                       args.messages))
    print("%10s %14s %14s %14s" % ("bytes", "as now us/msg", "fdatasync", "fsync"))
    for size in (int(s) for s in args.sizes.split(",")):
        figures = [measure(args.folder, size, args.messages, sync) * 1e6
                   for sync in ("none", "fdatasync", "fsync")]
        print("%10d %14.0f %14.0f %14.0f" % (size, *figures))


if __name__ == "__main__":
    main()
