/*
 * Thins a date-indexed panel to rebalancing rows. period_code maps frequency text to a code, and
 * period_key turns a date into an integer shared by every date of one period. period_rows groups
 * the panel's dates by that key and picks one row per period, which take_rows then copies with
 * their dates; rebalance_freq chains the two. rebalance_dates instead looks each requested date up
 * in a date-to-row map.
 */
#include "core/ops/rebalance.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace korva::ops {

std::optional<PeriodCode> period_code(std::string_view freq) {
  if (freq == "W") return PeriodCode::Week;
  if (freq == "ME") return PeriodCode::Month;
  if (freq == "QE") return PeriodCode::Quarter;
  if (freq == "YE") return PeriodCode::Year;
  return std::nullopt;
}

std::int64_t period_key(const CivilDate& date, PeriodCode code) {
  switch (code) {
    case PeriodCode::Week: {
      const IsoWeek w = iso_week(date);
      // ISO weeks never exceed 53, so the key stays unique per week, e.g. ISO week 1 of 2025 gives
      // 202501; late-December dates can belong to the next ISO year.
      return std::int64_t{w.year} * 100 + w.week;
    }
    case PeriodCode::Month:
      return std::int64_t{date.year} * 100 + date.month;
    case PeriodCode::Quarter:
      // The quarter index runs 0 to 3: November 2024 gives (11 - 1) / 3 = 3, so the key is 20243.
      return std::int64_t{date.year} * 10 + (date.month - 1) / 3;
    case PeriodCode::Year:
      return date.year;
  }
  // Reached only for a code outside the four enumerators.
  return date.year;
}

std::optional<std::int64_t> period_key(std::int32_t date, PeriodCode code) {
  const std::optional<CivilDate> civil = to_civil(date);
  if (!civil) return std::nullopt;
  return period_key(*civil, code);
}

Result<std::vector<std::size_t>> period_rows(const Dates& dates, PeriodCode code) {
  std::unordered_map<std::int64_t, std::size_t> kept;  // period key -> row
  for (std::size_t r = 0; r < dates.size(); ++r) {
    const std::int32_t date = dates[r];
    const std::optional<std::int64_t> key = period_key(date, code);
    if (!key) return eval_error("invalid calendar date " + std::to_string(date));
    // try_emplace keeps the first row seen for a key; only a strictly later date replaces it, so
    // equal dates keep the earliest row.
    auto [it, inserted] = kept.try_emplace(*key, r);
    if (!inserted && date > dates[it->second]) it->second = r;
  }
  std::vector<std::size_t> rows;
  rows.reserve(kept.size());
  for (const auto& [key, r] : kept) rows.push_back(r);
  // Hash-map order is unspecified, so sorting restores ascending row order.
  std::sort(rows.begin(), rows.end());
  return rows;
}

Panel take_rows(const Panel& panel, std::span<const std::size_t> rows) {
  const std::size_t m = panel.cols();
  // Storage may start uninitialized because the loop writes every cell of every row.
  Panel out{{}, panel.symbols, Matrix::uninitialized(rows.size(), m)};
  out.dates.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out.dates.push_back(panel.dates[rows[i]]);
    std::copy_n(panel.data.row(rows[i]), m, out.data.row(i));
  }
  return out;
}

Result<Panel> rebalance_freq(const Panel& panel, PeriodCode code) {
  KORVA_TRY(const std::vector<std::size_t> rows, period_rows(panel.dates, code));
  return take_rows(panel, rows);
}

Panel rebalance_dates(const Panel& panel, std::span<const std::int32_t> dates) {
  std::unordered_map<std::int32_t, std::size_t> row_of;
  row_of.reserve(panel.rows());
  // A repeated date overwrites its entry, so its last row wins.
  for (std::size_t r = 0; r < panel.rows(); ++r) row_of[panel.dates[r]] = r;

  const std::size_t m = panel.cols();
  // Dates without a match keep this constructor's fill, unlike take_rows.
  Panel out{Dates(dates.begin(), dates.end()), panel.symbols, Matrix(dates.size(), m)};
  for (std::size_t i = 0; i < dates.size(); ++i) {
    auto it = row_of.find(dates[i]);
    if (it != row_of.end()) std::copy_n(panel.data.row(it->second), m, out.data.row(i));
  }
  return out;
}

}  // namespace korva::ops
