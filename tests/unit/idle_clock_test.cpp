// The idle clock over a socketpair: it stands still while the connection's
// handler waits in an alert's box and while the server holds the connection
// back for a reason of its own, and runs on with what was left afterwards.
// The ticks are driven by the test (TickIdleClock), with a 1-second time-out;
// waits for an expiry are bounded generously, never timed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/connection.h"
#include "engine/globals.h"
#include "engine/idle_clock.h"
#include "platform/windowing.h"
#include "support/engine_peer.h"
#include "support/loopback.h"
#include "support/scripted_operator.h"

namespace {

using testsupport::Peer;

constexpr auto kPastTheTimeout = std::chrono::milliseconds(1600);
constexpr auto kExpiryGuard = std::chrono::seconds(60);
const std::string kTimeout = "421 tavrin.test Timeout, closing connection\r\n";
const std::string kTextPreamble =
    "HELO client.example\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n";
const std::string kMailboxRefused = "451 Error opening Mail file. Try to re-send later.\r\n";

platform::LRESULT QuietProc(platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM) {
  return 0;
}

// Ticks until the peer's record is gone; false when the guard ran out.
bool TickUntilGone(const Peer& peer) {
  auto deadline = std::chrono::steady_clock::now() + kExpiryGuard;
  while (!peer.Gone()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    TickIdleClock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Delivery fails (the mailbox's folder does not exist), so it raises an
// alert, and the alert's box runs `insideBox`.
class IdleClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::PrepareEngine();
    operator_.Activate();
    savedMailPath_ = mailPath;
    std::string missing = testsupport::MailboxPath() + ".missing/mail.txt";
    std::snprintf(mailPath, MAIL_PATH_SIZE, "%s", missing.c_str());
    savedTimeout_ = idleTimeout;
    idleTimeout = 1;
    idleClockWindow = platform::CreateProcedureWindow(QuietProc, 0);
  }
  void TearDown() override {
    ForgetIdleClocks();
    platform::DestroyWindow(idleClockWindow);
    idleClockWindow = 0;
    idleTimeout = savedTimeout_;
    std::snprintf(mailPath, MAIL_PATH_SIZE, "%s", savedMailPath_.c_str());
    platform::UseConsoleOperator();
    for (const std::string& name : testsupport::SpoolFiles()) std::remove(name.c_str());
  }
  testsupport::ScriptedOperator operator_;
  std::string savedMailPath_;
  int savedTimeout_ = 0;
};

TEST_F(IdleClockTest, StandsStillWhileTheAlertBoxIsOpen) {
  Peer peer;
  peer.Feed(kTextPreamble);
  peer.Replies();
  StartIdleClock(peer.record());
  bool goneInsideBox = true;
  operator_.insideBox = [&] {
    std::this_thread::sleep_for(kPastTheTimeout);
    TickIdleClock();
    goneInsideBox = peer.Gone();
  };
  peer.Feed("text\r\n.\r\n");
  EXPECT_EQ(operator_.boxes, 1);
  EXPECT_FALSE(goneInsideBox);
  EXPECT_EQ(peer.Replies(), kMailboxRefused);
  // Once the box is closed the clock runs on and the idle client is closed.
  ASSERT_TRUE(TickUntilGone(peer));
  EXPECT_EQ(peer.Replies(), kTimeout);
}

// Held back for a reason of the server's own, the clock stands still, and
// the lines that waited are answered after; held for send room, the
// connection waits for its client to read, which is the client being idle.
TEST_F(IdleClockTest, HeldConnectionsClockByTheirReason) {
  struct HoldCase {
    int reason;
    bool standsStill;
  };
  for (HoldCase hold :
       {HoldCase{HOLD_SYNC, true}, HoldCase{HOLD_LOOKUP, true}, HoldCase{HOLD_SEND_ROOM, false}}) {
    Peer peer;
    Connection* connection = peer.record();
    StartIdleClock(connection);
    HoldConnection(connection, hold.reason);
    if (hold.standsStill) {
      std::this_thread::sleep_for(kPastTheTimeout);
      TickIdleClock();
      ASSERT_FALSE(peer.Gone()) << hold.reason;
      testsupport::WriteAll(peer.descriptor(), "NOOP\r\n", 6);
      ReleaseHold(connection, hold.reason);
      peer.Feed("");
      EXPECT_EQ(peer.Replies(), "200 Ok\r\n") << hold.reason;
    }
    ASSERT_TRUE(TickUntilGone(peer)) << hold.reason;
    EXPECT_EQ(peer.Replies(), kTimeout) << hold.reason;
  }
}

TEST_F(IdleClockTest, ClockedConnectionsClosedByTheirClientLeaveTheWheel) {
  Peer first;
  Peer second;
  StartIdleClock(first.record());
  StartIdleClock(second.record());
  ConnectionClose(first.record());
  ASSERT_TRUE(TickUntilGone(second));
  EXPECT_EQ(second.Replies(), kTimeout);
  EXPECT_EQ(first.Replies(), "");
}

}  // namespace
