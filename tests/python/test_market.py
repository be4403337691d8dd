"""korva.Market and korva.Backtest: the same numbers as the functions, pandas results over
the engine's own memory, shared storage, pickling and threads."""

import math
import pickle
import threading

import numpy as np
import pandas as pd
import pytest

import korva
import korva._korva as ext

SYMBOLS = [f"S{i:02d}" for i in range(12)]
INDUSTRY = {s: ("tech", "bank", "food")[i % 3] for i, s in enumerate(SYMBOLS)}


def _ohlcv(rows=420, seed=7):
    """A business-day OHLCV market with gaps, a delisting and a benchmark."""
    rng = np.random.default_rng(seed)
    index = pd.bdate_range("2021-01-04", periods=rows)
    steps = rng.normal(0.0003, 0.02, size=(rows, len(SYMBOLS)))
    close = 50.0 * np.exp(np.cumsum(steps, axis=0))
    close[rng.random(close.shape) < 0.03] = np.nan
    close[300:, 5] = np.nan  # S05 stops trading
    spread = np.abs(rng.normal(0.0, 0.01, size=close.shape)) * close
    frames = {
        "close": close,
        "high": close + spread,
        "low": close - spread,
        "volume": rng.integers(1_000, 100_000, size=close.shape).astype(float),
    }
    panels = {k: pd.DataFrame(v, index=index, columns=SYMBOLS) for k, v in frames.items()}
    panels["spx"] = pd.DataFrame(
        {"SPX": 3000.0 * np.exp(np.cumsum(rng.normal(0.0002, 0.01, rows)))}, index=index
    )
    return panels


@pytest.fixture(scope="module")
def frames():
    return _ohlcv()


@pytest.fixture(scope="module")
def mkt(frames):
    return korva.Market(frames, industry=INDUSTRY)


STRATEGIES = [
    "close",
    "close * 2",
    "close + close",
    "close / volume",
    "close > sma(close, 20)",
    "sma(close, 5) - ema(close, 10)",
    "std(close, 20)",
    "rsi(close, 14)",
    "pct_change(close, 5)",
    "rise(close, 3) or fall(close, 3)",
    "atr(high, low, close, 14)",
    "adx(high, low, close, 14)",
    "stoch_d(high, low, close, 14, 3)",
    "mfi(high, low, close, volume, 14)",
    "vwap(high, low, close, volume, 10)",
    "obv(close, volume)",
    "aroon_up(close, 25) - aroon_down(close, 25)",
    "is_entry(close > sma(close, 10))",
    "sustain(close > sma(close, 10), 3)",
    "rank(pct_change(close, 20))",
    "is_largest(pct_change(close, 20), 3)",
    "normalize_row(is_smallest(rsi(close, 14), 4))",
    "neutralize(pct_change(close, 10), [volume])",
    "neutralize_industry(pct_change(close, 10))",
    "industry_rank(close)",
    "groupby_category(close, \"mean\")",
    "rebalance(is_largest(close, 3), freq=\"ME\")",
    "rebalance(is_largest(close, 3), on=is_entry(close > sma(close, 50)))",
    "hold_until(close > sma(close, 20), close < sma(close, 20), nstocks_limit=3, rank=rsi(close, 14), stop_loss=0.1)",
    "let m = pct_change(close, 20)\nis_largest(mask(m, rank(m) > 0.5), 2)",
]


def as_frame(result):
    """A korva.evaluate dict as a DataFrame, for comparing with Market.evaluate."""
    index = pd.to_datetime([str(d) for d in result["dates"]], format="%Y%m%d")
    return pd.DataFrame(np.array(result["data"], dtype=float).reshape(len(index), -1), index=index, columns=result["symbols"])


def assert_same_frame(got, want):
    assert list(got.index) == list(want.index)
    assert list(got.columns) == list(want.columns)
    np.testing.assert_array_equal(got.to_numpy(), want.to_numpy())


def root_owner(array):
    """The object at the end of an array's chain of bases."""
    base = array
    while getattr(base, "base", None) is not None:
        base = base.base
    return base.obj if isinstance(base, memoryview) else base


# ---------------------------------------------------------------------------------------
# Evaluation


