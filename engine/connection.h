// One Connection record per served socket, and its two byte rings.
//
// Records hang on connectionList in creation order; the listener's record is
// the first. A record and its rings are three zero-filled memory blocks,
// released only through ConnectionClose. Each ring's written prefix is told
// to the memory layer when it is released, so that the layer can hand the
// block to the next connection cleared only that far.
//
// ConnectionCreate(socket): the record, its receive ring twice the larger of
//   SO_RCVBUF and MIN_RECEIVE_BUFFER, appended to connectionList without a
//   walk; none when memory is short (nothing kept, nothing logged). The
//   allocations come in a fixed order: receive ring, send ring, record, then
//   the index's growth when it needs room.
// ConnectionFind(socket): the listed record with that socket, found through
//   an index in constant time however many records are listed; none for
//   INVALID_SOCKET or when no record has it. Closed records are not listed.
//   Socket ids are never reused, so a socket has one record; should a second
//   be made for a socket still listed, the first is the one found.
// The list may be dropped by setting connectionList to none (shutdown leaves
//   the client records behind it unreleased); the next ConnectionCreate then
//   starts a new list and index, and nothing dropped is found.
// ConnectionClose(connection): closes the socket, logs "%s Disconnected!",
//   unlinks the record and then, if a spool is still open, closes it and
//   delivers the partial message (DeliverSpool with no connection; a short
//   spool, spoolWriteFailed, is refused instead). 1 for none, else 0. A
//   second close of the same record does nothing.
// FillReceiveRing(connection): one recv of at most min(free space, 2048)
//   bytes; the count added, 0 when the peer has closed, -1 on a socket error
//   (the last socket error left for ReportSocketError). A ring without a free
//   byte is never read with length 0 (that would look like the peer's close):
//   reading is paused (SetReadPaused) and the result is the number of bytes
//   waiting, so the caller runs the pump, which frees room and resumes it.
// FlushSendRing(connection): one send of everything waiting; the count the
//   socket took (0 with nothing waiting, no send made), -1 on a socket error
//   or for none. What the socket didn't take stays for the next flush.
// QueueReplyLine(connection, text, length): the length bytes (not up to a
//   NUL) and CR LF, then a flush; length, or 0 when refused for lack of room
//   (an empty ring takes at most 2045 bytes) or for a missing argument.
//
// Re-entry: ConnectionClose may be called for a record while an outer call
// (a pump waiting in an alert's nested loop) still uses it. The record is
// unlinked at once, but its memory is released only when the outermost use
// ends: users bracket their work with ConnectionRetain/ConnectionRelease, and
// check ConnectionIsClosed after anything that can dispatch. A closed record
// is still readable (its fields stay as they were) until that last release.
//
// Held back: a connection the server makes wait. While any reason is set in
// holdReasons, the pump dispatches nothing of it and its socket is not read
// (what the client sends meanwhile waits in the system's buffers), so a
// held connection costs nothing however long it waits. One bit a reason:
//   HOLD_SEND_ROOM  the send ring lacks room for the largest reply of one
//                   line (LARGEST_REPLY_BYTES, reply.h): the client is not
//                   reading its replies. Released by ReleaseSendRoomHold at
//                   the write-ready event that makes the room, so no reply
//                   is ever refused for want of room.
//   HOLD_SYNC       the reply to a message waits for its delivery group's
//                   commit (with Sync=1, for the mailbox's data to reach
//                   stable storage): a message in the delivery group
//                   (store/delivery.h), which holds the connection
//                   (and retains the record) until the group's commit has
//                   sent its 250 or 451, then releases it. A record closed
//                   meanwhile stays held and is sent nothing.
//   HOLD_LOOKUP     the peer's name is still being looked up.
// HoldConnection(connection, reason): sets the reason; holding again for a
//   reason already set does nothing. Nothing for none or a closed record.
// ReleaseHold(connection, reason): clears it. When no reason is left, reading
//   resumes and the pump runs on what waits in the receive ring (InputPump),
//   before it returns. Call it from a handler of its own (a write-ready
//   event, a posted result, the delivery group's commit), never from inside
//   this connection's pump.
// ReleaseSendRoomHold(connection): after a flush at write-ready, releases
//   HOLD_SEND_ROOM when the send ring now has room for the largest reply.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/sockets.h"
#include "platform/types.h"

