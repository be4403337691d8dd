"""korva.Market input: what it accepts, how it orders and checks panels, and every refusal."""

import datetime
import fractions
import math
import pickle
import re

import numpy as np
import pandas as pd
import pytest

import korva

from conftest import DATA, panel

NAN = float("nan")

# A clean panel placed before the panel under test, so that messages must name the right one.
GOOD = panel([20240102, 20240103], ["AAA"], [[1.0], [2.0]])


def market_with(value, name="volume"):
    return korva.Market({"close": GOOD, name: value})


def assert_frame_matches(got, want):
    """Same dates (as Timestamps), same symbols in order, same cells (NaN equal to NaN)."""
    assert isinstance(got.index, pd.DatetimeIndex)
    assert list(got.index) == list(want.index)
    assert [str(c) for c in got.columns] == [str(c) for c in want.columns]
    np.testing.assert_array_equal(got.to_numpy(), want.to_numpy(dtype=np.float64))


def random_frame(rows=12, cols=4, seed=5, nan_share=0.2):
    rng = np.random.default_rng(seed)
    cells = rng.normal(size=(rows, cols))
    cells[rng.random(size=(rows, cols)) < nan_share] = np.nan
    index = pd.bdate_range("2024-01-01", periods=rows)
    return pd.DataFrame(cells, index=index, columns=[f"S{i}" for i in range(cols)])


def yyyymmdd_list(index):
    return [int(d.strftime("%Y%m%d")) for d in index]


# ---------------------------------------------------------------------------------------
# Row order: whatever order comes in, rows are read in ascending date order


def _shuffled(df):
    order = np.random.default_rng(11).permutation(len(df))
    return df.iloc[order]


def _with_str_index(df):
    return df.set_axis(df.index.strftime("%Y-%m-%d"), axis=0)


def _as_dict_lists(df):
    rows = [[None if math.isnan(x) else x for x in row] for row in df.to_numpy().tolist()]
    return panel(yyyymmdd_list(df.index), list(df.columns), rows)


def _as_dict_array(df):
    return panel(np.array(yyyymmdd_list(df.index)), list(df.columns), df.to_numpy().copy())


ORDERINGS = [
    ("descending frame", lambda df: df.iloc[::-1]),
    ("shuffled frame", _shuffled),
    ("descending frame, int index", lambda df: df.iloc[::-1].set_axis(yyyymmdd_list(df.index[::-1]), axis=0)),
    ("shuffled frame, str index", lambda df: _with_str_index(_shuffled(df))),
    ("descending dict of lists", lambda df: _as_dict_lists(df.iloc[::-1])),
    ("shuffled dict of lists", lambda df: _as_dict_lists(_shuffled(df))),
    ("descending dict with array", lambda df: _as_dict_array(df.iloc[::-1])),
    ("shuffled dict with array", lambda df: _as_dict_array(_shuffled(df))),
]


@pytest.mark.parametrize("make", [o[1] for o in ORDERINGS], ids=[o[0] for o in ORDERINGS])
def test_rows_land_on_their_dates_in_ascending_order(make):
    df = random_frame()
    m = market_with(make(df))
    want = df.sort_index()
    assert_frame_matches(m["volume"], want)
    assert m["volume"].index.is_monotonic_increasing

    # A lagged difference is the test of reading order: read backwards, the lag would
    # look into the future.
    got = m.evaluate("volume - shift(volume, 1)")
    assert got.index.name == "date"
    assert_frame_matches(got, want.diff())
    reference = korva.evaluate("volume - shift(volume, 1)", {"volume": want})
    assert yyyymmdd_list(got.index) == reference["dates"]
    np.testing.assert_array_equal(got.to_numpy(), np.array(reference["data"]))


def test_reordering_leaves_the_callers_data_alone():
    df = random_frame()
    descending = df.iloc[::-1].copy()
    cells = descending.to_numpy().copy()
    as_dict = panel(yyyymmdd_list(descending.index), list(df.columns), cells)
    before_cells, before_frame = cells.copy(), descending.copy()
    m = korva.Market({"a": descending, "b": as_dict})
    np.testing.assert_array_equal(cells, before_cells)
    pd.testing.assert_frame_equal(descending, before_frame)

    # Later writes into the caller's objects do not reach the market.
    cells[:] = 0.0
    descending.iloc[:, :] = 0.0
    assert_frame_matches(m["a"], df)
    assert_frame_matches(m["b"], df)


