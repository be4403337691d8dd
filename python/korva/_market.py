"""korva.Market: market data converted once, for any number of evaluations and backtests."""

import datetime
import numbers
import types

from . import _korva
from ._backtest import Backtest


class Market:
    """Market data converted once, then read in place by every evaluation and backtest.

    ``panels`` maps series names ("close", "high", "volume", any name a strategy uses) to
    DataFrames (dates as the index, symbols as the columns) or ``{"dates", "symbols",
    "data"}`` dicts; ``industry`` maps symbols to industry names for the industry
    operators. Input is checked more strictly than by ``run_backtest``: every date must be
    a calendar date, rows are put in ascending date order, and a date or a symbol that
    appears twice in one panel is refused, the message naming the panel and the value.
    Cells become float64; NaN, None and ``pd.NA`` are missing cells alike, in nullable
    (``Float64``, ``Int64``, ``boolean``, ...), Arrow-backed and object columns.

    A Market is immutable and safe to share between threads: evaluations and backtests
    release the interpreter lock, so several can run at once. ``market[name]`` gives a
    series as a read-only DataFrame over the market's own cells.
    """

    __slots__ = ("_data",)

    def __init__(self, panels, industry=None):
        if not isinstance(panels, dict):
            raise TypeError(
                "Market() argument 'panels' must be a dict of series name to DataFrame or "
                f"{{dates, symbols, data}} dict, not {type(panels).__name__}"
            )
        prepared = {}
        for name, value in panels.items():
            if not isinstance(name, str):
                raise TypeError(f"Market() series names must be str, not {type(name).__name__}: {name!r}")
            prepared[name] = _prepare_panel(name, value)
        object.__setattr__(self, "_data", _korva._MarketData(prepared, _industry_map(industry)))

    @classmethod
    def _wrap(cls, data):
        market = cls.__new__(cls)
        object.__setattr__(market, "_data", data)
        return market

    # -- loading ----------------------------------------------------------------------
    # Static rather than class methods: the class dict then holds a callable whose
    # signature inspect reads, as it does for every other method.

    @staticmethod
    def from_long(frame, date="date", symbol="symbol", fields=None, industry=None):
        """A Market from a long table: one row per date and symbol, one column per field.

        Parameters
        ----------
        frame : pandas.DataFrame
            The long table (a ``pyarrow.Table`` is read the same way). The date and
            symbol columns may also be index levels of that name.
        date : str, default "date"
            The date column. ``datetime64`` values give their calendar day (the local
            one when they have a time zone); integers, and floats without a fraction,
            are YYYYMMDD; text and ``datetime.date`` objects are parsed by
            ``pandas.to_datetime``, the format inferred from the first value, ISO 8601
            accepted throughout. A time of day is dropped.
        symbol : str, default "symbol"
            The symbol column: text, or integers (which become their decimal text).
        fields : str, list of str or None, default None
            The field columns to load, each becoming one series of the market under its
            column name. None loads every column but the date, symbol and industry
            columns, in the frame's order.
        industry : str, dict, pandas.Series or None, default None
            Either the name of a column holding each symbol's industry (rows of one
            symbol must agree; empty cells are ignored) or a mapping of symbol to
            industry, passed on as ``Market(..., industry=...)`` takes it.

        Returns
        -------
        Market
            One series per field, all on one grid: every date that occurs, ascending,
            by every symbol that occurs, in ascending order of its text (Python's
            ``sorted``: by code point, so "ZZ" comes before "aa"). Cells are float64; a
            (date, symbol) without a row and a NaN, None or ``pd.NA`` cell are missing
            (NaN).

        Raises
        ------
        TypeError
            An argument of the wrong type: `frame` not a DataFrame, a column name that
            is not str, `industry` neither a column name nor a mapping.
        ValueError
            A column that does not exist (the message lists those that do); two rows
            with the same date and symbol (the first such pair and its rows are
            named); a date that is missing or cannot be read, or a missing symbol (the
            value and its row are shown); a field column that is not numeric (its first
            offending value is shown); a symbol with two industries.
        MemoryError
            The panels would need more memory than the machine has (a wrong symbol
            column with millions of distinct values, say); refused before allocating.

        Notes
        -----
        No step loops over rows: dates and symbols become integer codes, and each
        field's values are scattered into a dates x symbols array at ``date_code *
        n_symbols + symbol_code``. A table sorted by date, then symbol, with every pair
        present is the panels already, read in a single pass.

        Examples
        --------
        >>> long = pd.DataFrame({
        ...     "date": ["2024-01-02", "2024-01-02", "2024-01-03"],
        ...     "symbol": ["BBB", "AAA", "AAA"],
        ...     "close": [20.0, 10.0, 10.5],
        ... })
        >>> korva.Market.from_long(long)["close"]
        symbol       AAA   BBB
        date
        2024-01-02  10.0  20.0
        2024-01-03  10.5   NaN
        """
        from ._io import from_long

        return from_long(frame, date=date, symbol=symbol, fields=fields, industry=industry)

    @staticmethod
    def read_parquet(path, date="date", symbol="symbol", fields=None, industry=None):
        """A Market from a Parquet file or a directory of them, long or wide, via pyarrow.

        Two layouts are read. A file whose columns include both `date` and `symbol` is
        **long**: one row per date and symbol, one column per field, read as
        ``Market.from_long`` reads a frame. Any other file is **wide**: the panel of one
        field, named by the file's stem (``close.parquet`` holds the series "close"),
        with the dates in the `date` column or, when there is none, in the index pandas
        stored with the file, and one column per symbol.

        A directory's files (``*.parquet`` and ``*.pq`` directly inside it, in order of
        name; names starting with "." or "_" are skipped) must all have one layout.
        Long files are concatenated, so data can come one file per year; wide files give
        one series each.

        Parameters
        ----------
        path : str or os.PathLike
            A Parquet file or a directory of Parquet files.
        date, symbol : str, default "date", "symbol"
            The date and symbol columns (the date column of wide files), read as by
            ``Market.from_long``.
        fields : str, list of str or None, default None
            The fields to load: columns of long files, file stems of wide directories.
            None loads all; the files of a long directory must then share their field
            columns.
        industry : str, dict, pandas.Series or None, default None
            As for ``Market.from_long``; a column name needs the long layout.

        Returns
        -------
        Market
            Long input on one grid as by ``Market.from_long``; each wide file on its own
            dates (ascending) and symbols (ascending text order).

        Raises
        ------
        FileNotFoundError
            `path` does not exist, or is a directory without Parquet files.
        ValueError
            A file pyarrow cannot read, a directory mixing layouts, a missing field file,
            a column a file lacks, a date appearing twice in a wide file, and every
            refusal of ``Market.from_long``; messages name the file and the column.
        ImportError
            pyarrow is not installed (``pip install korva[io]``).

        Notes
        -----
        Only what is asked for is read: pyarrow is given the list of columns (date,
        symbol, the chosen fields and the industry column of long files), and of a wide
        directory only the chosen fields' files are read (every file's footer is read
        to tell the layout).
        """
        from ._io import read_parquet

        return read_parquet(path, date=date, symbol=symbol, fields=fields, industry=industry)

    @staticmethod
    def read_csv(path, date="date", symbol="symbol", fields=None, industry=None):
        """A Market from a long CSV file or a directory of wide CSV files, via pandas.

        The layouts and the rule telling them apart are those of ``Market.read_parquet``
        (long: a file with both the `date` and `symbol` columns; wide: one file per field
        named by its stem), for ``*.csv`` files (and ``*.csv.gz``, ``.bz2``, ``.xz``,
        ``.zst``, ``.zip``) with a header row. The dates of a wide
        file are in its `date` column or, when there is none, in its first column, where
        ``DataFrame.to_csv`` writes the index. Long directories are concatenated.

        Parameters
        ----------
        path : str or os.PathLike
            A CSV file (compressed ones too, by their suffix) or a directory of them.
        date, symbol, fields, industry
            As for ``Market.read_parquet``. Only the date, symbol, field and industry
            columns of a long file are parsed.

        Returns
        -------
        Market
            As for ``Market.read_parquet``.

        Raises
        ------
        FileNotFoundError
            `path` does not exist, or is a directory without CSV files.
        ValueError
            A file that cannot be parsed, and the refusals of ``Market.read_parquet``;
            messages name the file and the column.

        Notes
        -----
        Symbols and industries are read as text, so "0700" keeps its zero and "NA" is a
        symbol; field cells take pandas' default missing markers (an empty cell, "NA",
        "NaN", "null", ...). A header naming a column twice is refused rather than
        renamed.
        """
        from ._io import read_csv

        return read_csv(path, date=date, symbol=symbol, fields=fields, industry=industry)

    @staticmethod
    def from_duckdb(query, con=None, date="date", symbol="symbol", fields=None, industry=None):
        """A Market from the result of a DuckDB SQL query in the long layout.

        Parameters
        ----------
        query : str
            SQL returning one row per date and symbol and one column per field, such as
            ``SELECT date, symbol, close FROM prices WHERE date >= '2010-01-01'`` or
            ``SELECT * FROM 'prices/*.parquet'``.
        con : duckdb.DuckDBPyConnection, str, os.PathLike or None, default None
            A connection (used, not closed); the path of a database file (opened
            read-only and closed afterwards); or None for a fresh in-memory database,
            where the query can still read Parquet and CSV files through DuckDB.
        date, symbol, fields, industry
            As for ``Market.from_long``, naming columns of the result.

        Returns
        -------
        Market
            As for ``Market.from_long``.

        Raises
        ------
        FileNotFoundError
            `con` is a path to no file.
        ValueError
            DuckDB refuses the query (the message has DuckDB's message and the query),
            `con` is a file DuckDB cannot open, and the refusals of
            ``Market.from_long``.
        TypeError
            `query` is not str, `con` is none of the above.
        ImportError
            duckdb is not installed (``pip install korva[io]``).

        Notes
        -----
        The result comes over through DuckDB's Arrow export when pyarrow is installed
        (no Python object per row), else through ``DuckDBPyRelation.df``.
        """
        from ._io import from_duckdb

        return from_duckdb(query, con=con, date=date, symbol=symbol, fields=fields, industry=industry)

    def __setattr__(self, name, value):
        raise AttributeError("a Market is immutable")

    def __delattr__(self, name):
        raise AttributeError("a Market is immutable")

    # -- views ------------------------------------------------------------------------

    @property
    def names(self):
        """Series names, in the order they were given (a new list)."""
        return self._data.names()

    @property
    def dates(self):
        """The union of the panels' dates, ascending (a DatetimeIndex named "date")."""
        from ._frames import date_index

        return date_index(self._data.dates())

    @property
    def symbols(self):
        """Every symbol once, in order of first appearance, panel by panel (a new list)."""
        return self._data.symbols()

    @property
    def industry(self):
        """The symbol-to-industry map (read-only; empty when the market has none)."""
        return types.MappingProxyType(self._data.industry())

    @property
    def nbytes(self):
        """Bytes held by the panels' cells."""
        return self._data.nbytes()

    def __getitem__(self, name):
        """The series `name` as a read-only DataFrame over the market's cells."""
        from ._frames import frame

        parts = self._data.series(name) if isinstance(name, str) else None
        if parts is None:
            raise KeyError(f"the market has no series {name!r} (it has {', '.join(self.names) or 'none'})")
        return frame(*parts)

    def __contains__(self, name):
        return isinstance(name, str) and self._data.series(name) is not None

    def __iter__(self):
        return iter(self.names)

    def __len__(self):
        return len(self._data.names())

    def __repr__(self):
        if not hasattr(self, "_data"):  # construction failed
            return "<korva.Market: not built>"
        names = self.names
        shown = ", ".join(names[:8]) + (", ..." if len(names) > 8 else "")
        return (
            f"<korva.Market: {len(names)} series ({shown}), {len(self.dates):,} dates, "
            f"{len(self._data.symbols()):,} symbols, {_size(self.nbytes)}>"
        )

    # -- sub-markets ------------------------------------------------------------------

    def slice(self, start=None, end=None, symbols=None):
        """The dates from `start` to `end` (both included) and, when given, only `symbols`.

        Bounds are dates (str, date, datetime, Timestamp, numpy datetime64 or a YYYYMMDD
        int) or None for an open end. A date range shares the cells of this market; a
        selection of symbols copies the selected columns, in the order given.
        """
        chosen = None
        if symbols is not None:
            chosen = [symbols] if isinstance(symbols, str) else list(_symbol_list(symbols))
        data = self._data.slice(_date_bound("start", start), _date_bound("end", end), chosen)
        return Market._wrap(data)

    # -- work -------------------------------------------------------------------------

    def evaluate(self, spec):
        """The strategy's signal panel as a DataFrame (dates by symbols).

        `spec` is brindle source, JSON text or an expression-tree dict. The values are a
        float64 array that owns the engine's result: no per-cell objects and no copy.
        """
        from ._frames import frame

        return frame(*self._data.evaluate(spec))

    def backtest(self, spec, config=None, price_key="close"):
        """Evaluate the strategy to target weights and simulate them; returns a Backtest.

        `config` takes the backtest knobs by name (``fee_ratio``, ``position_limit``, ...,
        see ``run_backtest``); `price_key` names the price series.
        """
        return Backtest._wrap(self._data.backtest(spec, config, price_key), spec, config, price_key)

    def sweep(self, template, grid, config=None, price_key="close", n_jobs=None, client=None,
              progress=None, keep=(), errors="raise", cache_bytes=None):
        """Backtest every combination of a parameter grid; one DataFrame row per combination.

        `template` is brindle source with ``{name}`` placeholders (Python format syntax, such
        as ``is_largest(pct_change(close, {lookback}), {top})``) or a callable taking the
        parameters as keyword arguments and returning a strategy (source, JSON text or
        dict). `grid` is a dict of name to list of values (every combination, in the order
        of the dict) or a list of dicts (exactly those combinations). Parameters named like
        a config key (``fee_ratio``, ``position_limit``, ...) go to the configuration,
        merged over `config`, instead of the template.

        The result has the parameter columns, then every metric in the order of
        ``Backtest.metrics``, rows in grid order; with ``errors="skip"`` a combination that
        fails gets NaN metrics and its message in an ``error`` column, otherwise the first
        failing combination (in grid order) raises ValueError naming its parameters.
        `keep` names results to keep besides the metrics: "equity" (``attrs["equity"]``, a
        DataFrame with one column per row), "weights" and "trades" (``attrs["weights"]``,
        ``attrs["trades"]``, dicts by row). Each row equals ``market.backtest`` of its
        combination.

        Combinations run `n_jobs` at a time (default: korva's thread count) on threads
        that release the interpreter lock; sub-expressions they have in common are
        computed once and kept, up to `cache_bytes` (default: two panels of the market's
        largest series per running combination, at least 64 MiB), until their last reader
        is done. With `client` (a ``dask.distributed.Client``) the market is scattered to the
        workers once and the combinations run there in chunks. `progress` shows a tqdm
        bar: True always, False never, None (the default) when the sweep runs longer than
        a second and stderr is a terminal. Ctrl-C stops the sweep, local or distributed.

        ``attrs["stats"]`` counts the shared work: "computed" (shared results computed and
        kept), "taken" (reads served from them), "peak_bytes" (most bytes kept at once;
        per worker with a client), "most_running" (most combinations running at once) and
        "seconds".
        """
        from ._sweep import sweep

        return sweep(self, template, grid, config=config, price_key=price_key, n_jobs=n_jobs,
                     client=client, progress=progress, keep=keep, errors=errors,
                     cache_bytes=cache_bytes)

    # -- pickling ---------------------------------------------------------------------

    def __reduce__(self):
        import numpy as np

        from ._frames import date_index, yyyymmdd

        panels = {}
        for name in self.names:
            days, symbols, cells = self._data.series(name)
            panels[name] = (yyyymmdd(date_index(days)), symbols, np.asarray(cells))
        return (_restore, (panels, dict(self._data.industry())))


