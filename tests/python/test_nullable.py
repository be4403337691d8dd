"""pandas' nullable data (pd.NA, None) in both readers of market data.

`korva.Market` takes a missing value in any form (NaN, None, pd.NA) as a missing cell.
`korva.evaluate` and `korva.run_backtest` read each cell by one rule, whatever the
frame's shape: None is missing, anything else goes through float(), and pd.NA, which
float() refuses, raises ValueError("panel cells must be numbers or None").
"""

import importlib.util
import sys

import numpy as np
import pandas as pd
import pytest

import korva
from korva import _market

NAN = float("nan")
CELL_ERROR = "^panel cells must be numbers or None$"
NULLABLE = ["Float64", "Float32", "Int64", "Int8", "UInt32", "boolean"]
if importlib.util.find_spec("pyarrow") is not None:
    NULLABLE += ["double[pyarrow]", "int64[pyarrow]", "bool[pyarrow]"]


def boolean(dtype):
    return dtype.startswith("bool")


def column(values, dtype):
    """`values` (None where missing) as a pandas array of `dtype`."""
    if boolean(dtype):
        values = [None if v is None else v > 0 for v in values]
    return pd.array(values, dtype=dtype)


def expected(values, dtype):
    """The floats a column of `values` stands for, NaN where missing: plain Python."""
    if boolean(dtype):
        return [NAN if v is None else float(v > 0) for v in values]
    return [NAN if v is None else float(v) for v in values]


# ---------------------------------------------------------------------------------------
# Market: every form of a missing value is NaN


ROWS = 260
SYMBOLS = ["F64", "I64", "OBJ", "PLAIN", "U32", "F32"]


def prices(rows=ROWS, seed=3):
    """Whole-number prices (exact in every dtype below) with gaps, as float64 with NaN."""
    rng = np.random.default_rng(seed)
    steps = rng.normal(0.0005, 0.02, size=(rows, len(SYMBOLS)))
    close = np.round(100.0 * np.exp(np.cumsum(steps, axis=0)))
    close[rng.random(close.shape) < 0.05] = np.nan
    flags = np.where(rng.random((rows, 2)) < 0.5, 1.0, 0.0)
    flags[rng.random(flags.shape) < 0.1] = np.nan
    return close, flags


def nullable_frames(close, flags, index):
    """The same data with every kind of column korva meets: nullable floats and ints
    with pd.NA, an object column with None, plain float64 with NaN; booleans with pd.NA."""
    def cells(j, source):
        return [None if np.isnan(x) else x for x in source[:, j]]

    def ints(j):
        return [None if v is None else int(v) for v in cells(j, close)]

    close_frame = pd.DataFrame(
        {
            "F64": pd.array(cells(0, close), dtype="Float64"),
            "I64": pd.array(ints(1), dtype="Int64"),
            "OBJ": np.array(cells(2, close), dtype=object),
            "PLAIN": close[:, 3],
            "U32": pd.array(ints(4), dtype="UInt32"),
            "F32": pd.array(cells(5, close), dtype="Float32"),
        },
        index=index,
    )
    flag_frame = pd.DataFrame(
        {
            "F64": pd.array([None if np.isnan(x) else x == 1.0 for x in flags[:, 0]], dtype="boolean"),
            "I64": np.array([pd.NA if np.isnan(x) else x == 1.0 for x in flags[:, 1]], dtype=object),
        },
        index=index,
    )
    return close_frame, flag_frame


@pytest.fixture(scope="module")
def data():
    close, flags = prices()
    index = pd.bdate_range("2022-01-03", periods=ROWS, name="date")
    close_frame, flag_frame = nullable_frames(close, flags, index)
    plain = {
        "close": pd.DataFrame(close, index=index, columns=SYMBOLS),
        "flag": pd.DataFrame(flags, index=index, columns=SYMBOLS[:2]),
    }
    return {"close": close, "flags": flags, "nullable": {"close": close_frame, "flag": flag_frame}, "plain": plain}


def test_market_reads_every_missing_value_as_nan(data):
    market = korva.Market(data["nullable"])
    np.testing.assert_array_equal(market["close"].to_numpy(), data["close"])
    np.testing.assert_array_equal(market["flag"].to_numpy(), data["flags"])
    assert market["close"].columns.tolist() == SYMBOLS


STRATEGIES = [
    "close",
    "mask(rank(pct_change(close, 5)), flag)",
    "sma(close, 20) > ema(close, 10)",
]


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_nullable_market_evaluates_like_the_float_market(data, strategy):
    got = korva.Market(data["nullable"]).evaluate(strategy)
    want = korva.Market(data["plain"]).evaluate(strategy)
    pd.testing.assert_frame_equal(got, want)


def test_nullable_market_backtests_like_the_float_market(data):
    strategy = 'rebalance(normalize_row(is_largest(mask(pct_change(close, 20), flag), 1)), freq="ME")'
    got = korva.Market(data["nullable"]).backtest(strategy, config={"fee_ratio": 0.001})
    want = korva.Market(data["plain"]).backtest(strategy, config={"fee_ratio": 0.001})
    pd.testing.assert_series_equal(got.metrics, want.metrics)
    pd.testing.assert_series_equal(got.equity, want.equity)
    assert np.isfinite(got.metrics["sharpe"])  # the strategy did trade


