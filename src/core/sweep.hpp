// A parameter sweep: many backtests over one market, run side by side on threads of their
// own, with the sub-trees the strategies have in common evaluated once (SharedResults).
//
// Combinations are handed to the workers in their order, so that neighbours, which share
// the most, run together and a shared result is dropped soon after its last reader. The
// caller collects finished combinations with wait(), as they come, and can stop the sweep
// at any time: running combinations are interrupted within a few milliseconds of work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindle/expr.hpp"
#include "core/backtest.hpp"
#include "core/config.hpp"
#include "core/market.hpp"
#include "core/shared_results.hpp"
#include "core/strategy.hpp"

namespace korva {

struct SweepJob {
  brindle::Expr strategy;
  BacktestConfig config;
};

struct SweepOptions {
  // Combinations run at once (at least 1). With more than one, each runs its kernels on
  // its own thread; with one, the kernels use the thread pool.
  std::size_t threads = 1;
  // Bytes of shared results kept at once.
  std::size_t cache_bytes = 0;
  // What a finished combination keeps besides its report (without them its weight panel
  // and its trade list are dropped; the report's metrics are computed before).
  bool keep_weights = false;
  bool keep_trades = false;
};

// A finished combination: its index and its outcome or the engine's error.
struct SweepDone {
  std::size_t index = 0;
  Result<BacktestOutcome> outcome;
};

class Sweep {
 public:
  // Starts the workers at once.
  Sweep(std::shared_ptr<const Market> market, std::vector<SweepJob> jobs, std::string price_key,
        SweepOptions options);
  // Stops and joins the workers.
  ~Sweep();
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

  // The combinations finished since the last call, in the order they finished; waits up to
  // `timeout` for one when there is none yet, and returns early (maybe with none) when the
  // InterruptScope of the calling thread is stopped.
  std::vector<SweepDone> wait(std::chrono::milliseconds timeout);
  // Whether every combination that will run has been handed out by wait().
  bool finished() const;
  // No combination starts any more; running ones finish.
  void hold();
  // No combination starts any more and running ones are interrupted.
  void cancel();
  // Waits for the workers to stop (after hold, cancel, or the last combination).
  void join();

  std::size_t size() const { return jobs_.size(); }
  SharedResults::Stats cache_stats() const { return shared_.stats(); }
  // The most combinations that were running at one time.
  std::size_t most_running() const { return most_running_.load(); }

 private:
  void work();
  static bool cancelled(void* self);

  std::shared_ptr<const Market> market_;
  std::vector<SweepJob> jobs_;
  std::vector<std::vector<std::uint32_t>> shared_ids_;
  std::string price_key_;
  SweepOptions options_;
  SharedResults shared_;
  // price_facts of the price panel, worked out by the first combination to need them.
  std::once_flag facts_once_;
  std::optional<PriceFacts> facts_;

  std::atomic<std::size_t> next_{0};
  std::atomic<bool> holding_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<std::size_t> running_{0};
  std::atomic<std::size_t> most_running_{0};

  mutable std::mutex mutex_;
  std::condition_variable done_changed_;
  std::vector<SweepDone> done_;  // finished, not yet handed out
  std::size_t running_workers_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace korva
