#include "core/backtest.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/align.hpp"
#include "core/backtest_walk.hpp"
#include "core/interrupt.hpp"
#include "core/ops/grid.hpp"
#include "core/ops/scan.hpp"
#include "core/ops/window.hpp"

namespace korva {

namespace {

// Bits of the per-cell delisting flags.
constexpr std::uint8_t kDelisted = 1;     // inside a run of at least `delist_after` gaps
constexpr std::uint8_t kDelistEvent = 2;  // the date on which that run reaches its length

// One flag byte per cell, with one run counter per symbol; symbols in blocks on the pool.
std::vector<std::uint8_t> delisting_flags(const Matrix& prices, std::size_t after) {
  const std::size_t n = prices.rows();
  const std::size_t m = prices.cols();
  std::vector<std::uint8_t> flags(n * m, 0);
  ops::for_column_blocks(m, [&](std::size_t j0, std::size_t j1) {
    std::vector<std::size_t> gap(j1 - j0, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const double* p = prices.row(i);
      std::uint8_t* f = flags.data() + i * m;
      for (std::size_t j = j0; j < j1; ++j) {
        std::size_t& g = gap[j - j0];
        if (std::isnan(p[j])) {
          ++g;
          if (g == after) f[j] |= kDelistEvent;
          if (g >= after) f[j] |= kDelisted;
        } else {
          g = 0;
        }
      }
    }
  });
  return flags;
}

}  // namespace

std::optional<Matrix> conform_to(const Panel& grid, const Panel* panel) {
  if (panel == nullptr) return std::nullopt;
  return project_cells(*panel, grid.dates, grid.symbols);
}

double trade_cost(std::span<const double> held, std::span<const double> target,
                  const double* traded_value, const BacktestConfig& config, double* turnover_out) {
  const std::size_t m = held.size();
  double turnover = 0.0;
  double sold = 0.0;
  for (std::size_t j = 0; j < m; ++j) {
    turnover += std::fabs(target[j] - held[j]);
    sold += std::fmax(0.0, held[j] - target[j]);
  }
  if (turnover_out != nullptr) *turnover_out = turnover;
  double cost = sold * config.tax_ratio + turnover * (config.fee_ratio + config.slippage_ratio);
  if (traded_value != nullptr) {
    for (std::size_t j = 0; j < m; ++j) {
      const double v = traded_value[j];
      const double d = target[j] - held[j];
      if (v > 0.0 && d != 0.0) {
        const double fraction = std::fmin(1.0, config.initial_capital * std::fabs(d) / v);
        cost += std::fabs(d) * config.impact_coef * std::sqrt(fraction);
      }
    }
  }
  return cost;
}

namespace detail {

Trade make_trade(const OpenTrade& st, const std::string& symbol, const Dates& dates,
                 std::optional<std::size_t> exit, std::size_t last, double ret) {
  Trade t;
  t.symbol = symbol;
  t.entry_date = dates[st.entry];
  if (exit) t.exit_date = dates[*exit];
  t.ret = ret;
  t.period = static_cast<std::uint32_t>(last - st.entry);
  if (st.has_excursion) {
    t.mae = st.mae;
    t.mfe = st.mfe;
  }
  return t;
}

std::vector<std::uint8_t> finite_return_dates(const Matrix& px) {
  const std::size_t n = px.rows();
  const std::size_t m = px.cols();
  // |now| <= 1e150 and |before| >= 1e-150 keep |now / before| <= 1e300.
  std::atomic<bool> extreme{false};
  ops::for_cell_blocks(px.size(), [&](std::size_t k0, std::size_t k1) {
    if (ops::has_extreme(px.data() + k0, k1 - k0)) extreme.store(true, std::memory_order_relaxed);
  });
  std::vector<std::uint8_t> finite(n, 1);
  if (!extreme.load()) return finite;
  ops::for_row_blocks(n, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t i = std::max<std::size_t>(r0, 1); i < r1; ++i) {
      const double* now = px.row(i);
      const double* before = px.row(i - 1);
      bool all = true;
      for (std::size_t j = 0; j < m; ++j) all &= std::isfinite(price_return(before[j], now[j]));
      finite[i] = all;
    }
  });
  return finite;
}

WeightRows scan_weight_rows(const Matrix& weights) {
  WeightRows out;
  out.all_nan.assign(weights.rows(), 0);
  std::atomic<std::size_t> nonzero{0};
  ops::for_row_blocks(weights.rows(), [&](std::size_t r0, std::size_t r1) {
    std::size_t found = 0;
    for (std::size_t i = r0; i < r1; ++i) {
      const ops::CellCounts c = ops::count_cells(weights.row(i), weights.cols());
      out.all_nan[i] = c.nan == weights.cols();
      found += c.nonzero;
    }
    nonzero.fetch_add(found, std::memory_order_relaxed);
  });
  out.nonzero = nonzero.load();
  return out;
}

