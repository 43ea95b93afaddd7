// Inside the platform layer: the reactor under the message loop.
//
// One epoll descriptor holds every event source of the process:
//  - the sockets registered with WSAAsyncSelect (sockets.cpp decides which
//    readiness each one is watched for, and turns readiness into messages);
//  - an eventfd, the wake-up for posted messages and the quit message;
//  - one timerfd, armed for the earliest due window timer (windowing.cpp);
//  - a signalfd for SIGINT, SIGTERM and SIGHUP, the operator's close request.
//
// The reactor only routes: Collect() waits, then hands each ready source to
// its owner (NoteSocketReady, NoteTimersDue, NoteCloseSignal). The owners keep
// what became deliverable, and the loop in windowing.cpp takes it out one
// message at a time. Nothing here calls a window procedure.
//
// Socket interest is applied at once, with one exception that keeps the
// common path free of epoll_ctl calls: changes to the socket whose event was
// just taken or whose handler is running (FD_READ delivered, the guard on,
// recv re-arming, the guard off) wait until that handler returns and are then
// applied together, usually as no change at all. Collect() also brings the
// set up to date before it waits (FlushSocketInterest), so a wait never sees
// a stale set, ours or a toolkit's.
#pragma once

#include <cstdint>

#include "platform/types.h"
#include "platform/windowing.h"

namespace platform::reactor {

// Creates the epoll descriptor and its fixed sources on first use and blocks
// the close signals (they are read from the signalfd from then on). False
// when the system refused a descriptor; every later call tries again.
bool EnsureStarted();
int EpollDescriptor();

// Waits up to `timeoutMilliseconds` (-1: without end, 0: not at all) for any
// source and routes what is ready. Returns false when the wait failed.
bool Collect(int timeoutMilliseconds);

// Makes the loop descriptor readable (the eventfd) so that a waiter, ours or
// a toolkit's, wakes. Cleared by the next Collect.
void Wake();

// Makes the timerfd expire no later than an absolute CLOCK_MONOTONIC time in
// nanoseconds; 0 disarms it. An expiry may come earlier than asked, when the
// timerfd was armed sooner before (a later time leaves it as it is, without
// a system call): the owner then finds nothing due and asks again.
void ArmTimerAt(std::uint64_t monotonicNanoseconds);
std::uint64_t MonotonicNanoseconds();

// Another source of the layer (the peer look-up's wake-up descriptors):
// `descriptor` is watched for reading, and `ready` is called on the loop's
// thread whenever it is readable; `ready` must drain it. At most
// kExtraSourceLimit such sources; false when full or epoll_ctl refused. A
// forked child forgets them with the rest of the loop.
constexpr int kExtraSourceLimit = 4;
bool AddReadSource(int descriptor, void (*ready)());

// Adds, changes or removes one socket descriptor in the epoll set. `events`
// are EPOLL* bits; `inSet` tells (and is updated with) whether the descriptor
// is in the set now. False when epoll_ctl refused.
bool ApplySocketInterest(int descriptor, SOCKET id, std::uint32_t events, bool want, bool* inSet);

// --- Implemented by sockets.cpp ---------------------------------------------

// Brings the epoll set up to date with what each changed socket wants.
void FlushSocketInterest();
// A registered socket's descriptor reported `epollEvents`.
void NoteSocketReady(SOCKET id, std::uint32_t epollEvents);
// Takes the next socket event that may be dispatched now, as the message its
// registration names. False when none is.
bool TakeSocketMessage(MSG* message);
// Whether TakeSocketMessage would give something now.
bool HasSocketMessage();
// Around one DispatchMessageA of a socket's event: a client socket is kept
// out of the epoll set (the re-entry guard) until the matching
// EndSocketDispatch, which applies what its handler changed. Returns the
// socket, 0 when the message carries no registered socket's event.
SOCKET BeginSocketDispatch(const MSG& message);
void EndSocketDispatch(SOCKET guarded);

// --- Implemented by windowing.cpp -------------------------------------------

// The timerfd expired: mark every due timer.
void NoteTimersDue();
// SIGINT, SIGTERM or SIGHUP arrived.
void NoteCloseSignal();

}  // namespace platform::reactor
