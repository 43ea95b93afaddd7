"""The SMTP dialogue end to end: build/tavrin --console on loopback, driven by
a raw socket, by Python's smtplib and by swaks. Every reply is checked to
the byte; only the time stamps are matched by pattern."""

import re
import shutil
import signal
import smtplib
import socket
import subprocess
import unittest

from tavrin_harness import (STAMP_BASE_PATTERN, STAMP_PATTERN, UTC_STAMP_PATTERN, Tavrin,
                            hang_guard, record_regex)

# Hang guard for a client process; a healthy run takes well under a second.
CLIENT_TIMEOUT = int(hang_guard(60))

# Matches the implementer's example and contact addresses in the help texts.
ADDRESS = r"<[^<>\s]+@[^<>\s]+>"

GREETING_RE = re.compile(
    r"220 (.+) Sendmail v1\.61/Tavrin ready at (" + UTC_STAMP_PATTERN + r")\r\n")

EXTENSIONS = ["HELP", "VERB", "ONEX", "MULT", "EXPN", "TICK", "XWIN3", "8BITMIME"]

COMMAND_LIST = [
    "Commands:",
    "    HELO    EHLO    VERB    ONEX    MULT    MAIL",
    "    RCPT    DATA    RSET    VRFY    EXPN    XWIN3",
    "    SEND    SAML    SOML    TURN    NOOP    QUIT",
    "    TICK    SHOWQ   DEBUG",
    "For more info use 'HELP <topic>'.",
]

# Help text lines by topic; a compiled pattern stands for a line that holds
# an address of the implementer's choosing.
HELP_TEXTS = {
    "helo": ["HELO <hostname>",
             "    Lets you identify yourself to me. I really don't care though."],
    "ehlo": ["EHLO <hostname>",
             "    Identifies yourself, and tells me to use the ESMTP extensions."],
    "verb": ["VERB", "    I  don't implement this command yet"],
    "onex": ["ONEX", "    Tells me that you only want to do one transaction."],
    "mult": ["MULT", "    Tells me you want to do multiple trasactions."],
    "mail": ["MAIL FROM:<sender>",
             "    Specify sender. Only used once.",
             "    If you used EHLO, you can add a ' BODY=8BITMIME' to the end.",
             "    Example:",
             re.compile(r"        MAIL FROM: " + ADDRESS + r" BODY=8BITMIME")],
    "rcpt": ["RCPT TO:<recipient>",
             "    Specify receiver. Can be used a number of times. Example:",
             re.compile(r"        RCPT TO:" + ADDRESS)],
    "data": ["DATA",
             "    Tells me that a mail message follows, terminated by a .{CR/LF}.",
             "     DATA{CR/LF}",
             "     Message{CR/LF}",
             "     .{CR/LF}"],
    "rset": ["RSET", "    Resets my current State (I forget what you've told me)."],
    "vrfy": ["VRFY/EXPN",
             "    I am supposed to tell you if addresses are valid for me.",
             "     But I lie in my current version, I like everyone."],
    "noop": ["NOOP", "    I get to twiddle my thumbs!"],
    "quit": ["QUIT", "    I say goodbye. Then I crudely hang up."],
    "tick": ["TICK", "    A nasty little blood sucking parasite",
             "    Er.. I mean, kinda like a NOOP"],
    "turn": ["TURN", "    I am supposed to switch to SMTP client mode.",
             "    But I don't in my current incantation."],
    "send": ["SEND FROM:<sender>", "    Send a message to the recipient's screen."],
    "saml": ["SAML FROM:<sender>", "    SEND and MAIL the recipient."],
    "soml": ["SOML FROM:<sender>", "    SEND or MAIL the recipient."],
    "xwin3": ["XWIN3", "    I notice that you are another MSWindows SMTP client."],
    "showq": ["SHOWQ", "    My IQ is higher than your IQ, obviously."],
    "debug": ["DEBUG", "    I don't have any bugs. So there. ;P",
              "    If I did, you would have to contact the author.",
              re.compile(r"    " + ADDRESS)],
    "help": COMMAND_LIST,
}
HELP_TEXTS["expn"] = HELP_TEXTS["vrfy"]


