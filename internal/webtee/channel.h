// The unbuffered line channel between the two pipe readers and the sender.
//
// A hand-over completes only when the sender has taken the line: each reader
// publishes its line in a slot of its own and waits until the line has been
// taken, so each reader holds at most one line and nothing else is queued.
//
// The sender's work for a line (building the message and writing it to the
// call) runs under the channel's sender role, which one thread holds at a
// time: the sender thread while it opens and closes the call, and otherwise
// the reader that has just published a line, which then takes every line
// waiting in the slots. A line thus reaches the call without waking another
// thread, and a busy stream costs no system call per line; a reader whose
// line waits for another holder spins briefly and then sleeps on a futex.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fenwarde::webtee {

// One line of output, without its terminator, and the pipe it came from.
struct logLine {
  std::string line;
  const char* pipe = "";  // "stdout" or "stderr"
};

// The sender's work for one line. `more` tells that another line is already
// waiting, so the transport may hold this one back for the next.
class lineSink {
 public:
  virtual ~lineSink() = default;
  virtual void deliver(logLine& l, bool more) = 0;
};

namespace detail {

inline void futexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
inline void futexWakeAll(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}
// A hint to the CPU inside a spin loop; nothing where there is no such hint.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
  asm volatile("yield" ::: "memory");
#endif
}

// A futex word that waiters sleep on until the next ring.
class bell {
 public:
  std::uint32_t current() const { return seq_.load(std::memory_order_seq_cst); }
  void arm() { waiting_.store(true, std::memory_order_seq_cst); }
  void sleep(std::uint32_t seen) {
    futexWait(&seq_, seen);
    waiting_.store(false, std::memory_order_relaxed);
  }
  void disarm() { waiting_.store(false, std::memory_order_relaxed); }
  void ring() {
    if (!waiting_.load(std::memory_order_seq_cst)) return;
    seq_.fetch_add(1, std::memory_order_seq_cst);
    futexWakeAll(&seq_);
  }
  void ringAlways() {
    seq_.fetch_add(1, std::memory_order_seq_cst);
    futexWakeAll(&seq_);
  }

 private:
  std::atomic<std::uint32_t> seq_{0};
  std::atomic<bool> waiting_{false};
};

}  // namespace detail

// Producers: the readers, each with its own index below kSlots. The sink is
// called only by the holder of the sender role, so never concurrently.
class lineChannel {
 public:
  static constexpr int kSlots = 2;
  static constexpr int kSpin = 200;

  explicit lineChannel(lineSink& sink) : sink_(sink) {}

  // Hands the line over and returns once it has been taken; `more` tells
  // that the reader already holds the next line.
  void send(int producer, logLine&& l, bool more) {
    slot& s = slots_[producer];
    s.value = std::move(l);
    s.more = more;
    s.full.store(true, std::memory_order_seq_cst);
    for (;;) {
      if (tryAcquire()) {
        takeWaiting();
        release();
        if (!s.full.load(std::memory_order_seq_cst)) return;
        continue;
      }
      // Another thread holds the role: it takes this line, or hands the role
      // back, and rings either way.
      int i = 0;
      for (; i < kSpin; ++i) {
        if (!s.full.load(std::memory_order_acquire)) return;
        if (!role_.load(std::memory_order_relaxed)) break;
        detail::cpuRelax();
      }
      if (i < kSpin) continue;
      std::uint32_t seen = s.bell.current();
      s.bell.arm();
      if (!s.full.load(std::memory_order_seq_cst)) {
        s.bell.disarm();
        return;
      }
      if (!role_.load(std::memory_order_seq_cst)) {
        s.bell.disarm();
        continue;
      }
      s.bell.sleep(seen);
    }
  }

  // For the sender thread, which takes the role before any reader runs and
  // at the end, once every reader has finished.
  void acquire() {
    while (!tryAcquire()) sched_yield();
  }
  void release() {
    role_.store(false, std::memory_order_seq_cst);
    // A reader may have published while the role was held and gone to sleep.
    for (slot& s : slots_) {
      if (s.full.load(std::memory_order_seq_cst)) s.bell.ring();
    }
  }
  // With the role held: the sender's work for every line waiting now.
  void takeWaiting() {
    for (int k = 0; k < kSlots; ++k) {
      slot& s = slots_[k];
      if (!s.full.load(std::memory_order_acquire)) continue;
      logLine l = std::move(s.value);
      bool more = s.more || slots_[(k + 1) % kSlots].full.load(std::memory_order_relaxed);
      s.full.store(false, std::memory_order_seq_cst);
      s.bell.ring();
      sink_.deliver(l, more);
    }
  }

  // Every producer has finished, or the run is being abandoned.
  void close() {
    closed_.store(true, std::memory_order_seq_cst);
    closedBell_.ringAlways();
  }
  // For the sender thread: sleeps until close().
  void waitClosed() {
    for (;;) {
      std::uint32_t seen = closedBell_.current();
      closedBell_.arm();
      if (closed_.load(std::memory_order_seq_cst)) {
        closedBell_.disarm();
        return;
      }
      closedBell_.sleep(seen);
    }
  }

 private:
  bool tryAcquire() {
    return !role_.load(std::memory_order_relaxed) && !role_.exchange(true, std::memory_order_seq_cst);
  }

  struct alignas(64) slot {
    std::atomic<bool> full{false};
    detail::bell bell;
    bool more = false;
    logLine value;
  };

  lineSink& sink_;
  slot slots_[kSlots];
  alignas(64) std::atomic<bool> role_{false};
  std::atomic<bool> closed_{false};
  detail::bell closedBell_;
};

}  // namespace fenwarde::webtee
