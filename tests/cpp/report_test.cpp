/*
 * Tests how a backtest run becomes a report and then JSON. `benchmark_equity` is checked as an
 * as-of join that rescales a benchmark to its first usable value. `build_report_with_benchmark` is
 * checked for its derived series, period returns and metrics. `to_json` is checked for its key
 * sets and order, value kinds and non-finite numbers becoming null. The local helpers
 * `expect_series`, `keys` and `at` compare NaN-bearing series and walk JSON objects without
 * aborting on a missing key. A seeded random test feeds awkward panels and configs through `run`,
 * `build_report_with_benchmark`, `bootstrap` and `to_json`, then checks the invariants the report
 * relies on.
 */
#include "core/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korva {
namespace {

// Short alias so expected series can mark NaN slots compactly, for example {N, N, 1}.
constexpr double N = kNaN;

// ASSERT_EQ on the sizes returns early, so the loop never indexes past a shorter `got`; a NaN in
// `want` requires a NaN in `got`, and any other value must match within 1e-12.
void expect_series(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Tags each failure with the index that failed.
    SCOPED_TRACE(i);
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << got[i];
    } else {
      EXPECT_NEAR(got[i], want[i], 1e-12);
    }
  }
}

// Collects keys in the object's own iteration order; the tests compare this against alphabetical
// lists, so they also pin that ordering.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// A missing key records a failure but still returns a reference, so chained lookups keep running;
// the fallback is a function-local static because a reference to a temporary would dangle.
const json::Value& at(const json::Value& v, std::string_view key) {
  const json::Value* found = v.as_object().find(key);
  EXPECT_NE(found, nullptr) << key;
  static const json::Value kNull;
  return found ? *found : kNull;
}

// Three dates spanning January and February, equity 1.0, 1.1, 0.99 and exposure on two days; trade
// A is closed with all fields set, trade B is open with no exit, mae or mfe.
BacktestRun sample_run() {
  BacktestRun r;
  r.dates = {20240130, 20240131, 20240201};
  r.equity = {1.0, 1.1, 0.99};
  r.exposure = {1.0, 1.0, 0.0};
  r.trades = {
      Trade{"A", 20240130, 20240201, 0.25, 2, -0.01, 0.3},
      Trade{"B", 20240131, std::nullopt, 0.1, 1, std::nullopt, std::nullopt},
  };
  return r;
}

// The 22 metric names reported without a benchmark, deliberately not sorted (ann_volatility is
// last), so the JSON test sorts a copy before comparing.
const std::vector<std::string> kMetricKeys = {"avg_exposure",
                                              "avg_holding_period",
                                              "avg_loss",
                                              "avg_win",
                                              "best_trade",
                                              "cagr",
                                              "calmar",
                                              "expectancy",
                                              "max_consecutive_losses",
                                              "max_drawdown",
                                              "max_drawdown_duration",
                                              "num_trades",
                                              "payoff_ratio",
                                              "profit_factor",
                                              "recovery_factor",
                                              "sharpe",
                                              "sortino",
                                              "time_in_market",
                                              "total_return",
                                              "win_rate",
                                              "worst_trade",
                                              "ann_volatility"};

TEST(BenchmarkEquity, AsOfJoin) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> dates, bench_dates;
    std::vector<double> values, want;
  } cases[] = {
      {"starts a year before the run",
       {20240102, 20240103},
       {20230102, 20240102, 20240103},
       {50, 100, 110},
       {2.0, 2.2}},
      {"missing date takes the latest earlier value", {1, 2, 3}, {1, 3}, {10, 12}, {1, 1, 1.2}},
      {"NaN keeps the latest value", {1, 2, 3}, {1, 2, 3}, {10, N, 12}, {1, 1, 1.2}},
      {"base skips NaN and zero", {1, 2, 3}, {1, 2, 3}, {N, 0, 5}, {N, N, 1}},
      {"a later zero is a value", {1, 2}, {1, 2}, {5, 0}, {1, 0}},
      {"benchmark after the run", {1, 2}, {3}, {7}, {N, N}},
      {"empty benchmark", {1, 2}, {}, {}, {N, N}},
      {"all NaN", {1, 2}, {1, 2}, {N, N}, {N, N}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run dates come first, then benchmark dates, then benchmark values.
    expect_series(benchmark_equity(c.dates, c.bench_dates, c.values), c.want);
  }
}

