#!/usr/bin/env python3
"""The connection-reuse load: `sessions` connections, each sending `messages`
messages of `size` bytes one after the other over the same connection, with
RSET before every MAIL but the first, then QUIT. Without PIPELINING: one
command, then its reply. Started by smtp_bench.py, several at once.

    reuse_client.py PORT SESSIONS MESSAGES SIZE

Prints "sent N" and exits 0 when every message was accepted; otherwise says
on standard error what went wrong and exits 1."""

import selectors
import socket
import sys

LINE = 78          # message lines as smtp-source writes them, before CR LF
READ_SIZE = 4096
IDLE_SECONDS = 30  # no reply on any connection this long ends the client


def message_text(size):
    """`size` bytes of message (header, blank line, body) ending with its
    CR LF, then the end mark."""
    head = b"Subject: reuse\r\n\r\n"
    body = bytearray(head)
    while len(body) < size:
        body += b"x" * min(LINE, max(1, size - len(body) - 2)) + b"\r\n"
    return bytes(body) + b".\r\n"


def script(messages, text):
    """The dialogue of one connection: (what to send, the code expected)."""
    yield None, b"220"
    yield b"HELO reuse.example\r\n", b"250"
    for number in range(messages):
        if number:
            yield b"RSET\r\n", b"250"
        yield b"MAIL FROM:<bench@example.org>\r\n", b"250"
        yield b"RCPT TO:<mailbox@example.org>\r\n", b"250"
        yield b"DATA\r\n", b"354"
        yield text, b"250"
    yield b"QUIT\r\n", b"221"


class Session:
    def __init__(self, port, messages, text):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setblocking(False)
        self.text = text
        self.steps = script(messages, text)
        self.expected = next(self.steps)[1]
        self.pending = b""   # bytes still to send
        self.replies = b""   # bytes received, not yet a whole reply
        self.carries_message = False  # the step waiting for its reply sent a message

    def advance(self):
        """Takes the next step; False when the dialogue is over."""
        try:
            data, self.expected = next(self.steps)
        except StopIteration:
            return False
        self.pending = data
        self.carries_message = data is self.text
        return True

    def take_reply(self):
        """A whole reply from what was received, or None."""
        start = 0
        while True:
            end = self.replies.find(b"\n", start)
            if end < 0:
                return None
            line = self.replies[start:end + 1]
            start = end + 1
            if len(line) < 4 or line[3:4] != b"-":
                reply, self.replies = self.replies[:start], self.replies[start:]
                return reply


def main():
    port, sessions, messages, size = (int(a) for a in sys.argv[1:5])
    text = message_text(size)
    selector = selectors.DefaultSelector()
    for _ in range(sessions):
        session = Session(port, messages, text)
        selector.register(session.sock, selectors.EVENT_READ, session)
    sent, failure = 0, None
    while selector.get_map() and failure is None:
        events = selector.select(IDLE_SECONDS)
        if not events:
            failure = "no reply for %d s" % IDLE_SECONDS
        for key, mask in events:
            session = key.data
            if mask & selectors.EVENT_WRITE:
                n = session.sock.send(session.pending)
                session.pending = session.pending[n:]
                if not session.pending:
                    selector.modify(session.sock, selectors.EVENT_READ, session)
                continue
            try:
                piece = session.sock.recv(READ_SIZE)
            except (BlockingIOError, InterruptedError):
                continue
            if not piece:
                failure = "the server closed a connection"
                break
            session.replies += piece
            reply = session.take_reply()
            if reply is None:
                continue
            if not reply.startswith(session.expected):
                failure = "expected %s, got %r" % (session.expected.decode(), reply[:80])
                break
            if session.carries_message:
                sent += 1
            if not session.advance():
                selector.unregister(session.sock)
                session.sock.close()
                continue
            n = session.sock.send(session.pending)
            session.pending = session.pending[n:]
            if session.pending:
                selector.modify(session.sock, selectors.EVENT_WRITE, session)
    if failure is not None:
        print(failure, file=sys.stderr)
        return 1
    print("sent %d" % sent)
    return 0


if __name__ == "__main__":
    sys.exit(main())