@pytest.mark.parametrize("spec", STRATEGIES)
def test_evaluate_equals_the_function(mkt, frames, spec):
    got = mkt.evaluate(spec)
    want = as_frame(korva.evaluate(spec, frames, industry=INDUSTRY))
    assert isinstance(got.index, pd.DatetimeIndex) and got.index.name == "date"
    assert got.to_numpy().dtype == np.float64
    assert_same_frame(got, want)


def test_evaluate_hands_over_the_engines_buffer(mkt, frames):
    live_before = ext._storage_stats()[0]
    out = mkt.evaluate("close * 2")
    values = out.to_numpy()
    # The frame's values are the engine's result block, not a copy of it.
    assert type(root_owner(values)).__name__ == "_Buffer"
    assert ext._storage_stats()[0] - live_before >= values.nbytes
    np.testing.assert_array_equal(values, frames["close"].to_numpy() * 2)
    # The frame owns the block: it is freed with the frame and writes stay in the frame.
    out.iloc[0, 0] = -1.0
    assert mkt["close"].iloc[0, 0] == frames["close"].iloc[0, 0]
    del out, values
    assert ext._storage_stats()[0] == live_before


def test_series_view_is_read_only_and_shared(mkt, frames):
    close = mkt["close"]
    assert_same_frame(close, frames["close"])
    assert not close.to_numpy().flags.writeable
    assert np.shares_memory(close.to_numpy(), mkt["close"].to_numpy())
    # A series evaluated alone comes back as a copy the caller may change.
    leaf = mkt.evaluate("close")
    assert not np.shares_memory(leaf.to_numpy(), close.to_numpy())


def test_operands_on_one_grid_are_not_copied():
    n, m = 400, 300
    panel_bytes = n * m * 8
    close = pd.DataFrame(np.random.default_rng(1).random((n, m)), index=pd.bdate_range("2020-01-01", periods=n))
    market = korva.Market({"close": close})
    ext._reset_storage_peak()
    live = ext._storage_stats()[0]
    out = market.evaluate("close + close")
    peak = ext._storage_stats()[1]
    assert peak - live <= 2 * panel_bytes
    np.testing.assert_array_equal(out.to_numpy(), close.to_numpy() * 2)
    # The functions convert their inputs per call, and nothing beyond that is copied.
    ext._reset_storage_peak()
    korva.evaluate("close + close", {"close": close})
    assert ext._storage_stats()[1] - live <= 3 * panel_bytes + 2 * 1024 * 1024


# ---------------------------------------------------------------------------------------
# Backtests

CONFIGS = [
    None,
    {"fee_ratio": 0.001, "tax_ratio": 0.002, "slippage_ratio": 0.0005},
    {"position_limit": 0.2, "benchmark_key": "spx"},
    {"initial_capital": 1e8, "max_participation": 0.01, "impact_coef": 0.1},
    {"delist_after": 5, "delist_haircut": 0.3},
    {"bootstrap_samples": 50, "bootstrap_block": 5, "benchmark_key": "spx"},
]

BACKTESTS = [
    "is_largest(pct_change(close, 20), 3)",
    "normalize_row(close > sma(close, 20))",
    "rebalance(is_largest(rsi(close, 14), 4), freq=\"ME\")",
    "hold_until(close > sma(close, 20), close < sma(close, 50), nstocks_limit=4, trail_stop=0.05)",
    "neutralize_industry(pct_change(close, 10))",
    "-normalize_row(rank(close) > 0.7)",
]


@pytest.mark.parametrize("config", CONFIGS, ids=lambda c: ",".join(c) if c else "default")
@pytest.mark.parametrize("spec", BACKTESTS)
def test_backtest_to_dict_equals_run_backtest(mkt, frames, spec, config):
    bt = mkt.backtest(spec, config)
    assert bt.to_dict() == korva.run_backtest(spec, frames, config=config, industry=INDUSTRY)


def test_backtest_price_key(mkt, frames):
    bt = mkt.backtest("is_largest(close, 2)", price_key="high")
    assert bt.to_dict() == korva.run_backtest("is_largest(close, 2)", frames, price_key="high")
    with pytest.raises(ValueError, match="unknown price series 'Close'"):
        mkt.backtest("close > 0", price_key="Close")