constexpr int SEND_RING_SIZE = 2048;
constexpr int IO_SCRATCH_SIZE = 2048;
constexpr int MIN_RECEIVE_BUFFER = 2048;
constexpr int PEER_NAME_SIZE = 128;
constexpr int SPOOL_NAME_SIZE = 144;
constexpr int PATH_TEXT_SIZE = 128;  // sender and recipient: 127 + NUL

constexpr int INPUT_COMMANDS = 0;      // inputMode: command lines
constexpr int INPUT_MESSAGE_TEXT = 1;  // inputMode: message text

constexpr int OPTION_EXTENDED_HELLO = 1;  // extendedHello: EHLO was used
constexpr int OPTION_EIGHT_BIT_BODY = 2;  // eightBitBody: BODY=8BITMIME accepted

// holdReasons: why the server holds the connection back (see above).
constexpr int HOLD_SEND_ROOM = 1;
constexpr int HOLD_SYNC = 2;
constexpr int HOLD_LOOKUP = 4;

struct Connection {
  platform::SOCKET socket;
  platform::HGLOBAL recordMemory;
  platform::sockaddr_in peerAddress;
  char peerName[PEER_NAME_SIZE];
  platform::HFILE spoolFile;
  char spoolName[SPOOL_NAME_SIZE];
  char sender[PATH_TEXT_SIZE];
  char recipient[PATH_TEXT_SIZE];
  int haveSender;
  int mailCommand;
  int inputMode;
  int options;
  platform::HGLOBAL sendMemory;
  unsigned char* sendBuffer;
  int sendHead;
  int sendTail;
  int receiveSize;
  platform::HGLOBAL receiveMemory;
  unsigned char* receiveBuffer;
  int receiveHead;
  int receiveTail;
  Connection* prev;
  Connection* next;
  // Fields of this platform's build, after the record's own. All start at
  // zero with the zero fill.
  int pendingLineFeed;        // the last line ended with a CR that had nothing behind it
  int lineContinues;          // the last piece the line reader gave did not end its line
  unsigned char consumed[2];  // the last two bytes the readers consumed, oldest first
  int scanLength;        // waiting bytes the line reader has looked at without finding a line end
  int scanStored;        // the characters those bytes leave after editing
  int readPaused;        // FillReceiveRing found no room and paused reading
  int useCount;          // outstanding ConnectionRetain calls
  int closed;            // ConnectionClose has run; memory waits for the last release
  int spoolWriteFailed;  // a write to the open spool, or its close, failed: the spool is short
  int rawEnds;           // end marks ReadRawData has met (it writes those chunks itself)
  int messageFinished;   // a message ended and was answered; the next sender command starts anew
  std::time_t messageTime;  // when DATA was accepted: the mbox From_ line's date
  int receiveWritten;       // the receive ring's prefix ever written (all of it after a wrap)
  int sendWritten;          // the same for the send ring
  int holdReasons;          // HOLD_* bits: the server holds the connection back
  // The idle clock (idle_clock.h).
  int idleState;           // IDLE_OFF, IDLE_RUNNING or IDLE_STILL
  int idleSlot;            // the wheel's slot it hangs in while running
  std::uint64_t idleDue;   // running: the tick index it expires at
  std::uint64_t idleLeft;  // standing still: milliseconds left
  Connection* idlePrev;    // neighbours in that slot
  Connection* idleNext;
};

extern Connection* connectionList;
extern unsigned char ioScratch[IO_SCRATCH_SIZE];

Connection* ConnectionCreate(platform::SOCKET socket);
Connection* ConnectionFind(platform::SOCKET socket);
int ConnectionClose(Connection* connection);
int FillReceiveRing(Connection* connection);
int FlushSendRing(Connection* connection);
int QueueReplyLine(Connection* connection, const char* text, int length);

void ConnectionRetain(Connection* connection);
void ConnectionRelease(Connection* connection);
bool ConnectionIsClosed(const Connection* connection);

void HoldConnection(Connection* connection, int reason);
void ReleaseHold(Connection* connection, int reason);
void ReleaseSendRoomHold(Connection* connection);

// Bytes waiting in the receive ring, and its free space; the send ring's.
int ReceiveWaiting(const Connection* connection);
int ReceiveFree(const Connection* connection);
int SendFree(const Connection* connection);
// The waiting byte `offset` places behind receiveHead (offset < waiting).
unsigned char ReceiveByteAt(const Connection* connection, int offset);
// Consumes count waiting bytes (the readers' one way of moving receiveHead),
// remembering the last two in `consumed` and ending the line reader's scan;
// resumes a paused read once room is free again.
void ConsumeReceived(Connection* connection, int count);
