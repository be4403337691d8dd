/*
 * Keeps a per-thread chain of open InterruptScopes: each constructor makes itself the thread's
 * current scope over the previous one and its destructor restores it, so scopes on a thread must
 * close in reverse order of opening, while borrow swaps in another thread's scope for worker
 * threads.
 */
#include "core/interrupt.hpp"

namespace korva {

namespace {

thread_local InterruptScope* t_current = nullptr;

}  // namespace

InterruptScope::InterruptScope(Poll poll, void* context)
    : poll_(poll),
      context_(context),
      next_poll_(std::chrono::steady_clock::now() + kPollInterval),
      outer_(t_current),
      owner_(std::this_thread::get_id()) {
  t_current = this;
}

InterruptScope::~InterruptScope() {
  t_current = outer_;
}

InterruptScope* InterruptScope::current() {
  return t_current;
}

InterruptScope* InterruptScope::borrow(InterruptScope* scope) {
  InterruptScope* previous = t_current;
  t_current = scope;
  return previous;
}

bool InterruptScope::check() {
  if (stopped()) return true;
  // Borrowing threads and scopes without a poll function see only the flag; polling stays on the
  // owner thread.
  if (poll_ == nullptr || std::this_thread::get_id() != owner_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_poll_) return false;
  if (poll_(context_)) {
    stop();
    return true;
  }
  // Measured after the poll, which may have waited for the front end.
  next_poll_ = std::chrono::steady_clock::now() + kPollInterval;
  return false;
}

}  // namespace korva
