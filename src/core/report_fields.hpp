// Every field of a backtest report as the user reads it: the keys of the dict returned by
// korva.run_backtest (and by Backtest.to_dict()), nested keys written with their parent's
// prefix ("metrics.sharpe", "trades.entry_date", "bootstrap.sharpe.p05"). The user
// reference and korva.report_fields() are derived from this table, so every statement in
// it must hold for the engine.
//
// Order: the top-level keys in the report's field order, the metrics in metric_items()
// order (the six benchmark metrics last; they appear only with a benchmark), the fields of
// one trade, of one period return, and of the bootstrap summary. In the dict itself every
// object lists its keys in ascending order. Floats stay floats even when integral; an
// undefined or infinite float is null.
#pragma once

#include <string_view>

namespace korva {

// One entry of the field reference, made of five string views into literals, so a whole table of
// them can be a constexpr array. Each entry documents a single JSON key.
struct ReportFieldDoc {
  std::string_view name;     // JSON key; nested ones with their prefix, e.g. "metrics.sharpe"
  // Only the metric entries use two groups. "benchmark metrics" marks the six that metric_items
  // appends only when they have a value.
  std::string_view group;    // "report", "metrics", "benchmark metrics", "trades",
                             // "period returns" or "bootstrap"
  std::string_view type;     // e.g. "float", "list of float", "float or null"
  // A unit of "dates" counts positions on the report's date axis, not calendar days; for example,
  // a trade's period is its exit index minus its entry index.
  std::string_view unit;     // e.g. "fraction (0.05 = 5%)", "dates", "count"; "" when none
  std::string_view meaning;  // what it is, how it is computed, when it is null or absent
};

// Entries follow the Report members, the order of metric_items(), and the keys that to_json writes
// for a trade and a period return. Adding, renaming or reordering a metric or a report member
// therefore means changing this table in step. Some texts repeat values fixed in code, such as the
// 252-date window of kRollingWindow, and must be edited when those change. Percentile example:
// with k = 11 values, p05 takes index round(0.05 × 10) = round(0.5), rounded up to 1; p50 takes
// index 5; p95 takes round(9.5), giving 10.
inline constexpr ReportFieldDoc kReportFields[] = {
    {"dates", "report", "list of int (YYYYMMDD)", "",
     "The simulation dates: the dates of the strategy's weights and of the price series, merged "
     "in ascending order without repeats. Every daily list of the report has one value per date."},
    {"equity", "report", "list of float", "multiple of the starting equity (1.0)",
     "Portfolio value at each date's close after that date's trading costs, starting from 1.0 "
     "before the first trade (so the first value is 1.0 minus the first day's costs). An "
     "undefined or infinite value is null."},
    {"drawdown", "report", "list of float", "fraction (0.05 = 5%)",
     "Each date's equity divided by its running peak, minus 1: 0 at a new high, negative below "
     "it; null where the equity is null."},
    {"benchmark", "report", "list of float", "ratio",
     "The benchmark series' first column on each date: the latest non-missing value on or before "
     "the date divided by the first non-missing, non-zero value (counted from the series' own "
     "first date, which may precede the run), null before that. Present only when benchmark_key "
     "is set."},
    {"monthly_returns", "report", "list of period returns", "",
     "One entry per calendar month, in date order: the equity's return over the month, measured "
     "from the previous month's last equity value (the first month from the first date's equity, "
     "after that date's costs)."},
    {"yearly_returns", "report", "list of period returns", "",
     "One entry per calendar year, in date order: the equity's return over the year, measured "
     "from the previous year's last equity value (the first year from the first date's equity, "
     "after that date's costs)."},
    {"rolling_sharpe", "report", "list of float", "annualised ratio",
     "On each date, the Sharpe ratio of the trailing 252 daily equity returns: their mean over "
     "the larger of their sample standard deviation and 1e-6, times √252. The first 252 values "
     "(all of them with 252 dates or fewer) are null."},
    {"rolling_volatility", "report", "list of float", "annualised fraction",
     "On each date, the sample standard deviation of the trailing 252 daily equity returns times "
     "√252. The first 252 values (all of them with 252 dates or fewer) are null."},
    {"bootstrap", "report", "object", "",
     "Block-bootstrap confidence intervals: each of n_samples curves compounds blocks of "
     "consecutive daily returns drawn from random starts (fixed seed, so reproducible) to the "
     "report's length. Absent when bootstrap_samples is 0 or the run has fewer than 3 dates."},
    {"trades", "report", "list of trades", "",
     "Every trade, open ones included, grouped by symbol (in the order of the strategy's columns) "
     "and in date order within a symbol. A trade opens when a symbol's target weight becomes "
     "non-zero and closes when it returns to 0; a sign flip without a 0 in between stays one "
     "trade."},
    {"metrics", "report", "object", "",
     "The summary numbers (the metrics.* fields). Each is a float even when integral (3.0, not "
     "3); an undefined or infinite value is null."},
    {"metrics.total_return", "metrics", "float or null", "fraction (0.05 = 5%)",
     "Last equity divided by the first equity, minus 1; the first equity is already net of the "
     "first day's costs. Null for a run without dates."},
    {"metrics.cagr", "metrics", "float or null", "annualised fraction",
     "(last equity / first equity) raised to the power 1 / years, minus 1, where years are the "
     "calendar days from the first to the last date divided by 365.25. Null with fewer than 2 "
     "dates."},
    {"metrics.ann_volatility", "metrics", "float or null", "annualised fraction",
     "Sample standard deviation of the daily equity returns times √252. Null with fewer than 2 "
     "daily returns."},
    {"metrics.sharpe", "metrics", "float or null", "annualised ratio",
     "Mean daily equity return divided by the larger of its sample standard deviation and 1e-6, "
     "times √252, with no risk-free rate. Null without any daily return (a single date)."},
    {"metrics.sortino", "metrics", "float or null", "annualised ratio",
     "Mean daily equity return divided by the downside deviation (the sample standard deviation "
     "of min(return, 0), a missing return counting as 0), times √252. Null unless the downside "
     "deviation is above 0, e.g. without a losing day."},
    {"metrics.max_drawdown", "metrics", "float or null", "fraction (0.05 = 5%)",
     "The most negative value of drawdown (a negative number, 0 when the equity never falls below "
     "its running peak). Null for a run without dates."},
    {"metrics.calmar", "metrics", "float or null", "ratio",
     "cagr divided by the absolute value of max_drawdown. Null when cagr is null or max_drawdown "
     "is 0 (infinite ratio)."},
    {"metrics.win_rate", "metrics", "float or null", "fraction (0.05 = 5%)",
     "Share of the closed trades whose ret is above 0. Null without closed trades."},
    {"metrics.profit_factor", "metrics", "float or null", "ratio",
     "Sum of the positive rets of the closed trades divided by the absolute value of the sum of "
     "the negative ones. Null without closed trades or without a losing closed trade (infinite "
     "ratio)."},
    {"metrics.expectancy", "metrics", "float or null", "fraction (0.05 = 5%)",
     "Mean ret of the closed trades. Null without closed trades."},
    {"metrics.avg_holding_period", "metrics", "float or null", "dates",
     "Mean period of the closed trades. Null without closed trades."},
    {"metrics.num_trades", "metrics", "float", "count",
     "Number of closed trades (trades with an exit_date); open trades are not counted. Never "
     "null."},
    {"metrics.avg_win", "metrics", "float or null", "fraction (0.05 = 5%)",
     "Mean ret of the closed trades whose ret is above 0. Null when there is none."},
    {"metrics.avg_loss", "metrics", "float or null", "fraction (0.05 = 5%)",
     "Mean ret of the closed trades whose ret is below 0 (a negative number). Null when there is "
     "none."},
    {"metrics.payoff_ratio", "metrics", "float or null", "ratio",
     "avg_win divided by the absolute value of avg_loss. Null when either is null."},
    {"metrics.best_trade", "metrics", "float or null", "fraction (0.05 = 5%)",
     "Largest ret among the closed trades. Null without closed trades."},
    {"metrics.worst_trade", "metrics", "float or null", "fraction (0.05 = 5%)",
     "Smallest ret among the closed trades. Null without closed trades."},
    {"metrics.max_consecutive_losses", "metrics", "float", "count",
     "Longest run of consecutive closed trades with ret below 0, the trades ordered by exit_date "
     "(ties in trade-list order); 0 when there is no losing trade. Never null."},
    {"metrics.recovery_factor", "metrics", "float or null", "ratio",
     "total_return divided by the absolute value of max_drawdown. Null when max_drawdown is 0 "
     "(infinite ratio) or the run has no dates."},
    {"metrics.max_drawdown_duration", "metrics", "float", "dates",
     "Length of the longest run of consecutive dates whose drawdown is below 0; 0 when the equity "
     "never falls below its running peak. Never null."},
    {"metrics.time_in_market", "metrics", "float or null", "fraction (0.05 = 5%)",
     "Share of the dates whose gross exposure (the sum of the absolute target weights after "
     "scaling and limits) is above 0. Null for a run without dates."},
    {"metrics.avg_exposure", "metrics", "float or null",
     "fraction of equity (1.0 = fully invested)",
     "Mean over all dates of the gross exposure, the sum of the absolute target weights after "
     "scaling and limits. Null for a run without dates."},
    {"metrics.benchmark_return", "benchmark metrics", "float or null", "fraction (0.05 = 5%)",
     "Last non-null value of benchmark divided by its first non-null value, minus 1; null when "
     "benchmark has no value or starts at 0. Present only with benchmark_key."},
    {"metrics.alpha", "benchmark metrics", "float or null", "annualised fraction",
     "(mean strategy daily return - beta × mean benchmark daily return) × 252, over the dates "
     "where both daily returns exist; null when beta is null. Present only with benchmark_key."},
    {"metrics.beta", "benchmark metrics", "float or null", "ratio",
     "Sample covariance of the strategy's and the benchmark's daily returns divided by the "
     "benchmark's sample variance, over the dates where both exist; null with fewer than 2 such "
     "dates or a constant benchmark. Present only with benchmark_key."},
    {"metrics.excess_return", "benchmark metrics", "float or null", "fraction (0.05 = 5%)",
     "total_return minus benchmark_return; null when either is null. Present only with "
     "benchmark_key."},
    {"metrics.tracking_error", "benchmark metrics", "float or null", "annualised fraction",
     "Sample standard deviation of the daily active returns (strategy minus benchmark, on the "
     "dates where both exist) times √252; null with fewer than 2 such dates. Present only with "
     "benchmark_key."},
    {"metrics.information_ratio", "benchmark metrics", "float or null", "annualised ratio",
     "Mean daily active return divided by the larger of its sample standard deviation and 1e-6, "
     "times √252; null without any date where both daily returns exist. Present only with "
     "benchmark_key."},
    {"trades.symbol", "trades", "str", "", "The symbol traded."},
    {"trades.entry_date", "trades", "int (YYYYMMDD)", "",
     "Date on which the symbol's target weight became non-zero; the entry price is the symbol's "
     "price on that date."},
    {"trades.exit_date", "trades", "int (YYYYMMDD) or null", "",
     "Date on which the target weight returned to 0. Null for a trade still open on the last "
     "date; open trades are left out of every trade metric."},
    {"trades.ret", "trades", "float or null", "fraction (0.05 = 5%)",
     "Closed trade: exit price / entry price × (1 - fee_ratio - slippage_ratio) × (1 - fee_ratio "
     "- tax_ratio - slippage_ratio) - 1, for longs and shorts alike and without impact (a "
     "delisting exit: (1 - delist_haircut) × last known price, no exit factor); open trade: last "
     "price / entry price - 1, no costs. A missing price or an entry price of 0 makes the price "
     "ratio 1; null when not finite."},
    {"trades.period", "trades", "int", "dates",
     "Number of dates from entry to exit on the report's date axis (exit index minus entry "
     "index); for an open trade, from entry to the last date."},
    {"trades.mae", "trades", "float or null", "fraction of the entry price",
     "Maximum adverse excursion from entry to exit (or the last date), both included: the lowest "
     "low / entry price - 1 for a long, the lowest -(high / entry price - 1) for a short, the "
     "side taken from the entry date's weight. Null without \"high\" and \"low\" series, with an "
     "entry price of 0 or missing, or when no date has both high and low."},
    {"trades.mfe", "trades", "float or null", "fraction of the entry price",
     "Maximum favourable excursion over the same dates: the highest high / entry price - 1 for a "
     "long, the highest -(low / entry price - 1) for a short. Null exactly when mae is null."},
    {"monthly_returns.period", "period returns", "str", "",
     "The calendar month as YYYY-MM, e.g. \"2024-03\"."},
    {"monthly_returns.ret", "period returns", "float or null", "fraction (0.05 = 5%)",
     "Equity on the month's last date divided by equity on the previous month's last date (for "
     "the first month, the first date's equity), minus 1; null when not finite."},
    {"yearly_returns.period", "period returns", "str", "",
     "The calendar year as YYYY, e.g. \"2024\"."},
    {"yearly_returns.ret", "period returns", "float or null", "fraction (0.05 = 5%)",
     "Equity on the year's last date divided by equity on the previous year's last date (for the "
     "first year, the first date's equity), minus 1; null when not finite."},
    {"bootstrap.n_samples", "bootstrap", "int", "count",
     "Number of resampled equity curves (the bootstrap_samples setting)."},
    {"bootstrap.block_len", "bootstrap", "int", "dates",
     "Block length actually used: bootstrap_block, or when that is 0 the integer square root of "
     "the number of daily returns (at least 1)."},
    {"bootstrap.sharpe", "bootstrap", "object {p05, p50, p95}", "annualised ratio",
     "Percentiles of the resampled curves' Sharpe ratios, each computed like metrics.sharpe."},
    {"bootstrap.sharpe.p05", "bootstrap", "float or null", "annualised ratio",
     "5th percentile of the resampled values: of the k values that are not NaN, sorted ascending, "
     "the one at index round(0.05 × (k - 1)), halves rounded up; null when k is 0 or the value is "
     "infinite."},
    {"bootstrap.sharpe.p50", "bootstrap", "float or null", "annualised ratio",
     "Median of the resampled values: of the k values that are not NaN, sorted ascending, the one "
     "at index round(0.5 × (k - 1)), halves rounded up; null when k is 0 or the value is "
     "infinite."},
    {"bootstrap.sharpe.p95", "bootstrap", "float or null", "annualised ratio",
     "95th percentile of the resampled values: of the k values that are not NaN, sorted "
     "ascending, the one at index round(0.95 × (k - 1)), halves rounded up; null when k is 0 or "
     "the value is infinite."},
    {"bootstrap.cagr", "bootstrap", "object {p05, p50, p95}", "annualised fraction",
     "Percentiles of the resampled curves' CAGRs; every curve spans the report's first to last "
     "date, so all share one length in years."},
    {"bootstrap.cagr.p05", "bootstrap", "float or null", "annualised fraction",
     "5th percentile of the resampled values: of the k values that are not NaN, sorted ascending, "
     "the one at index round(0.05 × (k - 1)), halves rounded up; null when k is 0 or the value is "
     "infinite."},
    {"bootstrap.cagr.p50", "bootstrap", "float or null", "annualised fraction",
     "Median of the resampled values: of the k values that are not NaN, sorted ascending, the one "
     "at index round(0.5 × (k - 1)), halves rounded up; null when k is 0 or the value is "
     "infinite."},
    {"bootstrap.cagr.p95", "bootstrap", "float or null", "annualised fraction",
     "95th percentile of the resampled values: of the k values that are not NaN, sorted "
     "ascending, the one at index round(0.95 × (k - 1)), halves rounded up; null when k is 0 or "
     "the value is infinite."},
    {"bootstrap.max_drawdown", "bootstrap", "object {p05, p50, p95}", "fraction (0.05 = 5%)",
     "Percentiles of the resampled curves' maximum drawdowns (negative numbers, 0 without a "
     "drawdown), so p05 is the deepest."},
    {"bootstrap.max_drawdown.p05", "bootstrap", "float or null", "fraction (0.05 = 5%)",
     "5th percentile of the resampled values: of the k values that are not NaN, sorted ascending, "
     "the one at index round(0.05 × (k - 1)), halves rounded up; null when k is 0 or the value is "
     "infinite."},
    {"bootstrap.max_drawdown.p50", "bootstrap", "float or null", "fraction (0.05 = 5%)",
     "Median of the resampled values: of the k values that are not NaN, sorted ascending, the one "
     "at index round(0.5 × (k - 1)), halves rounded up; null when k is 0 or the value is "
     "infinite."},
    {"bootstrap.max_drawdown.p95", "bootstrap", "float or null", "fraction (0.05 = 5%)",
     "95th percentile of the resampled values: of the k values that are not NaN, sorted "
     "ascending, the one at index round(0.95 × (k - 1)), halves rounded up; null when k is 0 or "
     "the value is infinite."},
};

}  // namespace korva
