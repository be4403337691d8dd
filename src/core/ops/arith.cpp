/*
 * Implements the element-wise operators declared in arith.hpp. The one-panel and constant forms
 * take their panel by value and rewrite its matrix through map_cells, which writes in place only
 * when no other matrix shares the cells, so a caller's panel is never changed. ewise and the
 * scalar forms turn a runtime BinaryFn into a functor with with_fn, so each inner loop calls a
 * known type.
 */
#include "core/ops/arith.hpp"

#include <utility>

#include "core/ops/window.hpp"

namespace korva::ops {

namespace {

// m's cells become f(cell): in place when m owns its cells alone, otherwise written into
// fresh cells while the shared ones are only read (one pass either way).
template <typename F>
void map_cells(Matrix& m, F f) {
  const std::size_t n = m.size();
  // No other owner, so writing in place cannot be seen elsewhere and the non-const data() below
  // makes no copy.
  if (m.unique()) {
    double* cells = m.data();
    for_cell_blocks(n, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) cells[i] = f(cells[i]);
    });
    return;
  }
  Matrix out = Matrix::uninitialized(m.rows(), m.cols());
  // The const accessor reads the shared cells without detaching; the non-const one would first
  // copy them all, costing a second pass.
  const double* src = std::as_const(m).data();
  double* dst = out.data();
  for_cell_blocks(n, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) dst[i] = f(src[i]);
  });
  // Only this matrix drops its reference; other owners keep the old cells unchanged.
  m = std::move(out);
}

// Dispatches a runtime element function to its inlined functor.
template <typename Visit>
auto with_fn(BinaryFn f, Visit visit) {
  switch (f) {
    case BinaryFn::Gt:
      return visit(GtFn{});
    case BinaryFn::Lt:
      return visit(LtFn{});
    case BinaryFn::Ge:
      return visit(GeFn{});
    case BinaryFn::Le:
      return visit(LeFn{});
    case BinaryFn::Add:
      return visit(AddFn{});
    case BinaryFn::Sub:
      return visit(SubFn{});
    case BinaryFn::Mul:
      return visit(MulFn{});
    case BinaryFn::Div:
      // Div breaks out to the final return, which also serves any value not listed.
      break;
  }
  return visit(DivFn{});
}

}  // namespace

bool share_grid(const Panel& a, const Panel& b) {
  // b's labels equal a's, so checking a's grid alone covers both.
  return &a == &b ? aligns_to_itself(a)
                  : a.dates == b.dates && a.symbols == b.symbols && aligns_to_itself(a);
}

Panel ewise(const Panel& a, const Panel& b, BinaryFn f) {
  return with_fn(f, [&](auto fn) { return binary(a, b, fn); });
}

Panel scalar_lhs(Panel p, double c, BinaryFn f) {
  with_fn(f, [&](auto fn) {
    // Constant on the left: with Sub and c = 1, each cell x becomes 1 - x.
    map_cells(p.data, [&](double x) { return fn(c, x); });
    return 0;
  });
  return p;
}

Panel scalar_rhs(Panel p, double c, BinaryFn f) {
  with_fn(f, [&](auto fn) {
    map_cells(p.data, [&](double x) { return fn(x, c); });
    return 0;
  });
  return p;
}

Panel scalar_mul(Panel p, double c) {
  map_cells(p.data, [c](double x) { return x * c; });
  return p;
}

Panel gt(const Panel& a, const Panel& b) {
  return binary(a, b, GtFn{});
}
Panel lt(const Panel& a, const Panel& b) {
  return binary(a, b, LtFn{});
}
Panel ge(const Panel& a, const Panel& b) {
  return binary(a, b, GeFn{});
}
Panel le(const Panel& a, const Panel& b) {
  return binary(a, b, LeFn{});
}
Panel add(const Panel& a, const Panel& b) {
  return binary(a, b, AddFn{});
}
Panel sub(const Panel& a, const Panel& b) {
  return binary(a, b, SubFn{});
}
Panel mul(const Panel& a, const Panel& b) {
  return binary(a, b, MulFn{});
}
Panel div(const Panel& a, const Panel& b) {
  return binary(a, b, DivFn{});
}
Panel and_(const Panel& a, const Panel& b) {
  return binary(a, b, AndFn{});
}
Panel or_(const Panel& a, const Panel& b) {
  return binary(a, b, OrFn{});
}
Panel mask(const Panel& a, const Panel& b) {
  return binary(a, b, MaskFn{});
}

Panel neg(Panel p) {
  return scalar_mul(std::move(p), -1.0);
}

Panel not_(Panel p) {
  // Any cell other than exactly 1.0, NaN and 2.0 included, becomes 1.0.
  map_cells(p.data, [](double x) { return x == 1.0 ? 0.0 : 1.0; });
  return p;
}

Panel ceil(Panel p) {
  map_cells(p.data, [](double x) { return std::ceil(x); });
  return p;
}

}  // namespace korva::ops
