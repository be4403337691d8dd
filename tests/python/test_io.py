"""Market.from_long, read_parquet, read_csv and from_duckdb against pandas' own pivots."""

import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import korva

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
duckdb = pytest.importorskip("duckdb")

FIELDS = ["close", "volume"]


def long_frame(seed=3, dates=7, symbols=("MSFT", "AAA", "b", "BRK.B", "0700"), keep=0.7):
    """A long frame with gaps, NaN cells, rows in random order and one sector per symbol."""
    rng = np.random.default_rng(seed)
    days = pd.bdate_range("2023-12-27", periods=dates)
    grid = pd.MultiIndex.from_product([days, list(symbols)], names=["date", "symbol"]).to_frame(index=False)
    frame = grid[rng.random(len(grid)) < keep].sample(frac=1.0, random_state=seed).reset_index(drop=True)
    frame["close"] = rng.normal(100.0, 5.0, len(frame)).round(2)
    frame.loc[rng.random(len(frame)) < 0.15, "close"] = np.nan
    frame["volume"] = rng.integers(0, 10_000, len(frame))
    frame["sector"] = frame["symbol"].map(lambda s: "Tech" if s in ("MSFT", "0700") else "Other")
    return frame


def pivoted(frame, field, date="date", symbol="symbol"):
    """The panel pandas makes of one field: dates and symbols (as text) sorted."""
    table = frame.assign(**{symbol: frame[symbol].astype(str)}).pivot(index=date, columns=symbol, values=field)
    table.index = pd.DatetimeIndex(pd.to_datetime(table.index))
    return table.sort_index().sort_index(axis=1).astype(np.float64)


def assert_panel(got, want):
    assert isinstance(got.index, pd.DatetimeIndex)
    assert list(got.index) == list(want.index)
    assert [str(c) for c in got.columns] == [str(c) for c in want.columns]
    assert got.to_numpy().dtype == np.float64
    np.testing.assert_array_equal(got.to_numpy(), want.to_numpy(dtype=np.float64))


def assert_market(market, frame, fields=FIELDS):
    assert market.names == fields
    for f in fields:
        assert_panel(market[f], pivoted(frame, f))


# ---------------------------------------------------------------------------------------
# from_long


def _yyyymmdd(s):
    return s.dt.strftime("%Y%m%d").astype(int)


DATE_FORMS = {
    "datetime64": lambda s: s,
    "iso text": lambda s: s.dt.strftime("%Y-%m-%d"),
    "compact text": lambda s: s.dt.strftime("%Y%m%d"),
    "yyyymmdd int": _yyyymmdd,
    "yyyymmdd float": lambda s: _yyyymmdd(s).astype(float),
    "date objects": lambda s: pd.Series([d.date() for d in s], dtype=object),
    "with time and zone": lambda s: (s + pd.Timedelta(hours=23, minutes=30)).dt.tz_localize("America/New_York"),
    "nanosecond-free unit": lambda s: s.astype("datetime64[s]"),
    "pyarrow date32": lambda s: s.astype(pd.ArrowDtype(pa.date32())),
}


@pytest.mark.parametrize("form", DATE_FORMS)
def test_from_long_reads_every_date_form(form):
    frame = long_frame()
    given = frame.assign(date=DATE_FORMS[form](frame["date"]))
    assert_market(korva.Market.from_long(given, fields=FIELDS), frame)


SYMBOL_FORMS = {
    "object": lambda s: s.astype(object),
    "str": lambda s: s.astype("str"),
    "categorical with unused": lambda s: pd.Categorical(s, categories=sorted(set(s)) + ["UNUSED"]),
    "pyarrow string": lambda s: s.astype(pd.ArrowDtype(pa.string())),
}


@pytest.mark.parametrize("form", SYMBOL_FORMS)
def test_from_long_reads_every_symbol_form(form):
    frame = long_frame()
    market = korva.Market.from_long(frame.assign(symbol=SYMBOL_FORMS[form](frame["symbol"])), fields=FIELDS)
    assert_market(market, frame)
    assert market.symbols == ["0700", "AAA", "BRK.B", "MSFT", "b"]  # code-point order


