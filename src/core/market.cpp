/*
 * Turns raw named panels into a Market and reads it back. canonical_panel checks each date and
 * symbol, stably reorders rows into ascending date order when they are not already, and rejects a
 * date that appears twice; create runs it over every series in turn and fills the EvalContext,
 * remembering first-seen names. dates, symbols and nbytes summarize the panels in names_ order,
 * and slice cuts a date range by binary search, which relies on the ascending order create
 * established, then optionally picks columns.
 */
#include "core/market.hpp"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/calendar.hpp"

namespace korva {

namespace {

// Builds "panel `name`: what" and wraps it so callers returning std::expected can return it
// directly.
std::unexpected<std::string> panel_error(std::string_view name, std::string_view what) {
  std::string message = "panel `";
  message += name;
  message += "`: ";
  message += what;
  return std::unexpected(std::move(message));
}

// The rows of `m` in the order `rows`, in fresh cells.
Matrix gather_rows(const Matrix& m, const std::vector<std::size_t>& rows) {
  // Uninitialized cells are safe here because every output row is overwritten; indices in `rows`
  // are not checked against m.rows().
  Matrix out = Matrix::uninitialized(rows.size(), m.cols());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::copy_n(m.row(rows[i]), m.cols(), out.row(i));
  }
  return out;
}

// The columns of `m` in the order `cols`, in fresh cells.
Matrix gather_cols(const Matrix& m, const std::vector<std::size_t>& cols) {
  Matrix out = Matrix::uninitialized(m.rows(), cols.size());
  for (std::size_t i = 0; i < m.rows(); ++i) {
    const double* src = m.row(i);
    double* dst = out.row(i);
    for (std::size_t k = 0; k < cols.size(); ++k) dst[k] = src[cols[k]];
  }
  return out;
}

}  // namespace

bool is_market_date(std::int32_t yyyymmdd) {
  // 10101 is year 1, January 1 and 99991231 is year 9999, December 31, so the range bounds the
  // year before to_civil decides whether the day exists.
  return yyyymmdd >= 10101 && yyyymmdd <= 99991231 && to_civil(yyyymmdd).has_value();
}