def test_backtest_of_unsorted_panel_equals_sorted_run_backtest(market):
    close = market["close"]
    order = np.random.default_rng(3).permutation(len(close["dates"]))
    shuffled = panel([close["dates"][i] for i in order], close["symbols"], [close["data"][i] for i in order])
    spec = "close > sma(close, 5)"
    got = korva.Market({"close": shuffled}).backtest(spec).to_dict()
    want = korva.run_backtest(spec, market)
    assert got["dates"] == want["dates"] == close["dates"]
    np.testing.assert_array_equal(got["equity"], want["equity"])
    assert set(got) == set(want)


# ---------------------------------------------------------------------------------------
# Repeated dates and symbols


class Stamp:
    """A date-like object whose strftime gives a fixed text."""

    def __init__(self, text):
        self.text = text

    def strftime(self, fmt):
        return self.text


def _frame(index, columns=("A",)):
    return pd.DataFrame(np.arange(len(index) * len(columns), dtype=float).reshape(len(index), -1),
                        index=index, columns=list(columns))


REPEATED_DATES = [
    ("ints, not adjacent", panel([20240102, 20240103, 20240102], ["A"], [[1], [2], [3]]), "2024-01-02"),
    ("str and int forms of one day", panel(["2024-01-02", 20240102], ["A"], [[1], [2]]), "2024-01-02"),
    ("date and Timestamp with a time",
     panel([datetime.date(2024, 1, 5), pd.Timestamp("2024-01-05 15:30")], ["A"], [[1], [2]]),
     "2024-01-05"),
    ("strftime objects", panel([Stamp("20240301"), Stamp("20240301")], ["A"], [[1], [2]]), "2024-03-01"),
    ("frame int index", _frame([20240103, 20240102, 20240103]), "2024-01-03"),
    ("frame DatetimeIndex, two times of one day",
     _frame(pd.DatetimeIndex(["2024-01-02 09:30", "2024-01-03 00:00", "2024-01-02 16:00"])),
     "2024-01-02"),
    ("tz-aware index, one local day",
     _frame(pd.DatetimeIndex(["2024-01-02 23:30", "2024-01-03 01:30"], tz="UTC").tz_convert("Asia/Tokyo")),
     "2024-01-03"),
]


@pytest.mark.parametrize("value,shown", [c[1:] for c in REPEATED_DATES], ids=[c[0] for c in REPEATED_DATES])
def test_repeated_date_is_refused_naming_panel_and_date(value, shown):
    with pytest.raises(ValueError, match=rf"panel `volume`: date {shown} appears twice"):
        market_with(value)


REPEATED_SYMBOLS = [
    ("dict", panel([20240102], ["A", "B", "A"], [[1, 2, 3]]), "A"),
    ("frame columns", _frame([20240102], columns=["X", "Y", "X"]), "X"),
    ("frame labels 1 and '1'", _frame([20240102], columns=[1, "1"]), "1"),
]


@pytest.mark.parametrize("value,shown", [c[1:] for c in REPEATED_SYMBOLS], ids=[c[0] for c in REPEATED_SYMBOLS])
def test_repeated_symbol_is_refused_naming_panel_and_symbol(value, shown):
    with pytest.raises(ValueError, match=rf"panel `volume`: symbol `{shown}` appears twice"):
        market_with(value)


def test_same_date_and_symbol_in_different_panels_is_fine():
    m = korva.Market({"a": panel([20240102], ["A"], [[1]]), "b": panel([20240102], ["A"], [[2]])})
    assert list(m.symbols) == ["A"]
    assert list(m.dates) == [pd.Timestamp("2024-01-02")]


# ---------------------------------------------------------------------------------------
# Calendar dates


