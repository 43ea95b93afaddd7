// One Connection record per served socket, and its two byte rings.
//
// Records hang on connectionList in creation order; the listener's record is
// the first. A record and its rings are three zero-filled memory blocks,
// released only by ConnectionClose.
//
// Re-entry: ConnectionClose may be called for a record while an outer call
// (a pump waiting in an alert's nested loop) still uses it. The record is
// unlinked at once, but its memory is released only when the outermost use
// ends: users bracket their work with ConnectionRetain/ConnectionRelease, and
// check ConnectionIsClosed after anything that can dispatch.
#pragma once

#include "platform/types.h"
#include "platform/sockets.h"

constexpr int SEND_RING_SIZE = 2048;
constexpr int IO_SCRATCH_SIZE = 2048;
constexpr int MIN_RECEIVE_BUFFER = 2048;
constexpr int PEER_NAME_SIZE = 128;
constexpr int SPOOL_NAME_SIZE = 144;
constexpr int PATH_TEXT_SIZE = 128;   // sender and recipient: 127 + NUL

constexpr int OPTION_EXTENDED_HELLO = 1;  // extendedHello: EHLO was used
constexpr int OPTION_EIGHT_BIT_BODY = 2;  // eightBitBody: BODY=8BITMIME accepted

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
  // Fields of this platform's build, after the record's own:
  int pendingLineFeed;  // the last line ended with a CR that had nothing behind it
  int useCount;         // outstanding ConnectionRetain calls
  int closed;           // ConnectionClose has run; memory waits for the last release
  int spoolWriteFailed;  // a write to the open spool, or its close, failed: the spool is short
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

// Bytes waiting in the receive ring, and its free space.
int ReceiveWaiting(const Connection* connection);
int ReceiveFree(const Connection* connection);
