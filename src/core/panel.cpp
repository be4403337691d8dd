/*
 * Checks a panel's shape when it is created, and shifts a panel's rows down in time with NaN at
 * the top.
 */
#include "core/panel.hpp"

#include <algorithm>

namespace korva {

Result<Panel> Panel::create(Dates dates, Symbols symbols, Matrix data) {
  if (data.rows() != dates.size() || data.cols() != symbols.size()) {
    return std::unexpected(
        EngineError(ShapeMismatch{dates.size(), symbols.size(), data.rows() * data.cols()}));
  }
  return Panel{std::move(dates), std::move(symbols), std::move(data)};
}

Panel Panel::shift(std::size_t n) const {
  Panel out = blank_like();
  const std::size_t t = rows();
  const std::size_t lead = std::min(n, t);
  // With n = 5 on 3 rows, lead is 3, so every row is NaN and the copy below is skipped.
  fill_cells(out.data.data(), lead * cols(), kNaN);
  if (n < t) copy_cells(data.row(0), (t - n) * cols(), out.data.row(n));
  return out;
}

}  // namespace korva
