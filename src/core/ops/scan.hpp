// Whole-array questions answered in one streaming pass in vector registers. The masks of
// the comparisons only ever select between doubles: folded into integer counts or flags,
// the compiler takes them apart lane by lane.
#pragma once

#include <cstddef>

#include "core/ops/vec.hpp"

namespace korva::ops {

namespace scan_detail {
inline constexpr int kLanes = 2;
using D = vec::D<kLanes>;
}  // namespace scan_detail

// Cells that are neither zero nor NaN, and cells that are NaN.
struct CellCounts {
  std::size_t nonzero = 0;
  std::size_t nan = 0;
};
inline CellCounts count_cells(const double* p, std::size_t n) {
  using scan_detail::D;
  constexpr int W = scan_detail::kLanes;
  const D one = vec::splat<W>(1.0);
  D unequal{};  // exact: counts stay far below 2^53
  D nan{};
  std::size_t k = 0;
  for (; k + W <= n; k += W) {
    const D v = vec::load<W>(p + k);
    unequal += v != 0.0 ? one : D{};  // NaN counts here too
    nan += v != v ? one : D{};
  }
  double a = 0.0, b = 0.0;
  for (int l = 0; l < W; ++l) {
    a += unequal[l];
    b += nan[l];
  }
  for (; k < n; ++k) {
    a += p[k] != 0.0 ? 1.0 : 0.0;
    b += p[k] != p[k] ? 1.0 : 0.0;
  }
  return {static_cast<std::size_t>(a - b), static_cast<std::size_t>(b)};
}

// Whether some cell's magnitude lies outside [1e-150, 1e150] other than zero and NaN (an
// infinity included): between such magnitudes every quotient is finite.
inline bool has_extreme(const double* p, std::size_t n) {
  using scan_detail::D;
  constexpr int W = scan_detail::kLanes;
  const D inf = vec::splat<W>(__builtin_inf());
  D hi{};      // largest magnitude
  D lo = inf;  // smallest non-zero magnitude
  std::size_t k = 0;
  for (; k + W <= n; k += W) {
    const D a = vec::abs<W>(vec::load<W>(p + k));
    hi = a > hi ? a : hi;
    const D nonzero = a != 0.0 ? a : inf;
    lo = nonzero < lo ? nonzero : lo;
  }
  bool found = false;
  for (int l = 0; l < W; ++l) found |= hi[l] > 1e150 || lo[l] < 1e-150;
  for (; k < n; ++k) {
    const double a = p[k] < 0.0 ? -p[k] : p[k];
    found |= a > 1e150 || (a < 1e-150 && a != 0.0);
  }
  return found;
}

}  // namespace korva::ops
