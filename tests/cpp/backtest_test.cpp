/*
 * Tests the backtest engine against hand-worked numbers: costs on rebalancing dates, drift between
 * them, gross scaling, tax on sales, market impact, participation and position limits, held
 * targets over NaN weights, price gaps, delisting with a haircut, trade records with their returns
 * and excursions, and panels on differing grids. trade_cost and conform_to are also tested
 * directly. The last test builds random grids, some with zero, negative, infinite, tiny and huge
 * prices and infinite weights, and checks every walk, with and without shared price facts, against
 * plain_walk: a direct loop over every symbol on every date, compared to the bit.
 */
#include "core/backtest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace korva {
namespace {

constexpr double N = kNaN;

// A panel from its labels and its rows.
Panel make(Dates dates, Symbols symbols, std::initializer_list<std::vector<double>> rows) {
  std::vector<double> cells;
  for (const auto& r : rows) cells.insert(cells.end(), r.begin(), r.end());
  const std::size_t n = dates.size();
  const std::size_t m = symbols.size();
  return {std::move(dates), std::move(symbols), Matrix(n, m, std::move(cells))};
}

// Puts the arguments in run's order (high, low, volume, then the config) so tests pass only the
// optional panels they need.
BacktestRun simulate(const Panel& w, const Panel& p, const BacktestConfig& cfg = {},
                     const Panel* volume = nullptr, const Panel* high = nullptr,
                     const Panel* low = nullptr) {
  return run(w, p, high, low, volume, cfg);
}

// Sizes are checked first so a short result fails before any element is read.
void expect_near_all(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(got[i], want[i], 1e-12);
  }
}

TEST(Backtest, FirstDateCostThenDriftWithoutCost) {
  // 0.5 / 0.5 with fee 0.001, tax 0.001, slippage 0.0005: cost 0.0015 on the first date;
  // A gains 10 % and the targets do not change, so growth 1.05 and no further cost.
  const Panel w = make({20240102, 20240103}, {"A", "B"}, {{0.5, 0.5}, {0.5, 0.5}});
  const Panel p = make({20240102, 20240103}, {"A", "B"}, {{100, 50}, {110, 50}});
  BacktestConfig cfg;
  cfg.fee_ratio = 0.001;
  cfg.tax_ratio = 0.001;
  cfg.slippage_ratio = 0.0005;
  // Worked: equity 1 - 0.0015 = 0.9985 on the first date; then growth 0.5 * 1.1 + 0.5 * 1.0 = 1.05
  // gives 0.9985 * 1.05 = 1.048425.
  const BacktestRun r = simulate(w, p, cfg);
  EXPECT_EQ(r.dates, (Dates{20240102, 20240103}));
  expect_near_all(r.equity, {0.9985, 1.048425});
  expect_near_all(r.exposure, {1.0, 1.0});
  // Both trades are still open: no cost factor, last price over entry price.
  ASSERT_EQ(r.trades.size(), 2u);
  EXPECT_EQ(r.trades[0].symbol, "A");
  EXPECT_FALSE(r.trades[0].exit_date.has_value());
  // ret is 110 / 100 - 1; period counts the one date step since entry.
  EXPECT_NEAR(r.trades[0].ret, 0.1, 1e-12);
  EXPECT_EQ(r.trades[0].period, 1u);
  EXPECT_EQ(r.trades[1].symbol, "B");
  EXPECT_EQ(r.trades[1].ret, 0.0);
  // No high or low panels were given, so no excursions are recorded.
  EXPECT_FALSE(r.trades[0].mae.has_value());
}

TEST(Backtest, DriftedHoldingsAreRebalancedWhenTargetsChange) {
  // After the drift to about [0.5238, 0.4762] the new target [0.4, 0.4] costs the turnover
  // from the drifted holdings (0.2 in all), times the fee.
  const Panel w = make({1, 2, 3}, {"A", "B"}, {{0.5, 0.5}, {0.5, 0.5}, {0.4, 0.4}});
  const Panel p = make({1, 2, 3}, {"A", "B"}, {{100, 50}, {110, 50}, {110, 50}});
  BacktestConfig cfg;
  cfg.fee_ratio = 0.01;
  const BacktestRun r = simulate(w, p, cfg);
  // First date: the whole book at fee 0.01. Second date: targets stand, so the 1.05 growth is kept
  // with no cost, and the holdings drift to 0.55 / 1.05 and 0.5 / 1.05. Both drifted holdings lie
  // above 0.4, so the turnover is their plain sum of differences.
  const double e0 = 1.0 - 0.01;
  const double e1 = e0 * 1.05;
  const double held_a = 0.55 / 1.05;
  const double held_b = 0.5 / 1.05;
  const double turnover = (held_a - 0.4) + (held_b - 0.4);
  expect_near_all(r.equity, {e0, e1, e1 * (1.0 - turnover * 0.01)});
  // The turnover traded on each date: the whole book on the first, nothing while the
  // targets stand, the move from the drifted holdings on the third.
  expect_near_all(r.turnover, {1.0, 0.0, turnover});
}

TEST(Backtest, GrossAboveOneIsScaledDownBelowOneKept) {
  struct Case {
    std::vector<double> weights;
    double exposure;
    double growth;  // A gains 10 %, B is flat
  } cases[] = {
      {{0.6, 0.6}, 1.0, 1.05},
      {{0.3, 0.2}, 0.5, 1.03},
      {{1.5, -0.5}, 1.0, 1.075},
  };
  // Gross 1.2 is scaled to 0.5 / 0.5, growth 1 + 0.5 * 0.1 = 1.05; gross 0.5 is kept, growth 1 +
  // 0.3 * 0.1 = 1.03; 1.5 / -0.5 has gross 2 and becomes 0.75 / -0.25, exposure 1, growth 1 + 0.75
  // * 0.1 = 1.075.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.weights[0]);
    // The same weights on both dates, so only the first date trades, and at zero cost.
    Panel w{{1, 2}, {"A", "B"}, Matrix(2, 2, 0.0)};
    for (std::size_t i = 0; i < 2; ++i) {
      w.data(i, 0) = c.weights[0];
      w.data(i, 1) = c.weights[1];
    }
    const Panel p = make({1, 2}, {"A", "B"}, {{10, 10}, {11, 10}});
    const BacktestRun r = simulate(w, p);
    expect_near_all(r.exposure, {c.exposure, c.exposure});
    expect_near_all(r.equity, {1.0, c.growth});
  }
}

