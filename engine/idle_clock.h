// The idle time-out of client connections (the server's time-out of SMTP).
//
// Each client connection has a clock of idleTimeout seconds, started at its
// greeting (StartIdleClock) and restarted whenever a byte is read from it or
// a reply byte is taken by its socket (RestartIdleClock; connection.cpp calls
// it from FillReceiveRing and FlushSendRing). When it runs out, the reply
// "421 <host> Timeout, closing connection" is queued if it fits in the send
// ring, and the connection is closed as for a client that left
// (ConnectionClose: the log line, and a message in progress appended).
//
// The clock stands still, keeping what was left of it, while:
//  - the connection's record is in use (ConnectionRetain): its handler is
//    running, or is suspended further up the stack in an alert's box, whose
//    nested loop may run the clock's timer;
//  - the server holds it back for a reason of its own (HOLD_SYNC,
//    HOLD_LOOKUP in connection.h). A connection held for send room
//    (HOLD_SEND_ROOM) is waiting for its client to read its replies, which is
//    the client being idle: that clock runs, and a reply byte taken restarts it.
// UpdateIdleClock(connection) applies a change of either; connection.cpp
// calls it where they change.
//
// Expiry is found without walking the connections: running clocks hang on a
// timer wheel of IDLE_WHEEL_SLOTS slots of IDLE_TICK_MILLISECONDS each, and
// each tick looks only at the slots whose time has come, in which every clock
// is visited once per turn of the wheel at most. Clocks standing still are in
// no slot: held connections cost nothing at all. The tick is a timer
// (IDLE_TIMER) of idleClockWindow, set only while some clock runs; that
// window's procedure calls TickIdleClock for it. A clock expires between
// idleTimeout and idleTimeout + IDLE_TICK_MILLISECONDS after its last restart.
//
// idleTimeout: seconds, the "Timeout" setting read at start-up (default
// IDLE_TIMEOUT_DEFAULT); 0 or less: no time-out, no clock starts.
// StopIdleClock(connection): the connection is closed; its clock is gone.
// ForgetIdleClocks(): every clock is dropped (shutdown drops the records).
#pragma once

#include <cstdint>

#include "platform/types.h"

struct Connection;

constexpr int IDLE_TIMEOUT_DEFAULT = 300;
constexpr int IDLE_TICK_MILLISECONDS = 250;
constexpr int IDLE_WHEEL_SLOTS = 2048;  // one turn: 512 s, longer than the default
constexpr std::uintptr_t IDLE_TIMER = 2700;
constexpr int REPLY_TIMEOUT = 421;

// idleState of a connection.
constexpr int IDLE_OFF = 0;      // no clock: the listener, before the greeting, after the close
constexpr int IDLE_RUNNING = 1;  // on the wheel, due at tick idleDue
constexpr int IDLE_STILL = 2;    // standing still with idleLeft milliseconds left

extern int idleTimeout;
extern platform::HWND idleClockWindow;

void StartIdleClock(Connection* connection);
void RestartIdleClock(Connection* connection);
void UpdateIdleClock(Connection* connection);
void StopIdleClock(Connection* connection);
void TickIdleClock();
void ForgetIdleClocks();
