// The reactor: one epoll descriptor and the fixed sources in it.
#include "platform/reactor.h"

#include "platform/console_writer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace platform::reactor {
namespace {

// What an epoll entry is: the high 32 bits of its data; the low 32 bits carry
// the socket id for sockets.
enum Source : std::uint64_t {
  kSourceSocket = 0,
  kSourceWake = 1,
  kSourceTimer = 2,
  kSourceSignal = 3,
  kSourceConsole = 4,  // the low 32 bits: the console stream
  kSourceExtra = 5,    // the low 32 bits index extraSources
};

// Events taken from one epoll_wait; more stay ready for the next one.
constexpr int kEpollBatch = 64;

int epollDescriptor = -1;
int wakeDescriptor = -1;
int timerDescriptor = -1;
// The time the timerfd is armed for, 0 while it is disarmed. It is one-shot:
// an expiry disarms it.
std::uint64_t timerArmedAt = 0;
int signalDescriptor = -1;
bool wakeRaised = false;
void (*extraSources[kExtraSourceLimit])() = {};
int extraSourceCount = 0;

std::uint64_t Tag(Source source, std::uint32_t id) {
  return (static_cast<std::uint64_t>(source) << 32) | id;
}

bool AddFixedSource(int descriptor, Source source) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = Tag(source, 0);
  return epoll_ctl(epollDescriptor, EPOLL_CTL_ADD, descriptor, &event) == 0;
}

void CloseAll() {
  for (int* d : {&signalDescriptor, &timerDescriptor, &wakeDescriptor, &epollDescriptor}) {
    if (*d >= 0) close(*d);
    *d = -1;
  }
}

void CloseSignalSet(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGHUP);
}

