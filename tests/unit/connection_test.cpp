// The connection record and its two rings, over a socketpair: ring edges
// against the bytes the peer receives, the receive ring's size, the list's
// links, memory, and closing with a message half received.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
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

TEST_F(ConnectionTest, ShortMemoryKeepsNothing) {
  std::size_t live = platform::LiveBlockCountForTest();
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

TEST_F(ConnectionTest, RecordClosedWhileInUseIsReleasedByTheLastUser) {
  std::size_t live = platform::LiveBlockCountForTest();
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
