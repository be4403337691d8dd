// The sparse walk of the backtest engine: date by date, visiting only the symbols that
// have a non-zero target, a holding or an open trade. A symbol with none of these adds
// zero to every sum the engine takes (gross, exposure, return, costs) and keeps a zero
// target and holding, so leaving it out changes no bit; the exception, a non-finite price
// return on a date (0 * inf is NaN), sends that date through every symbol.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/align.hpp"
#include "core/backtest_walk.hpp"
#include "core/interrupt.hpp"
#include "core/ops/grid.hpp"
#include "core/ops/scan.hpp"
#include "core/ops/window.hpp"

namespace korva::detail {

namespace {

// Per symbol, the date ranges [begin, end) on which it is delisted: from the date a run of
// NaN prices reaches `after` dates to the run's end. Symbols in blocks on the pool.
std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> delisted_ranges(
    const Matrix& px, std::size_t after) {
  const std::size_t n = px.rows();
  const std::size_t m = px.cols();
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> ranges(m);
  ops::for_column_blocks(m, [&](std::size_t j0, std::size_t j1) {
    std::vector<std::size_t> gap(j1 - j0, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const double* p = px.row(i);
      for (std::size_t j = j0; j < j1; ++j) {
        std::size_t& g = gap[j - j0];
        if (!std::isnan(p[j])) {
          if (g >= after) ranges[j].back().second = static_cast<std::uint32_t>(i);
          g = 0;
          continue;
        }
        if (++g == after) {
          ranges[j].emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(n));
        }
      }
    }
  });
  return ranges;
}

// Questions about delisting for dates that never go back.
class DelistingCursor {
 public:
  explicit DelistingCursor(std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> ranges)
      : ranges_(std::move(ranges)), at_(ranges_.size(), 0) {}

  bool delisted(std::size_t i, std::size_t j) { return range(i, j) != nullptr; }
  // The date on which symbol j's run of gaps reaches its length.
  bool event(std::size_t i, std::size_t j) {
    const auto* r = range(i, j);
    return r != nullptr && r->first == i;
  }

 private:
  const std::pair<std::uint32_t, std::uint32_t>* range(std::size_t i, std::size_t j) {
    if (ranges_.empty()) return nullptr;
    const auto& list = ranges_[j];
    std::size_t& k = at_[j];
    while (k < list.size() && list[k].second <= i) ++k;
    return k < list.size() && list[k].first <= i ? &list[k] : nullptr;
  }

  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> ranges_;
  std::vector<std::size_t> at_;
};

// The ascending union of two ascending lists.
void merge_into(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                std::vector<std::uint32_t>& out) {
  out.clear();
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
}

}  // namespace

// How many dates ahead the walk asks for the held symbols' prices.
constexpr std::size_t kPrefetchRows = 4;