std::string date_text(std::int32_t yyyymmdd) {
  const auto d = to_civil(yyyymmdd);
  // Any value that is not a market date prints as its plain number, so error messages can still
  // show it; %04d writes year 1 as "0001".
  if (!d || !is_market_date(yyyymmdd)) return std::to_string(yyyymmdd);
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d->year, d->month, d->day);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::expected<Panel, std::string> canonical_panel(std::string_view name, Panel panel) {
  // Checks run dates, then symbols, then order, and the first problem found is the one reported.
  for (std::int32_t d : panel.dates) {
    if (!is_market_date(d))
      return panel_error(name, "date " + date_text(d) + " is not a calendar date");
  }
  // The views point into panel.symbols, which stays unchanged while `seen` lives.
  std::unordered_set<std::string_view> seen;
  seen.reserve(panel.symbols.size());
  for (const std::string& s : panel.symbols) {
    if (!seen.insert(s).second) return panel_error(name, "symbol `" + s + "` appears twice");
  }
  const Dates& dates = panel.dates;
  // An already sorted panel skips the index sort and the row copy; only the duplicate scan below
  // runs.
  if (!std::is_sorted(dates.begin(), dates.end())) {
    std::vector<std::size_t> order(dates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Example: dates [20240103, 20240101, 20240102] give order [1, 2, 0], and row 1 of the input
    // becomes row 0 of the output.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return dates[a] < dates[b]; });
    Dates sorted(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = dates[order[i]];
    // Checked before the cells move, so a refused panel costs no copy.
    if (auto twice = std::adjacent_find(sorted.begin(), sorted.end()); twice != sorted.end()) {
      return panel_error(name, "date " + date_text(*twice) + " appears twice");
    }
    // gather_rows writes fresh cells, so cells shared with other holders are not reordered in
    // place.
    panel.data = gather_rows(panel.data, order);
    panel.dates = std::move(sorted);
  } else if (auto twice = std::adjacent_find(dates.begin(), dates.end()); twice != dates.end()) {
    return panel_error(name, "date " + date_text(*twice) + " appears twice");
  }
  return panel;
}

std::expected<Market, std::string> Market::create(
    std::vector<Series> series, std::unordered_map<std::string, std::string> industry) {
  Market market;
  for (auto& [name, panel] : series) {
    auto canonical = canonical_panel(name, std::move(panel));
    if (!canonical) return std::unexpected(std::move(canonical).error());
    // A repeated name replaces the stored panel but `fresh` is false, so names_ keeps only the
    // first position; it->first is the map's own key.
    auto [it, fresh] = market.ctx_.panels.insert_or_assign(name, std::move(*canonical));
    if (fresh) market.names_.push_back(it->first);
  }
  market.ctx_.industry = std::move(industry);
  // Set regardless of the map, so an empty map makes industry operators fail rather than treat
  // symbols as unmapped.
  market.ctx_.industry_required = true;
  return market;
}

const Panel* Market::find(std::string_view name) const {
  // A temporary std::string is built because the map is keyed on std::string and looked up with
  // its own key type.
  auto it = ctx_.panels.find(std::string(name));
  return it == ctx_.panels.end() ? nullptr : &it->second;
}

Dates Market::dates() const {
  Dates all;
  for (const auto& name : names_) {
    const Dates& d = ctx_.panels.at(name).dates;
    all.insert(all.end(), d.begin(), d.end());
  }
  // Example: panels with dates [1, 3] and [2, 3] give [1, 2, 3].
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

Symbols Market::symbols() const {
  Symbols all;
  // The views point into the symbols of the panels held in ctx_, which outlive this call.
  std::unordered_set<std::string_view> seen;
  for (const auto& name : names_) {
    for (const std::string& s : ctx_.panels.at(name).symbols) {
      if (seen.insert(s).second) all.push_back(s);
    }
  }
  return all;
}

std::size_t Market::nbytes() const {
  std::size_t total = 0;
  // Counts only cells, at sizeof(double) each; dates, symbols and map overhead are not included.
  for (const auto& [name, panel] : ctx_.panels) total += panel.data.size() * sizeof(double);
  return total;
}

std::expected<Market, std::string> Market::slice(std::optional<std::int32_t> start,
                                                 std::optional<std::int32_t> end,
                                                 const Symbols* symbols) const {
  // Selection is validated against the union of all panels' symbols before any panel is cut, so a
  // failure builds nothing.
  if (symbols != nullptr) {
    std::unordered_set<std::string_view> known;
    for (const auto& [name, panel] : ctx_.panels)
      known.insert(panel.symbols.begin(), panel.symbols.end());
    std::unordered_set<std::string_view> chosen;
    for (const std::string& s : *symbols) {
      if (!known.contains(s)) return std::unexpected("symbol `" + s + "` is in no panel");
      if (!chosen.insert(s).second) return std::unexpected("symbol `" + s + "` is selected twice");
    }
  }
  Market out;
  out.names_ = names_;
  out.ctx_.industry = ctx_.industry;
  out.ctx_.industry_required = ctx_.industry_required;
  for (const auto& name : names_) {
    const Panel& p = ctx_.panels.at(name);
    // Ascending dates: the range is one run of rows.
    const auto first =
        start ? std::lower_bound(p.dates.begin(), p.dates.end(), *start) : p.dates.begin();
    auto last = end ? std::upper_bound(p.dates.begin(), p.dates.end(), *end) : p.dates.end();
    // A start after the end leaves `last` before `first`; clamping turns that into an empty run
    // instead of a negative length.
    if (last < first) last = first;
    const auto r0 = static_cast<std::size_t>(first - p.dates.begin());
    const auto r1 = static_cast<std::size_t>(last - p.dates.begin());
    Panel part{Dates(first, last), p.symbols, p.data.row_range(r0, r1)};
    // A selection equal to the panel's own symbols keeps the shared cells; otherwise columns
    // follow the selection order and symbols this panel lacks are skipped, e.g. [A, B, C] with
    // selection [C, A] gives columns [2, 0].
    if (symbols != nullptr && *symbols != p.symbols) {
      std::unordered_map<std::string_view, std::size_t> column;
      for (std::size_t j = 0; j < p.symbols.size(); ++j) column.emplace(p.symbols[j], j);
      std::vector<std::size_t> cols;
      Symbols kept;
      for (const std::string& s : *symbols) {
        if (auto it = column.find(s); it != column.end()) {
          cols.push_back(it->second);
          kept.push_back(s);
        }
      }
      part.data = gather_cols(part.data, cols);
      part.symbols = std::move(kept);
    }
    out.ctx_.panels.emplace(name, std::move(part));
  }
  return out;
}

}  // namespace korva