std::vector<Trade> group_by_symbol(std::vector<Trade> found,
                                   const std::vector<std::uint32_t>& owner, std::size_t m) {
  std::vector<std::size_t> start(m + 1, 0);
  for (std::uint32_t k : owner) ++start[k + 1];
  for (std::size_t k = 0; k < m; ++k) start[k + 1] += start[k];
  std::vector<Trade> out(found.size());
  for (std::size_t t = 0; t < found.size(); ++t) out[start[owner[t]]++] = std::move(found[t]);
  return out;
}

BacktestRun run_dense(const Panel& weights, const Panel& prices, const Panel* high,
                      const Panel* low, const Panel* volume, const BacktestConfig& config,
                      const PriceFacts* facts) {
  // Alignment by the rule of `align`, each cell written once. The aligned weight matrix is
  // ours and its rows are overwritten by the target rows; the price, high and low panels
  // are read in place when they already lie on the grid.
  auto grid = aligned_labels(weights, prices);
  Dates& dates = grid.first;
  const Symbols& symbols = grid.second;
  Matrix targets = project_cells(weights, dates, symbols);
  const ops::GridMatrix price_cells(prices, dates, symbols);
  const Matrix& px = price_cells.matrix();
  BacktestRun out;
  const std::size_t n = dates.size();
  const std::size_t m = symbols.size();
  if (n == 0) return out;

  std::optional<ops::GridMatrix> hi;
  std::optional<ops::GridMatrix> lo;
  if (high != nullptr && low != nullptr) {
    hi.emplace(*high, dates, symbols);
    lo.emplace(*low, dates, symbols);
  }

  // Traded value (volume times price), only when a feature needs it.
  const bool participation_on = config.max_participation > 0.0 && config.initial_capital > 0.0;
  const bool impact_on = config.impact_coef > 0.0 && config.initial_capital > 0.0;
  std::optional<Matrix> traded;
  if (volume != nullptr && (participation_on || impact_on)) {
    traded = project_cells(*volume, dates, symbols);
    double* v = traded->data();
    const double* p = px.data();
    ops::for_cell_blocks(traded->size(), [&](std::size_t k0, std::size_t k1) {
      for (std::size_t k = k0; k < k1; ++k) v[k] *= p[k];
    });
  }
  const bool cap_on = participation_on && traded.has_value();
  const bool cost_impact = impact_on && traded.has_value();

  const bool delist_on = config.delist_after > 0;
  std::vector<std::uint8_t> flags;
  if (delist_on) flags = delisting_flags(px, config.delist_after);
  auto flag = [&](std::size_t i, std::size_t j, std::uint8_t bit) {
    return delist_on && (flags[i * m + j] & bit) != 0;
  };

  // Targets: hold on NaN, delisted to 0, rebalance flags, gross normalisation, limits.
  // First per symbol (blocks on the pool): the raw target of every date, held forward over
  // NaN, and whether it changed on that date.
  double* tcells = targets.data();
  const std::size_t blocks =
      (m + ops::column_block_width(m, 0) - 1) / ops::column_block_width(m, 0);
  const std::size_t block_width = ops::column_block_width(m, 0);
  std::vector<std::uint8_t> changed(n * std::max<std::size_t>(blocks, 1), 0);
  ops::for_column_blocks(m, [&](std::size_t j0, std::size_t j1) {
    std::vector<double> raw(j1 - j0, 0.0);
    std::uint8_t* moved = changed.data() + (j0 / block_width) * n;
    for (std::size_t i = 0; i < n; ++i) {
      double* row = tcells + i * m;
      bool any = false;
      for (std::size_t j = j0; j < j1; ++j) {
        double r = std::isnan(row[j]) ? raw[j - j0] : row[j];
        if (flag(i, j, kDelisted)) r = 0.0;
        if (!(r == raw[j - j0])) any = true;
        raw[j - j0] = r;
        row[j] = r;
      }
      moved[i] = any;
    }
  });
  if (interrupted()) return out;
  // Then per date (blocks of dates on the pool): the gross, the scale and the limits; each
  // row's sums run over the symbols in order.
  std::vector<std::uint8_t> rebalance(n, 0);
  out.exposure.resize(n);
  ops::for_row_blocks(n, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t i = r0; i < r1; ++i) {
      double* row = tcells + i * m;
      bool any = i == 0;
      for (std::size_t b = 0; b < blocks; ++b) any = any || changed[b * n + i];
      rebalance[i] = any;
      double gross = 0.0;
      for (std::size_t j = 0; j < m; ++j) gross += std::fabs(row[j]);
      const double scale = std::fmax(1.0, gross);
      const double* tv = cap_on ? traded->row(i) : nullptr;
      double exposure = 0.0;
      for (std::size_t j = 0; j < m; ++j) {
        double w = row[j] / scale;
        if (config.position_limit > 0.0) w = clamp_abs(w, config.position_limit);
        if (tv != nullptr && !std::isnan(tv[j])) {
          w = clamp_abs(w, tv[j] * config.max_participation / config.initial_capital);
        }
        row[j] = w;
        exposure += std::fabs(w);
      }
      out.exposure[i] = exposure;
    }
  });

  // Equity: first date from empty holdings, then drift, delisting write-down, rebalance.
  // A symbol held at zero adds nothing to a date's return, and its holding stays zero,
  // unless its return is not finite (0 * inf is NaN). So on dates whose returns are all
  // finite (checked in parallel first) only the symbols held walk; the sums run over them
  // in symbol order, as over all symbols, and give the same bits.
  const FiniteReturns finite_returns(price_cells, facts);
  auto impact_row = [&](std::size_t i) { return cost_impact ? traded->row(i) : nullptr; };
  std::vector<double> held(m, 0.0);
  std::vector<double> growth(m, 0.0);
  // The symbols whose holding may be non-zero, ascending.
  std::vector<std::uint32_t> live;
  live.reserve(m);
  auto collect_live = [&] {
    live.clear();
    for (std::size_t j = 0; j < m; ++j) {
      if (held[j] != 0.0) live.push_back(static_cast<std::uint32_t>(j));
    }
  };
  // Moves to row i's targets, charging the cost of the move.
  std::vector<std::uint32_t> moved;
  moved.reserve(m);
  auto rebalance_to = [&](std::size_t i) {
    const double* target = targets.row(i);
    // The symbols held or targeted, ascending: the only ones a cost term can come from.
    moved.clear();
    std::size_t k = 0;
    for (std::size_t j = 0; j < m; ++j) {
      const bool is_live = k < live.size() && live[k] == j;
      k += is_live;
      if (is_live || target[j] != 0.0) moved.push_back(static_cast<std::uint32_t>(j));
    }
    const double* tv = impact_row(i);
    const double c = sparse_trade_cost(
        moved, held.data(), target, tv != nullptr, [&](std::uint32_t j) { return tv[j]; }, config,
        &out.turnover[i]);
    for (std::uint32_t j : live) held[j] = 0.0;
    live.clear();
    for (std::uint32_t j : moved) {
      held[j] = target[j];
      if (target[j] != 0.0) live.push_back(j);
    }
    return c;
  };
  out.equity.resize(n);
  out.turnover.assign(n, 0.0);
  double equity = 1.0 - rebalance_to(0);
  out.equity[0] = equity;
  for (std::size_t i = 1; i < n; ++i) {
    if (interrupted()) return out;
    const double* now = px.row(i);
    const double* before = px.row(i - 1);
    auto drift = [&](std::uint32_t j) { return price_return(before[j], now[j]); };
    double g = 0.0;
    if (finite_returns[i]) {
      double sum = 0.0;
      for (std::uint32_t j : live) {
        growth[j] = drift(j);
        sum += growth[j] * held[j];
      }
      g = 1.0 + sum;
      for (std::uint32_t j : live) {
        double h = (1.0 + growth[j]) * held[j];
        if (g != 0.0) h /= g;
        held[j] = h;
      }
    } else {
      double sum = 0.0;
      for (std::size_t j = 0; j < m; ++j) {
        growth[j] = drift(static_cast<std::uint32_t>(j));
        sum += growth[j] * held[j];
      }
      g = 1.0 + sum;
      for (std::size_t j = 0; j < m; ++j) {
        double h = (1.0 + growth[j]) * held[j];
        if (g != 0.0) h /= g;
        held[j] = h;
      }
      collect_live();
    }
    equity *= g;

    if (delist_on) {
      equity *= delist_write_down(live, held, config.delist_haircut,
                                  [&](std::uint32_t j) { return flag(i, j, kDelistEvent); });
    }

    if (rebalance[i]) equity *= 1.0 - rebalance_to(i);
    out.equity[i] = equity;
  }

  // Trades, derived from the target matrix. Each block of symbols (on the pool) walks the
  // dates over its symbols (contiguous row segments) and groups its trades by symbol,
  // keeping date order; the blocks' trades then follow each other in symbol order.
  const bool excursions = hi.has_value() && lo.has_value();
  const double entry_cost = 1.0 - config.fee_ratio - config.slippage_ratio;
  const double exit_cost = 1.0 - config.fee_ratio - config.tax_ratio - config.slippage_ratio;
  std::vector<std::vector<Trade>> block_trades(std::max<std::size_t>(blocks, 1));
  ops::for_column_blocks(m, [&](std::size_t j0, std::size_t j1) {
    const std::size_t width = j1 - j0;
    std::vector<OpenTrade> state(width);
    // Kept apart from `state` so that the common cell (no trade, zero target) touches one
    // byte; the last non-NaN price only matters for delisting exits.
    std::vector<std::uint8_t> open(width, 0);
    std::vector<double> last_price(delist_on ? width : 0, kNaN);
    std::vector<Trade> found;
    std::vector<std::uint32_t> owner;
    auto emit = [&](std::size_t k, std::optional<std::size_t> exit, std::size_t last, double ret) {
      found.push_back(make_trade(state[k], symbols[j0 + k], dates, exit, last, ret));
      owner.push_back(static_cast<std::uint32_t>(k));
    };
    for (std::size_t i = 0; i < n; ++i) {
      if (interrupted()) return;
      const double* w = tcells + i * m;
      const double* p = px.row(i);
      const double* h_row = excursions ? hi->row(i) : nullptr;
      const double* l_row = excursions ? lo->row(i) : nullptr;
      for (std::size_t j = j0; j < j1; ++j) {
        const std::size_t k = j - j0;
        if (delist_on && !std::isnan(p[j])) last_price[k] = p[j];
        OpenTrade& st = state[k];
        if (!open[k]) {
          if (w[j] == 0.0) continue;
          open[k] = 1;
          st.entry = i;
          st.entry_price = p[j];
          st.is_long = w[j] > 0.0;
          st.has_excursion = false;
        }
        if (excursions) widen_excursion(st, h_row[j], l_row[j]);
        if (w[j] != 0.0) continue;
        // Close: a delisting exit is valued at the written-down last price without exit
        // costs.
        double numerator = p[j];
        double exit_factor = exit_cost;
        if (flag(i, j, kDelistEvent)) {
          numerator = (1.0 - config.delist_haircut) * last_price[k];
          exit_factor = 1.0;
        }
        const bool plain = std::isnan(numerator) || !usable_entry(st.entry_price);
        const double ratio = plain ? 1.0 : numerator / st.entry_price;
        emit(k, i, i, exit_factor * ratio * entry_cost - 1.0);
        open[k] = 0;
      }
    }
    const double* last = px.row(n - 1);
    for (std::size_t k = 0; k < width; ++k) {
      if (!open[k]) continue;
      const double entry = state[k].entry_price;
      const bool plain = std::isnan(last[j0 + k]) || !usable_entry(entry);
      emit(k, std::nullopt, n - 1, plain ? 0.0 : last[j0 + k] / entry - 1.0);
    }
    block_trades[j0 / block_width] = group_by_symbol(std::move(found), owner, width);
  });
  if (interrupted()) return out;
  std::size_t total = 0;
  for (const auto& b : block_trades) total += b.size();
  out.trades.reserve(total);
  for (auto& b : block_trades) {
    for (Trade& t : b) out.trades.push_back(std::move(t));
  }

  out.dates = std::move(dates);
  return out;
}

}  // namespace detail