def test_from_long_sorted_complete_grid_and_shuffled_rows_agree():
    frame = long_frame(keep=1.0)
    ordered = frame.sort_values(["date", "symbol"]).reset_index(drop=True)
    assert_market(korva.Market.from_long(ordered, fields=FIELDS), frame)
    assert_market(korva.Market.from_long(frame, fields=FIELDS), frame)


def test_from_long_larger_random_frames_match_pivot():
    for seed in range(4):
        frame = long_frame(seed=seed, dates=60, symbols=[f"S{i}" for i in range(40)], keep=0.5)
        assert_market(korva.Market.from_long(frame, fields=FIELDS), frame)


def test_from_long_yyyymmdd_over_centuries_in_any_order():
    frame = pd.DataFrame({
        "date": [20240102, 18500301, 19991231, 18500301, 20240102],
        "symbol": ["A", "A", "B", "B", "B"],
        "close": [1.0, 2.0, 3.0, 4.0, 5.0],
    })
    got = korva.Market.from_long(frame)["close"]
    dated = frame.assign(date=pd.to_datetime(frame["date"].astype(str)))
    want = dated.pivot(index="date", columns="symbol", values="close")
    assert_panel(got, want)


def test_from_long_fields_default_to_every_other_column():
    frame = long_frame()
    frame["open"] = frame["close"] - 1.0
    market = korva.Market.from_long(frame, industry="sector")
    assert market.names == ["close", "volume", "open"]
    assert_market(market, frame, ["close", "volume", "open"])
    only = korva.Market.from_long(frame, fields=["open"], industry="sector")
    assert only.names == ["open"]
    assert korva.Market.from_long(frame, fields="close", industry="sector").names == ["close"]


def test_from_long_missing_cells_of_every_kind_are_nan():
    frame = pd.DataFrame({
        "date": [20240102, 20240102, 20240103, 20240103],
        "symbol": ["A", "B", "A", "B"],
        "nullable_int": pd.array([1, None, 3, 4], dtype="Int64"),
        "nullable_float": pd.array([1.5, 2.5, None, 4.5], dtype="Float64"),
        "objects": pd.Series([1, None, 2.5, pd.NA], dtype=object),
        "flags": [True, False, True, True],
        "empty": pd.Series([None] * 4, dtype=object),
    })
    market = korva.Market.from_long(frame)
    nan = np.nan
    expected = {
        "nullable_int": [[1, nan], [3, 4]],
        "nullable_float": [[1.5, 2.5], [nan, 4.5]],
        "objects": [[1, nan], [2.5, nan]],
        "flags": [[1, 0], [1, 1]],
        "empty": [[nan, nan], [nan, nan]],
    }
    for name, cells in expected.items():
        np.testing.assert_array_equal(market[name].to_numpy(), np.array(cells, dtype=float), err_msg=name)


def test_from_long_takes_date_and_symbol_from_index_levels():
    frame = long_frame()
    indexed = frame.set_index(["date", "symbol"])
    assert_market(korva.Market.from_long(indexed, fields=FIELDS), frame)


def test_from_long_integer_symbols_become_text():
    frame = long_frame(symbols=(10001, 9999, 12))
    market = korva.Market.from_long(frame, fields=FIELDS, industry={10001: "Tech", "9999": "Other"})
    assert market.symbols == ["10001", "12", "9999"]
    assert dict(market.industry) == {"10001": "Tech", "9999": "Other"}
    assert_market(market, frame)