NOT_CALENDAR_DATES = [
    ("Feb 30", 20240230, "20240230"),
    ("Feb 29 in a common year", 20230229, "20230229"),
    ("Feb 29 in 1900", 19000229, "19000229"),
    ("month 13", 20241301, "20241301"),
    ("month 0", 20240015, "20240015"),
    ("day 0", 20240100, "20240100"),
    ("day 32", 20240132, "20240132"),
    ("year 0", 101, "101"),
    ("zero", 0, "0"),
    ("negative", -20240101, "-20240101"),
    ("year 10000", 100000101, "100000101"),
    ("numpy int", np.int64(20240230), "20240230"),
    ("str Feb 30", "2024-02-30", "2024-02-30"),
    ("str month 13", "2024-13-01", "2024-13-01"),
    ("str year 0", "0000-01-01", "0000-01-01"),
    ("US-style str", "01/02/2024", "01/02/2024"),
    ("US-style str, year end", "12/31/2024", "12/31/2024"),
    ("strftime object", Stamp("20230229"), None),  # shown as the object itself
]


@pytest.mark.parametrize("date,shown", [c[1:] for c in NOT_CALENDAR_DATES], ids=[c[0] for c in NOT_CALENDAR_DATES])
def test_date_that_is_no_calendar_date_is_refused(date, shown):
    value = ".+" if shown is None else re.escape(shown)
    pattern = rf"panel `volume`: date `?{value}`? is not a calendar date"
    with pytest.raises(ValueError, match=pattern):
        market_with(panel([20240102, date], ["A"], [[1.0], [2.0]]))


@pytest.mark.parametrize(
    "index,shown",
    [([20240103, 20240230], "20240230"), (["2024-01-03", "01/02/2024"], "01/02/2024")],
    ids=["int index", "str index"],
)
def test_frame_index_that_is_no_calendar_date_is_refused(index, shown):
    with pytest.raises(ValueError, match=rf"panel `volume`: date `?{re.escape(shown)}`? is not a calendar date"):
        market_with(_frame(index))


CALENDAR_EDGES = [
    ("leap days", [20000229, 20240229], [(2000, 2, 29), (2024, 2, 29)]),
    ("first and last years", [99991231, 10101], [(1, 1, 1), (9999, 12, 31)]),
    ("str with separators", ["2024/12/31", "2024-01-02"], [(2024, 1, 2), (2024, 12, 31)]),
    ("date objects", [datetime.datetime(2024, 3, 1, 12), datetime.date(2024, 2, 29)], [(2024, 2, 29), (2024, 3, 1)]),
    ("numpy ints", [np.int64(20240105), np.int32(20240104)], [(2024, 1, 4), (2024, 1, 5)]),
]


@pytest.mark.parametrize("dates,want", [c[1:] for c in CALENDAR_EDGES], ids=[c[0] for c in CALENDAR_EDGES])
def test_calendar_dates_at_the_edges_are_accepted(dates, want):
    m = korva.Market({"p": panel(dates, ["A"], [[float(i)] for i in range(len(dates))])})
    assert [(d.year, d.month, d.day) for d in m.dates] == want


def test_nat_in_a_datetime_index_is_refused():
    for index in (
        pd.DatetimeIndex(["2024-01-02", None, "2024-01-04"]),
        pd.DatetimeIndex(["2024-01-02", None], tz="Europe/Paris"),
    ):
        with pytest.raises(ValueError, match="panel `volume`: the date index holds NaT"):
            market_with(_frame(index))


@pytest.mark.parametrize(
    "dates",
    [[pd.Timestamp("2024-01-02"), pd.NaT], pd.DatetimeIndex(["2024-01-02", None])],
    ids=["list", "DatetimeIndex"],
)
def test_nat_among_dict_dates_is_refused_naming_the_panel(dates):
    with pytest.raises(ValueError, match="panel `volume`"):
        market_with(panel(dates, ["A"], [[1.0], [2.0]]))


@pytest.mark.parametrize("date", [None, 20240102.0, NAN, np.datetime64("2024-01-02"), [20240102]],
                         ids=["None", "float", "nan", "datetime64", "list"])
def test_date_of_no_accepted_form_is_refused_naming_the_panel(date):
    with pytest.raises((ValueError, TypeError), match="panel `volume`"):
        market_with(panel([date], ["A"], [[1.0]]))