def _restore(panels, industry):
    """A Market from the arrays it was pickled as."""
    return Market(
        {name: {"dates": dates, "symbols": symbols, "data": cells} for name, (dates, symbols, cells) in panels.items()},
        industry or None,
    )


def _prepare_panel(name, value):
    """A pandas DataFrame as the dict form, read at array speed; anything else unchanged.

    A DatetimeIndex becomes YYYYMMDD integers in one vectorised step. The cells become one
    float64 array with NaN for every missing value (NaN, None, ``pd.NA``, ``NaT``):
    numeric and boolean columns, nullable ones included, through ``to_numpy`` block by
    block, and object columns holding only numbers, booleans and missing values through
    NumPy's float conversion, column by column. When any other column is present (text,
    dates, objects that are not numbers) the cells are passed on one by one, missing
    values as None, so that the engine refuses the first one that is not a number, naming
    its row and column.
    """
    import pandas as pd

    if not isinstance(value, pd.DataFrame):
        return value
    index = value.index
    if isinstance(index, pd.DatetimeIndex):
        if index.hasnans:
            raise ValueError(f"panel `{name}`: the date index holds NaT")
        from ._frames import yyyymmdd

        dates = yyyymmdd(index)
    else:
        dates = index
    return {"dates": dates, "symbols": [str(c) for c in value.columns], "data": _cells(value)}


