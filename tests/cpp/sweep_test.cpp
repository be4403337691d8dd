// Parameter sweeps: every combination equals its backtest run alone, shared sub-trees are
// computed once and dropped after their last reader, and a sweep stops when asked.
#include "core/sweep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brindle/parser.hpp"
#include "core/interrupt.hpp"
#include "core/report.hpp"
#include "json/value.hpp"
#include "series_test_util.hpp"

namespace korva {
namespace {

// 400 calendar dates (28 per month) x 60 symbols of positive prices.
std::shared_ptr<const Market> sample_market() {
  Panel close = testing::random_panel(400, 60, 3, 50.0, false);
  for (std::size_t i = 0; i < close.dates.size(); ++i) {
    close.dates[i] = static_cast<std::int32_t>(20100000 + (i / 28 / 12) * 10000 +
                                               (i / 28 % 12 + 1) * 100 + i % 28 + 1);
  }
  for (double& v : close.data.cells()) v = std::abs(v) + 1.0;
  auto market = Market::create({{"close", close}}, {});
  EXPECT_TRUE(market) << market.error();
  return std::make_shared<const Market>(std::move(*market));
}

brindle::Expr strategy(const std::string& source) {
  auto tree = brindle::parse(source);
  EXPECT_TRUE(tree) << source;
  auto expr = brindle::read_expr(json::write(*tree));
  EXPECT_TRUE(expr) << source;
  return std::move(*expr);
}

std::string momentum(int lookback, int top) {
  return "rebalance(normalize_row(is_largest(pct_change(close, " + std::to_string(lookback) +
         "), " + std::to_string(top) + ")), freq=\"ME\")";
}

// Runs a sweep to the end, results by index.
std::vector<Result<BacktestOutcome>> run_all(Sweep& sweep) {
  std::vector<Result<BacktestOutcome>> out(sweep.size(), eval_error("not run"));
  while (!sweep.finished()) {
    for (SweepDone& d : sweep.wait(std::chrono::milliseconds(50))) {
      out[d.index] = std::move(d.outcome);
    }
  }
  return out;
}

struct Combo {
  std::string source;
  BacktestConfig config;
};

std::vector<SweepJob> jobs_of(const std::vector<Combo>& combos) {
  std::vector<SweepJob> jobs;
  for (const Combo& c : combos) jobs.push_back({strategy(c.source), c.config});
  return jobs;
}

// The report as a sweep keeps it: metrics, equity, benchmark and trades; the series that
// only a single backtest's reader looks at are left out.
std::string report_json(const BacktestOutcome& o) {
  Report r = o.report;
  r.drawdown.clear();
  r.monthly_returns.clear();
  r.yearly_returns.clear();
  r.rolling_sharpe.clear();
  r.rolling_volatility.clear();
  return json::write(to_json(r));
}

TEST(Sweep, EveryCombinationEqualsItsBacktestAlone) {
  const auto market = sample_market();
  std::vector<Combo> combos;
  for (int lookback : {5, 20}) {
    for (int top : {3, 10}) {
      for (double fee : {0.0, 0.002}) {
        BacktestConfig config;
        config.fee_ratio = fee;
        combos.push_back({momentum(lookback, top), config});
      }
    }
  }
  combos.push_back({"rank(nope)", {}});  // fails
  for (std::size_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    SweepOptions options;
    options.threads = threads;
    options.cache_bytes = std::size_t{1} << 30;
    options.keep_trades = true;
    Sweep sweep(market, jobs_of(combos), "close", options);
    const auto got = run_all(sweep);
    for (std::size_t i = 0; i < combos.size(); ++i) {
      SCOPED_TRACE(combos[i].source);
      const auto alone =
          run_backtest(strategy(combos[i].source), market->context(), "close", combos[i].config);
      ASSERT_EQ(got[i].has_value(), alone.has_value());
      if (!alone) {
        EXPECT_EQ(got[i].error().display(), alone.error().display());
        continue;
      }
      EXPECT_EQ(report_json(*got[i]), report_json(*alone));
      EXPECT_TRUE(got[i]->report.rolling_sharpe.empty() && got[i]->report.drawdown.empty());
      EXPECT_TRUE(got[i]->weights.data.empty());  // not kept
    }
    // Each lookback's pct_change is read by four combinations, and each (lookback, top)
    // strategy by two (the fees differ): per lookback, two strategies and one pct_change
    // are computed, and the other three reads take them.
    const auto stats = sweep.cache_stats();
    EXPECT_EQ(stats.computed, 6u);
    EXPECT_EQ(stats.taken, 6u);
    EXPECT_EQ(stats.kept_bytes, 0u);  // dropped after their last readers
  }
}

TEST(Sweep, SharedResultsStayWithinTheBudgetAndTheirReaders) {
  const auto market = sample_market();
  const std::size_t panel = market->find("close")->data.size() * sizeof(double);
  std::vector<Combo> combos;
  for (int lookback = 2; lookback < 12; ++lookback) {
    for (int top : {2, 4, 6}) combos.push_back({momentum(lookback, top), {}});
  }
  std::vector<std::string> want;
  for (const Combo& c : combos) {
    auto alone = run_backtest(strategy(c.source), market->context(), "close", {});
    alone->report.trades = {};  // a sweep keeps no trades unless asked
    want.push_back(report_json(*alone));
  }
  struct Case {
    std::size_t threads, budget, most_kept;
  } cases[] = {
      // Ten lookbacks, each kept only while its three combinations run.
      {2, 100 * panel, 3 * panel},
      {1, 100 * panel, panel},
      // No room: nothing kept, every combination computes its own.
      {2, panel / 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads);
    SweepOptions options;
    options.threads = c.threads;
    options.cache_bytes = c.budget;
    Sweep sweep(market, jobs_of(combos), "close", options);
    const auto got = run_all(sweep);
    for (std::size_t i = 0; i < combos.size(); ++i) EXPECT_EQ(report_json(*got[i]), want[i]) << i;
    const auto stats = sweep.cache_stats();
    EXPECT_LE(stats.peak_bytes, c.most_kept);
    EXPECT_EQ(stats.kept_bytes, 0u);
    if (c.most_kept > 0) {
      EXPECT_EQ(stats.taken, combos.size() - 10);
    }
  }
}

TEST(Sweep, CancelStopsRunningCombinationsPromptly) {
  const auto market = sample_market();
  // A long strategy: a balanced sum of a thousand distinct moving averages.
  std::vector<std::string> terms;
  for (int k = 0; k < 1024; ++k) terms.push_back("sma(close, " + std::to_string(2 + k) + ")");
  while (terms.size() > 1) {
    std::vector<std::string> sums;
    for (std::size_t k = 0; k + 1 < terms.size(); k += 2) {
      sums.push_back("(" + terms[k] + " + " + terms[k + 1] + ")");
    }
    terms = std::move(sums);
  }
  const std::string slow = "rebalance(normalize_row(" + terms[0] + "), freq=\"ME\")";
  const std::vector<Combo> combos(40, Combo{slow, {}});
  SweepOptions options;
  options.threads = 2;
  Sweep sweep(market, jobs_of(combos), "close", options);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto t0 = std::chrono::steady_clock::now();
  sweep.cancel();
  sweep.join();
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(waited, std::chrono::milliseconds(500));
  std::size_t finished = 0;
  for (const SweepDone& d : sweep.wait(std::chrono::milliseconds(0)))
    finished += d.outcome.has_value();
  EXPECT_LT(finished, combos.size());
  EXPECT_TRUE(sweep.finished());
}

TEST(SharedResults, AWaitingReaderTakesTheResultOrComputesItself) {
  SharedResults shared(std::size_t{1} << 20);
  const std::uint32_t id = shared.intern("x");
  EXPECT_EQ(shared.intern("x"), id);
  const std::uint32_t ids[] = {id};
  shared.declare(ids);
  shared.declare(ids);
  shared.declare(ids);
  Panel out;
  ASSERT_EQ(shared.claim(id, out, nullptr), SharedResults::Claim::Compute);
  // A second reader waits until the first gives up, then computes it itself.
  std::thread second([&] {
    Panel mine;
    EXPECT_EQ(shared.claim(id, mine, nullptr), SharedResults::Claim::Compute);
    const Panel result = testing::random_panel(3, 2, 1);
    shared.publish(id, &result);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  shared.publish(id, nullptr);  // the first failed
  second.join();
  ASSERT_EQ(shared.claim(id, out, nullptr), SharedResults::Claim::Take);
  EXPECT_EQ(out.rows(), 3u);
  shared.finish(ids);
  shared.finish(ids);
  EXPECT_GT(shared.stats().kept_bytes, 0u);
  shared.finish(ids);
  EXPECT_EQ(shared.stats().kept_bytes, 0u);
  // Declared once: never kept.
  const std::uint32_t lone[] = {shared.intern("y")};
  shared.declare(lone);
  EXPECT_EQ(shared.claim(lone[0], out, nullptr), SharedResults::Claim::Alone);
}

}  // namespace
}  // namespace korva