def test_from_long_industry_as_column_or_mapping():
    frame = long_frame()
    expected = frame.drop_duplicates("symbol").set_index("symbol")["sector"].to_dict()
    by_column = korva.Market.from_long(frame, fields=FIELDS, industry="sector")
    assert dict(by_column.industry) == expected
    by_series = korva.Market.from_long(frame, fields=FIELDS, industry=pd.Series(expected))
    assert dict(by_series.industry) == expected
    # Empty sector cells are skipped, not a second industry.
    holes = frame.assign(sector=frame["sector"].where(frame.index % 3 != 0))
    assert dict(korva.Market.from_long(holes, fields=FIELDS, industry="sector").industry) == {
        s: expected[s] for s in holes.dropna(subset="sector")["symbol"]
    }


def test_from_long_reads_a_pyarrow_table():
    frame = long_frame()
    table = pa.Table.from_pandas(frame, preserve_index=False)
    assert_market(korva.Market.from_long(table, fields=FIELDS), frame)


def test_from_long_empty_frame_gives_empty_panels():
    market = korva.Market.from_long(long_frame().iloc[:0], fields=FIELDS)
    assert market.names == FIELDS and len(market.dates) == 0 and market.symbols == []


# ---------------------------------------------------------------------------------------
# Parquet


def write_long_parquet(frame, path, **types):
    """A long Parquet file written by pyarrow, with the column types given."""
    table = pa.Table.from_pandas(frame, preserve_index=False)
    for name, arrow_type in types.items():
        table = table.set_column(table.schema.get_field_index(name), name, table.column(name).cast(arrow_type))
    pq.write_table(table, path)
    return path


@pytest.mark.parametrize("types", [
    {},
    {"date": pa.date32(), "symbol": pa.dictionary(pa.int32(), pa.string())},
    {"date": pa.timestamp("ms", tz="UTC"), "volume": pa.decimal128(22, 2)},
    {"date": pa.int32(), "symbol": pa.large_string(), "close": pa.float32()},
], ids=["pandas-like", "date32+dictionary", "timestamp+decimal", "yyyymmdd+float32"])
def test_read_parquet_long_file(tmp_path, types):
    frame = long_frame()
    given = frame.assign(date=_yyyymmdd(frame["date"])) if types.get("date") == pa.int32() else frame
    path = write_long_parquet(given, tmp_path / "prices.parquet", **types)
    market = korva.Market.read_parquet(path, fields=FIELDS, industry="sector")
    expected = frame.assign(close=frame["close"].astype(np.float32)) if "close" in types else frame
    assert_market(market, expected)
    assert dict(market.industry) == frame.drop_duplicates("symbol").set_index("symbol")["sector"].to_dict()


@pytest.mark.parametrize("keep", [1.0, 0.6], ids=["complete grid", "gaps"])
def test_read_parquet_sorted_file_in_many_row_groups(tmp_path, keep):
    frame = long_frame(dates=40, keep=keep).sort_values(["date", "symbol"])
    path = tmp_path / "prices.parquet"
    pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), path, row_group_size=7)
    assert pq.ParquetFile(path).num_row_groups > 10
    assert_market(korva.Market.read_parquet(path, fields=FIELDS), frame)


def test_read_parquet_directory_of_long_files_is_concatenated(tmp_path):
    frame = long_frame(dates=30, keep=0.8)
    for year, part in frame.groupby(frame["date"].dt.year):
        write_long_parquet(part, tmp_path / f"{year}.parquet")
    assert len(list(tmp_path.iterdir())) == 2
    (tmp_path / "_SUCCESS").write_text("")
    (tmp_path / "notes.txt").write_text("not data")
    assert_market(korva.Market.read_parquet(tmp_path, fields=FIELDS), frame)
    assert_market(korva.Market.read_parquet(str(tmp_path), industry="sector"), frame)


def test_read_parquet_directory_default_fields_are_the_shared_columns(tmp_path):
    frame = long_frame(dates=30).drop(columns="sector")
    for year, part in frame.groupby(frame["date"].dt.year):
        write_long_parquet(part, tmp_path / f"{year}.parquet")
    assert_market(korva.Market.read_parquet(tmp_path), frame)