TEST(Backtest, TradeCostTaxesSoldPartAndAddsImpact) {
  struct Case {
    const char* name;
    std::vector<double> held, target;
    std::vector<double> traded;  // empty: impact off
    BacktestConfig cfg;
    double cost;
  };
  BacktestConfig tax;
  tax.tax_ratio = 0.001;
  BacktestConfig all;
  all.fee_ratio = 0.001;
  all.tax_ratio = 0.002;
  all.slippage_ratio = 0.0005;
  BacktestConfig impact;
  impact.initial_capital = 1000000;
  impact.impact_coef = 0.1;
  // Selling 0.5 at tax 0.001 costs 0.0005; buying pays no tax, while opening a short counts as a
  // sale. Impact is |change| times coef times the square root of the traded fraction, capital *
  // |change| / traded value: 1e6 * 0.5 / 1e7 = 0.05; with 1e5 traded the fraction 5 is capped at
  // 1, cost 0.5 * 0.1 = 0.05.
  const Case cases[] = {
      {"sale taxed", {0.5}, {0.0}, {}, tax, 0.0005},
      {"purchase untaxed", {0.0}, {0.5}, {}, tax, 0.0},
      {"short opening taxed", {0.0}, {-0.5}, {}, tax, 0.0005},
      // turnover 0.3 + 0.2, sold 0.3
      {"mixed", {0.5, 0.1}, {0.2, 0.3}, {}, all, 0.3 * 0.002 + 0.5 * 0.0015},
      {"impact fraction 0.05", {0.0}, {0.5}, {10000000}, impact, 0.5 * 0.1 * std::sqrt(0.05)},
      {"impact fraction capped at 1", {0.0}, {0.5}, {100000}, impact, 0.05},
      {"no impact without traded value", {0.0}, {0.5}, {0.0}, impact, 0.0},
      {"no impact for a NaN traded value", {0.0}, {0.5}, {N}, impact, 0.0},
      {"no impact without change", {0.5}, {0.5}, {100000}, impact, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double cost =
        trade_cost(c.held, c.target, c.traded.empty() ? nullptr : c.traded.data(), c.cfg);
    EXPECT_NEAR(cost, c.cost, 1e-15);
  }
  // Pins the impact number that the engine test below also produces.
  EXPECT_NEAR(0.5 * 0.1 * std::sqrt(0.05), 0.01118, 1e-5);
}

TEST(Backtest, SellingThroughTheEngineIsTaxed) {
  const Panel w = make({1, 2}, {"A"}, {{0.5}, {0.0}});
  const Panel p = make({1, 2}, {"A"}, {{10}, {10}});
  BacktestConfig cfg;
  cfg.tax_ratio = 0.001;
  // Date 2 sells the whole 0.5 with no price move: 1 - 0.5 * 0.001 = 0.9995.
  expect_near_all(simulate(w, p, cfg).equity, {1.0, 0.9995});
}

TEST(Backtest, ImpactCostThroughTheEngine) {
  // Price 100 and volume 100000: traded value 10000000, fraction 0.05.
  const Panel w = make({1}, {"A"}, {{0.5}});
  const Panel p = make({1}, {"A"}, {{100}});
  const Panel v = make({1}, {"A"}, {{100000}});
  BacktestConfig cfg;
  cfg.initial_capital = 1000000;
  cfg.impact_coef = 0.1;
  expect_near_all(simulate(w, p, cfg, &v).equity, {1.0 - 0.5 * 0.1 * std::sqrt(0.05)});
  // Without a volume panel, or without capital, the impact cost is off.
  expect_near_all(simulate(w, p, cfg).equity, {1.0});
  cfg.initial_capital = 0.0;
  expect_near_all(simulate(w, p, cfg, &v).equity, {1.0});
}

TEST(Backtest, ParticipationCapClampsBothSides) {
  // Traded value 10000 * 100 = 1000000, cap 0.1: 0.5 -> 0.1 and -0.5 -> -0.1. B then gains
  // 10 %, which costs the short 1 %.
  const Panel w = make({1, 2}, {"A", "B"}, {{0.5, -0.5}, {0.5, -0.5}});
  const Panel p = make({1, 2}, {"A", "B"}, {{100, 100}, {100, 110}});
  const Panel v = make({1, 2}, {"A", "B"}, {{10000, 10000}, {10000, 10000 / 1.1}});
  BacktestConfig cfg;
  cfg.max_participation = 0.1;
  cfg.initial_capital = 1000000;
  const BacktestRun r = simulate(w, p, cfg, &v);
  // The cap is 1e6 * 0.1 / 1e6 = 0.1 of capital on each side. On date 2 B's volume of 10000 / 1.1
  // at price 110 still trades 1e6, so the bound stays 0.1, and the -0.1 short loses 10 % of its
  // value, equity 0.99.
  expect_near_all(r.exposure, {0.2, 0.2});
  expect_near_all(r.equity, {1.0, 0.99});
  // Without capital the limit is off.
  cfg.initial_capital = 0.0;
  expect_near_all(simulate(w, p, cfg, &v).exposure, {1.0, 1.0});
}

TEST(Backtest, ParticipationCapEdgeCells) {
  struct Case {
    const char* name;
    double volume;
    double exposure;
    double max_participation = 0.1;
  } cases[] = {
      {"zero volume forces 0", 0.0, 0.0},
      {"NaN volume is uncapped", N, 0.5},
      {"negative volume leaves the clamp off", -100.0, 0.5},
      {"large volume", 1e9, 0.5},
      {"NaN max_participation leaves the limit off", 0.0, 0.5, N},
      {"negative max_participation leaves the limit off", 0.0, 0.5, -0.1},
  };
  // Zero volume gives a bound of 0 and forces the weight to 0, so no trade is recorded; NaN volume
  // skips the bound; negative volume gives a negative bound, which the clamp ignores; a NaN or
  // negative max_participation turns the limit off entirely.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Panel w = make({1}, {"A"}, {{0.5}});
    const Panel p = make({1}, {"A"}, {{10}});
    const Panel v = make({1}, {"A"}, {{c.volume}});
    BacktestConfig cfg;
    cfg.max_participation = c.max_participation;
    cfg.initial_capital = 1000000;
    const BacktestRun r = simulate(w, p, cfg, &v);
    expect_near_all(r.exposure, {c.exposure});
    EXPECT_EQ(r.trades.size(), c.exposure == 0.0 ? 0u : 1u);
  }
}

