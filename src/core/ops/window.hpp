// The scaffold every column-wise kernel stands on: views of matrices, blocks of columns run
// on the thread pool, lane groups for the vector kernels, and the block prefix/suffix walk
// that gives every sliding window in linear time, whatever its length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/interrupt.hpp"
#include "core/panel.hpp"
#include "core/parallel.hpp"

namespace korva::ops {

// The leading `rows` x `cols` block of a row-major matrix whose rows are `stride` apart.
// The technical indicators read their high, low and volume inputs through such a view,
// matched to the shape of `close`.
struct ConstView {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t stride = 0;

  const double* row(std::size_t t) const { return data + t * stride; }
};

struct MutView {
  double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t stride = 0;

  double* row(std::size_t t) const { return data + t * stride; }
};

inline ConstView view(const Matrix& m) {
  return {m.data(), m.rows(), m.cols(), m.cols()};
}
inline ConstView view(const Matrix& m, std::size_t rows, std::size_t cols) {
  return {m.data(), rows, cols, m.cols()};
}
// Write access to every cell (the matrix gets cells of its own first if it shares them).
inline MutView mut_view(Matrix& m) {
  return {m.data(), m.rows(), m.cols(), m.cols()};
}

// Rows per chunk of a row-wise (cross-sectional or group) kernel.
inline constexpr std::size_t kRowBlock = 16;
// Cells per chunk of an element-wise kernel.
inline constexpr std::size_t kCellBlock = std::size_t{1} << 16;

// body(i0, i1) for blocks of kCellBlock cells, on the pool.
template <typename Body>
void for_cell_blocks(std::size_t cells, Body&& body) {
  parallel_for(cells, kCellBlock, std::forward<Body>(body));
}

// Columns per chunk of a column-wise kernel. Each column is computed on its own, so the
// width changes nothing in the results; it only has to serve memory well. Long row
// segments stream best (the hardware prefetches within a page, not across rows; measured,
// this outweighs keeping per-column state in the first-level cache), so the columns are
// shared out in as few chunks as there are threads, but no wider than keeps the kernel's
// window state (`window_state` bytes per column, the suffixes of a block) within the
// second-level cache.
std::size_t column_block_width(std::size_t cols, std::size_t window_state);

// body(j0, j1) for blocks of columns (see column_block_width), on the pool.
template <typename Body>
void for_column_blocks(std::size_t cols, Body&& body, std::size_t window_state = 0) {
  parallel_for(cols, column_block_width(cols, window_state), std::forward<Body>(body));
}

// body(r0, r1) for blocks of kRowBlock rows, on the pool.
template <typename Body>
void for_row_blocks(std::size_t rows, Body&& body) {
  parallel_for(rows, kRowBlock, std::forward<Body>(body));
}

// f.template operator()<W>(j) for each group of W columns from j0 on, then
// f.template operator()<1>(j) for the columns left before j1.
template <int W, typename F>
inline void for_lanes(std::size_t j0, std::size_t j1, F&& f) {
  std::size_t j = j0;
  for (; j + W <= j1; j += W) f.template operator()<W>(j);
  for (; j < j1; ++j) f.template operator()<1>(j);
}

// Marks a window that is exactly the prefix of its block (see window_blocks).
inline constexpr std::size_t kPrefixOnly = static_cast<std::size_t>(-1);

// Sliding windows of n >= 1 rows in linear time. The rows are cut into blocks of n; the
// window ending at row t is the prefix of t's block (rows from the block's start to t)
// joined with a suffix of the block before (rows from t - n + 1 to that block's end), so
// every window is one combination of two partial results, each built by one pass.
//   step(t, first, slot): the prefix takes row t (first: t starts a block), then the
//                     window ending at t is emitted; slot s names the suffix of the block
//                     before that starts s rows into it, or is kPrefixOnly. In the first
//                     block, rows t < n - 1 get kPrefixOnly as well, with their windows
//                     cut short at row 0. One call does both, so that the prefix is joined
//                     while it is still in registers.
//   suffix(bs, be):   builds, from the last row back, the suffixes of the block [bs, be)
//                     (slot i - bs covers rows i to be - 1); only for blocks followed by
//                     another.
// Stops early, leaving rows unwritten, when the calling work is interrupted.
template <typename Step, typename Suffix>
void window_blocks(std::size_t rows, std::size_t n, Step&& step, Suffix&& suffix) {
  for (std::size_t bs = 0; bs < rows; bs += n) {
    if (interrupted()) return;
    const std::size_t be = bs + std::min(n, rows - bs);
    for (std::size_t t = bs; t < be; ++t) {
      step(t, t == bs, bs == 0 || t + 1 == bs + n ? kPrefixOnly : t + 1 - bs);
    }
    if (be < rows) suffix(bs, be);
  }
}

// The same with the prefix step and the emission as two calls, grow(t, first) then
// emit(t, slot), for kernels whose emission needs more than the prefix of one lane group.
template <typename Grow, typename Suffix, typename Emit>
void window_blocks(std::size_t rows, std::size_t n, Grow&& grow, Suffix&& suffix, Emit&& emit) {
  window_blocks(
      rows, n,
      [&](std::size_t t, bool first, std::size_t slot) {
        grow(t, first);
        emit(t, slot);
      },
      suffix);
}

// Row t of `out` (a matrix of x's shape, filled with NaN by the caller) becomes the largest
// (`is_max`) or smallest value of rows t - n + 1 to t of x, for every t from n - 1 on, when
// none of those values is NaN. n = 0 or n > rows leaves `out` untouched. The max and min of
// a set of values do not depend on the grouping, so the result equals a left fold over the
// window.
void rolling_extreme(ConstView x, std::size_t n, bool is_max, Matrix& out);

// True when `align(p, p)` would return p's own rows and columns in their own order:
// strictly ascending dates and no repeated symbol. Operators built from two-panel
// operations on copies of one panel take a direct path then, with identical cells.
inline bool aligns_to_itself(const Panel& p) {
  for (std::size_t i = 1; i < p.dates.size(); ++i) {
    if (p.dates[i - 1] >= p.dates[i]) return false;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(p.symbols.size());
  for (const auto& s : p.symbols) {
    if (!seen.insert(s).second) return false;
  }
  return true;
}

}  // namespace korva::ops
