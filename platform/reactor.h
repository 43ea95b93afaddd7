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
// Socket interest is applied lazily inside handlers: sockets.cpp marks a
// socket whose wanted interest changed, and Collect() brings the epoll set up
// to date before it waits (FlushSocketInterest); so does DispatchPending
// before it returns to a toolkit's loop. A handler that is guarded, re-arms
// its read interest with recv and returns costs no epoll_ctl at all. Changes
// made outside any handler are applied at once.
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

// Arms the timerfd for an absolute CLOCK_MONOTONIC time in nanoseconds; 0
// disarms it.
void ArmTimerAt(std::uint64_t monotonicNanoseconds);
std::uint64_t MonotonicNanoseconds();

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
// The re-entry guard around one DispatchMessageA: a client socket whose
// event this message carries is kept out of the epoll set until the matching
// EndSocketDispatch. Returns the guarded socket, 0 when none is.
SOCKET BeginSocketDispatch(const MSG& message);
void EndSocketDispatch(SOCKET guarded);

// --- Implemented by windowing.cpp -------------------------------------------

// The timerfd expired: mark every due timer.
void NoteTimersDue();
// SIGINT, SIGTERM or SIGHUP arrived.
void NoteCloseSignal();
// Whether the loop is running (GetMessageA, DispatchPending or
// DispatchMessageA is on the stack), so that it will flush interest changes
// before it waits. Outside it, changes are applied at once: the next wait may
// be a toolkit's, watching the loop descriptor without calling Collect.
bool InsideLoop();

}  // namespace platform::reactor