BacktestRun run_sparse(const Panel& weights, const Panel& prices, const Panel* high,
                       const Panel* low, const Panel* volume, const BacktestConfig& config,
                       const PriceFacts* facts, const WeightRows* rows) {
  auto grid = aligned_labels(weights, prices);
  Dates& dates = grid.first;
  const Symbols& symbols = grid.second;
  const ops::GridMatrix price_cells(prices, dates, symbols);
  const Matrix& px = price_cells.matrix();
  BacktestRun out;
  const std::size_t n = dates.size();
  const std::size_t m = symbols.size();
  if (n == 0) return out;

  // Where each grid date and symbol reads the weights (-1: absent, NaN, which holds).
  const std::vector<std::ptrdiff_t> w_row = row_index(weights, dates);
  const std::vector<std::ptrdiff_t> w_col = column_index(weights, symbols);

  std::optional<ops::GridMatrix> hi;
  std::optional<ops::GridMatrix> lo;
  if (high != nullptr && low != nullptr) {
    hi.emplace(*high, dates, symbols);
    lo.emplace(*low, dates, symbols);
  }
  const bool excursions = hi.has_value();

  // Traded value (volume times price), cell by cell as needed.
  const bool participation_on = config.max_participation > 0.0 && config.initial_capital > 0.0;
  const bool impact_on = config.impact_coef > 0.0 && config.initial_capital > 0.0;
  std::optional<ops::GridMatrix> vol;
  if (volume != nullptr && (participation_on || impact_on)) vol.emplace(*volume, dates, symbols);
  const bool cap_on = participation_on && vol.has_value();
  const bool cost_impact = impact_on && vol.has_value();
  auto traded = [&](std::size_t i, std::size_t j) { return vol->row(i)[j] * px.row(i)[j]; };

  const bool delist_on = config.delist_after > 0;
  DelistingCursor delisting(delist_on ? delisted_ranges(px, config.delist_after)
                                      : decltype(delisted_ranges(px, 1)){});
  const FiniteReturns finite_returns(price_cells, facts);
  const Matrix* by_symbol = prices_by_symbol(price_cells, facts);
  std::optional<WeightRows> own_rows;
  if (rows == nullptr) rows = &own_rows.emplace(scan_weight_rows(weights.data));
  if (interrupted()) return out;

  // Raw targets (held over NaN, zero once delisted), final targets, holdings; each with
  // the ascending list of symbols where it may be non-zero.
  std::vector<double> raw(m, 0.0), target(m, 0.0), held(m, 0.0), growth(m, 0.0);
  std::vector<std::uint32_t> targeted;  // raw != 0
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> live;  // held may be != 0
  std::vector<std::uint32_t> moved;
  std::vector<std::uint32_t> set_before;  // where `target` was written last date

  // Trades: one state per symbol, the symbols with an open trade, and the trades found.
  const double entry_cost = 1.0 - config.fee_ratio - config.slippage_ratio;
  const double exit_cost = 1.0 - config.fee_ratio - config.tax_ratio - config.slippage_ratio;
  std::vector<OpenTrade> state(m);
  std::vector<std::uint8_t> open(m, 0);
  std::vector<std::uint32_t> open_list;
  std::vector<Trade> found;
  std::vector<std::uint32_t> owner;
  // The last non-NaN price of symbol j up to date i, NaN when there is none.
  auto last_price = [&](std::size_t i, std::size_t j) {
    for (std::size_t r = i + 1; r-- > 0;) {
      if (!std::isnan(px(r, j))) return px(r, j);
    }
    return kNaN;
  };

  out.equity.resize(n);
  out.turnover.assign(n, 0.0);
  out.exposure.resize(n);
  double equity = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (interrupted()) return out;

    // Raw targets: a row of weights sets every symbol it has a value for; delisting zeroes.
    bool rebalance = i == 0;
    const double* wr =
        w_row[i] >= 0 ? weights.data.row(static_cast<std::size_t>(w_row[i])) : nullptr;
    // A row of NaN holds every target, as no row does.
    if (wr != nullptr && rows->all_nan[static_cast<std::size_t>(w_row[i])]) wr = nullptr;
    if (wr != nullptr) {
      next.clear();
      for (std::size_t j = 0; j < m; ++j) {
        const double v = w_col[j] >= 0 ? wr[w_col[j]] : kNaN;
        double r = std::isnan(v) ? raw[j] : v;
        if (r != 0.0 && delist_on && delisting.delisted(i, j)) r = 0.0;
        if (!(r == raw[j])) rebalance = true;
        raw[j] = r;
        if (r != 0.0) next.push_back(static_cast<std::uint32_t>(j));
      }
      targeted.swap(next);
    } else if (delist_on) {
      std::size_t kept = 0;
      for (std::uint32_t j : targeted) {
        if (delisting.delisted(i, j)) {
          raw[j] = 0.0;
          rebalance = true;
          continue;
        }
        targeted[kept++] = j;
      }
      targeted.resize(kept);
    }

    // Final targets: scaled to a gross of at most one, then limited.
    for (std::uint32_t j : set_before) target[j] = 0.0;
    double gross = 0.0;
    for (std::uint32_t j : targeted) gross += std::fabs(raw[j]);
    const double scale = std::fmax(1.0, gross);
    double exposure = 0.0;
    for (std::uint32_t j : targeted) {
      double w = raw[j] / scale;
      if (config.position_limit > 0.0) w = clamp_abs(w, config.position_limit);
      if (cap_on) {
        const double tv = traded(i, j);
        if (!std::isnan(tv))
          w = clamp_abs(w, tv * config.max_participation / config.initial_capital);
      }
      target[j] = w;
      exposure += std::fabs(w);
    }
    set_before = targeted;
    out.exposure[i] = exposure;

    // Equity: drift, delisting write-down, rebalance.
    if (i > 0) {
      const double* now = px.row(i);
      const double* before = px.row(i - 1);
      double sum = 0.0;
      if (finite_returns[i] && by_symbol != nullptr) {
        for (std::uint32_t j : live) {
          const double* series = by_symbol->row(j);
          growth[j] = price_return(series[i - 1], series[i]);
          sum += growth[j] * held[j];
        }
      } else if (finite_returns[i]) {
        // The held symbols' prices lie far apart in a row: ask for those of a later date,
        // which mostly the same symbols will need, ahead of time.
        const double* ahead = i + kPrefetchRows < n ? px.row(i + kPrefetchRows) : nullptr;
        for (std::uint32_t j : live) {
          if (ahead != nullptr) __builtin_prefetch(ahead + j);
          growth[j] = price_return(before[j], now[j]);
          sum += growth[j] * held[j];
        }
      } else {
        for (std::size_t j = 0; j < m; ++j) {
          growth[j] = price_return(before[j], now[j]);
          sum += growth[j] * held[j];
        }
        // A non-finite return turns a zero holding into NaN: every symbol walks.
        live.resize(m);
        for (std::size_t j = 0; j < m; ++j) live[j] = static_cast<std::uint32_t>(j);
      }
      const double g = 1.0 + sum;
      for (std::uint32_t j : live) {
        double h = (1.0 + growth[j]) * held[j];
        if (g != 0.0) h /= g;
        held[j] = h;
      }
      equity *= g;
      if (delist_on) {
        equity *= delist_write_down(live, held, config.delist_haircut,
                                    [&](std::uint32_t j) { return delisting.event(i, j); });
      }
      // Holdings that became zero leave the list.
      std::size_t kept = 0;
      for (std::uint32_t j : live) {
        if (held[j] != 0.0) live[kept++] = j;
      }
      live.resize(kept);
    }
    if (rebalance) {
      merge_into(live, targeted, moved);
      const double c = sparse_trade_cost(
          moved, held.data(), target.data(), cost_impact,
          [&](std::uint32_t j) { return traded(i, j); }, config, &out.turnover[i]);
      equity *= 1.0 - c;
      live.clear();
      for (std::uint32_t j : moved) {
        held[j] = target[j];
        if (held[j] != 0.0) live.push_back(j);
      }
    }
    out.equity[i] = equity;

    // Trades: a non-zero target opens one where none is open; every open trade widens its
    // excursions and closes on a zero target.
    const double* p = px.row(i);
    for (std::uint32_t j : targeted) {
      if (open[j] || target[j] == 0.0) continue;
      open[j] = 1;
      OpenTrade& st = state[j];
      st.entry = i;
      st.entry_price = p[j];
      st.is_long = target[j] > 0.0;
      st.has_excursion = false;
      open_list.push_back(j);
    }
    std::size_t still_open = 0;
    for (std::uint32_t j : open_list) {
      OpenTrade& st = state[j];
      if (excursions) widen_excursion(st, hi->row(i)[j], lo->row(i)[j]);
      if (target[j] != 0.0) {
        open_list[still_open++] = j;
        continue;
      }
      // Close: a delisting exit is valued at the written-down last price without exit
      // costs.
      double numerator = p[j];
      double exit_factor = exit_cost;
      if (delist_on && delisting.event(i, j)) {
        numerator = (1.0 - config.delist_haircut) * last_price(i, j);
        exit_factor = 1.0;
      }
      const bool plain = std::isnan(numerator) || !usable_entry(st.entry_price);
      const double ratio = plain ? 1.0 : numerator / st.entry_price;
      found.push_back(
          make_trade(st, symbols[j], dates, i, i, exit_factor * ratio * entry_cost - 1.0));
      owner.push_back(j);
      open[j] = 0;
    }
    open_list.resize(still_open);
  }

  const double* last = px.row(n - 1);
  std::sort(open_list.begin(), open_list.end());
  for (std::uint32_t j : open_list) {
    const double entry = state[j].entry_price;
    const bool plain = std::isnan(last[j]) || !usable_entry(entry);
    found.push_back(make_trade(state[j], symbols[j], dates, std::nullopt, n - 1,
                               plain ? 0.0 : last[j] / entry - 1.0));
    owner.push_back(j);
  }
  out.trades = group_by_symbol(std::move(found), owner, m);
  out.dates = std::move(dates);
  return out;
}

}  // namespace korva::detail