def help_reply(topic_lines, closing_word):
    """The reply lines of HELP: 214 hyphen lines, then the closing line."""
    return (["214-" + l if isinstance(l, str) else re.compile("214-" + l.pattern)
             for l in topic_lines]
            + ["214 End of %s info" % closing_word])


def peer_name():
    """What the server's reverse look-up of 127.0.0.1 gives, as it records it."""
    try:
        return socket.gethostbyaddr("127.0.0.1")[0][:127]
    except OSError:
        return "127.0.0.1"


def own_host_name():
    """The server's own name as it is made: the host name, then its
    canonical name where the resolver knows one."""
    try:
        name = socket.gethostname()
    except OSError:
        return "Unknown System"
    try:
        return socket.gethostbyname_ex(name)[0][:127]
    except OSError:
        return name[:127]


def matches(expected, actual):
    """Line by line: str lines must be equal, patterns must match whole."""
    if len(expected) != len(actual):
        return False
    for want, got in zip(expected, actual):
        if isinstance(want, str):
            if want != got:
                return False
        elif not want.fullmatch(got):
            return False
    return True


class ServerCase(unittest.TestCase):
    """One server for the class; each test opens its own connections."""

    settings = {"Debug": 2}

    @classmethod
    def setUpClass(cls):
        cls.server = Tavrin(cls.settings)
        cls.server.start()
        cls.peer = peer_name()
        with cls.server.connect() as client:
            greeting = b"".join(client.read_reply()).decode("latin-1")
            client.command("QUIT")
        found = GREETING_RE.fullmatch(greeting)
        cls.host = found.group(1) if found else own_host_name()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    def open(self):
        """A new connection past its greeting."""
        client = self.server.connect()
        self.addCleanup(client.close)
        client.read_reply()
        return client

    def fill(self, lines):
        return [l.replace("{host}", self.host).replace("{peer}", self.peer)
                if isinstance(l, str) else l for l in lines]

    def assertReply(self, expected, reply_lines, context=""):
        actual = [l.decode("latin-1") for l in reply_lines]
        for line in actual:
            self.assertTrue(line.endswith("\r\n"), "reply line without CR LF: %r" % line)
        actual = [l[:-2] for l in actual]
        expected = self.fill(expected)
        if not matches(expected, actual):
            self.fail("%s\nexpected: %r\nactual:   %r" % (context, expected, actual))


class GreetingTest(ServerCase):

    def test_greeting_names_the_server_and_the_time(self):
        client = self.server.connect()
        self.addCleanup(client.close)
        reply = client.read_reply()
        self.assertEqual(len(reply), 1, reply)
        found = GREETING_RE.fullmatch(reply[0].decode("latin-1"))
        self.assertIsNotNone(found, reply)
        self.assertEqual(found.group(1), own_host_name())
        self.assertLessEqual(len(found.group(2)), 40)

    def test_greeting_keeps_a_long_zone_name_whole(self):
        # The greeting's stamp has room for 40 characters, so a ten-letter
        # zone name is not cut there.
        with Tavrin({"Debug": 2}, env={"TZ": "ABCDEFGHIJ+3"}) as server:
            with server.connect() as client:
                line = client.read_reply()[0].decode("latin-1")
        self.assertRegex(line, r"^220 .+ Sendmail v1\.61/Tavrin ready at "
                         + STAMP_BASE_PATTERN + r"ABCDEFGHIJ\r\n$")


