// Pieces shared by the two walks of the backtest engine: the dense walk, which brings every
// input onto the grid as whole matrices and works through them on the pool, and the sparse
// walk, which visits only the symbols that have a target, a holding or an open trade.
// Both give the same bits; run() picks one by the density of the weights.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/backtest.hpp"
#include "core/config.hpp"
#include "core/matrix.hpp"
#include "core/ops/grid.hpp"

namespace korva::detail {

// Clamps `w` into [-bound, bound]. A bound that is NaN or negative (a NaN knob, negative
// volume or price data) has no ordered interval and leaves the weight unlimited.
inline double clamp_abs(double w, double bound) {
  if (!(bound >= 0.0)) return w;
  if (w < -bound) w = -bound;
  if (w > bound) w = bound;
  return w;
}

inline bool usable_entry(double price) {
  return !std::isnan(price) && price != 0.0;
}

// A date's price change of one symbol: zero across a gap or from a zero price.
inline double price_return(double before, double now) {
  const bool gap = std::isnan(now) || std::isnan(before) || before == 0.0;
  return gap ? 0.0 : now / before - 1.0;
}

// State of one symbol's open trade while a walk passes over the dates.
struct OpenTrade {
  bool is_long = true;
  bool has_excursion = false;
  std::size_t entry = 0;
  double entry_price = kNaN;
  double mae = 0.0;
  double mfe = 0.0;
};

// Widens the trade's excursions by a date's high and low, when the entry price is usable
// and both are present.
inline void widen_excursion(OpenTrade& st, double high, double low) {
  if (!usable_entry(st.entry_price) || std::isnan(high) || std::isnan(low)) return;
  const double up = high / st.entry_price - 1.0;
  const double down = low / st.entry_price - 1.0;
  const double adverse = st.is_long ? down : -up;
  const double favourable = st.is_long ? up : -down;
  if (!st.has_excursion) {
    st.mae = adverse;
    st.mfe = favourable;
    st.has_excursion = true;
  } else {
    st.mae = std::fmin(st.mae, adverse);
    st.mfe = std::fmax(st.mfe, favourable);
  }
}

// The trade of an OpenTrade that ends at date `last` (exit: the closing date, or none).
Trade make_trade(const OpenTrade& st, const std::string& symbol, const Dates& dates,
                 std::optional<std::size_t> exit, std::size_t last, double ret);

// trade_cost over the symbols in `moved` (ascending) alone: every other symbol is neither
// held nor targeted, and its terms are zeros, which leave the sums as they are.
// `traded_value(j)` gives symbol j's traded value when impact is on.
template <typename Traded>
double sparse_trade_cost(std::span<const std::uint32_t> moved, const double* held,
                         const double* target, bool impact, Traded traded_value,
                         const BacktestConfig& config, double* turnover_out) {
  double turnover = 0.0;
  double sold = 0.0;
  for (std::uint32_t j : moved) {
    turnover += std::fabs(target[j] - held[j]);
    sold += std::fmax(0.0, held[j] - target[j]);
  }
  if (turnover_out != nullptr) *turnover_out = turnover;
  double cost = sold * config.tax_ratio + turnover * (config.fee_ratio + config.slippage_ratio);
  if (impact) {
    for (std::uint32_t j : moved) {
      const double v = traded_value(j);
      const double d = target[j] - held[j];
      if (v > 0.0 && d != 0.0) {
        const double fraction = std::fmin(1.0, config.initial_capital * std::fabs(d) / v);
        cost += std::fabs(d) * config.impact_coef * std::sqrt(fraction);
      }
    }
  }
  return cost;
}

// For each date, whether every symbol's price return (price_return of the date before and
// the date) is finite. Where no price is infinite, huge or tiny, every quotient is
// finite, which one pass over the prices shows; otherwise each date is worked out.
std::vector<std::uint8_t> finite_return_dates(const Matrix& px);

// The delisting write-down of one date: every held symbol of `live` that delists on it
// (`delists(j)`) loses `haircut` of its holding and leaves; the other holdings are scaled
// to the equity that is left. Returns the factor the equity keeps (exactly 1 when no
// holding delisted).
template <typename Delists>
double delist_write_down(const std::vector<std::uint32_t>& live, std::vector<double>& held,
                         double haircut, Delists delists) {
  double loss = 0.0;
  for (std::uint32_t j : live) {
    if (held[j] != 0.0 && delists(j)) {
      loss += held[j] * haircut;
      held[j] = 0.0;
    }
  }
  if (loss == 0.0) return 1.0;
  const double keep = 1.0 - loss;
  if (keep != 0.0) {
    for (std::uint32_t j : live) held[j] /= keep;
  }
  return keep;
}

// One pass over the weights: which rows are all NaN (they hold every target, as an absent
// row does), and how many cells are neither zero nor NaN.
struct WeightRows {
  std::vector<std::uint8_t> all_nan;
  std::size_t nonzero = 0;
};
WeightRows scan_weight_rows(const Matrix& weights);

// finite_return_dates(px), or the facts' when px is the price panel's own matrix (borrowed).
// The price panel symbol by symbol when the facts have it and px is the panel's own matrix.
inline const Matrix* prices_by_symbol(const ops::GridMatrix& px, const PriceFacts* facts) {
  return facts != nullptr && px.borrowed() && !facts->by_symbol.empty() ? &facts->by_symbol
                                                                        : nullptr;
}

class FiniteReturns {
 public:
  FiniteReturns(const ops::GridMatrix& px, const PriceFacts* facts)
      : own_(facts != nullptr && px.borrowed() ? std::vector<std::uint8_t>{}
                                               : finite_return_dates(px.matrix())),
        dates_(facts != nullptr && px.borrowed() ? &facts->finite_returns : &own_) {}
  bool operator[](std::size_t i) const { return (*dates_)[i] != 0; }

 private:
  std::vector<std::uint8_t> own_;
  const std::vector<std::uint8_t>* dates_;
};

// The trades of `found` (owner[t] the symbol index of found[t]) grouped by symbol in
// symbol order, each symbol's trades in the order found.
std::vector<Trade> group_by_symbol(std::vector<Trade> found,
                                   const std::vector<std::uint32_t>& owner, std::size_t m);

BacktestRun run_dense(const Panel& weights, const Panel& prices, const Panel* high,
                      const Panel* low, const Panel* volume, const BacktestConfig& config,
                      const PriceFacts* facts);
BacktestRun run_sparse(const Panel& weights, const Panel& prices, const Panel* high,
                       const Panel* low, const Panel* volume, const BacktestConfig& config,
                       const PriceFacts* facts, const WeightRows* rows = nullptr);

}  // namespace korva::detail