TEST(Backtest, PositionLimit) {
  struct Case {
    double limit;
    double exposure;
    double equity;
  } cases[] = {
      {0.2, 0.2, 1.02},  // 0.8 stays uninvested
      {0.0, 1.0, 1.1},
      {-1.0, 1.0, 1.1},
      {N, 1.0, 1.1},
  };
  // A limit of 0.2 caps the single weight, so equity grows by 0.2 * 10 % to 1.02; zero, negative
  // and NaN limits fail the positive test and leave the weight at 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const Panel w = make({1, 2}, {"A"}, {{1.0}, {1.0}});
    const Panel p = make({1, 2}, {"A"}, {{10}, {11}});
    BacktestConfig cfg;
    cfg.position_limit = c.limit;
    const BacktestRun r = simulate(w, p, cfg);
    expect_near_all(r.exposure, {c.exposure, c.exposure});
    expect_near_all(r.equity, {1.0, c.equity});
  }
}

TEST(Backtest, MissingWeightsHoldTargetsWithoutRebalancing) {
  // The weight panel covers only the first date (and a NaN weight on the second): the
  // position is bought once and drifts; no later fee is charged.
  BacktestConfig cfg;
  cfg.fee_ratio = 0.001;
  const Panel p = make({1, 2, 3}, {"A"}, {{100}, {110}, {121}});
  const Panel short_w = make({1}, {"A"}, {{0.5}});
  const Panel nan_w = make({1, 2, 3}, {"A"}, {{0.5}, {N}, {N}});
  for (const Panel* w : {&short_w, &nan_w}) {
    const BacktestRun r = simulate(*w, p, cfg);
    EXPECT_EQ(r.dates, (Dates{1, 2, 3}));
    // Without rebalancing the book stays half A, half cash: 0.5 * 1.1 + 0.5 = 1.05, then 0.5 *
    // 1.21 + 0.5 = 1.105. Exposure reports the 0.5 target, not the drifted holding; the open trade
    // spans two date steps.
    expect_near_all(r.equity, {0.9995, 0.9995 * 1.05, 0.9995 * 1.105});
    expect_near_all(r.exposure, {0.5, 0.5, 0.5});
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].period, 2u);
  }
}

TEST(Backtest, PriceGapGivesZeroReturnOnBothSides) {
  const Panel w = make({1, 2, 3}, {"A"}, {{1.0}, {1.0}, {1.0}});
  const Panel p = make({1, 2, 3}, {"A"}, {{10}, {N}, {12}});
  // Both date steps touching the NaN give zero, so the move from 10 to 12 around the gap is never
  // booked.
  expect_near_all(simulate(w, p).equity, {1.0, 1.0, 1.0});
  // A zero previous price also gives a zero return.
  const Panel z = make({1, 2, 3}, {"A"}, {{10}, {0}, {12}});
  // Price 0 on date 2 wipes out the fully invested book: 0 / 10 - 1 = -1. The next step has a zero
  // previous price, so its return is 0 and equity stays 0.
  expect_near_all(simulate(w, z).equity, {1.0, 0.0, 0.0});
}

TEST(Backtest, DelistingWritesDownAndClosesWithHaircut) {
  // A is delisted on the third missing price (index 4); the holding 0.5 (after the first
  // date's fee the drifted weight stays 0.5) loses half its value, the others are scaled
  // by 1 / (1 - L), and the book is rebalanced to the targets without A.
  const Panel w =
      make({1, 2, 3, 4, 5, 6, 7}, {"A", "B"},
           {{0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}});
  const Panel p = make({1, 2, 3, 4, 5, 6, 7}, {"A", "B"},
                       {{100, 20}, {100, 20}, {N, 20}, {N, 20}, {N, 20}, {N, 20}, {N, 20}});
  BacktestConfig cfg;
  cfg.delist_after = 3;
  cfg.delist_haircut = 0.5;
  cfg.fee_ratio = 0.001;
  const BacktestRun r = simulate(w, p, cfg);
  const double e0 = 1.0 - 0.001;
  const double loss = 0.5 * 0.5;
  // The haircut loss 0.5 * 0.5 = 0.25 multiplies equity by 0.75; B's 0.5 becomes 0.5 / 0.75, about
  // 0.667, and rebalancing it back to 0.5 costs about 0.167 of turnover at fee 0.001.
  const double e4 = e0 * (1.0 - loss) * (1.0 - (0.5 / (1.0 - loss) - 0.5) * 0.001);
  expect_near_all(r.equity, {e0, e0, e0, e0, e4, e4, e4});
  expect_near_all(r.exposure, {1.0, 1.0, 1.0, 1.0, 0.5, 0.5, 0.5});
  ASSERT_EQ(r.trades.size(), 2u);
  const Trade& a = r.trades[0];
  EXPECT_EQ(a.symbol, "A");
  // Exit is dated at the event, date 5, four date steps after entry.
  EXPECT_EQ(a.entry_date, 1);
  EXPECT_EQ(a.exit_date, 5);
  EXPECT_EQ(a.period, 4u);
  // Haircut ratio, exit factor 1.0, entry factor 1 - fee.
  EXPECT_NEAR(a.ret, 0.5 * 0.999 - 1.0, 1e-12);
  EXPECT_EQ(r.trades[1].symbol, "B");
  EXPECT_FALSE(r.trades[1].exit_date.has_value());
}