def test_tz_aware_index_uses_local_calendar_dates():
    # 23:30 in New York is already the next day in UTC.
    local = pd.DatetimeIndex(["2024-01-03 23:30", "2024-01-01 23:30", "2024-01-02 23:30"])
    local = local.tz_localize("America/New_York")
    df = pd.DataFrame({"A": [3.0, 1.0, 2.0], "B": [30.0, NAN, 20.0]}, index=local)
    m = market_with(df)
    want = df.set_axis(local.tz_localize(None).normalize(), axis=0).sort_index()
    assert_frame_matches(m["volume"], want)
    assert [d.day for d in m.dates] == [1, 2, 3]


# ---------------------------------------------------------------------------------------
# Cells


INDEX3 = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04"])

CELL_COLUMNS = [
    ("Int64 with NA", pd.array([1, None, 3], dtype="Int64"), [1.0, NAN, 3.0]),
    ("Float64 with NA", pd.array([1.5, None, -2.0], dtype="Float64"), [1.5, NAN, -2.0]),
    ("boolean with NA", pd.array([True, None, False], dtype="boolean"), [1.0, NAN, 0.0]),
    ("numpy bool", np.array([True, False, True]), [1.0, 0.0, 1.0]),
    ("float32", np.array([0.5, np.nan, 2.0], dtype=np.float32), [0.5, NAN, 2.0]),
    ("uint8", np.array([0, 7, 255], dtype=np.uint8), [0.0, 7.0, 255.0]),
    ("object numbers and None", np.array([1, None, 2.5], dtype=object), [1.0, NAN, 2.5]),
    ("object number-likes", np.array([fractions.Fraction(1, 4), np.int64(3), np.nan], dtype=object), [0.25, 3.0, NAN]),
    ("object with pd.NA", np.array([1, pd.NA, 3], dtype=object), [1.0, NAN, 3.0]),
]


@pytest.mark.parametrize("column,want", [c[1:] for c in CELL_COLUMNS], ids=[c[0] for c in CELL_COLUMNS])
def test_frame_columns_become_float_cells(column, want):
    df = pd.DataFrame({"A": column, "B": [10.0, 20.0, 30.0]}, index=INDEX3)
    got = market_with(df.iloc[::-1])["volume"]
    np.testing.assert_array_equal(got["A"].to_numpy(), np.array(want))
    np.testing.assert_array_equal(got["B"].to_numpy(), [10.0, 20.0, 30.0])


NOT_NUMBERS = [
    ("dict text cell", panel([20240102, 20240103], ["A"], [[1.0], ["x"]]), "row 1, column 0 .*not str"),
    ("dict list cell", panel([20240102, 20240103], ["A", "B"], [[1.0, 2.0], [3.0, [4.0]]]),
     "row 1, column 1 .*not list"),
    ("dict complex cell", panel([20240102], ["A"], [[1 + 2j]]), "row 0, column 0 .*not complex"),
    ("object array text cell", panel([20240102, 20240103], ["A"], np.array([[1.0], ["x"]], dtype=object)),
     "row 1, column 0"),
    ("frame object column with text", pd.DataFrame({"A": np.array([1.0, "x"], dtype=object)}, index=INDEX3[:2]),
     "row 1, column 0"),
    ("frame categorical text", pd.DataFrame({"A": pd.Categorical(["x", "y"])}, index=INDEX3[:2]), ""),
    ("frame str column of numerals", pd.DataFrame({"A": pd.array(["1.5", "2"], dtype="str")}, index=INDEX3[:2]), ""),
    ("frame datetime column", pd.DataFrame({"A": pd.to_datetime(["2024-01-01", "2024-01-02"])}, index=INDEX3[:2]), ""),
    ("frame timedelta column", pd.DataFrame({"A": pd.to_timedelta(["1D", "2D"])}, index=INDEX3[:2]), ""),
]


