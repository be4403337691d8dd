/*
 * Turns strategy JSON, or an already read tree, into a weight panel or a backtest report.
 * run_strategy only reads and evaluates. The tree overload of run_backtest evaluates weights using
 * a sweep's shared results when given them, simulates them against the named price panel and the
 * optional high, low and volume panels, and then adds a benchmark equity curve and a bootstrap
 * when configured. The text overloads read first and delegate to it, and run_backtest_json
 * converts the report last.
 */
#include "core/strategy.hpp"

#include <string>
#include <utility>

#include "core/backtest.hpp"
#include "core/bootstrap.hpp"
#include "core/interrupt.hpp"
#include "core/storage.hpp"

namespace korva {

namespace {

// Bytes as GiB with one decimal, e.g. "23.5 GiB".
std::string gib(std::size_t bytes) {
  // Rounds to the nearest tenth of a GiB: 25232932864 bytes is 23.5 GiB, times 10 is 235.0, and
  // adding 0.5 before truncating keeps 235, printed as "23.5".
  const auto tenths =
      static_cast<unsigned long long>(static_cast<double>(bytes) / (1 << 30) * 10 + 0.5);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GiB";
}

// The context panel named exactly `name`, or null.
const Panel* find_panel(const EvalContext& ctx, std::string_view name) {
  auto it = ctx.panels.find(std::string(name));
  return it == ctx.panels.end() ? nullptr : &it->second;
}

Result<brindle::Expr> read_strategy(std::string_view json) {
  auto expr = brindle::read_expr(json);
  if (!expr) return eval_error(std::move(expr).error());
  return std::move(*expr);
}

}  // namespace

Result<Panel> run_strategy(std::string_view json, const EvalContext& ctx) {
  KORVA_TRY(const brindle::Expr expr, read_strategy(json));
  return eval(expr, ctx);
}

Result<BacktestOutcome> run_backtest(const brindle::Expr& strategy, const EvalContext& ctx,
                                     std::string_view price_key, const BacktestConfig& config,
                                     const ManyBacktests& many) {
  Evaluator evaluator(strategy, ctx, many.results);
  KORVA_TRY(Panel weights, evaluator.eval(strategy));
  const Panel* prices = find_panel(ctx, price_key);
  if (prices == nullptr) {
    return eval_error("unknown price series '" + std::string(price_key) + "'");
  }
  // Optional panels the context lacks are passed as null; the simulation runs before the benchmark
  // lookup, which is why benchmark errors can only come after it.
  BacktestRun result = run(weights, *prices, find_panel(ctx, "high"), find_panel(ctx, "low"),
                           find_panel(ctx, "volume"), config, BacktestWalk::Auto, many.facts);
  if (interrupted()) return interrupted_error();

  std::optional<std::vector<double>> benchmark;
  if (config.benchmark_key) {
    const std::string& key = *config.benchmark_key;
    const Panel* bench = find_panel(ctx, key);
    if (bench == nullptr) return eval_error("unknown benchmark series '" + key + "'");
    if (bench->cols() == 0) return eval_error("benchmark series '" + key + "' has no symbols");
    std::vector<double> first_column(bench->rows());
    // Only the first symbol's column of the benchmark panel is used.
    for (std::size_t i = 0; i < bench->rows(); ++i) first_column[i] = bench->data(i, 0);
    benchmark = benchmark_equity(result.dates, bench->dates, first_column);
  }

  BacktestOutcome out;
  out.weights = std::move(weights);
  out.exposure = result.exposure;
  out.turnover = std::move(result.turnover);
  // The report takes the run only after its exposure has been copied and its turnover moved out.
  out.report = build_report_with_benchmark(std::move(result), std::move(benchmark), many.series);
  if (config.bootstrap_samples != 0) {
    // A count whose statistics cannot fit in the machine's memory is refused before the
    // bootstrap grows toward it.
    const std::size_t memory = physical_memory_bytes();
    // Skipped when the machine's memory is unknown (0).
    if (memory != 0 && bootstrap_bytes(config.bootstrap_samples) > memory) {
      return eval_error("bootstrap_samples " + std::to_string(config.bootstrap_samples) +
                        " needs more memory than this machine has (" + gib(memory) + ")");
    }
    out.report.bootstrap = bootstrap(out.report.dates, out.report.equity, config.bootstrap_samples,
                                     config.bootstrap_block, kBootstrapSeed);
    // As after the simulation, a stop during the bootstrap turns the whole outcome into the
    // Interrupted error.
    if (interrupted()) return interrupted_error();
  }
  return out;
}

Result<Report> run_backtest(std::string_view json, const EvalContext& ctx,
                            std::string_view price_key, const BacktestConfig& config) {
  KORVA_TRY(const brindle::Expr expr, read_strategy(json));
  Result<BacktestOutcome> out = run_backtest(expr, ctx, price_key, config);
  // Only the error is passed on; the weights, exposure and turnover are dropped.
  if (!out) return std::unexpected(std::move(out).error());
  return std::move(out->report);
}

Result<json::Value> run_backtest_json(std::string_view json, const EvalContext& ctx,
                                      std::string_view price_key, const BacktestConfig& config) {
  KORVA_TRY(const Report report, run_backtest(json, ctx, price_key, config));
  return to_json(report);
}

}  // namespace korva
