/*
 * Tests the cross-sectional operators `rank_cs`, `top_n` and `normalize_row`, each of which works
 * on one date's row at a time. Hand-worked single-row tables pin down ties, NaN, infinities and
 * signed zeros. `expect_stable_order` then rebuilds ranks and selections from a stable sort by
 * value and compares them on random wide rows. A final test checks that rows are handled
 * independently and that labels and empty panels pass through.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/ops/cross_section.hpp"
#include "series_test_util.hpp"
#include "test_util.hpp"

namespace korva::ops {
namespace {

using korva::testing::kInf;
using korva::testing::make_panel;
using korva::testing::same_column;
// Short alias so NaN cells fit in the inline row tables.
constexpr double N = kNaN;

// Copies row `t` of the panel's cells into a vector of `cols()` values.
std::vector<double> row_of(const Panel& p, std::size_t t) {
  return std::vector<double>(p.data.row(t), p.data.row(t) + p.cols());
}

// Wraps the values as a single row dated 1, with symbols S0, S1 and so on.
Panel one_row(const std::vector<double>& values) {
  Symbols symbols;
  for (std::size_t j = 0; j < values.size(); ++j) symbols.push_back("S" + std::to_string(j));
  return make_panel({1}, symbols, {values});
}

// NaN keeps NaN and is not counted, and `pct` divides by the number of values. For {3,1,N,2}, the
// three values rank 3, 1 and 2, giving 1, 1/3 and 2/3. Tied values take the mean of the places
// they share: in {5,5,1} the 5s share places 2 and 3, so each gets 2.5, which is 5/6 as pct.
TEST(RankCs, RanksTiesAndDirections) {
  struct Case {
    const char* name;
    bool pct, ascending;
    std::vector<double> row;
    std::vector<double> expected;
  } cases[] = {
      {"pct ascending", true, true, {3, 1, N, 2}, {1.0, 1.0 / 3.0, N, 2.0 / 3.0}},
      {"plain ascending", false, true, {3, 1, N, 2}, {3, 1, N, 2}},
      {"plain descending", false, false, {3, 1, N, 2}, {1, 3, N, 2}},
      {"pct descending", true, false, {3, 1, N, 2}, {1.0 / 3.0, 1.0, N, 2.0 / 3.0}},
      {"ties share the mean rank", false, true, {5, 5, 1}, {2.5, 2.5, 1}},
      {"ties with pct", true, true, {5, 5, 1}, {5.0 / 6.0, 5.0 / 6.0, 1.0 / 3.0}},
      {"three-way tie", false, false, {2, 7, 2, 2}, {3, 1, 3, 3}},
      {"single value", true, true, {N, 7}, {N, 1}},
      {"no values", true, true, {N, N}, {N, N}},
      {"infinities rank like values", false, true, {kInf, 1, kInf, -kInf}, {3.5, 2, 3.5, 1}},
      {"signed zeros tie", false, true, {0.0, -0.0}, {1.5, 1.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Panel out = rank_cs(one_row(c.row), c.pct, c.ascending);
    EXPECT_TRUE(same_column(row_of(out, 0), c.expected));
  }
}

// Chosen cells become 1 and every other cell, NaN included, becomes 0. Ties go to the lower
// column: in "largest 2" over {4,9,4,N}, 9 is taken and then the 4 in column 0 beats the 4 in
// column 2. A count of size_t(-1) takes every value, minus infinity included.
TEST(TopN, SelectsWithTiesToTheLowerColumn) {
  struct Case {
    const char* name;
    std::size_t n;
    bool largest;
    std::vector<double> row;
    std::vector<double> expected;
  } cases[] = {
      {"largest 2", 2, true, {4, 9, 4, N}, {1, 1, 0, 0}},
      {"smallest 2", 2, false, {4, 9, 4, N}, {1, 0, 1, 0}},
      {"fewer values than n", 3, true, {1, N}, {1, 0}},
      {"n = 0", 0, true, {1, 2}, {0, 0}},
      {"all tied", 2, true, {1, 1, 1, 1}, {1, 1, 0, 0}},
      {"tie at the cut", 2, false, {3, 3, 3, 1}, {1, 0, 0, 1}},
      {"infinity wins", 1, true, {1e300, kInf, 5}, {0, 1, 0}},
      {"no values", 2, true, {N, N}, {0, 0}},
      {"largest count takes every value", std::size_t(-1), false, {3, N, -kInf}, {1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Panel out = top_n(one_row(c.row), c.n, c.largest);
    EXPECT_TRUE(same_column(row_of(out, 0), c.expected));
  }
}

// Ranks and choices of a row against a stable sort by value alone.
void expect_stable_order(const std::vector<double>& row) {
  // Non-NaN columns are stable-sorted by value alone, so equal values keep their column order,
  // which is the tie rule `top_n` must follow.
  const std::size_t width = row.size();
  const Panel p = one_row(row);
  for (bool descending : {false, true}) {
    SCOPED_TRACE(descending ? "descending" : "ascending");
    std::vector<std::size_t> order;
    for (std::size_t j = 0; j < width; ++j) {
      if (!std::isnan(row[j])) order.push_back(j);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      // Under `<` and `>`, -0.0 and 0.0 are equal, so they stay in column order as a tie.
      return descending ? row[a] > row[b] : row[a] < row[b];
    });
    std::vector<double> ranks(width, N);
    for (std::size_t i = 0; i < order.size(); ++i) {
      // `lo` and `hi` widen over the run of equal values around place `i`. The run's mean 1-based
      // place, divided by the count, is the pct rank: a run at places 1–2 of three values gives
      // (2+3)/2/3 = 5/6.
      std::size_t lo = i, hi = i;
      while (lo > 0 && row[order[lo - 1]] == row[order[i]]) --lo;
      while (hi + 1 < order.size() && row[order[hi + 1]] == row[order[i]]) ++hi;
      ranks[order[i]] = double(lo + 1 + hi + 1) / 2.0 / double(order.size());
    }
    // `rank_cs` takes an ascending flag, while `top_n` below takes a largest flag, hence the
    // opposite arguments.
    EXPECT_TRUE(same_column(row_of(rank_cs(p, true, !descending), 0), ranks));
    // Counts include 0 and one past the width, and a selection never takes more than the number of
    // non-NaN values.
    for (std::size_t n : {std::size_t(0), std::size_t(1), width / 2, width, width + 1}) {
      std::vector<double> chosen(width, 0.0);
      for (std::size_t i = 0; i < std::min(n, order.size()); ++i) chosen[order[i]] = 1.0;
      EXPECT_TRUE(same_column(row_of(top_n(p, n, descending), 0), chosen));
    }
  }
}

// Wide rows with many ties, spread over signs and magnitudes, infinities included.
TEST(CrossSection, WideRowsFollowTheStableOrder) {
  // Fixed seed, so each run draws the same rows.
  std::mt19937_64 rng(5);
  const double values[] = {N, -kInf, -1e300, -2.5, -0.0, 0.0, 1e-300, 3, 3.5, 1e300, kInf};
  std::uniform_int_distribution<int> pick(0, std::size(values) - 1);
  // Widths run from a single column to thousands, each drawn from the pool with many repeats.
  for (std::size_t width : {1, 5, 20, 21, 64, 3000}) {
    SCOPED_TRACE(width);
    std::vector<double> row(width);
    for (double& x : row) x = values[pick(rng)];
    expect_stable_order(row);
  }
}

// Finite rows, which are sorted by their values' positions in the row's range: values
// closer than the positions resolve, runs of them, a far outlier that crowds every other
// value into one position, and rows of two values.
TEST(CrossSection, FiniteRowsFollowTheStableOrder) {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::size_t width = 3000;
  auto row_of_values = [&](auto value) {
    std::vector<double> row(width);
    // About 1% of cells are NaN, and the rest come from the given generator.
    for (double& x : row) x = u(rng) < 0.01 ? N : value();
    return row;
  };
  {
    SCOPED_TRACE("prices with near ties");
    expect_stable_order(row_of_values([&] {
      // Integer bases from 1 to 100, half of them nudged by multiples of 1e-12 up to 7e-12, so
      // distinct values sit very close together.
      const double base = 1.0 + std::floor(u(rng) * 100.0);
      return u(rng) < 0.5 ? base : base + std::floor(u(rng) * 8.0) * 1e-12;
    }));
  }
  {
    SCOPED_TRACE("far outlier");
    // Uniform values in [-1, 1) plus one 1e300 outlier, with -0.0 and 0.0 side by side so they
    // must tie in column order.
    auto row = row_of_values([&] { return -1.0 + 2.0 * u(rng); });
    row[1234] = 1e300;
    row[17] = -0.0;
    row[18] = 0.0;
    expect_stable_order(row);
  }
  {
    SCOPED_TRACE("two values");
    expect_stable_order(row_of_values([&] { return u(rng) < 0.3 ? -4.0 : 4.0; }));
  }
  {
    SCOPED_TRACE("one value");
    // Every value is equal, so all ranks share one mean place and `top_n` must pick purely by
    // column.
    expect_stable_order(row_of_values([] { return 2.0; }));
  }
}

// Each value is divided by the row's sum of absolute values: {2,-2,N,4} has gross 8, giving 0.25,
// -0.25 and 0.5. A zero gross leaves the row as it is. An infinite gross turns infinity into NaN
// (inf/inf) and finite values into 0.
TEST(NormalizeRow, GrossWeightOfOne) {
  struct Case {
    const char* name;
    std::vector<double> row;
    std::vector<double> expected;
  } cases[] = {
      {"mixed signs", {2, -2, N, 4}, {0.25, -0.25, N, 0.5}},
      {"zeros unchanged", {0, 0}, {0, 0}},
      {"signed zeros unchanged", {-0.0, 0}, {-0.0, 0}},
      {"no values", {N, N}, {N, N}},
      {"infinity makes the gross infinite", {kInf, 1, N}, {N, 0, N}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Panel out = normalize_row(one_row(c.row));
    EXPECT_TRUE(same_column(row_of(out, 0), c.expected));
  }
}

// Row 1 ranks only its two values (-1 then 9), `top_n` takes 9 there, and its gross of 10 gives
// 0.9 and -0.1. The unsorted dates {5,3} come back as given.
TEST(CrossSection, RowsAreIndependentAndLabelsKept) {
  const Panel p = make_panel({5, 3}, {"A", "B", "C"}, {{1, 2, 3}, {N, 9, -1}});
  const Panel r = rank_cs(p, false, true);
  EXPECT_EQ(r.dates, p.dates);
  EXPECT_EQ(r.symbols, p.symbols);
  EXPECT_TRUE(korva::testing::same_cells(r.data, {{1, 2, 3}, {N, 2, 1}}));
  EXPECT_TRUE(korva::testing::same_cells(top_n(p, 1, true).data, {{0, 0, 1}, {0, 1, 0}}));
  EXPECT_TRUE(korva::testing::same_cells(normalize_row(p).data,
                                         {{1.0 / 6.0, 2.0 / 6.0, 3.0 / 6.0}, {N, 0.9, -0.1}}));
  // A panel with no rows stays empty under every operator.
  const Panel empty = make_panel({}, {"A"}, {});
  EXPECT_EQ(rank_cs(empty, true, true).data.rows(), 0u);
  EXPECT_EQ(top_n(empty, 2, true).data.rows(), 0u);
  EXPECT_EQ(normalize_row(empty).data.rows(), 0u);
}

}  // namespace
}  // namespace korva::ops
