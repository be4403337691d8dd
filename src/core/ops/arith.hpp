// Element-wise arithmetic, comparisons and logic. Two-panel forms align their operands
// first (dates: ascending union; symbols: the left panel's that the right also has); the
// constant and one-panel forms keep the panel's labels. Comparisons with NaN are false;
// `and`, `or` and `not` read a cell as true exactly when it equals 1.0 and never give NaN.
#pragma once

#include <cmath>
#include <utility>

#include "core/align.hpp"
#include "core/ops/window.hpp"
#include "core/panel.hpp"

namespace korva::ops {

// Element functions: x is the left operand's cell, y the right operand's.
enum class BinaryFn { Gt, Lt, Ge, Le, Add, Sub, Mul, Div };

struct GtFn {
  double operator()(double x, double y) const { return x > y ? 1.0 : 0.0; }
};
struct LtFn {
  double operator()(double x, double y) const { return x < y ? 1.0 : 0.0; }
};
struct GeFn {
  double operator()(double x, double y) const { return x >= y ? 1.0 : 0.0; }
};
struct LeFn {
  double operator()(double x, double y) const { return x <= y ? 1.0 : 0.0; }
};
struct AddFn {
  double operator()(double x, double y) const { return x + y; }
};
struct SubFn {
  double operator()(double x, double y) const { return x - y; }
};
struct MulFn {
  double operator()(double x, double y) const { return x * y; }
};
struct DivFn {
  double operator()(double x, double y) const { return x / y; }
};
struct AndFn {
  double operator()(double x, double y) const { return x == 1.0 && y == 1.0 ? 1.0 : 0.0; }
};
struct OrFn {
  double operator()(double x, double y) const { return x == 1.0 || y == 1.0 ? 1.0 : 0.0; }
};
struct MaskFn {
  double operator()(double x, double y) const { return y == 1.0 ? x : kNaN; }
};

// Whether `align(a, b)` would return both panels unchanged: the same labels, strictly
// ascending dates and no repeated symbol.
bool share_grid(const Panel& a, const Panel& b);

// Aligns a and b and applies f(a cell, b cell) to every cell of the aligned grid. Operands
// that already share the aligned grid are read in place and the result is the only new
// matrix.
template <typename F>
Panel binary(const Panel& a, const Panel& b, F f) {
  if (share_grid(a, b)) {
    Panel out{a.dates, a.symbols, Matrix::uninitialized(a.rows(), a.cols())};
    const double* x = a.data.data();
    const double* y = b.data.data();
    double* dst = out.data.data();
    for_cell_blocks(out.data.size(), [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) dst[i] = f(x[i], y[i]);
    });
    return out;
  }
  auto [left, right] = align(a, b);
  double* out = left.data.data();
  const double* r = std::as_const(right.data).data();
  for_cell_blocks(left.data.size(), [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) out[i] = f(out[i], r[i]);
  });
  return std::move(left);
}

Panel ewise(const Panel& a, const Panel& b, BinaryFn f);
// f(c, x) for every cell x.
Panel scalar_lhs(Panel p, double c, BinaryFn f);
// f(x, c) for every cell x.
Panel scalar_rhs(Panel p, double c, BinaryFn f);
Panel scalar_mul(Panel p, double c);

Panel gt(const Panel& a, const Panel& b);
Panel lt(const Panel& a, const Panel& b);
Panel ge(const Panel& a, const Panel& b);
Panel le(const Panel& a, const Panel& b);
Panel add(const Panel& a, const Panel& b);
Panel sub(const Panel& a, const Panel& b);
Panel mul(const Panel& a, const Panel& b);
Panel div(const Panel& a, const Panel& b);
Panel and_(const Panel& a, const Panel& b);
Panel or_(const Panel& a, const Panel& b);
// a's cell where b's cell is exactly 1.0, NaN elsewhere.
Panel mask(const Panel& a, const Panel& b);

Panel neg(Panel p);   // x * -1.0 (0.0 becomes -0.0)
Panel not_(Panel p);  // 0.0 where the cell is 1.0, else 1.0
Panel ceil(Panel p);  // standard ceiling; NaN and infinities unchanged

}  // namespace korva::ops
