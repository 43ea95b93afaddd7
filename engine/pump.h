// Input and dispatch.
//
// InputPump(connection) runs after every fill of the connection's receive
// ring: it cuts command lines (or message text lines, or 8BITMIME raw chunks)
// out of the ring, dispatches commands through the command table (commands.h),
// writes message text to the spool and, at the end of a message, has it
// delivered (DeliverSpool) or shown (ShowMessage). Returns 1 for none, else 0.
// Message text in lines ends only at the standard end of data, CR LF "." CR
// LF in the bytes as they came: a dot line behind a bare LF or CR, one ended
// by a bare LF or CR, or one that editing made a dot is stored as text (a
// relay passing such bytes through must never see its text become commands
// here); a dot, or a dot and CR, at the end of the waiting bytes at such a
// line start waits for the next bytes.
// A command line, or the end mark of a message in lines, is taken only
// while the send ring has room for the largest reply (LARGEST_REPLY_BYTES,
// reply.h); otherwise the pump holds the connection back (HOLD_SEND_ROOM,
// connection.h) and stops, and a pump of a held connection does nothing.
// After a pump of a connection that is not held nothing waits in the ring
// but an unfinished line or a held-back end mark, and never a full ring:
// reading never stalls.
//
// ReadCommandLine(connection, buffer, capacity) takes one line, or one piece
// of a line too long for buffer, and traces it as ">%s": the count of
// characters stored (NUL behind them), -1 when no complete line or piece is
// waiting (or for a missing argument, or a capacity below 2). Backspace and
// DEL take back the last stored character of the piece. CR LF, a lone LF and
// a lone CR each end a line; a CR that is the last waiting byte ends its line
// at once, and an LF that comes first in the next bytes is consumed as part
// of that line end (pendingLineFeed). A line longer than capacity - 1 is
// given in pieces of capacity - 1 characters; connection->lineContinues is 1
// after every piece but the last. A ring filled to its last byte without a
// line end in it is handed over as a piece too, so the reader always frees
// room. Bytes are counted, not read up to a NUL. An unfinished line is
// scanned once: the next call goes on where this one stopped (scanLength),
// so every call for one connection must pass the same capacity.
//
// ReadRawData(connection, buffer, capacity) takes up to capacity - 1 bytes of
// an 8BITMIME message as they came, up to the end mark CR LF "." CR LF (the
// CR LF before the dot belongs to the message). A line that begins with two
// dots loses the first. A possible end mark at the end of the waiting bytes
// (the dot, or the dot and its CR, at a line start) waits for the next
// bytes. At the end mark it writes and closes the spool, consumes the mark,
// has the message delivered and answers, all before it returns. The count of
// bytes copied; 0 when nothing could be taken.
//
// Re-entry: delivery can raise an alert whose box dispatches other events,
// another pump included, and can close this very connection. The pump keeps
// what it needs across such a call in locals and retains the record, so it
// never touches released memory or state a nested pump overwrote; it stops
// as soon as it finds the record closed. lineBuffer and quitRequested
// (commands.h) hold data only until the next call that can dispatch.
#pragma once

struct Connection;

constexpr int LINE_BUFFER_SIZE = 2048;

extern char lineBuffer[LINE_BUFFER_SIZE];

int InputPump(Connection* connection);
int ReadCommandLine(Connection* connection, char* buffer, int capacity);
int ReadRawData(Connection* connection, char* buffer, int capacity);