class RawDialogueTest(ServerCase):
    """Command lines sent byte for byte on a fresh connection each; the
    replies must be exactly these lines ({host} is the server's name,
    {peer} the name of 127.0.0.1)."""

    EHLO_TAIL = ["250-" + word for word in EXTENSIONS[:-1]] + ["250 " + EXTENSIONS[-1]]

    CASES = [
        ("helo with the peer's name", [("HELO {peer}", ["250 {host} Hello {peer}, pleased to meet you"])]),
        ("helo with the peer's name in capitals",
         [("HELO {PEER}", ["250 {host} Hello {peer}, pleased to meet you"])]),
        ("helo with another name",
         [("HELO Other.EXAMPLE", ["250 {host} Hello {peer}, why do insist on calling yourself other.example?"])]),
        ("helo with two blanks keeps the second",
         [("HELO  x", ["250 {host} Hello {peer}, why do insist on calling yourself  x?"])]),
        ("helo without a name", [("HELO", ["250 {host} Hello {peer}, why do you wish to remain anonymous?"])]),
        ("helo with a blank and no name",
         [("HELO ", ["250 {host} Hello {peer}, why do you wish to remain anonymous?"])]),
        ("ehlo with the peer's name",
         [("EHLO {peer}", ["250-{host} Hello {peer}, I do ESMTP"] + EHLO_TAIL)]),
        ("ehlo with another name",
         [("ehlo Other.Example", ["250-{host} Hello {peer}, why do you call yourself other.example? Extended:"]
           + EHLO_TAIL)]),
        ("ehlo without a name",
         [("EHLO", ["250-{host} Hello {peer}, why do you wish to remain anonymous? Extended:"] + EHLO_TAIL)]),
        ("verb", [("VERB", ["200 Verbose mode. I wish I knew what that meant."])]),
        ("onex", [("ONEX", ["200 Only one transaction? I don't really care."])]),
        ("mult", [("MULT", ["250 Ok"])]),
        ("tick", [("TICK", ["250 Ok"])]),
        ("noop", [("NOOP", ["200 Ok"])]),
        ("noop in mixed case with an argument", [("nOoP whatever", ["200 Ok"])]),
        ("rset", [("RSET", ["250 Reset State"])]),
        ("vrfy", [("VRFY postmaster", ["250 I don't do that yet. Sorry. :("])]),
        ("expn", [("EXPN list", ["250 I don't do that yet. Sorry. :("])]),
        ("turn", [("TURN", ["500 Command unrecognized."])]),
        ("showq", [("SHOWQ", ["200 Huh? You think Im stupid or something?"])]),
        ("debug", [("DEBUG", ["200 You expect to get away with such a prank?"])]),
        ("xwin3", [("XWIN3", ["250 Another Brelk machine! Welcome!"])]),
        ("unknown word", [("FOO bar", ["500 Command unrecognized."])]),
        ("word with a tail", [("HELOX", ["500 Command unrecognized."])]),
        ("word cut short", [("xwin", ["500 Command unrecognized."])]),
        ("word ended by a tab", [("NOOP\tx", ["500 Command unrecognized."])]),
        ("leading blank", [(" NOOP", ["500 Command unrecognized."])]),
        ("blanks only", [("   ", ["500 Command unrecognized."])]),
        ("empty line", [("", ["500 Command unrecognized."])]),
        ("data before mail", [("DATA", ["503 Need a valid MAIL command"])]),
        ("mail without argument", [("MAIL", ["500 Command unrecognized."]),
                                   ("DATA", ["503 Need a valid MAIL command"])]),
        ("rcpt without argument", [("RCPT", ["500 Command unrecognized."])]),
        ("mail without keyword", [("MAIL <abc>", ["501 Syntax Error"]),
                                  ("DATA", ["503 Need a valid MAIL command"])]),
        ("mail with the wrong keyword", [("MAIL TO:<abc>", ["501 Syntax Error"])]),
        ("rcpt with the wrong keyword", [("RCPT FROM:<abc>", ["501 Syntax Error"])]),
        ("mail lower-cases the path", [("MAIL FROM:<Abc@Example.ORG>", ["250 <abc@example.org> Sender Ok"])]),
        ("mail with a blank before the colon", [("MAIL FROM :<abc>", ["250 <abc> Sender Ok"])]),
        ("mail with blanks and tabs around the keyword", [("MAIL \t from \t: \t<abc>", ["250 <abc> Sender Ok"])]),
        ("mail with an empty path", [("MAIL FROM:", ["250  Sender Ok"])]),
        ("second mail", [("MAIL FROM:<abc>", ["250 <abc> Sender Ok"]),
                         ("SEND FROM:<def>", ["503 Sender already specified"])]),
        ("mail again after rset", [("MAIL FROM:<abc>", ["250 <abc> Sender Ok"]),
                                   ("RSET", ["250 Reset State"]),
                                   ("MAIL FROM:<def>", ["250 <def> Sender Ok"])]),
        ("rcpt before mail", [("RCPT TO:<Def@X>", ["250 <def@x> Recipient Ok"]),
                              ("RCPT TO:<ghi>", ["250 <ghi> Recipient Ok"])]),
        ("send, saml and soml", [("SEND FROM:<a>", ["250 <a> Sender Ok"]), ("RSET", ["250 Reset State"]),
                                 ("SAML FROM:<b>", ["250 <b> Sender Ok"]), ("RSET", ["250 Reset State"]),
                                 ("SOML FROM:<c>", ["250 <c> Sender Ok"])]),
        ("body parameter without ehlo",
         [("MAIL FROM:<abc> BODY=8BITMIME", ["250 <abc> body=8bitmime Sender Ok"])]),
        ("body parameter after ehlo",
         [("EHLO x", None), ("MAIL FROM:<abc> BODY=8BITMIME", ["250 <abc> Sender and 8BITMIME Ok."]),
          ("DATA", ["354 Enter 8BITMIME message, terminate with '<LF>.<CR><LF>'."])]),
        ("other parameters after ehlo",
         [("EHLO x", None), ("MAIL FROM:<abc> SIZE=100", ["250 <abc> Sender Ok"]), ("RSET", ["250 Reset State"]),
          ("EHLO x", None), ("MAIL FROM:<abc> BODY=7BIT", ["250 <abc> Sender Ok"]),
          ("DATA", ["354 Enter mail, terminate with '.' alone on a line"])]),
        ("rset forgets ehlo",
         [("EHLO x", None), ("RSET", ["250 Reset State"]),
          ("MAIL FROM:<abc> BODY=8BITMIME", ["250 <abc> body=8bitmime Sender Ok"])]),
        ("helo keeps ehlo",
         [("EHLO x", None), ("HELO y", None),
          ("MAIL FROM:<abc> BODY=8BITMIME", ["250 <abc> Sender and 8BITMIME Ok."])]),
        ("data after mail", [("MAIL FROM:<abc>", ["250 <abc> Sender Ok"]),
                             ("DATA", ["354 Enter mail, terminate with '.' alone on a line"])]),
        ("a line edited with backspace and delete", [("NOOX\x08P", ["200 Ok"]), ("NOOPP\x7f", ["200 Ok"])]),
    ]

    def run_case(self, steps):
        client = self.open()
        for text, expected in steps:
            text = text.replace("{peer}", self.peer).replace("{PEER}", self.peer.upper())
            reply = client.command(text)
            if expected is not None:
                self.assertReply(expected, reply, "after %r" % text)

    def test_table(self):
        for name, steps in self.CASES:
            with self.subTest(name):
                self.run_case(steps)

    def test_quit_says_goodbye_and_closes(self):
        client = self.open()
        client.send(b"QUIT\r\n")
        self.assertReply(["221 {host} closing connection. Goodbye!"], client.read_reply())
        self.assertEqual(client.read_until_closed(), b"")

    def test_lines_behind_quit_are_not_read(self):
        client = self.open()
        client.send(b"NOOP\r\nQUIT\r\nNOOP\r\nHELP\r\n")
        self.assertReply(["200 Ok"], client.read_reply())
        self.assertReply(["221 {host} closing connection. Goodbye!"], client.read_reply())
        self.assertEqual(client.read_until_closed(), b"")

    def test_lines_of_one_read_are_answered_in_order(self):
        client = self.open()
        client.send(b"NOOP\r\nRSET\nMULT\r\nVERB\r\n")
        for expected in (["200 Ok"], ["250 Reset State"], ["250 Ok"],
                         ["200 Verbose mode. I wish I knew what that meant."]):
            self.assertReply(expected, client.read_reply())

    def test_line_end_split_across_reads_is_one_line_end(self):
        # A CR LF cut by the network between two reads ends one line, as it
        # does in one read: no extra empty line, so the replies stay in step
        # with the commands.
        client = self.open()
        client.send(b"NOOP\r")
        self.assertReply(["200 Ok"], client.read_reply())
        client.send(b"\nRSET\r\n")
        self.assertReply(["250 Reset State"], client.read_reply())
        client.send(b"\r\n")
        self.assertReply(["500 Command unrecognized."], client.read_reply())