@pytest.mark.parametrize("value,detail", [c[1:] for c in NOT_NUMBERS], ids=[c[0] for c in NOT_NUMBERS])
def test_cell_that_is_not_a_number_is_refused_naming_the_panel(value, detail):
    with pytest.raises(ValueError, match=rf"panel `volume`: .*{detail}.*"):
        market_with(value)
    # The older reader refuses the same cell: Market is stricter, never looser.
    with pytest.raises(ValueError, match="panel cells must be numbers or None"):
        korva.evaluate(DATA, {"p": value})


# ---------------------------------------------------------------------------------------
# Shapes and types of the arguments


@pytest.mark.parametrize("panels", [[], None, pd.DataFrame({"A": [1.0]}), [("close", GOOD)], "close"],
                         ids=["list", "None", "DataFrame", "pairs", "str"])
def test_panels_that_are_not_a_dict_are_a_type_error(panels):
    with pytest.raises(TypeError, match="panels"):
        korva.Market(panels)


@pytest.mark.parametrize("name", [1, None, ("close",), b"close"], ids=["int", "None", "tuple", "bytes"])
def test_series_name_that_is_not_str_is_a_type_error(name):
    with pytest.raises(TypeError, match="names must be str"):
        korva.Market({"close": GOOD, name: GOOD})


PANEL_SHAPE_ERRORS = [
    ("Series", pd.Series([1.0, 2.0], index=INDEX3[:2]), (ValueError, TypeError), "panel `volume`"),
    ("list", [[1.0]], (ValueError, TypeError), "panel `volume`"),
    ("None", None, (ValueError, TypeError), "panel `volume`"),
    ("number", 5, (ValueError, TypeError), "panel `volume`"),
    ("missing dates", {"symbols": [], "data": []}, ValueError, "panel `volume`: missing key `dates`"),
    ("missing symbols", {"dates": [], "data": []}, ValueError, "panel `volume`: missing key `symbols`"),
    ("missing data", {"dates": [], "symbols": []}, ValueError, "panel `volume`: missing key `data`"),
    ("int symbol", panel([20240102], ["A", 1], [[1, 2]]), TypeError, "panel `volume`: symbols must be str, not int"),
    ("bytes symbol", panel([20240102], [b"A"], [[1]]), TypeError, "panel `volume`: symbols must be str, not bytes"),
    ("None symbol", panel([20240102], [None], [[1]]), TypeError, "panel `volume`: symbols must be str, not NoneType"),
    ("more rows than dates", panel([20240102], ["A"], [[1], [2]]), ValueError,
     "panel `volume`: more data rows than dates"),
    ("row longer than symbols", panel([20240102], ["A"], [[1, 2]]), ValueError,
     "panel `volume`: row 0 has more cells than symbols"),
    ("dates None", panel(None, [], []), (ValueError, TypeError), "panel `volume`"),
    ("dates a number", panel(5, [], []), (ValueError, TypeError), "panel `volume`"),
    ("symbols None", panel([20240102], None, [[1]]), (ValueError, TypeError), "panel `volume`"),
    ("data None", panel([20240102], ["A"], None), (ValueError, TypeError), "panel `volume`"),
    ("row a number", panel([20240102], ["A"], [5]), (ValueError, TypeError), "panel `volume`"),
]


@pytest.mark.parametrize("value,exc,message", [c[1:] for c in PANEL_SHAPE_ERRORS],
                         ids=[c[0] for c in PANEL_SHAPE_ERRORS])
