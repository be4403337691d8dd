"""pandas objects over the engine's arrays, built without copying the cells.

The engine hands arrays over as buffers (see ``korva._korva._Buffer``): cells as float64
matrices in row-major order, dates as int64 days since 1970-01-01. NumPy wraps those
buffers in place, and pandas takes the arrays as they are.
"""

import numpy as np
import pandas as pd

# Days since 1970-01-01 that a nanosecond timestamp can hold (1677-09-22 to 2262-04-11).
_NS_DAYS = (-106_751, 106_750)


def date_index(days, name="date"):
    """A DatetimeIndex from int64 days; years a nanosecond index cannot hold get seconds."""
    as_days = np.asarray(days).view("datetime64[D]")
    values = as_days[~np.isnat(as_days)].view("int64")
    unit = "ns"
    if values.size and (values.min() < _NS_DAYS[0] or values.max() > _NS_DAYS[1]):
        unit = "s"
    return pd.DatetimeIndex(as_days.astype(f"datetime64[{unit}]"), name=name)


def frame(days, symbols, cells):
    """A DataFrame (dates by symbols) whose values are the engine's cells, not a copy."""
    return pd.DataFrame(
        np.asarray(cells),
        index=date_index(days),
        columns=pd.Index(symbols, name="symbol"),
        copy=False,
    )


def yyyymmdd(index):
    """YYYYMMDD integers of a DatetimeIndex (local calendar dates for tz-aware ones)."""
    return (index.year * 10000 + index.month * 100 + index.day).to_numpy(dtype=np.int64)
