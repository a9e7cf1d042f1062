// A fault seam: tests make a wrapped call fail on demand with an errno value,
// the next time or from the `skip`+1-th call on, once or every time. Outside
// tests nothing is ever armed, and a check costs one atomic load.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace harbrine::platform {

// `Op` is an enumeration of `N` operations numbered from 0.
template <class Op, size_t N>
class FaultSeam {
 public:
  // The `skip`+1-th call of `op` from now fails with `err` (then the fault is
  // cleared), or every call from then on when `sticky`.
  void inject(Op op, int err, int skip = 0, bool sticky = false) {
    std::lock_guard<std::mutex> guard(mutex_);
    faults_[index(op)] = Fault{err, skip, sticky, true};
    any_armed_.store(true, std::memory_order_release);
  }

  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    faults_.fill(Fault{});
    any_armed_.store(false, std::memory_order_release);
  }

  // The errno value of a fault that this call of `op` consumes, or 0.
  int fires(Op op) {
    if (!any_armed_.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> guard(mutex_);
    Fault& f = faults_[index(op)];
    if (!f.armed) return 0;
    if (f.skip > 0) {
      --f.skip;
      return 0;
    }
    if (!f.sticky) f.armed = false;
    return f.err;
  }

 private:
  struct Fault {
    int err = 0;
    int skip = 0;
    bool sticky = false;
    bool armed = false;
  };

  static size_t index(Op op) { return static_cast<size_t>(op); }

  std::mutex mutex_;
  std::array<Fault, N> faults_{};
  std::atomic<bool> any_armed_{false};
};

}  // namespace harbrine::platform
