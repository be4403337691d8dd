// Results shared between the evaluations of many strategies over one context: the
// combinations of a parameter sweep have sub-trees in common (the pct_change(close, 60) of
// every combination with lookback 60), which are evaluated once and read by the others.
//
// Sub-trees are named by their canonical form across evaluations (a global id). Before
// the work starts, every evaluation declares the ids of its tree (declare); a result is
// kept only for an id that two or more evaluations declared, only while the bytes kept
// stay within the budget, and only until every evaluation that declared it has finished
// (finish). An evaluation that finds an id being computed by another waits for it, so
// each shared result is computed once; if the computing evaluation fails or is
// interrupted, a waiting one computes it itself. All of it is safe from any number of
// threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "core/panel.hpp"

namespace korva {

class SharedResults {
 public:
  explicit SharedResults(std::size_t budget_bytes) : budget_(budget_bytes) {}
  SharedResults(const SharedResults&) = delete;
  SharedResults& operator=(const SharedResults&) = delete;

  // The global id of a canonical form: the same form always gets the same id.
  std::uint32_t intern(const std::string& form);

  // One evaluation will read these ids (each listed once).
  void declare(std::span<const std::uint32_t> ids);
  // That evaluation is over: its declared reads are done.
  void finish(std::span<const std::uint32_t> ids);

  // What an evaluation does with an id it is about to compute.
  enum class Claim {
    Take,     // a kept result is returned
    Compute,  // compute it and publish() the outcome
    Alone,    // not shared (or waiting was interrupted): compute it, publish nothing
  };
  // The kept result of `id` goes to `out` with Take. An id being computed elsewhere is
  // waited for (checking `stop` every few milliseconds; true gives up with Alone).
  Claim claim(std::uint32_t id, Panel& out, bool (*stop)());
  // The outcome of a Compute claim: the result, or null when the computation failed.
  void publish(std::uint32_t id, const Panel* result);

  struct Stats {
    std::size_t computed = 0;    // results published and kept
    std::size_t taken = 0;       // reads served from a kept result
    std::size_t kept_bytes = 0;  // bytes kept now
    std::size_t peak_bytes = 0;  // most bytes kept at once
  };
  Stats stats() const;

 private:
  // Unkept: published over the budget; every later reader computes it alone.
  enum class State : std::uint8_t { Absent, Computing, Ready, Unkept };
  struct Entry {
    std::uint32_t declared = 0;
    std::uint32_t finished = 0;
    State state = State::Absent;
    Panel result;
    std::size_t bytes = 0;
  };
  void drop(Entry& e);

  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::deque<Entry> entries_;  // stable references while a claim waits
  Stats stats_;
};

}  // namespace korva
