"""Reference ownership: repeated calls, good and failing, leave no references behind."""

import gc
import pickle
import sys

import numpy as np
import pandas as pd
import pytest

import korva
import korva._korva as ext

from conftest import DATA, panel


def rss_bytes():
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    import resource

    return pages * resource.getpagesize()


def full(bt):
    """Every result of a Backtest."""
    return (bt.equity, bt.drawdown, bt.benchmark, bt.returns, bt.exposure, bt.turnover, bt.rolling,
            bt.monthly_returns, bt.yearly_returns, bt.metrics, bt.bootstrap, bt.trades, bt.weights,
            bt.to_dict(), repr(bt))


def calls(market):
    """Good and failing calls over every conversion, each followed by its expected exception."""
    df = pd.DataFrame(np.arange(12.0).reshape(4, 3), index=[1, 2, 3, 4], columns=["a", "b", "c"])
    arr_panel = panel([1, 2, 3, 4], ["a", "b", "c"], np.ones((4, 3)))
    wide = panel(list(range(200)), [f"s{i}" for i in range(20)], [[float(i)] * 20 for i in range(200)])
    tree = korva.parse("close > sma(close, 3)")
    return [
        (lambda: korva.parse("sma(close, 20) > close"), None),
        (lambda: korva.parse("sma(close"), ValueError),
        (lambda: korva.format(tree), None),
        (lambda: korva.format({"a": [1, 2.5, None, True, "x"]}), None),
        (lambda: korva.format({"a": [1, (2,)]}), ValueError),
        (lambda: korva.format({"a": {1: 2}}), TypeError),
        (lambda: korva.format([1, 2**70]), OverflowError),
        (lambda: korva.format('{"op":'), ValueError),
        (lambda: korva.lint("let a = close\nclosee", series=["close"]), None),
        (lambda: korva.lint("x", series=["a", 1]), TypeError),
        (lambda: korva.evaluate(DATA, {"p": df}), None),
        (lambda: korva.evaluate(DATA, {"p": arr_panel}), None),
        (lambda: korva.evaluate(DATA, {"p": wide}), None),
        (lambda: korva.evaluate(DATA, {"p": panel(["2024-01-02", 5], ["a"], [[1.0], [None]])}), None),
        (lambda: korva.evaluate(DATA, {"p": panel(["x"], ["a"], [])}), ValueError),
        (lambda: korva.evaluate(DATA, {"p": panel([1], ["a"], [[1], [2]])}), ValueError),
        (lambda: korva.evaluate(DATA, {"p": panel([1], [2], [])}), TypeError),
        (lambda: korva.evaluate(DATA, {"p": panel([1], ["a"], [["s"]])}), ValueError),
        (lambda: korva.evaluate(DATA, {"p": panel([1], ["a"], np.ones((1, 2)))}), ValueError),
        (lambda: korva.evaluate(DATA, []), TypeError),
        (lambda: korva.evaluate(DATA, {}, industry={"a": 1}), TypeError),
        (lambda: korva.run_backtest(tree, market, config={"fee_ratio": 0.001}), None),
        (lambda: korva.run_backtest(tree, market, config={"bad": 1}), ValueError),
        (lambda: korva.run_backtest(tree, market, price_key="nope"), ValueError),
        (lambda: korva.run_backtest("close > 0", market, config={"bootstrap_samples": 5}), None),
    ]


def market_calls(market):
    """Good and failing calls of Market and Backtest, each followed by its expected exception."""
    df = pd.DataFrame(np.arange(12.0).reshape(4, 3), index=pd.bdate_range("2024-01-01", periods=4), columns=["a", "b", "c"])
    tree = korva.parse("close > sma(close, 3)")
    mkt = korva.Market(market)
    return [
        (lambda: korva.Market(market, industry={"AAA": "x"}), None),
        (lambda: korva.Market({"p": df}).evaluate("p * 2"), None),
        (lambda: korva.Market({"p": panel([2, 1, 1], ["a"], [[1.0], [2.0], [3.0]])}), ValueError),
        (lambda: korva.Market({"p": panel(["01/02/2024"], ["a"], [[1.0]])}), ValueError),
        (lambda: korva.Market({"p": panel([20240102], ["a"], [["s"]])}), ValueError),
        (lambda: korva.Market([]), TypeError),
        (lambda: mkt.evaluate("close > sma(close, 3)"), None),
        (lambda: mkt.evaluate("industry_rank(close)"), ValueError),
        (lambda: mkt.evaluate("sma(close"), ValueError),
        (lambda: mkt["close"], None),
        (lambda: mkt["nope"], KeyError),
        (lambda: mkt.slice("2022-02-01", "2022-02-20", ["BBB"]).evaluate("close"), None),
        (lambda: mkt.slice(symbols=["ZZZ"]), ValueError),
        (lambda: pickle.loads(pickle.dumps(mkt)), None),
        (lambda: full(mkt.backtest(tree, {"fee_ratio": 0.001, "bootstrap_samples": 5})), None),
        (lambda: mkt.backtest(tree, {"bad": 1}), ValueError),
        (lambda: mkt.backtest(tree, price_key="nope"), ValueError),
    ]


