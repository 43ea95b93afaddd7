// The connection record and its two rings, over a socketpair: ring edges
// against the bytes the peer receives, the receive ring's size, the list's
// links, memory, and closing with a message half received.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/connection.h"
#include "engine/globals.h"
#include "engine/pump.h"
#include "platform/memory.h"
#include "support/engine_peer.h"
#include "support/loopback.h"

namespace {

using testsupport::Peer;

// A socket id of ours that names no open socket: every call on it fails.
constexpr platform::SOCKET kUnopenedSocket = 0x7FFFFFF0u;
constexpr platform::SOCKET kFirstId = 0x7FFFFF00u;  // five more such ids

std::vector<platform::SOCKET> Ids(std::initializer_list<platform::SOCKET> offsets) {
  std::vector<platform::SOCKET> ids;
  for (platform::SOCKET offset : offsets) ids.push_back(kFirstId + offset);
  return ids;
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::PrepareEngine();
    testsupport::RemoveMailbox();
  }
  void TearDown() override { testsupport::RemoveMailbox(); }
};

TEST_F(ConnectionTest, EmptySendRingFlushesNothing) {
  Peer peer;
  EXPECT_EQ(FlushSendRing(peer.record()), 0);
  EXPECT_EQ(FlushSendRing(nullptr), -1);
  EXPECT_EQ(peer.Replies(), "");
}

TEST_F(ConnectionTest, EmptySendRingTakes2045BytesAndRefuses2046) {
  Peer peer;
  Connection* connection = peer.record();
  std::string refused(2046, 'r');
  EXPECT_EQ(QueueReplyLine(connection, refused.data(), 2046), 0);
  EXPECT_EQ(connection->sendTail, 0);
  EXPECT_EQ(peer.Replies(), "");

  std::string line(2045, 'q');
  EXPECT_EQ(QueueReplyLine(connection, line.data(), 2045), 2045);
  EXPECT_EQ(connection->sendTail, 2047);
  EXPECT_EQ(connection->sendHead, 2047);  // the socket took everything
  EXPECT_EQ(peer.Replies(), line + "\r\n");
}

TEST_F(ConnectionTest, FreeSpaceWithTheHeadAheadOfTheTail) {
  Peer peer;
  Connection* connection = peer.record();
  // 1998 bytes (zeros) wait from index 100 across the wrap up to index 50.
  connection->sendHead = 100;
  connection->sendTail = 50;
  std::string refused(48, 'r');
  EXPECT_EQ(QueueReplyLine(connection, refused.data(), 48), 0);
  EXPECT_EQ(connection->sendTail, 50);
  EXPECT_EQ(peer.Replies(), "");

  std::string line(47, 'q');
  EXPECT_EQ(QueueReplyLine(connection, line.data(), 47), 47);
  EXPECT_EQ(connection->sendTail, 99);
  EXPECT_EQ(peer.Replies(), std::string(1998, '\0') + line + "\r\n");
}

TEST_F(ConnectionTest, WrappingBytesGoOutInOrderInOneSend) {
  Peer peer;
  Connection* connection = peer.record();
  connection->sendHead = 2040;
  connection->sendTail = 2040;
  EXPECT_EQ(QueueReplyLine(connection, "0123456789abcdef", 16), 16);
  EXPECT_EQ(connection->sendTail, (2040 + 18) % SEND_RING_SIZE);
  // One flush is one send: everything went in it.
  EXPECT_EQ(connection->sendHead, connection->sendTail);
  EXPECT_EQ(peer.Replies(), "0123456789abcdef\r\n");
}

TEST_F(ConnectionTest, TextIsTakenByCountNotUpToANul) {
  Peer peer;
  EXPECT_EQ(QueueReplyLine(peer.record(), "a\0b", 3), 3);
  EXPECT_EQ(QueueReplyLine(peer.record(), "x", 0), 0);
  EXPECT_EQ(QueueReplyLine(peer.record(), nullptr, 3), 0);
  EXPECT_EQ(QueueReplyLine(nullptr, "x", 1), 0);
  EXPECT_EQ(peer.Replies(), std::string("a\0b\r\n", 5));
}