// Checks the derived series against sample_run by hand.
TEST(Report, BuildsSeriesAndMovesRun) {
  const Report r = build_report_with_benchmark(sample_run(), std::nullopt);
  EXPECT_EQ(r.dates, (Dates{20240130, 20240131, 20240201}));
  expect_series(r.equity, {1.0, 1.1, 0.99});
  // The last drawdown is 0.99 / 1.1 - 1 = -0.1, measured from the running peak of 1.1.
  expect_series(r.drawdown, {0, 0, -0.1});
  // January runs 1.0 to 1.1, giving 0.1; February runs from January's last value, 1.1, to 0.99,
  // giving -0.1; the year runs 1.0 to 0.99, giving -0.01.
  ASSERT_EQ(r.monthly_returns.size(), 2u);
  EXPECT_EQ(r.monthly_returns[0].period, "2024-01");
  EXPECT_NEAR(r.monthly_returns[0].ret, 0.1, 1e-12);
  EXPECT_EQ(r.monthly_returns[1].period, "2024-02");
  EXPECT_NEAR(r.monthly_returns[1].ret, -0.1, 1e-12);
  ASSERT_EQ(r.yearly_returns.size(), 1u);
  EXPECT_EQ(r.yearly_returns[0].period, "2024");
  EXPECT_NEAR(r.yearly_returns[0].ret, -0.01, 1e-12);
  // With only three points every rolling value is still NaN.
  expect_series(r.rolling_sharpe, {N, N, N});
  expect_series(r.rolling_volatility, {N, N, N});
  EXPECT_EQ(r.trades.size(), 2u);
  // No benchmark was passed and `bootstrap` is never filled by the builder.
  EXPECT_FALSE(r.benchmark.has_value());
  EXPECT_FALSE(r.bootstrap.has_value());
  // Two trades are moved in but only the closed trade A counts.
  EXPECT_EQ(r.metrics.num_trades, 1.0);
  // Exposure is nonzero on two of the three days.
  EXPECT_NEAR(r.metrics.time_in_market, 2.0 / 3.0, 1e-12);
}

// Without a benchmark or bootstrap, neither key is written, and the keys come out alphabetically.
TEST(ReportJson, TopLevelShapeWithoutOptionalKeys) {
  const json::Value v = to_json(build_report_with_benchmark(sample_run(), std::nullopt));
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(keys(v), (std::vector<std::string>{"dates", "drawdown", "equity", "metrics",
                                               "monthly_returns", "rolling_sharpe",
                                               "rolling_volatility", "trades", "yearly_returns"}));
  const json::Value& dates = at(v, "dates");
  ASSERT_EQ(dates.as_array().size(), 3u);
  // Dates are written as unsigned integers, not doubles.
  EXPECT_TRUE(dates.as_array()[0].is_uint());
  EXPECT_EQ(dates.as_array()[0].as_uint(), 20240130u);
  // Float series stay floats, even when integral.
  EXPECT_TRUE(at(v, "equity").as_array()[0].is_double());
  EXPECT_EQ(at(v, "equity").as_array()[0].as_double(), 1.0);
  // NaN values in a series become JSON null.
  EXPECT_TRUE(at(v, "rolling_sharpe").as_array()[0].is_null());

  const json::Value& monthly = at(v, "monthly_returns");
  ASSERT_EQ(monthly.as_array().size(), 2u);
  EXPECT_EQ(keys(monthly.as_array()[0]), (std::vector<std::string>{"period", "ret"}));
  EXPECT_EQ(at(monthly.as_array()[0], "period").as_string(), "2024-01");

  const json::Value& metrics = at(v, "metrics");
  std::vector<std::string> want = kMetricKeys;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys(metrics), want);
  // Count-like metrics are still written as doubles.
  EXPECT_TRUE(at(metrics, "num_trades").is_double());
  EXPECT_EQ(at(metrics, "num_trades").as_double(), 1.0);
  EXPECT_TRUE(at(metrics, "max_consecutive_losses").is_double());
  EXPECT_TRUE(at(metrics, "max_drawdown_duration").is_double());
  // No losing trade: profit_factor is infinite and so null.
  EXPECT_TRUE(at(metrics, "profit_factor").is_null());
  const std::string text = json::write(metrics);
  // The writer keeps the ".0" on an integral double and puts no space after the colon.
  EXPECT_NE(text.find("\"num_trades\":1.0"), std::string::npos) << text;
}

