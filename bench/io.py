"""Loading long data: 5040 dates x 3000 symbols x 5 fields (15.1 million rows, 75.6
million values) into a Market, against pandas pivoting the same frame.

Compares, in the same run:
  pandas    frame.pivot(index="date", columns="symbol", values=[five fields]) and the
            same as one pivot per field (dates x symbols DataFrames, nothing more),
  korva     Market.from_long(frame) (the panels, converted into a Market),
  parquet   Market.read_parquet(file) of the frame written once to a temporary directory,
            against pandas.read_parquet(file) followed by the pivot.

The frame is sorted by date, then symbol, as vendors deliver it, with 3% of the (date,
symbol) rows missing and 2% of the cells NaN; symbols are pandas' default text dtype.
Needs pyarrow. Run: python bench/io.py [dates symbols] [--shuffled]
"""

import gc
import os
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import korva

FIELDS = ["open", "high", "low", "close", "volume"]


def best_of(n, fn):
    times = []
    for _ in range(n):
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        del result
    return min(times)


def long_frame(n_dates, n_symbols, shuffled):
    rng = np.random.default_rng(7)
    dates = pd.bdate_range("2005-01-03", periods=n_dates)
    symbols = np.array([f"S{i:04d}" for i in range(n_symbols)])
    keep = np.flatnonzero(rng.random(n_dates * n_symbols) >= 0.03)
    if shuffled:
        rng.shuffle(keep)
    frame = pd.DataFrame({
        "date": dates.values[keep // n_symbols],
        "symbol": pd.array(symbols[keep % n_symbols], dtype="str"),
    })
    for f in FIELDS:
        values = rng.normal(100.0, 10.0, keep.size)
        values[rng.random(keep.size) < 0.02] = np.nan
        frame[f] = values
    return frame


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    shuffled = "--shuffled" in sys.argv
    n_dates, n_symbols = (int(args[0]), int(args[1])) if len(args) == 2 else (5040, 3000)
    frame = long_frame(n_dates, n_symbols, shuffled)
    print(f"long frame: {len(frame):,} rows x {len(frame.columns)} columns "
          f"({len(frame) * len(FIELDS):,} values, {frame.memory_usage(deep=True).sum() / 1e9:.2f} GB), "
          f"{'shuffled' if shuffled else 'sorted by date, symbol'}")

    def pivot_all():
        return frame.pivot(index="date", columns="symbol", values=FIELDS)

    def pivot_each():
        return {f: frame.pivot(index="date", columns="symbol", values=f) for f in FIELDS}

    # Same cells as pandas, before any timing.
    market = korva.Market.from_long(frame)
    reference = frame.pivot(index="date", columns="symbol", values="close")
    np.testing.assert_array_equal(market["close"].to_numpy(), reference.to_numpy())
    assert list(market["close"].columns) == list(reference.columns)
    del market, reference

    t_all = best_of(2, pivot_all)
    t_each = best_of(2, pivot_each)
    t_pandas = min(t_all, t_each)
    t_korva = best_of(3, lambda: korva.Market.from_long(frame))
    print(f"pandas    pivot(values=[5 fields])   {t_all:8.2f} s")
    print(f"pandas    pivot per field            {t_each:8.2f} s")
    print(f"korva     Market.from_long           {t_korva:8.2f} s   "
          f"({t_pandas / t_korva:5.1f}x faster than pandas' best)")

    import pyarrow as pa
    import pyarrow.parquet as pq

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "prices.parquet")
        pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), path)
        size = os.path.getsize(path)
        del frame
        gc.collect()

        def pandas_route():
            loaded = pd.read_parquet(path)
            return loaded.pivot(index="date", columns="symbol", values=FIELDS)

        t_read = best_of(3, lambda: korva.Market.read_parquet(path))
        t_route = best_of(2, pandas_route)
        print(f"korva     Market.read_parquet        {t_read:8.2f} s   ({size / 1e6:.0f} MB file)")
        print(f"pandas    read_parquet + pivot       {t_route:8.2f} s")
    print(f"ratio pandas pivot / from_long    = {t_pandas / t_korva:.1f}")
    print(f"ratio pandas pivot / read_parquet = {t_pandas / t_read:.1f} "
          f"(the file read included on korva's side only)")
    print(f"ratio pandas read_parquet + pivot / read_parquet = {t_route / t_read:.1f}")


if __name__ == "__main__":
    main()
