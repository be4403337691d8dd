#include "core/ops/indicators.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/interrupt.hpp"
#include "core/ops/arith.hpp"
#include "core/ops/vec.hpp"
#include "core/ops/window.hpp"
#include "core/simd.hpp"

namespace korva::ops {

namespace {

using vec::D;
using vec::M;

constexpr double kInf() {
  return std::numeric_limits<double>::infinity();
}

// ---------------------------------------------------------------------------------------
// Rolling mean: per column, a compensated sliding sum of the window's finite values, the
// count of its non-NaN values, and the last rows holding +inf and -inf; the window's sum
// is then +inf, -inf, NaN (both) or the finite sum, as adding its values in order gives.

template <int W>
void average_block_impl(ConstView x, std::size_t n, std::size_t j0, std::size_t j1, MutView out) {
  const std::size_t rows = x.rows;
  const std::size_t width = j1 - j0;
  // n = 0 is one expanding window over all rows, as is a window longer than the panel.
  const std::size_t len = n == 0 || n > rows ? rows : n;
  const double min_count = static_cast<double>(std::max<std::size_t>(n / 2, 1));
  std::vector<double> state(5 * width, 0.0);
  double* sum_s = state.data();
  double* sum_c = sum_s + width;
  double* count = sum_c + width;
  double* last_pos = count + width;  // last row holding +inf, -inf for none
  double* last_neg = last_pos + width;
  std::fill_n(last_pos, 2 * width, -kInf());
  for (std::size_t t = 0; t < rows; ++t) {
    if (interrupted()) return;
    const double* xr = x.row(t);
    const double* old = t >= len ? x.row(t - len) : nullptr;
    double* o = out.row(t);
    const double td = static_cast<double>(t);
    const double first = td + 1.0 - static_cast<double>(len);  // first row of the window
    for_lanes<W>(j0, j1, [&]<int L>(std::size_t j) {
      const std::size_t k = j - j0;
      const D<L> v = vec::load<L>(xr + j);
      vec::Compensated<L> sum{vec::load<L>(sum_s + k), vec::load<L>(sum_c + k)};
      D<L> cnt = vec::load<L>(count + k);
      sum.add(vec::select<L>(vec::finite<L>(v), v, D<L>{}));
      cnt += vec::ones<L>(v == v);
      if (old != nullptr) {
        const D<L> u = vec::load<L>(old + j);
        sum.add(-vec::select<L>(vec::finite<L>(u), u, D<L>{}));
        cnt -= vec::ones<L>(u == u);
      }
      const D<L> pos = vec::select<L>(v == kInf(), vec::splat<L>(td), vec::load<L>(last_pos + k));
      const D<L> neg = vec::select<L>(v == -kInf(), vec::splat<L>(td), vec::load<L>(last_neg + k));
      vec::store<L>(sum_s + k, sum.s);
      vec::store<L>(sum_c + k, sum.c);
      vec::store<L>(count + k, cnt);
      vec::store<L>(last_pos + k, pos);
      vec::store<L>(last_neg + k, neg);
      const M<L> has_pos = pos >= first;
      const M<L> has_neg = neg >= first;
      D<L> total = vec::select<L>(has_pos, vec::splat<L>(kInf()), sum.value());
      total = vec::select<L>(
          has_neg, vec::select<L>(has_pos, vec::splat<L>(kNaN), vec::splat<L>(-kInf())), total);
      vec::store<L>(o + j, vec::select<L>(cnt >= min_count, total / cnt, vec::splat<L>(kNaN)));
    });
    // A finite sum beyond the range of doubles would stay infinite after its terms left;
    // such a column's sum is taken afresh from its window.
    for (std::size_t j = j0; j < j1; ++j) {
      const std::size_t k = j - j0;
      if (std::isfinite(sum_s[k])) continue;
      double s = 0.0;
      for (std::size_t i = t + 1 - std::min(t + 1, len); i <= t; ++i) {
        const double u = x.row(i)[j];
        if (std::isfinite(u)) s += u;
      }
      sum_s[k] = s;
      sum_c[k] = 0.0;
    }
  }
}

KORVA_DISPATCH(average_block,
               (ConstView x, std::size_t n, std::size_t j0, std::size_t j1, MutView out),
               (x, n, j0, j1, out))

// ---------------------------------------------------------------------------------------
// Rolling population deviation: Welford's running mean and sum of squared deviations for
// each partial window, joined by Chan's rule. A window with a non-finite value is NaN
// whatever its partial results hold, so every partial window that counts has exactly as
// many values as rows, the same for all columns.

template <int W>
void std_block_impl(ConstView x, std::size_t n, std::size_t j0, std::size_t j1, MutView out) {
  const std::size_t rows = x.rows;
  const std::size_t width = j1 - j0;
  std::vector<double> state(3 * width);
  double* mean = state.data();
  double* m2 = mean + width;
  double* last_bad = m2 + width;
  std::fill_n(last_bad, width, -1.0);
  std::vector<double> suffix_mean(n < rows ? n * width : 0), suffix_m2(suffix_mean.size());
  std::size_t prefix_count = 0;

  // Welford's update of (mean, m2) by v, the count reaching `count`.
  auto welford = []<int L>(D<L>& mu, D<L>& sq, D<L> v, double count) {
    const D<L> d = v - mu;
    mu += d * (1.0 / count);
    sq += d * (v - mu);
  };
  auto grow = [&](std::size_t t, bool first) {
    const double* xr = x.row(t);
    prefix_count = first ? 1 : prefix_count + 1;
    const double count = static_cast<double>(prefix_count);
    const double td = static_cast<double>(t);
    for_lanes<W>(j0, j1, [&]<int L>(std::size_t j) {
      const std::size_t k = j - j0;
      const D<L> v = vec::load<L>(xr + j);
      D<L> mu = first ? v : vec::load<L>(mean + k);
      D<L> sq = first ? D<L>{} : vec::load<L>(m2 + k);
      if (!first) welford.template operator()<L>(mu, sq, v, count);
      vec::store<L>(mean + k, mu);
      vec::store<L>(m2 + k, sq);
      const D<L> bad = vec::load<L>(last_bad + k);
      vec::store<L>(last_bad + k, vec::select<L>(vec::finite<L>(v), bad, vec::splat<L>(td)));
    });
  };
  auto suffix = [&](std::size_t bs, std::size_t be) {
    for (std::size_t i = be; i-- > bs;) {
      const double* xr = x.row(i);
      const std::size_t slot = (i - bs) * width;
      const bool last = i + 1 == be;
      const double count = static_cast<double>(be - i);
      for_lanes<W>(j0, j1, [&]<int L>(std::size_t j) {
        const std::size_t k = j - j0;
        const D<L> v = vec::load<L>(xr + j);
        D<L> mu = last ? v : vec::load<L>(&suffix_mean[slot + width + k]);
        D<L> sq = last ? D<L>{} : vec::load<L>(&suffix_m2[slot + width + k]);
        if (!last) welford.template operator()<L>(mu, sq, v, count);
        vec::store<L>(&suffix_mean[slot + k], mu);
        vec::store<L>(&suffix_m2[slot + k], sq);
      });
    }
  };
  const double nd = static_cast<double>(n);
  auto emit = [&](std::size_t t, std::size_t slot) {
    double* o = out.row(t);
    if (t + 1 < n) {
      std::fill(o + j0, o + j1, kNaN);
      return;
    }
    const double first_row = static_cast<double>(t + 1 - n);
    // Chan's rule: the two parts hold na = n - slot and nb = slot values.
    const double na = slot == kPrefixOnly ? 0.0 : nd - static_cast<double>(slot);
    const double nb = slot == kPrefixOnly ? nd : static_cast<double>(slot);
    const double weight = na * nb / nd;
    for_lanes<W>(j0, j1, [&]<int L>(std::size_t j) {
      const std::size_t k = j - j0;
      D<L> sq = vec::load<L>(m2 + k);
      if (slot != kPrefixOnly) {
        const std::size_t at = slot * width + k;
        const D<L> delta = vec::load<L>(mean + k) - vec::load<L>(&suffix_mean[at]);
        sq = vec::load<L>(&suffix_m2[at]) + sq + delta * delta * weight;
      }
      const D<L> sd = vec::sqrt<L>(sq / nd);
      const M<L> ok = vec::load<L>(last_bad + k) < first_row;
      vec::store<L>(o + j, vec::select<L>(ok, sd, vec::splat<L>(kNaN)));
    });
  };
  window_blocks(rows, n, grow, suffix, emit);
}

// ---------------------------------------------------------------------------------------
// Rolling extremes. A NaN makes every partial result holding it NaN, so a window with one
// is NaN; otherwise the extreme of a set of values does not depend on the grouping, and
// on ties the earlier value stays, so joining a suffix and a prefix gives exactly the left
// fold over the window.

template <bool Max, int L>
inline D<L> pick(D<L> earlier, D<L> later) {
  D<L> kept;
  if constexpr (Max) {
    kept = later > earlier ? later : earlier;
  } else {
    kept = later < earlier ? later : earlier;
  }
  return vec::select<L>((earlier != earlier) | (later != later), vec::splat<L>(kNaN), kept);
}

template <bool Max, int W>
void extreme_pass(ConstView x, std::size_t n, std::size_t j0, std::size_t j1, MutView out) {
  const std::size_t width = j1 - j0;
  std::vector<double> prefix(width);
  std::vector<double> suffix(n < x.rows ? n * width : 0);
  auto step = [&](std::size_t t, bool first, std::size_t slot) {
    const double* xr = x.row(t);
    double* o = out.row(t);
    const bool emits = t + 1 >= n;
    const double* joined = slot == kPrefixOnly ? nullptr : &suffix[slot * width];
    for_lanes<W>(j0, j1, [&]<int L>(std::size_t j) {
      const std::size_t k = j - j0;
      D<L> v = vec::load<L>(xr + j);
      if (!first) v = pick<Max, L>(vec::load<L>(&prefix[k]), v);
      vec::store<L>(&prefix[k], v);
      if (!emits) return;
      if (joined != nullptr) v = pick<Max, L>(vec::load<L>(joined + k), v);
      vec::store<L>(o + j, vec::select<L>(v != v, vec::splat<L>(kNaN), v));
    });
  };
  auto build = [&](std::size_t bs, std::size_t be) {
    for (std::size_t i = be; i-- > bs;) {
      const double* xr = x.row(i);
      const std::size_t slot = (i - bs) * width;
      const bool last = i + 1 == be;
      for_lanes<W>(j0, j1, [&]<int L>(std::size_t j) {
        const std::size_t k = j - j0;
        const D<L> v = vec::load<L>(xr + j);
        vec::store<L>(&suffix[slot + k],
                      last ? v : pick<Max, L>(v, vec::load<L>(&suffix[slot + width + k])));
      });
    }
  };
  window_blocks(x.rows, n, step, build);
}

template <int W>
void extreme_block_impl(ConstView x, std::size_t n, bool is_max, std::size_t j0, std::size_t j1,
                        MutView out) {
  if (is_max) {
    extreme_pass<true, W>(x, n, j0, j1, out);
  } else {
    extreme_pass<false, W>(x, n, j0, j1, out);
  }
}

KORVA_DISPATCH(extreme_block,
               (ConstView x, std::size_t n, bool is_max, std::size_t j0, std::size_t j1,
                MutView out),
               (x, n, is_max, j0, j1, out))

// ---------------------------------------------------------------------------------------
// Exponential moving average and RSI: per-column recursions from each column's first
// finite row, in the order of operations of their definitions.

template <int W>
void ema_block_impl(ConstView x, std::size_t n, std::size_t j0, std::size_t j1, MutView out) {
  const std::size_t rows = x.rows;
  const std::size_t width = j1 - j0;
  const double nd = static_cast<double>(n);
  const double alpha = 2.0 / (nd + 1.0);
  const double keep = 1.0 - alpha;
  // Per column: the first finite row s (infinity until met) and the running value. The
  // seed window runs from s to s + n - 1; a column whose seed window runs past the last
  // row never gets a value.
  std::vector<double> state(2 * width);
  double* start = state.data();
  double* acc = start + width;
  std::fill_n(start, width, kInf());
  std::fill_n(acc, width, 0.0);
  const double last_seed = static_cast<double>(rows) - 1.0;
  for (std::size_t t = 0; t < rows; ++t) {
    if (interrupted()) return;
    const double* xr = x.row(t);
    double* o = out.row(t);
    const double td = static_cast<double>(t);
    for_lanes<W>(j0, j1, [&]<int L>(std::size_t j) {
      const std::size_t k = j - j0;
      const D<L> v = vec::load<L>(xr + j);
      const M<L> finite = vec::finite<L>(v);
      D<L> s = vec::load<L>(start + k);
      s = vec::select<L>((s == kInf()) & finite, vec::splat<L>(td), s);
      vec::store<L>(start + k, s);
      const D<L> seed = s + (nd - 1.0);
      const D<L> a = vec::load<L>(acc + k);
      // Before the seed row the seed sum grows (only its first value was tested, so a NaN
      // after it poisons the seed); at it, the mean; after it, the recursion.
      const D<L> summed = a + v;
      const D<L> y = vec::select<L>(finite, v, a);
      D<L> next = vec::select<L>(td < seed, summed, a * keep + y * alpha);
      next = vec::select<L>(td == seed, summed / nd, next);
      const M<L> started = s <= td;
      vec::store<L>(acc + k, vec::select<L>(started, next, a));
      const M<L> valued = (seed <= td) & (seed <= last_seed);
      vec::store<L>(o + j, vec::select<L>(valued, next, vec::splat<L>(kNaN)));
    });
  }
}

template <int W>
void rsi_block_impl(ConstView x, std::size_t n, std::size_t j0, std::size_t j1, MutView out) {
  const std::size_t rows = x.rows;
  const std::size_t width = j1 - j0;
  const double nd = static_cast<double>(n);
  const double carried = static_cast<double>(n - 1);
  // Per column: the first finite row (infinity until met), the gain and loss sums of the
  // seed, then Wilder's average gain and loss.
  std::vector<double> state(3 * width);
  double* start = state.data();
  double* gain = start + width;
  double* loss = gain + width;
  std::fill_n(start, width, kInf());
  std::fill_n(gain, width, 0.0);
  std::fill_n(loss, width, 0.0);
  for (std::size_t t = 0; t < rows; ++t) {
    if (interrupted()) return;
    const double* xr = x.row(t);
    const double* xp = t > 0 ? x.row(t - 1) : xr;
    double* o = out.row(t);
    const double td = static_cast<double>(t);
    for_lanes<W>(j0, j1, [&]<int L>(std::size_t j) {
      const std::size_t k = j - j0;
      const D<L> v = vec::load<L>(xr + j);
      D<L> s = vec::load<L>(start + k);
      const D<L> since = td - s;  // rows since the start; -inf before it
      D<L> d = v - vec::load<L>(xp + j);
      d = vec::select<L>(vec::finite<L>(d), d, D<L>{});
      const M<L> up = d > 0.0;
      const D<L> g = vec::select<L>(up, d, D<L>{});
      const D<L> l = vec::select<L>(up, D<L>{}, -d);
      const D<L> g0 = vec::load<L>(gain + k);
      const D<L> l0 = vec::load<L>(loss + k);
      // While seeding the sums grow; at the seed's last row they are divided by n; after
      // it Wilder's recursion divides by n. Dividing by 1.0 changes nothing, so one
      // division serves every case.
      const M<L> seeding = since <= nd;
      const D<L> gn =
          vec::select<L>(seeding, g0 + g, g + g0 * carried) /
          vec::select<L>(seeding & (since != nd), vec::splat<L>(1.0), vec::splat<L>(nd));
      const D<L> ln =
          vec::select<L>(seeding, l0 + l, l + l0 * carried) /
          vec::select<L>(seeding & (since != nd), vec::splat<L>(1.0), vec::splat<L>(nd));
      const M<L> active = since >= 1.0;
      vec::store<L>(gain + k, vec::select<L>(active, gn, g0));
      vec::store<L>(loss + k, vec::select<L>(active, ln, l0));
      const D<L> value = 100.0 - 100.0 / (gn / ln + 1.0);
      const D<L> rsi = vec::select<L>(ln == 0.0, vec::splat<L>(100.0), value);
      vec::store<L>(o + j, vec::select<L>(since >= nd, rsi, vec::splat<L>(kNaN)));
      s = vec::select<L>((s == kInf()) & vec::finite<L>(v), vec::splat<L>(td), s);
      vec::store<L>(start + k, s);
    });
  }
}

KORVA_DISPATCH(std_block, (ConstView x, std::size_t n, std::size_t j0, std::size_t j1, MutView out),
               (x, n, j0, j1, out))
KORVA_DISPATCH(ema_block, (ConstView x, std::size_t n, std::size_t j0, std::size_t j1, MutView out),
               (x, n, j0, j1, out))
KORVA_DISPATCH(rsi_block, (ConstView x, std::size_t n, std::size_t j0, std::size_t j1, MutView out),
               (x, n, j0, j1, out))

// ---------------------------------------------------------------------------------------
// Lagged comparisons.

// Row t of the result is f(x[t], x[t - n]) for t >= n and `fill` above, which is what the
// composition of `shift` with a two-panel operation gives when alignment changes nothing.
template <typename F>
Panel lagged(const Panel& p, std::size_t n, double fill, F f) {
  Panel out = p.blank_like();
  const ConstView x = view(p.data);
  const MutView o = mut_view(out.data);
  const std::size_t m = p.cols();
  for_row_blocks(p.rows(), [&](std::size_t r0, std::size_t r1) {
    for (std::size_t t = r0; t < std::min(r1, n); ++t) std::fill_n(o.row(t), m, fill);
    for (std::size_t t = std::max(r0, n); t < r1; ++t) {
      if (interrupted()) return;
      const double* xr = x.row(t);
      const double* prev = x.row(t - n);
      double* orow = o.row(t);
      for (std::size_t j = 0; j < m; ++j) orow[j] = f(xr[j], prev[j]);
    }
  });
  return out;
}

// A panel of p's labels whose every cell block(x, j0, j1, out) writes, one block of
// columns at a time on the pool (`window_state`: see for_column_blocks).
template <typename Block>
Panel by_column_blocks(const Panel& p, Block block, std::size_t window_state = 0) {
  Panel out = p.blank_like();
  const ConstView x = view(p.data);
  const MutView o = mut_view(out.data);
  for_column_blocks(
      p.cols(), [&](std::size_t j0, std::size_t j1) { block(x, j0, j1, o); }, window_state);
  return out;
}

}  // namespace

void rolling_extreme(ConstView x, std::size_t n, bool is_max, Matrix& out) {
  if (n == 0 || n > x.rows) return;
  const MutView o = mut_view(out);
  for_column_blocks(
      x.cols, [&](std::size_t j0, std::size_t j1) { extreme_block(x, n, is_max, j0, j1, o); },
      n * sizeof(double));
}

Panel average(const Panel& p, std::size_t n) {
  return by_column_blocks(p, [&](ConstView x, std::size_t j0, std::size_t j1, MutView o) {
    average_block(x, n, j0, j1, o);
  });
}

Panel ema(const Panel& p, std::size_t n) {
  if (n == 0) return p.like();
  return by_column_blocks(p, [&](ConstView x, std::size_t j0, std::size_t j1, MutView o) {
    ema_block(x, n, j0, j1, o);
  });
}

Panel rolling_std(const Panel& p, std::size_t n) {
  if (n == 0 || n > p.rows()) return p.like();
  return by_column_blocks(
      p,
      [&](ConstView x, std::size_t j0, std::size_t j1, MutView o) { std_block(x, n, j0, j1, o); },
      2 * n * sizeof(double));
}

Panel rsi(const Panel& p, std::size_t n) {
  if (n == 0) return p.like();
  return by_column_blocks(p, [&](ConstView x, std::size_t j0, std::size_t j1, MutView o) {
    rsi_block(x, n, j0, j1, o);
  });
}

Panel rolling_max(const Panel& p, std::size_t n) {
  Panel out = p.like();
  rolling_extreme(view(p.data), n, true, out.data);
  return out;
}

Panel rolling_min(const Panel& p, std::size_t n) {
  Panel out = p.like();
  rolling_extreme(view(p.data), n, false, out.data);
  return out;
}

Panel pct_change(const Panel& p, std::size_t n) {
  if (aligns_to_itself(p)) {
    return lagged(p, n, kNaN, [](double x, double prev) { return (x - prev) / prev; });
  }
  const Panel prev = p.shift(n);
  return div(sub(p, prev), prev);
}

Panel rise(const Panel& p, std::size_t n) {
  if (aligns_to_itself(p)) return lagged(p, n, 0.0, GtFn{});
  return gt(p, p.shift(n));
}

Panel fall(const Panel& p, std::size_t n) {
  if (aligns_to_itself(p)) return lagged(p, n, 0.0, LtFn{});
  return lt(p, p.shift(n));
}

}  // namespace korva::ops
