#include "engine/connection.h"

#include <cassert>
#include <cstdint>
#include <cstring>

#include "engine/catalogue.h"
#include "engine/event_log.h"
#include "engine/globals.h"
#include "engine/idle_clock.h"
#include "engine/pump.h"
#include "engine/reply.h"
#include "platform/memory.h"
#include "store/delivery.h"
#include "store/spool.h"

Connection* connectionList;
unsigned char ioScratch[IO_SCRATCH_SIZE];

namespace {

static_assert(LARGEST_REPLY_BYTES < SEND_RING_SIZE, "an empty send ring takes the largest reply");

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

// A ring goes back with its written prefix, so that the layer may keep it
// and hand it to the next connection cleared only that far.
void ReleaseRing(platform::HGLOBAL handle, int written) {
  platform::GlobalReportWritten(handle, static_cast<std::size_t>(written));
  ReleaseBlock(handle);
}

// The record's memory, rings first; the record's own block last, since the
// handles live in it.
void ReleaseRecord(Connection* connection) {
  platform::HGLOBAL record = connection->recordMemory;
  ReleaseRing(connection->receiveMemory, connection->receiveWritten);
  ReleaseRing(connection->sendMemory, connection->sendWritten);
  ReleaseBlock(record);
}

// The socket is read unless the receive ring is full or the connection is
// held back.
void ApplyReadPause(const Connection* connection) {
  platform::SetReadPaused(connection->socket,
                          connection->readPaused != 0 || connection->holdReasons != 0);
}

// Widens a ring's written prefix to cover `count` bytes written from index
// `start`; a write that wraps has touched the whole ring.
void NoteWritten(int* written, int start, int count, int size) {
  int end = start + count > size ? size : start + count;
  if (end > *written) *written = end;
}

// The list's last record, so that a new one is appended without a walk.
Connection* connectionTail;

// The index from socket to listed record: open addressing with linear
// probing, at most half full, so that a record is found in a probe or two
// however many clients are held. A slot holds a record (nullptr: empty); the
// key is the record's socket. It grows by doubling, in one zero-filled block
// that lives as long as the process; INVALID_SOCKET is never indexed.
constexpr std::size_t INDEX_FIRST_SLOTS = 64;  // a power of two
constexpr int INDEX_LOAD_DIVISOR = 2;          // slots >= 2 x records
// Fibonacci hashing: ids come in sequence, and the multiplication scatters
// them so that long-lived records leave no long runs for new ids to probe.
constexpr std::uint64_t INDEX_HASH_FACTOR = 0x9E3779B97F4A7C15u;

platform::HGLOBAL indexMemory;
Connection** indexSlots;
std::size_t indexCapacity;  // 0 or a power of two
int indexShift;             // 64 - log2(indexCapacity)
std::size_t indexCount;

std::size_t IndexHome(platform::SOCKET socket) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(socket) * INDEX_HASH_FACTOR) >>
                                  indexShift);
}

std::size_t IndexNext(std::size_t slot) { return (slot + 1) & (indexCapacity - 1); }

// Puts a record in an index with room. A socket already indexed keeps its
// first record, as the list's walk did.
void IndexPut(Connection* connection) {
  std::size_t slot = IndexHome(connection->socket);
  for (; indexSlots[slot] != nullptr; slot = IndexNext(slot)) {
    if (indexSlots[slot]->socket == connection->socket) return;
  }
  indexSlots[slot] = connection;
  ++indexCount;
}

// Room in the index for one more record; false when memory is short (the
// index is left as it was).
bool MakeIndexRoom() {
  if ((indexCount + 1) * INDEX_LOAD_DIVISOR <= indexCapacity) return true;
  std::size_t capacity = indexCapacity == 0 ? INDEX_FIRST_SLOTS : 2 * indexCapacity;
  platform::HGLOBAL memory = 0;
  auto* slots = static_cast<Connection**>(ObtainBlock(capacity * sizeof(Connection*), &memory));
  if (slots == nullptr) return false;

  Connection** oldSlots = indexSlots;
  std::size_t oldCapacity = indexCapacity;
  platform::HGLOBAL oldMemory = indexMemory;
  indexSlots = slots;
  indexCapacity = capacity;
  indexMemory = memory;
  indexShift = 64;
  for (std::size_t c = capacity; c > 1; c >>= 1) --indexShift;
  indexCount = 0;
  for (std::size_t i = 0; i < oldCapacity; ++i) {
    if (oldSlots[i] != nullptr) IndexPut(oldSlots[i]);
  }
  ReleaseBlock(oldMemory);
  return true;
}

// Takes a record out of the index, if it is there, and closes the gap by
// moving later entries of its run back (no tombstones, so probes stay short).
void IndexRemove(const Connection* connection) {
  if (indexCount == 0 || connection->socket == platform::INVALID_SOCKET) return;
  std::size_t hole = IndexHome(connection->socket);
  while (indexSlots[hole] != connection) {
    if (indexSlots[hole] == nullptr) return;
    hole = IndexNext(hole);
  }
  std::size_t mask = indexCapacity - 1;
  for (std::size_t slot = IndexNext(hole); indexSlots[slot] != nullptr; slot = IndexNext(slot)) {
    // The entry may fill the hole when the hole lies between its home and it.
    std::size_t home = IndexHome(indexSlots[slot]->socket);
    if (((slot - home) & mask) >= ((slot - hole) & mask)) {
      indexSlots[hole] = indexSlots[slot];
      hole = slot;
    }
  }
  indexSlots[hole] = nullptr;
  --indexCount;
}