class MessageTest(ServerCase):
    """One whole transaction on a server of its own."""

    def test_a_message_goes_into_the_mailbox(self):
        client = self.open()
        for text, expected in [("MAIL FROM:<Abc@Example.org>", "250 <abc@example.org> Sender Ok"),
                               ("RCPT TO:<def@example.org>", "250 <def@example.org> Recipient Ok"),
                               ("DATA", "354 Enter mail, terminate with '.' alone on a line")]:
            self.assertReply([expected], client.command(text), text)
        client.send(b"Subject: e2e\r\n\r\n..dot\r\n.\r\n")
        self.assertReply(["250 Ok"], client.read_reply())
        self.assertReply(["221 {host} closing connection. Goodbye!"], client.command("QUIT"))
        record = record_regex("<abc@example.org>", "<def@example.org>", self.peer, "127.0.0.1",
                              self.host, b"Subject: e2e\r\n\r\n.dot\r\n")
        mailbox = self.server.wait_for_file(self.server.mailbox_path(),
                                            lambda data: b"Subject: e2e" in data)
        self.assertRegex(mailbox, b"(?s)^" + record.pattern + b"$")
        self.assertEqual(self.server.spool_files(), [])


class SmtplibMessagesTest(ServerCase):
    """smtplib sends messages one after another on one connection, as a
    standard client does: without RSET between them. Each finished message
    ends its transaction, so every MAIL starts a new one."""

    def test_mail_after_a_finished_message_starts_a_new_transaction(self):
        text = "Subject: one\r\n\r\nFirst line\r\n.starts with a dot\r\n"
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=CLIENT_TIMEOUT) as smtp:
            smtp.ehlo("client.example")
            self.assertEqual(smtp.sendmail("A@Example.org", ["b@example.org"], text), {})
            self.assertEqual(smtp.sendmail("c@example.org", ["d@example.org"], "Subject: two\r\n\r\n"), {})
            # Before DATA a second sender is still refused.
            self.assertEqual(smtp.mail("e@example.org"), (250, b"<e@example.org> Sender Ok"))
            self.assertEqual(smtp.mail("x@example.org"), (503, b"Sender already specified"))
            smtp.rset()
        first = record_regex("<a@example.org>", "<b@example.org>", self.peer, "127.0.0.1", self.host,
                             b"Subject: one\r\n\r\nFirst line\r\n.starts with a dot\r\n")
        second = record_regex("<c@example.org>", "<d@example.org>", self.peer, "127.0.0.1", self.host,
                              b"Subject: two\r\n\r\n")
        self.assertRegex(self.server.mailbox(), b"(?s)^" + first.pattern + second.pattern + b"$")