TEST(Backtest, DelistingOffOrInterruptedRuns) {
  // delist_after 0: the haircut has no effect and the target is held through the gap.
  const Panel w = make({1, 2, 3, 4, 5, 6}, {"A"}, {{1}, {1}, {1}, {1}, {1}, {1}});
  const Panel p = make({1, 2, 3, 4, 5, 6}, {"A"}, {{100}, {N}, {N}, {100}, {N}, {N}});
  BacktestConfig off;
  off.delist_haircut = 0.5;
  const BacktestRun r0 = simulate(w, p, off);
  // With delisting off, the gaps only give zero returns and the held target is never touched, so
  // one trade runs through.
  expect_near_all(r0.equity, {1, 1, 1, 1, 1, 1});
  ASSERT_EQ(r0.trades.size(), 1u);

  // delist_after 2: events on the second NaN of each run; the price comes back in between
  // and the non-NaN weight re-opens the position.
  BacktestConfig on = off;
  on.delist_after = 2;
  const BacktestRun r = simulate(w, p, on);
  // Date 3, the second NaN, is an event: the whole holding takes the 0.5 haircut and exposure
  // drops to 0. The price returns on date 4 and the weight of 1 reopens; date 6 is the next event
  // and halves equity again to 0.25. The first trade's ret is the haircut ratio 0.5 minus 1.
  expect_near_all(r.equity, {1.0, 1.0, 0.5, 0.5, 0.5, 0.25});
  expect_near_all(r.exposure, {1, 1, 0, 1, 1, 0});
  ASSERT_EQ(r.trades.size(), 2u);
  EXPECT_EQ(r.trades[0].entry_date, 1);
  EXPECT_EQ(r.trades[0].exit_date, 3);
  EXPECT_NEAR(r.trades[0].ret, -0.5, 1e-12);
  EXPECT_EQ(r.trades[1].entry_date, 4);
  EXPECT_EQ(r.trades[1].exit_date, 6);
}

TEST(Backtest, DelistedTargetStaysZeroUntilNewWeight) {
  // After the event the NaN weights carry the delisted 0 forward, also past the dates on
  // which the symbol is delisted; only the new weight on date 6 re-opens the position.
  const Panel w = make({1, 2, 3, 4, 5, 6}, {"A"}, {{1}, {N}, {N}, {N}, {N}, {1}});
  const Panel p = make({1, 2, 3, 4, 5, 6}, {"A"}, {{10}, {N}, {N}, {10}, {10}, {10}});
  BacktestConfig cfg;
  cfg.delist_after = 2;
  const BacktestRun r = simulate(w, p, cfg);
  // Exposure stays 0 on dates 4 and 5 even though prices are back, because the NaN weights carry
  // the 0 forward.
  expect_near_all(r.exposure, {1, 1, 0, 0, 0, 1});
  ASSERT_EQ(r.trades.size(), 2u);
  EXPECT_EQ(r.trades[0].exit_date, 3);
  EXPECT_EQ(r.trades[1].entry_date, 6);
}

TEST(Backtest, TradeBoundaries) {
  struct Case {
    const char* name;
    std::vector<double> weights;
    std::size_t trades;
  } cases[] = {
      {"flip without passing zero", {0.5, -0.5, -0.5}, 1},
      {"flip through zero", {0.5, 0.0, -0.5}, 2},
      {"never invested", {0.0, 0.0, 0.0}, 0},
      {"closed and not reopened", {0.5, 0.0, 0.0}, 1},
  };
  // A sign flip that never passes through zero stays one trade; a zero target closes the trade,
  // and a later nonzero one opens another; all-zero weights open none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Panel w{{1, 2, 3}, {"A"}, Matrix(3, 1, c.weights)};
    const Panel p = make({1, 2, 3}, {"A"}, {{10}, {11}, {12}});
    EXPECT_EQ(simulate(w, p).trades.size(), c.trades);
  }
}

TEST(Backtest, ClosedTradeReturnCarriesCostsAndIgnoresDirection) {
  // Short from 100 to 110 and closed: ret is computed like a long's.
  const Panel w = make({1, 2, 3}, {"A"}, {{-0.5}, {-0.5}, {0.0}});
  const Panel p = make({1, 2, 3}, {"A"}, {{100}, {105}, {110}});
  BacktestConfig cfg;
  cfg.fee_ratio = 0.001;
  cfg.tax_ratio = 0.001;
  cfg.slippage_ratio = 0.0005;
  const BacktestRun r = simulate(w, p, cfg);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].entry_date, 1);
  EXPECT_EQ(r.trades[0].exit_date, 3);
  EXPECT_EQ(r.trades[0].period, 2u);
  // Opening a short is a taxed sale, 1 - (0.001 + 0.0005 + 0.001) = 1 - 0.0025; the price ratio
  // 110 / 100 = 1.1 is taken as for a long; buying back is untaxed, 1 - 0.0015.
  EXPECT_NEAR(r.trades[0].ret, (1 - 0.0025) * 1.1 * (1 - 0.0015) - 1, 1e-12);
}

