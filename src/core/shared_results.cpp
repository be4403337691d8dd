/*
 * Lets concurrent evaluations share one computation per sub-tree id, with all entries guarded by a
 * single mutex. intern maps a form to an index into the entries deque, and declare and finish
 * count an id's readers. For each read, claim decides whether to take a kept result, to compute
 * and then publish, or to compute alone. publish stores or discards the outcome and wakes any
 * waiters. A kept result is dropped once its last declared reader finishes.
 */
#include "core/shared_results.hpp"

#include <algorithm>
#include <chrono>

namespace korva {

// New forms get consecutive ids from 0, and an entry is appended only on insert, so every returned
// id indexes entries_.
std::uint32_t SharedResults::intern(const std::string& form) {
  std::lock_guard lock(mutex_);
  const auto id = static_cast<std::uint32_t>(entries_.size());
  const auto [it, inserted] = ids_.try_emplace(form, id);
  if (inserted) entries_.emplace_back();
  return it->second;
}

void SharedResults::declare(std::span<const std::uint32_t> ids) {
  std::lock_guard lock(mutex_);
  for (std::uint32_t id : ids) ++entries_[id].declared;
}

void SharedResults::finish(std::span<const std::uint32_t> ids) {
  std::lock_guard lock(mutex_);
  for (std::uint32_t id : ids) {
    Entry& e = entries_[id];
    // Only a Ready result is released here. A result published after all of its readers have
    // finished is never kept, because publish checks that it is still wanted.
    if (++e.finished >= e.declared && e.state == State::Ready) drop(e);
  }
}

void SharedResults::drop(Entry& e) {
  stats_.kept_bytes -= e.bytes;
  e.bytes = 0;
  e.result = Panel{};
  e.state = State::Absent;
}

SharedResults::Claim SharedResults::claim(std::uint32_t id, Panel& out, bool (*stop)()) {
  std::unique_lock lock(mutex_);
  Entry& e = entries_[id];
  // Kept only for a second reader still to come.
  if (e.declared < 2 || e.finished >= e.declared) return Claim::Alone;
  for (;;) {
    if (e.state == State::Unkept) return Claim::Alone;
    if (e.state == State::Ready) {
      out = e.result;
      ++stats_.taken;
      return Claim::Take;
    }
    if (e.state == State::Absent) {
      e.state = State::Computing;
      return Claim::Compute;
    }
    // The wait is timed so that stop is polled even without a notification; the loop then rereads
    // the state.
    changed_.wait_for(lock, std::chrono::milliseconds(10));
    if (stop != nullptr && stop()) return Claim::Alone;
  }
}

void SharedResults::publish(std::uint32_t id, const Panel* result) {
  {
    std::lock_guard lock(mutex_);
    Entry& e = entries_[id];
    const std::size_t bytes = result != nullptr ? result->data.size() * sizeof(double) : 0;
    const bool wanted = e.finished < e.declared;
    if (result == nullptr || !wanted) {
      e.state = State::Absent;  // a waiting reader computes it, if one still wants it
    } else if (stats_.kept_bytes + bytes > budget_) {
      e.state = State::Unkept;
    } else {
      e.result = *result;
      e.bytes = bytes;
      e.state = State::Ready;
      ++stats_.computed;
      stats_.kept_bytes += bytes;
      stats_.peak_bytes = std::max(stats_.peak_bytes, stats_.kept_bytes);
    }
  }
  changed_.notify_all();
}

SharedResults::Stats SharedResults::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace korva
