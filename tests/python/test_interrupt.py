"""Ctrl-C during long engine work: KeyboardInterrupt from inside the call, nothing left
behind, and the next call works. Each case runs in a child interpreter that signals
itself, so a call that ignored the signal shows up as a timeout instead of a hang."""

import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import numpy as np, pandas as pd
    import korva, korva._korva as ext

    rng = np.random.default_rng(0)
    index = pd.bdate_range("2000-01-03", periods=1500)
    close = pd.DataFrame(50 + rng.random((1500, 300)), index=index)
    frames = {"close": close}
    market = korva.Market(frames)
    # Minutes of work whichever way it is computed: many different windows, no repeats,
    # summed as a balanced tree.
    terms = [f"adx(close, close, close, {k})" for k in range(5, 3005)]
    while len(terms) > 1:
        terms = [f"({a} + {b})" for a, b in zip(terms[::2], terms[1::2])] + terms[len(terms) // 2 * 2:]
    slow = terms[0]
    # Tens of seconds of resampling 1500 dates, within any machine's memory.
    forever = {"bootstrap_samples": 10**7}
    calls = {
        "market.evaluate": lambda: market.evaluate(slow),
        "market.backtest": lambda: market.backtest("close > 0", forever),
        "evaluate": lambda: korva.evaluate(slow, frames),
        "run_backtest": lambda: korva.run_backtest("close > 0", frames, config=forever),
    }
    call = calls[sys.argv[1]]
    handler = sys.argv[2]
    seen = []
    if handler == "quiet":
        signal.signal(signal.SIGINT, lambda *a: seen.append(time.perf_counter()))
        call = lambda: market.evaluate("adx(close, close, close, 14) + sma(close, 100)")

    live = ext._storage_stats()[0]
    sent = []

    def fire():
        time.sleep(0.3)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=fire).start()
    try:
        result = call()
        while not sent:  # a quiet handler: wait for the signal to be handled
            time.sleep(0.01)
        time.sleep(0.05)
        print("completed", type(result).__name__, len(seen))
    except KeyboardInterrupt:
        print(f"interrupted after {time.perf_counter() - sent[0]:.3f} s")
    print("freed", ext._storage_stats()[0] == live)
    again = market.evaluate("close * 2")
    print("next ok", bool(np.allclose(again.to_numpy(), close.to_numpy() * 2)))
    """
)


def run_child(call, handler="default"):
    done = subprocess.run(
        [sys.executable, "-c", CHILD, call, handler], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("call", ["market.evaluate", "market.backtest", "evaluate", "run_backtest"])
def test_ctrl_c_stops_long_work(call):
    out = run_child(call)
    assert "interrupted after" in out, out
    assert "freed True" in out
    assert "next ok True" in out
    print(call, out.splitlines()[0])


def test_a_handler_that_does_not_raise_lets_the_work_finish():
    out = run_child("market.evaluate", handler="quiet")
    assert "completed DataFrame 1" in out, out
    assert "next ok True" in out
