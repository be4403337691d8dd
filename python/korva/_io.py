"""Market data from tables: long pandas frames, Parquet and CSV files, DuckDB queries.

Two layouts are read. *Long*: one row per (date, symbol), one column per field. *Wide*:
one table per field, one row per date and one column per symbol. Whatever the source, a
long table ends in the same place: the date and symbol columns become integer codes
(dates in ascending order, symbols in ascending string order) and each field's values are
scattered into a dates x symbols float64 array at ``date_code * n_symbols +
symbol_code``. Nothing loops over rows in Python; loops run over unique dates, symbols,
files or fields only (finding the offending cell of a refused column aside).

pyarrow and DuckDB are optional and imported on first use, never by ``import korva``.
"""

import importlib
import os
import pathlib
import sys
import warnings

import numpy as np
import pandas as pd
from pandas.api import types as ptypes

from ._frames import date_index, yyyymmdd

INSTALL_HINT = "pip install korva[io]"

# pandas' default missing-value strings (read_csv's documented list): applied to field
# columns only, so that a symbol such as "NA" or "NULL" stays a symbol.
CSV_NA = [
    "", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND",
    "1.#QNAN", "<NA>", "N/A", "NA", "NULL", "NaN", "None", "n/a", "nan", "null",
]

PARQUET_SUFFIXES = (".parquet", ".pq")
CSV_SUFFIXES = (".csv", ".csv.gz", ".csv.bz2", ".csv.xz", ".csv.zst", ".csv.zip")

# Object values pandas.api.types.infer_dtype reports for columns of numbers only.
_NUMERIC_KINDS = {"integer", "floating", "mixed-integer-float", "decimal", "boolean", "empty"}


def import_optional(name):
    """The module `name`; a missing one raises ImportError naming it and korva's extra."""
    try:
        return importlib.import_module(name)
    except ImportError as error:
        raise ImportError(
            f"korva needs the optional package '{name}' here: install it with "
            f"`{INSTALL_HINT}` (or `pip install {name}`)"
        ) from error


def _pyarrow():
    # The top-level package first: a blocked or missing pyarrow must fail here even when
    # pyarrow.parquet is still cached in sys.modules.
    pa = import_optional("pyarrow")
    return pa, importlib.import_module("pyarrow.parquet")


def _is_arrow(value, kind):
    """Whether `value` is a pyarrow `kind` (Table, ChunkedArray, Array), importing nothing."""
    pa = sys.modules.get("pyarrow")
    return pa is not None and isinstance(value, getattr(pa, kind))


# ---------------------------------------------------------------------------------------
# Entry points


def from_long(frame, date="date", symbol="symbol", fields=None, industry=None):
    from ._market import Market

    if isinstance(frame, pd.DataFrame):
        table = _FrameColumns(frame)
    elif _is_arrow(frame, "Table"):
        table = _ArrowColumns(frame)
    else:
        raise TypeError(
            f"Market.from_long() argument 'frame' must be a pandas DataFrame (or a pyarrow "
            f"Table), not {type(frame).__name__}"
        )
    panels, groups = _long_panels(table, _Where("Market.from_long()"), date, symbol, fields, industry)
    return Market(panels, industry=groups)


def read_parquet(path, date="date", symbol="symbol", fields=None, industry=None):
    from ._market import Market

    name = "Market.read_parquet()"
    _check_keys(name, date, symbol, fields, industry)
    pa, pq = _pyarrow()
    root, files = _files(name, path, PARQUET_SUFFIXES, "Parquet")
    schemas = [_parquet_columns(name, pq, f) for f in files]
    layout = _layout(name, root, files, schemas, date, symbol)

    if layout == "long":
        wanted, chosen = _long_request(name, files, schemas, date, symbol, fields, industry)
        # Text keys come as dictionaries, as Parquet stores them: their codes are read
        # directly, never 15 million separate strings.
        tables = [
            _read_parquet_file(name, pq, f, wanted, [c for c in wanted[:2] + wanted[2 + len(chosen):]
                                                     if _is_text_field(schema, c)])
            for f, (_, _, schema) in zip(files, schemas)
        ]
        where = _Where(name, [(str(f), t.num_rows) for f, t in zip(files, tables)])
        if len(tables) == 1:
            table = tables[0]
        else:
            try:
                table = pa.concat_tables(tables, promote_options="permissive")
            except (pa.ArrowInvalid, pa.ArrowTypeError) as error:
                raise ValueError(
                    f"{name}: the files in '{root}' have columns of types that do not combine: {error}"
                ) from None
        panels, groups = _long_panels(_ArrowColumns(table), where, date, symbol, chosen, industry)
        return Market(panels, industry=groups)

    chosen = _wide_files(name, root, files, fields)
    groups = _wide_industry(name, root, symbol, industry)
    panels = {}
    for field, file in chosen.items():
        columns, index_columns = schemas[files.index(file)][:2]
        date_column = _wide_date_column(name, file, columns, index_columns, date, symbol)
        symbols = [c for c in columns if c != date_column and c not in index_columns]
        table = _read_parquet_file(name, pq, file, [date_column] + symbols)
        where = _Where(name, [(str(file), table.num_rows)])
        values = [_arrow_field(table.column(i), s, where) for i, s in enumerate(symbols, start=1)]
        panels[field] = _wide_panel(where, table.column(0), date_column, symbols, values)
    return Market(panels, industry=groups)