// The peer does not read: sends fail (would block) and leave the ring as it
// was, or take part of what was offered and leave the rest; everything still
// reaches the peer in order once it reads.
TEST_F(ConnectionTest, SendsThatTakeNothingOrPartLeaveTheRestWaiting) {
  Peer peer;
  Connection* connection = peer.record();
  testsupport::SetSendBuffer(platform::DescriptorOf(peer.socket()), 1);
  std::string expected;
  int refusedFlushes = 0;
  for (int i = 0; refusedFlushes == 0 && i < 10000; ++i) {
    std::string line = "line " + std::to_string(i) + std::string(300, 'x');
    int head = connection->sendHead;
    int waitingBefore = (connection->sendTail - head + SEND_RING_SIZE) % SEND_RING_SIZE;
    if (QueueReplyLine(connection, line.data(), static_cast<int>(line.size())) == 0) break;
    expected += line + "\r\n";
    int waitingAfter =
        (connection->sendTail - connection->sendHead + SEND_RING_SIZE) % SEND_RING_SIZE;
    if (waitingAfter == waitingBefore + static_cast<int>(line.size()) + 2) ++refusedFlushes;
  }
  ASSERT_GT(refusedFlushes, 0) << "the socket never refused a send";
  int head = connection->sendHead;
  EXPECT_EQ(FlushSendRing(connection), -1);
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);
  EXPECT_EQ(connection->sendHead, head);

  std::string received;
  for (int round = 0; round < 100000 && connection->sendHead != connection->sendTail; ++round) {
    received += peer.Replies();
    int before = connection->sendHead;
    int waiting = (connection->sendTail - before + SEND_RING_SIZE) % SEND_RING_SIZE;
    int n = FlushSendRing(connection);
    if (n == -1) {
      EXPECT_EQ(connection->sendHead, before);
    } else {
      EXPECT_LE(n, waiting);
      EXPECT_EQ(connection->sendHead, (before + n) % SEND_RING_SIZE);
    }
  }
  received += peer.Replies();
  EXPECT_EQ(received, expected);
}

TEST_F(ConnectionTest, ReceiveRingIsTwiceTheSocketsBuffer) {
  Peer big(8192);
  // Linux doubles what is set and reports the doubled size.
  ASSERT_EQ(testsupport::ReceiveBufferOf(platform::DescriptorOf(big.socket())), 16384);
  EXPECT_EQ(big.record()->receiveSize, 32768);

  Peer small(1024);
  int reported = testsupport::ReceiveBufferOf(platform::DescriptorOf(small.socket()));
  EXPECT_EQ(small.record()->receiveSize, 2 * std::max(reported, MIN_RECEIVE_BUFFER));

  // A failed query counts as 2048.
  Connection* unopened = ConnectionCreate(kUnopenedSocket);
  ASSERT_NE(unopened, nullptr);
  EXPECT_EQ(unopened->receiveSize, 4096);
  EXPECT_EQ(unopened->spoolFile, -1);
  EXPECT_EQ(ConnectionClose(unopened), 0);
}

TEST_F(ConnectionTest, FillReadsAtMost2048BytesAndZeroAtThePeersClose) {
  Peer peer;
  Connection* connection = peer.record();
  std::string bytes(5000, 'b');
  testsupport::WriteAll(peer.descriptor(), bytes.data(), bytes.size());
  EXPECT_EQ(FillReceiveRing(connection), 2048);
  EXPECT_EQ(ReceiveWaiting(connection), 2048);
  EXPECT_EQ(FillReceiveRing(connection), 2048);
  EXPECT_EQ(FillReceiveRing(connection), 904);
  EXPECT_EQ(FillReceiveRing(connection), -1);  // nothing waiting: would block
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);
  int tail = connection->receiveTail;
  peer.ShutdownWrite();
  EXPECT_EQ(FillReceiveRing(connection), 0);
  EXPECT_EQ(connection->receiveTail, tail);
  EXPECT_EQ(ReceiveWaiting(connection), 5000);
}

