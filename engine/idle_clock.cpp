#include "engine/idle_clock.h"

#include "engine/catalogue.h"
#include "engine/connection.h"
#include "engine/globals.h"
#include "engine/reply.h"
#include "platform/clock.h"
#include "platform/windowing.h"

int idleTimeout = IDLE_TIMEOUT_DEFAULT;
platform::HWND idleClockWindow;

namespace {

constexpr std::uint64_t MILLISECONDS_PER_SECOND = 1000;
constexpr std::uint64_t TICK = IDLE_TICK_MILLISECONDS;
// idleSlot of a clock on the list the tick is working through.
constexpr int TICK_LIST = -1;
// Reasons of holding back that are the server's own: the clock stands still.
constexpr int HOLDS_THAT_STOP_THE_CLOCK = HOLD_SYNC | HOLD_LOOKUP;

// Each slot: the running clocks due at a tick index equal to the slot's
// number modulo IDLE_WHEEL_SLOTS, linked through idlePrev and idleNext.
Connection* wheel[IDLE_WHEEL_SLOTS];
// The clocks of the slot the tick is expiring, taken off the wheel so that a
// nested loop run by an expiry (its delivery's alert) can restart, stop or
// hang clocks anywhere without disturbing the walk.
Connection* tickList;
int hanging;            // clocks on the wheel or the tick list
std::uint64_t cursor;   // the last tick index looked at; current while the timer is set
bool timerSet = false;  // IDLE_TIMER runs: set while clocks run, killed by an empty tick
bool ticking = false;   // TickIdleClock is running (a nested tick does nothing)

std::uint64_t TimeoutMilliseconds() {
  return static_cast<std::uint64_t>(idleTimeout) * MILLISECONDS_PER_SECOND;
}

Connection** HeadOf(const Connection* connection) {
  return connection->idleSlot == TICK_LIST ? &tickList : &wheel[connection->idleSlot];
}

void Unhang(Connection* connection) {
  if (connection->idlePrev != nullptr) {
    connection->idlePrev->idleNext = connection->idleNext;
  } else {
    *HeadOf(connection) = connection->idleNext;
  }
  if (connection->idleNext != nullptr) connection->idleNext->idlePrev = connection->idlePrev;
  connection->idlePrev = nullptr;
  connection->idleNext = nullptr;
  --hanging;
}

void HangIn(Connection* connection, int slot) {
  connection->idleSlot = slot;
  Connection** head = HeadOf(connection);
  connection->idlePrev = nullptr;
  connection->idleNext = *head;
  if (*head != nullptr) (*head)->idlePrev = connection;
  *head = connection;
  ++hanging;
}

// The tick index at which a clock with `left` milliseconds expires: the
// first tick at or after that time, and never one already looked at.
std::uint64_t DueIndex(std::uint64_t now, std::uint64_t left) {
  std::uint64_t due = (now + left + TICK - 1) / TICK;
  return due <= cursor ? cursor + 1 : due;
}

void Hang(Connection* connection, std::uint64_t now, std::uint64_t left) {
  if (!timerSet) {
    cursor = now / TICK;
    timerSet =
        platform::SetTimer(idleClockWindow, IDLE_TIMER, IDLE_TICK_MILLISECONDS, nullptr) != 0;
  }
  connection->idleDue = DueIndex(now, left);
  connection->idleState = IDLE_RUNNING;
  HangIn(connection, static_cast<int>(connection->idleDue % IDLE_WHEEL_SLOTS));
}

bool ShouldRun(const Connection* connection) {
  return connection->useCount == 0 && (connection->holdReasons & HOLDS_THAT_STOP_THE_CLOCK) == 0;
}

// The client has been idle for the whole time-out.
void Expire(Connection* connection) {
  SendReply(connection, REPLY_TIMEOUT, TEXT_TIMEOUT, localHostName);
  ConnectionClose(connection);
}

void ExpireSlot(int slot, std::uint64_t nowIndex) {
  tickList = wheel[slot];
  wheel[slot] = nullptr;
  for (Connection* c = tickList; c != nullptr; c = c->idleNext) c->idleSlot = TICK_LIST;
  while (tickList != nullptr) {
    Connection* connection = tickList;
    Unhang(connection);
    if (connection->idleDue > nowIndex) {
      // Due in a later turn of the wheel.
      HangIn(connection, slot);
      continue;
    }
    connection->idleState = IDLE_OFF;
    Expire(connection);
  }
}

}  // namespace

void StartIdleClock(Connection* connection) {
  if (idleTimeout <= 0 || connection == nullptr || connection->closed ||
      connection->idleState != IDLE_OFF) {
    return;
  }
  connection->idleLeft = TimeoutMilliseconds();
  connection->idleState = IDLE_STILL;
  UpdateIdleClock(connection);
}

void RestartIdleClock(Connection* connection) {
  if (connection->idleState == IDLE_STILL) {
    connection->idleLeft = TimeoutMilliseconds();
    return;
  }
  if (connection->idleState != IDLE_RUNNING) return;
  std::uint64_t now = platform::GetTickCount64();
  // Most restarts of a busy client fall in the tick it is due at already.
  if (DueIndex(now, TimeoutMilliseconds()) == connection->idleDue) return;
  Unhang(connection);
  Hang(connection, now, TimeoutMilliseconds());
}

void UpdateIdleClock(Connection* connection) {
  if (connection->idleState == IDLE_OFF) return;
  bool run = ShouldRun(connection);
  if (run && connection->idleState == IDLE_STILL) {
    Hang(connection, platform::GetTickCount64(), connection->idleLeft);
  } else if (!run && connection->idleState == IDLE_RUNNING) {
    std::uint64_t now = platform::GetTickCount64();
    std::uint64_t due = connection->idleDue * TICK;
    connection->idleLeft = due > now ? due - now : 0;
    Unhang(connection);
    connection->idleState = IDLE_STILL;
  }
}

void StopIdleClock(Connection* connection) {
  if (connection->idleState == IDLE_RUNNING) Unhang(connection);
  connection->idleState = IDLE_OFF;
}

void TickIdleClock() {
  if (ticking || !timerSet) return;
  ticking = true;
  std::uint64_t nowIndex = platform::GetTickCount64() / TICK;
  std::uint64_t from = cursor;
  // After a stall longer than a turn, each slot is looked at once.
  std::uint64_t steps = nowIndex > from ? nowIndex - from : 0;
  if (steps > IDLE_WHEEL_SLOTS) steps = IDLE_WHEEL_SLOTS;
  cursor = nowIndex;
  for (std::uint64_t i = 1; i <= steps; ++i) {
    ExpireSlot(static_cast<int>((from + i) % IDLE_WHEEL_SLOTS), nowIndex);
  }
  if (hanging == 0) {
    platform::KillTimer(idleClockWindow, IDLE_TIMER);
    timerSet = false;
  }
  ticking = false;
}

void ForgetIdleClocks() {
  for (Connection*& head : wheel) head = nullptr;
  tickList = nullptr;
  hanging = 0;
  if (timerSet) platform::KillTimer(idleClockWindow, IDLE_TIMER);
  timerSet = false;
}