class HelpTest(ServerCase):
    """HELP over a raw socket, to the byte, and through smtplib."""

    def test_every_topic(self):
        client = self.open()
        for topic, lines in HELP_TEXTS.items():
            with self.subTest(topic):
                closing = "HELP" if topic == "help" else topic.upper()
                self.assertReply(help_reply(lines, closing), client.command("HELP " + topic.upper()))

    def test_topics_that_give_the_command_list(self):
        client = self.open()
        for command in ["HELP", "help", "HELP FOO", "HELP  MAIL", "HELP HELO ", "HELP MAIL FROM"]:
            with self.subTest(command):
                self.assertReply(help_reply(COMMAND_LIST, "HELP"), client.command(command))

    def test_topic_in_any_case(self):
        client = self.open()
        for command in ["help mail", "Help Mail", "HELP MAIL"]:
            with self.subTest(command):
                self.assertReply(help_reply(HELP_TEXTS["mail"], "MAIL"), client.command(command))

    def test_smtplib_help(self):
        # smtplib strips the blanks around each line, so it sees them trimmed.
        def trimmed(lines, closing):
            return "\n".join([l.strip() for l in lines] + ["End of %s info" % closing])
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=CLIENT_TIMEOUT) as smtp:
            self.assertEqual(smtp.help().decode("latin-1"), trimmed(COMMAND_LIST, "HELP"))
            self.assertEqual(smtp.help("quit").decode("latin-1"), trimmed(HELP_TEXTS["quit"], "QUIT"))
            for topic in ("TURN", "EXPN"):
                code, text = smtp.docmd("HELP", topic)
                self.assertEqual((code, text.decode("latin-1")),
                                 (214, trimmed(HELP_TEXTS[topic.lower()], topic)))
            code, text = smtp.docmd("HELP", "DEBUG")
            self.assertEqual(code, 214)
            self.assertRegex(text.decode("latin-1"),
                             "^" + re.escape("\n".join(l.strip() for l in HELP_TEXTS["debug"][:3]))
                             + "\n" + ADDRESS + "\nEnd of DEBUG info$")
            self.assertEqual(smtp.quit(), (221, ("%s closing connection. Goodbye!" % self.host).encode()))

    def test_smtplib_ehlo_sees_the_extensions(self):
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=CLIENT_TIMEOUT) as smtp:
            code, text = smtp.ehlo(self.peer)
            self.assertEqual(code, 250)
            self.assertEqual(text.decode("latin-1"),
                             "\n".join(["%s Hello %s, I do ESMTP" % (self.host, self.peer)] + EXTENSIONS))
            self.assertEqual(sorted(smtp.esmtp_features), sorted(w.lower() for w in EXTENSIONS))
            self.assertEqual(smtp.noop(), (200, b"Ok"))
            self.assertEqual(smtp.rset(), (250, b"Reset State"))
            self.assertEqual(smtp.verify("postmaster"), (250, b"I don't do that yet. Sorry. :("))


