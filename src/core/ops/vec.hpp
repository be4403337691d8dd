// Vectors of W doubles for kernel bodies compiled once per instruction set (see simd.hpp):
// W = 2 in the baseline build, 4 with AVX2. Every operation is lane by lane
// and does exactly the scalar IEEE operation, so results equal the scalar loop bit for bit.
#pragma once

#include <cstddef>
#include <cstring>

namespace korva::ops::vec {

template <int W>
struct Lanes {
  typedef double D __attribute__((vector_size(W * sizeof(double))));
  typedef long long M __attribute__((vector_size(W * sizeof(double))));
};

template <int W>
using D = typename Lanes<W>::D;
template <int W>
using M = typename Lanes<W>::M;

template <int W>
inline D<W> load(const double* p) {
  D<W> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <int W>
inline void store(double* p, D<W> v) {
  std::memcpy(p, &v, sizeof v);
}

template <int W>
inline D<W> splat(double x) {
  return D<W>{} + x;
}

// x where x is not NaN, +0.0 where it is.
template <int W>
inline D<W> zero_nan(D<W> x) {
  return x == x ? x : D<W>{};
}

// a where `mask` is set, b elsewhere.
template <int W>
inline D<W> select(M<W> mask, D<W> a, D<W> b) {
  return mask ? a : b;
}

// 1.0 where `mask` is set, 0.0 elsewhere.
template <int W>
inline D<W> ones(M<W> mask) {
  return select<W>(mask, splat<W>(1.0), D<W>{});
}

// Lane by lane square root (correctly rounded, as the scalar one).
template <int W>
inline D<W> sqrt(D<W> x) {
  D<W> r;
  for (int l = 0; l < W; ++l) r[l] = __builtin_sqrt(x[l]);
  return r;
}

template <int W>
inline D<W> abs(D<W> x) {
  return reinterpret_cast<D<W>>(reinterpret_cast<M<W>>(x) & 0x7fffffffffffffffLL);
}

// Set where x is finite (neither NaN nor an infinity).
template <int W>
inline M<W> finite(D<W> x) {
  return abs<W>(x) < __builtin_inf();
}

// A compensated sum: every addition's rounding error is found exactly (Knuth's TwoSum)
// and carried in c, so s + c holds the sum of everything added, subtractions included,
// with an error of a few units in the last place of the result however many terms went
// in and out. A huge term that is added and later subtracted leaves nothing behind.
template <int W>
struct Compensated {
  D<W> s{};
  D<W> c{};

  void add(D<W> x) {
    const D<W> t = s + x;
    const D<W> b = t - s;
    c += (s - (t - b)) + (x - b);
    s = t;
  }
  void add(const Compensated& other) {
    add(other.s);
    c += other.c;
  }
  // The sum; a non-finite running sum is the answer as it stands (its compensation is
  // meaningless).
  D<W> value() const { return select<W>(finite<W>(s), s + c, s); }
};

}  // namespace korva::ops::vec
