"""The research API on 5040 dates x 3000 symbols: every figure next to a baseline measured
in the same run.

  build       korva.Market from five DataFrames   vs  to_numpy().tolist() of the same frames
  close * 2   market.evaluate                      vs  NumPy on the same array
  sma 20      market.evaluate("sma(close, 20)")    vs  pandas rolling(20, min_periods=1).mean()
  backtest    market.backtest (monthly momentum)   vs  korva.run_backtest with the DataFrames
  threads     two backtests on two threads         vs  the same two one after the other
  Ctrl-C      time from SIGINT to KeyboardInterrupt inside a long evaluation
  memory      engine memory of close + close above the market

Run: python bench/market.py [rows cols]
"""

import gc
import os
import signal
import sys
import threading
import time

import numpy as np
import pandas as pd

import korva
import korva._korva as ext

MOMENTUM = """
let mom = pct_change(close, 60)
let strong = rank(mom) > 0.8
let top = is_largest(mask(mom, strong), 100)
rebalance(normalize_row(top), freq="ME")
"""


def best_of(n, fn):
    times = []
    for _ in range(n):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def frames(rows, cols):
    rng = np.random.default_rng(1)
    index = pd.bdate_range("2005-01-03", periods=rows)
    columns = [f"S{i:04d}" for i in range(cols)]
    close = 50.0 * np.exp(np.cumsum(rng.normal(0.0002, 0.02, size=(rows, cols)), axis=0))
    close[rng.random(size=(rows, cols)) < 0.02] = np.nan
    spread = np.abs(rng.normal(0.0, 0.01, size=(rows, cols))) * close
    out = {
        "close": close,
        "open": close * (1.0 + rng.normal(0.0, 0.005, size=(rows, cols))),
        "high": close + spread,
        "low": close - spread,
        "volume": rng.integers(1_000, 1_000_000, size=(rows, cols)).astype(float),
    }
    return {k: pd.DataFrame(v, index=index, columns=columns) for k, v in out.items()}


def line(label, ms, base_label, base_ms, note=""):
    print(f"{label:<34} {ms:9.1f} ms   {base_label:<30} {base_ms:9.1f} ms   ratio {base_ms / ms:6.2f}x {note}")


def main():
    rows, cols = (int(sys.argv[1]), int(sys.argv[2])) if len(sys.argv) == 3 else (5040, 3000)
    data = frames(rows, cols)
    print(f"{rows} x {cols} float64 panels, {len(data)} series; korva {korva.__version__}; "
          f"{os.cpu_count()} cores")
    print("(ratio = baseline time / korva time: above 1 means korva is faster)")

    # Building the market.
    def tolist_all():
        for df in data.values():
            df.to_numpy().tolist()

    t_tolist = best_of(2, tolist_all)
    t_build = best_of(3, lambda: korva.Market(data))
    line("Market(five DataFrames)", t_build * 1e3, "to_numpy().tolist() x5", t_tolist * 1e3, "(target >= 10)")

    market = korva.Market(data)
    close = data["close"].to_numpy()
    close_c = np.ascontiguousarray(close)

    t_np = best_of(5, lambda: close_c * 2)
    t_ev = best_of(5, lambda: market.evaluate("close * 2"))
    line('evaluate("close * 2")', t_ev * 1e3, "NumPy close * 2", t_np * 1e3, "(target: korva at most 3x NumPy)")

    t_pd = best_of(3, lambda: data["close"].rolling(20, min_periods=1).mean())
    t_sma = best_of(3, lambda: market.evaluate("sma(close, 20)"))
    line('evaluate("sma(close, 20)")', t_sma * 1e3, "pandas rolling(20).mean()", t_pd * 1e3, "(target > 1)")

    t_fn = best_of(2, lambda: korva.run_backtest(MOMENTUM, data))
    t_bt = best_of(3, lambda: market.backtest(MOMENTUM).metrics)
    line("market.backtest(momentum)", t_bt * 1e3, "korva.run_backtest(DataFrames)", t_fn * 1e3)

    # Two backtests: one after the other, then on two threads.
    specs = [MOMENTUM, MOMENTUM.replace("pct_change(close, 60)", "pct_change(close, 120)")]

    def sequential():
        for s in specs:
            market.backtest(s).metrics

    def threaded():
        threads = [threading.Thread(target=lambda s=s: market.backtest(s).metrics) for s in specs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    t_seq = best_of(3, sequential)
    t_par = best_of(3, threaded)
    line("two backtests on two threads", t_par * 1e3, "one after the other", t_seq * 1e3)

    # Ctrl-C inside a long evaluation.
    terms = [f"adx(high, low, close, {k})" for k in range(5, 400)]
    while len(terms) > 1:
        terms = [f"({a} + {b})" for a, b in zip(terms[::2], terms[1::2])] + terms[len(terms) // 2 * 2 :]
    sent = []

    def fire():
        time.sleep(0.5)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=fire).start()
    try:
        market.evaluate(terms[0])
        print("Ctrl-C: the evaluation finished before the signal")
    except KeyboardInterrupt:
        print(f"Ctrl-C: KeyboardInterrupt {1e3 * (time.perf_counter() - sent[0]):.1f} ms after SIGINT (target < 500 ms)")

    # Memory of close + close.
    panel_mb = close.nbytes / 1e6
    ext._reset_storage_peak()
    live = ext._storage_stats()[0]
    out = market.evaluate("close + close")
    peak = ext._storage_stats()[1]
    print(f"close + close: engine peak {(peak - live) / 1e6:.0f} MB above the market = "
          f"{(peak - live) / 1e6 / panel_mb:.2f} panels (target <= 2)")
    del out


if __name__ == "__main__":
    main()