TEST_F(ConnectionTest, FindAndTheListsLinks) {
  Connection* invalid = ConnectionCreate(platform::INVALID_SOCKET);
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(ConnectionFind(platform::INVALID_SOCKET), nullptr);
  EXPECT_EQ(ConnectionClose(invalid), 0);
  EXPECT_EQ(ConnectionClose(nullptr), 1);

  auto links = [] {
    std::vector<platform::SOCKET> order;
    Connection* previous = nullptr;
    for (Connection* c = connectionList; c != nullptr; c = c->next) {
      EXPECT_EQ(c->prev, previous);
      order.push_back(c->socket);
      previous = c;
    }
    return order;
  };
  ASSERT_EQ(connectionList, nullptr);
  std::vector<Connection*> records;
  for (platform::SOCKET s = kFirstId; s < kFirstId + 5; ++s) records.push_back(ConnectionCreate(s));
  EXPECT_EQ(links(), (Ids({0, 1, 2, 3, 4})));
  EXPECT_EQ(ConnectionFind(kFirstId + 2), records[2]);

  ConnectionClose(records[2]);  // a middle one
  EXPECT_EQ(links(), (Ids({0, 1, 3, 4})));
  EXPECT_EQ(ConnectionFind(kFirstId + 2), nullptr);
  ConnectionClose(records[0]);  // the first: its successor becomes the first
  EXPECT_EQ(connectionList, records[1]);
  EXPECT_EQ(links(), (Ids({1, 3, 4})));
  ConnectionClose(records[4]);  // the last
  EXPECT_EQ(links(), (Ids({1, 3})));
  ConnectionClose(records[1]);
  ConnectionClose(records[3]);
  EXPECT_EQ(connectionList, nullptr);
}

// A closed record's rings go back with their written prefixes; the next
// record that is handed the same blocks finds them zero wherever the engine
// reads, whether the first one's receive ring wrapped or not.
TEST_F(ConnectionTest, ReusedRingsAreZeroWhereTheEngineReads) {
  constexpr int kSetBuffer = 1024;  // a small ring, so that it wraps soon
  constexpr int kPiece = 1000;
  for (bool wrap : {false, true}) {
    const unsigned char* oldReceive = nullptr;
    const unsigned char* oldSend = nullptr;
    std::size_t kept = 0;
    int size = 0;
    {
      Peer first(kSetBuffer);
      Connection* connection = first.record();
      size = connection->receiveSize;
      const int total = wrap ? size + kPiece : kPiece / 2;
      for (int sent = 0; sent < total;) {
        std::string piece(static_cast<std::size_t>(std::min(kPiece, total - sent)), 'w');
        testsupport::WriteAll(first.descriptor(), piece.data(), piece.size());
        for (int tries = 0; tries < 1000 && ReceiveWaiting(connection) < int(piece.size());) {
          if (FillReceiveRing(connection) <= 0) ++tries;
        }
        ASSERT_EQ(ReceiveWaiting(connection), int(piece.size()));
        ConsumeReceived(connection, int(piece.size()));
        sent += int(piece.size());
      }
      EXPECT_EQ(connection->receiveTail, total % size);  // past the end once when wrapping
      std::string reply(300, 'r');
      QueueReplyLine(connection, reply.data(), int(reply.size()));
      first.Replies();
      oldReceive = connection->receiveBuffer;
      oldSend = connection->sendBuffer;
      kept = platform::KeptBlockCountForTest();
    }
    const bool keeps = platform::KeptBlockCountForTest() >= kept + 2;  // none when sanitized
    Peer second(kSetBuffer);
    Connection* connection = second.record();
    ASSERT_EQ(connection->receiveSize, size);
    if (keeps) {
      EXPECT_EQ(connection->receiveBuffer, oldReceive) << wrap;
      EXPECT_EQ(connection->sendBuffer, oldSend) << wrap;
    }
    EXPECT_EQ(std::count(connection->receiveBuffer, connection->receiveBuffer + size, 0), size)
        << wrap;
    EXPECT_EQ(std::count(connection->sendBuffer, connection->sendBuffer + SEND_RING_SIZE, 0),
              SEND_RING_SIZE)
        << wrap;
  }
}

