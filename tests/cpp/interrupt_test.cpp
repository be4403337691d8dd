/*
 * Tests InterruptScope, which makes the innermost live scope current and lets interrupted() report
 * a stop set on it or answered by its poll callback. The tests cover having no scope, nesting, the
 * minimum time between polls, and that run_strategy and run_backtest return an interrupted error
 * once stopped. one_series builds a single all-ones close panel for those calls.
 */
#include "core/interrupt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/strategy.hpp"

namespace korva {
namespace {

EvalContext one_series(std::size_t rows, std::size_t cols) {
  Dates dates(rows);
  for (std::size_t i = 0; i < rows; ++i) dates[i] = static_cast<std::int32_t>(20000101 + i);
  Symbols symbols(cols);
  for (std::size_t j = 0; j < cols; ++j) symbols[j] = "S" + std::to_string(j);
  EvalContext ctx;
  ctx.panels.emplace("close", Panel{dates, symbols, Matrix(rows, cols, 1.0)});
  return ctx;
}

TEST(Interrupt, NothingStopsWithoutAScope) {
  EXPECT_EQ(InterruptScope::current(), nullptr);
  EXPECT_FALSE(interrupted());
}

// Stopping the inner scope does not reach the outer one: once inner is destroyed, outer is current
// again and interrupted() is false.
TEST(Interrupt, ScopesNestAndStayStopped) {
  InterruptScope outer;
  EXPECT_EQ(InterruptScope::current(), &outer);
  {
    InterruptScope inner;
    EXPECT_EQ(InterruptScope::current(), &inner);
    inner.stop();
    EXPECT_TRUE(interrupted());
    EXPECT_TRUE(interrupted());
  }
  EXPECT_EQ(InterruptScope::current(), &outer);
  EXPECT_FALSE(interrupted());
}

// The callback receives the pointer passed with it; 1000 quick checks cause at most one poll, and
// after two intervals exactly one more.
TEST(Interrupt, PollIsAskedAtMostEveryInterval) {
  int polls = 0;
  InterruptScope scope(
      [](void* count) {
        ++*static_cast<int*>(count);
        return false;
      },
      &polls);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(interrupted());
  EXPECT_LE(polls, 1);
  const int before = polls;
  std::this_thread::sleep_for(InterruptScope::kPollInterval * 2);
  EXPECT_FALSE(interrupted());
  EXPECT_EQ(polls, before + 1);
  EXPECT_FALSE(interrupted());  // the next poll is a whole interval away
  EXPECT_EQ(polls, before + 1);
}

TEST(Interrupt, StoppedEvaluationAndBacktestReturnInterrupted) {
  const EvalContext ctx = one_series(50, 4);
  InterruptScope scope;
  scope.stop();
  auto evaluated = run_strategy(R"({"op":"Average","of":{"op":"Data","name":"close"},"n":5})", ctx);
  ASSERT_FALSE(evaluated.has_value());
  EXPECT_TRUE(evaluated.error().is_interrupted());
  EXPECT_EQ(evaluated.error().display(), "interrupted");
  auto report = run_backtest(R"({"op":"Data","name":"close"})", ctx, "close", {});
  ASSERT_FALSE(report.has_value());
  EXPECT_TRUE(report.error().is_interrupted());
}

TEST(Interrupt, APollThatSaysStopEndsALongCallEarly) {
  // A bootstrap that would run for minutes stops at the first poll that answers stop.
  const EvalContext ctx = one_series(300, 3);
  BacktestConfig config;
  config.bootstrap_samples = 100'000'000;
  struct Clock {
    std::chrono::steady_clock::time_point stop_at;
  } clock{std::chrono::steady_clock::now() + std::chrono::milliseconds(50)};
  // The poll answers stop once 50 ms have passed, long before 100 million bootstrap samples could
  // finish.
  InterruptScope scope(
      [](void* c) { return std::chrono::steady_clock::now() >= static_cast<Clock*>(c)->stop_at; },
      &clock);
  auto report = run_backtest(R"({"op":"Data","name":"close"})", ctx, "close", config);
  ASSERT_FALSE(report.has_value());
  EXPECT_TRUE(report.error().is_interrupted());
}

}  // namespace
}  // namespace korva