# What pandas.api.types.infer_dtype reports for an object column whose values (missing
# ones left out) all convert like float() converts them.
_NUMBER_KINDS = frozenset({"integer", "floating", "mixed-integer-float", "boolean", "empty"})


def _cells(frame):
    """The frame's cells as float64 (NaN where missing), or as objects (None where
    missing) when a column holds something other than numbers."""
    import numpy as np
    from pandas.api import types

    def numeric(dtype):
        return types.is_bool_dtype(dtype) or (types.is_numeric_dtype(dtype) and not types.is_complex_dtype(dtype))

    def as_objects():
        return frame.to_numpy(dtype=object, na_value=None)

    dtypes = list(frame.dtypes)
    if all(numeric(d) for d in dtypes):
        # One pass per block of columns; missing values of nullable columns become NaN.
        return frame.to_numpy(dtype=np.float64, na_value=np.nan)
    others = [j for j, d in enumerate(dtypes) if not numeric(d)]
    if any(not types.is_object_dtype(dtypes[j]) or types.infer_dtype(frame.iloc[:, j], skipna=True) not in _NUMBER_KINDS
           for j in others):
        return as_objects()
    cells = np.empty(frame.shape, dtype=np.float64)
    numbers = [j for j, d in enumerate(dtypes) if numeric(d)]
    if numbers:
        cells[:, numbers] = frame.iloc[:, numbers].to_numpy(dtype=np.float64, na_value=np.nan)
    for j in others:
        try:
            # float() of each number, None for each missing value, in NumPy's loop.
            cells[:, j] = frame.iloc[:, j].to_numpy(dtype=object, na_value=None).astype(np.float64)
        except (OverflowError, TypeError, ValueError):
            return as_objects()  # an int too large for a float: the engine names it
    return cells


