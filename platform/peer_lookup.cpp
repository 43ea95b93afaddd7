// The peer look-up pool: fixed slots shared by the loop and a few workers
// under one mutex, an eventfd that tells the loop of answers, a timerfd for
// the time limit.
#include "platform/peer_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "platform/reactor.h"
#include "platform/text.h"

namespace platform::peer_lookup {
namespace {

// Every waiting look-up has a slot, and so has each one given up on while
// its worker is still in getnameinfo (at most one a worker).
constexpr int kSlotCount = kWaitingLimit + kWorkers;
// The longest name getnameinfo gives (NI_MAXHOST), terminator included.
constexpr std::size_t kNameCapacity = 1025;

enum class State {
  kFree,
  kQueued,     // waits for a worker
  kRunning,    // a worker is in getnameinfo for it
  kAnswered,   // the worker is done; the loop has not seen it yet
  kDelivered,  // NotePeerNamed told the socket; the name waits for TakeName
};

struct Slot {
  State state = State::kFree;
  bool abandoned = false;  // running, but nobody waits for it: the answer is dropped
  SOCKET id = 0;
  DWORD address = 0;        // network byte order
  std::uint64_t order = 0;  // the number of its Submit: workers take the oldest
  std::uint64_t deadline = 0;
  bool found = false;
};

struct Pool {
  std::mutex mutex;
  std::condition_variable work;
  Slot slots[kSlotCount];
  // The names, apart from the slots: the loop scans the slots at every
  // look-up, and those few lines stay in its cache.
  char names[kSlotCount][kNameCapacity] = {};
  std::uint64_t submitted = 0;
  int waiting = 0;  // slots that count toward kWaitingLimit
  int workers = 0;
  std::uint64_t timerDue = 0;  // the deadline the timer is armed for, 0 none
  int answerDescriptor = -1;
  int timerDescriptor = -1;
  // The answer descriptor has been written and the loop has not collected
  // yet: further answers need no write of their own (one wake-up a batch).
  bool answerSignalled = false;
  bool watched = false;  // both descriptors are in the loop's epoll set
};

// Made once and never destroyed (see the header). A forked child makes a
// fresh one: a worker of the parent may have held the mutex at the fork, and
// none of them lives on in the child.
Pool* pool = nullptr;

void MakeDescriptors(Pool& p) {
  if (p.answerDescriptor < 0) p.answerDescriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (p.timerDescriptor < 0)
    p.timerDescriptor = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
}

// The parent's pool, kept reachable in a child (never destroyed either).
Pool* parentPool = nullptr;

void ForgetInChild() {
  Pool* parent = pool;
  parentPool = parent;
  pool = new Pool;
  if (parent == nullptr) return;
  // The parent's descriptors would be shared with it: the child's are its own.
  if (parent->answerDescriptor >= 0) ::close(parent->answerDescriptor);
  if (parent->timerDescriptor >= 0) ::close(parent->timerDescriptor);
  MakeDescriptors(*pool);
}

Pool& ThePool() {
  if (pool == nullptr) {
    pool = new Pool;
    pthread_atfork(nullptr, nullptr, ForgetInChild);
  }
  return *pool;
}

void Drain(int descriptor) {
  std::uint64_t count;
  while (::read(descriptor, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
  }
}

// The system's resolver, as gethostbyaddr would ask it, but thread-safe.
bool Resolve(DWORD networkAddress, char* name) {
  ::sockaddr_in system{};
  system.sin_family = AF_INET;
  system.sin_addr.s_addr = networkAddress;
  return getnameinfo(reinterpret_cast<::sockaddr*>(&system), sizeof system, name, kNameCapacity,
                     nullptr, 0, NI_NAMEREQD) == 0;
}

Slot* Oldest(Pool& p, State state) {
  Slot* oldest = nullptr;
  for (Slot& slot : p.slots) {
    if (slot.state == state && (oldest == nullptr || slot.order < oldest->order)) oldest = &slot;
  }
  return oldest;
}

void* Work(void* argument) {
  Pool& p = *static_cast<Pool*>(argument);
  char name[kNameCapacity];
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    Slot* slot = Oldest(p, State::kQueued);
    if (slot == nullptr) {
      p.work.wait(lock);
      continue;
    }
    slot->state = State::kRunning;
    const DWORD address = slot->address;
    lock.unlock();
    name[0] = '\0';
    const bool found = Resolve(address, name);
    lock.lock();
    if (slot->abandoned) {
      *slot = Slot{};
      continue;
    }
    slot->found = found;
    CopyText(p.names[slot - p.slots], kNameCapacity, found ? name : "");
    slot->state = State::kAnswered;
    if (!p.answerSignalled) {
      p.answerSignalled = true;
      const std::uint64_t one = 1;
      if (::write(p.answerDescriptor, &one, sizeof one) < 0) {
        // The counter cannot overflow at one a batch; nothing else can fail.
      }
    }
  }
}

// Workers block every signal: the loop reads the close signals from its
// signalfd, which only works while no thread takes them.
bool StartWorkers(Pool& p) {
  if (p.workers == kWorkers) return true;
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  while (p.workers < kWorkers) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Work, &p) != 0) break;
    pthread_detach(thread);
    ++p.workers;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return p.workers > 0;
}