@pytest.fixture(scope="module")
def bt(mkt):
    return mkt.backtest(
        "hold_until(is_largest(pct_change(close, 20), 4), close < sma(close, 20), nstocks_limit=4)",
        {"fee_ratio": 0.001, "benchmark_key": "spx", "bootstrap_samples": 40},
    )


def none_to_nan(values):
    return np.array([math.nan if v is None else v for v in values], dtype=float)


def test_daily_series(bt):
    report = bt.to_dict()
    index = pd.to_datetime([str(d) for d in report["dates"]], format="%Y%m%d")
    for name in ("equity", "drawdown", "benchmark", "returns", "exposure", "turnover"):
        series = getattr(bt, name)
        assert isinstance(series, pd.Series) and series.name == name
        assert series.index.equals(index) and series.index.name == "date"
        assert series.dtype == np.float64
    np.testing.assert_array_equal(bt.equity.to_numpy(), none_to_nan(report["equity"]))
    np.testing.assert_array_equal(bt.benchmark.to_numpy(), none_to_nan(report["benchmark"]))
    # Independent pandas computations over the equity curve.
    np.testing.assert_allclose(bt.returns, bt.equity.pct_change(), rtol=1e-12)
    np.testing.assert_allclose(bt.drawdown, bt.equity / bt.equity.cummax() - 1.0, rtol=1e-12, atol=1e-15)
    rolling = bt.rolling
    assert list(rolling.columns) == ["sharpe", "volatility"]
    want_vol = bt.returns.rolling(252).std() * math.sqrt(252)
    want_vol.iloc[:252] = np.nan
    np.testing.assert_allclose(rolling["volatility"], want_vol, rtol=1e-9)
    np.testing.assert_array_equal(rolling["sharpe"].to_numpy(), none_to_nan(report["rolling_sharpe"]))
    # The mean exposure is the avg_exposure metric; exposure never exceeds 1 without leverage.
    assert bt.exposure.mean() == pytest.approx(bt.metrics["avg_exposure"], rel=1e-12)
    assert (bt.exposure <= 1.0 + 1e-12).all()


def test_period_returns_match_pandas_resampling(bt):
    equity = bt.equity
    for series, rule, freq in ((bt.monthly_returns, "ME", "M"), (bt.yearly_returns, "YE", "Y")):
        assert isinstance(series.index, pd.PeriodIndex) and series.index.freqstr.startswith(freq)
        ends = equity.resample(rule).last().dropna()
        starts = pd.concat([equity.iloc[:1], ends.iloc[:-1]]).to_numpy()
        np.testing.assert_allclose(series.to_numpy(), ends.to_numpy() / starts - 1.0, rtol=1e-12)
        assert list(series.index.to_timestamp(how="end").normalize()) == list(ends.index)


def test_turnover_and_costs_on_a_market_without_drift():
    # Constant prices: holdings never drift, so turnover is the plain change of weights and
    # each rebalance costs fee * turnover.
    index = pd.bdate_range("2024-01-01", periods=6)
    close = pd.DataFrame(100.0, index=index, columns=["A", "B"])
    w = pd.DataFrame([[1, 0], [1, 0], [0, 1], [0, 1], [0.5, 0.5], [0.5, 0.5]], index=index, columns=["A", "B"], dtype=float)
    bt = korva.Market({"close": close, "w": w}).backtest("w", {"fee_ratio": 0.01})
    want = np.abs(w.diff().fillna(w)).sum(axis=1)
    np.testing.assert_allclose(bt.turnover, want)
    np.testing.assert_allclose(bt.equity, np.cumprod(1.0 - 0.01 * want))
    np.testing.assert_allclose(bt.exposure, w.abs().sum(axis=1))
    assert_same_frame(bt.weights, w)


