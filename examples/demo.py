"""korva in one page: a momentum strategy on the demo market, against its benchmark.

korva.demo.market() builds a synthetic market of 500 stocks over ten years, with the
warts of real data (late listings, delistings, missing days), ten sectors, and an
equal-weight index to compare with. The strategy below is written in brindle, korva's
strategy language: `let` names a piece, `#` starts a comment, and the last line is the
portfolio, here target weights refreshed at each month end.

Run: python examples/demo.py [--years N] [--symbols N] [--seed N]
(`korva demo` runs the same strategy from the command line.)
"""

import argparse

import korva

STRATEGY = """
# Twelve-month momentum, leaving out the latest month, where returns tend to reverse.
let momentum = shift(pct_change(close, 231), 21)
# Hold only stocks in an uptrend: above their 200-day average.
let uptrend = close > sma(close, 200)
# Skip the thinnest names: 20-day average traded value in the top 80% of the day.
let liquid = rank(sma(close * volume, 20)) > 0.2
# The 30 strongest of what is left, equal weight, traded at each month end.
rebalance(normalize_row(is_largest(mask(momentum, uptrend and liquid), 30)), freq="ME")
"""

# Costs of 0.1% commission and 0.05% slippage on every trade; the benchmark is the
# market's "index" series.
CONFIG = {"fee_ratio": 0.001, "slippage_ratio": 0.0005, "benchmark_key": "index"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--years", type=int, default=10)
    parser.add_argument("--symbols", type=int, default=500)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    market = korva.demo.market(years=args.years, symbols=args.symbols, seed=args.seed)
    print(market)
    for finding in korva.lint(STRATEGY, series=market.names):
        print(f"lint {finding['line']}:{finding['col']}: {finding['message']}")

    bt = market.backtest(STRATEGY, CONFIG)
    print(bt)  # the headline metrics, the benchmark comparison included

    # The benchmark on its own, from its curve over the backtest's dates.
    bench = bt.benchmark
    years = (bench.index[-1] - bench.index[0]).days / 365.25
    total = bench.iloc[-1] / bench.iloc[0] - 1
    drawdown = (bench / bench.cummax() - 1).min()
    print(f"\nthe benchmark: total return {total:.2%}, {(1 + total) ** (1 / years) - 1:.2%} a year, "
          f"max drawdown {drawdown:.2%}")

    # Year by year: the strategy's returns next to the benchmark's.
    ends = bench.groupby(bench.index.year).last()
    starts = ends.shift(1)
    starts.iloc[0] = bench.iloc[0]
    print(f"\n{'year':<6}{'strategy':>10}{'benchmark':>11}")
    for year, ret in bt.yearly_returns.items():
        print(f"{year.year:<6}{ret:>10.2%}{ends[year.year] / starts[year.year] - 1:>11.2%}")


if __name__ == "__main__":
    main()
