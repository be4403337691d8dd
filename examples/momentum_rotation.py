"""A monthly momentum rotation, studied against the benchmark.

At each month end the stocks are ranked by their momentum. A stock enters the portfolio
when it is among the strongest tenth and leaves only when it falls into the weaker half:
the gap between the two thresholds keeps a winner in the book while it stays fairly
strong, which trades much less than holding exactly the top names every month. At most 25
stocks are held, equal weight; when there are more candidates than free places, the
strongest enter first.

The study prints the headline metrics next to the benchmark's, the returns year by year,
how the strategy trades, what it holds on the last date, and how the result depends on
the momentum lookback.

Run: python examples/momentum_rotation.py [--years N] [--symbols N] [--seed N]
"""

import argparse

import korva

STRATEGY = """
# Momentum: the return over the lookback, leaving out the latest month, where short-term
# reversal works against it.
let momentum = shift(pct_change(close, {lookback}), 21)
# Where each stock stands in the day's cross-section: 1 is the strongest.
let strength = rank(momentum)
# Decide once a month: enter among the strongest tenth, leave below the median.
let entry = rebalance(strength > 0.9, freq="ME")
let exit = rebalance(strength < 0.5, freq="ME")
# At most 25 names, the strongest first; equal weight.
normalize_row(hold_until(entry, exit, nstocks_limit=25, rank=momentum))
"""
LOOKBACK = 105  # about five months, plus the month left out
OTHER_LOOKBACKS = (42, 231)

# 0.1% commission and 0.05% slippage on every trade; compared with the equal-weight index.
CONFIG = {"fee_ratio": 0.001, "slippage_ratio": 0.0005, "benchmark_key": "index"}


def benchmark_summary(curve):
    """Total return, annual growth, volatility, Sharpe ratio and max drawdown of a curve."""
    returns = curve.pct_change().dropna()
    years = (curve.index[-1] - curve.index[0]).days / 365.25
    total = curve.iloc[-1] / curve.iloc[0] - 1
    return {
        "total_return": total,
        "cagr": (1 + total) ** (1 / years) - 1,
        "ann_volatility": returns.std() * 252**0.5,
        "sharpe": returns.mean() / returns.std() * 252**0.5,
        "max_drawdown": (curve / curve.cummax() - 1).min(),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--years", type=int, default=10)
    parser.add_argument("--symbols", type=int, default=500)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    market = korva.demo.market(years=args.years, symbols=args.symbols, seed=args.seed)
    dates = market.dates
    print(f"momentum rotation on the demo market: {len(market['close'].columns)} stocks, "
          f"{dates[0]:%Y-%m-%d} to {dates[-1]:%Y-%m-%d}")
    strategy = STRATEGY.format(lookback=LOOKBACK)
    bt = market.backtest(strategy, CONFIG)
    metrics = bt.metrics
    bench = benchmark_summary(bt.benchmark)

    print(f"\n{'':<18}{'strategy':>10}{'benchmark':>11}")
    for label, name, form in (("total return", "total_return", "{:.2%}"), ("CAGR", "cagr", "{:.2%}"),
                              ("volatility", "ann_volatility", "{:.2%}"), ("Sharpe ratio", "sharpe", "{:.2f}"),
                              ("max drawdown", "max_drawdown", "{:.2%}")):
        print(f"{label:<18}{form.format(metrics[name]):>10}{form.format(bench[name]):>11}")
    print(f"alpha {metrics['alpha']:.2%} a year, beta {metrics['beta']:.2f}, "
          f"information ratio {metrics['information_ratio']:.2f}")

    # Year by year, from the two curves.
    curve = bt.benchmark
    ends = curve.groupby(curve.index.year).last()
    starts = ends.shift(1)
    starts.iloc[0] = curve.iloc[0]
    print(f"\n{'year':<6}{'strategy':>10}{'benchmark':>11}")
    for period, ret in bt.yearly_returns.items():
        year = period.year
        print(f"{year:<6}{ret:>10.2%}{ends[year] / starts[year] - 1:>11.2%}")

    trades = bt.trades
    closed = trades.dropna(subset=["exit_date"])
    span = (dates[-1] - dates[0]).days / 365.25
    print(f"\ntrading: {len(closed)} closed trades, {metrics['win_rate']:.0%} of them winners, "
          f"held {metrics['avg_holding_period']:.0f} days on average; "
          f"turnover {bt.turnover.sum() / span:.1f} times the book a year")

    last = bt.weights.ffill().iloc[-1]
    held = last[last > 0].sort_index()
    print(f"holdings on the last date ({len(held)}):",
          ", ".join(f"{s} ({market.industry[s]})" for s in held.index))

    print(f"\n{'lookback':>8}{'CAGR':>9}{'Sharpe':>8}{'max drawdown':>14}{'trades':>8}")
    for lookback in sorted((LOOKBACK, *OTHER_LOOKBACKS)):
        m = market.backtest(STRATEGY.format(lookback=lookback), CONFIG).metrics
        print(f"{lookback:>8}{m['cagr']:>9.2%}{m['sharpe']:>8.2f}{m['max_drawdown']:>14.2%}{m['num_trades']:>8.0f}")


if __name__ == "__main__":
    main()
