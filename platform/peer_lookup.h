// Inside the platform layer: the reverse look-up of accepted clients, off the
// loop's thread.
//
// A look-up can take as long as the resolver does (a DNS server that never
// answers: ten seconds and more), and the loop serves everyone, so it never
// waits for one. A few worker threads call getnameinfo (NI_NAMEREQD, so the
// name comes from the system's resolver: /etc/hosts, DNS, mDNS through
// nsswitch) on a copy of the address. They touch nothing but this pool's own
// slots; the loop learns of an answer through a wake-up descriptor of the
// pool and hands it to the socket (NotePeerNamed), on its own thread.
//
// Contract:
//  - Submit(id, address): starts the look-up; false when it counts as not
//    found at once (kWaitingLimit look-ups wait already, or no worker could
//    be started). Exactly one NotePeerNamed(id) follows a true, unless Forget
//    came first.
//  - A look-up ends with the answer, with "not found", or kTimeLimit after
//    its Submit, whichever the loop sees first; an answer later than that is
//    dropped. Its name, if any, is kept until TakeName or Forget.
//  - TakeName(id, name, capacity): the name found, cut to fit; false (name
//    empty) when there is none. Once: the name is gone afterwards.
//  - Forget(id): the socket closed; whatever its look-up still holds goes.
//  - The pool's state is made once and never destroyed: a worker still in
//    getnameinfo when the process ends finds it there, and no static
//    destructor races with one. Workers are detached.
//  - Its two wake-up descriptors (answers, time limit) are made with the
//    layer's reserve (PrepareDescriptors, from the layer's first use), so a
//    look-up never fails for want of them; while a look-up runs, its worker
//    holds up to kDescriptorsPerLookup descriptors of the resolver's own
//    (the hosts file, a DNS socket), which the descriptor reserve counts
//    (sockets.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

namespace platform::peer_lookup {

constexpr int kWorkers = 4;
constexpr int kWaitingLimit = 64;
constexpr std::uint64_t kTimeLimitNanoseconds = 5'000'000'000u;
constexpr int kDescriptorsPerLookup = 2;
constexpr int kWakeDescriptors = 2;

void PrepareDescriptors();
bool Submit(SOCKET id, DWORD networkAddress);
bool TakeName(SOCKET id, char* name, std::size_t capacity);
void Forget(SOCKET id);

// Implemented by sockets.cpp: the look-up of `id` ended.
void NotePeerNamed(SOCKET id);

}  // namespace platform::peer_lookup
