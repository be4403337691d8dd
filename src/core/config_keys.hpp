// The backtest configuration keys as the user documentation shows them: one row per key of
// the `config` dict of korva.run_backtest (and Market.backtest), in the order of the
// binding's knob table. The user reference and korva.config_keys() are derived from this
// table, so every statement in it must hold for the engine. A float key takes a Python float,
// int or anything else convertible to float; an int key takes a non-negative Python integer
// (not a float); every default leaves its feature off.
#pragma once

#include <string_view>

namespace korva {

struct ConfigKeyDoc {
  std::string_view name;      // the config key, e.g. "fee_ratio"
  std::string_view type;      // "float", "int" (non-negative integer) or "str or None"
  std::string_view default_;  // as a user would write it: "0.0", "0", "None"
  std::string_view unit;      // e.g. "fraction of traded value", "dates"; "" when none
  std::string_view meaning;   // what it does, when it is active, what 0 or absent means
};

inline constexpr ConfigKeyDoc kConfigKeys[] = {
    {"fee_ratio", "float", "0.0", "fraction of traded value",
     "Commission: every rebalance (the first date and each date on which a target changes) costs "
     "fee_ratio times the turnover (the sum of the absolute weight changes, buys and sells "
     "alike), taken from equity on that date. A closed trade's ret also pays it on entry and, "
     "unless the trade ends by delisting, on exit. 0: no commission."},
    {"tax_ratio", "float", "0.0", "fraction of sold value",
     "Sales tax: every rebalance costs tax_ratio times the sold part of the turnover (the sum of "
     "the weight reductions, opening or enlarging a short included), taken from equity on that "
     "date. A closed trade's ret pays it on exit only, and not on a delisting exit. 0: no tax."},
    {"position_limit", "float", "0.0", "fraction of equity (absolute weight)",
     "Largest absolute target weight of one symbol: when greater than 0, each weight is clamped "
     "to [-position_limit, position_limit] after the book has been scaled down to a gross weight "
     "of at most 1, and the clipped part stays uninvested. 0, a negative value or NaN: no limit."},
    {"slippage_ratio", "float", "0.0", "fraction of traded value",
     "Slippage, charged exactly like fee_ratio and added to it: every rebalance costs (fee_ratio "
     "+ slippage_ratio) times the turnover, and a closed trade's ret pays it on entry and, unless "
     "the trade ends by delisting, on exit. 0: no slippage."},
    {"initial_capital", "float", "0.0", "currency units",
     "Notional capital, used only to turn weights into traded amounts for max_participation and "
     "impact_coef, which both stay off unless it is greater than 0. Equity is always measured "
     "relative to a start of 1.0, whatever its value."},
    {"max_participation", "float", "0.0", "fraction of the day's traded value (volume × price)",
     "Caps each symbol's target weight on each date at ±(volume × price × max_participation / "
     "initial_capital): zero volume forces the weight to 0, and a missing volume or price leaves "
     "it uncapped. Active only when it is greater than 0, initial_capital is greater than 0 and a "
     "\"volume\" series is supplied."},
    {"impact_coef", "float", "0.0", "fraction of traded value at full participation",
     "Square-root market impact: on every rebalance, each symbol whose weight changes by d and "
     "whose traded value v (volume × price) is positive costs |d| × impact_coef × √min(1, "
     "initial_capital × |d| / v) of equity. Active only when it is greater than 0, "
     "initial_capital is greater than 0 and a \"volume\" series is supplied; trade returns do not "
     "include it."},
    {"delist_after", "int", "0", "dates",
     "A symbol whose price is missing on this many consecutive dates counts as delisted: on that "
     "date its position is written down by delist_haircut and removed, its trade closes, and its "
     "target stays 0 for as long as the price stays missing. 0 switches delisting off."},
    {"delist_haircut", "float", "0.0", "fraction of position value",
     "Fraction of a position's value lost at delisting: equity is multiplied by 1 - (held weight "
     "× delist_haircut), and the trade closes at (1 - delist_haircut) × the last known price, "
     "without exit costs. No effect unless delist_after is greater than 0."},
    {"bootstrap_samples", "int", "0", "count",
     "Number of resampled equity curves of the circular block bootstrap of the daily returns, "
     "which adds the \"bootstrap\" entry (5th, 50th and 95th percentiles of Sharpe ratio, CAGR "
     "and maximum drawdown) to the report. 0 switches the bootstrap off; it is also skipped when "
     "the run has fewer than 3 dates."},
    {"bootstrap_block", "int", "0", "dates",
     "Number of consecutive daily returns in each resampled block (a block that runs past the "
     "last return wraps around to the first). 0 selects the automatic length: the integer square "
     "root of the number of daily returns, at least 1. Used only when bootstrap_samples is "
     "greater than 0."},
    {"benchmark_key", "str or None", "None", "",
     "Name of the input series holding the benchmark prices; only its first column (first symbol) "
     "is used. When set, the report gains \"benchmark\" and the six benchmark metrics, and a name "
     "that is not among the series, or a series without symbols, raises ValueError. None or "
     "absent: no benchmark."},
};

}  // namespace korva
