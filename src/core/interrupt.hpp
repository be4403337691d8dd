// Cooperative interruption of long engine work.
//
// A front end that can be interrupted (the Python module, on Ctrl-C) opens an
// InterruptScope on the thread that runs an engine call. Long loops call interrupted()
// between blocks of work of at most a few milliseconds; it reads one flag and, at most
// every kPollInterval, asks the scope's poll function whether to stop. Once a scope is
// stopped it stays stopped: every loop ends early, its partial result is dropped, and the
// evaluation returns the Interrupted error. Without an open scope interrupted() is false.
// The pool's worker threads borrow the caller's scope while they run its chunks: they see
// its flag, and only the scope's own thread polls.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace korva {

class InterruptScope {
 public:
  // Asked now and then on the scope's thread; true means stop.
  using Poll = bool (*)(void* context);
  static constexpr std::chrono::milliseconds kPollInterval{20};

  explicit InterruptScope(Poll poll = nullptr, void* context = nullptr);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Stops the work of this scope; safe from any thread.
  void stop() { stopped_.store(true, std::memory_order_relaxed); }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // The scope open on this thread, or null.
  static InterruptScope* current();
  // Makes `scope` (another thread's, or null) this thread's current scope; returns the
  // previous one, to be borrowed back when the work is done.
  static InterruptScope* borrow(InterruptScope* scope);

  // The check behind interrupted(): the flag, then the poll function when it is due.
  bool check();

 private:
  std::atomic<bool> stopped_{false};
  Poll poll_;
  void* context_;
  std::chrono::steady_clock::time_point next_poll_;
  InterruptScope* outer_;
  std::thread::id owner_;
};

// Whether the work of the scope open on this thread should stop.
inline bool interrupted() {
  InterruptScope* scope = InterruptScope::current();
  return scope != nullptr && scope->check();
}

}  // namespace korva
