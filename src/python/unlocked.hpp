// Engine work with the interpreter lock released, and Ctrl-C while it runs.
//
// unlocked(work) releases the lock, runs `work` (which must not touch any Python object)
// inside an InterruptScope and takes the lock back. On the main thread the scope's poll
// takes the lock for a moment every few milliseconds of work and runs the pending signal
// handlers; when one raises (KeyboardInterrupt on Ctrl-C), the work stops at its next
// check and the handler's exception is raised once the lock is back. Other threads never
// run signal handlers, so their work is not polled.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "core/interrupt.hpp"
#include "python/ref.hpp"

namespace korva::py {

// Records the main thread; called once at module start.
bool init_unlocked();

namespace detail {

// Holds the lock released for its lifetime.
class ReleasedLock {
 public:
  ReleasedLock() : state_(PyEval_SaveThread()) {}
  ~ReleasedLock() { PyEval_RestoreThread(state_); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  PyThreadState* state_;
};

// The signal check of one unlocked call and the exception a handler raised.
class SignalWatch {
 public:
  SignalWatch();
  InterruptScope::Poll poll() const;
  // Raises the handler's exception when there was one.
  bool reraise();

 private:
  static bool check(void* self);
  bool main_thread_;
  Ref raised_;
};

}  // namespace detail

// The result of `work()`, or the exception a signal handler raised while it ran.
template <typename Work>
PyResult<std::invoke_result_t<Work&>> unlocked(Work&& work) {
  detail::SignalWatch watch;
  std::optional<std::invoke_result_t<Work&>> out;
  {
    detail::ReleasedLock lock;
    InterruptScope scope(watch.poll(), &watch);
    out.emplace(work());
  }
  if (watch.reraise()) return raised();
  return std::move(*out);
}

}  // namespace korva::py
