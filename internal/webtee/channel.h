// The unbuffered line channel between the two pipe readers and the sender.
//
// A hand-over completes only when the sender has taken the line: each reader
// has one slot, publishes its line there and waits until the sender empties
// it, so each reader holds at most one line and nothing else is queued.
// Waiting spins briefly and then sleeps on a futex, so that a busy stream
// costs no system call per line and an idle one costs no CPU.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fenwarde::webtee {

// One line of output, without its terminator, and the pipe it came from.
struct logLine {
  std::string line;
  const char* pipe = "";  // "stdout" or "stderr"
};

namespace detail {

inline void futexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
inline void futexWake(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
inline void cpuRelax() { __builtin_ia32_pause(); }

}  // namespace detail

// Threads: any number of producers, each with its own index below kSlots,
// and one consumer.
class lineChannel {
 public:
  static constexpr int kSlots = 2;
  // Spin iterations before sleeping; a hand-over in a busy stream takes well
  // under this, a quiet one goes to sleep within a few microseconds.
  static constexpr int kSpin = 400;

  // Blocks until the consumer has taken the line.
  void send(int producer, logLine&& l) {
    slot& s = slots_[producer];
    s.value = std::move(l);
    s.state.store(kFull, std::memory_order_release);
    ring();
    for (int i = 0; i < kSpin; ++i) {
      if (s.state.load(std::memory_order_acquire) == kEmpty) return;
      detail::cpuRelax();
    }
    std::uint32_t expected = kFull;
    if (s.state.compare_exchange_strong(expected, kFullWaiting, std::memory_order_acq_rel)) {
      while (s.state.load(std::memory_order_acquire) == kFullWaiting) detail::futexWait(&s.state, kFullWaiting);
    }
  }

  // Takes the next line; false once the channel is closed (or abandoned) and
  // no line is left.
  bool recv(logLine& out) {
    for (;;) {
      for (int i = 0; i < kSpin; ++i) {
        if (tryTake(out)) return true;
        if (closed_.load(std::memory_order_acquire)) return tryTake(out);
        detail::cpuRelax();
      }
      std::uint32_t bell = bell_.load(std::memory_order_seq_cst);
      consumerSleeping_.store(true, std::memory_order_seq_cst);
      if (tryTake(out)) {
        consumerSleeping_.store(false, std::memory_order_relaxed);
        return true;
      }
      if (closed_.load(std::memory_order_seq_cst)) {
        consumerSleeping_.store(false, std::memory_order_relaxed);
        return tryTake(out);
      }
      detail::futexWait(&bell_, bell);
      consumerSleeping_.store(false, std::memory_order_relaxed);
    }
  }

  // Whether a line is waiting to be taken right now.
  bool ready() const {
    for (const slot& s : slots_) {
      if (s.state.load(std::memory_order_acquire) != kEmpty) return true;
    }
    return false;
  }

  // No more lines will be sent (every producer has finished), or the
  // consumer is to stop taking them.
  void close() {
    closed_.store(true, std::memory_order_seq_cst);
    ring();
  }

 private:
  static constexpr std::uint32_t kEmpty = 0, kFull = 1, kFullWaiting = 2;
  struct alignas(64) slot {
    std::atomic<std::uint32_t> state{kEmpty};
    logLine value;
  };

  bool tryTake(logLine& out) {
    // Alternate the slot looked at first, so that neither pipe starves.
    for (int k = 0; k < kSlots; ++k) {
      slot& s = slots_[(next_ + k) % kSlots];
      if (s.state.load(std::memory_order_acquire) == kEmpty) continue;
      out = std::move(s.value);
      next_ = (next_ + k + 1) % kSlots;
      if (s.state.exchange(kEmpty, std::memory_order_acq_rel) == kFullWaiting) detail::futexWake(&s.state);
      return true;
    }
    return false;
  }

  void ring() {
    bell_.fetch_add(1, std::memory_order_seq_cst);
    if (consumerSleeping_.load(std::memory_order_seq_cst)) detail::futexWake(&bell_);
  }

  slot slots_[kSlots];
  alignas(64) std::atomic<std::uint32_t> bell_{0};
  std::atomic<bool> consumerSleeping_{false};
  std::atomic<bool> closed_{false};
  int next_ = 0;  // consumer only
};

}  // namespace fenwarde::webtee