def read_csv(path, date="date", symbol="symbol", fields=None, industry=None):
    from ._market import Market

    name = "Market.read_csv()"
    _check_keys(name, date, symbol, fields, industry)
    root, files = _files(name, path, CSV_SUFFIXES, "CSV")
    headers = [(_csv_header(name, f), []) for f in files]
    layout = _layout(name, root, files, headers, date, symbol)

    if layout == "long":
        wanted, chosen = _long_request(name, files, headers, date, symbol, fields, industry)
        keys = {date: [""], symbol: [""]}
        if isinstance(industry, str):
            keys[industry] = [""]
        na = {c: keys.get(c, CSV_NA) for c in wanted}
        text = {c: "str" for c in keys if c != date}
        frames = [
            _read_csv_file(name, f, usecols=wanted, dtype=text, keep_default_na=False, na_values=na)
            for f in files
        ]
        where = _Where(name, [(str(f), len(x)) for f, x in zip(files, frames)])
        frame = frames[0] if len(frames) == 1 else pd.concat(frames, ignore_index=True)
        panels, groups = _long_panels(_FrameColumns(frame[wanted]), where, date, symbol, chosen, industry)
        return Market(panels, industry=groups)

    chosen = _wide_files(name, root, files, fields)
    groups = _wide_industry(name, root, symbol, industry)
    panels = {}
    for field, file in chosen.items():
        columns = headers[files.index(file)][0]
        date_column = _wide_date_column(name, file, columns, [columns[0]] if columns else [], date, symbol)
        position = columns.index(date_column)
        frame = _read_csv_file(name, file, header=None, skiprows=1, names=list(range(len(columns))))
        where = _Where(name, [(str(file), len(frame))])
        symbols = [c for i, c in enumerate(columns) if i != position]
        positions = [i for i in range(len(columns)) if i != position]
        values = [_field_values(frame[i], s, where) for i, s in zip(positions, symbols)]
        panels[field] = _wide_panel(where, frame[position], date_column, symbols, values)
    return Market(panels, industry=groups)


def from_duckdb(query, con=None, date="date", symbol="symbol", fields=None, industry=None):
    from ._market import Market

    name = "Market.from_duckdb()"
    duckdb = import_optional("duckdb")
    if not isinstance(query, str):
        raise TypeError(f"{name} argument 'query' must be str (SQL), not {type(query).__name__}")
    _check_keys(name, date, symbol, fields, industry)
    try:
        import_optional("pyarrow")
        arrow = True
    except ImportError:
        arrow = False

    owned = None
    if con is None or (isinstance(con, str) and con == ":memory:"):
        owned = duckdb.connect()
    elif isinstance(con, (str, os.PathLike)):
        path = pathlib.Path(con).expanduser()
        if not path.is_file():
            raise FileNotFoundError(2, f"{name}: no such database file", str(path))
        try:
            owned = duckdb.connect(str(path), read_only=True)
        except duckdb.Error as error:
            raise ValueError(f"{name}: cannot open '{path}' as a DuckDB database: {error}") from None
    elif not isinstance(con, duckdb.DuckDBPyConnection):
        raise TypeError(
            f"{name} argument 'con' must be a duckdb connection, a database file path or None, "
            f"not {type(con).__name__}"
        )
    connection = owned if owned is not None else con
    try:
        try:
            relation = connection.sql(query)
            if relation is None:
                raise ValueError(f"{name}: the query returns no result set\nquery: {query}")
            if arrow:
                export = getattr(relation, "to_arrow_table", None) or relation.arrow
                result = export()
            else:
                result = relation.df()
        except duckdb.Error as error:
            raise ValueError(f"{name}: DuckDB could not run the query: {error}\nquery: {query}") from None
    finally:
        if owned is not None:
            owned.close()
    table = _ArrowColumns(result) if arrow else _FrameColumns(result)
    panels, groups = _long_panels(table, _Where(f"{name}: query result"), date, symbol, fields, industry)
    return Market(panels, industry=groups)


# ---------------------------------------------------------------------------------------
# Messages


class _Where:
    """Where the rows come from: a label for messages and, for files, which file a row is in."""

    def __init__(self, label, parts=None):
        self.label = label
        self.parts = parts  # [(file, rows)] in concatenation order, or None

    def __str__(self):
        if self.parts and len(self.parts) == 1:
            return f"{self.label}: '{self.parts[0][0]}'"
        return self.label

    def row(self, i):
        """The row `i` of the combined table, as "row k" or "file 'x', row k"."""
        i = int(i)
        if not self.parts or len(self.parts) == 1:
            return f"row {i}"
        for file, rows in self.parts:
            if i < rows:
                return f"file '{file}', row {i}"
            i -= rows
        return f"row {i}"


def _listing(names, limit=20):
    shown = ", ".join(repr(str(n)) for n in names[:limit])
    more = f", ... ({len(names)} in all)" if len(names) > limit else ""
    return (shown + more) or "none"


def _day_text(day):
    return str(np.datetime64(int(day), "D"))


# ---------------------------------------------------------------------------------------
# Arguments


