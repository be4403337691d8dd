"""The kernels' thread count: its setting, its checks, and results that do not depend on it."""

import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import korva
import korva._korva as ext


@pytest.fixture
def restore_threads():
    before = korva.get_num_threads()
    yield
    korva.set_num_threads(before)


@pytest.mark.parametrize(
    "value,error",
    [(0, ValueError), (-3, ValueError), (1.5, TypeError), (True, TypeError), ("2", TypeError), (None, TypeError)],
)
def test_bad_thread_counts_are_refused(value, error, restore_threads):
    before = korva.get_num_threads()
    with pytest.raises(error, match="set_num_threads"):
        korva.set_num_threads(value)
    assert korva.get_num_threads() == before


def test_the_count_is_set_and_read_back(restore_threads):
    for n in (1, 3, 2):
        korva.set_num_threads(n)
        assert korva.get_num_threads() == n


@pytest.mark.parametrize("value,warns,expected", [("3", False, 3), ("0", True, None), ("many", True, None), ("-2", True, None)])
def test_environment_variable(value, warns, expected):
    code = "import warnings, korva; print(korva.get_num_threads())"
    done = subprocess.run(
        [sys.executable, "-W", "always", "-c", code],
        capture_output=True,
        text=True,
        env={"KORVA_NUM_THREADS": value, "PATH": "/usr/bin:/bin"},
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert ("KORVA_NUM_THREADS" in done.stderr) == warns
    if expected is not None:
        assert int(done.stdout) == expected
    else:
        assert int(done.stdout) >= 1


def test_results_do_not_depend_on_the_thread_count(restore_threads):
    rng = np.random.default_rng(3)
    index = pd.bdate_range("2019-01-01", periods=400)
    close = pd.DataFrame(50 * np.exp(np.cumsum(rng.normal(0, 0.02, (400, 150)), axis=0)), index=index)
    close.iloc[rng.random(close.shape) < 0.03] = np.nan
    market = korva.Market({"close": close, "volume": close * 1000 + 5})
    specs = [
        "sma(close, 30) - ema(close, 10)",
        "rank(pct_change(close, 20))",
        "neutralize(pct_change(close, 5), [volume])",
        "is_largest(rsi(close, 14), 10)",
        "std(close, 50) / cci(close, close, close, 20)",
    ]
    bt_spec = "rebalance(normalize_row(is_largest(pct_change(close, 60), 20)), freq=\"ME\")"
    results = {}
    for n in (1, 2, 3):
        korva.set_num_threads(n)
        frames = [market.evaluate(s).to_numpy() for s in specs]
        results[n] = (frames, market.backtest(bt_spec, {"fee_ratio": 0.001}).to_dict())
    for n in (2, 3):
        for a, b in zip(results[n][0], results[1][0]):
            assert a.tobytes() == b.tobytes()
        assert results[n][1] == results[1][1]


def test_every_instruction_set_gives_the_same_bits():
    rng = np.random.default_rng(4)
    close = pd.DataFrame(rng.normal(100, 5, (300, 70)), index=pd.bdate_range("2020-01-01", periods=300))
    market = korva.Market({"close": close})
    spec = "sma(close, 20) + std(close, 10) + rsi(close, 14) + rolling_max(close, 5) + ema(close, 9)"
    sets = ["baseline"] + (["avx2"] if ext._best_isa() == "avx2" else [])
    outputs = []
    previous = ext._limit_isa("baseline")
    try:
        for name in sets:
            ext._limit_isa(name)
            outputs.append(market.evaluate(spec).to_numpy().tobytes())
    finally:
        ext._limit_isa(previous)
    assert all(o == outputs[0] for o in outputs)