TEST(Backtest, NaNOrZeroEntryPriceGivesRatioOne) {
  struct Case {
    double entry_price;
  } cases[] = {{N}, {0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry_price);
    const Panel w = make({1, 2, 3}, {"A"}, {{1.0}, {1.0}, {0.0}});
    const Panel p = make({1, 2, 3}, {"A"}, {{c.entry_price}, {10}, {20}});
    const Panel hi = make({1, 2, 3}, {"A"}, {{11}, {11}, {21}});
    const Panel lo = make({1, 2, 3}, {"A"}, {{9}, {9}, {19}});
    BacktestConfig cfg;
    cfg.fee_ratio = 0.01;
    cfg.tax_ratio = 0.02;
    const BacktestRun r = simulate(w, p, cfg, nullptr, &hi, &lo);
    ASSERT_EQ(r.trades.size(), 1u);
    // The price ratio is 1, leaving only costs: the exit on date 3 is a sale paying fee and tax, 1
    // - 0.03 = 0.97, and the entry a purchase paying fee only, 0.99. No usable entry price, so no
    // excursions either.
    EXPECT_NEAR(r.trades[0].ret, 0.97 * 0.99 - 1.0, 1e-12);
    EXPECT_FALSE(r.trades[0].mae.has_value());
    EXPECT_FALSE(r.trades[0].mfe.has_value());
  }
}

TEST(Backtest, ExcursionsFollowDirectionAndSkipIncompleteRows) {
  // Entry at 100; the third date has no high, so its low of 90 is skipped.
  struct Case {
    double weight;
    double mae, mfe;
  } cases[] = {{1.0, -0.05, 0.08}, {-1.0, -0.08, 0.05}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.weight);
    const Panel w = make({1, 2, 3, 4, 5}, {"A"}, {{c.weight}, {c.weight}, {c.weight}, {0}, {0}});
    const Panel p = make({1, 2, 3, 4, 5}, {"A"}, {{100}, {100}, {100}, {100}, {100}});
    const Panel hi = make({1, 2, 3, 4, 5}, {"A"}, {{101}, {108}, {N}, {103}, {150}});
    const Panel lo = make({1, 2, 3, 4, 5}, {"A"}, {{99}, {95}, {90}, {98}, {50}});
    const BacktestRun r = simulate(w, p, {}, nullptr, &hi, &lo);
    ASSERT_EQ(r.trades.size(), 1u);
    ASSERT_TRUE(r.trades[0].mae.has_value());
    EXPECT_NEAR(*r.trades[0].mae, c.mae, 1e-12);
    EXPECT_NEAR(*r.trades[0].mfe, c.mfe, 1e-12);
    // Only one of high and low: no excursions.
    EXPECT_FALSE(simulate(w, p, {}, nullptr, &hi, nullptr).trades[0].mae.has_value());
  }
}

TEST(Backtest, OpenTradeOverAllMissingRowsHasNoExcursions) {
  const Panel w = make({1, 2}, {"A"}, {{1.0}, {1.0}});
  const Panel p = make({1, 2}, {"A"}, {{100}, {N}});
  const Panel hi = make({1, 2}, {"A"}, {{N}, {N}});
  const Panel lo = make({1, 2}, {"A"}, {{99}, {98}});
  const BacktestRun r = simulate(w, p, {}, nullptr, &hi, &lo);
  ASSERT_EQ(r.trades.size(), 1u);
  // Neither date has both a high and a low, so there is nothing to measure.
  EXPECT_FALSE(r.trades[0].mae.has_value());
  // Last price NaN: the open trade's ret is 0.
  EXPECT_EQ(r.trades[0].ret, 0.0);
}

TEST(Backtest, TradesGroupedBySymbolInAlignedOrder) {
  // The weight panel's symbol order wins; C is dropped (no price).
  const Panel w = make({1, 2, 3, 4}, {"B", "C", "A"}, {{1, 1, 0}, {0, 1, 1}, {1, 1, 0}, {0, 1, 1}});
  const Panel p = make({1, 2, 3, 4}, {"A", "B"}, {{1, 1}, {1, 1}, {1, 1}, {1, 1}});
  const BacktestRun r = simulate(w, p);
  struct Want {
    const char* symbol;
    std::int32_t entry;
    std::optional<std::int32_t> exit;
  } want[] = {{"B", 1, 2}, {"B", 3, 4}, {"A", 2, 3}, {"A", 4, std::nullopt}};
  ASSERT_EQ(r.trades.size(), std::size(want));
  for (std::size_t k = 0; k < std::size(want); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(r.trades[k].symbol, want[k].symbol);
    EXPECT_EQ(r.trades[k].entry_date, want[k].entry);
    EXPECT_EQ(r.trades[k].exit_date, want[k].exit);
  }
}

TEST(Backtest, SingleDateAndDegenerateGrids) {
  BacktestConfig cfg;
  cfg.fee_ratio = 0.01;
  {
    SCOPED_TRACE("single date");
    const BacktestRun r =
        simulate(make({7}, {"A", "B"}, {{0.5, 0.0}}), make({7}, {"A", "B"}, {{10, 10}}), cfg);
    // Buying 0.5 at fee 0.01 costs 0.005; the open trade has period 0 and ret 0, as its last price
    // is its entry price.
    expect_near_all(r.equity, {0.995});
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].period, 0u);
    EXPECT_EQ(r.trades[0].ret, 0.0);
  }
  {
    SCOPED_TRACE("no common symbol");
    const BacktestRun r =
        simulate(make({1, 3}, {"X"}, {{1}, {1}}), make({2, 3}, {"Y"}, {{1}, {2}}), cfg);
    // The dates are the union 1, 2, 3, but no symbol is shared, so nothing is ever held.
    EXPECT_EQ(r.dates, (Dates{1, 2, 3}));
    expect_near_all(r.equity, {1, 1, 1});
    expect_near_all(r.exposure, {0, 0, 0});
    EXPECT_TRUE(r.trades.empty());
  }
  {
    SCOPED_TRACE("no dates");
    const BacktestRun r =
        simulate(Panel{{}, {"A"}, Matrix(0, 1)}, Panel{{}, {"A"}, Matrix(0, 1)}, cfg);
    EXPECT_TRUE(r.dates.empty());
    EXPECT_TRUE(r.equity.empty());
    EXPECT_TRUE(r.exposure.empty());
    EXPECT_TRUE(r.trades.empty());
  }
}