def _check_keys(name, date, symbol, fields, industry):
    for param, value in (("date", date), ("symbol", symbol)):
        if not isinstance(value, str):
            raise TypeError(f"{name} argument '{param}' must be a column name (str), not {type(value).__name__}")
    if date == symbol:
        raise ValueError(f"{name}: 'date' and 'symbol' name the same column {date!r}")
    if fields is not None and not isinstance(fields, str):
        try:
            items = list(fields)
        except TypeError:
            raise TypeError(
                f"{name} argument 'fields' must be None, a column name or a list of them, "
                f"not {type(fields).__name__}"
            ) from None
        for f in items:
            if not isinstance(f, str):
                raise TypeError(f"{name} argument 'fields' must hold str, not {type(f).__name__}: {f!r}")
    if industry is not None and not isinstance(industry, str) and getattr(industry, "items", None) is None:
        raise TypeError(
            f"{name} argument 'industry' must be a column name (str), a dict or a Series of "
            f"symbol to industry, or None, not {type(industry).__name__}"
        )


def _field_list(name, fields, available, keys):
    """The field names to load: every non-key column for None, else the given ones checked."""
    if fields is None:
        chosen = [c for c in available if c not in keys]
        if not chosen:
            raise ValueError(f"{name}: there are no field columns besides {_listing(list(keys))}")
        return chosen
    chosen = [fields] if isinstance(fields, str) else list(fields)
    if not chosen:
        raise ValueError(f"{name} argument 'fields' is empty")
    seen = set()
    for f in chosen:
        if f in seen:
            raise ValueError(f"{name} argument 'fields' names {f!r} twice")
        seen.add(f)
        if f in keys:
            raise ValueError(f"{name} argument 'fields' names {f!r}, the {keys[f]} column")
    return chosen


def _key_roles(name, date, symbol, industry):
    roles = {date: "date", symbol: "symbol"}
    if isinstance(industry, str):
        if industry in roles:
            raise ValueError(f"{name}: the industry column {industry!r} is also the {roles[industry]} column")
        roles[industry] = "industry"
    return roles


def _industry_mapping(name, industry):
    """A mapping argument as a dict; integer symbols are spelled as the loaders spell them."""
    items = industry.items() if isinstance(industry, dict) else dict(industry.items()).items()
    out = {}
    for key, value in items:
        if isinstance(key, (int, np.integer)) and not isinstance(key, (bool, np.bool_)):
            key = str(key)
        out[key] = value
    return out


# ---------------------------------------------------------------------------------------
# Long tables


class _FrameColumns:
    """A pandas DataFrame's columns (and index levels) by name."""

    def __init__(self, frame):
        self.frame = frame
        self.names = [str(c) if not isinstance(c, str) else c for c in frame.columns]
        self.levels = [n for n in frame.index.names if isinstance(n, str) and n not in self.names]
        self.rows = len(frame)

    def available(self):
        return self.names + self.levels

    def count(self, name):
        return self.names.count(name) or int(name in self.levels)

    def column(self, name):
        if name in self.names:
            return self.frame.iloc[:, self.names.index(name)]
        return pd.Series(self.frame.index.get_level_values(name))


class _ArrowColumns:
    """A pyarrow Table's columns by name."""

    def __init__(self, table):
        self.table = table
        self.names = list(table.column_names)
        self.rows = table.num_rows

    def available(self):
        return self.names

    def count(self, name):
        return self.names.count(name)

    def column(self, name):
        return self.table.column(self.names.index(name))


def _long_panels(table, where, date, symbol, fields, industry):
    """The panels ({name: dict form}) and the industry map of one long table."""
    _check_keys(where.label, date, symbol, fields, industry)
    roles = _key_roles(where.label, date, symbol, industry)
    available = table.available()
    chosen = _field_list(where.label, fields, available, roles)
    for column in list(roles) + chosen:
        count = table.count(column)
        if count == 0:
            raise ValueError(f"{where}: no column {column!r} (columns: {_listing(available)})")
        if count > 1:
            raise ValueError(f"{where}: {count} columns are named {column!r}")

    date_codes, days = _date_codes(table.column(date), date, where)
    symbol_codes, symbols = _symbol_codes(table.column(symbol), symbol, where)
    n_symbols = len(symbols)
    keys = date_codes.astype(np.int64)
    keys *= n_symbols
    keys += symbol_codes
    cells = len(days) * n_symbols
    _check_room(cells, len(chosen), len(days), n_symbols, where)
    increasing = keys.size < 2 or bool(np.all(keys[1:] > keys[:-1]))
    if not increasing:
        _refuse_duplicates(keys, cells, days, symbols, date_codes, symbol_codes, where)
    dense = increasing and keys.size == cells  # every (date, symbol) once, in order
    del date_codes

    dates = yyyymmdd(date_index(days))
    panels = {}
    for f in chosen:
        column = table.column(f)
        arrow = _arrow_of(column)
        pieces = _arrow_field_pieces(arrow, f, where) if arrow is not None else [_field_values(column, f, where)]
        if dense and len(pieces) == 1:
            grid = np.ascontiguousarray(pieces[0])
        else:
            grid = np.empty(cells) if dense else np.full(cells, np.nan)
            start = 0
            for piece in pieces:
                stop = start + piece.size
                if dense:
                    grid[start:stop] = piece
                else:
                    grid[keys[start:stop]] = piece
                start = stop
        panels[str(f)] = {"dates": dates, "symbols": symbols, "data": grid.reshape(len(days), n_symbols)}

    if isinstance(industry, str):
        groups = _industry_column(table.column(industry), industry, symbol_codes, symbols, where)
    elif industry is not None:
        groups = _industry_mapping(where.label, industry)
    else:
        groups = None
    return panels, groups


