"""Short-term reversal, industry-neutral: buy last week's laggards, measured against their
own sector.

A stock that fell hard over a week has often overreacted, and part of the fall comes back
within days. But when a whole sector fell, that was news about the sector, which does not
come back: measuring each stock against its sector's average (`neutralize_industry`)
keeps the overreaction and drops the news. The study compares that with the plain
version, with picking the laggards of every sector (`industry_rank`) and with a
market-neutral long-short book, with and without trading costs, and shows what the costs
of weekly trading do to the result.

Run: python examples/industry_reversal.py [--years N] [--symbols N] [--seed N]
"""

import argparse

import korva

STRATEGY = """
# Last week's return of each stock.
let week = pct_change(close, 5)
# Less its sector's average: what the whole sector did is news, not an overreaction.
let surprise = neutralize_industry(week)
# The 50 biggest laggards against their sector, equal weight, bought at each week's end.
rebalance(normalize_row(is_smallest(surprise, 50)), freq="W")
"""

# The same idea, written other ways; each is one expression over last week's return.
VARIANTS = {
    "plain reversal": 'rebalance(normalize_row(is_smallest(pct_change(close, 5), 50)), freq="W")',
    "industry-neutral": STRATEGY,
    "laggards of each sector": 'rebalance(normalize_row(industry_rank(pct_change(close, 5)) <= 0.1), freq="W")',
    # Long the laggards and short the leaders of every sector in proportion to how far
    # they are from its average: the book holds no sector and no market.
    "long-short": 'rebalance(normalize_row(0 - neutralize_industry(pct_change(close, 5))), freq="W")',
}

# 0.1% commission and 0.05% slippage on every trade; compared with the equal-weight index.
CONFIG = {"fee_ratio": 0.001, "slippage_ratio": 0.0005, "benchmark_key": "index"}
FREE = {"benchmark_key": "index"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--years", type=int, default=10)
    parser.add_argument("--symbols", type=int, default=500)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    market = korva.demo.market(years=args.years, symbols=args.symbols, seed=args.seed)
    dates = market.dates
    sectors = sorted(set(market.industry.values()))
    print(f"industry-neutral reversal on the demo market: {len(market['close'].columns)} stocks in "
          f"{len(sectors)} sectors, {dates[0]:%Y-%m-%d} to {dates[-1]:%Y-%m-%d}")

    print(f"\n{'':<26}{'Sharpe':>8}{'Sharpe':>8}{'CAGR':>9}{'max':>9}{'beta':>7}{'turnover':>10}")
    print(f"{'':<26}{'no cost':>8}{'cost':>8}{'cost':>9}{'drawdown':>9}{'':>7}{'a year':>10}")
    span = (dates[-1] - dates[0]).days / 365.25
    for name, source in VARIANTS.items():
        free = market.backtest(source, FREE).metrics
        bt = market.backtest(source, CONFIG)
        m = bt.metrics
        print(f"{name:<26}{free['sharpe']:>8.2f}{m['sharpe']:>8.2f}{m['cagr']:>9.2%}{m['max_drawdown']:>9.2%}"
              f"{m['beta']:>7.2f}{bt.turnover.sum() / span:>10.1f}")

    # What trading costs do to the industry-neutral strategy: a sweep over the fee alone.
    fees = market.sweep(STRATEGY, {"fee_ratio": [0.0, 0.0005, 0.001, 0.002, 0.003]}, config=CONFIG)
    print("\ncommission per trade (plus 0.05% slippage):")
    for _, row in fees.iterrows():
        print(f"  {row['fee_ratio']:.2%}: CAGR {row['cagr']:.2%}, Sharpe {row['sharpe']:.2f}, "
              f"alpha {row['alpha']:.2%} a year")

    # The picks on the last date: the stocks furthest below their sector's week.
    week = market.evaluate("pct_change(close, 5)").iloc[-1]
    surprise = market.evaluate("neutralize_industry(pct_change(close, 5))").iloc[-1]
    print(f"\nfurthest below their sector over the week to {dates[-1]:%Y-%m-%d}:")
    for symbol, value in surprise.nsmallest(5).items():
        print(f"  {symbol}  {market.industry[symbol]:<24}{week[symbol]:>8.2%}, its sector {week[symbol] - value:>7.2%}")


if __name__ == "__main__":
    main()
