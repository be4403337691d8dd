// Results that do not depend on how the work is done: the thread count, the instruction
// set of the kernels, the sharing of repeated sub-trees, the fusion of element-wise chains
// and the thinning of row-local operands below a rebalance.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "brindle/parser.hpp"
#include "core/interrupt.hpp"
#include "core/ops/arith.hpp"
#include "core/ops/indicators.hpp"
#include "core/ops/rebalance.hpp"
#include "core/parallel.hpp"
#include "core/simd.hpp"
#include "core/storage.hpp"
#include "core/strategy.hpp"
#include "json/value.hpp"
#include "series_test_util.hpp"

namespace korva {
namespace {

using testing::random_panel;

// Restores the thread count and the instruction set limit when a test ends.
struct Restore {
  // Both values are captured at construction: the current thread count, and whatever limit_isa
  // returns when Avx2 is set. The destructor hands both back, so later tests start from the same
  // settings even when an ASSERT returns early.
  std::size_t threads = num_threads();
  Isa isa = limit_isa(Isa::Avx2);
  ~Restore() {
    set_num_threads(threads);
    limit_isa(isa);
  }
};

// Every operator of the language at least once, over a context whose panels have gaps,
// infinities, late and empty columns; 130 columns and 300 rows cut into uneven blocks.
const char* const kStrategies[] = {
    "close * 2 + high / low - 1",
    "-close",
    "ceil(close)",
    "not (close > high)",
    "(close >= sma(close, 5)) and (close <= ema(close, 7)) or (volume < 500)",
    "mask(close, close > sma(close, 20))",
    "sma(close, 20)",
    "sma(close, 0)",
    "sma(close, 250)",
    "ema(close, 12)",
    "std(close, 10)",
    "rsi(close, 14)",
    "pct_change(close, 3)",
    "rise(close, 2) or fall(close, 4)",
    "shift(close, 5)",
    "rolling_max(close, 9)",
    "atr(high, low, close, 14)",
    "natr(high, low, close, 14)",
    "willr(high, low, close, 14)",
    "cci(high, low, close, 20)",
    "stoch_k(high, low, close, 14)",
    "stoch_d(high, low, close, 14, 3)",
    "aroon_up(high, 25) - aroon_down(low, 25)",
    "adx(high, low, close, 14)",
    "plus_di(high, low, close, 14) - minus_di(high, low, close, 14)",
    "obv(close, volume)",
    "mfi(high, low, close, volume, 14)",
    "vwap(high, low, close, volume, 10)",
    "sustain(close > sma(close, 10), 5, 3)",
    "is_entry(close > sma(close, 10))",
    "is_exit(close > sma(close, 10))",
    "is_largest(close, 10)",
    "is_smallest(rsi(close, 14), 7)",
    "rank(close)",
    "rank(close, pct=false, ascending=false)",
    "normalize_row(close)",
    "neutralize(close, [volume, high])",
    "neutralize_industry(close)",
    "industry_rank(close)",
    "groupby_category(close, \"std\")",
    "rebalance(close, freq=\"ME\")",
    "rebalance(close, on=is_entry(close > sma(close, 5)))",
    ("hold_until(close > sma(close, 20), close < sma(close, 20), nstocks_limit=5, "
     "rank=rsi(close, 14), stop_loss=0.05, trail_stop=0.1)"),
};

// Builds the shared input: close, high, low and volume panels that line up by date, plus an
// industry label for each close symbol.
EvalContext sample_context() {
  EvalContext ctx;
  Panel close = random_panel(300, 130, 5);
  // Calendar dates, as the rebalancing needs them.
  for (std::size_t i = 0; i < close.dates.size(); ++i) {
    // Each month has 28 days: i = 0 gives 20200101, i = 27 gives 20200128 and i = 28 gives
    // 20200201. The year term stays zero below i = 336, so 300 rows cover months 1 to 11.
    close.dates[i] =
        static_cast<std::int32_t>(20200000 + (i / 28 + 1) * 100 + i % 28 + 1 + (i / 336) * 8800);
  }
  // Its values are only used through their absolute value, as the distance of high and low from
  // close.
  Panel spread = random_panel(300, 130, 6, 2.0, false);
  // Copies of close, so high and low share its dates and symbols before their values are
  // rewritten.
  Panel high = close, low = close;
  for (std::size_t i = 0; i < close.rows(); ++i) {
    for (std::size_t j = 0; j < close.cols(); ++j) {
      // High sits the full spread above close and low half of it below, wherever the spread is a
      // number.
      high.data(i, j) = close.data(i, j) + std::abs(spread.data(i, j));
      low.data(i, j) = close.data(i, j) - std::abs(spread.data(i, j)) * 0.5;
    }
  }
  Panel volume = random_panel(300, 130, 7, 1000.0, false);
  // Volume takes close's dates so every panel sits on the same date grid.
  volume.dates = close.dates;
  ctx.panels.emplace("close", close);
  ctx.panels.emplace("high", high);
  ctx.panels.emplace("low", low);
  ctx.panels.emplace("volume", volume);
  for (std::size_t j = 0; j < close.cols(); ++j) {
    // Seven groups assigned round-robin by column: columns 0 and 7 both fall in G0.
    ctx.industry[close.symbols[j]] = "G" + std::to_string(j % 7);
  }
  return ctx;
}

// Parses and runs a source. Failures are recorded with EXPECT and an empty Panel comes back, so
// the caller's comparison fails instead of the test stopping.
Panel run(const std::string& src, const EvalContext& ctx) {
  auto tree = brindle::parse(src);
  EXPECT_TRUE(tree.has_value()) << src;
  auto out = run_strategy(json::write(*tree), ctx);
  EXPECT_TRUE(out.has_value()) << src << ": " << out.error().display();
  return out ? *out : Panel{};
}

// Compares dates, symbols and the raw bytes of the values. Unlike ==, a NaN equals a NaN with the
// same bits, and 0.0 differs from -0.0. The size check comes first so memcmp never gets a null
// pointer from an empty matrix.
bool bit_identical(const Panel& a, const Panel& b) {
  return a.dates == b.dates && a.symbols == b.symbols && a.data.size() == b.data.size() &&
         (a.data.size() == 0 ||
          std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(double)) == 0);
}

TEST(Determinism, EveryOperatorGivesTheSameBitsWhateverTheThreadsAndInstructions) {
  const Restore restore;
  const EvalContext ctx = sample_context();
  // Avx2 is tried only when best_isa reports it, so the test runs on any machine.
  std::vector<Isa> isas = {Isa::Baseline};
  if (best_isa() == Isa::Avx2) isas.push_back(Isa::Avx2);
  for (const char* src : kStrategies) {
    SCOPED_TRACE(src);
    // The reference is one thread with the Baseline kernels; every instruction set and thread
    // count must reproduce its bits.
    set_num_threads(1);
    limit_isa(Isa::Baseline);
    const Panel want = run(src, ctx);
    for (Isa isa : isas) {
      for (std::size_t threads : {1, 2, 3}) {
        SCOPED_TRACE(std::string(isa_name(isa)) + ", threads " + std::to_string(threads));
        limit_isa(isa);
        set_num_threads(threads);
        EXPECT_TRUE(bit_identical(run(src, ctx), want));
      }
    }
  }
}

// One thread gives the reference report, and two and three threads must produce the same JSON
// text.
TEST(Determinism, BacktestsGiveTheSameReportWhateverTheThreads) {
  const Restore restore;
  const EvalContext ctx = sample_context();
  BacktestConfig config;
  config.fee_ratio = 0.001;
  config.tax_ratio = 0.002;
  config.position_limit = 0.2;
  config.initial_capital = 1e6;
  config.max_participation = 0.05;
  config.impact_coef = 0.1;
  config.delist_after = 3;
  config.delist_haircut = 0.5;
  const std::string strategy = json::write(
      *brindle::parse("rebalance(normalize_row(is_largest(rsi(close, 14), 8)), freq=\"ME\")"));
  set_num_threads(1);
  auto want = run_backtest_json(strategy, ctx, "close", config);
  ASSERT_TRUE(want) << want.error().display();
  // Requires at least one trade, so the comparison is not between two empty reports.
  EXPECT_FALSE(want->as_object().find("trades")->as_array().empty());
  for (std::size_t threads : {2, 3}) {
    set_num_threads(threads);
    auto got = run_backtest_json(strategy, ctx, "close", config);
    ASSERT_TRUE(got);
    EXPECT_EQ(json::write(*got), json::write(*want)) << threads;
  }
}

TEST(ParallelFor, EveryChunkRunsOnceAndErrorsComeBack) {
  const Restore restore;
  for (std::size_t threads : {1, 2, 3}) {
    set_num_threads(threads);
    // Atomic counters, since chunks may run on several threads at once.
    std::vector<std::atomic<int>> hits(1000);
    // Chunks hold at most 7 indices, and each of the 1000 indices must be counted exactly once for
    // every thread count.
    parallel_for(hits.size(), 7, [&](std::size_t b, std::size_t e) {
      EXPECT_LE(e - b, 7u);
      for (std::size_t i = b; i < e; ++i) ++hits[i];
      // A parallel_for inside a chunk runs on the spot.
      parallel_for(3, 1, [&](std::size_t, std::size_t) {});
    });
    for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
    // An exception thrown inside one chunk must reach the caller of parallel_for.
    EXPECT_THROW(parallel_for(100, 1,
                              [](std::size_t b, std::size_t) {
                                if (b == 42) throw std::runtime_error("chunk 42");
                              }),
                 std::runtime_error);
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC signals sanitizers with these predefined macros.
#define KORVA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang signals them through __has_feature instead.
#define KORVA_SANITIZED 1
#endif
#endif

// Runs a parallel_for in an address space with no room for another thread's stack and
// exits 0 when every chunk ran once.
[[noreturn]] void parallel_for_without_room_for_threads() {
  // The first field of statm is the process's total size in pages.
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  // std::_Exit ends the child at once, without destructors or atexit handlers. Exit codes 3 and 4
  // mark setup failures and 1 a missed chunk, and EXPECT_EXIT fails on any of them.
  if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) std::_Exit(3);
  std::fclose(statm);
  std::vector<std::atomic<int>> hits(1000);
  // Caps the address space, soft and hard alike, at the current size plus 1 MiB, assuming
  // 4096-byte pages.
  const rlimit cap{pages * 4096 + (1u << 20), pages * 4096 + (1u << 20)};
  if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(4);
  // Asks for eight threads, more than the capped space leaves room for.
  set_num_threads(8);
  parallel_for(hits.size(), 7, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) ++hits[i];
  });
  for (const auto& h : hits) {
    if (h.load() != 1) std::_Exit(1);
  }
  std::_Exit(0);
}