def _physical_memory():
    """Bytes of memory in the machine, or None where the system does not say."""
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):
        return None


def _check_room(cells, n_fields, n_dates, n_symbols, where):
    """Refuse panels that cannot fit in memory (a wrong symbol column, say, with a million
    distinct values) before allocating them, rather than leave the system to kill us."""
    needed = 8 * cells * (n_fields + 1)  # the grids and the Market's own copy of one more
    total = _physical_memory()
    if total is not None and needed > total:
        raise MemoryError(
            f"{where}: {n_dates:,} dates x {n_symbols:,} symbols x {n_fields} fields would need "
            f"{needed / 1e9:,.1f} GB, more than this machine's {total / 1e9:,.1f} GB"
        )


def _refuse_duplicates(keys, cells, days, symbols, date_codes, symbol_codes, where):
    counts = np.bincount(keys, minlength=cells)
    if counts.max(initial=0) <= 1:
        return
    first, second = np.flatnonzero(keys == keys[np.argmax(counts[keys] > 1)])[:2]
    raise ValueError(
        f"{where}: two rows for date {_day_text(days[date_codes[first]])} and symbol "
        f"{symbols[symbol_codes[first]]!r} ({where.row(first)} and {where.row(second)})"
    )


def _industry_column(values, column, symbol_codes, symbols, where):
    """{symbol: industry} from a column; missing cells are skipped, two industries refused."""
    codes, uniques = _factorize(values)
    labels = [str(u) for u in uniques]
    if not labels:  # every cell missing: no symbol has an industry
        return {}
    # Labels that differ as values but not as text (1 and "1") are one industry.
    merged, labels = pd.factorize(np.array(labels, dtype=object))
    codes = np.where(codes >= 0, merged[np.maximum(codes, 0)], -1)
    rows = np.flatnonzero(codes >= 0)
    chosen = np.full(len(symbols), -1, dtype=np.intp)
    chosen[symbol_codes[rows]] = codes[rows]
    clash = rows[chosen[symbol_codes[rows]] != codes[rows]]
    if clash.size:
        s = symbol_codes[clash[0]]
        mine = rows[symbol_codes[rows] == s]
        first = mine[0]
        other = mine[np.argmax(codes[mine] != codes[first])]
        raise ValueError(
            f"{where}: symbol {symbols[s]!r} has two industries in column {column!r}: "
            f"{labels[codes[first]]!r} ({where.row(first)}) and {labels[codes[other]]!r} ({where.row(other)})"
        )
    return {symbols[i]: labels[chosen[i]] for i in np.flatnonzero(chosen >= 0)}


# ---------------------------------------------------------------------------------------
# Columns: dates, symbols, fields


def _arrow_of(values):
    """The pyarrow array behind `values` (a pyarrow array or a pandas column stored as
    pyarrow), or None."""
    if isinstance(values, (pd.Series, pd.Index)) and isinstance(values.dtype, pd.ArrowDtype):
        return values.array.__arrow_array__()
    if _is_arrow(values, "ChunkedArray") or _is_arrow(values, "Array"):
        return values
    return None


def _text_arrow(values):
    """The pyarrow array behind a text column (pyarrow strings or dictionaries, or pandas
    text stored as pyarrow), or None: such columns are factorized by pyarrow's own hash
    table, and dictionary-encoded ones, as Parquet text comes, are codes already."""
    pa = sys.modules.get("pyarrow")
    if pa is None:  # then no column is stored as pyarrow
        return None
    if isinstance(values, (pd.Series, pd.Index)) and isinstance(values.dtype, pd.StringDtype) \
            and values.dtype.storage == "pyarrow":
        values = values.array.__arrow_array__()
    else:
        values = _arrow_of(values)
    if values is None:
        return None
    t = values.type
    text = (pa.types.is_dictionary, pa.types.is_string, pa.types.is_large_string, pa.types.is_string_view)
    if any(check(t) for check in text):
        return values
    return None


def _plain(values):
    """A column as NumPy or pandas data: pyarrow columns become NumPy arrays, nullable
    pandas arrays, or Categoricals for text, without touching each cell in Python."""
    arrow = _arrow_of(values)
    if arrow is None:
        return values
    import pyarrow as pa
    import pyarrow.compute as pc

    t = arrow.type
    if _text_arrow(arrow) is not None:
        if not pa.types.is_dictionary(t):
            arrow = pc.dictionary_encode(arrow)
        return arrow.to_pandas()
    if pa.types.is_timestamp(t) and t.tz is not None:
        arrow = pc.local_timestamp(arrow)
        t = arrow.type
    if pa.types.is_timestamp(t) or pa.types.is_date(t):
        # Calendar days; nulls become NaT.
        days = pc.cast(arrow, pa.date32()).to_numpy(zero_copy_only=False)
        return days.astype("datetime64[D]", copy=False)
    if pa.types.is_null(t):
        return np.full(len(arrow), np.nan)
    if pa.types.is_decimal(t):
        return pc.cast(arrow, pa.float64(), safe=False).to_numpy(zero_copy_only=False)
    if (pa.types.is_integer(t) or pa.types.is_boolean(t)) and arrow.null_count:
        mask = pc.is_null(arrow).to_numpy(zero_copy_only=False)
        data = pc.fill_null(arrow, False if pa.types.is_boolean(t) else 0).to_numpy(zero_copy_only=False)
        if pa.types.is_boolean(t):
            return pd.arrays.BooleanArray(data.astype(bool), mask)
        return pd.arrays.IntegerArray(data.astype(np.int64), mask)
    try:
        return arrow.to_numpy(zero_copy_only=False)
    except (pa.ArrowNotImplementedError, pa.ArrowInvalid, pa.ArrowTypeError):
        return arrow.to_pandas()


