"""Market.sweep on local threads and korva.walk_forward: every row equals the backtest of
its combination alone, shared work changes nothing, failures and bad input are named."""

import io
import json
import math
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import korva
import korva._korva as ext

SYMBOLS = [f"S{i:02d}" for i in range(16)]


def _frames(rows=400, seed=3):
    rng = np.random.default_rng(seed)
    index = pd.bdate_range("2019-01-01", periods=rows)
    close = 40.0 * np.exp(np.cumsum(rng.normal(0.0002, 0.02, size=(rows, len(SYMBOLS))), axis=0))
    close[rng.random(close.shape) < 0.02] = np.nan
    close[250:, 3] = np.nan  # S03 delists
    volume = rng.integers(1_000, 50_000, size=close.shape).astype(float)
    panels = {
        "close": pd.DataFrame(close, index=index, columns=SYMBOLS),
        "volume": pd.DataFrame(volume, index=index, columns=SYMBOLS),
    }
    panels["bench"] = pd.DataFrame(
        {"IDX": 1000.0 * np.exp(np.cumsum(rng.normal(0.0001, 0.01, rows)))}, index=index
    )
    return panels


@pytest.fixture(scope="module")
def mkt():
    return korva.Market(_frames())


MOMENTUM = 'rebalance(is_largest(pct_change(close, {lookback}), {top}), freq="ME")'


