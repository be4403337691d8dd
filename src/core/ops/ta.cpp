#include "core/ops/ta.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "core/interrupt.hpp"
#include "core/ops/sliding_sum.hpp"
#include "core/ops/vec.hpp"
#include "core/simd.hpp"

namespace korva::ops {

namespace {

using vec::D;
using vec::M;

constexpr double kInf = std::numeric_limits<double>::infinity();

std::string shape_text(const Matrix& m) {
  return std::to_string(m.rows()) + "x" + std::to_string(m.cols());
}

// The leading block of `input` that matches `close`, or the error naming the short input.
Result<ConstView> input_view(std::string_view op, std::string_view name, const Panel& input,
                             const Panel& close) {
  const Matrix& a = input.data;
  const Matrix& c = close.data;
  if (a.rows() < c.rows() || a.cols() < c.cols()) {
    return eval_error(std::string(op) + ": `" + std::string(name) + "` is " + shape_text(a) +
                      ", smaller than `close` " + shape_text(c));
  }
  return view(a, c.rows(), c.cols());
}

// ---------------------------------------------------------------------------------------
// Lane helpers. Each is the vector form of a scalar rule in ta.hpp, lane by lane.

template <int L>
D<L> nan_max(D<L> a, D<L> b) {
  const D<L> larger = b > a ? b : a;
  return a != a ? b : (b != b ? a : larger);
}

template <int L>
D<L> true_range_lanes(D<L> high, D<L> low, D<L> prev_close) {
  return nan_max<L>(nan_max<L>(high - low, vec::abs<L>(high - prev_close)),
                    vec::abs<L>(low - prev_close));
}

template <int L>
D<L> typical_lanes(D<L> high, D<L> low, D<L> close) {
  return (high + low + close) / 3.0;
}

// Per column, the first row with a finite close: +inf until it is met. `mark` records row
// `td` where it is met.
template <int L>
D<L> mark_start(double* start, std::size_t k, D<L> close, double td) {
  const D<L> s = vec::load<L>(start + k);
  const D<L> now = (s == kInf) & vec::finite<L>(close) ? vec::splat<L>(td) : s;
  vec::store<L>(start + k, now);
  return now;
}

// One step of Wilder's smoothing of the values of rows start + 1, start + 2, ... (`step`
// = rows since the start, from 1): the sum of the first n - 1 values, then at step n their
// mean, then (previous * (n - 1) + value) / n. Division by 1.0 changes nothing, so one
// division serves every case. Gives the new state; its value counts from step n on.
template <int L>
D<L> wilder_step(D<L> acc, D<L> value, D<L> step, double nd) {
  const M<L> seeding = step <= nd;
  const D<L> top = seeding ? acc + value : acc * (nd - 1.0) + value;
  return top / ((seeding & (step != nd)) ? vec::splat<L>(1.0) : vec::splat<L>(nd));
}

// ---------------------------------------------------------------------------------------
// ATR, NATR, +DI, -DI and ADX: Wilder recursions per column from its start row.

enum class Directional { Atr, Natr, Plus, Minus, Adx };

template <int W>
void directional_block_impl(ConstView h, ConstView l, ConstView c, std::size_t n, int what,
                            std::size_t j0, std::size_t j1, MutView out) {
  const auto kind = static_cast<Directional>(what);
  const bool dm =
      kind == Directional::Plus || kind == Directional::Minus || kind == Directional::Adx;
  const std::size_t width = j1 - j0;
  const double nd = static_cast<double>(n);
  // start, smoothed true range, smoothed +DM and -DM, smoothed DX.
  std::vector<double> state(5 * width, 0.0);
  double* start = state.data();
  double* range = start + width;
  double* plus_dm = range + width;
  double* minus_dm = plus_dm + width;
  double* adx = minus_dm + width;
  std::fill_n(start, width, kInf);
  for (std::size_t t = 0; t < c.rows; ++t) {
    if (interrupted()) return;
    const double td = static_cast<double>(t);
    const double* hr = h.row(t);
    const double* lr = l.row(t);
    const double* cr = c.row(t);
    const double* hp = h.row(t > 0 ? t - 1 : 0);
    const double* lp = l.row(t > 0 ? t - 1 : 0);
    const double* cp = c.row(t > 0 ? t - 1 : 0);
    double* o = out.row(t);
    for_lanes<W>(j0, j1, [&]<int L>(std::size_t j) {
      const std::size_t k = j - j0;
      const D<L> s = vec::load<L>(start + k);
      const D<L> step = td - s;  // -inf before the start
      const M<L> active = step >= 1.0;
      const D<L> hi = vec::load<L>(hr + j);
      const D<L> lo = vec::load<L>(lr + j);
      const D<L> tr = true_range_lanes<L>(hi, lo, vec::load<L>(cp + j));
      const D<L> sr0 = vec::load<L>(range + k);
      const D<L> sr = wilder_step<L>(sr0, tr, step, nd);
      vec::store<L>(range + k, active ? sr : sr0);
      const M<L> valued = active & (step >= nd);
      D<L> value = vec::splat<L>(kNaN);
      if (kind == Directional::Atr) {
        value = sr;
      } else if (kind == Directional::Natr) {
        const D<L> close = vec::load<L>(cr + j);
        // A NaN close passes the test and gives NaN.
        value = (vec::finite<L>(sr) & (close != 0.0)) ? sr * 100.0 / close : vec::splat<L>(kNaN);
      } else if (dm) {
        const D<L> up = hi - vec::load<L>(hp + j);
        const D<L> down = vec::load<L>(lp + j) - lo;
        // A NaN makes both comparisons false: no movement on either side.
        const D<L> pdm = ((up > 0.0) & (up > down)) ? up : D<L>{};
        const D<L> mdm = ((down > up) & (down > 0.0)) ? down : D<L>{};
        const D<L> sp0 = vec::load<L>(plus_dm + k);
        const D<L> sm0 = vec::load<L>(minus_dm + k);
        const D<L> sp = wilder_step<L>(sp0, pdm, step, nd);
        const D<L> sm = wilder_step<L>(sm0, mdm, step, nd);
        vec::store<L>(plus_dm + k, active ? sp : sp0);
        vec::store<L>(minus_dm + k, active ? sm : sm0);
        const M<L> usable = vec::finite<L>(sr) & (sr != 0.0);
        const D<L> plus = usable ? sp * 100.0 / sr : vec::splat<L>(kNaN);
        const D<L> minus = usable ? sm * 100.0 / sr : vec::splat<L>(kNaN);
        if (kind == Directional::Plus) {
          value = plus;
        } else if (kind == Directional::Minus) {
          value = minus;
        } else {
          // DX from the step the DI have values, smoothed from the step before.
          const D<L> sum = plus + minus;
          D<L> dx = sum != 0.0 ? vec::abs<L>(plus - minus) * 100.0 / sum : D<L>{};
          dx = (vec::finite<L>(plus) & vec::finite<L>(minus)) ? dx : vec::splat<L>(kNaN);
          const D<L> adx_step = step - (nd - 1.0);
          const D<L> a0 = vec::load<L>(adx + k);
          const D<L> a = wilder_step<L>(a0, dx, adx_step, nd);
          const M<L> dx_active = active & (adx_step >= 1.0);
          vec::store<L>(adx + k, dx_active ? a : a0);
          value = (dx_active & (adx_step >= nd)) ? a : vec::splat<L>(kNaN);
        }
      }
      vec::store<L>(o + j, valued ? value : vec::splat<L>(kNaN));
      mark_start<L>(start, k, vec::load<L>(cr + j), td);
    });
  }
}

KORVA_DISPATCH(directional_block,
               (ConstView h, ConstView l, ConstView c, std::size_t n, int what, std::size_t j0,
                std::size_t j1, MutView out),
               (h, l, c, n, what, j0, j1, out))

Result<Panel> directional(std::string_view op, const Panel& high, const Panel& low,
                          const Panel& close, std::size_t n, Directional kind) {
  KORVA_TRY(const ConstView h, input_view(op, "high", high, close));
  KORVA_TRY(const ConstView l, input_view(op, "low", low, close));
  if (n == 0) return close.like();
  Panel out = close.blank_like();
  const ConstView c = view(close.data);
  const MutView o = mut_view(out.data);
  for_column_blocks(close.cols(), [&](std::size_t j0, std::size_t j1) {
    directional_block(h, l, c, n, static_cast<int>(kind), j0, j1, o);
  });
  return out;
}

// ---------------------------------------------------------------------------------------
// Williams %R and %K: the highest high and lowest low of each window, joined from block
// prefixes and suffixes (see window_blocks). A NaN makes every partial result holding it
// NaN, and a window whose extremes are not finite is NaN.

// The later of two partial extremes where it is strictly beyond the earlier, the earlier
// otherwise; NaN when either is NaN.
template <bool Max, int L>
inline D<L> extreme_of(D<L> earlier, D<L> later) {
  D<L> kept;
  if constexpr (Max) {
    kept = later > earlier ? later : earlier;
  } else {
    kept = later < earlier ? later : earlier;
  }
  return vec::select<L>((earlier != earlier) | (later != later), vec::splat<L>(kNaN), kept);
}

// With d > 0 the output is %D instead: the mean of the last d values of %K where they are
// all finite, from a sliding sum, without a %K panel in between.
template <int W>
void stochastic_block_impl(ConstView h, ConstView l, ConstView c, std::size_t n, bool williams,
                           std::size_t d, std::size_t j0, std::size_t j1, MutView out) {
  const std::size_t width = j1 - j0;
  const double dd = static_cast<double>(d);
  SlidingSum k_sum(d > 0 ? width : 0);
  std::vector<double> k_ring(d * width);
  std::vector<double> k_bad(d > 0 ? width : 0, -kInf);
  std::vector<double> prefix(2 * width);
  double* hi_prefix = prefix.data();
  double* lo_prefix = hi_prefix + width;
  std::vector<double> suffix(n < c.rows ? 2 * n * width : 0);
  auto build = [&](std::size_t bs, std::size_t be) {
    for (std::size_t i = be; i-- > bs;) {
      const double* hr = h.row(i);
      const double* lr = l.row(i);
      double* hs = &suffix[2 * (i - bs) * width];
      double* ls = hs + width;
      const bool last = i + 1 == be;
      for_lanes<W>(j0, j1, [&]<int L>(std::size_t j) {
        const std::size_t k = j - j0;
        const D<L> hv = vec::load<L>(hr + j);
        const D<L> lv = vec::load<L>(lr + j);
        if (last) {
          vec::store<L>(hs + k, hv);
          vec::store<L>(ls + k, lv);
        } else {
          vec::store<L>(hs + k, extreme_of<true, L>(hv, vec::load<L>(hs + 2 * width + k)));
          vec::store<L>(ls + k, extreme_of<false, L>(lv, vec::load<L>(ls + 2 * width + k)));
        }
      });
    }
  };
  auto smooth = [&]<int L>(std::size_t t, std::size_t k, D<L> kval) {
    // Row t's %K enters the sliding sum, row t - d's leaves.
    const double td = static_cast<double>(t);
    const double first = td + 1.0 - dd;
    double* slot = &k_ring[(t % d) * width];
    if (t >= d) k_sum.leave<L>(k, vec::load<L>(slot + k));
    k_sum.enter<L>(k, kval, td);
    vec::store<L>(slot + k, kval);
    const D<L> bad = vec::finite<L>(kval) ? vec::load<L>(&k_bad[k]) : vec::splat<L>(td);
    vec::store<L>(&k_bad[k], bad);
    const M<L> clean = (bad < first) & (first >= 0.0);
    return clean ? k_sum.value<L>(k, first) / dd : vec::splat<L>(kNaN);
  };
  auto step = [&](std::size_t t, bool first, std::size_t slot) {
    const double* hr = h.row(t);
    const double* lr = l.row(t);
    const double* cr = c.row(t);
    double* o = out.row(t);
    const bool full = t + 1 >= n;
    const double* hs = slot == kPrefixOnly ? nullptr : &suffix[2 * slot * width];
    for_lanes<W>(j0, j1, [&]<int L>(std::size_t j) {
      const std::size_t k = j - j0;
      D<L> hh = vec::load<L>(hr + j);
      D<L> ll = vec::load<L>(lr + j);
      if (!first) {
        hh = extreme_of<true, L>(vec::load<L>(hi_prefix + k), hh);
        ll = extreme_of<false, L>(vec::load<L>(lo_prefix + k), ll);
      }
      vec::store<L>(hi_prefix + k, hh);
      vec::store<L>(lo_prefix + k, ll);
      D<L> kval = vec::splat<L>(kNaN);
      if (full) {
        if (hs != nullptr) {
          hh = extreme_of<true, L>(vec::load<L>(hs + k), hh);
          ll = extreme_of<false, L>(vec::load<L>(hs + width + k), ll);
        }
        const D<L> cv = vec::load<L>(cr + j);
        const M<L> ok = vec::finite<L>(hh) & vec::finite<L>(ll) & (hh != ll) & vec::finite<L>(cv);
        const D<L> v = williams ? (hh - cv) * -100.0 / (hh - ll) : (cv - ll) * 100.0 / (hh - ll);
        kval = ok ? v : kval;
      }
      vec::store<L>(o + j, d == 0 ? kval : smooth.template operator()<L>(t, k, kval));
    });
  };
  window_blocks(c.rows, n, step, build);
}

KORVA_DISPATCH(stochastic_block,
               (ConstView h, ConstView l, ConstView c, std::size_t n, bool williams, std::size_t d,
                std::size_t j0, std::size_t j1, MutView out),
               (h, l, c, n, williams, d, j0, j1, out))

// %R or %K (d = 0), or %D over d rows of %K.
Result<Panel> stochastic(std::string_view op, const Panel& high, const Panel& low,
                         const Panel& close, std::size_t n, bool williams, std::size_t d = 0) {
  KORVA_TRY(const ConstView h, input_view(op, "high", high, close));
  KORVA_TRY(const ConstView l, input_view(op, "low", low, close));
  if (n == 0 || n > close.rows()) return close.like();
  Panel out = close.blank_like();
  const ConstView c = view(close.data);
  const MutView o = mut_view(out.data);
  for_column_blocks(
      close.cols(),
      [&](std::size_t j0, std::size_t j1) { stochastic_block(h, l, c, n, williams, d, j0, j1, o); },
      (2 * n + d) * sizeof(double));
  return out;
}

// ---------------------------------------------------------------------------------------
// Means over finite windows: vwap over volume and tp * volume, whose sums slide over the
// finite values, and cci's mean and mean deviation of the typical price. A window holding
// a non-finite input is NaN.

enum class Mean { Vwap, Cci };

template <int W>
void mean_block_impl(ConstView a, ConstView b, ConstView c, ConstView v, std::size_t n, int what,
                     std::size_t j0, std::size_t j1, MutView out) {
  const auto kind = static_cast<Mean>(what);
  const std::size_t width = j1 - j0;
  const double nd = static_cast<double>(n);
  SlidingSum first_sum(width);   // volume
  SlidingSum second_sum(width);  // tp * volume
  std::vector<double> last_bad(width, -kInf);
  // The values that entered, for the ones that leave (and cci's deviation): a ring of n rows.
  std::vector<double> ring(n * width * (kind == Mean::Vwap ? 2 : 1));
  std::vector<const double*> order(kind == Mean::Cci ? n : 0);
  for (std::size_t t = 0; t < c.rows; ++t) {
    if (interrupted()) return;
    const double td = static_cast<double>(t);
    const double first = td + 1.0 - nd;
    double* slot = &ring[(t % n) * width * (kind == Mean::Vwap ? 2 : 1)];
    double* o = out.row(t);
    if (kind == Mean::Cci) {
      // The window's rows in the ring, oldest first (row t's own slot is written below).
      for (std::size_t i = 0; i < n; ++i) order[i] = &ring[((t + 1 + i) % n) * width];
    }
    for_lanes<W>(j0, j1, [&]<int L>(std::size_t j) {
      const std::size_t k = j - j0;
      D<L> x{};
      D<L> y{};
      M<L> bad{};
      const D<L> tp = typical_lanes<L>(vec::load<L>(a.row(t) + j), vec::load<L>(b.row(t) + j),
                                       vec::load<L>(c.row(t) + j));
      if (kind == Mean::Vwap) {
        const D<L> vol = vec::load<L>(v.row(t) + j);
        x = vol;
        y = tp * vol;
        bad = ~(vec::finite<L>(tp) & vec::finite<L>(vol));
      } else {
        x = tp;
        bad = ~vec::finite<L>(tp);
      }
      if (kind != Mean::Cci) {
        if (t >= n) {
          first_sum.leave<L>(k, vec::load<L>(slot + k));
          if (kind == Mean::Vwap) second_sum.leave<L>(k, vec::load<L>(slot + width + k));
        }
        first_sum.enter<L>(k, x, td);
      }
      vec::store<L>(slot + k, x);
      if (kind == Mean::Vwap) {
        second_sum.enter<L>(k, y, td);
        vec::store<L>(slot + width + k, y);
      }
      const D<L> lb = bad ? vec::splat<L>(td) : vec::load<L>(&last_bad[k]);
      vec::store<L>(&last_bad[k], lb);
      const M<L> clean = (lb < first) & (first >= 0.0);
      D<L> value;
      if (kind == Mean::Vwap) {
        const D<L> total = first_sum.value<L>(k, first);
        value = total != 0.0 ? second_sum.value<L>(k, first) / total : vec::splat<L>(kNaN);
      } else {
        // The mean deviation has no sliding form, so cci walks its window: the sum in row
        // order first (as the definition adds it, so that the deviation, which can be tiny
        // next to the prices, is taken around the very same mean), then the deviation.
        D<L> sum{};
        D<L> dev{};
        if (t + 1 >= n) {
          for (const double* r : order) sum += vec::load<L>(r + k);
        }
        const D<L> mean = sum / nd;
        if (t + 1 >= n) {
          for (const double* r : order) dev += vec::abs<L>(vec::load<L>(r + k) - mean);
        }
        const D<L> deviation = dev / nd;
        value = deviation != 0.0 ? (x - mean) / (deviation * 0.015) : vec::splat<L>(kNaN);
      }
      vec::store<L>(o + j, clean ? value : vec::splat<L>(kNaN));
    });
  }
}

KORVA_DISPATCH(mean_block,
               (ConstView a, ConstView b, ConstView c, ConstView v, std::size_t n, int what,
                std::size_t j0, std::size_t j1, MutView out),
               (a, b, c, v, n, what, j0, j1, out))

Panel mean_panel(ConstView a, ConstView b, ConstView c, ConstView v, const Panel& labels,
                 std::size_t n, Mean kind) {
  if (n == 0 || n > labels.rows()) return labels.like();
  Panel out = labels.blank_like();
  const MutView o = mut_view(out.data);
  for_column_blocks(
      labels.cols(),
      [&](std::size_t j0, std::size_t j1) {
        mean_block(a, b, c, v, n, static_cast<int>(kind), j0, j1, o);
      },
      2 * n * sizeof(double));
  return out;
}

// ---------------------------------------------------------------------------------------
// MFI: sliding sums of the positive and negative money flows. OBV: a running total.

template <int W>
void mfi_block_impl(ConstView h, ConstView l, ConstView c, ConstView v, std::size_t n,
                    std::size_t j0, std::size_t j1, MutView out) {
  const std::size_t width = j1 - j0;
  const double nd = static_cast<double>(n);
  SlidingSum pos(width), neg(width);
  std::vector<double> state(2 * width);
  double* start = state.data();
  double* prev_tp = start + width;
  std::fill_n(start, width, kInf);
  std::fill_n(prev_tp, width, kNaN);
  std::vector<double> ring(2 * n * width, 0.0);  // the flows that entered
  for (std::size_t t = 0; t < c.rows; ++t) {
    if (interrupted()) return;
    const double td = static_cast<double>(t);
    double* slot = &ring[2 * (t % n) * width];
    double* o = out.row(t);
    for_lanes<W>(j0, j1, [&]<int L>(std::size_t j) {
      const std::size_t k = j - j0;
      const D<L> close = vec::load<L>(c.row(t) + j);
      const D<L> tp =
          typical_lanes<L>(vec::load<L>(h.row(t) + j), vec::load<L>(l.row(t) + j), close);
      const D<L> before = vec::load<L>(prev_tp + k);
      const D<L> raw = vec::load<L>(v.row(t) + j) * tp;
      const D<L> p = tp > before ? raw : D<L>{};
      const D<L> q = tp < before ? raw : D<L>{};
      if (t >= n) {
        pos.leave<L>(k, vec::load<L>(slot + k));
        neg.leave<L>(k, vec::load<L>(slot + width + k));
      }
      pos.enter<L>(k, p, td);
      neg.enter<L>(k, q, td);
      vec::store<L>(slot + k, p);
      vec::store<L>(slot + width + k, q);
      vec::store<L>(prev_tp + k, tp);
      const D<L> s = mark_start<L>(start, k, close, td);
      const double first = td + 1.0 - nd;
      const D<L> ps = pos.value<L>(k, first);
      const D<L> ns = neg.value<L>(k, first);
      const D<L> mfi = ns == 0.0 ? vec::splat<L>(100.0) : 100.0 - 100.0 / (ps / ns + 1.0);
      vec::store<L>(o + j, td - nd >= s ? mfi : vec::splat<L>(kNaN));
    });
  }
}

KORVA_DISPATCH(mfi_block,
               (ConstView h, ConstView l, ConstView c, ConstView v, std::size_t n, std::size_t j0,
                std::size_t j1, MutView out),
               (h, l, c, v, n, j0, j1, out))

template <int W>
void obv_block_impl(ConstView c, ConstView v, std::size_t j0, std::size_t j1, MutView out) {
  const std::size_t width = j1 - j0;
  std::vector<double> state(2 * width, 0.0);
  double* start = state.data();
  double* total = start + width;
  std::fill_n(start, width, kInf);
  for (std::size_t t = 0; t < c.rows; ++t) {
    if (interrupted()) return;
    const double td = static_cast<double>(t);
    const double* cr = c.row(t);
    const double* cp = c.row(t > 0 ? t - 1 : 0);
    const double* vr = v.row(t);
    double* o = out.row(t);
    for_lanes<W>(j0, j1, [&]<int L>(std::size_t j) {
      const std::size_t k = j - j0;
      const D<L> s0 = vec::load<L>(start + k);
      const D<L> s = mark_start<L>(start, k, vec::load<L>(cr + j), td);
      const D<L> vol = vec::load<L>(vr + j);
      const D<L> change = vec::load<L>(cr + j) - vec::load<L>(cp + j);
      D<L> sum = vec::load<L>(total + k);
      const D<L> moved = change > 0.0 ? sum + vol : (change < 0.0 ? sum - vol : sum);
      sum = td == s ? vol : (td > s0 ? moved : sum);
      vec::store<L>(total + k, sum);
      vec::store<L>(o + j, td >= s ? sum : vec::splat<L>(kNaN));
    });
  }
}

KORVA_DISPATCH(obv_block, (ConstView c, ConstView v, std::size_t j0, std::size_t j1, MutView out),
               (c, v, j0, j1, out))

// ---------------------------------------------------------------------------------------
// Aroon over windows of w = n + 1 rows: the row of each window's extreme, ties going to the
// later row, from block prefixes and suffixes that keep their extreme and its row. Values
// are only compared, never combined, so the result is exactly the row a scan from oldest
// to newest that moves on ties finds.

template <bool Up, int L>
M<L> beats(D<L> v, D<L> best) {
  return Up ? v > best : v < best;
}

template <bool Up, int W>
void aroon_pass(ConstView x, std::size_t n, std::size_t j0, std::size_t j1, MutView out) {
  const std::size_t w = n + 1;
  const std::size_t width = j1 - j0;
  const double nd = static_cast<double>(n);
  std::vector<double> state(3 * width, -kInf);
  double* pv = state.data();  // prefix extreme of the current block
  double* pi = pv + width;    // its row
  double* last_bad = pi + width;
  std::vector<double> suffix(w < x.rows ? 2 * w * width : 0);  // value and row per slot
  auto grow = [&](std::size_t t, bool first) {
    const double td = static_cast<double>(t);
    const double* xr = x.row(t);
    for_lanes<W>(j0, j1, [&]<int L>(std::size_t j) {
      const std::size_t k = j - j0;
      const D<L> v = vec::load<L>(xr + j);
      const D<L> bv = vec::load<L>(pv + k);
      const M<L> take = first ? ~M<L>{} : ~beats<Up, L>(bv, v);
      vec::store<L>(pv + k, take ? v : bv);
      vec::store<L>(pi + k, take ? vec::splat<L>(td) : vec::load<L>(pi + k));
      const D<L> lb = vec::load<L>(last_bad + k);
      vec::store<L>(last_bad + k, vec::finite<L>(v) ? lb : vec::splat<L>(td));
    });
  };
  auto build = [&](std::size_t bs, std::size_t be) {
    for (std::size_t i = be; i-- > bs;) {
      const double id = static_cast<double>(i);
      const double* xr = x.row(i);
      double* sv = &suffix[2 * (i - bs) * width];
      double* si = sv + width;
      const bool last = i + 1 == be;
      for_lanes<W>(j0, j1, [&]<int L>(std::size_t j) {
        const std::size_t k = j - j0;
        const D<L> v = vec::load<L>(xr + j);
        if (last) {
          vec::store<L>(sv + k, v);
          vec::store<L>(si + k, vec::splat<L>(id));
          return;
        }
        // The earlier row takes over only when strictly better.
        const D<L> nv = vec::load<L>(sv + 2 * width + k);
        const D<L> ni = vec::load<L>(si + 2 * width + k);
        const M<L> take = beats<Up, L>(v, nv);
        vec::store<L>(sv + k, take ? v : nv);
        vec::store<L>(si + k, take ? vec::splat<L>(id) : ni);
      });
    }
  };
  auto emit = [&](std::size_t t, std::size_t slot) {
    double* o = out.row(t);
    if (t < n) {
      std::fill(o + j0, o + j1, kNaN);
      return;
    }
    const double td = static_cast<double>(t);
    // An entirely finite window lies at or after the column's first finite row.
    const double first = td - nd;
    for_lanes<W>(j0, j1, [&]<int L>(std::size_t j) {
      const std::size_t k = j - j0;
      D<L> where = vec::load<L>(pi + k);
      if (slot != kPrefixOnly) {
        const double* sv = &suffix[2 * slot * width];
        // The later half wins a tie.
        where = beats<Up, L>(vec::load<L>(sv + k), vec::load<L>(pv + k))
                    ? vec::load<L>(sv + width + k)
                    : where;
      }
      const D<L> value = (nd - (td - where)) * 100.0 / nd;
      vec::store<L>(o + j, vec::load<L>(last_bad + k) >= first ? vec::splat<L>(kNaN) : value);
    });
  };
  window_blocks(x.rows, w, grow, build, emit);
}

template <int W>
void aroon_block_impl(ConstView x, std::size_t n, bool up, std::size_t j0, std::size_t j1,
                      MutView out) {
  if (up) {
    aroon_pass<true, W>(x, n, j0, j1, out);
  } else {
    aroon_pass<false, W>(x, n, j0, j1, out);
  }
}

KORVA_DISPATCH(aroon_block,
               (ConstView x, std::size_t n, bool up, std::size_t j0, std::size_t j1, MutView out),
               (x, n, up, j0, j1, out))

}  // namespace

std::vector<double> wilder_col(std::span<const double> values, std::size_t start, std::size_t n) {
  std::vector<double> out(values.size(), kNaN);
  if (n == 0 || start >= values.size() || n >= values.size() - start) return out;
  const double nd = static_cast<double>(n);
  double acc = 0.0;
  for (std::size_t i = start + 1; i < values.size(); ++i) {
    const std::size_t k = i - start;
    if (k < n) {
      acc += values[i];
      continue;
    }
    acc = k == n ? (acc + values[i]) / nd : (acc * (nd - 1.0) + values[i]) / nd;
    out[i] = acc;
  }
  return out;
}

Result<Panel> atr(const Panel& high, const Panel& low, const Panel& close, std::size_t n) {
  return directional("atr", high, low, close, n, Directional::Atr);
}

Result<Panel> natr(const Panel& high, const Panel& low, const Panel& close, std::size_t n) {
  return directional("natr", high, low, close, n, Directional::Natr);
}

Result<Panel> di_panel(const Panel& high, const Panel& low, const Panel& close, std::size_t n,
                       bool plus) {
  return directional(plus ? "plus_di" : "minus_di", high, low, close, n,
                     plus ? Directional::Plus : Directional::Minus);
}

Result<Panel> adx(const Panel& high, const Panel& low, const Panel& close, std::size_t n) {
  return directional("adx", high, low, close, n, Directional::Adx);
}

Result<Panel> willr(const Panel& high, const Panel& low, const Panel& close, std::size_t n) {
  return stochastic("willr", high, low, close, n, true);
}

Result<Panel> stoch_k(const Panel& high, const Panel& low, const Panel& close, std::size_t n) {
  return stochastic("stoch_k", high, low, close, n, false);
}

Result<Panel> stoch_d(const Panel& high, const Panel& low, const Panel& close, std::size_t n,
                      std::size_t d) {
  // A window of d finite values starts at or after the first finite %K, so testing every
  // window for finiteness also enforces the first value at that row + d - 1.
  if (d == 0 || d > close.rows()) {
    KORVA_TRY(const ConstView h, input_view("stoch_d", "high", high, close));
    KORVA_TRY(const ConstView l, input_view("stoch_d", "low", low, close));
    (void)h;
    (void)l;
    return close.like();
  }
  return stochastic("stoch_d", high, low, close, n, false, d);
}

Result<Panel> cci(const Panel& high, const Panel& low, const Panel& close, std::size_t n) {
  KORVA_TRY(const ConstView h, input_view("cci", "high", high, close));
  KORVA_TRY(const ConstView l, input_view("cci", "low", low, close));
  // Rows before a column's start row have a non-finite close and so a non-finite typical
  // price: a window that is entirely finite lies at or after the start row.
  const ConstView c = view(close.data);
  return mean_panel(h, l, c, c, close, n, Mean::Cci);
}

Result<Panel> vwap(const Panel& high, const Panel& low, const Panel& close, const Panel& volume,
                   std::size_t n) {
  KORVA_TRY(const ConstView h, input_view("vwap", "high", high, close));
  KORVA_TRY(const ConstView l, input_view("vwap", "low", low, close));
  KORVA_TRY(const ConstView v, input_view("vwap", "volume", volume, close));
  // As for cci, an entirely finite window lies at or after the column's start row.
  return mean_panel(h, l, view(close.data), v, close, n, Mean::Vwap);
}

Result<Panel> mfi(const Panel& high, const Panel& low, const Panel& close, const Panel& volume,
                  std::size_t n) {
  KORVA_TRY(const ConstView h, input_view("mfi", "high", high, close));
  KORVA_TRY(const ConstView l, input_view("mfi", "low", low, close));
  KORVA_TRY(const ConstView v, input_view("mfi", "volume", volume, close));
  const std::size_t rows = close.rows();
  const std::size_t m = close.cols();
  if (n == 0) {
    // Empty windows: no negative flow, so 100 from the start row on.
    Panel out = close.like();
    for (std::size_t j = 0; j < m; ++j) {
      std::size_t t = 0;
      while (t < rows && !std::isfinite(close.data(t, j))) ++t;
      for (; t < rows; ++t) out.data(t, j) = 100.0;
    }
    return out;
  }
  if (n >= rows) return close.like();
  // The first value is at row s + n, whose window starts at s + 1: every row of a window
  // that produces a value has a flow.
  Panel out = close.blank_like();
  const ConstView c = view(close.data);
  const MutView o = mut_view(out.data);
  for_column_blocks(m,
                    [&](std::size_t j0, std::size_t j1) { mfi_block(h, l, c, v, n, j0, j1, o); });
  return out;
}

Result<Panel> obv(const Panel& close, const Panel& volume) {
  KORVA_TRY(const ConstView v, input_view("obv", "volume", volume, close));
  Panel out = close.blank_like();
  const ConstView c = view(close.data);
  const MutView o = mut_view(out.data);
  for_column_blocks(close.cols(),
                    [&](std::size_t j0, std::size_t j1) { obv_block(c, v, j0, j1, o); });
  return out;
}

Panel aroon_dir(const Panel& series, std::size_t n, bool up) {
  if (n == 0 || n >= series.rows()) return series.like();
  Panel out = series.blank_like();
  const ConstView x = view(series.data);
  const MutView o = mut_view(out.data);
  for_column_blocks(
      series.cols(), [&](std::size_t j0, std::size_t j1) { aroon_block(x, n, up, j0, j1, o); },
      2 * (n + 1) * sizeof(double));
  return out;
}

}  // namespace korva::ops
