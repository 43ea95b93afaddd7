#include "engine/connection.h"

#include <cassert>
#include <cstring>

#include "engine/catalogue.h"
#include "engine/event_log.h"
#include "engine/globals.h"
#include "platform/memory.h"
#include "store/delivery.h"
#include "store/spool.h"

Connection* connectionList;
unsigned char ioScratch[IO_SCRATCH_SIZE];

namespace {

constexpr platform::UINT BLOCK_FLAGS = platform::GMEM_MOVEABLE | platform::GMEM_ZEROINIT;

// Free space of a ring: (head - tail - 1) modulo size, never negative.
int RingFree(int head, int tail, int size) { return ((head - tail - 1) % size + size) % size; }

int ReceiveBufferSize(platform::SOCKET socket) {
  int size = 0;
  int length = static_cast<int>(sizeof size);
  if (platform::getsockopt(socket, platform::SOL_SOCKET, platform::SO_RCVBUF,
                           reinterpret_cast<char*>(&size), &length) == platform::SOCKET_ERROR ||
      size < MIN_RECEIVE_BUFFER) {
    return MIN_RECEIVE_BUFFER;
  }
  return size;
}

// A zero-filled block, allocated and locked; 0 (nothing kept) on failure.
void* ObtainBlock(std::size_t bytes, platform::HGLOBAL* handle) {
  *handle = platform::GlobalAlloc(BLOCK_FLAGS, bytes);
  if (*handle == 0) return nullptr;
  void* address = platform::GlobalLock(*handle);
  if (address == nullptr) {
    platform::GlobalFree(*handle);
    *handle = 0;
  }
  return address;
}

void ReleaseBlock(platform::HGLOBAL handle) {
  if (handle == 0) return;
  platform::GlobalUnlock(handle);
  platform::GlobalFree(handle);
}

// The record's memory, rings first; the record's own block last, since the
// handles live in it.
void ReleaseRecord(Connection* connection) {
  platform::HGLOBAL record = connection->recordMemory;
  ReleaseBlock(connection->receiveMemory);
  ReleaseBlock(connection->sendMemory);
  ReleaseBlock(record);
}

void Unlink(Connection* connection) {
  if (connection->prev != nullptr) {
    connection->prev->next = connection->next;
  } else if (connectionList == connection) {
    connectionList = connection->next;
  }
  if (connection->next != nullptr) connection->next->prev = connection->prev;
  connection->prev = nullptr;
  connection->next = nullptr;
}

}  // namespace

Connection* ConnectionCreate(platform::SOCKET socket) {
  int receiveSize = 2 * ReceiveBufferSize(socket);

  platform::HGLOBAL receiveMemory = 0;
  platform::HGLOBAL sendMemory = 0;
  platform::HGLOBAL recordMemory = 0;
  auto* receiveBuffer = static_cast<unsigned char*>(
      ObtainBlock(static_cast<std::size_t>(receiveSize), &receiveMemory));
  if (receiveBuffer == nullptr) return nullptr;
  auto* sendBuffer = static_cast<unsigned char*>(ObtainBlock(SEND_RING_SIZE, &sendMemory));
  if (sendBuffer == nullptr) {
    ReleaseBlock(receiveMemory);
    return nullptr;
  }
  auto* connection = static_cast<Connection*>(ObtainBlock(sizeof(Connection), &recordMemory));
  if (connection == nullptr) {
    ReleaseBlock(sendMemory);
    ReleaseBlock(receiveMemory);
    return nullptr;
  }

  // The zero fill leaves every other field as it should start: empty texts,
  // no options, mailCommand 0, all ring indices 0.
  connection->socket = socket;
  connection->recordMemory = recordMemory;
  connection->sendMemory = sendMemory;
  connection->sendBuffer = sendBuffer;
  connection->receiveMemory = receiveMemory;
  connection->receiveBuffer = receiveBuffer;
  connection->receiveSize = receiveSize;
  connection->spoolFile = platform::HFILE_ERROR;

  if (connectionList == nullptr) {
    connectionList = connection;
  } else {
    Connection* last = connectionList;
    while (last->next != nullptr) last = last->next;
    last->next = connection;
    connection->prev = last;
  }
  return connection;
}

Connection* ConnectionFind(platform::SOCKET socket) {
  if (socket == platform::INVALID_SOCKET) return nullptr;
  for (Connection* c = connectionList; c != nullptr; c = c->next) {
    if (c->socket == socket) return c;
  }
  return nullptr;
}