def test_read_parquet_reads_only_the_columns_asked_for(tmp_path, monkeypatch):
    frame = long_frame()
    frame["comment"] = "not a number"  # would be refused as a field
    frame["open"] = frame["close"]
    path = write_long_parquet(frame, tmp_path / "prices.parquet")
    asked = []
    real = pq.read_table

    def recording(source, *args, columns=None, **kwargs):
        asked.append(list(columns) if columns is not None else None)
        return real(source, *args, columns=columns, **kwargs)

    monkeypatch.setattr(pq, "read_table", recording)
    market = korva.Market.read_parquet(path, fields=["close"], industry="sector")
    assert market.names == ["close"]
    assert asked == [["date", "symbol", "close", "sector"]]
    assert_panel(market["close"], pivoted(frame, "close"))


def write_wide(frame, directory, fields, how):
    directory.mkdir(exist_ok=True)
    for f in fields:
        table = pivoted(frame, f)
        if how == "named index":
            table.rename_axis("date").to_parquet(directory / f"{f}.parquet")
        elif how == "unnamed index":
            table.rename_axis(None).rename_axis(None, axis=1).to_parquet(directory / f"{f}.parquet")
        elif how == "date column":
            flat = table.reset_index().rename(columns={"index": "date"})
            flat = flat.sample(frac=1.0, random_state=1)  # rows in any order
            pq.write_table(pa.Table.from_pandas(flat, preserve_index=False), directory / f"{f}.parquet")
        elif how == "csv":
            table.rename_axis("date").to_csv(directory / f"{f}.csv")
        elif how == "csv unnamed index":
            table.rename_axis(None).rename_axis(None, axis=1).to_csv(directory / f"{f}.csv")
    return directory


@pytest.mark.parametrize("how", ["named index", "unnamed index", "date column"])
def test_read_parquet_wide_directory(tmp_path, how):
    frame = long_frame()
    directory = write_wide(frame, tmp_path / "wide", FIELDS, how)
    market = korva.Market.read_parquet(directory, industry={"MSFT": "Tech"})
    assert_market(market, frame)
    assert dict(market.industry) == {"MSFT": "Tech"}


def test_read_parquet_wide_files_keep_their_own_dates_and_symbols(tmp_path):
    frame = long_frame()
    close = frame[frame["symbol"] != "MSFT"]
    volume = frame[frame["date"] > frame["date"].min()]
    (tmp_path / "wide").mkdir()
    pivoted(close, "close").to_parquet(tmp_path / "wide" / "close.parquet")
    pivoted(volume, "volume").to_parquet(tmp_path / "wide" / "volume.parquet")
    market = korva.Market.read_parquet(tmp_path / "wide")
    assert_panel(market["close"], pivoted(close, "close"))
    assert_panel(market["volume"], pivoted(volume, "volume"))


def test_read_parquet_wide_opens_only_the_chosen_files(tmp_path, monkeypatch):
    frame = long_frame()
    directory = write_wide(frame, tmp_path / "wide", FIELDS, "named index")
    opened = []
    real = pq.read_table
    monkeypatch.setattr(pq, "read_table", lambda source, **kw: opened.append(source.name) or real(source, **kw))
    market = korva.Market.read_parquet(directory, fields=["volume"])
    assert market.names == ["volume"] and opened == ["volume.parquet"]
    assert_panel(market["volume"], pivoted(frame, "volume"))


# ---------------------------------------------------------------------------------------
# CSV


def test_read_csv_long_file_keeps_symbols_as_written(tmp_path):
    frame = long_frame(symbols=("0700", "NA", "null", "AAA"))
    path = tmp_path / "prices.csv"
    frame.assign(date=frame["date"].dt.strftime("%Y-%m-%d")).to_csv(path, index=False)
    market = korva.Market.read_csv(path, industry="sector")
    assert market.symbols == ["0700", "AAA", "NA", "null"]
    assert_market(market, frame)