def _factorize(values):
    """(codes, uniques) of any column: codes -1 for missing cells, every unique used.
    Uniques come in order of first use, or in category or dictionary order."""
    arrow = _text_arrow(values)
    if arrow is not None:
        import pyarrow as pa
        import pyarrow.compute as pc

        if not pa.types.is_dictionary(arrow.type):
            arrow = pc.dictionary_encode(arrow)
        if isinstance(arrow, pa.Array):
            arrow = pa.chunked_array([arrow])
        arrow = arrow.unify_dictionaries()
        if arrow.num_chunks == 0:
            return np.zeros(0, dtype=np.intp), np.zeros(0, dtype=object)
        indices = pa.chunked_array([c.indices for c in arrow.chunks], type=arrow.type.index_type)
        codes = pc.fill_null(indices, -1).to_numpy(zero_copy_only=False)
        uniques = arrow.chunk(0).dictionary.to_numpy(zero_copy_only=False).astype(object)
        return _drop_unused(codes, uniques)
    values = _plain(values)
    if isinstance(getattr(values, "dtype", None), pd.CategoricalDtype):
        cat = values.array if isinstance(values, (pd.Series, pd.Index)) else values
        return _drop_unused(np.asarray(cat.codes), np.asarray(cat.categories, dtype=object))
    codes, uniques = pd.factorize(values, use_na_sentinel=True)
    return np.asarray(codes, dtype=np.intp), np.asarray(uniques, dtype=object)


def _drop_unused(codes, uniques):
    used = np.zeros(len(uniques), dtype=bool)
    used[codes if codes.size == 0 or codes.min() >= 0 else codes[codes >= 0]] = True
    if used.all():
        return codes, uniques
    renumber = np.cumsum(used) - 1
    return np.where(codes >= 0, renumber[np.maximum(codes, 0)], -1), uniques[used]


def _missing_row(where, column, what, row):
    return ValueError(f"{where}: column {column!r}: missing {what} ({where.row(row)})")


def _symbol_codes(values, column, where):
    """(codes into the sorted symbols, symbols as str in ascending code-point order)."""
    if _text_arrow(values) is None:
        values = _plain(values)
        dtype = getattr(values, "dtype", None)
        if dtype is not None and any(check(dtype) for check in (
                ptypes.is_float_dtype, ptypes.is_bool_dtype, ptypes.is_datetime64_any_dtype, ptypes.is_complex_dtype)):
            raise ValueError(f"{where}: column {column!r} holds {dtype} values; symbols must be strings or integers")
    codes, uniques = _factorize(values)
    if codes.size and codes.min() < 0:
        raise _missing_row(where, column, "symbol", np.argmax(codes < 0))
    for u in uniques:
        if isinstance(u, (float, bool, np.floating, np.bool_, bytes)):
            row = np.argmax(codes == list(uniques).index(u))
            raise ValueError(
                f"{where}: column {column!r} holds {u!r} ({where.row(row)}); symbols must be strings or integers"
            )
    text = [u if isinstance(u, str) else str(u) for u in uniques]
    order = sorted(range(len(text)), key=text.__getitem__)
    symbols = [text[i] for i in order]
    for a, b in zip(symbols, symbols[1:]):
        if a == b:
            raise ValueError(f"{where}: column {column!r} holds the symbol {a!r} both as text and as a number")
    if order == list(range(len(order))):
        return codes, symbols
    rank = np.empty(len(order), dtype=np.intp)
    rank[order] = np.arange(len(order))
    return rank[codes], symbols


def _dense_codes(values):
    """(codes, sorted uniques) of int64 values; a lookup table when their range is narrow
    (dates always are), else a sort."""
    if values.size == 0:
        return np.zeros(0, dtype=np.intp), values[:0]
    if bool(np.all(values[1:] >= values[:-1])):
        # Sorted, as most long data is: the codes count the runs.
        starts = np.flatnonzero(values[1:] != values[:-1]) + 1
        lengths = np.diff(np.concatenate((starts, [values.size])), prepend=0)
        return np.repeat(np.arange(starts.size + 1), lengths), values[np.concatenate(([0], starts))]
    lo, hi = int(values.min()), int(values.max())
    if hi - lo < max(4 * values.size, 1 << 22):
        offsets = values - lo
        present = np.zeros(hi - lo + 1, dtype=bool)
        present[offsets] = True
        rank = np.cumsum(present, dtype=np.intp) - 1
        return rank[offsets], np.flatnonzero(present) + lo
    uniques, codes = np.unique(values, return_inverse=True)
    return codes.astype(np.intp, copy=False), uniques