TEST(Backtest, UnsortedInputDatesAreAligned) {
  const Panel w = make({3, 1, 2}, {"A"}, {{1}, {1}, {1}});
  const Panel p = make({2, 3, 1}, {"A"}, {{11}, {12.1}, {10}});
  const BacktestRun r = simulate(w, p);
  EXPECT_EQ(r.dates, (Dates{1, 2, 3}));
  // Sorted, the prices are 10, 11, 12.1, so the fully invested book grows to 1.1 and then 1.21.
  expect_near_all(r.equity, {1.0, 1.1, 1.21});
}

TEST(Backtest, AlignmentPairsCellsByLabel) {
  struct Case {
    const char* name;
    Panel w, p;
    double exposure, growth;
  } cases[] = {
      // Grid symbols [B, A]: B is held and flat, A is not held and gains 10 %.
      {"reordered symbols", make({1, 2}, {"B", "A"}, {{0.5, 0.0}, {0.5, 0.0}}),
       make({1, 2}, {"A", "B"}, {{10, 10}, {11, 10}}), 0.5, 1.0},
      // A repeated symbol: both grid columns hold the last X column of each panel.
      {"repeated symbol", make({1, 2}, {"X", "X"}, {{0.0, 0.5}, {0.0, 0.5}}),
       make({1, 2}, {"X", "X"}, {{10, 10}, {10, 11}}), 1.0, 1.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BacktestRun r = simulate(c.w, c.p);
    expect_near_all(r.exposure, {c.exposure, c.exposure});
    expect_near_all(r.equity, {1.0, c.growth});
  }
}

TEST(Backtest, ConformTo) {
  const Panel grid = make({1, 2}, {"A", "B"}, {{0, 0}, {0, 0}});
  EXPECT_FALSE(conform_to(grid, nullptr).has_value());
  // Repeated date 2: the last row wins; C is ignored; A is missing on date 1.
  const Panel src = make({2, 1, 2}, {"B", "C", "A"}, {{1, 2, 3}, {4, 5, N}, {7, 8, 9}});
  // Date 2's last row (7, 8, 9) gives A = 9 and B = 7; date 1 gives B = 4 and A = NaN.
  const auto m = conform_to(grid, &src);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->rows(), 2u);
  ASSERT_EQ(m->cols(), 2u);
  EXPECT_TRUE(std::isnan((*m)(0, 0)));
  EXPECT_EQ((*m)(0, 1), 4.0);
  EXPECT_EQ((*m)(1, 0), 9.0);
  EXPECT_EQ((*m)(1, 1), 7.0);
  // Same size, other order.
  const Panel swapped = make({1, 2}, {"B", "A"}, {{1, 2}, {3, 4}});
  const auto s = conform_to(grid, &swapped);
  // Row-major: date 1 is (A, B) = (2, 1), date 2 is (4, 3).
  EXPECT_EQ(s->to_vector(), (std::vector<double>{2, 1, 4, 3}));
}

// ---------------------------------------------------------------------------------------
// The equity walk against the plain definition: every symbol on every date.

struct Walk {
  // One entry per date each, compared bit for bit with run's output.
  std::vector<double> equity, turnover, exposure;
};