// Shutdown drops the list by setting connectionList to none, leaving the
// client records behind it unreleased: a list found empty starts afresh.
void ForgetDroppedList() {
  connectionTail = nullptr;
  if (indexCount == 0) return;
  std::memset(indexSlots, 0, indexCapacity * sizeof(Connection*));
  indexCount = 0;
}

void Unlink(Connection* connection) {
  IndexRemove(connection);
  if (connectionTail == connection) connectionTail = connection->prev;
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
    ReleaseRing(receiveMemory, 0);
    return nullptr;
  }
  auto* connection = static_cast<Connection*>(ObtainBlock(sizeof(Connection), &recordMemory));
  // The index grows after the record's own blocks, which keep their places
  // in the order of allocations.
  if (connectionList == nullptr) ForgetDroppedList();
  if (connection == nullptr || !MakeIndexRoom()) {
    ReleaseBlock(recordMemory);
    ReleaseRing(sendMemory, 0);
    ReleaseRing(receiveMemory, 0);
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
    connectionTail->next = connection;
    connection->prev = connectionTail;
  }
  connectionTail = connection;
  if (socket != platform::INVALID_SOCKET) IndexPut(connection);
  return connection;
}

Connection* ConnectionFind(platform::SOCKET socket) {
  if (socket == platform::INVALID_SOCKET || connectionList == nullptr || indexCount == 0) {
    return nullptr;
  }
  for (std::size_t slot = IndexHome(socket); indexSlots[slot] != nullptr; slot = IndexNext(slot)) {
    if (indexSlots[slot]->socket == socket) return indexSlots[slot];
  }
  return nullptr;
}

int ConnectionClose(Connection* connection) {
  if (connection == nullptr) return 1;
  if (connection->closed) return 0;
  connection->closed = 1;
  StopIdleClock(connection);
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
      DeliverSpool(nullptr, mailPath, connection->spoolName, OriginOf(connection));
    }
  }

  ConnectionRelease(connection);
  return 0;
}

void ConnectionRetain(Connection* connection) {
  assert(connection != nullptr && "retain needs a record");
  // In use, the clock stands still (a box may open further down the stack).
  if (++connection->useCount == 1) UpdateIdleClock(connection);
}

void ConnectionRelease(Connection* connection) {
  assert(connection != nullptr && connection->useCount > 0 && "release without retain");
  if (--connection->useCount != 0) return;
  if (connection->closed) {
    ReleaseRecord(connection);
  } else {
    UpdateIdleClock(connection);
  }
}

bool ConnectionIsClosed(const Connection* connection) { return connection->closed != 0; }

int ReceiveWaiting(const Connection* connection) {
  int size = connection->receiveSize;
  return ((connection->receiveTail - connection->receiveHead) % size + size) % size;
}

int ReceiveFree(const Connection* connection) {
  return RingFree(connection->receiveHead, connection->receiveTail, connection->receiveSize);
}

int SendFree(const Connection* connection) {
  return RingFree(connection->sendHead, connection->sendTail, SEND_RING_SIZE);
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
    ApplyReadPause(connection);
  }
}

int FillReceiveRing(Connection* connection) {
  int room = ReceiveFree(connection);
  if (room > IO_SCRATCH_SIZE) room = IO_SCRATCH_SIZE;
  if (room == 0) {
    if (!connection->readPaused) {
      connection->readPaused = 1;
      ApplyReadPause(connection);
    }
    return ReceiveWaiting(connection);
  }

  int n = platform::recv(connection->socket, reinterpret_cast<char*>(ioScratch), room, 0);
  if (n == platform::SOCKET_ERROR) return -1;
  if (n <= 0) return 0;

  int size = connection->receiveSize;
  int tail = connection->receiveTail;
  int first = size - tail < n ? size - tail : n;
  NoteWritten(&connection->receiveWritten, tail, n, size);
  std::memcpy(connection->receiveBuffer + tail, ioScratch, static_cast<std::size_t>(first));
  std::memcpy(connection->receiveBuffer, ioScratch + first, static_cast<std::size_t>(n - first));
  connection->receiveTail = (tail + n) % size;
  RestartIdleClock(connection);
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
  if (n > 0) RestartIdleClock(connection);
  return n;
}

int QueueReplyLine(Connection* connection, const char* text, int length) {
  if (connection == nullptr || text == nullptr || length <= 0) return 0;
  if (length + 2 > SendFree(connection)) return 0;

  int tail = connection->sendTail;
  NoteWritten(&connection->sendWritten, tail, length + 2, SEND_RING_SIZE);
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

void HoldConnection(Connection* connection, int reason) {
  if (connection == nullptr || connection->closed || (connection->holdReasons & reason)) return;
  connection->holdReasons |= reason;
  ApplyReadPause(connection);
  UpdateIdleClock(connection);
}

void ReleaseHold(Connection* connection, int reason) {
  if (connection == nullptr || connection->closed || !(connection->holdReasons & reason)) return;
  connection->holdReasons &= ~reason;
  UpdateIdleClock(connection);
  if (connection->holdReasons != 0) return;
  ApplyReadPause(connection);
  InputPump(connection);
}

void ReleaseSendRoomHold(Connection* connection) {
  if (connection == nullptr || !(connection->holdReasons & HOLD_SEND_ROOM)) return;
  if (SendFree(connection) < LARGEST_REPLY_BYTES) return;
  ReleaseHold(connection, HOLD_SEND_ROOM);
}