@unittest.skipUnless(shutil.which("swaks"), "swaks is not installed")
class SwaksTest(ServerCase):
    """swaks as the client: its transcript's reply lines must be exact."""

    def swaks(self, *options):
        run = subprocess.run(
            ["swaks", "--server", "127.0.0.1", "--port", str(self.server.port),
             "--quit-after", "RCPT", "--timeout", str(CLIENT_TIMEOUT)] + list(options),
            stdin=subprocess.DEVNULL, capture_output=True, timeout=CLIENT_TIMEOUT)
        transcript = (run.stdout + run.stderr).decode("latin-1")
        replies = [re.sub(r"^<(?:-|~|\*\*) ?\s?", "", line)
                   for line in transcript.splitlines() if re.match(r"^<(?:-|~|\*\*)", line)]
        sent = [line[4:] for line in transcript.splitlines() if re.match(r"^ [-~]> ", line)]
        return run.returncode, sent, replies, transcript

    def check(self, options, sent, replies):
        code, got_sent, got_replies, transcript = self.swaks(*options)
        self.assertEqual(code, 0, transcript)
        self.assertEqual(got_sent, sent, transcript)
        self.assertTrue(GREETING_RE.fullmatch(got_replies[0] + "\r\n"), transcript)
        self.assertEqual(got_replies[1:], self.fill(replies), transcript)

    def test_ehlo_with_the_peer_name(self):
        self.check(["--ehlo", self.peer, "--from", "Someone@Example.org", "--to", "Else@Example.org"],
                   ["EHLO " + self.peer, "MAIL FROM:<Someone@Example.org>", "RCPT TO:<Else@Example.org>",
                    "QUIT"],
                   ["250-{host} Hello {peer}, I do ESMTP"] + RawDialogueTest.EHLO_TAIL
                   + ["250 <someone@example.org> Sender Ok", "250 <else@example.org> Recipient Ok",
                      "221 {host} closing connection. Goodbye!"])

    def test_ehlo_with_another_name(self):
        self.check(["--ehlo", "client.example", "--from", "a@b.example", "--to", "c@d.example"],
                   ["EHLO client.example", "MAIL FROM:<a@b.example>", "RCPT TO:<c@d.example>", "QUIT"],
                   ["250-{host} Hello {peer}, why do you call yourself client.example? Extended:"]
                   + RawDialogueTest.EHLO_TAIL
                   + ["250 <a@b.example> Sender Ok", "250 <c@d.example> Recipient Ok",
                      "221 {host} closing connection. Goodbye!"])

    def test_helo(self):
        self.check(["--protocol", "SMTP", "--helo", "Client.Example", "--from", "a@b.example",
                    "--to", "c@d.example"],
                   ["HELO Client.Example", "MAIL FROM:<a@b.example>", "RCPT TO:<c@d.example>", "QUIT"],
                   ["250 {host} Hello {peer}, why do insist on calling yourself client.example?",
                    "250 <a@b.example> Sender Ok", "250 <c@d.example> Recipient Ok",
                    "221 {host} closing connection. Goodbye!"])