BacktestRun run(const Panel& weights, const Panel& prices, const Panel* high, const Panel* low,
                const Panel* volume, const BacktestConfig& config, BacktestWalk walk,
                const PriceFacts* facts) {
  std::optional<detail::WeightRows> rows;
  if (walk == BacktestWalk::Auto) {
    // Sparse when at most one cell in eight of the longer date axis has a non-zero weight.
    rows = detail::scan_weight_rows(weights.data);
    const std::size_t cells = std::max(weights.rows(), prices.rows()) * weights.cols();
    walk = rows->nonzero * 8 <= cells ? BacktestWalk::Sparse : BacktestWalk::Dense;
  }
  return walk == BacktestWalk::Sparse
             ? detail::run_sparse(weights, prices, high, low, volume, config, facts,
                                  rows ? &*rows : nullptr)
             : detail::run_dense(weights, prices, high, low, volume, config, facts);
}

PriceFacts price_facts(const Panel& prices, bool by_symbol) {
  PriceFacts facts{detail::finite_return_dates(prices.data), Matrix()};
  if (!by_symbol) return facts;
  const Matrix& px = prices.data;
  const std::size_t n = px.rows();
  const std::size_t m = px.cols();
  facts.by_symbol = Matrix::uninitialized(m, n);
  // Tiles of 32 x 32 cells: both sides stay in the first-level cache.
  constexpr std::size_t kTile = 32;
  ops::for_row_blocks(m, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t i0 = 0; i0 < n; i0 += kTile) {
      const std::size_t i1 = std::min(n, i0 + kTile);
      for (std::size_t jt = j0; jt < j1; jt += kTile) {
        const std::size_t jt1 = std::min(j1, jt + kTile);
        for (std::size_t i = i0; i < i1; ++i) {
          const double* row = px.row(i);
          for (std::size_t j = jt; j < jt1; ++j) facts.by_symbol.row(j)[i] = row[j];
        }
      }
    }
  });
  return facts;
}

}  // namespace korva
