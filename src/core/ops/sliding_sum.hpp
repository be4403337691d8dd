// Sliding window sums for the column-wise kernels.
//
// Per column, a window's sum is kept as a compensated sum of its finite values (values
// entering are added, values leaving subtracted, every rounding error carried exactly, so
// nothing of a huge value stays behind once it has left) and the last rows that brought a
// NaN, a +inf and a -inf. Its value is what adding the window's values in order gives: NaN
// when the window holds a NaN or both infinities, an infinity when it holds one, else the
// finite sum, to a few units in the last place.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "core/ops/vec.hpp"

namespace korva::ops {

class SlidingSum {
 public:
  explicit SlidingSum(std::size_t width) : state_(5 * width, 0.0), width_(width) {
    std::fill(state_.begin() + 2 * width, state_.end(), -std::numeric_limits<double>::infinity());
  }

  // Adds the value of row `row` to columns k .. k + L - 1.
  template <int L>
  void enter(std::size_t k, vec::D<L> v, double row) {
    vec::Compensated<L> sum = load_sum<L>(k);
    sum.add(vec::finite<L>(v) ? v : vec::D<L>{});
    store_sum<L>(k, sum);
    track<L>(k, kNan, v != v, row);
    track<L>(k, kPos, v == kInf, row);
    track<L>(k, kNeg, v == -kInf, row);
  }

  // Takes away a value that entered earlier (only its finite part is held).
  template <int L>
  void leave(std::size_t k, vec::D<L> v) {
    vec::Compensated<L> sum = load_sum<L>(k);
    sum.add(vec::finite<L>(v) ? -v : vec::D<L>{});
    store_sum<L>(k, sum);
  }

  // The sum of the window whose first row is `first`.
  template <int L>
  vec::D<L> value(std::size_t k, double first) const {
    using D = vec::D<L>;
    const auto nan = vec::load<L>(field(kNan) + k) >= first;
    const auto pos = vec::load<L>(field(kPos) + k) >= first;
    const auto neg = vec::load<L>(field(kNeg) + k) >= first;
    D out = load_sum<L>(k).value();
    out = pos ? vec::splat<L>(kInf) : out;
    out = neg ? vec::splat<L>(-kInf) : out;
    return nan | (pos & neg) ? vec::splat<L>(kNaN) : out;
  }

 private:
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  enum Field : std::size_t { kSum = 0, kComp = 1, kNan = 2, kPos = 3, kNeg = 4 };

  double* field(Field f) { return state_.data() + f * width_; }
  const double* field(Field f) const { return state_.data() + f * width_; }

  template <int L>
  vec::Compensated<L> load_sum(std::size_t k) const {
    return {vec::load<L>(field(kSum) + k), vec::load<L>(field(kComp) + k)};
  }
  template <int L>
  void store_sum(std::size_t k, const vec::Compensated<L>& sum) {
    vec::store<L>(field(kSum) + k, sum.s);
    vec::store<L>(field(kComp) + k, sum.c);
  }
  template <int L>
  void track(std::size_t k, Field f, vec::M<L> seen, double row) {
    const vec::D<L> last = vec::load<L>(field(f) + k);
    vec::store<L>(field(f) + k, seen ? vec::splat<L>(row) : last);
  }

  std::vector<double> state_;
  std::size_t width_;
};

}  // namespace korva::ops