// Records by the thousand, with ids scattered so that their index slots
// collide, closed in no particular order: every listed one is found, no
// closed one is, and the list keeps the order of creation with a new record
// at its end.
TEST_F(ConnectionTest, ManyRecordsAreFoundAndKeepTheirOrder) {
  constexpr int kRecords = 1000;  // the index grows several times
  constexpr int kClosedEvery = 3;
  constexpr platform::SOCKET kIdBase = 0x10000000u;  // clear of the other tests' ids
  std::mt19937 scatter(20);
  std::set<platform::SOCKET> taken;
  std::vector<platform::SOCKET> ids;
  while (ids.size() <= kRecords) {
    platform::SOCKET id = kIdBase + scatter() % kIdBase;
    if (taken.insert(id).second) ids.push_back(id);
  }
  std::vector<Connection*> records;
  for (int i = 0; i < kRecords; ++i) {
    records.push_back(ConnectionCreate(ids[i]));
    ASSERT_NE(records.back(), nullptr);
  }
  std::vector<Connection*> listed;
  for (int i = 0; i < kRecords; ++i) {
    if (i % kClosedEvery == 1) {
      ConnectionClose(records[i]);
    } else {
      listed.push_back(records[i]);
    }
  }
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_EQ(ConnectionFind(ids[i]), i % kClosedEvery == 1 ? nullptr : records[i]) << i;
  }
  Connection* late = ConnectionCreate(ids[kRecords]);
  listed.push_back(late);
  std::vector<Connection*> order;
  for (Connection* c = connectionList; c != nullptr; c = c->next) order.push_back(c);
  EXPECT_EQ(order, listed);
  EXPECT_EQ(late->prev, records[kRecords - 1]);
  for (Connection* c : listed) ConnectionClose(c);
  EXPECT_EQ(connectionList, nullptr);
  EXPECT_EQ(ConnectionFind(ids[0]), nullptr);
}

// Shutdown drops the list without closing the records behind the first: none
// of them is found any more, and a new list starts with the next record.
TEST_F(ConnectionTest, DroppedListIsForgotten) {
  std::vector<Connection*> dropped;
  for (platform::SOCKET s = kFirstId; s < kFirstId + 3; ++s) dropped.push_back(ConnectionCreate(s));
  connectionList = nullptr;
  EXPECT_EQ(ConnectionFind(kFirstId + 1), nullptr);
  Connection* fresh = ConnectionCreate(kFirstId + 3);
  EXPECT_EQ(connectionList, fresh);
  EXPECT_EQ(fresh->prev, nullptr);
  EXPECT_EQ(ConnectionFind(kFirstId + 1), nullptr);
  EXPECT_EQ(ConnectionFind(kFirstId + 3), fresh);
  for (Connection* c : dropped) ConnectionClose(c);  // the test's own clean-up
  EXPECT_EQ(connectionList, fresh);
  EXPECT_EQ(fresh->next, nullptr);
  ConnectionClose(fresh);
  EXPECT_EQ(connectionList, nullptr);
}

// The live blocks once a record has been made and closed: the index then
// exists (one block for the whole list), and the rings are kept for reuse.
std::size_t LiveBlocksAfterAFirstRecord() {
  ConnectionClose(ConnectionCreate(kUnopenedSocket));
  return platform::LiveBlockCountForTest();
}

TEST_F(ConnectionTest, ShortMemoryKeepsNothing) {
  // The hook must fail every one of the record's allocations, kept rings or not.
  std::size_t live = LiveBlocksAfterAFirstRecord();
  for (int skip = 0; skip < 3; ++skip) {
    platform::FailAllocationsForTest(skip, 1);
    EXPECT_EQ(ConnectionCreate(kUnopenedSocket), nullptr) << skip;
    EXPECT_EQ(platform::LiveBlockCountForTest(), live) << skip;
  }
  platform::FailAllocationsForTest(0, 0);
  EXPECT_EQ(connectionList, nullptr);
  Connection* connection = ConnectionCreate(kUnopenedSocket);
  EXPECT_EQ(platform::LiveBlockCountForTest(), live + 3);
  ConnectionClose(connection);
  EXPECT_EQ(platform::LiveBlockCountForTest(), live);
}