def test_read_csv_skips_a_saved_index_and_unasked_columns(tmp_path):
    frame = long_frame()
    frame["comment"] = "text"
    path = tmp_path / "prices.csv"
    frame.assign(date=_yyyymmdd(frame["date"])).to_csv(path)  # writes the RangeIndex first
    assert_market(korva.Market.read_csv(path, fields=FIELDS), frame)


@pytest.mark.parametrize("how", ["csv", "csv unnamed index"])
def test_read_csv_wide_directory(tmp_path, how):
    frame = long_frame()
    assert_market(korva.Market.read_csv(write_wide(frame, tmp_path / "wide", FIELDS, how)), frame)


def test_read_csv_compressed_wide_files_are_named_by_their_stem(tmp_path):
    frame = long_frame()
    directory = tmp_path / "wide"
    directory.mkdir()
    for f in FIELDS:
        pivoted(frame, f).rename_axis("date").to_csv(directory / f"{f}.csv.gz")
    assert_market(korva.Market.read_csv(directory), frame)


def test_read_csv_directory_of_long_files(tmp_path):
    frame = long_frame(dates=30)
    for year, part in frame.groupby(frame["date"].dt.year):
        part.to_csv(tmp_path / f"{year}.csv", index=False)
    assert_market(korva.Market.read_csv(tmp_path, fields=FIELDS), frame)


# ---------------------------------------------------------------------------------------
# DuckDB


@pytest.fixture
def database(tmp_path):
    """A DuckDB file with a prices table: DATE, VARCHAR, DOUBLE with NULLs, DECIMAL."""
    frame = long_frame()
    path = tmp_path / "market.duckdb"
    con = duckdb.connect(str(path))
    con.register("frame", frame)
    con.execute(
        "CREATE TABLE prices AS SELECT CAST(date AS DATE) AS day, symbol AS ticker, close, "
        "CAST(volume AS DECIMAL(18, 2)) AS volume, sector FROM frame"
    )
    con.close()
    return path, frame


def test_from_duckdb_database_file(database):
    path, frame = database
    market = korva.Market.from_duckdb("SELECT * FROM prices", con=path, date="day", symbol="ticker",
                                      industry="sector")
    assert_market(market, frame)
    assert dict(market.industry) == frame.drop_duplicates("symbol").set_index("symbol")["sector"].to_dict()
    # Opened read-only and closed: a writer can open the file again in this process.
    duckdb.connect(str(path)).close()


@pytest.mark.parametrize("date_sql", [
    "day", "CAST(day AS TIMESTAMP)", "strftime(day, '%Y-%m-%d')",
    "CAST(strftime(day, '%Y%m%d') AS INTEGER)",
])
def test_from_duckdb_connection_and_date_types(database, date_sql):
    path, frame = database
    con = duckdb.connect(str(path), read_only=True)
    query = f"SELECT {date_sql} AS date, ticker AS symbol, close, volume FROM prices"
    assert_market(korva.Market.from_duckdb(query, con=con), frame)
    assert con.execute("SELECT count(*) FROM prices").fetchone()[0] == len(frame)  # still open
    con.close()


def test_from_duckdb_in_memory_reads_files(tmp_path):
    frame = long_frame()
    path = write_long_parquet(frame, tmp_path / "prices.parquet")
    market = korva.Market.from_duckdb(f"SELECT date, symbol, close, volume FROM '{path}' WHERE close > 0")
    assert_market(market, frame[frame["close"] > 0])


def test_from_duckdb_without_pyarrow_uses_pandas(database, monkeypatch):
    path, frame = database
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    query = "SELECT day AS date, ticker AS symbol, close, volume FROM prices"
    assert_market(korva.Market.from_duckdb(query, con=str(path)), frame)


# ---------------------------------------------------------------------------------------
# Optional packages