// Weights and prices on one grid (ascending dates, distinct symbols), volume optional.
Walk plain_walk(const Matrix& w, const Matrix& px, const Matrix* volume,
                const BacktestConfig& cfg) {
  // Follows the definition directly: first the delisted and event flags from runs of NaN prices,
  // then each date's targets and whether they changed, then the walk of drift, delisting loss and
  // rebalancing cost.
  const std::size_t n = w.rows(), m = w.cols();
  // Delisting: inside a run of at least delist_after NaN prices, and the run's last-counted
  // date.
  std::vector<int> gap(m, 0);
  std::vector<std::vector<bool>> delisted(n, std::vector<bool>(m)), event = delisted;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      // gap counts consecutive NaN prices. The event falls only where the count equals
      // delist_after, and delisted holds there and on every later NaN of the run: with
      // delist_after 3 and prices x, N, N, N, N, the event is at index 3, delisted at 3 and 4.
      gap[j] = std::isnan(px(i, j)) ? gap[j] + 1 : 0;
      const bool on = cfg.delist_after > 0;
      delisted[i][j] = on && gap[j] >= int(cfg.delist_after);
      event[i][j] = on && gap[j] == int(cfg.delist_after);
    }
  }
  // Targets: held over NaN, zero once delisted, scaled to a gross of at most 1, limited.
  Matrix t(n, m);
  std::vector<double> raw(m, 0.0);
  std::vector<bool> rebalance(n, false);
  Walk out;
  for (std::size_t i = 0; i < n; ++i) {
    bool changed = i == 0;
    for (std::size_t j = 0; j < m; ++j) {
      // A NaN weight keeps the previous raw target; a delisted cell forces 0, which later NaN
      // weights then carry forward.
      double r = std::isnan(w(i, j)) ? raw[j] : w(i, j);
      if (delisted[i][j]) r = 0.0;
      // Any target that differs from the day before marks the date for rebalancing; the first date
      // always rebalances.
      if (!(r == raw[j])) changed = true;
      raw[j] = r;
    }
    rebalance[i] = changed;
    double gross = 0.0;
    for (std::size_t j = 0; j < m; ++j) gross += std::fabs(raw[j]);
    // Gross above 1 scales every target down to a gross of 1; below 1 they are kept: raw 1.5, -0.5
    // gives gross 2 and targets 0.75, -0.25.
    const double scale = std::fmax(1.0, gross);
    double exposure = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      double x = raw[j] / scale;
      // Confines x to [-b, b] only for b >= 0, so a negative or NaN bound leaves x unchanged.
      auto clamp = [&](double b) {
        if (b >= 0.0) x = x < -b ? -b : x > b ? b : x;
      };
      if (cfg.position_limit > 0.0) clamp(cfg.position_limit);
      if (volume != nullptr && cfg.max_participation > 0.0 && cfg.initial_capital > 0.0) {
        // The bound is the share of capital that max_participation of the traded value allows:
        // 10000 * 100 * 0.1 / 1e6 = 0.1.
        const double tv = (*volume)(i, j) * px(i, j);
        if (!std::isnan(tv)) clamp(tv * cfg.max_participation / cfg.initial_capital);
      }
      t(i, j) = x;
      exposure += std::fabs(x);
    }
    out.exposure.push_back(exposure);
  }
  // Raw traded values for date i, NaN cells included; trade_cost skips impact for those, as its
  // table shows.
  auto traded = [&](std::size_t i) -> std::vector<double> {
    std::vector<double> v(m);
    for (std::size_t j = 0; j < m; ++j) v[j] = (*volume)(i, j) * px(i, j);
    return v;
  };
  const bool impact = volume != nullptr && cfg.impact_coef > 0.0 && cfg.initial_capital > 0.0;
  std::vector<double> held(m, 0.0);
  double equity = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      std::vector<double> r(m);
      double sum = 0.0;
      for (std::size_t j = 0; j < m; ++j) {
        // Zero return when either price is NaN or the previous one is 0; growth g is 1 plus the
        // held-weighted sum.
        const double a = px(i - 1, j), b = px(i, j);
        r[j] = std::isnan(a) || std::isnan(b) || a == 0.0 ? 0.0 : b / a - 1.0;
        sum += r[j] * held[j];
      }
      const double g = 1.0 + sum;
      // Each holding grows by its own return and is divided by g so it stays a fraction of the new
      // equity; a zero g leaves them undivided.
      for (std::size_t j = 0; j < m; ++j) {
        held[j] = (1.0 + r[j]) * held[j];
        if (g != 0.0) held[j] /= g;
      }
      equity *= g;
      double loss = 0.0;
      // At an event the holding is written off by the haircut and removed, and the survivors are
      // divided by 1 - loss to stay fractions of the reduced equity: held 0.5 at haircut 0.5 gives
      // loss 0.25, equity times 0.75, and another 0.5 holding becomes 0.667.
      for (std::size_t j = 0; j < m; ++j) {
        if (event[i][j] && held[j] != 0.0) {
          loss += held[j] * cfg.delist_haircut;
          held[j] = 0.0;
        }
      }
      if (loss != 0.0) {
        equity *= 1.0 - loss;
        if (1.0 - loss != 0.0) {
          for (double& h : held) h /= 1.0 - loss;
        }
      }
    }
    double turnover = 0.0;
    // Only changed dates trade: trade_cost measures the move from the drifted holdings to the
    // target and writes it into turnover, after which the holdings equal the target exactly.
    if (rebalance[i]) {
      const std::vector<double> target(t.row(i), t.row(i) + m);
      const std::vector<double> tv = impact ? traded(i) : std::vector<double>();
      equity *= 1.0 - trade_cost(held, target, impact ? tv.data() : nullptr, cfg, &turnover);
      held = target;
    }
    out.equity.push_back(equity);
    out.turnover.push_back(turnover);
  }
  return out;
}

// Plain equality, except that NaN matches NaN; under == a positive and a negative zero also count
// as equal.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  }
  return true;
}