// Open and closed trades carry the same seven keys; fields that are absent on an open trade become
// null rather than being omitted.
TEST(ReportJson, Trades) {
  const json::Value v = to_json(build_report_with_benchmark(sample_run(), std::nullopt));
  const json::Array& trades = at(v, "trades").as_array();
  ASSERT_EQ(trades.size(), 2u);
  const std::vector<std::string> trade_keys{"entry_date", "exit_date", "mae",   "mfe",
                                            "period",     "ret",       "symbol"};
  EXPECT_EQ(keys(trades[0]), trade_keys);
  EXPECT_EQ(keys(trades[1]), trade_keys);
  EXPECT_EQ(at(trades[0], "symbol").as_string(), "A");
  EXPECT_EQ(at(trades[0], "entry_date").as_uint(), 20240130u);
  EXPECT_EQ(at(trades[0], "exit_date").as_uint(), 20240201u);
  // Unlike metric counts, the holding period is written as an unsigned integer.
  EXPECT_TRUE(at(trades[0], "period").is_uint());
  EXPECT_EQ(at(trades[0], "period").as_uint(), 2u);
  EXPECT_EQ(at(trades[0], "ret").as_double(), 0.25);
  EXPECT_EQ(at(trades[0], "mae").as_double(), -0.01);
  EXPECT_EQ(at(trades[0], "mfe").as_double(), 0.3);
  EXPECT_TRUE(at(trades[1], "exit_date").is_null());
  EXPECT_TRUE(at(trades[1], "mae").is_null());
  EXPECT_TRUE(at(trades[1], "mfe").is_null());

  // A non-finite trade return is null.
  BacktestRun run = sample_run();
  // Both NaN and negative infinity must come out as null.
  run.trades[0].ret = N;
  run.trades[0].mae = -std::numeric_limits<double>::infinity();
  const json::Value w = to_json(build_report_with_benchmark(std::move(run), std::nullopt));
  EXPECT_TRUE(at(at(w, "trades").as_array()[0], "ret").is_null());
  EXPECT_TRUE(at(at(w, "trades").as_array()[0], "mae").is_null());
}