// EXPECT_EXIT runs the function in a child process, so the cap never reaches the test runner.
TEST(ParallelFor, WorkersTheSystemRefusesAreDoneWithout) {
#ifdef KORVA_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space cap";
#else
  // A child whose address space has no room for another thread's stack: the pool starts
  // the workers it can (none), and the work is still done, every chunk once.
  EXPECT_EXIT(parallel_for_without_room_for_threads(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(ParallelFor, AStoppedScopeSkipsTheChunksLeft) {
  const Restore restore;
  set_num_threads(2);
  // Stopping this scope from inside a chunk must leave some of the 1000 chunks unrun, and
  // interrupted() must still report the stop afterwards.
  InterruptScope scope;
  std::atomic<int> ran{0};
  parallel_for(1000, 1, [&](std::size_t, std::size_t) {
    // ++ran is atomic, so exactly one chunk sees 10 and calls stop.
    if (++ran == 10) scope.stop();
  });
  EXPECT_LT(ran.load(), 1000);
  EXPECT_TRUE(interrupted());
}

// ---------------------------------------------------------------------------------------
// Sharing and fusion

TEST(Sharing, RepeatedSubTreesAreEvaluatedOnceWithTheSameResult) {
  const EvalContext ctx = sample_context();
  auto tree = brindle::parse(
      "(close > sma(close, 20)) and (sma(close, 20) > sma(close, 50)) and "
      "(sma(close, 50) > ema(close, 9))");
  ASSERT_TRUE(tree);
  // read_expr turns the JSON into the evaluator's expression. The Evaluator is built from the same
  // expr it then evaluates, which lets it count distinct evaluations.
  auto expr = brindle::read_expr(json::write(*tree));
  ASSERT_TRUE(expr);
  Evaluator ev(*expr, ctx);
  auto got = ev.eval(*expr);
  ASSERT_TRUE(got);
  // sma 20, sma 50 and ema 9 once each, plus one fused chain of the comparisons and ands.
  EXPECT_EQ(ev.evaluations(), 3u + 5u);
  // The same from the operators one by one.
  const Panel& close = ctx.panels.at("close");
  // The reference computes each moving average once and hands it to both comparisons that read it.
  const Panel s20 = ops::average(close, 20), s50 = ops::average(close, 50), e9 = ops::ema(close, 9);
  const Panel want = ops::and_(ops::and_(ops::gt(close, s20), ops::gt(s20, s50)), ops::gt(s50, e9));
  EXPECT_TRUE(bit_identical(*got, want));
}

TEST(Sharing, DeeplyRepeatedTreesCostTheirDistinctNodes) {
  // t(k + 1) = t(k) + t(k): 2^17 - 1 nodes, 17 distinct ones; without sharing, 65536
  // moving averages.
  std::string tree = R"({"op":"Average","of":{"op":"Data","name":"close"},"n":5})";
  // Each pass embeds the current string twice, so after 16 passes it holds 2^16 copies of the
  // Average leaf.
  for (int k = 0; k < 16; ++k) tree = R"({"op":"Add","l":)" + tree + R"(,"r":)" + tree + "}";
  const EvalContext ctx = sample_context();
  auto expr = brindle::read_expr(tree);
  ASSERT_TRUE(expr) << expr.error();
  // The peak is reset and live bytes noted first, so the bound below measures only this
  // evaluation's allocations.
  reset_storage_peak();
  const std::size_t live = storage_stats().live_bytes;
  Evaluator ev(*expr, ctx);
  auto got = ev.eval(*expr);
  ASSERT_TRUE(got);
  // One Average plus the 16 distinct Add levels.
  EXPECT_EQ(ev.evaluations(), 17u);
  // A kept result is dropped once its last reader has it: a few panels at any time.
  const std::size_t panel = got->data.size() * sizeof(double);
  EXPECT_LE(storage_stats().peak_bytes - live, 4 * panel);
  // sma * 2^16, exactly (doubling is exact).
  const Panel sma = ops::average(ctx.panels.at("close"), 5);
  for (std::size_t i = 0; i < sma.data.size(); ++i) {
    const double want = sma.data.data()[i] * 65536.0;
    const double v = got->data.data()[i];
    // NaN positions must match as well; everywhere else equality is exact.
    EXPECT_TRUE((std::isnan(v) && std::isnan(want)) || v == want) << i;
  }
}

TEST(Fusion, AChainOnOneGridWritesOnlyItsResult) {
  const EvalContext ctx = sample_context();
  const Panel& close = ctx.panels.at("close");
  const Panel& high = ctx.panels.at("high");
  reset_storage_peak();
  const std::size_t live = storage_stats().live_bytes;
  auto got = run_strategy(
      json::write(*brindle::parse("-((close * 2 + high) / close - 1) > ceil(high - close)")), ctx);
  ASSERT_TRUE(got);
  // The whole chain may allocate only its result panel, plus 64 bytes of slack.
  EXPECT_LE(storage_stats().peak_bytes - live, got->data.size() * sizeof(double) + 64);
  using ops::BinaryFn;
  // The reference writes a separate panel at every step; the fused result must still match it bit
  // for bit.
  const Panel left = ops::neg(ops::scalar_rhs(
      ops::ewise(ops::ewise(ops::scalar_rhs(close, 2, BinaryFn::Mul), high, BinaryFn::Add), close,
                 BinaryFn::Div),
      1, BinaryFn::Sub));
  const Panel want = ops::gt(left, ops::ceil(ops::sub(high, close)));
  EXPECT_TRUE(bit_identical(*got, want));
}

TEST(Fusion, OperandsOnDifferentGridsAreAlignedStepByStep) {
  EvalContext ctx = sample_context();
  // A panel with fewer dates and the symbols in another order.
  const Panel& close = ctx.panels.at("close");
  // Drops the first 10 dates of close, and fills in the symbols below.
  Panel other{Dates(close.dates.begin() + 10, close.dates.end()), {}, Matrix()};
  std::vector<std::size_t> order;
  // Reverses the columns: order[k] is the close column stored at position k.
  for (std::size_t j = close.cols(); j-- > 0;) order.push_back(j);
  for (std::size_t j : order) other.symbols.push_back(close.symbols[j]);
  other.data = Matrix(other.dates.size(), other.symbols.size());
  for (std::size_t i = 0; i < other.rows(); ++i) {
    for (std::size_t k = 0; k < order.size(); ++k)
      other.data(i, k) = close.data(i + 10, order[k]) * 3;
  }
  ctx.panels.emplace("other", other);
  auto got = run_strategy(json::write(*brindle::parse("(close + other) * 2 - close")), ctx);
  ASSERT_TRUE(got);
  using ops::BinaryFn;
  // The reference lets ops::add align the two grids first, then works on the aligned result.
  const Panel want = ops::sub(ops::scalar_rhs(ops::add(close, other), 2, BinaryFn::Mul), close);
  EXPECT_TRUE(bit_identical(*got, want));
}

// ---------------------------------------------------------------------------------------
// Thinning below a rebalance

// A panel with fewer dates than close (the first 40 dropped) and its own values.
Panel later_panel(const Panel& close) {
  // Same symbols as close, dates shifted by 40, and values one below close's on the matching date.
  Panel other{Dates(close.dates.begin() + 40, close.dates.end()), close.symbols, Matrix()};
  other.data = Matrix(other.dates.size(), other.symbols.size());
  for (std::size_t i = 0; i < other.rows(); ++i) {
    for (std::size_t j = 0; j < other.cols(); ++j) other.data(i, j) = close.data(i + 40, j) - 1;
  }
  return other;
}

// Each operand runs on its own and its whole result is rebalanced with rebalance_freq. Wrapping
// the operand in rebalance inside the language must give the same bits, whether or not the
// evaluator thins it.
TEST(Thinning, ARebalanceKeepsTheRowsOfItsWholeOperand) {
  EvalContext ctx = sample_context();
  ctx.panels.emplace("other", later_panel(ctx.panels.at("close")));
  const char* const mom = "let mom = pct_change(close, 2)\n";
  struct Case {
    std::string of;
    const char* freq;
    ops::PeriodCode code;
  } cases[] = {
      {std::string(mom) + "normalize_row(is_largest(mask(mom, rank(mom) > 0.5), 5))", "ME",
       ops::PeriodCode::Month},
      {"rank(close, pct=false, ascending=false)", "W", ops::PeriodCode::Week},
      {"is_smallest(close * volume, 3) or (rank(high) > 0.9)", "QE", ops::PeriodCode::Quarter},
      {"-ceil(close * 2) / high", "YE", ops::PeriodCode::Year},
      {"industry_rank(close) - neutralize_industry(high)", "ME", ops::PeriodCode::Month},
      // Operands on different grids: aligned whole, then thinned.
      {"rank(close) + other", "ME", ops::PeriodCode::Month},
      {"rank(close + other)", "W", ops::PeriodCode::Week},
      // Not row-local, or under another rebalance.
      {"is_entry(close > sma(close, 5))", "ME", ops::PeriodCode::Month},
      {"rank(rebalance(close, freq=\"W\"))", "ME", ops::PeriodCode::Month},
      {"normalize_row(neutralize(close, [volume]))", "W", ops::PeriodCode::Week},
      // A row-local node that is read elsewhere too.
      {"let r = rank(close)\nnormalize_row(r) * r", "ME", ops::PeriodCode::Month},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.of);
    auto whole = run_strategy(json::write(*brindle::parse(c.of)), ctx);
    ASSERT_TRUE(whole) << whole.error().display();
    const auto want = ops::rebalance_freq(*whole, c.code);
    ASSERT_TRUE(want);
    // The last binding's expression, rebalanced.
    const std::size_t cut = c.of.rfind('\n');
    const std::string lets = cut == std::string::npos ? "" : c.of.substr(0, cut + 1);
    const std::string body = cut == std::string::npos ? c.of : c.of.substr(cut + 1);
    EXPECT_TRUE(
        bit_identical(run(lets + "rebalance(" + body + ", freq=\"" + c.freq + "\")", ctx), *want));
  }
}

TEST(Thinning, RowLocalOperatorsWorkOnTheKeptRowsOnly) {
  const EvalContext ctx = sample_context();
  const std::size_t panel = ctx.panels.at("close").data.size() * sizeof(double);
  reset_storage_peak();
  const std::size_t live = storage_stats().live_bytes;
  // With 28-day months over 300 rows, a monthly rebalance keeps 11 rows.
  const Panel got = run("rebalance(normalize_row(rank(close) > 0.5), freq=\"ME\")", ctx);
  EXPECT_EQ(got.rows(), 11u);
  // Peak memory must stay under a quarter of a full panel, which holds only if the row-local ops
  // ran on the kept rows.
  EXPECT_LT(storage_stats().peak_bytes - live, panel / 4);
}

TEST(Thinning, AnInvalidDateIsReportedAsBefore) {
  EvalContext ctx = sample_context();
  Panel& close = ctx.panels.at("close");
  // February 30 is not a calendar date.
  close.dates[100] = 20200230;
  for (const char* src :
       {"rebalance(rank(close), freq=\"ME\")", "rebalance(rank(close) + 1, freq=\"W\")",
        "rebalance(close, freq=\"QE\")"}) {
    SCOPED_TRACE(src);
    auto got = run_strategy(json::write(*brindle::parse(src)), ctx);
    ASSERT_FALSE(got);
    // Every path, thinned or not, must report the same error text.
    EXPECT_EQ(got.error().display(), "eval error: invalid calendar date 20200230");
  }
}

}  // namespace
}  // namespace korva
