#include "os/ring.h"

#include <linux/io_uring.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>

#include "wire/fd.h"

namespace platform::ring {

namespace {

// A sleep has a handover and a poll or a receive in flight at most, and a cancel besides.
constexpr unsigned kEntries = 4;
constexpr uint64_t kHandoverTag = 1;
constexpr uint64_t kCancelTag = 2;

// One shared mapping of the ring's, unmapped when it goes.
class Mapping {
 public:
  Mapping(int fd, size_t size, off_t offset) : size_(size) {
    void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, offset);
    base_ = at == MAP_FAILED ? nullptr : static_cast<char*>(at);
  }
  ~Mapping() {
    if (base_) ::munmap(base_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  explicit operator bool() const { return base_ != nullptr; }
  template <typename T>
  T* At(uint32_t offset) const {
    return reinterpret_cast<T*>(base_ + offset);
  }

 private:
  char* base_;
  size_t size_;
};

class Ring {
 public:
  // nullptr, errno kept, where the kernel gives no ring that can wait with a signal mask.
  static std::unique_ptr<Ring> Make() {
    wire::ErrnoKeeper keep;
    io_uring_params params{};
    // Completions are run only while this thread waits in the ring: nothing interrupts
    // the server's other work when bytes come. A kernel before 6.1 refuses the flag
    // and waits in ppoll: it is also where a send cut short might not count what went.
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    const int fd = static_cast<int>(::syscall(__NR_io_uring_setup, kEntries, &params));
    if (fd < 0) return nullptr;
    wire::UniqueFd held(fd);
    if ((params.features & IORING_FEAT_EXT_ARG) == 0) return nullptr;
    std::unique_ptr<Ring> ring(new Ring(std::move(held), params));
    if (!ring->sq_ || !ring->cq_ || !ring->sqes_) return nullptr;
    return ring;
  }

  ~Ring() {
    if (armed_.fd >= 0) Disarm();
  }

  int Sleep(int fd, short events, Handover* handover, Intake* intake, const timespec* timeout,
            const sigset_t* open, short& revents) {
    entered_ns_ = MonotonicNow();
    // A handover that is not taken whole must end the sleep, which only what waits
    // linked behind it does; so does a poll for other events or on another descriptor.
    if (armed_.fd >= 0 && (handover || intake || armed_.fd != fd || armed_.events != events)) Disarm();
    if (handover) QueueHandover(fd, *handover);
    const uint64_t waited = QueueWait(fd, events, intake);
    const unsigned expected = handover ? 2 : 1;

    __kernel_timespec wait{};
    if (timeout) wait = {timeout->tv_sec, timeout->tv_nsec};
    io_uring_getevents_arg arg{};
    arg.sigmask = reinterpret_cast<uintptr_t>(open);
    arg.sigmask_sz = _NSIG / 8;
    arg.ts = timeout ? reinterpret_cast<uintptr_t>(&wait) : 0;
    if (Enter(expected, &arg) < 0 && errno != ETIME && errno != EINTR) {
      armed_ = {};  // the ring goes, and what it had in flight with it
      return -1;
    }

    int result = 0;
    bool ended = false;
    Reap([&](uint64_t tag, int tag_result) {
      if (tag == kHandoverTag && handover) {
        handover->result = tag_result >= 0 ? tag_result : -1;
        handover->error = tag_result >= 0 ? 0 : -tag_result;
        handover->done = true;
      } else if (tag == waited) {
        ended = true;
        result = tag_result;
      }
    });
    if (!ended && intake) {
      // A receive never outlives the sleep, as its buffer is the caller's: cancelled,
      // and what it took before the cancel reached it is taken.
      result = Cancel(waited);
      ended = result != -ECANCELED;
    }
    if (!ended) {
      errno = timeout && Expired(*timeout) ? ETIME : EINTR;
      return errno == ETIME ? 0 : -1;
    }
    if (!intake) armed_ = {};
    // What was cancelled with the handover that went short, or a poll that failed,
    // gives the events back, for the call that follows to find out.
    revents = !intake && result > 0 ? static_cast<short>(result) : events;
    if (intake && result != -ECANCELED) {
      intake->result = result >= 0 ? result : -1;
      intake->error = result >= 0 ? 0 : -result;
      intake->done = true;
    }
    return 1;
  }

  // Cancels the armed poll and waits for its end, signals shut out: it ends at once.
  void Disarm() {
    Cancel(armed_.tag);
    armed_ = {};
  }

  // Cancels what waits under tag and waits for its end: its result, -ECANCELED when the
  // cancel came first.
  int Cancel(uint64_t tag) {
    wire::ErrnoKeeper keep;
    io_uring_sqe& sqe = Next(kCancelTag);
    sqe.opcode = IORING_OP_ASYNC_CANCEL;
    sqe.addr = tag;
    int result = -ECANCELED;
    bool ended = false;
    for (int tries = 0; !ended && tries < 100; ++tries) {
      if (Enter(1, nullptr) < 0 && errno != EINTR) break;
      Reap([&](uint64_t reaped, int reaped_result) {
        if (reaped != tag) return;
        ended = true;
        result = reaped_result;
      });
    }
    return result;
  }

  int ArmedFd() const { return armed_.fd; }

 private:
  struct Armed {
    int fd = -1;
    short events = 0;
    uint64_t tag = 0;
  };

  Ring(wire::UniqueFd fd, const io_uring_params& params)
      : fd_(std::move(fd)),
        sq_(fd_.Get(), params.sq_off.array + params.sq_entries * sizeof(uint32_t), IORING_OFF_SQ_RING),
        cq_(fd_.Get(), params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe), IORING_OFF_CQ_RING),
        sqes_(fd_.Get(), params.sq_entries * sizeof(io_uring_sqe), IORING_OFF_SQES),
        params_(params) {}

  void QueueHandover(int fd, const Handover& handover) {
    io_uring_sqe& sqe = Next(kHandoverTag);
    sqe.fd = fd;
    sqe.addr = reinterpret_cast<uintptr_t>(handover.bytes);
    sqe.len = static_cast<uint32_t>(handover.count);
    if (handover.kind == Handover::Kind::kSend) {
      // A send that takes less than all fails, and with it what is linked behind it;
      // its result still counts what went.
      sqe.opcode = IORING_OP_SEND;
      sqe.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL | MSG_WAITALL;
    } else {
      sqe.opcode = IORING_OP_WRITE;  // a short write fails the link likewise
      sqe.off = UINT64_MAX;          // at the descriptor's position: a tty has none
    }
    sqe.flags = IOSQE_IO_LINK;
  }

  // The receive into intake, or the poll for events unless one is armed: its tag.
  uint64_t QueueWait(int fd, short events, Intake* intake) {
    if (intake) {
      // A socket's receive is the wait itself. It polls first: the answer to what was
      // just sent has not come yet.
      io_uring_sqe& sqe = Next(++last_tag_);
      sqe.opcode = IORING_OP_RECV;
      sqe.fd = fd;
      sqe.addr = reinterpret_cast<uintptr_t>(intake->bytes);
      sqe.len = static_cast<uint32_t>(intake->count);
      sqe.ioprio = IORING_RECVSEND_POLL_FIRST;
      return last_tag_;
    }
    if (armed_.fd < 0) {
      armed_ = {fd, events, ++last_tag_};
      io_uring_sqe& sqe = Next(armed_.tag);
      sqe.opcode = IORING_OP_POLL_ADD;
      sqe.fd = fd;
      sqe.poll32_events = static_cast<uint16_t>(events);
    }
    return armed_.tag;
  }

  io_uring_sqe& Next(uint64_t tag) {
    uint32_t* tail = sq_.At<uint32_t>(params_.sq_off.tail);
    const uint32_t index = *tail & *sq_.At<uint32_t>(params_.sq_off.ring_mask);
    sq_.At<uint32_t>(params_.sq_off.array)[index] = index;
    io_uring_sqe& sqe = sqes_.At<io_uring_sqe>(0)[index];
    std::memset(&sqe, 0, sizeof sqe);
    sqe.user_data = tag;
    __atomic_store_n(tail, *tail + 1, __ATOMIC_RELEASE);
    ++to_submit_;
    return sqe;
  }

  // Submits what is queued and waits for min_complete completions; the wait's own
  // end (ETIME, EINTR) shows only when nothing was submitted.
  int Enter(unsigned min_complete, const io_uring_getevents_arg* arg) {
    unsigned flags = IORING_ENTER_GETEVENTS;
    const void* extra = nullptr;
    size_t extra_size = 0;
    if (arg) {
      flags |= IORING_ENTER_EXT_ARG;
      extra = arg;
      extra_size = sizeof *arg;
    }
    const long result = ::syscall(__NR_io_uring_enter, fd_.Get(), to_submit_, min_complete, flags, extra, extra_size);
    if (result > 0) to_submit_ -= static_cast<unsigned>(result);
    return static_cast<int>(result);
  }

  template <typename OnCompletion>
  void Reap(OnCompletion on_completion) {
    uint32_t* head = cq_.At<uint32_t>(params_.cq_off.head);
    const uint32_t mask = *cq_.At<uint32_t>(params_.cq_off.ring_mask);
    const io_uring_cqe* cqes = cq_.At<io_uring_cqe>(params_.cq_off.cqes);
    uint32_t at = *head;
    for (const uint32_t tail = __atomic_load_n(cq_.At<uint32_t>(params_.cq_off.tail), __ATOMIC_ACQUIRE);
         at != tail; ++at) {
      on_completion(cqes[at & mask].user_data, cqes[at & mask].res);
    }
    __atomic_store_n(head, at, __ATOMIC_RELEASE);
  }

  // Whether a relative timeout just spent is over; the ring says ETIME only when it
  // submitted nothing.
  bool Expired(const timespec& timeout) const {
    return MonotonicNow() - entered_ns_ >= static_cast<int64_t>(timeout.tv_sec) * 1000000000 + timeout.tv_nsec;
  }

  wire::UniqueFd fd_;
  Mapping sq_, cq_, sqes_;
  io_uring_params params_;
  unsigned to_submit_ = 0;
  uint64_t last_tag_ = kCancelTag;
  Armed armed_;
  int64_t entered_ns_ = 0;
};

struct ThreadRing {
  std::unique_ptr<Ring> ring;
  bool tried = false;
  bool refused = false;
};
thread_local ThreadRing this_thread;

}  // namespace

bool Usable() {
  if (!this_thread.tried && !this_thread.refused) {
    this_thread.tried = true;
    this_thread.ring = Ring::Make();
  }
  return this_thread.ring != nullptr;
}

int Sleep(int fd, short events, Handover* handover, Intake* intake, const timespec* timeout, const sigset_t* open,
          short& revents) {
  const int result = this_thread.ring->Sleep(fd, events, handover, intake, timeout, open, revents);
  if (result < 0 && errno != EINTR) {
    // The ring failed in a way a sleep never should: this thread sleeps in ppoll from now.
    this_thread.ring.reset();
    errno = EINTR;
  }
  return result;
}

void Disarm(int fd) {
  if (this_thread.ring && this_thread.ring->ArmedFd() == fd && fd >= 0) this_thread.ring->Disarm();
}

void Refuse(bool refused) {
  this_thread.refused = refused;
  this_thread.tried = false;
  this_thread.ring.reset();
}

}  // namespace platform::ring