// The benchmark values are given directly as an equity-like series. An all-NaN series still adds
// the "benchmark" array (all null) and six benchmark metrics, set to null, for 28 metrics in
// total.
TEST(ReportJson, BenchmarkKeys) {
  struct Case {
    const char* name;
    std::vector<double> bench;
    bool metrics_null;
  } cases[] = {
      {"all NaN benchmark", {N, N, N}, true},
      {"usable benchmark", {1.0, 1.05, 1.0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value v = to_json(build_report_with_benchmark(sample_run(), c.bench));
    ASSERT_TRUE(v.as_object().contains("benchmark"));
    const json::Array& b = at(v, "benchmark").as_array();
    ASSERT_EQ(b.size(), 3u);
    // Each point is null exactly when the case expects null metrics.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(b[i].is_null(), c.metrics_null);
    const json::Value& metrics = at(v, "metrics");
    EXPECT_EQ(metrics.as_object().size(), 28u);
    for (const char* key : {"benchmark_return", "alpha", "beta", "excess_return", "tracking_error",
                            "information_ratio"}) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(metrics.as_object().contains(key));
      if (c.metrics_null) {
        EXPECT_TRUE(at(metrics, key).is_null());
      }
    }
    if (!c.metrics_null) {
      // The benchmark runs from 1.0 back to 1.0, so its return is 0.
      EXPECT_NEAR(at(metrics, "benchmark_return").as_double(), 0.0, 1e-12);
    }
  }
}

// `metric_items` follows declaration order, not the alphabetical JSON order: the 22 plain metrics,
// then six benchmark ones only when a benchmark is present.
TEST(ReportJson, MetricItemsFollowTheRecordOrder) {
  const std::vector<std::string_view> plain = {"total_return",
                                               "cagr",
                                               "ann_volatility",
                                               "sharpe",
                                               "sortino",
                                               "max_drawdown",
                                               "calmar",
                                               "win_rate",
                                               "profit_factor",
                                               "expectancy",
                                               "avg_holding_period",
                                               "num_trades",
                                               "avg_win",
                                               "avg_loss",
                                               "payoff_ratio",
                                               "best_trade",
                                               "worst_trade",
                                               "max_consecutive_losses",
                                               "recovery_factor",
                                               "max_drawdown_duration",
                                               "time_in_market",
                                               "avg_exposure"};
  std::vector<std::string_view> with_bench = plain;
  for (std::string_view k : {"benchmark_return", "alpha", "beta", "excess_return", "tracking_error",
                             "information_ratio"}) {
    with_bench.push_back(k);
  }
  for (const bool bench : {false, true}) {
    SCOPED_TRACE(bench);
    // Class template argument deduction turns the braced vector into
    // std::optional<std::vector<double>>.
    const Report r = build_report_with_benchmark(
        sample_run(), bench ? std::optional(std::vector<double>{1.0, 1.1, 1.2}) : std::nullopt);
    const auto items = metric_items(r.metrics);
    const json::Value v = to_json(r);
    std::vector<std::string_view> names;
    for (const auto& [name, value] : items) {
      names.push_back(name);
      // Each value is the one the JSON form carries under that name.
      const json::Value& j = at(at(v, "metrics"), name);
      // Finite values must match the JSON exactly; non-finite ones must appear as null.
      if (std::isfinite(value))
        EXPECT_EQ(j.as_double(), value) << name;
      else
        EXPECT_TRUE(j.is_null()) << name;
    }
    EXPECT_EQ(names, bench ? with_bench : plain);
  }
}

// One date still yields one monthly and one yearly row, each with a 0.0 return, and a one-element
// rolling series.
TEST(ReportJson, SingleDateRun) {
  BacktestRun run;
  run.dates = {20240105};
  run.equity = {0.998};
  run.exposure = {0.5};
  const json::Value v = to_json(build_report_with_benchmark(std::move(run), std::nullopt));
  EXPECT_EQ(at(v, "equity").as_array().size(), 1u);
  for (const char* key : {"monthly_returns", "yearly_returns"}) {
    SCOPED_TRACE(key);
    const json::Array& rows = at(v, key).as_array();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(at(rows[0], "ret").as_double(), 0.0);
  }
  ASSERT_EQ(at(v, "rolling_sharpe").as_array().size(), 1u);
  EXPECT_TRUE(at(v, "rolling_sharpe").as_array()[0].is_null());
  // Metrics that need two points are null, the trade counts are 0.0.
  const json::Value& metrics = at(v, "metrics");
  EXPECT_TRUE(at(metrics, "cagr").is_null());
  EXPECT_TRUE(at(metrics, "sharpe").is_null());
  EXPECT_EQ(at(metrics, "num_trades").as_double(), 0.0);
  EXPECT_TRUE(at(metrics, "num_trades").is_double());
}

// An empty run must not throw. Metrics keep all 22 keys, level-based ones are null, and the
// drawdown duration is 0.0.
TEST(ReportJson, EmptyRunBuildsWithoutFailing) {
  const json::Value v = to_json(build_report_with_benchmark(BacktestRun{}, std::nullopt));
  EXPECT_TRUE(at(v, "dates").as_array().empty());
  EXPECT_TRUE(at(v, "monthly_returns").as_array().empty());
  const json::Value& metrics = at(v, "metrics");
  EXPECT_EQ(metrics.as_object().size(), 22u);
  EXPECT_TRUE(at(metrics, "total_return").is_null());
  EXPECT_TRUE(at(metrics, "max_drawdown").is_null());
  EXPECT_EQ(at(metrics, "max_drawdown_duration").as_double(), 0.0);
}

// The summary fields are given in order: sample count, block length, then p05/p50/p95 triples for
// sharpe, cagr and max_drawdown.
TEST(ReportJson, BootstrapKey) {
  Report r = build_report_with_benchmark(sample_run(), std::nullopt);
  // The field is set after building, so `to_json` reads whatever the report holds at that moment.
  r.bootstrap = BootstrapSummary{200, 7, {1, 2, 3}, {N, N, N}, {-0.3, -0.2, -0.1}};
  const json::Value v = to_json(r);
  const json::Value& b = at(v, "bootstrap");
  EXPECT_EQ(keys(b),
            (std::vector<std::string>{"block_len", "cagr", "max_drawdown", "n_samples", "sharpe"}));
  EXPECT_TRUE(at(b, "n_samples").is_uint());
  EXPECT_EQ(at(b, "n_samples").as_uint(), 200u);
  EXPECT_EQ(at(b, "block_len").as_uint(), 7u);
  EXPECT_EQ(keys(at(b, "sharpe")), (std::vector<std::string>{"p05", "p50", "p95"}));
  EXPECT_EQ(at(at(b, "sharpe"), "p95").as_double(), 3.0);
  EXPECT_TRUE(at(at(b, "cagr"), "p50").is_null());
  // "bootstrap" sorts before "dates", so it becomes the first key.
  EXPECT_EQ(keys(v)[0], "bootstrap");
}

}  // namespace
}  // namespace korva

