// Inside the platform layer: the descriptors kept for deliveries, and the
// wake-up of listeners that ran out of descriptors.
//
// A message that got 354 must not fail at its end for want of a descriptor,
// so kReserveDescriptors descriptors (placeholders on the null device) are
// held from the layer's first use on. Everything else (accept, the spool that
// DATA makes) meets the limit that many descriptors early and is refused
// there: accept leaves the client in the system's backlog, DATA answers that
// no spool can be made. Only opens inside a reserved stretch (files.h,
// BeginReservedOpens: a delivery and the viewer) take placeholders back, one
// at a time when the system has no descriptor left (TakeFromReserve), and
// EndReservedOpens holds them again as soon as descriptors are free.
//
// What the reserve counts, the most one delivery holds at once plus what the
// peer look-up's workers may hold meanwhile (they run beside the loop):
//   the mailbox 1, the spool read back 1, the mailbox's dotlock and its check
//   2, the folder's sync 1, the message viewer 1;
//   each of peer_lookup::kWorkers workers, kDescriptorsPerLookup.
// The look-up's own wake-up descriptors are made with the reserve
// (peer_lookup.h), so they are never refused either. A delivery nested inside
// an alert's loop (a second delivery while the first one's box is open) is
// not covered.
//
// NoteFreed: a descriptor of ours was closed (a socket, a file, a probe): the
// reserve is filled up first, then every listener that ran out of descriptors
// is watched again. While one is out, the same happens once a second
// (kRetryMilliseconds), so that descriptors freed by anyone (the resolver's,
// a toolkit's) are seen too.
#pragma once

#include "platform/peer_lookup.h"

namespace platform::descriptors {

constexpr int kDeliveryDescriptors = 1 + 1 + 2 + 1 + 1;
constexpr int kReserveDescriptors =
    kDeliveryDescriptors + peer_lookup::kWorkers * peer_lookup::kDescriptorsPerLookup;
constexpr int kRetryMilliseconds = 1000;

// Holds the reserve (and makes the look-up's wake-up descriptors); once, at
// the layer's first use.
void Prepare();
// Inside a reserved stretch, frees one placeholder for an open that found no
// descriptor free; false outside one or when none is left.
bool TakeFromReserve();
void NoteFreed();
// A listener stopped being watched for want of descriptors: retry once a
// second until ResumeSuspendedListeners finds none suspended.
void NoteListenerSuspended();

// Implemented by sockets.cpp: watch every suspended listener again; false
// when none was suspended.
bool ResumeSuspendedListeners();

}  // namespace platform::descriptors