def python_steps_while_reading(frame):
    """Lines of Python code run (in korva, pandas, anywhere) while a Market reads `frame`."""
    count = 0

    def trace(_frame, event, _arg):
        nonlocal count
        count += event == "line"
        return trace

    sys.settrace(trace)
    try:
        korva.Market({"close": frame})
    finally:
        sys.settrace(None)
    return count


def test_market_reads_nullable_and_object_columns_without_a_loop_over_cells(data):
    # The work of reading a frame is per block and per column: the Python code it runs
    # does not grow with the number of rows.
    def frame(rows):
        close, flags = prices(rows)
        return nullable_frames(close, flags, pd.bdate_range("2000-01-03", periods=rows))[0]

    python_steps_while_reading(frame(ROWS))  # first use: imports and caches
    assert python_steps_while_reading(frame(10 * ROWS)) == python_steps_while_reading(frame(ROWS))
    # ... and object columns of numbers reach the engine as one float64 array.
    cells = _market._prepare_panel("close", data["nullable"]["close"])["data"]
    assert cells.dtype == np.float64
    np.testing.assert_array_equal(cells, data["close"])


MARKET_CELLS = [
    ("Float64 with NA", pd.array([1.5, None, -2.0], dtype="Float64"), [1.5, NAN, -2.0]),
    ("Int16 with NA", pd.array([1, None, 3], dtype="Int16"), [1.0, NAN, 3.0]),
    ("UInt64 with NA", pd.array([None, 7, 3], dtype="UInt64"), [NAN, 7.0, 3.0]),
    ("boolean with NA", pd.array([True, None, False], dtype="boolean"), [1.0, NAN, 0.0]),
    ("object: None, NaN, pd.NA", np.array([None, NAN, pd.NA], dtype=object), [NAN, NAN, NAN]),
    ("object: ints and pd.NA", np.array([1, pd.NA, 2**60], dtype=object), [1.0, NAN, float(2**60)]),
    ("object: bools and None", np.array([True, None, False], dtype=object), [1.0, NAN, 0.0]),
    ("object: NaT among numbers", np.array([1.0, pd.NaT, 2], dtype=object), [1.0, NAN, 2.0]),
]


@pytest.mark.parametrize("values,want", [c[1:] for c in MARKET_CELLS], ids=[c[0] for c in MARKET_CELLS])
@pytest.mark.parametrize("shape", ["alone", "with a text-free object column", "with a float64 column"])
def test_market_missing_cells_in_every_shape(values, want, shape):
    index = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04"])
    columns = {"A": values}
    if shape == "with a text-free object column":
        columns["B"] = np.array([None, 5, 6.5], dtype=object)
    elif shape == "with a float64 column":
        columns["B"] = np.array([NAN, 5.0, 6.5])
    got = korva.Market({"p": pd.DataFrame(columns, index=index)})["p"]
    np.testing.assert_array_equal(got["A"].to_numpy(), want)
    if shape != "alone":
        np.testing.assert_array_equal(got["B"].to_numpy(), [NAN, 5.0, 6.5])


@pytest.mark.parametrize(
    "data",
    [[[1.0, pd.NA], [None, 2]], np.array([[1.0, pd.NA], [None, 2]], dtype=object)],
    ids=["lists", "object array"],
)
def test_market_dict_form_takes_pd_na_as_missing(data):
    market = korva.Market({"p": {"dates": [20240102, 20240103], "symbols": ["A", "B"], "data": data}})
    np.testing.assert_array_equal(market["p"].to_numpy(), [[1.0, NAN], [NAN, 2.0]])


def test_market_still_refuses_text_next_to_nullable_columns():
    frame = pd.DataFrame(
        {"A": pd.array([1.0, None], dtype="Float64"), "B": np.array([2.0, "x"], dtype=object)},
        index=pd.DatetimeIndex(["2024-01-02", "2024-01-03"]),
    )
    with pytest.raises(ValueError, match=r"^panel `p`: the cell in row 1, column 1 must be a number or None, not str$"):
        korva.Market({"p": frame})


# ---------------------------------------------------------------------------------------
# evaluate and run_backtest: pd.NA is refused in every shape


VALUES = [[3, None, 1, 4], [1, 5, None, 9], [2, 6, 5, 3]]  # columns; None where missing
NO_NA = [[3, 2, 1, 4], [1, 5, 2, 9], [2, 6, 5, 3]]
DATES = [20240102, 20240103, 20240104, 20240105]


def frame_of(columns, dtypes, rows=None):
    """A frame whose column j holds columns[j] as dtypes[j]; `rows` keeps the first rows."""
    frame = pd.DataFrame(
        {f"S{j}": column(values, dtype) for j, (values, dtype) in enumerate(zip(columns, dtypes))},
        index=DATES,
    )
    return frame if rows is None else frame.iloc[:rows]


def numpy_cells(columns, dtypes, rows=None):
    cells = np.array([expected(values, dtype) for values, dtype in zip(columns, dtypes)]).T
    return cells if rows is None else cells[:rows]


