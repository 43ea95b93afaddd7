"""Crash consistency: while 20 clients send mail, each message with an id of
its own, the server is killed with SIGKILL at random moments and started
again at once on the same port. Afterwards every message that got its 250
is in the mailbox whole and exactly once, no message is there twice, and a
record that is not whole is the beginning of a spool still on disk (a copy
the kill cut short, never acknowledged).

The short form (10 kills) runs in CI; TAVRIN_CRASH_ROUNDS=200 gives the long
form (crash_support.py run as a script prints its figures)."""

import os
import sys
import unittest

from crash_support import CrashRun, audit

ROUNDS = int(os.environ.get("TAVRIN_CRASH_ROUNDS", "10"))


class KilledAgainAndAgain(unittest.TestCase):
    def test_nothing_acknowledged_is_lost_doubled_or_torn(self):
        run = CrashRun(ROUNDS)
        passed = False
        try:
            senders = run.run()
            figures, problems = audit(run.mailbox(), run.spools(), senders)
            figures["kills"] = run.kills
            sys.stderr.write("".join("\n  %-22s %s" % item for item in figures.items()) + "\n")
            self.assertEqual(problems, [], "see %s" % run.folder)
            self.assertEqual(run.kills, ROUNDS)
            self.assertGreater(figures["messages acked"], 0)
            self.assertNotIn(b"Sanitizer", run.server_log())
            passed = True
        finally:
            # A failed run keeps its folder (mailbox, spools, server log).
            if passed and not os.environ.get("TAVRIN_KEEP_FOLDERS"):
                run.cleanup()


if __name__ == "__main__":
    unittest.main()
