// The new-mail indicator's states, driven by real deliveries and by the
// timer's ticks called as MainDialogProc's WM_TIMER row calls them (no test
// waits for the 30-second period).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/catalogue.h"
#include "engine/commands.h"
#include "engine/connection.h"
#include "engine/globals.h"
#include "platform/operator_ui.h"
#include "platform/windowing.h"
#include "shell/dialogs.h"
#include "shell/operator_window.h"
#include "store/delivery.h"
#include "support/lock_holder.h"
#include "support/store_support.h"

namespace {

using namespace testsupport;

constexpr char MAILBOX[] = "mail.txt";
const std::string REST_TITLE = "TAVRIN v1.61";
const std::string MAIL_TITLE = "TAVRIN v1.61 - Mail!";

enum class Indicator { Quiet, Raised, MailWaiting };

const char* Name(Indicator state) {
  switch (state) {
    case Indicator::Quiet:
      return "Quiet";
    case Indicator::Raised:
      return "Raised";
    case Indicator::MailWaiting:
      return "Mail waiting";
  }
  return "?";
}

class NewMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareOperatorWindow();
    std::snprintf(mailPath, sizeof mailPath, "%s", MAILBOX);
    link.connection()->mailCommand = CMD_MAIL;
  }

  void Deliver() {
    MakeSpool(link.connection(), "Subject: indicator\r\n\r\n");
    ASSERT_EQ(DeliverSpool(link.connection(), mailPath, link.connection()->spoolName), 0);
  }
  void Tick() { NewMailTimerTick(NEW_MAIL_TIMER); }

  // Whether NEW_MAIL_TIMER runs; a running one is started again (its period
  // is not observed here).
  bool TimerRunning() {
    if (!platform::KillTimer(mainDialog, NEW_MAIL_TIMER)) return false;
    platform::SetTimer(mainDialog, NEW_MAIL_TIMER, NEW_MAIL_PERIOD_MS, nullptr);
    return true;
  }

  void ExpectState(Indicator state) {
    SCOPED_TRACE(Name(state));
    const bool raised = state != Indicator::Quiet;
    EXPECT_EQ(newMailFlag, raised ? 1 : 0);
    EXPECT_EQ(platform::GetPropA(mainDialog, ICON_PROPERTY),
              platform::LoadIconA(programInstance, raised ? IDI_MAILBOX_OPEN : IDI_MAILBOX_CLOSED));
    EXPECT_EQ(TimerRunning(), raised);
    EXPECT_EQ(WindowTitle(), state == Indicator::MailWaiting ? MAIL_TITLE : REST_TITLE);
  }

  WorkingFolder folder;
  ClientLink link;
};

TEST_F(NewMailTest, DeliveryRaisesTicksShowMailRemovalRests) {
  ExpectState(Indicator::Quiet);
  Deliver();
  ExpectState(Indicator::Raised);
  Tick();
  ExpectState(Indicator::MailWaiting);
  Tick();
  ExpectState(Indicator::MailWaiting);
  Deliver();  // another delivery while mail waits: the title stays
  ExpectState(Indicator::MailWaiting);
  std::remove(MAILBOX);
  Tick();
  ExpectState(Indicator::Quiet);
  Deliver();
  ExpectState(Indicator::Raised);
}

TEST_F(NewMailTest, MailboxFromEarlierRunDoesNotRaise) {
  WriteFile(MAILBOX, "\r\nFrom <old> earlier\r\n");
  ExpectState(Indicator::Quiet);
  Deliver();
  ExpectState(Indicator::Raised);
}

TEST_F(NewMailTest, TwoDeliveriesKeepOneTimerRunning) {
  Deliver();
  Deliver();
  ExpectState(Indicator::Raised);
  std::remove(MAILBOX);
  Tick();
  ExpectState(Indicator::Quiet);
}

// Linux readers empty the mailbox (mutt keeps the file, a mailutils rewrite
// leaves an empty one): that is no waiting mail, as a removed mailbox is.
TEST_F(NewMailTest, EmptiedMailboxRestsAsARemovedOneDoes) {
  Deliver();
  Tick();
  ExpectState(Indicator::MailWaiting);
  WriteFile(MAILBOX, "");
  Tick();
  ExpectState(Indicator::Quiet);
  EXPECT_EQ(CheckMailFile(MAILBOX), 0);
  WriteFile(MAILBOX, "\n");
  EXPECT_EQ(CheckMailFile(MAILBOX), 1);
}

TEST_F(NewMailTest, MailboxGoneBeforeTheFirstTick) {
  Deliver();
  std::remove(MAILBOX);
  Tick();
  ExpectState(Indicator::Quiet);
}

// A mailbox that a reader holds against every other opener counts as absent;
// one held for reading only is present.
struct LockCase {
  LockKind kind;
  Indicator after;
};

class TickUnderLock : public NewMailTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(TickUnderLock, HeldMailboxCountsAsAbsentOnlyWhenHeldExclusively) {
  Deliver();
  LockHolder reader(MAILBOX, GetParam().kind);
  ASSERT_TRUE(reader.held());
  Tick();
  ExpectState(GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Readers, TickUnderLock,
                         ::testing::Values(LockCase{LockKind::PosixWrite, Indicator::Quiet},
                                           LockCase{LockKind::OfdWrite, Indicator::Quiet},
                                           LockCase{LockKind::FlockEx, Indicator::Quiet},
                                           LockCase{LockKind::FlockSh, Indicator::MailWaiting},
                                           LockCase{LockKind::PosixRead, Indicator::MailWaiting}),
                         [](const auto& info) {
                           return std::string(LockKindName(info.param.kind));
                         });

// CheckMailFile by itself: the flag after the look, changed only on a change.
struct CheckCase {
  int flagBefore;
  bool present;
  int result;
  int iconAfter;  // 0: untouched
};

class CheckMailFileCases : public NewMailTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckMailFileCases, ReturnsTheFlagAndShowsOnlyChanges) {
  const CheckCase c = GetParam();
  if (c.present) WriteFile(MAILBOX, "x");
  newMailFlag = c.flagBefore;
  platform::SetPropA(mainDialog, ICON_PROPERTY, 0);
  EXPECT_EQ(CheckMailFile(mailPath), c.result);
  EXPECT_EQ(newMailFlag, c.result);
  EXPECT_EQ(platform::GetPropA(mainDialog, ICON_PROPERTY),
            c.iconAfter == 0 ? 0 : platform::LoadIconA(programInstance, c.iconAfter));
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckMailFileCases,
                         ::testing::Values(CheckCase{0, false, 0, 0},
                                           CheckCase{1, false, 0, IDI_MAILBOX_CLOSED},
                                           CheckCase{1, true, 1, 0},
                                           CheckCase{0, true, 1, IDI_MAILBOX_OPEN}));

}  // namespace