namespace korva {
namespace {

// Small deterministic generator for the randomised robustness test.
struct Lcg {
  // Whole generator state; a fixed seed makes every round reproducible.
  std::uint64_t s;
  // The unsigned 64-bit multiply and add wrap by definition.
  std::uint64_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Returns the upper 31 bits, since the low bits of a power-of-two-modulus generator cycle with
    // short periods.
    return s >> 33;
  }
  // A value from a pool that includes the awkward ones.
  double value() {
    // NaN appears twice, so it is drawn in about 2 of 13 picks; zero, 1e-300, 1e300 and both
    // infinities cover division and overflow paths.
    static const double pool[] = {0.0,
                                  1.0,
                                  -1.0,
                                  0.5,
                                  2.0,
                                  100.0,
                                  1e-300,
                                  N,
                                  N,
                                  -0.25,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  1e300};
    return pool[next() % std::size(pool)];
  }
};

// Each pool date and symbol is kept when next() % 3 is nonzero, about two times in three. Pool
// order and duplicates are preserved, and a panel may come out empty.
Panel random_panel(Lcg& rng, const Dates& pool_dates, const Symbols& pool_symbols) {
  Panel p;
  for (std::int32_t d : pool_dates) {
    if (rng.next() % 3 != 0) p.dates.push_back(d);
  }
  for (const auto& s : pool_symbols) {
    if (rng.next() % 3 != 0) p.symbols.push_back(s);
  }
  // The matrix is sized after filtering, so its shape always matches the kept dates and symbols.
  p.data = Matrix(p.dates.size(), p.symbols.size());
  for (double& x : p.data.cells()) x = rng.value();
  return p;
}

TEST(ReportRobustness, AwkwardInputsKeepTheInvariants) {
  // The pools hold a repeated date, a date that breaks ascending order, an impossible month and a
  // repeated symbol, so panels are often unsorted or duplicated.
  const Dates pool_dates{20240228, 20240229, 20240301, 20231301, 20240102, 20240229};
  const Symbols pool_symbols{"A", "B", "A", "C"};
  Lcg rng{12345};
  // 300 rounds, each drawing five independent panels and a fully random config.
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const Panel w = random_panel(rng, pool_dates, pool_symbols);
    const Panel p = random_panel(rng, pool_dates, pool_symbols);
    const Panel h = random_panel(rng, pool_dates, pool_symbols);
    const Panel l = random_panel(rng, pool_dates, pool_symbols);
    const Panel v = random_panel(rng, pool_dates, pool_symbols);
    BacktestConfig cfg;
    cfg.fee_ratio = rng.value();
    cfg.tax_ratio = rng.value();
    cfg.position_limit = rng.value();
    cfg.initial_capital = rng.value();
    cfg.max_participation = rng.value();
    cfg.impact_coef = rng.value();
    // This draws a value from 0 to 2, while every ratio and amount may be NaN, infinite or zero.
    cfg.delist_after = rng.next() % 3;
    cfg.delist_haircut = rng.value();
    BacktestRun r = run(w, p, &h, &l, &v, cfg);

    const std::size_t n = r.dates.size();
    // Together with the adjacent_find check, this requires strictly increasing output dates even
    // though the inputs are not.
    EXPECT_TRUE(std::is_sorted(r.dates.begin(), r.dates.end()));
    EXPECT_EQ(std::adjacent_find(r.dates.begin(), r.dates.end()), r.dates.end());
    EXPECT_EQ(r.equity.size(), n);
    EXPECT_EQ(r.exposure.size(), n);
    for (const Trade& t : r.trades) {
      // Comparing against max(n, 1) keeps the bound meaningful when the run has no dates.
      EXPECT_LT(t.period, std::max<std::size_t>(n, 1));
      // A trade carries either both excursions or neither.
      EXPECT_EQ(t.mae.has_value(), t.mfe.has_value());
      if (t.exit_date) {
        EXPECT_LT(t.entry_date, *t.exit_date);
      }
    }
    // Copies are taken first because `r` is moved into the report, and `bootstrap` still needs the
    // dates and equity.
    const Dates dates = r.dates;
    const std::vector<double> equity = r.equity;
    // A benchmark is always supplied here, so the metrics must always have 28 keys.
    Report report = build_report_with_benchmark(std::move(r), benchmark_equity(dates, p.dates, {}));
    report.bootstrap = bootstrap(dates, equity, 5, rng.next() % 4, 12679685);
    const json::Value j = to_json(report);
    EXPECT_EQ(at(j, "metrics").as_object().size(), 28u);
    EXPECT_EQ(at(j, "equity").as_array().size(), n);
    // Serialising must succeed whatever NaN or infinite values reached the report.
    EXPECT_FALSE(json::write(j).empty());
  }
}

}  // namespace
}  // namespace korva