def test_malformed_panel_is_refused_naming_the_panel(value, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        market_with(value)


EMPTY_PANELS = [
    ("dict, nothing", panel([], [], []), [], []),
    ("dict, symbols only", panel([], ["A", "B"], []), [], ["A", "B"]),
    ("dict, dates only", panel([20240105], [], []), [20240105], []),
    ("dict, empty array", panel([], [], np.empty((0, 0))), [], []),
    ("empty DataFrame", pd.DataFrame(), [], []),
    ("frame, columns only", pd.DataFrame(columns=["A", "B"], index=pd.DatetimeIndex([]), dtype=float), [], ["A", "B"]),
    ("frame, index only", pd.DataFrame(index=pd.DatetimeIndex(["2024-01-05"])), [20240105], []),
]


@pytest.mark.parametrize("value,dates,symbols", [c[1:] for c in EMPTY_PANELS], ids=[c[0] for c in EMPTY_PANELS])
def test_empty_panels_are_accepted(value, dates, symbols):
    m = korva.Market({"volume": value})
    assert yyyymmdd_list(m.dates) == dates
    assert list(m.symbols) == symbols
    assert m["volume"].shape == (len(dates), len(symbols))
    assert m.evaluate("volume + 1").shape == (len(dates), len(symbols))


def test_market_of_no_panels():
    m = korva.Market({})
    assert m.names == [] and len(m.dates) == 0 and len(m.symbols) == 0 and m.nbytes == 0
    assert "0 series" in repr(m)
    with pytest.raises(ValueError, match="unknown series 'close'"):
        m.evaluate("close")


# ---------------------------------------------------------------------------------------
# Errors raised by the caller's own objects during conversion


class IndexRaises:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class StrftimeRaises:
    def __init__(self, error):
        self.error = error

    def strftime(self, fmt):
        raise self.error


class FloatRaises:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


def _object_column(obj):
    return pd.DataFrame({"A": np.array([1.0, obj], dtype=object)}, index=INDEX3[:2])


SITES = [
    ("date __index__", lambda o: panel([20240102, IndexRaises(o)], ["A"], [[1.0], [2.0]])),
    ("date strftime", lambda o: panel([20240102, StrftimeRaises(o)], ["A"], [[1.0], [2.0]])),
    ("frame index strftime", lambda o: _frame(pd.Index([20240102, StrftimeRaises(o)], dtype=object))),
    ("cell in row list", lambda o: panel([20240102, 20240103], ["A"], [[1.0], [FloatRaises(o)]])),
    ("cell in object array",
     lambda o: panel([20240102, 20240103], ["A"], np.array([[1.0], [FloatRaises(o)]], dtype=object))),
    ("cell in object column", lambda o: _object_column(FloatRaises(o))),
]

FATAL = [KeyboardInterrupt("stop"), SystemExit(3), MemoryError("out")]


@pytest.mark.parametrize("api", ["Market", "evaluate"])
@pytest.mark.parametrize("error", FATAL, ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("make", [s[1] for s in SITES], ids=[s[0] for s in SITES])
def test_interrupts_and_memory_errors_propagate_unchanged(make, error, api):
    value = make(error)
    with pytest.raises(type(error)) as info:
        if api == "Market":
            market_with(value)
        else:
            korva.evaluate(DATA, {"close": GOOD, "p": value})
    assert info.value is error


CELL_SITES = [s for s in SITES if s[0].startswith("cell")]


@pytest.mark.parametrize("make", [s[1] for s in CELL_SITES], ids=[s[0] for s in CELL_SITES])
def test_value_error_from_float_becomes_the_cell_error(make):
    original = ValueError("no float for you")
    value = make(original)
    message = r"panel `volume`: the cell in row 1, column 0 must be a number or None"
    with pytest.raises(ValueError, match=message) as info:
        market_with(value)
    assert info.value is not original
    with pytest.raises(ValueError, match="^panel cells must be numbers or None$"):
        korva.evaluate(DATA, {"p": value})


@pytest.mark.parametrize("make", [s[1] for s in SITES[:3]], ids=[s[0] for s in SITES[:3]])
def test_value_error_from_a_date_hook_names_the_panel(make):
    original = ValueError("no date for you")
    with pytest.raises(ValueError, match="panel `volume`") as info:
        market_with(make(original))
    assert info.value is not original


# ---------------------------------------------------------------------------------------
# Industry map


@pytest.mark.parametrize(
    "industry",
    [["tech"], "tech", 5, {1: "tech"}, {"AAA": 1}, {"AAA": None}, {("AAA",): "tech"}],
    ids=["list", "str", "int", "int key", "int value", "None value", "tuple key"],
)
def test_industry_that_is_not_str_to_str_is_a_type_error(industry):
    with pytest.raises(TypeError, match="industry"):
        korva.Market({"close": GOOD}, industry=industry)


def test_industry_is_a_read_only_copy():
    given = {"AAA": "tech", "ZZZ": "food"}  # a symbol in no panel is allowed
    m = korva.Market({"close": GOOD}, industry=given)
    given["AAA"] = "changed"
    assert dict(m.industry) == {"AAA": "tech", "ZZZ": "food"}
    with pytest.raises(TypeError):
        m.industry["AAA"] = "x"
    assert dict(korva.Market({"close": GOOD}).industry) == {}


INDUSTRY = {"A": "tech", "B": "bank", "C": "tech", "D": "bank", "E": "tech"}


def _by_industry(df):
    return df.T.groupby(pd.Series(INDUSTRY))


INDUSTRY_OPS = [
    ("neutralize_industry", "neutralize_industry(close)", lambda df: df - _by_industry(df).transform("mean").T),
    ("industry_rank", "industry_rank(close)", lambda df: _by_industry(df).rank(pct=True).T),
    ("groupby_category", 'groupby_category(close, "mean")', lambda df: _by_industry(df).mean().T),
]


@pytest.mark.parametrize("op,spec,reference", INDUSTRY_OPS, ids=[o[0] for o in INDUSTRY_OPS])
def test_industry_operators_need_a_map(op, spec, reference):
    df = random_frame(rows=8, cols=5, nan_share=0.0).set_axis(list("ABCDE"), axis=1)
    without = korva.Market({"close": df.iloc[::-1]})
    with pytest.raises(ValueError, match=rf"{op} needs an industry map"):
        without.evaluate(spec)
    with pytest.raises(ValueError, match=rf"{op} needs an industry map"):
        without.slice(start="2024-01-03").evaluate(spec)

    got = korva.Market({"close": df.iloc[::-1]}, industry=INDUSTRY).evaluate(spec)
    want = reference(df)
    assert sorted(map(str, got.columns)) == sorted(map(str, want.columns))
    assert list(got.index) == list(want.index)
    np.testing.assert_allclose(got[list(want.columns)].to_numpy(), want.to_numpy(dtype=float), atol=1e-12)


# ---------------------------------------------------------------------------------------
# Views, immutability, pickling


@pytest.fixture
def two_panels():
    return {
        "volume": panel([20240105, 20240102], ["Y", "X"], [[1.0, 2.0], [3.0, None]]),
        "close": pd.DataFrame(
            [[10.0, 11.0, 12.0], [13.0, 14.0, 15.0]],
            index=pd.DatetimeIndex(["2024-01-03", "2024-01-02"]),
            columns=["Z", "X", "W"],
        ),
    }


def test_views_describe_the_panels(two_panels):
    m = korva.Market(two_panels, industry={"X": "tech"})
    assert m.names == ["volume", "close"]
    assert list(m) == ["volume", "close"] and len(m) == 2
    assert "close" in m and "open" not in m
    assert isinstance(m.dates, pd.DatetimeIndex)
    assert yyyymmdd_list(m.dates) == sorted({20240105, 20240102, 20240103})
    assert list(m.symbols) == ["Y", "X", "Z", "W"]

    # Each series keeps its own dates and symbols.
    own = pd.DataFrame([[3.0, NAN], [1.0, 2.0]], index=pd.DatetimeIndex(["2024-01-02", "2024-01-05"]), columns=["Y", "X"])
    assert_frame_matches(m["volume"], own)
    assert_frame_matches(m["close"], two_panels["close"].sort_index())

    assert m.nbytes == sum(m[name].to_numpy().nbytes for name in m.names) == (4 + 6) * 8
    text = repr(m)
    assert "2 series" in text and "3 dates" in text and "4 symbols" in text


@pytest.mark.parametrize("name", ["open", "", 0, None], ids=["unknown", "empty", "int", "None"])
def test_unknown_series_is_a_key_error(two_panels, name):
    with pytest.raises(KeyError):
        korva.Market(two_panels)[name]


def test_market_and_its_frames_are_read_only(two_panels):
    m = korva.Market(two_panels)
    for attr in ("names", "_data", "anything"):
        with pytest.raises(AttributeError):
            setattr(m, attr, 1)
    with pytest.raises(AttributeError):
        del m.names
    view = m["close"]
    with pytest.raises(ValueError, match="read-only"):
        view.iloc[0, 0] = -1.0
    with pytest.raises(ValueError, match="read-only"):
        view.to_numpy()[0, 0] = -1.0
    assert_frame_matches(m["close"], two_panels["close"].sort_index())


def test_pickle_round_trip(two_panels):
    industry = {"X": "tech", "Y": "bank", "Z": "tech", "W": "bank"}
    m = korva.Market(two_panels, industry=industry)
    back = pickle.loads(pickle.dumps(m))
    assert back.names == m.names
    assert list(back.dates) == list(m.dates)
    assert list(back.symbols) == list(m.symbols)
    assert dict(back.industry) == industry
    for name in m.names:
        assert_frame_matches(back[name], m[name])
    assert_frame_matches(back.evaluate("industry_rank(close)"), m.evaluate("industry_rank(close)"))


# ---------------------------------------------------------------------------------------
# Sub-markets


SLICE_BOUNDS = [
    ("str", "2024-01-03", "2024-01-08"),
    ("int", 20240103, 20240108),
    ("numpy int", np.int64(20240103), np.int64(20240108)),
    ("date", datetime.date(2024, 1, 3), datetime.date(2024, 1, 8)),
    ("Timestamp", pd.Timestamp("2024-01-03"), pd.Timestamp("2024-01-08")),
    ("datetime64", np.datetime64("2024-01-03"), np.datetime64("2024-01-08")),
    ("open start", None, "2024-01-08"),
    ("open end", "2024-01-03", None),
    ("between trading days", "2024-01-02 12:00", "2024-01-06"),
    ("empty range", "2024-01-09", "2024-01-04"),
]


def _as_stamp(bound):
    """The day a bound names, read by pandas (a YYYYMMDD int through its text)."""
    if bound is None:
        return None
    return pd.Timestamp(str(bound) if isinstance(bound, (int, np.integer)) else bound).normalize()


@pytest.mark.parametrize("start,end", [b[1:] for b in SLICE_BOUNDS], ids=[b[0] for b in SLICE_BOUNDS])
def test_slice_by_dates_includes_both_bounds_and_shares_cells(start, end):
    df = random_frame()
    m = korva.Market({"close": df.iloc[::-1]})
    sub = m.slice(start, end)
    want = df.loc[_as_stamp(start):_as_stamp(end)]
    assert_frame_matches(sub["close"], want)
    if len(want):
        assert np.shares_memory(sub["close"].to_numpy(), m["close"].to_numpy())
    assert_frame_matches(sub.evaluate("close - shift(close, 1)"), want.diff())


def test_slice_by_symbols_keeps_the_given_order():
    df = random_frame()
    m = korva.Market({"close": df}, industry={"S1": "x"})
    assert_frame_matches(m.slice(symbols=["S3", "S0"])["close"], df[["S3", "S0"]])
    assert_frame_matches(m.slice("2024-01-05", None, "S2")["close"], df.loc["2024-01-05":, ["S2"]])
    assert dict(m.slice(symbols=["S1"]).industry) == {"S1": "x"}


SLICE_ERRORS = [
    ({"symbols": ["S0", "NOPE"]}, ValueError, "NOPE"),
    ({"symbols": ["S1", "S1"]}, ValueError, "S1"),
    ({"symbols": [1]}, TypeError, "symbols"),
    ({"symbols": 5}, TypeError, "symbols"),
    ({"start": 1.5}, TypeError, "start"),
    ({"end": True}, TypeError, "end"),
    ({"start": [20240102]}, TypeError, "start"),
    ({"start": "not a date"}, ValueError, "start"),
    ({"end": pd.NaT}, ValueError, "end"),
    ({"start": 20240230}, ValueError, "20240230"),
]


@pytest.mark.parametrize("kwargs,exc,needle", SLICE_ERRORS, ids=[repr(e[0]) for e in SLICE_ERRORS])
def test_slice_errors_name_the_argument(kwargs, exc, needle):
    m = korva.Market({"close": random_frame()})
    with pytest.raises(exc, match=re.escape(needle)):
        m.slice(**kwargs)
