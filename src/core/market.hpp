// A market: named panels checked and put in order once, then read in place by any number
// of evaluations and backtests, also at the same time from several threads.
//
// Its panels are canonical: every date a calendar date of the years 1 to 9999, rows in
// ascending date order, no date and no symbol twice within a panel. Alignment then keeps
// every panel as it is, series leaves share its cells, and no row is read in an order
// other than time order. Slices share the cells of their parent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/eval.hpp"
#include "core/panel.hpp"

namespace korva {

// Whether `yyyymmdd` is a calendar date of the years 1 to 9999.
bool is_market_date(std::int32_t yyyymmdd);

// "2024-01-31" for 20240131; the plain number for a value that is not a calendar date.
std::string date_text(std::int32_t yyyymmdd);

// The panel in canonical form: its rows stably reordered into ascending date order
// (without a copy when they already are). Fails, naming the panel, on a date that is not a
// market date, on a date or a symbol that appears twice.
std::expected<Panel, std::string> canonical_panel(std::string_view name, Panel panel);

class Market {
 public:
  using Series = std::pair<std::string, Panel>;

  // Puts every panel in canonical form (the first failure is returned) and keeps the
  // series in the given order; a name given twice keeps its last panel at the place of its
  // first. An empty `industry` map means the market has none: industry operators then
  // fail instead of treating every symbol as unmapped.
  static std::expected<Market, std::string> create(
      std::vector<Series> series, std::unordered_map<std::string, std::string> industry);

  // The evaluation context over the market's panels.
  const EvalContext& context() const { return ctx_; }
  // Series names in order.
  const std::vector<std::string>& names() const { return names_; }
  // The panel named exactly `name`, or null.
  const Panel* find(std::string_view name) const;
  const std::unordered_map<std::string, std::string>& industry() const { return ctx_.industry; }

  // The ascending union of the panels' dates.
  Dates dates() const;
  // Every symbol once, in order of first appearance, panel by panel.
  Symbols symbols() const;
  // Bytes of the panels' cells.
  std::size_t nbytes() const;

  // The dates from `start` to `end` (both included; none leaves that side open) and, when
  // `symbols` is given, only those symbols in that order, each panel keeping those it has.
  // A date range shares the cells of this market; a selection of symbols other than a
  // panel's own copies the selected columns. Fails on a symbol that no panel has or that
  // is selected twice.
  std::expected<Market, std::string> slice(std::optional<std::int32_t> start,
                                           std::optional<std::int32_t> end,
                                           const Symbols* symbols) const;

 private:
  std::vector<std::string> names_;
  EvalContext ctx_;
};

}  // namespace korva