def run_all(cases):
    for fn, exc in cases:
        if exc is None:
            fn()
        else:
            with pytest.raises(exc):
                fn()


def small_market(market):
    close = market["close"]
    return {"close": panel(close["dates"][:40], close["symbols"], close["data"][:40])}


def block_growth(cases, rounds, batches):
    """Allocated blocks gained over each of `batches` batches of `rounds` rounds."""
    growth = []
    for _ in range(batches):
        gc.collect()
        blocks_before = sys.getallocatedblocks()
        for _ in range(rounds):
            run_all(cases)
        gc.collect()
        growth.append(sys.getallocatedblocks() - blocks_before)
    return growth


def test_repeated_calls_do_not_grow_memory(market):
    cases = calls(small_market(market))
    for _ in range(50):
        run_all(cases)
    rounds = 600
    rss_before = rss_bytes()
    growth = block_growth(cases, rounds, 2)
    rss_grown = rss_bytes() - rss_before
    # One leaked object per round, in any single call, leaves at least `rounds` blocks
    # behind in each batch. Allocator and interpreter caches can still settle by a few
    # hundred blocks in one batch, but not steadily in both.
    assert min(growth) < rounds // 2, growth
    # The panels converted per round weigh several hundred kilobytes.
    assert rss_grown < 16 * 1024 * 1024, rss_grown


def test_market_calls_do_not_grow_memory(market):
    cases = market_calls(small_market(market))
    for _ in range(50):
        run_all(cases)
    gc.collect()
    live = ext._storage_stats()[0]
    rounds = 300
    growth = block_growth(cases, rounds, 3)
    # One leaked object per round leaves at least `rounds` blocks behind in every batch;
    # the caches of pandas settle by some hundred blocks, up or down, in any one batch.
    assert min(growth) < rounds // 2, growth
    # No engine matrix outlives the objects that hold it.
    assert ext._storage_stats()[0] == live


def test_argument_references_are_returned(market):
    df = pd.DataFrame(np.ones((3, 2)), index=[1, 2, 3], columns=["a", "b"])
    value = panel([1, 2], ["a"], [[1.0], [2.0]])
    bad = panel([1], ["a"], [[1.0], [2.0]])
    spec = {"op": "Data", "name": "p"}
    config = {"fee_ratio": 0.0}
    industry = {"a": "x"}
    watched = [df, value, bad, spec, config, industry, value["dates"], value["data"][0], market]
    counts = [sys.getrefcount(obj) for obj in watched]
    for _ in range(50):
        korva.evaluate(spec, {"p": df}, industry=industry)
        korva.evaluate(spec, {"p": value})
        with pytest.raises(ValueError):
            korva.evaluate(spec, {"p": bad})
        with pytest.raises(ValueError):
            korva.run_backtest(spec, {"p": value}, config=config, industry=industry)
        korva.run_backtest("close > 0", market, config=config)
        korva.format(spec)
    assert [sys.getrefcount(obj) for obj in watched] == counts


def test_market_argument_references_are_returned(market):
    frame = pd.DataFrame(np.ones((3, 2)), index=pd.bdate_range("2024-01-01", periods=3), columns=["a", "b"])
    panels = {"close": frame, "v": panel([20240102, 20240101], ["a"], [[1.0], [2.0]])}
    industry = {"a": "x"}
    spec = {"op": "Data", "name": "close"}
    config = {"fee_ratio": 0.0, "benchmark_key": "close"}
    bad = {"close": panel([20240101, 20240101], ["a"], [[1.0], [2.0]])}
    watched = [frame, panels, industry, spec, config, bad, panels["v"]["dates"]]
    counts = [sys.getrefcount(obj) for obj in watched]
    for _ in range(50):
        mkt = korva.Market(panels, industry=industry)
        mkt.evaluate(spec)
        mkt.backtest(spec, config).to_dict()
        with pytest.raises(ValueError):
            mkt.backtest(spec, config, price_key="nope")
        with pytest.raises(ValueError):
            korva.Market(bad)
    del mkt
    assert [sys.getrefcount(obj) for obj in watched] == counts


def test_results_are_fresh_objects():
    # Counted outside the asserts, whose rewriting keeps extra references.
    out = korva.parse("close")
    n_out = sys.getrefcount(out)  # the local name and the call argument
    again = korva.evaluate(DATA, {"p": panel([1], ["a"], [[1.0]])})
    n_data = sys.getrefcount(again["data"])  # the dict's and the call argument
    n_row = sys.getrefcount(again["data"][0])
    assert (n_out, n_data, n_row) == (2, 2, 2)