@pytest.mark.parametrize("package,load", [
    ("pyarrow", lambda tmp: korva.Market.read_parquet(tmp)),
    ("duckdb", lambda tmp: korva.Market.from_duckdb("SELECT 1")),
])
def test_missing_optional_package_names_the_extra(tmp_path, monkeypatch, package, load):
    monkeypatch.setitem(sys.modules, package, None)
    with pytest.raises(ImportError, match=rf"'{package}'.*pip install korva\[io\]"):
        load(tmp_path)


def test_import_korva_does_not_import_the_optional_packages():
    code = "import sys, korva; print(sorted(m for m in ('pyarrow', 'duckdb', 'korva._io') if m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


# ---------------------------------------------------------------------------------------
# Refusals


def _frame(**changes):
    frame = pd.DataFrame({
        "date": ["2024-01-02", "2024-01-02", "2024-01-03", "2024-01-03"],
        "symbol": ["AAA", "BBB", "AAA", "BBB"],
        "close": [1.0, 2.0, 3.0, 4.0],
        "sector": ["Tech", "Energy", "Tech", "Energy"],
    })
    return frame.assign(**changes)


def _long_call(options=None, **changes):
    """from_long of the small frame with columns changed; `options` are its arguments."""
    options = {"fields": ["close"], **(options or {})}
    return lambda tmp: korva.Market.from_long(_frame(**changes), **options)


def _parquet(name, frame=None, **options):
    def run(tmp):
        write_long_parquet(_frame() if frame is None else frame, tmp / name)
        return korva.Market.read_parquet(tmp / name, **options)
    return run


def _directory(files, reader="read_parquet", **options):
    """Files {name: frame, or bytes to write as they are} in a directory, then read it."""
    def run(tmp):
        folder = tmp / "data"
        folder.mkdir()
        for name, content in files.items():
            if isinstance(content, bytes):
                (folder / name).write_bytes(content)
            elif name.endswith(".csv"):
                content.to_csv(folder / name, index=False)
            else:
                pq.write_table(pa.Table.from_pandas(content, preserve_index=False), folder / name)
        return getattr(korva.Market, reader)(folder, **options)
    return run


def _garbage_database(tmp):
    (tmp / "x.duckdb").write_bytes(b"garbage" * 1000)
    return korva.Market.from_duckdb("SELECT 1", con=tmp / "x.duckdb")


WIDE = pd.DataFrame({"date": ["2024-01-02", "2024-01-03"], "AAA": [1.0, 2.0]})