def test_metrics_in_record_order(bt):
    metrics = bt.metrics
    assert list(metrics.index) == [
        "total_return", "cagr", "ann_volatility", "sharpe", "sortino", "max_drawdown", "calmar",
        "win_rate", "profit_factor", "expectancy", "avg_holding_period", "num_trades", "avg_win",
        "avg_loss", "payoff_ratio", "best_trade", "worst_trade", "max_consecutive_losses",
        "recovery_factor", "max_drawdown_duration", "time_in_market", "avg_exposure",
        "benchmark_return", "alpha", "beta", "excess_return", "tracking_error", "information_ratio",
    ]  # fmt: skip
    report = bt.to_dict()["metrics"]
    for name, value in metrics.items():
        assert (math.isnan(value) and report[name] is None) or value == report[name], name
    assert metrics["total_return"] == pytest.approx(bt.equity.iloc[-1] / bt.equity.iloc[0] - 1, rel=1e-12)


def test_trades_have_proper_dtypes(bt, mkt):
    trades = bt.trades
    assert list(trades.columns) == ["symbol", "entry_date", "exit_date", "ret", "period", "mae", "mfe"]
    assert trades["entry_date"].dtype.kind == "M" and trades["exit_date"].dtype.kind == "M"
    assert trades["ret"].dtype == np.float64 and trades["period"].dtype == np.int64
    report = bt.to_dict()["trades"]
    assert len(trades) == len(report) > 0
    assert trades["exit_date"].isna().sum() == sum(t["exit_date"] is None for t in report) > 0
    for row, want in zip(trades.itertuples(index=False), report):
        assert row.symbol == want["symbol"]
        assert int(row.entry_date.strftime("%Y%m%d")) == want["entry_date"]
        exit_date = row.exit_date
        assert (pd.isna(exit_date) and want["exit_date"] is None) or int(exit_date.strftime("%Y%m%d")) == want["exit_date"]
        assert row.period == want["period"]
        for key in ("ret", "mae", "mfe"):
            value = getattr(row, key)
            assert (math.isnan(value) and want[key] is None) or value == want[key], key


def test_bootstrap_frame(bt, mkt):
    boot = bt.bootstrap
    raw = bt.to_dict()["bootstrap"]
    assert list(boot.index) == ["sharpe", "cagr", "max_drawdown"]
    assert list(boot.columns) == ["p05", "p50", "p95"]
    assert boot.attrs == {"n_samples": raw["n_samples"], "block_len": raw["block_len"]}
    for row in boot.index:
        assert list(boot.loc[row]) == [raw[row][c] for c in boot.columns]
    assert mkt.backtest("close > 0").bootstrap is None
    assert mkt.backtest("close > 0").benchmark is None


def test_weights_are_what_the_strategy_evaluates_to(mkt):
    spec = "normalize_row(is_largest(pct_change(close, 20), 3))"
    bt = mkt.backtest(spec)
    assert_same_frame(bt.weights, mkt.evaluate(spec))
    assert bt.weights is bt.weights  # built once


def test_backtest_repr_shows_headline_metrics(bt):
    text = repr(bt)
    assert text.startswith("<korva.Backtest: 2021-01-04 to ")
    for name in ("total_return", "sharpe", "max_drawdown", "num_trades", "alpha"):
        assert name in text
    html = bt._repr_html_()
    assert html.startswith("<table>") and "sharpe" in html


# ---------------------------------------------------------------------------------------
# The market's own views, slices and pickling


def test_views(mkt, frames):
    assert mkt.names == ["close", "high", "low", "volume", "spx"]
    mkt.names.append("x")  # a copy: the market keeps its own
    assert list(mkt) == mkt.names and len(mkt) == 5 and "spx" in mkt and "SPX" not in mkt
    assert mkt.dates.equals(frames["close"].index.rename("date"))
    assert mkt.symbols == SYMBOLS + ["SPX"]
    assert dict(mkt.industry) == INDUSTRY
    assert mkt.nbytes == sum(f.to_numpy().nbytes for f in frames.values())
    text = repr(mkt)
    assert "5 series" in text and "420 dates" in text and "13 symbols" in text and "KB" in text
    with pytest.raises(AttributeError):
        mkt.names = []
    with pytest.raises(TypeError):
        mkt.industry["S00"] = "x"