// Arms the timer for the earliest deadline still waited for. Under the lock.
void ArmTimer(Pool& p) {
  std::uint64_t earliest = 0;
  for (const Slot& slot : p.slots) {
    const bool pending =
        slot.state == State::kQueued || (slot.state == State::kRunning && !slot.abandoned);
    if (pending && (earliest == 0 || slot.deadline < earliest)) earliest = slot.deadline;
  }
  if (earliest == p.timerDue) return;
  itimerspec due{};
  due.it_value.tv_sec = static_cast<time_t>(earliest / 1000000000u);
  due.it_value.tv_nsec = static_cast<long>(earliest % 1000000000u);
  timerfd_settime(p.timerDescriptor, TFD_TIMER_ABSTIME, &due, nullptr);
  p.timerDue = earliest;
}

// Loop thread: answers that came in.
void CollectAnswers() {
  Pool& p = ThePool();
  Drain(p.answerDescriptor);
  SOCKET named[kSlotCount];
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.answerSignalled = false;
    for (Slot& slot : p.slots) {
      if (slot.state != State::kAnswered) continue;
      slot.state = State::kDelivered;
      named[count++] = slot.id;
    }
    // The timer stays armed for a deadline that may have been met: it then
    // finds nothing due and arms itself for the next one.
  }
  // Outside the lock: the socket layer may call back (Forget).
  for (int i = 0; i < count; ++i) NotePeerNamed(named[i]);
}

// Loop thread: look-ups past their time limit count as not found.
void ExpireLookups() {
  Pool& p = ThePool();
  Drain(p.timerDescriptor);
  const std::uint64_t now = reactor::MonotonicNanoseconds();
  SOCKET expired[kSlotCount];
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.timerDue = 0;
    for (Slot& slot : p.slots) {
      const bool pending =
          slot.state == State::kQueued || (slot.state == State::kRunning && !slot.abandoned);
      if (!pending || slot.deadline > now) continue;
      expired[count++] = slot.id;
      --p.waiting;
      if (slot.state == State::kQueued) {
        slot = Slot{};
      } else {
        slot.abandoned = true;  // its worker frees it
      }
    }
    ArmTimer(p);
  }
  for (int i = 0; i < count; ++i) NotePeerNamed(expired[i]);
}

bool Watch(Pool& p) {
  if (p.watched) return true;
  if (p.answerDescriptor < 0 || p.timerDescriptor < 0) return false;
  p.watched = reactor::AddReadSource(p.answerDescriptor, CollectAnswers) &&
              reactor::AddReadSource(p.timerDescriptor, ExpireLookups);
  return p.watched;
}

Slot* FindSlot(Pool& p, SOCKET id) {
  for (Slot& slot : p.slots) {
    if (slot.state != State::kFree && !slot.abandoned && slot.id == id) return &slot;
  }
  return nullptr;
}

}  // namespace

void PrepareDescriptors() { MakeDescriptors(ThePool()); }

bool Submit(SOCKET id, DWORD networkAddress) {
  Pool& p = ThePool();
  MakeDescriptors(p);
  if (!Watch(p)) return false;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.waiting >= kWaitingLimit || !StartWorkers(p)) return false;
    Slot* slot = Oldest(p, State::kFree);
    if (slot == nullptr) return false;  // cannot be: see kSlotCount
    *slot = Slot{};
    slot->state = State::kQueued;
    slot->id = id;
    slot->address = networkAddress;
    slot->order = ++p.submitted;
    slot->deadline = reactor::MonotonicNanoseconds() + kTimeLimitNanoseconds;
    ++p.waiting;
    if (p.timerDue == 0) ArmTimer(p);
  }
  p.work.notify_one();
  return true;
}

bool TakeName(SOCKET id, char* name, std::size_t capacity) {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> lock(p.mutex);
  Slot* slot = FindSlot(p, id);
  if (slot == nullptr || slot->state != State::kDelivered) return false;
  const bool found = slot->found;
  CopyText(name, capacity, p.names[slot - p.slots]);
  *slot = Slot{};
  --p.waiting;
  return found;
}

void Forget(SOCKET id) {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> lock(p.mutex);
  Slot* slot = FindSlot(p, id);
  if (slot == nullptr) return;
  --p.waiting;
  if (slot->state == State::kRunning) {
    slot->abandoned = true;
  } else {
    *slot = Slot{};
  }
}

}  // namespace platform::peer_lookup
