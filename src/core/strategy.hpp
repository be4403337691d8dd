// The engine's front door: strategy JSON text plus named panels to a weight panel or to a
// complete backtest report.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "brindle/expr.hpp"
#include "core/config.hpp"
#include "core/eval.hpp"
#include "core/report.hpp"
#include "json/value.hpp"

namespace korva {

// The bootstrap seed every report uses, so a report is reproducible from its inputs.
inline constexpr std::uint64_t kBootstrapSeed = 12679685;

// Reads the tree (a reader failure becomes an Eval error with the reader's text) and
// evaluates it.
Result<Panel> run_strategy(std::string_view json, const EvalContext& ctx);

// Everything one backtest produces: the weight panel the strategy evaluated to, the report,
// and the engine's daily gross exposure (after limits) and turnover on the report's dates.
struct BacktestOutcome {
  Panel weights;
  Report report;
  std::vector<double> exposure;
  std::vector<double> turnover;
};

// Evaluates the strategy to weights, simulates them against the panel named `price_key`
// (with the optional "high", "low" and "volume" panels), and builds the report with the
// configured benchmark and bootstrap. Errors, in order of precedence: the evaluation's,
// "unknown price series '{price_key}'", then "unknown benchmark series '{key}'" or
// "benchmark series '{key}' has no symbols" (checked after the simulation); Interrupted
// whenever the InterruptScope of the calling thread is stopped.
//
// A sweep of many backtests over one context hands each of them `many`: the evaluation
// takes results from and leaves results in `results` (see SharedResults); `facts` are
// price_facts of the price panel; without `series` the report holds its metrics, equity
// and trades but not its drawdown, rolling and period series.
struct ManyBacktests {
  SharedResults* results = nullptr;
  const PriceFacts* facts = nullptr;
  bool series = true;
};
Result<BacktestOutcome> run_backtest(const brindle::Expr& strategy, const EvalContext& ctx,
                                     std::string_view price_key, const BacktestConfig& config,
                                     const ManyBacktests& many = {});

// The same from JSON text, whose reader errors come first; only the report is kept.
Result<Report> run_backtest(std::string_view json, const EvalContext& ctx,
                            std::string_view price_key, const BacktestConfig& config);

// run_backtest followed by the report's JSON form; what front ends call.
Result<json::Value> run_backtest_json(std::string_view json, const EvalContext& ctx,
                                      std::string_view price_key, const BacktestConfig& config);

}  // namespace korva