# (shape, dtypes of the columns given the nullable dtype under test, rows kept)
SHAPES = [
    ("one column", lambda d: [d], None),
    ("two columns", lambda d: [d, d], None),
    ("three columns", lambda d: [d, d, d], None),
    ("next to float64", lambda d: [d, "float64"], None),
    ("next to other nullable dtypes", lambda d: [d, "Int64", "boolean"], None),
    ("one row", lambda d: [d, d], 1),
]


def read(panel):
    return korva.evaluate("p", {"p": panel})


def backtest(panel):
    return korva.run_backtest("p", {"p": panel, "close": {"dates": DATES, "symbols": [], "data": []}})


@pytest.mark.parametrize("dtype", NULLABLE)
@pytest.mark.parametrize("shape,dtypes,rows", SHAPES, ids=[s[0] for s in SHAPES])
@pytest.mark.parametrize("call", [read, backtest], ids=["evaluate", "run_backtest"])
def test_pd_na_is_refused_in_every_shape(call, shape, dtypes, rows, dtype):
    # Column S0 always holds a pd.NA (second row, or the first of a one-row frame).
    columns = [list(VALUES[0]) for _ in dtypes(dtype)]
    if rows == 1:
        columns[0][0] = None
    frame = frame_of(columns, dtypes(dtype), rows)
    with pytest.raises(ValueError, match=CELL_ERROR) as info:
        call(frame)
    assert type(info.value) is ValueError


@pytest.mark.parametrize("dtype", NULLABLE)
@pytest.mark.parametrize("shape,dtypes,rows", SHAPES, ids=[s[0] for s in SHAPES])
def test_nullable_frames_without_na_read_as_their_numbers(shape, dtypes, rows, dtype):
    kinds = dtypes(dtype)
    columns = NO_NA[: len(kinds)]
    frame = frame_of(columns, kinds, rows)
    out = read(frame)
    np.testing.assert_array_equal(np.array(out["data"], dtype=float).reshape(len(frame), -1),
                                  numpy_cells(columns, kinds, rows))
    assert out["dates"] == DATES[: len(frame)]
    assert out["symbols"] == list(frame.columns)


@pytest.mark.parametrize("dtype", NULLABLE)
@pytest.mark.parametrize("columns", [1, 3])
def test_frames_without_rows_read_as_empty_panels(dtype, columns):
    frame = frame_of([VALUES[0]] * columns, [dtype] * columns, 0)
    assert read(frame) == {"data": [], "dates": [], "symbols": [f"S{j}" for j in range(columns)]}


@pytest.mark.parametrize(
    "data",
    [
        [[1.0, pd.NA]],
        [[pd.NA]],
        np.array([[1.0, pd.NA]], dtype=object),
        pd.array([1.0, None], dtype="Float64").to_numpy(dtype=object).reshape(1, 2),
    ],
    ids=["lists", "one cell", "object array", "nullable array's objects"],
)
@pytest.mark.parametrize("call", [read, backtest], ids=["evaluate", "run_backtest"])
def test_pd_na_is_refused_in_the_dict_form(call, data):
    symbols = ["A", "B"][: len(data[0])]
    with pytest.raises(ValueError, match=CELL_ERROR):
        call({"dates": DATES[:1], "symbols": symbols, "data": data})


def test_nullable_frame_without_na_backtests_like_its_float_frame():
    close = [[10.0, 20.0], [11.0, 19.0], [12.0, 21.0], [11.5, 22.0]]
    plain = pd.DataFrame(close, index=DATES, columns=["A", "B"])
    nullable = plain.astype({"A": "Float64", "B": "Int64"})
    strategy = "close > sma(close, 2)"
    assert korva.run_backtest(strategy, {"close": nullable}) == korva.run_backtest(strategy, {"close": plain})


class Recorder(pd.DataFrame):
    """A frame that records how its cells are asked for."""

    _metadata = ["asked"]

    def to_numpy(self, *args, **kwargs):
        self.asked.append(kwargs)
        return super().to_numpy(*args, **kwargs)


FAST = [
    ("float64 with NaN", np.array([[1.0, NAN], [2.0, 3.0]])),
    ("int64", np.array([[1, 2], [3, 4]])),
    ("bool", np.array([[True, False], [False, True]])),
]


@pytest.mark.parametrize("cells", [f[1] for f in FAST], ids=[f[0] for f in FAST])
def test_numpy_backed_frames_are_read_once_from_their_buffer(cells):
    frame = Recorder(cells, index=DATES[:2], columns=["A", "B"])
    frame.asked = []
    out = read(frame)
    assert frame.asked == [{}]
    np.testing.assert_array_equal(np.array(out["data"], dtype=float), cells.astype(float))


def test_one_column_nullable_frame_with_na_is_asked_for_its_cells_as_objects():
    frame = Recorder({"A": pd.array([1.0, None], dtype="Float64")}, index=DATES[:2])
    frame.asked = []
    with pytest.raises(ValueError, match=CELL_ERROR):
        read(frame)
    assert frame.asked == [{}, {"dtype": object}]