def _industry_map(industry):
    if industry is None:
        return None
    if not isinstance(industry, dict):
        items = getattr(industry, "items", None)
        if items is None or isinstance(industry, (str, bytes)):
            raise TypeError(
                "Market() argument 'industry' must be a dict (or Series) of symbol to industry, "
                f"not {type(industry).__name__}"
            )
        industry = dict(items())
    for symbol, group in industry.items():
        if not isinstance(symbol, str) or not isinstance(group, str):
            raise TypeError(
                "Market() argument 'industry' must map str symbols to str industries, "
                f"not {type(symbol).__name__} to {type(group).__name__} ({symbol!r}: {group!r})"
            )
    return industry


def _symbol_list(symbols):
    try:
        items = list(symbols)
    except TypeError:
        raise TypeError(f"slice() argument 'symbols' must be a list of str, not {type(symbols).__name__}") from None
    for s in items:
        if not isinstance(s, str):
            raise TypeError(f"slice() argument 'symbols' must hold str, not {type(s).__name__}: {s!r}")
    return items


def _date_bound(param, value):
    """A slice bound as a YYYYMMDD int (None stays None)."""
    if value is None:
        return None
    if isinstance(value, bool):
        raise TypeError(f"slice() argument '{param}' must be a date, not bool")
    if isinstance(value, numbers.Integral):
        value = int(value)
        if not -(2**31) <= value < 2**31:  # no YYYYMMDD date; the engine reads 32 bits
            raise ValueError(f"{param} {value} is not a calendar date")
        return value  # YYYYMMDD; checked by the engine
    import pandas as pd

    if not isinstance(value, (str, datetime.date, pd.Timestamp)) and not hasattr(value, "dtype"):
        raise TypeError(f"slice() argument '{param}' must be a date, not {type(value).__name__}")
    try:
        stamp = pd.Timestamp(value)
    except (TypeError, ValueError) as error:
        raise ValueError(f"slice() argument '{param}': {value!r} is not a date ({error})") from None
    if stamp is pd.NaT:
        raise ValueError(f"slice() argument '{param}' is NaT")
    return stamp.year * 10000 + stamp.month * 100 + stamp.day


def _size(nbytes):
    for unit in ("B", "KB", "MB", "GB"):
        if nbytes < 1000 or unit == "GB":
            return f"{nbytes:.0f} {unit}" if unit == "B" else f"{nbytes:.1f} {unit}"
        nbytes /= 1000