def _date_codes(values, column, where):
    """(codes into the dates, the dates as ascending int64 days since 1970-01-01).

    datetime64 columns give their calendar day (the local one for time zones); integers
    and integral floats are YYYYMMDD; anything else (text, date objects) is parsed by
    pandas, once per distinct value.
    """
    text = _text_arrow(values) is not None
    if not text:
        values = _plain(values)
    dtype = None if text else getattr(values, "dtype", None)
    if isinstance(dtype, pd.DatetimeTZDtype):
        values = pd.DatetimeIndex(values).tz_localize(None)
        dtype = values.dtype
    if dtype is not None and ptypes.is_datetime64_dtype(dtype):
        stamps = np.asarray(values)
        missing = np.isnat(stamps)
        if missing.any():
            raise _missing_row(where, column, "date", np.argmax(missing))
        return _dense_codes(stamps.astype("datetime64[D]", copy=False).view(np.int64))

    if dtype is not None and ptypes.is_bool_dtype(dtype):
        raise ValueError(f"{where}: column {column!r} holds booleans, not dates")
    if dtype is not None and (ptypes.is_integer_dtype(dtype) or ptypes.is_float_dtype(dtype)):
        missing = np.asarray(pd.isna(values))
        if missing.any():
            raise _missing_row(where, column, "date", np.argmax(missing))
        if ptypes.is_float_dtype(dtype):
            numbers = np.asarray(values, dtype=np.float64)
            bad = ~np.isfinite(numbers) | (numbers != np.floor(numbers)) | (np.abs(numbers) >= 1e15)
            if bad.any():
                row = np.argmax(bad)
                raise ValueError(
                    f"{where}: column {column!r}: {numbers[row].item()!r} is not a date "
                    f"({where.row(row)}; numbers are read as YYYYMMDD)"
                )
            numbers = numbers.astype(np.int64)
        else:
            numbers = np.asarray(values).astype(np.int64, copy=False)
        codes, ymd = _dense_codes(numbers)
        days, bad = _yyyymmdd_days(ymd)
        if bad.any():
            _refuse_value(ymd, bad, codes, column, where, "numbers are read as YYYYMMDD")
        return codes, days  # YYYYMMDD order is date order

    codes, uniques = _factorize(values)
    if codes.size and codes.min() < 0:
        raise _missing_row(where, column, "date", np.argmax(codes < 0))
    days, bad = _parse_dates(uniques)
    if bad.any():
        _refuse_value(uniques, bad, codes, column, where, None)
    days, remap = np.unique(days, return_inverse=True)
    return remap.astype(np.intp)[codes], days


def _yyyymmdd_days(ymd):
    """(days since 1970-01-01, which are no date) of YYYYMMDD integers, by calendar
    arithmetic on datetime64 (any year from 1 to 9999)."""
    year, month, day = ymd // 10000, ymd // 100 % 100, ymd % 100
    ok = (year >= 1) & (year <= 9999) & (month >= 1) & (month <= 12) & (day >= 1) & (day <= 31)
    months = (np.where(ok, year, 1970) - 1970) * 12 + np.where(ok, month, 1) - 1
    start = months.astype("datetime64[M]").astype("datetime64[D]").view(np.int64)
    end = (months + 1).astype("datetime64[M]").astype("datetime64[D]").view(np.int64)
    days = start + np.where(ok, day, 1) - 1
    return days, ~ok | (days >= end)


def _yyyymmdd_text(value):
    """Numbers among objects as YYYYMMDD text (pandas would take them for nanoseconds)."""
    if isinstance(value, (bool, np.bool_)):
        return value
    if isinstance(value, (int, np.integer)):
        return str(value)
    if isinstance(value, (float, np.floating)) and np.isfinite(value) and value == int(value):
        return str(int(value))
    return value


def _parse_dates(uniques):
    """(days since 1970-01-01, which failed) of distinct text or date values."""
    items = [_yyyymmdd_text(u) for u in uniques]
    days = np.zeros(len(items), dtype=np.int64)
    failed = np.array([isinstance(u, (bool, np.bool_, float, np.floating)) for u in items], dtype=bool)
    todo = ~failed
    # The format is inferred from the first value; ISO 8601 variants of the others (a time
    # of day, no zero padding) are unambiguous and read on a second pass.
    for options in ({}, {"format": "ISO8601"}):
        if not todo.any():
            break
        where = np.flatnonzero(todo)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                stamps = pd.DatetimeIndex(pd.to_datetime(pd.Index([items[i] for i in where], dtype=object),
                                                         errors="coerce", **options))
            except (TypeError, ValueError, OverflowError):
                continue
        if stamps.tz is not None:
            stamps = stamps.tz_localize(None)
        parsed = ~np.asarray(stamps.isna())
        days[where[parsed]] = np.asarray(stamps[parsed]).astype("datetime64[D]").view(np.int64)
        todo[where[parsed]] = False
    return days, failed | todo


def _refuse_value(uniques, bad, codes, column, where, hint):
    row = int(np.argmax(bad[codes]))
    value = uniques[codes[row]]
    value = value.item() if isinstance(value, np.generic) else value
    extra = f"; {hint}" if hint else ""
    raise ValueError(f"{where}: column {column!r}: {value!r} is not a date ({where.row(row)}{extra})")


