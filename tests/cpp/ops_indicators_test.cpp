/*
 * Tests the windowed and recursive series operators (`average`, `ema`, `rolling_std`, `rsi`,
 * `rolling_max`, `rolling_min`) and the lagged comparisons (`pct_change`, `rise`, `fall`). Each
 * test runs down one column at a time. Hand-worked tables go through `run_cases` on single-column
 * panels. Column-at-a-time reference definitions in `reference` are then compared with the
 * row-wise kernels on a random panel and on a panel built to upset sliding sums. Separate tests
 * check alignment on unsorted or repeated labels, row order and empty panels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/ops/arith.hpp"
#include "core/ops/indicators.hpp"
#include "series_test_util.hpp"
#include "test_util.hpp"

namespace korva::ops {
namespace {

using korva::testing::close_column;
using korva::testing::column;
using korva::testing::column_panel;
using korva::testing::kInf;
using korva::testing::make_panel;
using korva::testing::random_panel;
using korva::testing::same_cells;
using korva::testing::same_column;
constexpr double N = kNaN;
// Largest window length, so arithmetic such as `t + 1 - n` or `n / 2` meets its extremes.
constexpr std::size_t kHuge = std::size_t(-1);

using SeriesFn = Panel (*)(const Panel&, std::size_t);

// One table row: `fn` is applied with length `n` to a single column built from `input`.
struct Case {
  const char* name;
  SeriesFn fn;
  std::size_t n;
  std::vector<double> input;
  std::vector<double> expected;
};

// Each operator must keep the input's dates and symbols and match the expected column.
// `close_column` is also given the input and the length.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Panel in = column_panel(c.input);
    const Panel out = c.fn(in, c.n);
    EXPECT_EQ(out.dates, in.dates);
    EXPECT_EQ(out.symbols, in.symbols);
    EXPECT_TRUE(close_column(column(out.data, 0), c.expected, c.input, c.n));
  }
}

// The minimum count is max(n/2, 1) non-NaN values in the window (1 for n=3, 2 for n=4). In the
// first case row 2 sees {1,N,3}, giving 2, and row 3 sees {N,3,4}, giving 3.5. With n=5 over two
// rows, row 0 has one value, below the minimum of 2, so it is NaN.
TEST(Average, WarmUpGapsAndWindowLengths) {
  run_cases({
      {"min count 1 skips NaN", average, 3, {1, N, 3, 4}, {1, 1, 2, 3.5}},
      {"min count 2", average, 4, {1, 2, N, N, N}, {N, 1.5, 1.5, 1.5, N}},
      {"n = 0 expands", average, 0, {2, 4, 6}, {2, 3, 4}},
      {"n = 1", average, 1, {2, N, 6}, {2, N, 6}},
      {"longer than the panel", average, 5, {2, 4}, {N, 3}},
      {"infinities are added", average, 2, {kInf, 1, -kInf}, {kInf, kInf, -kInf}},
      {"window slides", average, 2, {1, 3, 5, N, N}, {1, 2, 4, 5, N}},
      // min_count is then far above any row count.
      {"largest count", average, kHuge, {1, 2, 3}, {N, N, N}},
  });
}

// With n=20 the minimum count is 10, so row 9 (the tenth value) is the first with a mean:
// (1+…+10)/10 = 5.5. Row 11 is (1+…+12)/12 = 6.5.
TEST(Average, TwentyRowWindowHasValueFromRowNine) {
  std::vector<double> x(12);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = double(i + 1);
  const Panel out = average(column_panel(x), 20);
  EXPECT_TRUE(std::isnan(out.data(8, 0)));
  EXPECT_EQ(out.data(9, 0), 5.5);
  EXPECT_EQ(out.data(11, 0), 6.5);
}

TEST(Ema, SeedRecursionAndGaps) {
  // The smoothing factor 2/(n+1) for n=2, used in the last case.
  const double a = 2.0 / 3.0;
  // The seed is the mean of the first n values from the first finite row, placed on the seed's
  // last row. In "late start" that is (2+4+6)/3 = 4 at row 3, and then, with alpha 0.5, 4·0.5 +
  // 8·0.5 = 6. A non-finite input repeats the previous average. A NaN inside the seed spoils every
  // later value.
  run_cases({
      {"late start", ema, 3, {N, 2, 4, 6, 8}, {N, N, N, 4, 6}},
      {"gap carries the average", ema, 3, {N, 2, 4, 6, N}, {N, N, N, 4, 4}},
      {"NaN inside the seed", ema, 3, {1, N, 3, 4}, {N, N, N, N}},
      {"seed in the last row", ema, 3, {N, 1, 2, 3}, {N, N, N, 2}},
      {"too short after start", ema, 3, {N, 1, 2}, {N, N, N}},
      {"n = 0", ema, 0, {1, 2}, {N, N}},
      {"largest count", ema, kHuge, {1, 2}, {N, N}},
      {"n = 1 copies finite values", ema, 1, {1, N, 3}, {1, 1, 3}},
      {"infinity is not a start", ema, 2, {kInf, 1, 3, 5}, {N, N, 2, 2 * (1 - a) + 5 * a}},
  });
}

TEST(RollingStd, PopulationDeviationOfFiniteWindows) {
  // Divides by n, not n-1, and needs n finite values. For {2,4,6} the mean is 4 and the squared
  // deviations sum to 8, giving sqrt(8/3).
  run_cases({
      {"population", rolling_std, 2, {1, 3}, {N, 1}},
      {"n = 1", rolling_std, 1, {5, 7, N}, {0, 0, N}},
      {"three values", rolling_std, 3, {2, 4, 6}, {N, N, std::sqrt(8.0 / 3.0)}},
      {"infinity in the window", rolling_std, 2, {1, kInf, 3, 5}, {N, N, N, 1}},
      {"longer than the panel", rolling_std, 3, {1, 2}, {N, N}},
      {"n = 0", rolling_std, 0, {1, 2}, {N, N}},
      {"largest count", rolling_std, kHuge, {1, 2}, {N, N}},
  });
}

TEST(Rsi, WilderAverages) {
  // Needs n changes after the first finite row. A non-finite change counts as 0, and a zero loss
  // average gives 100. In "recursion" the seed averages are 0.5 and 0.5, giving 50. The next
  // change of +1 gives (1+0.5)/2 = 0.75 and 0.25/2 = 0.25, so 100 - 100/4 = 75. In the NaN case
  // both changes touching NaN become 0, and after the final +1 the averages are 0.5 and 0.125,
  // giving 80.
  run_cases({
      {"rising", rsi, 2, {1, 2, 3}, {N, N, 100}},
      {"falling", rsi, 2, {3, 2, 1}, {N, N, 0}},
      {"flat", rsi, 2, {5, 5, 5, 5}, {N, N, 100, 100}},
      {"recursion", rsi, 2, {1, 2, 1, 2}, {N, N, 50, 75}},
      {"NaN costs two changes", rsi, 2, {2, 1, N, 3, 4}, {N, N, 0, 0, 80}},
      {"late start", rsi, 2, {N, 1, 2, 3}, {N, N, N, 100}},
      {"n + 1 values needed", rsi, 3, {1, 2, 3}, {N, N, N}},
      {"n = 1", rsi, 1, {1, 2, 1}, {N, 100, 0}},
      {"n = 0", rsi, 0, {1, 2, 3}, {N, N, N}},
      {"largest count", rsi, kHuge, {N, 1, 2, 3}, {N, N, N, N}},
  });
}

TEST(RollingExtremes, NaNWindowsAndInfinities) {
  // A window needs all n rows and no NaN, while infinities count as ordinary values. In the first
  // case only rows 2 and 6 have windows free of NaN.
  run_cases({
      {"max with gaps", rolling_max, 3, {1, 5, 2, N, 4, 3, 0}, {N, N, 5, N, N, N, 4}},
      {"min with gaps", rolling_min, 3, {1, 5, 2, N, 4, 3, 0}, {N, N, 1, N, N, N, 0}},
      {"max across blocks", rolling_max, 3, {3, 1, 4, 1, 5, 9, 2, 6}, {N, N, 4, 4, 5, 9, 9, 9}},
      {"min across blocks", rolling_min, 3, {3, 1, 4, 1, 5, 9, 2, 6}, {N, N, 1, 1, 1, 1, 2, 2}},
      {"infinities are values", rolling_max, 2, {1, kInf, 2, -kInf}, {N, kInf, kInf, 2}},
      {"min of minus infinity", rolling_min, 2, {3, -kInf, 2}, {N, -kInf, -kInf}},
      {"n = 1", rolling_max, 1, {1, N, -kInf}, {1, N, -kInf}},
      {"n = rows", rolling_max, 3, {1, 5, 2}, {N, N, 5}},
      {"longer than the panel", rolling_max, 4, {1, 5, 2}, {N, N, N}},
      {"n = 0", rolling_min, 0, {1, 5, 2}, {N, N, N}},
      {"largest count", rolling_max, kHuge, {1, 5, 2}, {N, N, N}},
  });
}

TEST(LaggedComparisons, PctChangeRiseFall) {
  // `pct_change` is (x - prev)/prev, so 0 then 1 gives infinity, and n=0 compares a value with
  // itself: 0/0 is NaN and 0/-4 is -0.0. `rise` and `fall` give 0, never NaN, for missing or NaN
  // predecessors.
  run_cases({
      {"pct_change", pct_change, 1, {2, 3, 0, 1}, {N, 0.5, -1, kInf}},
      {"pct_change n = 0", pct_change, 0, {2, 0, N, -4}, {0, N, N, -0.0}},
      {"pct_change n = 2", pct_change, 2, {2, 3, 3, 6}, {N, N, 0.5, 1}},
      {"pct_change longer", pct_change, 5, {2, 3}, {N, N}},
      {"rise", rise, 1, {1, 2, 2, 3}, {0, 1, 0, 1}},
      {"fall", fall, 1, {1, 2, 2, 3}, {0, 0, 0, 0}},
      {"fall with NaN", fall, 1, {3, N, 1, 0}, {0, 0, 0, 1}},
      {"rise n = 0", rise, 0, {1, 2}, {0, 0}},
      {"rise longer", rise, 3, {1, 2}, {0, 0}},
      {"pct_change largest count", pct_change, kHuge, {1, 2}, {N, N}},
      {"fall largest count", fall, kHuge, {2, 1}, {0, 0}},
  });
}

// These go through alignment: the result comes back in ascending date order, and a
// repeated symbol is read from its last column.
TEST(LaggedComparisons, FollowAlignmentOnUnsortedDatesAndRepeatedSymbols) {
  const Panel unsorted = make_panel({3, 1, 2}, {"A"}, {{10}, {15}, {45}});
  const Panel pc = pct_change(unsorted, 1);
  EXPECT_EQ(pc.dates, (Dates{1, 2, 3}));
  // Row order lags 10 -> 15 -> 45; the dates then sort those rows as 15, 45, 10.
  EXPECT_TRUE(same_cells(pc.data, {{0.5}, {2}, {N}}));
  // Rows in stored order run 10, 15, 45, and the first has no predecessor. After sorting by date
  // the rises sit at dates 1 and 2, with 0 at date 3.
  const Panel r = rise(unsorted, 1);
  EXPECT_TRUE(same_cells(r.data, {{1}, {1}, {0}}));

  // Both X columns read the last X column {4, 8}, so each shows 8/4 - 1 = 1 and neither falls.
  const Panel repeated = make_panel({1, 2}, {"X", "X"}, {{1, 4}, {3, 8}});
  const Panel pr = pct_change(repeated, 1);
  EXPECT_EQ(pr.symbols, (Symbols{"X", "X"}));
  EXPECT_TRUE(same_cells(pr.data, {{N, N}, {1, 1}}));
  EXPECT_TRUE(same_cells(fall(repeated, 1).data, {{0, 0}, {0, 0}}));
}

// On a panel with ascending dates and distinct symbols the direct path must give exactly what
// the composition of `shift` with the two-panel operations gives.
TEST(LaggedComparisons, DirectPathEqualsTheComposition) {
  // Ascending dates and distinct symbols, so the direct path applies. The lengths reach past the
  // 40 rows, where every comparison has no predecessor.
  const Panel p = random_panel(40, 6, 17);
  for (std::size_t n : {0, 1, 3, 39, 40, 41}) {
    SCOPED_TRACE(n);
    const Panel prev = p.shift(n);
    const Panel want_pct = div(sub(p, prev), prev);
    const Panel want_rise = gt(p, prev);
    const Panel want_fall = lt(p, prev);
    const Panel got_pct = pct_change(p, n);
    const Panel got_rise = rise(p, n);
    const Panel got_fall = fall(p, n);
    for (std::size_t j = 0; j < p.cols(); ++j) {
      EXPECT_TRUE(same_column(column(got_pct.data, j), column(want_pct.data, j)));
      EXPECT_TRUE(same_column(column(got_rise.data, j), column(want_rise.data, j)));
      EXPECT_TRUE(same_column(column(got_fall.data, j), column(want_fall.data, j)));
    }
    EXPECT_EQ(got_pct.dates, want_pct.dates);
    EXPECT_EQ(got_pct.symbols, want_pct.symbols);
  }
}

// Unlike the lagged comparisons, `average` keeps the stored row order and runs down it: 1, then
// (1+3)/2 = 2, then (3+5)/2 = 4.
TEST(Indicators, KeepRowOrderOfUnsortedPanels) {
  const Panel p = make_panel({3, 1, 2}, {"A"}, {{1}, {3}, {5}});
  const Panel out = average(p, 2);
  EXPECT_EQ(out.dates, p.dates);
  EXPECT_TRUE(same_cells(out.data, {{1}, {2}, {4}}));
}

// Both a panel with no rows and one with no columns keep that empty side under every operator.
TEST(Indicators, EmptyPanels) {
  const Panel none = make_panel({}, {"A", "B"}, {});
  const Panel no_cols = make_panel({1, 2}, {}, {{}, {}});
  for (SeriesFn fn :
       {average, ema, rolling_std, rsi, rolling_max, rolling_min, pct_change, rise, fall}) {
    EXPECT_EQ(fn(none, 2).data.rows(), 0u);
    EXPECT_EQ(fn(no_cols, 2).data.cols(), 0u);
  }
}

// Column-at-a-time transcriptions of each operator's definition, written for clarity rather
// than speed, against which the row-wise kernels must agree to the last bit.
namespace reference {

using Col = std::vector<double>;

// NaN is skipped and infinities are added, and a row needs at least max(n/2, 1) counted values.
Col average(const Col& x, std::size_t n) {
  const double min_count = double(std::max<std::size_t>(n / 2, 1));
  Col out(x.size(), N);
  for (std::size_t t = 0; t < x.size(); ++t) {
    // Early rows and n=0 start the window at row 0, which also keeps `t + 1 - n` from wrapping.
    const std::size_t start = (n == 0 || t + 1 <= n) ? 0 : t + 1 - n;
    double sum = 0.0;
    double count = 0.0;
    for (std::size_t i = start; i <= t; ++i) {
      if (std::isnan(x[i])) continue;
      sum += x[i];
      count += 1.0;
    }
    if (count >= min_count) out[t] = sum / count;
  }
  return out;
}

// Uses two passes, the mean first and then the squared deviations, and a window with any
// non-finite value stays NaN.
Col rolling_std(const Col& x, std::size_t n) {
  Col out(x.size(), N);
  // Returns early when no full window fits, which also keeps `n - 1` from wrapping when n is 0.
  if (n == 0 || n > x.size()) return out;
  for (std::size_t t = n - 1; t < x.size(); ++t) {
    bool finite = true;
    double sum = 0.0;
    for (std::size_t i = t + 1 - n; i <= t; ++i) {
      finite = finite && std::isfinite(x[i]);
      sum += x[i];
    }
    if (!finite) continue;
    const double mean = sum / double(n);
    double sq = 0.0;
    for (std::size_t i = t + 1 - n; i <= t; ++i) sq += (x[i] - mean) * (x[i] - mean);
    out[t] = std::sqrt(sq / double(n));
  }
  return out;
}

Col ema(const Col& x, std::size_t n) {
  Col out(x.size(), N);
  if (n == 0) return out;
  const double alpha = 2.0 / (double(n) + 1.0);
  std::size_t s = 0;
  while (s < x.size() && !std::isfinite(x[s])) ++s;
  // Too few rows after the first finite value to form the n-value seed.
  if (s == x.size() || s + n > x.size()) return out;
  double sum = 0.0;
  for (std::size_t i = s; i < s + n; ++i) sum += x[i];
  out[s + n - 1] = sum / double(n);
  for (std::size_t t = s + n; t < x.size(); ++t) {
    // A non-finite input is replaced by the previous average, so the average carries through gaps
    // unchanged.
    const double y = std::isfinite(x[t]) ? x[t] : out[t - 1];
    out[t] = out[t - 1] * (1.0 - alpha) + y * alpha;
  }
  return out;
}

Col rsi(const Col& x, std::size_t n) {
  Col out(x.size(), N);
  if (n == 0) return out;
  std::size_t s = 0;
  while (s < x.size() && !std::isfinite(x[s])) ++s;
  // Needs n changes after the start plus the seed row itself, so `s + n` must be a row index.
  if (s == x.size() || s + n >= x.size()) return out;
  Col d(x.size(), 0.0);
  for (std::size_t i = s + 1; i < x.size(); ++i) {
    d[i] = x[i] - x[i - 1];
    // A change touching a non-finite value counts as no move.
    if (!std::isfinite(d[i])) d[i] = 0.0;
  }
  double gain = 0.0;
  double loss = 0.0;
  // A zero change adds nothing to either sum.
  for (std::size_t i = s + 1; i <= s + n; ++i) {
    if (d[i] > 0)
      gain += d[i];
    else
      loss += -d[i];
  }
  double ag = gain / double(n);
  double al = loss / double(n);
  // A zero loss average gives 100, even when there was no gain either.
  auto value = [&] { return al == 0.0 ? 100.0 : 100.0 - 100.0 / (ag / al + 1.0); };
  out[s + n] = value();
  for (std::size_t i = s + n + 1; i < x.size(); ++i) {
    const double g = d[i] > 0 ? d[i] : 0.0;
    const double l = d[i] <= 0 ? -d[i] : 0.0;
    // Wilder smoothing: the new change weighs 1/n against the previous average's (n-1)/n.
    ag = (g + ag * double(n - 1)) / double(n);
    al = (l + al * double(n - 1)) / double(n);
    out[i] = value();
  }
  return out;
}

}  // namespace reference

TEST(Indicators, RowWiseKernelsMatchColumnDefinitions) {
  // 61 rows and 7 columns. The lengths include 0, lengths around the row count, and 1000, far
  // beyond it.
  const Panel p = random_panel(61, 7, 42);
  const std::size_t lengths[] = {0, 1, 2, 3, 5, 14, 30, 60, 61, 62, 1000};
  for (std::size_t n : lengths) {
    SCOPED_TRACE(n);
    const Panel avg = average(p, n);
    const Panel sd = rolling_std(p, n);
    const Panel hi = rolling_max(p, n);
    const Panel lo = rolling_min(p, n);
    const Panel em = ema(p, n);
    const Panel rs = rsi(p, n);
    for (std::size_t j = 0; j < p.cols(); ++j) {
      SCOPED_TRACE(p.symbols[j]);
      const auto x = column(p.data, j);
      // Sums over windows come from partial sums joined per row, so they agree with the
      // definition to the tolerance; the extremes and recursions agree bit for bit.
      EXPECT_TRUE(close_column(column(avg.data, j), reference::average(x, n), x, n));
      EXPECT_TRUE(close_column(column(sd.data, j), reference::rolling_std(x, n), x, n));
      EXPECT_TRUE(same_column(column(hi.data, j), testing::rolling_extreme(x, n, true)));
      EXPECT_TRUE(same_column(column(lo.data, j), testing::rolling_extreme(x, n, false)));
      EXPECT_TRUE(same_column(column(em.data, j), reference::ema(x, n)));
      EXPECT_TRUE(same_column(column(rs.data, j), reference::rsi(x, n)));
    }
  }
}

// Inputs built to break sliding sums: huge values next to small ones (a huge value leaving
// the window must not leave its rounding behind), near-cancelling signs, a large offset
// with a small spread (the deviation is a tiny difference of large numbers), runs of NaN
// and infinities. Every windowed statistic must still agree with its definition.
Panel awkward_panel(std::size_t rows) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Dates dates(rows);
  for (std::size_t i = 0; i < rows; ++i) dates[i] = std::int32_t(i + 1);
  const Symbols symbols{"spikes", "cancel", "offset", "gaps", "tiny"};
  Matrix m(rows, symbols.size());
  for (std::size_t i = 0; i < rows; ++i) {
    // About 5% of cells are spikes of 1e15 or -3e14 among values in [0, 1).
    m(i, 0) = u(rng) < 0.05 ? (u(rng) < 0.5 ? 1e15 : -3e14) : u(rng);
    // Magnitudes just above 1e8 with alternating signs, so neighbouring values nearly cancel.
    m(i, 1) = (i % 2 == 0 ? 1.0 : -1.0) * (1e8 + u(rng));
    // An offset of 1e9 with a spread of only 1e-3.
    m(i, 2) = 1e9 + u(rng) * 1e-3;
    const double g = u(rng);
    // About 10% NaN and 1.5% each of plus and minus infinity, with the rest in [0, 100).
    m(i, 3) = g < 0.1 ? kNaN : g > 0.97 ? (g > 0.985 ? kInf : -kInf) : 100.0 * u(rng);
    // Values of order 1e-300.
    m(i, 4) = 1e-300 * u(rng);
  }
  return Panel{dates, symbols, std::move(m)};
}

TEST(Indicators, WindowsAgreeWithTheirDefinitionsOnAwkwardInputs) {
  const Panel p = awkward_panel(700);
  // Lengths go up to one past the 700 rows.
  for (std::size_t n : {1, 2, 7, 20, 63, 250, 699, 700, 701}) {
    SCOPED_TRACE(n);
    const Panel avg = average(p, n);
    const Panel sd = rolling_std(p, n);
    for (std::size_t j = 0; j < p.cols(); ++j) {
      SCOPED_TRACE(p.symbols[j]);
      const auto x = column(p.data, j);
      EXPECT_TRUE(close_column(column(avg.data, j), reference::average(x, n), x, n));
      EXPECT_TRUE(close_column(column(sd.data, j), reference::rolling_std(x, n), x, n));
    }
  }
}

}  // namespace
}  // namespace korva::ops
