/*
 * Turns a finished backtest run and an optional benchmark curve into a Report, and converts
 * reports, trades and metrics into json::Value trees. benchmark_equity aligns raw benchmark values
 * to the run's dates. build_report_with_benchmark computes the metrics and, on request, the daily
 * and period series, then moves the run's vectors into the report. metric_items fixes the names
 * and order of the metrics, and to_json(Metrics) is built on it. to_json(Report) nests the trade
 * and metrics forms, using small helpers that turn spans of numbers and period returns into
 * arrays.
 */
#include "core/report.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

namespace korva {

namespace {

json::Value numbers(std::span<const double> xs) {
  json::Array a;
  a.reserve(xs.size());
  for (double x : xs) a.emplace_back(x);
  return a;
}

json::Value periods(std::span<const PeriodReturn> rows) {
  json::Array a;
  a.reserve(rows.size());
  for (const PeriodReturn& r : rows) {
    json::Object o;
    o.insert("period", json::Value(r.period));
    o.insert("ret", json::Value(r.ret));
    a.emplace_back(std::move(o));
  }
  return a;
}

json::Value optional_number(const std::optional<double>& x) {
  return x ? json::Value(*x) : json::Value();
}

}  // namespace

// Makes one forward pass over both lists: cursor only advances, so each benchmark row is read
// once. Example: dates {1,2,3}, bench_dates {0,2,3}, values {0,4,6}. Date 1 sets latest to 0 but
// leaves base NaN, so the output is NaN. Date 2 sets base to 4, giving 1.0. Date 3 gives 6/4 =
// 1.5.
std::vector<double> benchmark_equity(std::span<const std::int32_t> dates,
                                     std::span<const std::int32_t> bench_dates,
                                     std::span<const double> bench_values) {
  std::vector<double> out(dates.size(), kNaN);
  // Rows beyond the shorter of the two benchmark spans are ignored.
  const std::size_t count = std::min(bench_dates.size(), bench_values.size());
  double base = kNaN;
  double latest = kNaN;
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < dates.size(); ++i) {
    for (; cursor < count && bench_dates[cursor] <= dates[i]; ++cursor) {
      const double v = bench_values[cursor];
      if (std::isnan(v)) continue;
      latest = v;
      // A zero is never taken as base but still updates latest, so a zero after the base yields 0
      // rather than NaN.
      if (std::isnan(base) && v != 0.0) base = v;
    }
    if (!std::isnan(latest) && !std::isnan(base)) out[i] = latest / base;
  }
  return out;
}

// The series are computed from run before its vectors are moved into the report. The benchmark is
// moved only after compute_metrics has read it through the pointer. Reordering these steps would
// hand empty vectors to the calculations.
Report build_report_with_benchmark(BacktestRun run, std::optional<std::vector<double>> benchmark,
                                   bool series) {
  Report r;
  r.metrics = compute_metrics(run.dates, run.equity, run.trades, run.exposure,
                              benchmark ? &*benchmark : nullptr);
  // Without series these fields stay empty and are still written as empty arrays by to_json.
  if (series) {
    r.drawdown = drawdown_series(run.equity);
    r.monthly_returns = period_returns(run.dates, run.equity, true);
    r.yearly_returns = period_returns(run.dates, run.equity, false);
    RollingRisk rolling = rolling_risk(run.equity, kRollingWindow);
    r.rolling_sharpe = std::move(rolling.sharpe);
    r.rolling_volatility = std::move(rolling.volatility);
  }
  r.dates = std::move(run.dates);
  r.equity = std::move(run.equity);
  r.trades = std::move(run.trades);
  r.benchmark = std::move(benchmark);
  return r;
}

json::Value to_json(const Trade& t) {
  json::Object o;
  o.insert("symbol", json::Value(t.symbol));
  o.insert("entry_date", json::Value(t.entry_date));
  o.insert("exit_date", t.exit_date ? json::Value(*t.exit_date) : json::Value());
  o.insert("ret", json::Value(t.ret));
  // Cast to an unsigned 64-bit value so the period is stored as an integer JSON value.
  o.insert("period", json::Value(static_cast<std::uint64_t>(t.period)));
  o.insert("mae", optional_number(t.mae));
  o.insert("mfe", optional_number(t.mfe));
  return o;
}

std::vector<std::pair<std::string_view, double>> metric_items(const Metrics& m) {
  std::vector<std::pair<std::string_view, double>> items = {
      {"total_return", m.total_return},
      {"cagr", m.cagr},
      {"ann_volatility", m.ann_volatility},
      {"sharpe", m.sharpe},
      {"sortino", m.sortino},
      {"max_drawdown", m.max_drawdown},
      {"calmar", m.calmar},
      {"win_rate", m.win_rate},
      {"profit_factor", m.profit_factor},
      {"expectancy", m.expectancy},
      {"avg_holding_period", m.avg_holding_period},
      {"num_trades", m.num_trades},
      {"avg_win", m.avg_win},
      {"avg_loss", m.avg_loss},
      {"payoff_ratio", m.payoff_ratio},
      {"best_trade", m.best_trade},
      {"worst_trade", m.worst_trade},
      {"max_consecutive_losses", m.max_consecutive_losses},
      {"recovery_factor", m.recovery_factor},
      {"max_drawdown_duration", m.max_drawdown_duration},
      {"time_in_market", m.time_in_market},
      {"avg_exposure", m.avg_exposure},
  };
  // Pointers avoid copying the optionals and let one loop append only the present benchmark
  // metrics, in this fixed order.
  const std::pair<std::string_view, const std::optional<double>*> bench[] = {
      {"benchmark_return", &m.benchmark_return},
      {"alpha", &m.alpha},
      {"beta", &m.beta},
      {"excess_return", &m.excess_return},
      {"tracking_error", &m.tracking_error},
      {"information_ratio", &m.information_ratio},
  };
  for (const auto& [key, value] : bench) {
    if (value->has_value()) items.emplace_back(key, **value);
  }
  return items;
}

json::Value to_json(const Metrics& m) {
  json::Object o;
  for (const auto& [key, value] : metric_items(m)) o.insert(std::string(key), json::Value(value));
  return o;
}

json::Value to_json(const Report& r) {
  json::Object o;
  json::Array dates;
  dates.reserve(r.dates.size());
  for (std::int32_t d : r.dates) dates.emplace_back(d);
  o.insert("dates", std::move(dates));
  o.insert("equity", numbers(r.equity));
  o.insert("drawdown", numbers(r.drawdown));
  // The benchmark and bootstrap keys appear only when set. Every other series key is written even
  // when empty, and build_report_with_benchmark never sets bootstrap.
  if (r.benchmark) o.insert("benchmark", numbers(*r.benchmark));
  o.insert("monthly_returns", periods(r.monthly_returns));
  o.insert("yearly_returns", periods(r.yearly_returns));
  o.insert("rolling_sharpe", numbers(r.rolling_sharpe));
  o.insert("rolling_volatility", numbers(r.rolling_volatility));
  if (r.bootstrap) o.insert("bootstrap", to_json(*r.bootstrap));
  json::Array trades;
  trades.reserve(r.trades.size());
  for (const Trade& t : r.trades) trades.push_back(to_json(t));
  o.insert("trades", std::move(trades));
  o.insert("metrics", to_json(r.metrics));
  return o;
}

}  // namespace korva