void DrainWake() {
  std::uint64_t count;
  while (read(wakeDescriptor, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
  }
  wakeRaised = false;
}

void DrainTimer() {
  std::uint64_t expirations;
  while (read(timerDescriptor, &expirations, sizeof expirations) ==
         static_cast<ssize_t>(sizeof expirations)) {
  }
}

// Returns true when at least one close signal was read.
bool DrainSignals() {
  bool any = false;
  signalfd_siginfo info;
  while (read(signalDescriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    any = true;
  return any;
}

// A child made by fork must not share the parent's epoll set, eventfd or
// timerfd (a change by one would act on the other): it starts its own on
// first use. Only tests fork.
void ForgetInChild() {
  CloseAll();
  wakeRaised = false;
  extraSourceCount = 0;
  timerArmedAt = 0;
}

}  // namespace

bool EnsureStarted() {
  if (epollDescriptor >= 0) return true;
  static bool forkHandled = false;
  if (!forkHandled) {
    pthread_atfork(nullptr, nullptr, ForgetInChild);
    forkHandled = true;
  }
  epollDescriptor = epoll_create1(EPOLL_CLOEXEC);
  wakeDescriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timerDescriptor = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  sigset_t closeSignals;
  CloseSignalSet(&closeSignals);
  signalDescriptor = signalfd(-1, &closeSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (epollDescriptor < 0 || wakeDescriptor < 0 || timerDescriptor < 0 || signalDescriptor < 0 ||
      !AddFixedSource(wakeDescriptor, kSourceWake) ||
      !AddFixedSource(timerDescriptor, kSourceTimer) ||
      !AddFixedSource(signalDescriptor, kSourceSignal)) {
    CloseAll();
    return false;
  }
  // From here on the close signals are only read from the signalfd; the
  // process keeps them blocked (a child it starts inherits that mask).
  sigprocmask(SIG_BLOCK, &closeSignals, nullptr);
  return true;
}

int EpollDescriptor() { return EnsureStarted() ? epollDescriptor : -1; }

bool Collect(int timeoutMilliseconds) {
  if (!EnsureStarted()) return false;
  FlushSocketInterest();
  epoll_event events[kEpollBatch];
  int count = epoll_wait(epollDescriptor, events, kEpollBatch, timeoutMilliseconds);
  if (count < 0) return errno == EINTR;
  for (int i = 0; i < count; ++i) {
    std::uint64_t tag = events[i].data.u64;
    switch (static_cast<Source>(tag >> 32)) {
      case kSourceSocket:
        NoteSocketReady(static_cast<SOCKET>(tag & 0xFFFFFFFFu), events[i].events);
        break;
      case kSourceWake:
        DrainWake();
        break;
      case kSourceTimer:
        DrainTimer();
        timerArmedAt = 0;
        NoteTimersDue();
        break;
      case kSourceSignal:
        if (DrainSignals()) NoteCloseSignal();
        break;
      case kSourceConsole:
        NoteConsoleWritable(static_cast<std::uint32_t>(tag & 0xFFFFFFFFu));
        break;
      case kSourceExtra:
        if ((tag & 0xFFFFFFFFu) < static_cast<std::uint64_t>(extraSourceCount))
          extraSources[tag & 0xFFFFFFFFu]();
        break;
    }
  }
  return true;
}

void Wake() {
  if (!EnsureStarted() || wakeRaised) return;
  std::uint64_t one = 1;
  if (write(wakeDescriptor, &one, sizeof one) == static_cast<ssize_t>(sizeof one))
    wakeRaised = true;
}

std::uint64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

void ArmTimerAt(std::uint64_t monotonicNanoseconds) {
  if (!EnsureStarted()) return;
  // Armed for this time or sooner already: the expiry comes in time, and one
  // that comes early only asks again. So a timer restarted at every delivery
  // costs no system call until its first, early, expiry.
  if (monotonicNanoseconds == 0 ? timerArmedAt == 0
                                : timerArmedAt != 0 && timerArmedAt <= monotonicNanoseconds) {
    return;
  }
  timerArmedAt = monotonicNanoseconds;
  itimerspec due{};
  if (monotonicNanoseconds != 0) {
    due.it_value.tv_sec = static_cast<time_t>(monotonicNanoseconds / 1000000000u);
    due.it_value.tv_nsec = static_cast<long>(monotonicNanoseconds % 1000000000u);
    // A zero it_value would disarm; a time already past fires at once.
    if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
  }
  timerfd_settime(timerDescriptor, TFD_TIMER_ABSTIME, &due, nullptr);
}

bool AddReadSource(int descriptor, void (*ready)()) {
  if (!EnsureStarted() || extraSourceCount == kExtraSourceLimit) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = Tag(kSourceExtra, static_cast<std::uint32_t>(extraSourceCount));
  if (epoll_ctl(epollDescriptor, EPOLL_CTL_ADD, descriptor, &event) != 0) return false;
  extraSources[extraSourceCount++] = ready;
  return true;
}

bool ApplySocketInterest(int descriptor, SOCKET id, std::uint32_t events, bool want, bool* inSet) {
  if (!EnsureStarted()) return false;
  if (!want) {
    if (*inSet) epoll_ctl(epollDescriptor, EPOLL_CTL_DEL, descriptor, nullptr);
    *inSet = false;
    return true;
  }
  epoll_event event{};
  event.events = events;
  event.data.u64 = Tag(kSourceSocket, id);
  if (epoll_ctl(epollDescriptor, *inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, descriptor, &event) != 0) {
    return false;
  }
  *inSet = true;
  return true;
}

bool WatchConsoleOutput(int descriptor, std::uint32_t index, bool want, bool* inSet) {
  if (!EnsureStarted()) return false;
  if (!want) {
    if (*inSet) epoll_ctl(epollDescriptor, EPOLL_CTL_DEL, descriptor, nullptr);
    *inSet = false;
    return true;
  }
  if (*inSet) return true;
  epoll_event event{};
  event.events = EPOLLOUT;
  event.data.u64 = Tag(kSourceConsole, index);
  if (epoll_ctl(epollDescriptor, EPOLL_CTL_ADD, descriptor, &event) != 0) return false;
  *inSet = true;
  return true;
}

}  // namespace platform::reactor