REFUSALS = {
    # from_long
    "not a frame": (lambda tmp: korva.Market.from_long({"date": []}), TypeError, "must be a pandas DataFrame"),
    "column name not str": (_long_call({"date": 0}), TypeError, "'date' must be a column name"),
    "unknown field": (_long_call({"fields": ["open"]}), ValueError, "no column 'open' (columns: 'date', 'symbol'"),
    "unknown date column": (_long_call({"date": "day"}), ValueError, "no column 'day'"),
    "field names a key": (_long_call({"fields": ["close", "symbol"]}), ValueError, "'symbol', the symbol column"),
    "field twice": (_long_call({"fields": ["close", "close"]}), ValueError, "names 'close' twice"),
    "no fields": (_long_call({"fields": []}), ValueError, "'fields' is empty"),
    "duplicate pair": (_long_call(symbol=["AAA", "BBB", "BBB", "BBB"]), ValueError,
                       "two rows for date 2024-01-03 and symbol 'BBB' (row 2 and row 3)"),
    "unparsable text date": (_long_call(date=["2024-01-02", "2024-01-02", "2024-13-45", "soon"]), ValueError,
                             "column 'date': '2024-13-45' is not a date (row 2)"),
    "impossible yyyymmdd": (_long_call(date=[20240102, 20240102, 20240230, 20240103]), ValueError,
                            "20240230 is not a date (row 2; numbers are read as YYYYMMDD)"),
    "fractional date": (_long_call(date=[20240102.5, 1.0, 2.0, 3.0]), ValueError, "20240102.5 is not a date"),
    "boolean dates": (_long_call(date=[True, False, True, False]), ValueError, "holds booleans"),
    "missing date": (_long_call(date=["2024-01-02", None, "2024-01-03", "2024-01-03"]), ValueError,
                     "column 'date': missing date (row 1)"),
    "missing symbol": (_long_call(symbol=["AAA", "BBB", None, "BBB"]), ValueError, "missing symbol (row 2)"),
    "float symbols": (_long_call(symbol=[1.0, 2.0, 1.0, 2.0]), ValueError, "symbols must be strings or integers"),
    "symbol as text and number": (_long_call(symbol=["1", 1, "1", 1]), ValueError, "both as text and as a number"),
    "text field": (_long_call(close=pd.Series(["1.5", "x", None, "2"], dtype=object)), ValueError,
                   "column 'close' is not numeric (object): 'x' (row 1)"),
    "text among numbers": (_long_call(close=pd.Series([1.5, 2.0, None, "n/a"], dtype=object)), ValueError,
                           "column 'close' is not numeric (object): 'n/a' (row 3)"),
    "str column": (_long_call(close=pd.Series(["1", "2", "3", "4"], dtype="str")), ValueError,
                   "column 'close' is not numeric (str): '1' (row 0)"),
    "date field": (_long_call(close=pd.to_datetime(["2024-01-01"] * 4)), ValueError, "column 'close' is not numeric"),
    "two industries": (_long_call({"industry": "sector"}, sector=["Tech", "Energy", "Retail", "Energy"]), ValueError,
                       "symbol 'AAA' has two industries in column 'sector': 'Tech' (row 0) and 'Retail' (row 2)"),
    "industry is the date": (_long_call({"industry": "date"}), ValueError,
                             "industry column 'date' is also the date column"),
    "industry wrong type": (_long_call({"industry": 3}), TypeError, "'industry' must be a column name"),
    "date is symbol": (_long_call({"symbol": "date"}), ValueError, "name the same column"),
    # read_parquet
    "no such path": (lambda tmp: korva.Market.read_parquet(tmp / "nope.parquet"), FileNotFoundError, "nope.parquet"),
    "empty directory": (_directory({}), FileNotFoundError, "no Parquet files"),
    "path not a path": (lambda tmp: korva.Market.read_parquet(3), TypeError, "'path' must be a str or path"),
    "not parquet": (_directory({"prices.parquet": b"PAR1 but not really"}), ValueError,
                    "cannot read '"),
    "parquet unknown field": (_parquet("p.parquet", fields=["open"]), ValueError, "p.parquet' has no column 'open'"),
    "parquet text field": (_parquet("p.parquet", fields=["sector"]), ValueError,
                           "p.parquet': column 'sector' is not numeric"),
    "parquet bad date": (_parquet("p.parquet", _frame(date=["2024-01-02", "x", "2024-01-03", "2024-01-03"])),
                         ValueError, "p.parquet': column 'date': 'x' is not a date (row 1)"),
    "mixed layouts": (_directory({"a.parquet": _frame(), "b.parquet": WIDE}), ValueError,
                      "mixes layouts: 'a.parquet' is long"),
    "long files differ": (_directory({"a.parquet": _frame(), "b.parquet": _frame(open=1.0)}), ValueError,
                          "b.parquet' has the column 'open' that 'a.parquet' lacks"),
    "long file lacks field": (_directory({"a.parquet": _frame(open=1.0), "b.parquet": _frame()}, fields=["open"]),
                              ValueError, "b.parquet' has no column 'open'"),
    "duplicate across files": (_directory({"a.parquet": _frame(), "b.parquet": _frame().iloc[3:]}, fields=["close"]),
                               ValueError, "a.parquet', row 3 and file '"),
    "wide unknown field": (_directory({"close.parquet": WIDE}, fields=["open"]), ValueError,
                           "no file for the field 'open'"),
    "wide without dates": (_directory({"close.parquet": WIDE.drop(columns="date")}), ValueError,
                           "close.parquet' has no column 'date' nor a stored index"),
    "wide date twice": (_directory({"close.parquet": WIDE.assign(date="2024-01-02")}), ValueError,
                        "close.parquet': the date 2024-01-02 appears twice (row 0 and row 1)"),
    "wide text cells": (_directory({"close.parquet": WIDE.assign(AAA=["1", "x"])}), ValueError,
                        "close.parquet': column 'AAA' is not numeric"),
    "wide industry column": (_directory({"close.parquet": WIDE}, industry="sector"), ValueError,
                             "only the long layout has"),
    # read_csv
    "csv no such path": (lambda tmp: korva.Market.read_csv(tmp / "nope.csv"), FileNotFoundError, "nope.csv"),
    "csv empty directory": (_directory({}, "read_csv"), FileNotFoundError, "no CSV files"),
    "csv header twice": (_directory({"p.csv": b"date,symbol,close,close\n20240102,A,1,2\n"}, "read_csv"),
                         ValueError, "p.csv' has two columns named 'close'"),
    "csv row longer than header": (_directory({"close.csv": b"date,AAA\n20240102,1,2\n20240103,3,4\n"}, "read_csv"),
                                   ValueError, "cannot read '"),
    "csv empty file": (_directory({"p.csv": b""}, "read_csv"), ValueError, "p.csv' is empty"),
    "csv text field": (_directory({"p.csv": _frame(close=["1", "x", "2", "3"])}, "read_csv", fields=["close"]),
                       ValueError, "p.csv': column 'close' is not numeric"),
    "csv missing symbol": (_directory({"p.csv": b"date,symbol,close\n20240102,,1\n"}, "read_csv"),
                           ValueError, "p.csv': column 'symbol': missing symbol (row 0)"),
    "csv bad date": (_directory({"p.csv": b"date,symbol,close\n20241302,A,1\n"}, "read_csv"),
                     ValueError, "p.csv': column 'date': 20241302 is not a date"),
    # from_duckdb
    "sql error": (lambda tmp: korva.Market.from_duckdb("SELECT nope FROM range(3)"), ValueError,
                  "DuckDB could not run the query: Binder Error"),
    "query not text": (lambda tmp: korva.Market.from_duckdb(42), TypeError, "'query' must be str"),
    "con wrong type": (lambda tmp: korva.Market.from_duckdb("SELECT 1", con=3.5), TypeError, "'con' must be"),
    "con no such file": (lambda tmp: korva.Market.from_duckdb("SELECT 1", con=tmp / "x.duckdb"), FileNotFoundError,
                         "x.duckdb"),
    "con not a database": (lambda tmp: _garbage_database(tmp), ValueError, "as a DuckDB database"),
    "query result lacks symbol": (
        lambda tmp: korva.Market.from_duckdb("SELECT DATE '2024-01-02' AS date, 1.0 AS close"),
        ValueError, "query result: no column 'symbol'"),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_bad_input_is_refused_clearly(tmp_path, case):
    run, error, fragment = REFUSALS[case]
    with pytest.raises(error) as caught:
        run(tmp_path)
    assert fragment in str(caught.value)
    if case.startswith(("parquet", "wide", "csv")) and case not in ("csv no such path", "csv empty directory"):
        assert str(tmp_path) in str(caught.value)  # names the file


def test_panels_too_big_for_memory_are_refused_before_allocation(monkeypatch):
    import korva._io

    monkeypatch.setattr(korva._io, "_physical_memory", lambda: 100)
    with pytest.raises(MemoryError, match=r"7 dates x 5 symbols x 2 fields would need 0\.0 GB"):
        korva.Market.from_long(long_frame(keep=1.0), fields=FIELDS)


def test_sql_error_message_shows_the_query():
    query = "SELECT date, symbol, close FROM no_such_table"
    with pytest.raises(ValueError) as caught:
        korva.Market.from_duckdb(query)
    assert "no_such_table" in str(caught.value) and f"query: {query}" in str(caught.value)
