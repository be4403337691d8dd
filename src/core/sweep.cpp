/*
 * Runs the backtests of a sweep on a fixed set of worker threads, each taking the next job index
 * from an atomic counter until the jobs run out or the sweep is held or cancelled. The constructor
 * declares to the shared results every sub-tree each job reads, so every reader is counted before
 * any worker starts. Finished outcomes are queued under the mutex and handed to the caller by
 * wait(). The destructor cancels and joins, so no worker outlives the Sweep it points into.
 */
#include "core/sweep.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"

namespace korva {

namespace {
// Combinations from which a sweep copies the prices symbol by symbol (see PriceFacts).
constexpr std::size_t kTransposeFrom = 4;
}  // namespace

Sweep::Sweep(std::shared_ptr<const Market> market, std::vector<SweepJob> jobs,
             std::string price_key, SweepOptions options)
    : market_(std::move(market)),
      jobs_(std::move(jobs)),
      price_key_(std::move(price_key)),
      options_(options),
      shared_(options.cache_bytes) {
  // Every combination declares the sub-trees it will read.
  shared_ids_.reserve(jobs_.size());
  for (const SweepJob& job : jobs_) {
    const Evaluator ev(job.strategy, market_->context(), &shared_);
    shared_ids_.push_back(ev.shared_ids());
    shared_.declare(shared_ids_.back());
  }
  // Between 1 and the job count: 8 threads for 3 jobs start 3 workers, and 0 jobs still start one,
  // which finds nothing to do and exits.
  const std::size_t threads =
      std::max<std::size_t>(1, std::min(options_.threads, std::max<std::size_t>(jobs_.size(), 1)));
  running_workers_ = threads;
  workers_.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
}

Sweep::~Sweep() {
  cancel();
  join();
}

bool Sweep::cancelled(void* self) {
  return static_cast<Sweep*>(self)->cancelled_.load(std::memory_order_relaxed);
}

void Sweep::work() {
  std::optional<SerialScope> serial;
  // With several combinations at once, each worker keeps its kernels on its own thread instead of
  // contending for the pool.
  if (options_.threads > 1) serial.emplace();
  // Work running on this thread sees cancel() through this scope's callback.
  InterruptScope scope(&Sweep::cancelled, this);
  for (;;) {
    if (holding_.load() || cancelled_.load()) break;
    const std::size_t i = next_.fetch_add(1);
    if (i >= jobs_.size()) break;
    const SweepJob& job = jobs_[i];
    const std::size_t now_running = running_.fetch_add(1) + 1;
    std::size_t most = most_running_.load();
    while (now_running > most && !most_running_.compare_exchange_weak(most, now_running)) {
    }
    std::call_once(facts_once_, [&] {
      const auto& panels = market_->context().panels;
      // The prices symbol by symbol pay for their copy from a few combinations on.
      if (auto it = panels.find(price_key_); it != panels.end()) {
        facts_ = price_facts(it->second, jobs_.size() >= kTransposeFrom);
      }
    });
    Result<BacktestOutcome> outcome =
        run_backtest(job.strategy, market_->context(), price_key_, job.config,
                     {&shared_, facts_ ? &*facts_ : nullptr, /*series=*/false});
    running_.fetch_sub(1);
    // Releases this job's claims on shared results whether or not it succeeded, so results it was
    // the last to read can be dropped.
    shared_.finish(shared_ids_[i]);
    if (outcome) {
      if (!options_.keep_weights) outcome->weights = Panel{};
      if (!options_.keep_trades) outcome->report.trades = {};
    }
    std::lock_guard lock(mutex_);
    done_.push_back({i, std::move(outcome)});
    done_changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  // The last worker to leave lets wait() stop waiting and lets finished() turn true once the queue
  // is drained.
  --running_workers_;
  done_changed_.notify_all();
}

std::vector<SweepDone> Sweep::wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (done_.empty() && running_workers_ > 0 && !interrupted()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    done_changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                     until - now, std::chrono::milliseconds(10)));
  }
  // The whole queue is swapped out under the lock, so each outcome is handed out exactly once.
  return std::exchange(done_, {});
}

bool Sweep::finished() const {
  std::lock_guard lock(mutex_);
  return running_workers_ == 0 && done_.empty();
}

void Sweep::hold() {
  holding_.store(true);
}

void Sweep::cancel() {
  holding_.store(true);
  cancelled_.store(true);
}

void Sweep::join() {
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace korva
