"""A parameter sweep: which momentum settings worked, and how much does that depend on the
exact choice?

One sweep backtests every combination of a lookback, a number of stocks to hold, a
rebalancing calendar and a commission; korva runs them side by side and computes what
they share (the momentum of each lookback) once. The study prints the best combinations,
then how the Sharpe ratio moves with each parameter, the others varying, and how it
changes next to the best combination. A best combination whose neighbours are much worse
is luck more than a finding.

Run: python examples/sweep_study.py [--years N] [--symbols N] [--seed N]
"""

import argparse
import time

import korva

TEMPLATE = """
# Momentum over the lookback, leaving out the latest month.
let momentum = shift(pct_change(close, {lookback}), 21)
# The `top` strongest stocks, equal weight, refreshed on the calendar `freq`.
rebalance(normalize_row(is_largest(momentum, {top})), freq="{freq}")
"""
GRID = {
    "lookback": [21, 63, 126, 231],
    "top": [10, 25, 50, 100],
    "freq": ["W", "ME", "QE"],
    "fee_ratio": [0.0005, 0.002],  # a configuration key: it goes to the backtest, not the template
}
CONFIG = {"slippage_ratio": 0.0005, "benchmark_key": "index"}
SHOWN = ("sharpe", "cagr", "max_drawdown", "information_ratio")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--years", type=int, default=10)
    parser.add_argument("--symbols", type=int, default=500)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    market = korva.demo.market(years=args.years, symbols=args.symbols, seed=args.seed)
    started = time.perf_counter()
    result = market.sweep(TEMPLATE, GRID, config=CONFIG)
    seconds = time.perf_counter() - started
    params = list(GRID)
    print(f"{len(result)} combinations on {len(market['close'].columns)} stocks x {len(market.dates)} dates "
          f"in {seconds:.1f} s")

    def row_text(row):
        settings = "  ".join(f"{p}={row[p]}" for p in params)
        return (f"{settings:<52}Sharpe {row['sharpe']:5.2f}  CAGR {row['cagr']:7.2%}  "
                f"max drawdown {row['max_drawdown']:7.2%}  IR {row['information_ratio']:5.2f}")

    ranked = result.sort_values("sharpe", ascending=False, kind="stable")
    print("\nthe best five by Sharpe ratio:")
    for _, row in ranked.head(5).iterrows():
        print("  " + row_text(row))
    print("the worst:")
    print("  " + row_text(ranked.iloc[-1]))

    # Each parameter on its own: the Sharpe ratio over every combination with that value.
    print("\nSharpe ratio by parameter value, over all the other settings:")
    for p in params:
        stats = result.groupby(p, sort=False)["sharpe"].agg(["mean", "min", "max"])
        cells = "  ".join(f"{value}: {s['mean']:.2f} ({s['min']:.2f} to {s['max']:.2f})"
                          for value, s in stats.iterrows())
        print(f"  {p:<10}{cells}")

    # Next to the best: one parameter moved by one step of its grid, the others kept.
    best = ranked.iloc[0]
    print(f"\nnext to the best (Sharpe {best['sharpe']:.2f}), one step at a time:")
    for p in params:
        values = GRID[p]
        at = values.index(best[p])
        for step in (-1, 1):
            if 0 <= at + step < len(values):
                same = (result[[q for q in params if q != p]] == best[[q for q in params if q != p]]).all(axis=1)
                neighbour = result[same & (result[p] == values[at + step])].iloc[0]
                print(f"  {p} {best[p]} -> {values[at + step]}: Sharpe {neighbour['sharpe']:.2f} "
                      f"({neighbour['sharpe'] - best['sharpe']:+.2f})")
    spread = result["sharpe"]
    print(f"\nover the whole grid: Sharpe {spread.mean():.2f} on average, standard deviation {spread.std():.2f}; "
          f"{(result['information_ratio'] > 0).mean():.0%} of the combinations beat the benchmark")


if __name__ == "__main__":
    main()