def _field_values(values, column, where):
    """A field column as float64 with NaN for missing cells; a column that is not numbers
    is refused with its first offending value."""
    arrow = _arrow_of(values)
    if arrow is not None:
        return _arrow_field(arrow, column, where)
    dtype = values.dtype
    if ptypes.is_bool_dtype(dtype) or (ptypes.is_numeric_dtype(dtype) and not ptypes.is_complex_dtype(dtype)):
        if isinstance(values, np.ndarray):
            return values.astype(np.float64, copy=False)
        return np.asarray(values.to_numpy(dtype=np.float64, na_value=np.nan))
    series = pd.Series(values, copy=False)
    if dtype == object and ptypes.infer_dtype(series, skipna=True) in _NUMERIC_KINDS:
        return pd.to_numeric(series, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
    present = series.notna().to_numpy()
    if not present.any():  # every cell missing
        return np.full(len(series), np.nan)
    bad = present
    if dtype == object or isinstance(dtype, pd.StringDtype):
        # Point at a cell that is not a number; text that reads as one is still text.
        cells = series.astype(object)
        try:
            bad = present & pd.to_numeric(cells, errors="coerce").isna().to_numpy()
        except (TypeError, ValueError):
            pass
        if not bad.any():
            bad = present & cells.map(lambda v: isinstance(v, (str, bytes))).to_numpy(dtype=bool)
        if not bad.any():
            bad = present
    row = int(np.argmax(bad))
    raise ValueError(
        f"{where}: column {column!r} is not numeric ({dtype}): {series.iloc[row]!r} ({where.row(row)})"
    )


def _arrow_field(values, column, where):
    """A pyarrow field column as one float64 array (NaN for nulls)."""
    pieces = _arrow_field_pieces(values, column, where)
    return pieces[0] if len(pieces) == 1 else np.concatenate(pieces)


def _arrow_field_pieces(values, column, where):
    """A pyarrow field column as float64 arrays, one per chunk: the chunks are scattered
    where they belong without first being joined into one more copy of the column."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if isinstance(values, pa.Array):
        values = pa.chunked_array([values])
    t = values.type
    if pa.types.is_dictionary(t):
        t = t.value_type
        values = values.cast(t)
    if any(check(t) for check in (pa.types.is_integer, pa.types.is_floating, pa.types.is_boolean,
                                  pa.types.is_decimal, pa.types.is_null)):
        values = pc.cast(values, pa.float64(), safe=False)
        return [c.to_numpy(zero_copy_only=False) for c in values.chunks] or [np.zeros(0)]
    valid = np.flatnonzero(pc.is_valid(values).to_numpy(zero_copy_only=False))
    if valid.size == 0:
        return [np.full(len(values), np.nan)]
    row = int(valid[0])
    raise ValueError(
        f"{where}: column {column!r} is not numeric ({t}): {values[row].as_py()!r} ({where.row(row)})"
    )


# ---------------------------------------------------------------------------------------
# Files


def _files(name, path, suffixes, kind):
    """(the path, its files): the file itself, or a directory's files with a suffix in
    `suffixes`, sorted by name (files starting with "." or "_" are skipped)."""
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"{name} argument 'path' must be a str or path, not {type(path).__name__}")
    root = pathlib.Path(path).expanduser()
    if root.is_file():
        return root, [root]
    if not root.exists():
        raise FileNotFoundError(2, f"{name}: no such file or directory", str(root))
    files = sorted(
        p for p in root.iterdir()
        if p.is_file() and p.name.lower().endswith(suffixes) and not p.name.startswith((".", "_"))
    )
    if not files:
        raise FileNotFoundError(
            2, f"{name}: no {kind} files ({', '.join('*' + s for s in suffixes)}) in the directory", str(root)
        )
    return root, files


def _stem(file):
    """A file's name without its data suffixes: "close" for close.csv.gz or close.parquet."""
    lower = file.name.lower()
    for suffix in sorted(PARQUET_SUFFIXES + CSV_SUFFIXES, key=len, reverse=True):
        if lower.endswith(suffix):
            return file.name[: -len(suffix)]
    return file.stem


def _layout(name, root, files, schemas, date, symbol):
    """"long" when every file has both the date and the symbol column, "wide" when none
    does; a mix is refused."""
    long = [date in columns and symbol in columns for columns, *_ in schemas]
    if all(long):
        return "long"
    if not any(long):
        return "wide"
    a = files[long.index(True)]
    b = files[long.index(False)]
    raise ValueError(
        f"{name}: '{root}' mixes layouts: '{a.name}' is long (it has columns {date!r} and {symbol!r}) "
        f"but '{b.name}' is wide (it does not)"
    )


def _long_request(name, files, schemas, date, symbol, fields, industry):
    """The columns to read from every long file: date, symbol, the fields, the industry
    column. With fields=None every file must hold the same field columns."""
    roles = _key_roles(name, date, symbol, industry)
    first_columns, first_index = schemas[0][:2]
    available = [c for c in first_columns if c not in first_index or c in roles]
    available = [c for c in available if c != ""]
    chosen = _field_list(name, fields, available, roles)
    wanted = [date, symbol] + chosen + ([industry] if isinstance(industry, str) else [])
    for file, (columns, index_columns, *_) in zip(files, schemas):
        for c in wanted:
            count = columns.count(c)
            if count == 0:
                raise ValueError(f"{name}: '{file}' has no column {c!r} (columns: {_listing(columns)})")
            if count > 1:
                raise ValueError(f"{name}: '{file}' has {count} columns named {c!r}")
        if fields is None:
            extra = [c for c in columns if c not in roles and c not in index_columns and c != "" and c not in chosen]
            if extra:
                raise ValueError(
                    f"{name}: '{file}' has the column {extra[0]!r} that '{files[0].name}' lacks; "
                    f"pass fields=[...] to choose the columns"
                )
    return wanted, chosen


def _wide_files(name, root, files, fields):
    """{field: file} of a wide layout: one file per field, named by its stem."""
    by_field = {_stem(file): file for file in files}
    if fields is None:
        return {f: p for f, p in by_field.items()}
    chosen = [fields] if isinstance(fields, str) else list(fields)
    if not chosen:
        raise ValueError(f"{name} argument 'fields' is empty")
    out = {}
    for f in chosen:
        if f not in by_field:
            raise ValueError(
                f"{name}: '{root}' has no file for the field {f!r} (wide layout, one file per "
                f"field; fields: {_listing(list(by_field))})"
            )
        if f in out:
            raise ValueError(f"{name} argument 'fields' names {f!r} twice")
        out[f] = by_field[f]
    return out


def _wide_industry(name, root, symbol, industry):
    if isinstance(industry, str):
        raise ValueError(
            f"{name}: 'industry' names a column, which only the long layout has, but '{root}' is "
            f"wide (it has no column {symbol!r}); pass a mapping of symbol to industry instead"
        )
    return None if industry is None else _industry_mapping(name, industry)


def _wide_date_column(name, file, columns, index_columns, date, symbol):
    """The date column of a wide file: `date` when present, else its stored index."""
    if date in columns:
        return date
    stored = [c for c in index_columns if c in columns]
    if len(stored) == 1:
        return stored[0]
    raise ValueError(
        f"{name}: '{file}' has no column {date!r} nor a stored index to take the dates from "
        f"(read as the wide layout since it has no column {symbol!r}; columns: {_listing(columns)})"
    )


def _wide_panel(where, date_values, date_column, symbols, values):
    """One field's panel from a wide table: dates ascending, symbols in string order."""
    codes, days = _date_codes(date_values, date_column, where)
    if len(days) < len(codes):
        counts = np.bincount(codes, minlength=len(days))
        first, second = np.flatnonzero(codes == codes[np.argmax(counts[codes] > 1)])[:2]
        raise ValueError(
            f"{where}: the date {_day_text(days[codes[first]])} appears twice ({where.row(first)} "
            f"and {where.row(second)})"
        )
    names = [str(s) for s in symbols]
    order = sorted(range(len(names)), key=names.__getitem__)
    ordered = [names[i] for i in order]
    if ordered and ordered[0] == "":
        raise ValueError(f"{where}: a column besides the dates has no name, so no symbol")
    for a, b in zip(ordered, ordered[1:]):
        if a == b:
            raise ValueError(f"{where}: two columns are named {a!r}")
    grid = np.empty((len(days), len(names)), dtype=np.float64)
    for j, i in enumerate(order):
        grid[codes, j] = values[i]
    return {"dates": yyyymmdd(date_index(days)), "symbols": ordered, "data": grid}


def _parquet_columns(name, pq, file):
    """(column names, pandas index columns) from a Parquet file's footer."""
    try:
        schema = pq.read_schema(file)
    except (OSError, ValueError) as error:
        raise ValueError(f"{name}: cannot read '{file}' as Parquet: {error}") from None
    index = []
    meta = schema.pandas_metadata
    if meta:
        index = [c for c in meta.get("index_columns", []) if isinstance(c, str)]
    return list(schema.names), index, schema


def _is_text_field(schema, column):
    import pyarrow as pa

    t = schema.field(column).type
    return pa.types.is_string(t) or pa.types.is_large_string(t)


def _read_parquet_file(name, pq, file, columns, dictionaries=()):
    try:
        return pq.read_table(file, columns=columns, use_pandas_metadata=False,
                             read_dictionary=list(dictionaries) or None)
    except (OSError, ValueError) as error:
        raise ValueError(f"{name}: cannot read '{file}' as Parquet: {error}") from None


def _csv_header(name, file):
    """A CSV file's header cells as written (pandas would rename repeated names)."""
    try:
        head = pd.read_csv(file, header=None, nrows=1, dtype=str, keep_default_na=False)
    except pd.errors.EmptyDataError:
        raise ValueError(f"{name}: '{file}' is empty") from None
    except (pd.errors.ParserError, UnicodeDecodeError, ValueError) as error:
        raise ValueError(f"{name}: cannot read '{file}' as CSV: {error}") from None
    columns = [str(c) for c in head.iloc[0]] if len(head) else []
    seen = set()
    for c in columns:
        if c in seen and c != "":
            raise ValueError(f"{name}: '{file}' has two columns named {c!r}")
        seen.add(c)
    return columns


def _read_csv_file(name, file, **options):
    # A row longer than the header would otherwise make pandas take the first column for
    # an index and shift every other one.
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", pd.errors.ParserWarning)
            return pd.read_csv(file, index_col=False, **options)
    except (pd.errors.ParserError, pd.errors.ParserWarning, pd.errors.EmptyDataError, UnicodeDecodeError,
            ValueError) as error:
        raise ValueError(f"{name}: cannot read '{file}' as CSV: {error}") from None
