"""Many Python threads on one Market and on the functions at once, with the kernels' own
threads running too: every result equals the same call made alone.

The suite also runs these tests against an extension built with ThreadSanitizer, which
fails on any data race they reach (scripts/sanitize_python.sh)."""

import threading

import numpy as np
import pandas as pd
import pytest

import korva

SPECS = [
    "sma(close, 5) / close - 1",
    "rank(pct_change(close, 3)) > 0.5",
    "neutralize_industry(pct_change(close, 4))",
    "let m = pct_change(close, 6)\nis_largest(m, 3) and m > sma(m, 4)",
    "rebalance(normalize_row(rank(close)), freq=\"ME\")",
    "adx(high, low, close, 5) + rsi(close, 7)",
]
BACKTESTS = [
    "is_largest(pct_change(close, 5), 3)",
    "hold_until(close > sma(close, 8), close < sma(close, 4), nstocks_limit=3, rank=rsi(close, 5))",
]


@pytest.fixture(scope="module")
def frames():
    rng = np.random.default_rng(11)
    dates = pd.bdate_range("2021-01-04", periods=160)
    symbols = [f"S{i:02d}" for i in range(12)]
    close = pd.DataFrame(100 * np.exp(np.cumsum(rng.normal(0, 0.02, (160, 12)), axis=0)), index=dates, columns=symbols)
    close.iloc[5:9, 2] = np.nan
    spread = pd.DataFrame(rng.random((160, 12)), index=dates, columns=symbols)
    return {"close": close, "high": close * (1 + 0.02 * spread), "low": close * (1 - 0.02 * spread)}


@pytest.fixture(scope="module")
def industry(frames):
    return {s: ("a", "b", "c")[i % 3] for i, s in enumerate(frames["close"].columns)}


@pytest.fixture
def two_kernel_threads():
    before = korva.get_num_threads()
    korva.set_num_threads(2)
    yield
    korva.set_num_threads(before)


def run_together(jobs, rounds=2):
    """Runs every job on its own thread, all released at once, `rounds` times over."""
    results = [None] * len(jobs)
    errors = []
    barrier = threading.Barrier(len(jobs))

    def work(i):
        try:
            barrier.wait()
            for _ in range(rounds):
                results[i] = jobs[i]()
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    return results


def test_evaluations_and_backtests_on_one_market(frames, industry, two_kernel_threads):
    market = korva.Market(frames, industry=industry)
    alone = [market.evaluate(s) for s in SPECS] + [market.backtest(s).to_dict() for s in BACKTESTS]
    jobs = [lambda s=s: market.evaluate(s) for s in SPECS] + [lambda s=s: market.backtest(s).to_dict() for s in BACKTESTS]
    together = run_together(jobs * 2)
    for got, want in zip(together, alone * 2):
        if isinstance(want, pd.DataFrame):
            pd.testing.assert_frame_equal(got, want)
        else:
            assert repr(got) == repr(want)  # NaN-aware, exact floats


def test_the_functions_from_many_threads(frames, industry, two_kernel_threads):
    panels = {k: frames[k] for k in ("close", "high", "low")}
    alone = [korva.evaluate(s, panels, industry=industry) for s in SPECS[:4]]
    alone += [korva.run_backtest(s, panels, industry=industry) for s in BACKTESTS]
    jobs = [lambda s=s: korva.evaluate(s, panels, industry=industry) for s in SPECS[:4]]
    jobs += [lambda s=s: korva.run_backtest(s, panels, industry=industry) for s in BACKTESTS]
    assert repr(run_together(jobs)) == repr(alone)  # NaN-aware, exact floats


def test_a_sweep_beside_evaluations(frames, industry, two_kernel_threads):
    market = korva.Market(frames, industry=industry)
    grid = {"n": [3, 5, 8], "k": [2, 4]}
    template = "is_largest(pct_change(close, {n}), {k})"
    want_sweep = market.sweep(template, grid, n_jobs=1)
    want_eval = market.evaluate(SPECS[3])
    got_sweep, got_eval = run_together(
        [lambda: market.sweep(template, grid, n_jobs=2), lambda: market.evaluate(SPECS[3])], rounds=1
    )
    pd.testing.assert_frame_equal(got_sweep, want_sweep)
    pd.testing.assert_frame_equal(got_eval, want_eval)
