"""A synthetic market to try korva on: ``korva.demo.market()``.

The market is made up, but it is built to behave like a real equity universe, warts
included, so that strategies written against it meet the same problems they meet on real
data (late listings, delistings, missing days) and have something real to find (persistent
drifts for momentum, short-lived overreactions for reversal). Everything comes from one
seeded NumPy generator, so the same arguments give a bit-identical market each time.
"""

import numbers

__all__ = ["market", "SECTORS", "STRATEGY", "CONFIG"]

SECTORS = (
    "Technology",
    "Financials",
    "Health Care",
    "Industrials",
    "Consumer Discretionary",
    "Consumer Staples",
    "Energy",
    "Materials",
    "Utilities",
    "Communication",
)

# The strategy the `korva demo` command runs: a monthly momentum rotation with a trend
# filter, the benchmark being the market's equal-weight index.
STRATEGY = """\
# Twelve-month momentum, leaving out the latest month, where returns tend to reverse.
let momentum = shift(pct_change(close, 231), 21)
# Hold only stocks in an uptrend: above their 200-day average.
let uptrend = close > sma(close, 200)
# Skip the thinnest names: 20-day average traded value in the top 80% of the day.
let liquid = rank(sma(close * volume, 20)) > 0.2
# The 30 strongest of what is left, equal weight, traded at each month end.
rebalance(normalize_row(is_largest(mask(momentum, uptrend and liquid), 30)), freq="ME")
"""
CONFIG = {"fee_ratio": 0.001, "slippage_ratio": 0.0005, "benchmark_key": "index"}

_START = "2015-01-01"
_DAYS_PER_YEAR = 252
# Large enough for a real study, small enough to build on a laptop: about a dozen arrays
# of this many float64 cells (1.5 GB at the limit) exist while it is built.
_MAX_CELLS = 16_000_000
_MAX_YEARS = 200


def _count(name, value, least):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"demo.market() argument '{name}' must be an int, not {type(value).__name__}")
    value = int(value)
    if value < least:
        kind = "positive" if least == 1 else "non-negative"
        raise ValueError(f"demo.market() argument '{name}' must be a {kind} int, not {value}")
    return value


def market(years=10, symbols=500, seed=0):
    """A synthetic daily market of `symbols` stocks over `years` years (252 dates a year).

    Dates are business days from 2015-01-01. The series:

    - "open", "high", "low", "close": prices with low <= open, close <= high wherever a
      symbol trades, and NaN wherever it does not (all five series share the same NaN
      cells).
    - "volume": positive whole numbers of shares, higher for larger companies and on days
      with large moves.
    - "index": the benchmark, one column "INDEX": an equal-weight index of the stocks
      listed on each date, starting at 1000 (``config={"benchmark_key": "index"}``).

    The industry map puts every symbol in one of ten sectors (fewer when there are fewer
    than ten symbols), of unequal sizes; ``market.industry`` holds it and the industry
    operators use it.

    Daily log returns are a market factor (with calmer and wilder spells), a sector factor,
    a drift of each stock's own that changes about once a year (what momentum strategies
    can catch), idiosyncratic noise, and short-lived overreactions that fade
    within a few days (what short-term reversal strategies can catch). Like a real
    universe, about a fifth of the symbols list after the first date (NaN before), about
    one in eight delists before the last (NaN after; some of them after a collapse), and
    about one cell in five hundred of a listed symbol is missing, some as single days,
    some as suspensions of a week or more.

    The same `years`, `symbols` and `seed` give a bit-identical market (with the same
    NumPy, whose generator fixes the random numbers); another `seed` gives another one. `years` and `symbols` are positive ints and `seed` a non-negative
    int; dates times symbols may be at most 16 million.
    """
    years = _count("years", years, 1)
    symbols = _count("symbols", symbols, 1)
    seed = _count("seed", seed, 0)
    if years > _MAX_YEARS:
        raise ValueError(f"demo.market() argument 'years' must be at most {_MAX_YEARS}, not {years}")
    n_dates = _DAYS_PER_YEAR * years
    if n_dates * symbols > _MAX_CELLS:
        raise ValueError(
            f"demo.market(): {n_dates:,} dates x {symbols:,} symbols is {n_dates * symbols:,} cells; "
            f"at most {_MAX_CELLS:,}"
        )

    import numpy as np

    from . import Market

    panels, industry = _build(n_dates, symbols, np.random.default_rng(seed))
    return Market(panels, industry=industry)


