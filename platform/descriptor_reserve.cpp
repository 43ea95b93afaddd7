// The descriptor reserve: placeholders on the null device, given back one at
// a time inside a reserved stretch and held again after it; and the retry
// timer of listeners that ran out of descriptors.
#include "platform/descriptor_reserve.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/files.h"
#include "platform/reactor.h"

namespace platform::descriptors {
namespace {

constexpr char kNullDevice[] = "/dev/null";

int placeholders[kReserveDescriptors];
int held = 0;
int reservedDepth = 0;     // BeginReservedOpens calls not yet ended
int retryDescriptor = -1;  // a timerfd, ticking while a listener is out
bool retryWatched = false;
bool retryTicking = false;
bool prepared = false;

// Holds every placeholder that is missing, as far as descriptors allow.
// Never inside a reserved stretch: what it frees is the stretch's.
void Fill() {
  if (held == kReserveDescriptors || reservedDepth > 0) return;
  for (int& d : placeholders) {
    if (d >= 0) continue;
    d = ::open(kNullDevice, O_RDONLY | O_CLOEXEC);
    if (d < 0) return;
    ++held;
  }
}

void SetRetry(bool ticking) {
  itimerspec period{};
  if (ticking) {
    period.it_value.tv_sec = kRetryMilliseconds / 1000;
    period.it_value.tv_nsec = (kRetryMilliseconds % 1000) * 1000000L;
    period.it_interval = period.it_value;
  }
  if (timerfd_settime(retryDescriptor, 0, &period, nullptr) == 0) retryTicking = ticking;
}

void OnRetryTick() {
  std::uint64_t expirations;
  while (::read(retryDescriptor, &expirations, sizeof expirations) ==
         static_cast<ssize_t>(sizeof expirations)) {
  }
  Fill();
  if (!ResumeSuspendedListeners()) SetRetry(false);
}

// A forked child must not share the parent's timer (arming one would arm
// both) and has a loop of its own, which knows nothing of the parent's
// sources.
void ForgetRetryInChild() {
  if (retryDescriptor >= 0) ::close(retryDescriptor);
  retryDescriptor = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  retryWatched = false;
  retryTicking = false;
}

}  // namespace

void Prepare() {
  if (prepared) return;
  prepared = true;
  for (int& d : placeholders) d = -1;
  peer_lookup::PrepareDescriptors();
  retryDescriptor = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  pthread_atfork(nullptr, nullptr, ForgetRetryInChild);
  Fill();
}

bool TakeFromReserve() {
  if (reservedDepth == 0) return false;
  for (int& d : placeholders) {
    if (d < 0) continue;
    ::close(d);
    d = -1;
    --held;
    return true;
  }
  return false;
}

void NoteFreed() {
  Fill();
  ResumeSuspendedListeners();
}

void NoteListenerSuspended() {
  if (retryDescriptor < 0) return;
  if (!retryWatched) retryWatched = reactor::AddReadSource(retryDescriptor, OnRetryTick);
  if (!retryTicking) SetRetry(true);
}

}  // namespace platform::descriptors

namespace platform {

void BeginReservedOpens() { ++descriptors::reservedDepth; }

void EndReservedOpens() {
  if (descriptors::reservedDepth == 0) return;
  if (--descriptors::reservedDepth == 0) descriptors::NoteFreed();
}

}  // namespace platform
