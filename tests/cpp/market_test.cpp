/*
 * Tests that `canonical_panel` sorts rows into ascending date order and refuses duplicate dates,
 * duplicate symbols and non-calendar dates. It also tests that `Market::create` canonicalises each
 * named series and exposes the union of their dates and symbols. Date and symbol slices are
 * checked to reuse the market's cells rather than copy them. `error_of` turns each result into a
 * string, so a failure compares readable text.
 */
#include "core/market.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.hpp"

namespace korva {
namespace {

using testing::make_panel;
using testing::same_cells;
// Short alias so NaN cells fit in the inline row tables.
constexpr double N = kNaN;

// Returns "<ok>" for a success, so an expected error message compares unequal instead of `error()`
// being read from a result that holds a panel.
std::string error_of(const std::expected<Panel, std::string>& r) {
  return r ? "<ok>" : r.error();
}

// Each row's cells travel with its date: the NaN that sat beside 20240103 is still beside it after
// sorting.
TEST(CanonicalPanel, PutsRowsInAscendingDateOrder) {
  const Panel p =
      make_panel({20240105, 20240102, 20240103}, {"A", "B"}, {{5, 50}, {2, 20}, {3, N}});
  auto c = canonical_panel("close", p);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->dates, (Dates{20240102, 20240103, 20240105}));
  EXPECT_TRUE(same_cells(c->data, {{2, 20}, {3, N}, {5, 50}}));
  EXPECT_EQ(c->symbols, p.symbols);
  // Rows already in order keep their cells.
  auto same = canonical_panel("close", *c);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->data.shares_cells_with(c->data));
  // Empty panels are canonical.
  EXPECT_TRUE(canonical_panel("e", Panel{{}, {}, Matrix(0, 0)}));
}