// The index's growth is the fourth allocation when it comes: refused, the
// record is not made, and every record already listed is still found.
TEST_F(ConnectionTest, IndexThatCannotGrowMakesNoRecord) {
  constexpr platform::SOCKET kManyFirstId = 0x7E000000u;
  constexpr int kRecords = 200;  // the index must grow at least once on the way
  // An earlier test in this process may have grown the index already (it
  // never shrinks): records are made until a growth has been refused.
  constexpr int kRecordLimit = 1 << 14;
  int refused = 0;
  std::vector<Connection*> records;
  for (int i = 0; i < kRecordLimit && (i < kRecords || refused == 0); ++i) {
    std::size_t live = platform::LiveBlockCountForTest();
    platform::FailAllocationsForTest(3, 1);
    Connection* connection = ConnectionCreate(kManyFirstId + i);
    platform::FailAllocationsForTest(0, 0);
    if (connection == nullptr) {
      ++refused;
      EXPECT_EQ(platform::LiveBlockCountForTest(), live);
      for (int j = 0; j < i; ++j) ASSERT_EQ(ConnectionFind(kManyFirstId + j), records[j]);
      connection = ConnectionCreate(kManyFirstId + i);
    }
    records.push_back(connection);
  }
  EXPECT_GT(refused, 0);
  Connection* last = connectionList;
  while (last->next != nullptr) last = last->next;
  EXPECT_EQ(last, records.back());
  for (Connection* c : records) ConnectionClose(c);
}

TEST_F(ConnectionTest, RecordClosedWhileInUseIsReleasedByTheLastUser) {
  std::size_t live = LiveBlocksAfterAFirstRecord();
  Connection* connection = ConnectionCreate(kUnopenedSocket);
  ConnectionRetain(connection);
  ConnectionRetain(connection);
  EXPECT_EQ(ConnectionClose(connection), 0);
  EXPECT_TRUE(ConnectionIsClosed(connection));
  EXPECT_EQ(ConnectionFind(kUnopenedSocket), nullptr);
  EXPECT_EQ(connectionList, nullptr);
  EXPECT_EQ(ConnectionClose(connection), 0);  // again: nothing more happens
  ConnectionRelease(connection);
  EXPECT_EQ(platform::LiveBlockCountForTest(), live + 3);
  ConnectionRelease(connection);
  EXPECT_EQ(platform::LiveBlockCountForTest(), live);
}

TEST_F(ConnectionTest, CloseLogsTheDisconnection) {
  Peer peer;
  int mark = testsupport::LogCount();
  ConnectionClose(peer.record());
  std::vector<std::string> log = testsupport::LogLinesSince(mark);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("> client.example Disconnected!"), std::string::npos) << log[0];
  EXPECT_EQ(testsupport::ReadAvailable(peer.descriptor()), "");  // and the peer sees the end
}

TEST_F(ConnectionTest, CloseInTheMiddleOfAMessageDeliversWhatCame) {
  {
    Peer peer;
    peer.Feed("MAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\nfirst line\r\nsecond");
    peer.Replies();
    ConnectionClose(peer.record());
    EXPECT_EQ(peer.Replies(), "");
  }
  EXPECT_EQ(testsupport::MailboxMessages(), (std::vector<std::string>{"first line\r\n"}));
  EXPECT_TRUE(testsupport::SpoolFiles().empty());

  testsupport::RemoveMailbox();
  {
    Peer peer;
    peer.Feed("MAIL FROM:<a>\r\nNOOP\r\n");
    ConnectionClose(peer.record());
  }
  EXPECT_EQ(testsupport::MailboxBytes(), "");
}

}  // namespace
