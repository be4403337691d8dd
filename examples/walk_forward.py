"""An out-of-sample study: pick a momentum rotation's parameters on three years of data,
trade them for the following year, move one year on, repeat.

Each training slice gets a sweep over lookbacks and position counts; the combination with
the best Sharpe ratio there is backtested on the test slice that follows, which it has
never seen. The test years, chained, are the out-of-sample record, to compare with the
in-sample Sharpe ratios that picked them. The market is synthetic (seeded, so every run
prints the same numbers): 400 symbols over ten years whose drifts persist for a while,
which momentum can catch, and change, which it cannot.

Run: python examples/walk_forward.py
"""

import numpy as np
import pandas as pd

import korva

STRATEGY = """
let mom = pct_change(close, {lookback})
rebalance(normalize_row(is_largest(mom, {top})), freq="ME")
"""
GRID = {"lookback": [20, 60, 120, 250], "top": [10, 20, 40, 80]}
CONFIG = {"fee_ratio": 0.001, "tax_ratio": 0.001}


def synthetic_market(years=10, symbols=400, seed=5):
    """Daily closes: a market factor, drifts that change every half year, and noise; and an
    equal-weight index."""
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2014-01-01", periods=252 * years)
    regimes = np.repeat(rng.normal(0.0, 0.0005, size=(2 * years, symbols)), 126, axis=0)
    common = rng.normal(0.0002, 0.011, size=(len(dates), 1))  # the market as a whole
    steps = regimes + common + rng.normal(0.0, 0.018, size=(len(dates), symbols))
    close = 30.0 * np.exp(np.cumsum(steps, axis=0))
    columns = [f"S{i:03d}" for i in range(symbols)]
    frame = pd.DataFrame(close, index=dates, columns=columns)
    index = pd.DataFrame({"INDEX": frame.pct_change().mean(axis=1).fillna(0.0).add(1.0).cumprod()})
    return korva.Market({"close": frame, "index": index})


def main():
    market = synthetic_market()
    print(f"market: {len(market.dates)} dates x {len(market['close'].columns)} symbols, "
          f"{market.dates[0].date()} to {market.dates[-1].date()}")
    print(f"{'test year':<11} {'lookback':>8} {'top':>4} {'in-sample sharpe':>17} "
          f"{'out-of-sample sharpe':>21} {'return':>8}")
    returns = []
    for train, test in korva.walk_forward(market, "3Y", "1Y"):
        sweep = train.sweep(STRATEGY, GRID, config=CONFIG)
        best = sweep.loc[sweep["sharpe"].idxmax()]
        lookback, top = int(best["lookback"]), int(best["top"])
        # The test slice starts with no history: warm-up rows come from the training data,
        # so the backtest runs on both and only the test dates are kept.
        both = market.slice(train.dates[-lookback - 1], test.dates[-1])
        bt = both.backtest(STRATEGY.format(lookback=lookback, top=top), CONFIG)
        daily = bt.returns.loc[test.dates[0]:]
        returns.append(daily)
        sharpe = daily.mean() / daily.std() * np.sqrt(252) if daily.std() > 0 else float("nan")
        print(f"{test.dates[0].year:<11} {lookback:>8} {top:>4} {best['sharpe']:>17.2f} "
              f"{sharpe:>21.2f} {(1 + daily).prod() - 1:>8.1%}")
    chained = pd.concat(returns)
    total = (1 + chained).prod() - 1
    years = len(chained) / 252
    sharpe = chained.mean() / chained.std() * np.sqrt(252)
    print(f"out of sample, {years:.0f} years: total return {total:.1%}, "
          f"{(1 + total) ** (1 / years) - 1:.1%} a year, Sharpe {sharpe:.2f}")


if __name__ == "__main__":
    main()