def test_dates_union_over_panels_with_different_calendars():
    a = pd.DataFrame({"X": [1.0, 2.0]}, index=pd.to_datetime(["2024-01-03", "2024-01-05"]))
    b = {"dates": [20240102, 20240105, 20240108], "symbols": ["Y"], "data": [[1.0], [2.0], [3.0]]}
    market = korva.Market({"a": a, "b": b})
    assert list(market.dates.strftime("%Y%m%d")) == ["20240102", "20240103", "20240105", "20240108"]
    assert market.symbols == ["X", "Y"]


def test_slices_share_storage_and_equal_pandas_slicing(mkt, frames):
    part = mkt.slice("2021-06-01", "2021-12-31")
    assert np.shares_memory(part["close"].to_numpy(), mkt["close"].to_numpy())
    assert_same_frame(part["close"], frames["close"].loc["2021-06-01":"2021-12-31"])
    picked = mkt.slice(start=20210601, symbols=["S03", "S01"])
    assert_same_frame(picked["close"], frames["close"].loc["2021-06-01":, ["S03", "S01"]])
    assert picked.names == mkt.names and list(picked["spx"].columns) == []
    spec = "is_largest(pct_change(close, 20), 1)"
    sliced = {k: v.loc[:"2021-12-31"] for k, v in frames.items()}
    assert mkt.slice(end="2021-12-31").backtest(spec).to_dict() == korva.run_backtest(spec, sliced)
    with pytest.raises(ValueError, match="`NOPE`"):
        mkt.slice(symbols=["S01", "NOPE"])


def test_pickle_round_trip_carries_arrays(mkt, frames):
    data = pickle.dumps(mkt, protocol=pickle.HIGHEST_PROTOCOL)
    # Arrays, not lists of Python floats: the pickle is about the size of the cells.
    assert len(data) < 1.2 * mkt.nbytes
    back = pickle.loads(data)
    assert back.names == mkt.names and dict(back.industry) == INDUSTRY
    for name in mkt.names:
        assert_same_frame(back[name], mkt[name])
    spec = "neutralize_industry(pct_change(close, 10))"
    assert_same_frame(back.evaluate(spec), mkt.evaluate(spec))


# ---------------------------------------------------------------------------------------
# Threads


def test_threads_share_one_market(mkt):
    specs = BACKTESTS * 2
    want = [mkt.backtest(s, {"fee_ratio": 0.001}).to_dict() for s in specs]
    got = [None] * len(specs)

    def work(i):
        got[i] = mkt.backtest(specs[i], {"fee_ratio": 0.001}).to_dict()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(specs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == want


def test_threads_reading_one_backtest_get_the_same_results(mkt):
    bt = mkt.backtest("is_largest(close, 3)")
    seen = []
    barrier = threading.Barrier(4)

    def read():
        barrier.wait()
        seen.append((bt.weights, bt.equity, bt.trades))

    threads = [threading.Thread(target=read) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    first = seen[0]
    assert all(all(a is b for a, b in zip(s, first)) for s in seen)
    assert first[0].shape == mkt["close"].shape


def test_the_lock_is_released_while_the_engine_works():
    # While one thread runs a long evaluation, the main thread keeps running Python code.
    n, m = 1500, 400
    market = korva.Market({"close": pd.DataFrame(np.random.default_rng(2).random((n, m)), index=pd.bdate_range("2000-01-03", periods=n))})
    started = threading.Event()
    done = threading.Event()
    ticks = 0

    def work():
        started.set()
        market.evaluate("adx(close, close, close, 14) + adx(close, close, close, 30) + sma(close, 200)")
        done.set()

    thread = threading.Thread(target=work)
    thread.start()
    started.wait()
    while not done.is_set():
        ticks += 1
        sum(range(200))
    thread.join()
    assert ticks > 1000


def test_backtest_keeps_what_it_was_given(mkt):
    config = {"fee_ratio": 0.001}
    bt = mkt.backtest("close > sma(close, 10)", config, price_key="close")
    assert bt.strategy == "close > sma(close, 10)" and bt.price_key == "close"
    config["fee_ratio"] = 0.5  # the caller's dict changing later changes nothing
    assert bt.config == {"fee_ratio": 0.001}
    bt.config["tax_ratio"] = 1.0
    assert bt.config == {"fee_ratio": 0.001}
    assert mkt.backtest("close > 0").config == {}
