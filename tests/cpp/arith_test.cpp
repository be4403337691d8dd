/*
 * Checks the elementwise panel operations one cell at a time: comparisons, arithmetic, the logical
 * operations and mask on single cells with NaN and infinities, the unary operations, and the
 * scalar forms with the scalar on either side. Two-panel cases then show how differing grids meet.
 * The last test checks that ewise gives the same cells as aligning both panels and applying the
 * rule by hand, whichever path it takes inside.
 */
#include "core/ops/arith.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "test_util.hpp"

namespace korva::ops {
namespace {

using korva::testing::make_panel;
using korva::testing::same_cells;
using korva::testing::same_double;
// Short names keep the case tables readable; N is the missing value.
constexpr double N = kNaN;
constexpr double Inf = std::numeric_limits<double>::infinity();

// One cell through each two-panel operation: a = [x], b = [y] on the same grid.
TEST(Elementwise, CellRules) {
  using Fn = Panel (*)(const Panel&, const Panel&);
  // The table shows that comparisons and and_ give 0 whenever NaN is involved, that and_ and or_
  // count only exactly 1 as true (so and 1 2 is 0 and or 0.5 0 is 0), and that mask keeps x only
  // where y is exactly 1, giving NaN otherwise.
  struct Case {
    const char* name;
    Fn fn;
    double x, y, expected;
  } cases[] = {
      {"gt 2 NaN", gt, 2.0, N, 0.0},      {"lt NaN 2", lt, N, 2.0, 0.0},
      {"ge NaN NaN", ge, N, N, 0.0},      {"le 1 1", le, 1.0, 1.0, 1.0},
      {"gt 3 2", gt, 3.0, 2.0, 1.0},      {"ge inf inf", ge, Inf, Inf, 1.0},
      {"div 1 0", div, 1.0, 0.0, Inf},    {"div -1 0", div, -1.0, 0.0, -Inf},
      {"div 0 0", div, 0.0, 0.0, N},      {"add NaN 1", add, N, 1.0, N},
      {"sub inf inf", sub, Inf, Inf, N},  {"mul 2 3", mul, 2.0, 3.0, 6.0},
      {"and 1 2", and_, 1.0, 2.0, 0.0},   {"and 1 1", and_, 1.0, 1.0, 1.0},
      {"and NaN 1", and_, N, 1.0, 0.0},   {"or NaN 1", or_, N, 1.0, 1.0},
      {"or NaN NaN", or_, N, N, 0.0},     {"or 0.5 0", or_, 0.5, 0.0, 0.0},
      {"mask by 1", mask, 5.0, 1.0, 5.0}, {"mask by 0", mask, 5.0, 0.0, N},
      {"mask by NaN", mask, 5.0, N, N},   {"mask by 0.999", mask, 5.0, 0.999, N},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Panel a = make_panel({1}, {"A"}, {{c.x}});
    Panel b = make_panel({1}, {"A"}, {{c.y}});
    // Expected NaN cells can only pass because same_double matches NaN with NaN.
    EXPECT_TRUE(same_double(c.fn(a, b).data(0, 0), c.expected));
  }
}

TEST(Elementwise, UnaryRules) {
  struct Case {
    // not_ gives 1 for anything but exactly 1, NaN included; the table expects the IEEE signs of
    // zero, so neg(0) is -0.0 and ceil(-0.5) is -0.0.
    double x, neg, not_, ceil;
  } cases[] = {
      {N, N, 1.0, N},         {1.0, -1.0, 0.0, 1.0}, {0.0, -0.0, 1.0, 0.0}, {0.5, -0.5, 1.0, 1.0},
      {-0.5, 0.5, 1.0, -0.0}, {Inf, -Inf, 1.0, Inf}, {2.0, -2.0, 1.0, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    Panel p = make_panel({1}, {"A"}, {{c.x}});
    EXPECT_TRUE(same_double(neg(p).data(0, 0), c.neg));
    EXPECT_TRUE(same_double(not_(p).data(0, 0), c.not_));
    EXPECT_TRUE(same_double(ceil(p).data(0, 0), c.ceil));
  }
}

TEST(Elementwise, ScalarSides) {
  // scalar_lhs puts the scalar on the left (10 - 3 = 7, 10 - 0 = 10, 1 / 0 = Inf); scalar_rhs puts
  // it on the right (3 - 10 = -7, 3 > 0 gives 1, 0 > 0 gives 0).
  Panel p = make_panel({1, 2}, {"A"}, {{3.0}, {0.0}});
  EXPECT_TRUE(same_cells(scalar_lhs(p, 10.0, BinaryFn::Sub).data, {{7.0}, {10.0}}));
  EXPECT_TRUE(same_cells(scalar_rhs(p, 10.0, BinaryFn::Sub).data, {{-7.0}, {-10.0}}));
  EXPECT_TRUE(same_cells(scalar_lhs(p, 1.0, BinaryFn::Div).data, {{1.0 / 3.0}, {Inf}}));
  EXPECT_TRUE(same_cells(scalar_rhs(p, 0.0, BinaryFn::Gt).data, {{1.0}, {0.0}}));
  EXPECT_TRUE(same_cells(scalar_mul(p, 2.0).data, {{6.0}, {0.0}}));
  EXPECT_EQ(scalar_rhs(p, 1.0, BinaryFn::Add).dates, p.dates);
}

TEST(Elementwise, TwoPanelsMeetOnTheAlignedGrid) {
  // The dates become the union 1, 2, 3 and the symbols those both panels share, in the left
  // panel's order. On date 2: X = 3 + 20 = 23 and Y = 4 + 10 = 14; dates 1 and 3 lack one side and
  // give NaN, and Z, missing from a, is dropped.
  Panel a = make_panel({1, 2}, {"X", "Y"}, {{1, 2}, {3, 4}});
  Panel b = make_panel({2, 3}, {"Y", "X", "Z"}, {{10, 20, 30}, {40, 50, 60}});
  Panel sum = add(a, b);
  EXPECT_EQ(sum.dates, (Dates{1, 2, 3}));
  EXPECT_EQ(sum.symbols, (Symbols{"X", "Y"}));
  EXPECT_TRUE(same_cells(sum.data, {{N, N}, {23, 14}, {N, N}}));
  // 3 > 20 and 4 > 10 are false, and the NaN rows give 0 as well.
  EXPECT_TRUE(same_cells(gt(a, b).data, {{0, 0}, {0, 0}, {0, 0}}));
  EXPECT_EQ(add(b, a).symbols, (Symbols{"Y", "X"}));
  // b - a on date 2, in b's order: Y 10 - 4 = 6, X 20 - 3 = 17.
  EXPECT_TRUE(same_cells(ewise(b, a, BinaryFn::Sub).data, {{N, N}, {6, 17}, {N, N}}));
}

TEST(Elementwise, SharedGridsGiveWhatAlignmentGives) {
  // The in-place path is taken only when alignment would change nothing; every other
  // pair goes through alignment. Both must agree with projecting both sides by hand.
  const Panel base = make_panel({1, 2, 3}, {"X", "Y"}, {{1, 2}, {N, 4}, {5, -6}});
  const Panel other = make_panel({1, 2, 3}, {"X", "Y"}, {{7, 0}, {9, 1}, {N, 3}});
  // Descending dates, a repeated date and a repeated symbol each give a grid that alignment
  // reorders or collapses, so pairing such a panel with itself still cannot skip alignment.
  const Panel descending = make_panel({3, 2, 1}, {"X", "Y"}, {{1, 2}, {N, 4}, {5, -6}});
  const Panel repeated_date = make_panel({1, 1, 3}, {"X", "Y"}, {{1, 2}, {N, 4}, {5, -6}});
  const Panel repeated_symbol = make_panel({1, 2, 3}, {"X", "X"}, {{1, 2}, {N, 4}, {5, -6}});
  const std::pair<const Panel*, const Panel*> pairs[] = {
      {&base, &other},
      {&base, &base},
      {&descending, &descending},
      {&repeated_date, &repeated_date},
      {&repeated_symbol, &repeated_symbol},
      {&base, &descending},
  };
  // The reference rules for the three operations tried; x > y is false for any NaN, giving 0 as
  // the panel rule does.
  auto apply = [](BinaryFn f, double x, double y) {
    if (f == BinaryFn::Add) return x + y;
    if (f == BinaryFn::Div) return x / y;
    return x > y ? 1.0 : 0.0;
  };
  for (const auto& [a, b] : pairs) {
    // Both sides projected onto one grid; cell i of the result must equal the rule applied to cell
    // i of each side, compared by flat index.
    const auto [la, lb] = align(*a, *b);
    for (BinaryFn f : {BinaryFn::Add, BinaryFn::Div, BinaryFn::Gt}) {
      const Panel got = ewise(*a, *b, f);
      EXPECT_EQ(got.dates, la.dates);
      EXPECT_EQ(got.symbols, la.symbols);
      ASSERT_EQ(got.data.size(), la.data.size());
      for (std::size_t i = 0; i < la.data.size(); ++i) {
        const double want = apply(f, la.data.data()[i], lb.data.data()[i]);
        EXPECT_TRUE(same_double(got.data.data()[i], want)) << i;
      }
    }
  }
}

}  // namespace
}  // namespace korva::ops