class EventLogTest(unittest.TestCase):
    """What the console shows of a dialogue: connection events with a time
    stamp, every line in and out traced, at Debug 2; only the message lines
    at Debug 5."""

    def test_trace_of_a_dialogue(self):
        with Tavrin({"Debug": 2}) as server:
            peer = peer_name()
            start = len(server.stdout())
            with server.connect() as client:
                greeting = client.read_reply()[0].decode("latin-1")[:-2]
                client.command("NoOp")
                client.command("QUIT")
                client.read_until_closed()
            server.wait_for_output(re.compile(peer + " Disconnected!"), start=start)
            host = GREETING_RE.fullmatch(greeting + "\r\n").group(1)
            lines = server.stdout()[start:].decode("latin-1").splitlines()
            expected = [re.compile(STAMP_PATTERN + re.escape("> Connection from " + peer)),
                        "<" + greeting, ">NoOp", "<200 Ok", ">QUIT",
                        "<221 %s closing connection. Goodbye!" % host,
                        re.compile(STAMP_PATTERN + re.escape("> %s Disconnected!" % peer))]
            self.assertTrue(matches(expected, lines), "log was:\n" + "\n".join(lines))
            self.assertLessEqual(len(lines[0].split(">")[0]), 30)
            code, _, err = server.stop()
            self.assertEqual((code, err.decode("latin-1")), (0, ""))

    def test_debug_five_keeps_only_the_message_lines(self):
        with Tavrin({"Debug": 5}) as server:
            start = len(server.stdout())
            with server.connect() as client:
                client.read_reply()
                for line in ["NOOP", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA"]:
                    client.command(line)
                client.send(b"text\r\n.\r\n")
                client.read_reply()
                client.command("QUIT")
                client.read_until_closed()
            with server.connect() as client:
                client.read_reply()
                client.command("MAIL FROM:<c@z>")
                client.command("DATA")
                server.wait_for_output("Message from: <c@z>  to: \n", start=start)
            self.assertEqual(server.stdout()[start:],
                             b"Message from: <a@x>  to: <b@y>\nMessage from: <c@z>  to: \n")


class ShutdownTest(unittest.TestCase):

    def test_sigterm_ends_with_zero_while_a_client_is_connected(self):
        with Tavrin({"Debug": 2}) as server:
            client = server.connect()
            self.addCleanup(client.close)
            client.read_reply()
            code, _, err = server.stop(signal.SIGTERM)
            self.assertEqual(code, 0, err.decode("latin-1")[:3000])


if __name__ == "__main__":
    unittest.main()
