"""A parameter sweep on 5040 dates x 3000 symbols: 100 combinations (10 lookbacks x 10
top-n counts) of a monthly momentum rotation, every figure next to a baseline measured in
the same run.

  loop        market.sweep (best of 3; and its first run, which pays for fresh memory)
                                                 vs  a Python loop of korva.run_backtest
                                                     over the same DataFrames
  threads     market.sweep on two threads        vs  the same sweep on one thread
  memory      engine peak above the market, for 10 and for 100 combinations, in panels
  dask        the sweep on a two-worker LocalCluster (loopback, one thread per worker)
              vs  the local sweep

Run: python bench/sweep.py [rows cols] [--loop-sample K]
  --loop-sample K  time the Python loop on K of the 100 combinations (spread over the
                   grid) and scale to 100; by default all 100 are timed.
"""

import argparse
import gc
import os
import resource
import time

import numpy as np
import pandas as pd

import korva
import korva._korva as ext

TEMPLATE = """
let mom = pct_change(close, {lookback})
rebalance(normalize_row(is_largest(mom, {top})), freq="ME")
"""
GRID = {"lookback": [20, 40, 60, 80, 100, 120, 140, 160, 180, 200], "top": [10, 20, 30, 40, 50, 60, 70, 80, 90, 100]}
CONFIG = {"fee_ratio": 0.001, "tax_ratio": 0.001}


def frames(rows, cols):
    rng = np.random.default_rng(1)
    index = pd.bdate_range("2005-01-03", periods=rows)
    columns = [f"S{i:04d}" for i in range(cols)]
    close = 50.0 * np.exp(np.cumsum(rng.normal(0.0002, 0.02, size=(rows, cols)), axis=0))
    close[rng.random(size=(rows, cols)) < 0.02] = np.nan
    return {"close": pd.DataFrame(close, index=index, columns=columns)}


def timed(fn):
    gc.collect()
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def best_of(n, fn):
    """The shortest of n runs (this machine is shared) and the last result."""
    runs = [timed(fn) for _ in range(n)]
    return min(t for t, _ in runs), runs[-1][1]


def line(label, seconds, base_label, base_seconds, note=""):
    print(f"{label:<36} {seconds:8.2f} s   {base_label:<36} {base_seconds:8.2f} s   "
          f"ratio {base_seconds / seconds:6.2f}x {note}")


def combos():
    return [(lb, top) for lb in GRID["lookback"] for top in GRID["top"]]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("shape", nargs="*", type=int)
    parser.add_argument("--loop-sample", type=int, default=100)
    args = parser.parse_args()
    rows, cols = args.shape if len(args.shape) == 2 else (5040, 3000)
    data = frames(rows, cols)
    threads = korva.get_num_threads()
    print(f"{rows} x {cols} close panel, {len(combos())} combinations; korva {korva.__version__}; "
          f"{os.cpu_count()} cores, korva threads {threads}")
    print("(ratio = baseline time / korva time: above 1 means korva is faster)")

    market = korva.Market(data)
    panel_bytes = rows * cols * 8
    market.sweep(TEMPLATE, {"lookback": [20], "top": [10]}, config=CONFIG)  # warm the storage

    # The sweep on all threads (the first run pays for fresh memory, the second reuses
    # it), and the engine's peak above the market.
    ext._reset_storage_peak()
    live = ext._storage_stats()[0]
    t_cold, result = timed(lambda: market.sweep(TEMPLATE, GRID, config=CONFIG))
    peak_100 = ext._storage_stats()[1] - live
    t_sweep, again = best_of(3, lambda: market.sweep(TEMPLATE, GRID, config=CONFIG))
    pd.testing.assert_frame_equal(result, again)
    stats = result.attrs["stats"]

    # The Python loop: one run_backtest per combination, converting the frames every time.
    picked = combos()
    if args.loop_sample < len(picked):
        step = len(picked) / args.loop_sample
        picked = [picked[int(i * step)] for i in range(args.loop_sample)]

    def loop():
        out = []
        for lb, top in picked:
            out.append(korva.run_backtest(TEMPLATE.format(lookback=lb, top=top), data, config=CONFIG))
        return out

    t_loop, reports = timed(loop)
    t_loop_all = t_loop * len(combos()) / len(picked)
    for (lb, top), report in zip(picked, reports):
        row = result[(result.lookback == lb) & (result.top == top)].iloc[0]
        want = report["metrics"]["total_return"] if "metrics" in report else report["total_return"]
        assert row.total_return == want or (np.isnan(row.total_return) and want is None), (lb, top)
    note = "" if len(picked) == len(combos()) else f"({len(picked)} of {len(combos())} timed, scaled)"
    line("market.sweep (all threads)", t_sweep, "loop of korva.run_backtest", t_loop_all, note)
    line("market.sweep, first run", t_cold, "loop of korva.run_backtest", t_loop_all)

    # Two threads against one.
    def one_thread():
        korva.set_num_threads(1)
        try:
            return market.sweep(TEMPLATE, GRID, config=CONFIG, n_jobs=1)
        finally:
            korva.set_num_threads(threads)

    t_one, one = best_of(3, one_thread)
    t_two, two = best_of(3, lambda: market.sweep(TEMPLATE, GRID, config=CONFIG, n_jobs=2))
    pd.testing.assert_frame_equal(one, two)
    line("market.sweep, 2 threads", t_two, "market.sweep, 1 thread", t_one)

    # Memory does not grow with the number of combinations.
    ext._reset_storage_peak()
    live = ext._storage_stats()[0]
    small = {"lookback": GRID["lookback"][:5], "top": GRID["top"][:2]}
    market.sweep(TEMPLATE, small, config=CONFIG)
    peak_10 = ext._storage_stats()[1] - live
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(f"engine peak above the market: {peak_10 / panel_bytes:.2f} panels for 10 combinations, "
          f"{peak_100 / panel_bytes:.2f} panels for 100 (a panel is {panel_bytes / 2**20:.0f} MiB; "
          f"market {market.nbytes / 2**20:.0f} MiB); process peak RSS {rss / 2**30:.2f} GiB")
    print(f"shared work in the 100-combination sweep: {stats['computed']} results computed once, "
          f"{stats['taken']} reads served from them, at most {stats['peak_bytes'] / panel_bytes:.2f} "
          f"panels kept, {stats['most_running']} combinations at once")

    # The same sweep on a two-worker LocalCluster.
    try:
        import distributed
    except ImportError:
        print("dask: skipped (pip install korva[dask])")
        return
    t0 = time.perf_counter()
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        client.run(lambda: None)
        t_start = time.perf_counter() - t0
        t_dask, remote = timed(lambda: market.sweep(TEMPLATE, GRID, config=CONFIG, client=client))
        t_dask2, _ = timed(lambda: market.sweep(TEMPLATE, GRID, config=CONFIG, client=client))
    pd.testing.assert_frame_equal(remote, result)
    line("market.sweep(client=LocalCluster)", t_dask, "market.sweep (local)", t_sweep,
         f"(overhead {t_dask - t_sweep:+.2f} s; again {t_dask2:.2f} s; cluster start {t_start:.1f} s)")


if __name__ == "__main__":
    main()