int ConnectionClose(Connection* connection) {
  if (connection == nullptr) return 1;
  if (connection->closed) return 0;
  connection->closed = 1;
  // Held across the delivery below, whose alert can dispatch: whoever else
  // still uses the record meanwhile finds it closed but readable.
  ConnectionRetain(connection);

  platform::closesocket(connection->socket);
  LogEvent(LOG_STAMPED_DEBUG, TEXT_DISCONNECTED, connection->peerName);
  // Unlinked before the delivery, so that a notification for this socket
  // dispatched inside an alert's loop finds no record.
  Unlink(connection);

  if (CloseSpool(connection)) {
    // A short spool stays undelivered, with the operator told; see delivery.h.
    if (connection->spoolWriteFailed) {
      RefuseShortSpool(nullptr, connection->spoolName);
    } else {
      DeliverSpool(nullptr, mailPath, connection->spoolName);
    }
  }

  ConnectionRelease(connection);
  return 0;
}

void ConnectionRetain(Connection* connection) {
  assert(connection != nullptr && "retain needs a record");
  ++connection->useCount;
}

void ConnectionRelease(Connection* connection) {
  assert(connection != nullptr && connection->useCount > 0 && "release without retain");
  if (--connection->useCount == 0 && connection->closed) ReleaseRecord(connection);
}

bool ConnectionIsClosed(const Connection* connection) { return connection->closed != 0; }

int ReceiveWaiting(const Connection* connection) {
  int size = connection->receiveSize;
  return ((connection->receiveTail - connection->receiveHead) % size + size) % size;
}

int ReceiveFree(const Connection* connection) {
  return RingFree(connection->receiveHead, connection->receiveTail, connection->receiveSize);
}

unsigned char ReceiveByteAt(const Connection* connection, int offset) {
  assert(offset >= 0 && offset < ReceiveWaiting(connection) && "only waiting bytes are read");
  return connection->receiveBuffer[(connection->receiveHead + offset) % connection->receiveSize];
}

void ConsumeReceived(Connection* connection, int count) {
  assert(count >= 0 && count <= ReceiveWaiting(connection) && "only waiting bytes are consumed");
  if (count == 0) return;
  if (count == 1) {
    connection->consumed[0] = connection->consumed[1];
  } else {
    connection->consumed[0] = ReceiveByteAt(connection, count - 2);
  }
  connection->consumed[1] = ReceiveByteAt(connection, count - 1);
  connection->receiveHead = (connection->receiveHead + count) % connection->receiveSize;
  connection->scanLength = 0;
  connection->scanStored = 0;
  if (connection->readPaused && !connection->closed) {
    connection->readPaused = 0;
    platform::SetReadPaused(connection->socket, false);
  }
}

int FillReceiveRing(Connection* connection) {
  int room = ReceiveFree(connection);
  if (room > IO_SCRATCH_SIZE) room = IO_SCRATCH_SIZE;
  if (room == 0) {
    if (!connection->readPaused) {
      connection->readPaused = 1;
      platform::SetReadPaused(connection->socket, true);
    }
    return ReceiveWaiting(connection);
  }

  int n = platform::recv(connection->socket, reinterpret_cast<char*>(ioScratch), room, 0);
  if (n == platform::SOCKET_ERROR) return -1;
  if (n <= 0) return 0;

  int size = connection->receiveSize;
  int tail = connection->receiveTail;
  int first = size - tail < n ? size - tail : n;
  std::memcpy(connection->receiveBuffer + tail, ioScratch, static_cast<std::size_t>(first));
  std::memcpy(connection->receiveBuffer, ioScratch + first, static_cast<std::size_t>(n - first));
  connection->receiveTail = (tail + n) % size;
  return n;
}

int FlushSendRing(Connection* connection) {
  if (connection == nullptr) return -1;
  int head = connection->sendHead;
  int tail = connection->sendTail;
  if (head == tail) return 0;

  int count = ((tail - head) % SEND_RING_SIZE + SEND_RING_SIZE) % SEND_RING_SIZE;
  int first = SEND_RING_SIZE - head < count ? SEND_RING_SIZE - head : count;
  std::memcpy(ioScratch, connection->sendBuffer + head, static_cast<std::size_t>(first));
  std::memcpy(ioScratch + first, connection->sendBuffer, static_cast<std::size_t>(count - first));

  int n = platform::send(connection->socket, reinterpret_cast<const char*>(ioScratch), count, 0);
  if (n == platform::SOCKET_ERROR) return -1;
  connection->sendHead = (head + n) % SEND_RING_SIZE;
  return n;
}

int QueueReplyLine(Connection* connection, const char* text, int length) {
  if (connection == nullptr || text == nullptr || length <= 0) return 0;
  if (length + 2 > RingFree(connection->sendHead, connection->sendTail, SEND_RING_SIZE)) return 0;

  int tail = connection->sendTail;
  for (int i = 0; i < length; ++i) {
    connection->sendBuffer[tail] = static_cast<unsigned char>(text[i]);
    tail = (tail + 1) % SEND_RING_SIZE;
  }
  connection->sendBuffer[tail] = '\r';
  tail = (tail + 1) % SEND_RING_SIZE;
  connection->sendBuffer[tail] = '\n';
  connection->sendTail = (tail + 1) % SEND_RING_SIZE;

  FlushSendRing(connection);
  return length;
}