TEST(Backtest, EveryWalkMatchesThePlainDefinitionOnAwkwardInputs) {
  // A fixed seed makes every trial the same on each run, and the trace names the trial that
  // failed.
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    // Between 2 and 61 dates and between 1 and 40 symbols.
    const std::size_t n = 2 + std::size_t(u(rng) * 60), m = 1 + std::size_t(u(rng) * 40);
    Dates dates;
    for (std::size_t i = 0; i < n; ++i) dates.push_back(std::int32_t(20200101 + i));
    Symbols symbols;
    for (std::size_t j = 0; j < m; ++j) symbols.push_back("S" + std::to_string(j));
    // Prices: a walk with gaps, long gaps (delisting), and now and then zero, a negative
    // price, an infinity or a jump that overflows the ratio.
    const bool awkward = trial % 3 == 0;
    Matrix px(n, m), w(n, m, kNaN), vol(n, m);
    for (std::size_t j = 0; j < m; ++j) {
      double p = 10.0 + 90.0 * u(rng);
      // About one symbol in five stops pricing at a random date, leaving a NaN run to the end that
      // delisting can catch.
      const std::size_t dies = u(rng) < 0.2 ? std::size_t(u(rng) * double(n)) : n;
      for (std::size_t i = 0; i < n; ++i) {
        p *= 1.0 + 0.1 * (u(rng) - 0.5);
        double v = i >= dies || u(rng) < 0.05 ? kNaN : p;
        if (awkward) {
          const double x = u(rng);
          // Cumulative thresholds: 1 % of cells zero, 1 % negated, 0.5 % infinite, 0.5 % the
          // subnormal 1e-310 and 0.5 % 1e308, whose ratio to a normal price can overflow.
          if (x < 0.01)
            v = 0.0;
          else if (x < 0.02)
            v = -v;
          else if (x < 0.025)
            v = std::numeric_limits<double>::infinity();
          else if (x < 0.03)
            v = 1e-310;
          else if (x < 0.035)
            v = 1e308;
        }
        px(i, j) = v;
        vol(i, j) = u(rng) < 0.05 ? kNaN : 1e4 * u(rng);
      }
    }
    // Targets: sparse monthly picks, or dense daily weights, with NaN cells (hold) and
    // the odd infinite weight.
    const bool daily = trial % 2 == 1;
    for (std::size_t i = 0; i < n; ++i) {
      if (!daily && i % 7 != 0) continue;
      for (std::size_t j = 0; j < m; ++j) {
        const double x = u(rng);
        // 5 % NaN, 25 % a weight in [-0.06, 0.14), the rest zero.
        w(i, j) = x < 0.05 ? kNaN : x < 0.3 ? (u(rng) - 0.3) * 0.2 : 0.0;
        if (awkward && x > 0.999) w(i, j) = std::numeric_limits<double>::infinity();
      }
    }
    BacktestConfig cfg;
    cfg.fee_ratio = 0.001;
    cfg.tax_ratio = 0.002;
    cfg.slippage_ratio = 0.0005;
    // Position limit on every fourth trial from 1, capital with participation and impact on every
    // fifth from 2, delisting on even trials.
    if (trial % 4 == 1) cfg.position_limit = 0.03;
    if (trial % 5 == 2) {
      cfg.initial_capital = 1e6;
      cfg.max_participation = 0.1;
      cfg.impact_coef = 0.2;
    }
    if (trial % 2 == 0) {
      cfg.delist_after = 3;
      cfg.delist_haircut = 0.4;
    }
    Matrix hi(n, m), lo(n, m);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < m; ++j) {
        hi(i, j) = u(rng) < 0.05 ? kNaN : px(i, j) * (1.0 + 0.02 * u(rng));
        lo(i, j) = u(rng) < 0.05 ? kNaN : px(i, j) * (1.0 - 0.02 * u(rng));
      }
    }
    const Panel wp{dates, symbols, w}, pp{dates, symbols, px}, vp{dates, symbols, vol};
    const Panel hp{dates, symbols, hi}, lp{dates, symbols, lo};
    // Volume is passed only when capital is set, as both volume rules require positive capital.
    const bool with_volume = cfg.initial_capital > 0.0;
    const Walk want = plain_walk(w, px, with_volume ? &vol : nullptr, cfg);
    // The dense walk's trades are the reference the other walks' trades are compared with.
    const BacktestRun dense =
        run(wp, pp, &hp, &lp, with_volume ? &vp : nullptr, cfg, BacktestWalk::Dense);
    // Facts of the price panel, shared as a sweep shares them, change nothing.
    const PriceFacts facts = price_facts(pp);
    const PriceFacts facts_by_symbol = price_facts(pp, true);
    // by_symbol holds the prices transposed, one row per symbol, and must match them bit for bit.
    ASSERT_EQ(facts_by_symbol.by_symbol.rows(), m);
    for (std::size_t j = 0; j < m; ++j) {
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(same_bits({facts_by_symbol.by_symbol(j, i)}, {px(i, j)}));
      }
    }
    // Each walk runs without facts (0), with plain facts (1) or with by-symbol facts (2), and
    // every combination must reproduce the plain definition's equity, turnover and exposure bit
    // for bit.
    for (auto [walk, shared] :
         {std::pair{BacktestWalk::Dense, 0}, std::pair{BacktestWalk::Sparse, 0},
          std::pair{BacktestWalk::Auto, 0}, std::pair{BacktestWalk::Dense, 1},
          std::pair{BacktestWalk::Sparse, 1}, std::pair{BacktestWalk::Sparse, 2},
          std::pair{BacktestWalk::Auto, 2}}) {
      SCOPED_TRACE(int(walk) * 3 + shared);
      const PriceFacts* given = shared == 0 ? nullptr : shared == 1 ? &facts : &facts_by_symbol;
      const BacktestRun got = run(wp, pp, &hp, &lp, with_volume ? &vp : nullptr, cfg, walk, given);
      EXPECT_TRUE(same_bits(got.equity, want.equity));
      EXPECT_TRUE(same_bits(got.turnover, want.turnover));
      EXPECT_TRUE(same_bits(got.exposure, want.exposure));
      // Trades: the walks agree with each other (the trade rules have their own tests).
      ASSERT_EQ(got.trades.size(), dense.trades.size());
      for (std::size_t t = 0; t < got.trades.size(); ++t) {
        const Trade& a = got.trades[t];
        const Trade& b = dense.trades[t];
        EXPECT_TRUE(a.symbol == b.symbol && a.entry_date == b.entry_date &&
                    a.exit_date == b.exit_date && a.period == b.period &&
                    same_bits({a.ret}, {b.ret}) && a.mae.has_value() == b.mae.has_value() &&
                    (!a.mae || (same_bits({*a.mae}, {*b.mae}) && same_bits({*a.mfe}, {*b.mfe}))))
            << t;
      }
    }
    // Weights on part of the grid: the prices are projected, and their facts do not apply.
    if (m >= 2) {
      // Weights on the first half of the symbols only, so the full panel's facts do not describe
      // the projected prices and must not change the result.
      const std::size_t half = m / 2;
      Matrix wh(n, half);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < half; ++j) wh(i, j) = w(i, j);
      }
      const Panel part{dates, Symbols(symbols.begin(), symbols.begin() + std::ptrdiff_t(half)), wh};
      for (BacktestWalk walk : {BacktestWalk::Dense, BacktestWalk::Sparse}) {
        const BacktestRun plain = run(part, pp, nullptr, nullptr, nullptr, cfg, walk);
        const BacktestRun with_facts =
            run(part, pp, nullptr, nullptr, nullptr, cfg, walk, &facts_by_symbol);
        EXPECT_TRUE(same_bits(plain.equity, with_facts.equity));
        EXPECT_TRUE(same_bits(plain.turnover, with_facts.turnover));
      }
    }
  }
}

}  // namespace
}  // namespace korva