def same_number(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


def assert_row_is_the_backtest(row, bt):
    for name, value in bt.metrics.items():
        assert same_number(row[name], value), (name, row[name], value)


# -------------------------------------------------------------------------- equality


def test_rows_equal_each_backtest_alone_in_grid_order(mkt):
    grid = {"lookback": [5, 20, 60], "top": [2, 4], "fee_ratio": [0.0, 0.002], "position_limit": [0.3]}
    config = {"tax_ratio": 0.001, "benchmark_key": "bench"}
    result = mkt.sweep(MOMENTUM, grid, config=config, n_jobs=2)

    assert len(result) == 12
    combos = [
        (lb, top, fee) for lb in grid["lookback"] for top in grid["top"] for fee in grid["fee_ratio"]
    ]
    assert list(zip(result.lookback, result.top, result.fee_ratio)) == combos
    assert (result.position_limit == 0.3).all()
    first = mkt.backtest(MOMENTUM.format(lookback=5, top=2), dict(config, fee_ratio=0.0, position_limit=0.3))
    assert list(result.columns) == list(grid) + list(first.metrics.index)
    for i, (lb, top, fee) in enumerate(combos):
        bt = mkt.backtest(MOMENTUM.format(lookback=lb, top=top), dict(config, fee_ratio=fee, position_limit=0.3))
        assert_row_is_the_backtest(result.iloc[i], bt)
    # The costs swept really reach the configuration: fees lower the return.
    assert (result.total_return[result.fee_ratio == 0.002].to_numpy()
            < result.total_return[result.fee_ratio == 0.0].to_numpy()).all()


def test_callable_templates_and_lists_of_combinations(mkt):
    def strategy(window, kind):
        if kind == "dict":
            return korva.parse(f"close > sma(close, {window})")
        if kind == "json":
            return json.dumps(korva.parse(f"close > sma(close, {window})"))
        return f"close > sma(close, {window})"

    grid = [
        {"window": 10, "kind": "dict"},
        {"window": 30, "kind": "json", "fee_ratio": 0.003},
        {"window": 10, "kind": "source"},
    ]
    result = mkt.sweep(strategy, grid, n_jobs=1)
    assert list(result.columns[:3]) == ["window", "kind", "fee_ratio"]
    assert result.fee_ratio.isna().tolist() == [True, False, True]
    want = [
        mkt.backtest("close > sma(close, 10)"),
        mkt.backtest("close > sma(close, 30)", {"fee_ratio": 0.003}),
        mkt.backtest("close > sma(close, 10)"),
    ]
    for i, bt in enumerate(want):
        assert_row_is_the_backtest(result.iloc[i], bt)


def test_kept_results_equal_the_backtests(mkt):
    grid = {"lookback": [10, 40], "top": [3]}
    result = mkt.sweep(MOMENTUM, grid, keep=("equity", "weights", "trades"))
    equity = result.attrs["equity"]
    assert list(equity.columns) == [0, 1]
    for i, lb in enumerate(grid["lookback"]):
        bt = mkt.backtest(MOMENTUM.format(lookback=lb, top=3))
        pd.testing.assert_series_equal(equity[i], bt.equity, check_names=False)
        pd.testing.assert_frame_equal(result.attrs["weights"][i], bt.weights)
        pd.testing.assert_frame_equal(result.attrs["trades"][i], bt.trades)
        assert len(bt.trades) > 0

    plain = mkt.sweep(MOMENTUM, grid, keep="equity")
    assert set(plain.attrs) == {"equity", "stats"}


def test_shared_work_changes_no_number_and_is_counted(mkt):
    grid = {"lookback": [5, 20, 60], "top": [2, 4, 6], "fee_ratio": [0.0, 0.001]}
    shared = mkt.sweep(MOMENTUM, grid, n_jobs=2)
    alone = mkt.sweep(MOMENTUM, grid, n_jobs=2, cache_bytes=0)
    pd.testing.assert_frame_equal(shared, alone)
    # Every lookback's pct_change is computed once and read by the other combinations.
    assert shared.attrs["stats"]["computed"] >= 3
    assert shared.attrs["stats"]["taken"] >= 18 - shared.attrs["stats"]["computed"]
    assert alone.attrs["stats"]["computed"] == 0 and alone.attrs["stats"]["taken"] == 0
    # A budget smaller than one panel keeps nothing, and the numbers stay.
    tiny = mkt.sweep(MOMENTUM, grid, n_jobs=1, cache_bytes=1000)
    pd.testing.assert_frame_equal(shared, tiny)
    assert tiny.attrs["stats"]["peak_bytes"] <= 1000


def test_two_jobs_run_side_by_side():
    rng = np.random.default_rng(0)
    index = pd.bdate_range("2005-01-03", periods=2000)
    close = pd.DataFrame(50 * np.exp(np.cumsum(rng.normal(0, 0.02, (2000, 300)), axis=0)), index=index)
    big = korva.Market({"close": close})
    result = big.sweep("close > sma(close, {n}) + std(close, {n})", {"n": list(range(5, 25))}, n_jobs=2)
    assert result.attrs["stats"]["most_running"] == 2
    one = big.sweep("close > sma(close, {n}) + std(close, {n})", {"n": list(range(5, 25))}, n_jobs=1)
    assert one.attrs["stats"]["most_running"] == 1
    pd.testing.assert_frame_equal(result, one)


# ---------------------------------------------------------------------------- errors


def test_a_failing_combination_names_its_parameters(mkt):
    grid = {"field": ["close", "nosuch", "close", "other"], "n": [5]}
    with pytest.raises(ValueError) as info:
        mkt.sweep("{field} > sma(close, {n})", grid, n_jobs=2)
    message = str(info.value)
    assert "combination 1 (field='nosuch', n=5)" in message
    assert "unknown series 'nosuch'" in message

    # Unparsable strategies are found before anything runs.
    with pytest.raises(ValueError, match=r"combination 2 \(n='\('\) failed: brindle parse"):
        mkt.sweep("close > {n}", {"n": [1, 2, "(", ")"]})


def test_skipped_failures_keep_their_message_and_the_rest(mkt):
    grid = {"field": ["close", "nosuch", "close +", "volume"]}
    result = mkt.sweep("{field} > sma(close, 5)", grid, errors="skip", n_jobs=2)
    assert list(result.columns[-1:]) == ["error"]
    assert pd.isna(result.error[0]) and pd.isna(result.error[3])
    assert "unknown series 'nosuch'" in result.error[1]
    assert result.error[2].startswith("brindle parse")
    assert result.iloc[1:3]["total_return"].isna().all()
    assert_row_is_the_backtest(result.iloc[0], mkt.backtest("close > sma(close, 5)"))
    assert_row_is_the_backtest(result.iloc[3], mkt.backtest("volume > sma(close, 5)"))

    nothing = mkt.sweep("close > {x}", {"x": ["(", ")"]}, errors="skip")
    assert nothing.error.str.startswith("brindle parse").all()


BAD = [
    (dict(template=3, grid={"n": [1]}), TypeError, "template must be"),
    (dict(grid={}), ValueError, "the grid is empty"),
    (dict(grid=[]), ValueError, "the grid is empty"),
    (dict(grid={"n": []}), ValueError, "no values for `n`"),
    (dict(grid={"n": 5}), TypeError, "lists of values; `n` is int"),
    (dict(grid={"n": "10"}), TypeError, "lists of values; `n` is str"),
    (dict(grid={1: [1]}), TypeError, "grid keys must be str"),
    (dict(grid=[{"n": 1}, 7]), TypeError, "item 1 is int"),
    (dict(grid=5), TypeError, "grid must be a dict of lists or a list of dicts"),
    (dict(grid={"n": [5], "m": [1]}), ValueError, "grid key `m` is neither a placeholder"),
    (dict(grid=[{"n": 5}, {"fee_ratio": 0.1}]), ValueError, "placeholder {n} has no value"),
    (dict(template="close > {}", grid={"n": [1]}), ValueError, "must be named"),
    (dict(template="close > {n", grid={"n": [1]}), ValueError, "not a valid format string"),
    (dict(template="close > {fee_ratio}", grid={"fee_ratio": [1]}), ValueError, "named like a config key"),
    (dict(grid={"n": [5], "position_limit": ["all"]}), TypeError, "combination n=5, position_limit='all'"),
    (dict(grid={"n": [5]}, config=[("fee_ratio", 0.1)]), TypeError, "config must be a dict"),
    (dict(grid={"n": [5]}, config={"fees": 0.1}), ValueError, "fees"),
    (dict(grid={"n": [5]}, price_key=1), TypeError, "price_key must be a str"),
    (dict(grid={"n": [5]}, keep="prices"), ValueError, "keep takes"),
    (dict(grid={"n": [5]}, keep=5), TypeError, "keep must be"),
    (dict(grid={"n": [5]}, errors="ignore"), ValueError, "errors must be 'raise' or 'skip'"),
    (dict(grid={"n": [5]}, n_jobs=0), ValueError, "n_jobs must be a positive int"),
    (dict(grid={"n": [5]}, n_jobs=1.5), TypeError, "n_jobs must be"),
    (dict(grid={"n": [5]}, n_jobs=True), TypeError, "n_jobs must be"),
    (dict(grid={"n": [5]}, cache_bytes=-1), ValueError, "cache_bytes must be a non-negative int"),
    (dict(grid={"n": [5]}, cache_bytes="1G"), TypeError, "cache_bytes must be"),
    (dict(grid={"n": [5]}, progress="yes"), TypeError, "progress must be"),
    (dict(grid={"n": [5]}, client=object()), TypeError, "client must be a dask.distributed Client"),
    (dict(template=lambda n: 3, grid={"n": [5]}), TypeError, "must return a strategy"),
]


@pytest.mark.parametrize("kwargs,error,fragment", BAD)
def test_bad_arguments(mkt, kwargs, error, fragment):
    kwargs = dict(kwargs)
    kwargs.setdefault("template", "close > sma(close, {n})")
    with pytest.raises(error) as info:
        mkt.sweep(**kwargs)
    assert fragment in str(info.value)


def test_a_raising_template_is_named_in_a_note(mkt):
    with pytest.raises(ZeroDivisionError) as info:
        mkt.sweep(lambda n: f"close > {1 / n}", {"n": [1, 0]})
    assert "in the sweep combination n=0" in info.value.__notes__


def test_a_missing_price_series_fails_every_combination(mkt):
    with pytest.raises(ValueError, match=r"combination 0 \(n=5\)"):
        mkt.sweep("close > sma(close, {n})", {"n": [5, 10]}, price_key="open")
    skipped = mkt.sweep("close > sma(close, {n})", {"n": [5, 10]}, price_key="open", errors="skip")
    assert skipped.error.notna().all()


# -------------------------------------------------------------------------- progress


def test_progress_bar_counts_the_combinations(mkt, capsys):
    pytest.importorskip("tqdm")
    mkt.sweep("close > sma(close, {n})", {"n": [5, 10, 15]}, progress=True)
    err = capsys.readouterr().err
    assert "sweep" in err and "3/3" in err


def test_default_progress_waits_for_a_slow_sweep_on_a_terminal(mkt, monkeypatch):
    pytest.importorskip("tqdm")
    import korva._sweep as sweep_module

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    quiet = io.StringIO()
    monkeypatch.setattr(sys, "stderr", quiet)
    mkt.sweep("close > sma(close, {n})", {"n": [5, 10]})
    assert quiet.getvalue() == ""  # fast, and not a terminal

    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setattr(sweep_module, "_PROGRESS_AFTER", 0.0)
    mkt.sweep("close > sma(close, {n})", {"n": [5, 10, 20]}, n_jobs=1)
    assert "sweep" in terminal.getvalue()

    silent = Terminal()
    monkeypatch.setattr(sys, "stderr", silent)
    mkt.sweep("close > sma(close, {n})", {"n": [5, 10]}, progress=False)
    assert silent.getvalue() == ""


def test_progress_without_tqdm_names_the_package(mkt, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    with pytest.raises(ImportError, match="tqdm"):
        mkt.sweep("close > sma(close, {n})", {"n": [5]}, progress=True)
    # Without a demand for a bar, a sweep needs no tqdm.
    assert len(mkt.sweep("close > sma(close, {n})", {"n": [5]})) == 1


# ------------------------------------------------------------------------ interruption

CHILD = textwrap.dedent(
    """
    import os, signal, threading, time
    import numpy as np, pandas as pd
    import korva, korva._korva as ext

    rng = np.random.default_rng(0)
    close = pd.DataFrame(50 + rng.random((1500, 300)), index=pd.bdate_range("2000-01-03", periods=1500))
    market = korva.Market({"close": close})
    live = ext._storage_stats()[0]
    sent = []

    def fire():
        time.sleep(0.5)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=fire).start()
    # Minutes of work: 2000 combinations of a slow indicator.
    try:
        market.sweep("adx(close, close, close, {k}) > 20", {"k": list(range(5, 2005))}, n_jobs=2)
        print("completed")
    except KeyboardInterrupt:
        print(f"interrupted after {time.perf_counter() - sent[0]:.3f} s")
    ext._release_kept_storage()
    print("freed", ext._storage_stats()[0] == live)
    again = market.sweep("close > sma(close, {n})", {"n": [5, 10]})
    want = market.backtest("close > sma(close, 10)").metrics["total_return"]
    print("next ok", again.total_return[1] == want)
    """
)


def test_ctrl_c_stops_a_sweep_within_a_second():
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "interrupted after" in out, out
    seconds = float(out.split("interrupted after ")[1].split()[0])
    assert seconds < 1.0, out
    assert "freed True" in out and "next ok True" in out, out


# ----------------------------------------------------------------------- walk forward


def daily_market(start, end):
    index = pd.date_range(start, end, freq="D")
    return korva.Market({"close": pd.DataFrame({"A": np.arange(len(index), dtype=float) + 1.0}, index=index)})


def test_walk_forward_by_counts(mkt):
    dates = mkt.dates
    pairs = list(korva.walk_forward(mkt, 100, 50))
    assert len(pairs) == (len(dates) - 100) // 50
    for k, (train, test) in enumerate(pairs):
        s = 50 * k
        assert train.dates.equals(dates[s : s + 100])
        assert test.dates.equals(dates[s + 100 : s + 150])
        assert train.names == mkt.names
    overlapping = list(korva.walk_forward(mkt, 200, 100, step=30))
    assert [t.dates[0] for t, _ in overlapping] == list(dates[0 : len(dates) - 299 : 30])


def test_walk_forward_by_calendar_spans():
    market = daily_market("2020-01-01", "2022-12-31")
    got = [
        (str(a.dates[0].date()), str(a.dates[-1].date()), str(b.dates[0].date()), str(b.dates[-1].date()))
        for a, b in korva.walk_forward(market, "1Y", "6M")
    ]
    assert got == [
        ("2020-01-01", "2020-12-31", "2021-01-01", "2021-06-30"),
        ("2020-07-01", "2021-06-30", "2021-07-01", "2021-12-31"),
        ("2021-01-01", "2021-12-31", "2022-01-01", "2022-06-30"),
        ("2021-07-01", "2022-06-30", "2022-07-01", "2022-12-31"),
    ]
    same = [
        (a.dates[0], b.dates[-1])
        for a, b in korva.walk_forward(market, pd.DateOffset(years=1), pd.DateOffset(months=6))
    ]
    assert same == [(pd.Timestamp(g[0]), pd.Timestamp(g[3])) for g in got]
    weeks = list(korva.walk_forward(market, pd.Timedelta(days=28), "2W", step="4W"))
    assert all(len(a.dates) == 28 and len(b.dates) == 14 for a, b in weeks)
    assert weeks[1][0].dates[0] == pd.Timestamp("2020-01-29")


def test_walk_forward_then_backtest_on_each_test_slice(mkt):
    for train, test in korva.walk_forward(mkt, 200, 100):
        best = train.sweep(MOMENTUM, {"lookback": [10, 40], "top": [3]}).sort_values("sharpe").iloc[-1]
        bt = test.backtest(MOMENTUM.format(lookback=best.lookback, top=3))
        assert bt.equity.index.equals(test.dates)


@pytest.mark.parametrize(
    "args,error,fragment",
    [
        (("not a market", 10, 5), TypeError, "must be a korva.Market"),
        ((None, 0, 5), ValueError, "train must be at least 1"),
        ((None, 10, "6M"), TypeError, "all be numbers of dates or all be calendar spans"),
        ((None, "3X", "6M"), ValueError, "not a calendar span"),
        ((None, "1Y", pd.Timedelta(days=-3)), ValueError, "must move forward"),
        ((None, 10, 5.5), TypeError, "number of dates or a calendar span"),
        ((None, True, 5), TypeError, "number of dates or a calendar span"),
    ],
)
def test_walk_forward_bad_arguments(mkt, args, error, fragment):
    market = mkt if args[0] is None else args[0]
    with pytest.raises(error, match=fragment):
        list(korva.walk_forward(market, *args[1:]))


def test_walk_forward_too_short_yields_nothing(mkt):
    assert list(korva.walk_forward(mkt, 300, 200)) == []
    assert list(korva.walk_forward(daily_market("2020-01-01", "2020-06-30"), "1Y", "1M")) == []