def _build(n_dates, n_symbols, rng):
    import numpy as np
    import pandas as pd

    days = pd.bdate_range(_START, periods=n_dates)
    dates = (days.year * 10000 + days.month * 100 + days.day).to_numpy(dtype=np.int64)
    width = max(3, len(str(n_symbols - 1)))
    names = [f"S{i:0{width}d}" for i in range(n_symbols)]
    shape = (n_dates, n_symbols)

    # Sectors of unequal size: a symbol's sector is drawn with these weights, but the
    # first symbols go one to each sector so that none is empty.
    n_sectors = min(len(SECTORS), n_symbols)
    weights = rng.uniform(0.5, 1.5, n_sectors)
    sector = rng.choice(n_sectors, size=n_symbols, p=weights / weights.sum())
    sector[:n_sectors] = rng.permutation(n_sectors)
    industry = {name: SECTORS[s] for name, s in zip(names, sector)}

    # Per-symbol character: company size (drives volume), sensitivity to the market,
    # idiosyncratic volatility.
    size = rng.lognormal(0.0, 1.0, n_symbols)
    beta = rng.uniform(0.6, 1.4, n_symbols)
    idio_vol = rng.uniform(0.010, 0.025, n_symbols)

    # The market factor, with volatility that drifts between calm and wild spells.
    spells = np.exp(0.4 * _smooth(rng.standard_normal(n_dates), 60))
    market_ret = 0.009 * spells * rng.standard_normal(n_dates)
    sector_ret = 0.008 * rng.standard_normal((n_dates, n_sectors))

    # Persistent drifts: each symbol's drift jumps to a new level at random dates, about
    # once a year, so that a stock's past months say something about its next one.
    switch = rng.random(shape) < 1.0 / _DAYS_PER_YEAR
    switch[0] = True
    regime = np.cumsum(switch, axis=0)
    regime -= 1
    levels = rng.normal(0.0, 0.0008, (int(regime[-1].max()) + 1, n_symbols))
    returns = np.take_along_axis(levels, regime, axis=0)
    del switch, regime

    # Big arrays are updated in place: fresh 10 MB temporaries cost more than the
    # arithmetic on them.
    noise = rng.standard_normal(shape)
    noise *= idio_vol
    returns += noise
    returns += sector_ret[:, sector]
    returns += np.multiply.outer(market_ret, beta)

    # Listing, delisting and missing days.
    first = np.zeros(n_symbols, dtype=np.int64)
    late = rng.random(n_symbols) < 0.2
    first[late] = rng.integers(1, max(2, int(0.8 * n_dates)), late.sum())
    last = np.full(n_symbols, n_dates - 1, dtype=np.int64)
    gone = rng.random(n_symbols) < 0.125
    life = np.maximum(n_dates - 1 - first, 0)
    last[gone] = first[gone] + 20 + (rng.random(gone.sum()) * np.maximum(life[gone] - 20, 0)).astype(np.int64)
    last = np.minimum(last, n_dates - 1)
    row = np.arange(n_dates)[:, None]
    listed = (row >= first) & (row <= last)
    columns = np.arange(n_symbols)

    # Some delisted symbols collapse over their last three months.
    collapse = gone & (last < n_dates - 1) & (rng.random(n_symbols) < 0.5)
    fading = collapse & (row > last - 63) & listed
    returns -= 0.006 * fading
    del fading

    # Overreactions: shocks that push the price away and fade back over a few days. They
    # add to the log price, not to the returns, so that they revert.
    log_close = np.cumsum(returns, axis=0)
    log_close += _fading_shocks(rng, shape, idio_vol)
    log_close += np.log(rng.lognormal(3.5, 0.8, n_symbols)) - log_close[first, columns]
    # The day's move in the log price; the first date's from the path before it.
    step = np.diff(log_close, axis=0, prepend=log_close[:1] - returns[:1])
    del returns

    # Missing cells: single days, and suspensions of 5 to 15 days.
    missing = rng.random(shape) < 0.0015
    starts = np.argwhere(rng.random(shape) < 0.00005)
    spans = rng.integers(5, 16, len(starts))
    for offset in range(15):
        on = offset < spans
        missing[np.minimum(starts[on, 0] + offset, n_dates - 1), starts[on, 1]] = True
    # The first and last dates stay: a listing or delisting is not a gap.
    missing[first, columns] = False
    missing[last, columns] = False
    absent = ~listed
    absent |= missing
    del missing

    # Intraday: the open is part of the way from yesterday's close to today's, plus an
    # overnight surprise; high and low reach beyond both by a half-normal excursion.
    log_open = rng.standard_normal(shape)
    log_open *= 0.003
    log_open += log_close
    log_open -= 0.65 * step
    log_high = np.maximum(log_open, log_close)
    log_low = np.minimum(log_open, log_close)
    for extreme, sign in ((log_high, 1.0), (log_low, -1.0)):
        reach = rng.standard_normal(shape)
        np.abs(reach, out=reach)
        reach *= sign * 0.5 * idio_vol
        extreme += reach

    # Shares: a base level by company size, more on big moves, noisy day to day.
    volume = rng.standard_normal(shape)
    volume *= 0.3
    volume += np.abs(step) * (0.35 / (idio_vol + 0.009))
    np.exp(volume, out=volume)
    volume *= 2e5 * size
    volume += 100.0
    np.rint(volume, out=volume)
    volume[absent] = np.nan

    # The index: the average simple return of the symbols listed on the day and the day
    # before (their own path, whether or not a cell is missing from the data).
    both = listed.copy()
    both[1:] &= listed[:-1]
    both[0] = False
    simple = np.expm1(step, out=step)
    simple[~both] = 0.0
    counted = both.sum(axis=1)
    mean_ret = simple.sum(axis=1) / np.maximum(counted, 1)
    index = 1000.0 * np.cumprod(1.0 + mean_ret)

    def price(log_values):
        values = np.exp(log_values, out=log_values)
        # The floor is monotone, so the order of open, high, low and close survives it.
        np.maximum(values, 0.0001, out=values)
        values[absent] = np.nan
        return {"dates": dates, "symbols": names, "data": values}

    panels = {
        "open": price(log_open),
        "high": price(log_high),
        "low": price(log_low),
        "close": price(log_close),
        "volume": {"dates": dates, "symbols": names, "data": volume},
        "index": {"dates": dates, "symbols": ["INDEX"], "data": np.round(index, 4)[:, None]},
    }
    return panels, industry


def _smooth(values, span):
    """An exponential moving average of a 1-D series, normalised to unit variance."""
    import numpy as np

    alpha = 2.0 / (span + 1)
    kernel = (1 - alpha) ** np.arange(4 * span)
    out = np.convolve(values, kernel)[: len(values)]
    return out / np.sqrt((kernel**2).sum())


def _fading_shocks(rng, shape, idio_vol):
    """Shocks to the log price that decay by 30% a day: a truncated AR(1), one shift of
    the whole matrix per lag."""
    import numpy as np

    shocks = rng.standard_normal(shape)
    shocks *= 0.5 * idio_vol
    out = shocks.copy()
    scratch = np.empty_like(shocks)
    weight = 1.0
    for lag in range(1, 16):
        weight *= 0.7
        part = scratch[: shape[0] - lag]
        np.multiply(shocks[: shape[0] - lag], weight, out=part)
        out[lag:] += part
    return out
