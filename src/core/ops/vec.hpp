// Two-double vectors for kernels whose inner loop the compiler does not vectorise by
// itself (blends on NaN tests inside a reduction). Every lane does exactly the scalar
// IEEE operation, so results equal the scalar loop bit for bit.
#pragma once

#include <cstring>

namespace korva::ops::vec {

using D2 = double __attribute__((vector_size(16)));
using M2 = long long __attribute__((vector_size(16)));

inline D2 load(const double* p) {
  D2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(double* p, D2 v) {
  std::memcpy(p, &v, sizeof v);
}

// x where x is not NaN, +0.0 where it is.
inline D2 zero_nan(D2 x) {
  return reinterpret_cast<D2>(reinterpret_cast<M2>(x) & (x == x));
}

}  // namespace korva::ops::vec