// Duplicate dates are reported in YYYY-MM-DD form, while invalid dates are reported as the raw
// integer. The second case repeats a date that is not adjacent in the input, so duplicates are
// caught whatever the input order.
TEST(CanonicalPanel, RefusesWhatWouldBeReadWrongly) {
  struct Case {
    Dates dates;
    Symbols symbols;
    std::string message;
  };
  const Case cases[] = {
      {{20240102, 20240102}, {"A"}, "panel `px`: date 2024-01-02 appears twice"},
      {{20240103, 20240102, 20240103}, {"A"}, "panel `px`: date 2024-01-03 appears twice"},
      {{20240102}, {"A", "B", "A"}, "panel `px`: symbol `A` appears twice"},
      {{1022024}, {"A"}, "panel `px`: date 1022024 is not a calendar date"},
      {{20240230}, {"A"}, "panel `px`: date 20240230 is not a calendar date"},
      {{20241301}, {"A"}, "panel `px`: date 20241301 is not a calendar date"},
      {{5}, {"A"}, "panel `px`: date 5 is not a calendar date"},
      {{-20240102}, {"A"}, "panel `px`: date -20240102 is not a calendar date"},
      {{101}, {"A"}, "panel `px`: date 101 is not a calendar date"},  // year 0
      {{100000101}, {"A"}, "panel `px`: date 100000101 is not a calendar date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Every cell is 1.0 and the shape always matches the labels, so only the labels can cause the
    // error.
    Panel p{c.dates, c.symbols, Matrix(c.dates.size(), c.symbols.size(), 1.0)};
    EXPECT_EQ(error_of(canonical_panel("px", std::move(p))), c.message);
  }
  // Accepted dates reach from 0001-01-01 to 9999-12-31, while year 0 (101) and year 10000
  // (100000101) are refused above.
  EXPECT_TRUE(is_market_date(10101));
  EXPECT_TRUE(is_market_date(99991231));
  // 2024 is a leap year and 2023 is not, so only the first 29 February passes.
  EXPECT_TRUE(is_market_date(20240229));
  EXPECT_FALSE(is_market_date(20230229));
  EXPECT_EQ(date_text(10101), "0001-01-01");
}

// `close` has unsorted dates over A–C and `volume` covers C and D on two dates. EXPECT rather than
// ASSERT is used because gtest's fatal assertions need a function returning void.
Market sample() {
  std::vector<Market::Series> series;
  series.emplace_back("close", make_panel({20240104, 20240102, 20240103}, {"A", "B", "C"},
                                          {{4, 40, 400}, {2, 20, 200}, {3, 30, 300}}));
  series.emplace_back("volume", make_panel({20240102, 20240105}, {"C", "D"}, {{7, 8}, {9, 10}}));
  auto m = Market::create(std::move(series), {});
  EXPECT_TRUE(m) << m.error();
  return std::move(*m);
}

TEST(Market, ViewsOfItsSeries) {
  const Market m = sample();
  EXPECT_EQ(m.names(), (std::vector<std::string>{"close", "volume"}));
  // Union of both series: 02–04 come from `close` and 05 only from `volume`.
  EXPECT_EQ(m.dates(), (Dates{20240102, 20240103, 20240104, 20240105}));
  EXPECT_EQ(m.symbols(), (Symbols{"A", "B", "C", "D"}));
  // 3×3 cells of `close` plus 2×2 of `volume` gives 13 doubles.
  EXPECT_EQ(m.nbytes(), (9u + 4u) * sizeof(double));
  ASSERT_NE(m.find("close"), nullptr);
  EXPECT_EQ(m.find("Close"), nullptr);
  EXPECT_TRUE(same_cells(m.find("close")->data, {{2, 20, 200}, {3, 30, 300}, {4, 40, 400}}));
  // The empty context argument to `create` yields `industry_required` set to true.
  EXPECT_TRUE(m.context().industry_required);
  // A series failing canonicalisation makes `create` fail with that panel's message, named by its
  // series.
  auto bad = Market::create({{"close", make_panel({3, 1}, {"A"}, {{1}, {2}})}}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "panel `close`: date 3 is not a calendar date");
}

TEST(Market, DateSlicesShareTheCells) {
  const Market m = sample();
  // The lower bound is inclusive, `nullopt` leaves a side unbounded and `nullptr` keeps every
  // symbol.
  auto s = m.slice(20240103, std::nullopt, nullptr);
  ASSERT_TRUE(s) << s.error();
  const Panel& close = *s->find("close");
  EXPECT_EQ(close.dates, (Dates{20240103, 20240104}));
  EXPECT_TRUE(same_cells(close.data, {{3, 30, 300}, {4, 40, 400}}));
  // The slice starts at the address of row 1 of the market's own `close` cells, so no copy was
  // made.
  EXPECT_EQ(close.data.data(), m.find("close")->data.row(1));
  EXPECT_EQ(s->find("volume")->dates, (Dates{20240105}));
  EXPECT_EQ(s->names(), m.names());

  // Bounds need not be dates of the panel; an empty or inverted range gives empty panels.
  auto inner = m.slice(20240102, 20240103, nullptr);
  EXPECT_EQ(inner->find("close")->dates, (Dates{20240102, 20240103}));
  // From after to gives zero rows but keeps all three columns.
  auto none = m.slice(20240110, 20240101, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->find("close")->rows(), 0u);
  EXPECT_EQ(none->find("close")->cols(), 3u);
}

TEST(Market, SymbolSelections) {
  const Market m = sample();
  const Symbols chosen{"C", "A"};
  // Columns follow the selection's order. A chosen symbol absent from one panel is simply left out
  // of it, as `volume` keeps only C.
  auto s = m.slice(std::nullopt, 20240103, &chosen);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->find("close")->symbols, (Symbols{"C", "A"}));
  EXPECT_TRUE(same_cells(s->find("close")->data, {{200, 2}, {300, 3}}));
  EXPECT_EQ(s->find("volume")->symbols, (Symbols{"C"}));
  EXPECT_TRUE(same_cells(s->find("volume")->data, {{7}}));
  EXPECT_EQ(s->symbols(), (Symbols{"C", "A"}));

  // Selecting `close`'s own symbols in their own order needs no copy, even though D from `volume`
  // is left out.
  const Symbols all{"A", "B", "C"};
  auto whole = m.slice(std::nullopt, std::nullopt, &all);
  EXPECT_TRUE(whole->find("close")->data.shares_cells_with(m.find("close")->data));

  const Symbols unknown{"A", "Z"};
  // Only a symbol found in no panel at all is an error, as is a repeated selection.
  EXPECT_EQ(m.slice(std::nullopt, std::nullopt, &unknown).error(), "symbol `Z` is in no panel");
  const Symbols twice{"A", "A"};
  EXPECT_EQ(m.slice(std::nullopt, std::nullopt, &twice).error(), "symbol `A` is selected twice");
}

}  // namespace
}  // namespace korva
