"""korva's operators against other libraries, every peer measured in the same run.

Run: python bench/versus_talib.py [rows cols]      (default 5040 dates x 3000 symbols)

The data is synthetic and seeded: a random walk for close with about 2 % NaN gaps and a few
symbols that list late, high and low around close, positive volume; pandas DataFrames on a
business-day index. The korva.Market is built once before timing, except in section 4. korva
is always timed through `market.evaluate(...)`, which includes producing the result
DataFrame. Each figure is the best of several runs after a warm-up run.

  1. TA-Lib      technical indicators, single-threaded korva vs TA-Lib's C functions called
                 column by column on column-contiguous copies of the inputs (TA-Lib is not
                 charged for assembling a panel from its per-column results).
                 Target: korva at least 2x faster on each. korva on all threads is shown too.
  2. bottleneck  rolling mean / std / max, single-threaded korva vs bottleneck's move_* on
     and polars  the C-contiguous array and polars on a wide frame (one column per symbol),
                 polars on its own threads and, in a subprocess, with POLARS_MAX_THREADS=1.
                 Target: korva faster than each peer's best.
  3. window      sma(close, 250) time / sma(close, 20) time, single-threaded. Target <= 1.3.
  4. pipeline    monthly momentum weights from a close DataFrame: korva (building the Market
                 plus evaluating) vs the same pipeline in idiomatic pandas; the two results
                 are compared once outside the timing. Target: korva, on its default threads,
                 at least 20x faster; one thread is shown for reference.
  5. threads     compute-bound operators on all of korva's threads vs one. Target >= 1.6x.

Ratios are peer time / korva time: above 1 means korva is faster. The peers (TA-Lib,
bottleneck, polars) are benchmark-only dependencies; a missing one is named and its part
skipped. Install them with: pip install TA-Lib bottleneck polars
"""

import gc
import importlib
import json
import os
import subprocess
import sys
import time

import numpy as np
import pandas as pd

import korva

# korva's default thread count (KORVA_NUM_THREADS or the usable processors), read before
# any section changes it.
ALL_THREADS = max(2, korva.get_num_threads())
RESULTS = []  # (section, label, target met?) for the closing summary

MOMENTUM = """
let mom = pct_change(close, 60)
let strong = rank(mom) > 0.8
let top = is_largest(mask(mom, strong), 100)
rebalance(normalize_row(top), freq="ME")
"""


# ----------------------------------------------------------------------------- helpers


def best_of(fn, runs=5, warmup=1, budget=20.0):
    """Best wall time of `fn()` in seconds, after `warmup` untimed calls.

    Takes `runs` timings, fewer when one call is slow (stays near `budget` seconds, at
    least two timings).
    """
    for _ in range(warmup):
        fn()
    times = []
    while len(times) < runs:
        gc.collect()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        if len(times) >= 2 and sum(times) + min(times) > budget:
            break
    return min(times)


def optional(name):
    """Import a peer library, or say it is missing and return None."""
    try:
        return importlib.import_module(name)
    except ImportError:
        print(f"  ** {name} is not installed: this part is skipped "
              f"(pip install {'TA-Lib' if name == 'talib' else name})")
        return None


def ms(seconds):
    return f"{seconds * 1e3:10.1f}"


def header(title):
    print()
    print(title)
    print("-" * len(title))


def record(section, label, met):
    RESULTS.append((section, label, met))
    return "yes" if met else "NO"


def frames(rows, cols, seed=7):
    """Seeded close / high / low / volume DataFrames (business days x symbols)."""
    rng = np.random.default_rng(seed)
    index = pd.bdate_range("2005-01-03", periods=rows)
    columns = [f"S{j:04d}" for j in range(cols)]
    close = 50.0 * np.exp(np.cumsum(rng.normal(0.0002, 0.02, size=(rows, cols)), axis=0))
    spread = np.abs(rng.normal(0.0, 0.01, size=(rows, cols))) * close
    high = close + spread * rng.uniform(0.2, 1.0, size=(rows, cols))
    low = close - spread * rng.uniform(0.2, 1.0, size=(rows, cols))
    volume = rng.integers(1_000, 1_000_000, size=(rows, cols)).astype(np.float64)
    gaps = rng.random(size=(rows, cols)) < 0.02
    late = rng.choice(cols, size=max(1, cols // 50), replace=False)  # 2 % list late
    for j in late:
        gaps[: int(rng.integers(rows // 10, rows // 2 + 1)), j] = True
    data = {"close": close, "high": high, "low": low, "volume": volume}
    for arr in data.values():
        arr[gaps] = np.nan
    return {k: pd.DataFrame(v, index=index, columns=columns) for k, v in data.items()}


def single_threaded(fn):
    """Time fn with korva on one thread; restores the default afterwards."""
    korva.set_num_threads(1)
    try:
        return best_of(fn)
    finally:
        korva.set_num_threads(ALL_THREADS)


# ----------------------------------------------------------------------------- 1. TA-Lib

# label, korva program(s), TA-Lib call on one column (h, l, c, v are 1-D contiguous arrays)
TALIB_CASES = [
    ("sma 20", ["sma(close, 20)"], lambda t, h, l, c, v: t.SMA(c, 20)),
    ("ema 20", ["ema(close, 20)"], lambda t, h, l, c, v: t.EMA(c, 20)),
    ("rsi 14", ["rsi(close, 14)"], lambda t, h, l, c, v: t.RSI(c, 14)),
    ("atr 14", ["atr(high, low, close, 14)"], lambda t, h, l, c, v: t.ATR(h, l, c, 14)),
    ("natr 14", ["natr(high, low, close, 14)"], lambda t, h, l, c, v: t.NATR(h, l, c, 14)),
    ("plus_di 14", ["plus_di(high, low, close, 14)"],
     lambda t, h, l, c, v: t.PLUS_DI(h, l, c, 14)),
    ("minus_di 14", ["minus_di(high, low, close, 14)"],
     lambda t, h, l, c, v: t.MINUS_DI(h, l, c, 14)),
    ("adx 14", ["adx(high, low, close, 14)"], lambda t, h, l, c, v: t.ADX(h, l, c, 14)),
    ("willr 14", ["willr(high, low, close, 14)"], lambda t, h, l, c, v: t.WILLR(h, l, c, 14)),
    ("stoch_k 14 (STOCHF fastk)", ["stoch_k(high, low, close, 14)"],
     lambda t, h, l, c, v: t.STOCHF(h, l, c, fastk_period=14, fastd_period=1)[0]),
    ("stoch_d 14,3 (STOCHF fastd)", ["stoch_d(high, low, close, 14, 3)"],
     lambda t, h, l, c, v: t.STOCHF(h, l, c, fastk_period=14, fastd_period=3)[1]),
    ("cci 20", ["cci(high, low, close, 20)"], lambda t, h, l, c, v: t.CCI(h, l, c, 20)),
    ("mfi 14", ["mfi(high, low, close, volume, 14)"],
     lambda t, h, l, c, v: t.MFI(h, l, c, v, 14)),
    ("obv", ["obv(close, volume)"], lambda t, h, l, c, v: t.OBV(c, v)),
    # TA-Lib's AROON returns both lines in one call; korva evaluates aroon_up and
    # aroon_down as two separate evaluations, timed together.
    ("aroon 25 (up + down, 2 evals)", ["aroon_up(high, 25)", "aroon_down(low, 25)"],
     lambda t, h, l, c, v: t.AROON(h, l, 25)),
]


def section_talib(data, market):
    header("1. TA-Lib (korva single-threaded vs TA-Lib column by column; target >= 2x)")
    talib = optional("talib")
    if talib is None:
        return
    # Column-contiguous copies, made once: arr[:, j] is then a contiguous 1-D view.
    h, l, c, v = (np.asfortranarray(data[k].to_numpy()) for k in ("high", "low", "close", "volume"))
    ncols = c.shape[1]

    print(f"{'operator':<32}{'korva 1 thr':>12}{f'korva {ALL_THREADS} thr':>12}{'TA-Lib':>11}"
          f"{'TA-Lib/korva':>14}{'target':>8}{'met':>5}   (ms)")
    for label, programs, call in TALIB_CASES:
        def run_korva():
            return [market.evaluate(p) for p in programs]

        def run_talib():
            return [call(talib, h[:, j], l[:, j], c[:, j], v[:, j]) for j in range(ncols)]

        t_k1 = single_threaded(run_korva)
        t_kn = best_of(run_korva)
        t_ta = best_of(run_talib)
        ratio = t_ta / t_k1
        met = record(1, f"TA-Lib {label}", ratio >= 2.0)
        print(f"{label:<32}{ms(t_k1):>12}{ms(t_kn):>12}{ms(t_ta):>11}{ratio:>13.2f}x"
              f"{'>= 2':>8}{met:>5}")


# ----------------------------------------------------------------------------- 2. rolling

ROLLING = [("rolling mean 20", "sma(close, 20)", "move_mean", "rolling_mean"),
           ("rolling std 20", "std(close, 20)", "move_std", "rolling_std"),
           ("rolling max 20", "rolling_max(close, 20)", "move_max", "rolling_max")]


def polars_times(close_c, columns):
    """Best times of polars' wide-frame rolling operators, keyed by operator label."""
    import polars as pl

    frame = pl.from_numpy(close_c, schema=list(columns), orient="row")
    out = {}
    for label, _, _, method in ROLLING:
        # std: ddof=0 to match korva's population std
        kwargs = {"ddof": 0} if method == "rolling_std" else {}
        exprs = getattr(pl.all(), method)(20, **kwargs)
        out[label] = best_of(lambda: frame.select(exprs))
    return out


def polars_one_thread(rows, cols):
    """Run polars_times in a subprocess with POLARS_MAX_THREADS=1; None if it fails."""
    env = dict(os.environ, POLARS_MAX_THREADS="1")
    cmd = [sys.executable, os.path.abspath(__file__), "--polars-worker", str(rows), str(cols)]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        print(f"  ** polars subprocess with POLARS_MAX_THREADS=1 failed:\n{proc.stderr[-2000:]}")
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])


def polars_worker(rows, cols):
    import polars as pl

    close = frames(rows, cols)["close"]
    times = polars_times(np.ascontiguousarray(close.to_numpy()), close.columns)
    print(json.dumps({"threads": pl.thread_pool_size(), **times}))


def section_rolling(data, market, rows, cols):
    header("2. bottleneck and polars (korva single-threaded; target: faster than each peer's best)")
    close_c = np.ascontiguousarray(data["close"].to_numpy())
    bn = optional("bottleneck")
    pl = optional("polars")

    # peer -> its variants as [(label, {operator label: seconds})]; the target is against
    # the peer's best variant for each operator.
    peers = {}
    if bn is not None:
        peers["bottleneck"] = [("bottleneck", {
            label: best_of(lambda f=getattr(bn, fn): f(close_c, 20, axis=0))
            for label, _, fn, _ in ROLLING})]
    if pl is not None:
        peers["polars"] = [(f"polars ({pl.thread_pool_size()} thr, its own threads)",
                            polars_times(close_c, data["close"].columns))]
        one = polars_one_thread(rows, cols)
        if one is not None:
            peers["polars"].append((f"polars (POLARS_MAX_THREADS=1, {one.pop('threads')} thr)", one))
    if not peers:
        return

    print(f"{'operator':<18}{'korva 1 thr':>12}  {'peer':<38}{'peer':>10}{'peer/korva':>12}"
          f"{'target':>8}{'met':>5}   (ms; 'met' on each peer's best variant)")
    for label, program, _, _ in ROLLING:
        t_k = single_threaded(lambda: market.evaluate(program))
        first = f"{label:<18}{ms(t_k):>12}"
        for peer, variants in peers.items():
            best = min(times[label] for _, times in variants)
            for variant, times in variants:
                ratio = times[label] / t_k
                met = (record(2, f"{label} vs {peer}", best / t_k > 1.0)
                       if times[label] == best else "-")
                print(f"{first:<30}  {variant:<38}{ms(times[label]):>10}{ratio:>11.2f}x"
                      f"{'> 1':>8}{met:>5}")
                first = ""


# ----------------------------------------------------------------------------- 3. window


def section_window(market):
    header("3. Window length (korva single-threaded; target: sma 250 / sma 20 <= 1.3)")
    t20 = single_threaded(lambda: market.evaluate("sma(close, 20)"))
    t250 = single_threaded(lambda: market.evaluate("sma(close, 250)"))
    ratio = t250 / t20
    met = record(3, "sma 250 / sma 20", ratio <= 1.3)
    print(f"sma(close, 20) {ms(t20)} ms   sma(close, 250) {ms(t250)} ms   "
          f"ratio {ratio:.2f} (target <= 1.3) met: {met}")


# ----------------------------------------------------------------------------- 4. pipeline


def korva_momentum(close):
    return korva.Market({"close": close}).evaluate(MOMENTUM)


def pandas_momentum(close):
    mom = close.pct_change(60, fill_method=None)
    strong = mom.rank(axis=1, pct=True) > 0.8
    order = mom.where(strong).rank(axis=1, ascending=False, method="first")
    top = (order <= 100).astype(np.float64)
    gross = top.abs().sum(axis=1)
    weights = top.div(gross.where(gross > 0, 1.0), axis=0)
    month = weights.index.to_period("M")
    return weights[~month.duplicated(keep="last")]


def compare(a, b, tol=1e-12):
    """Describe how two weight frames differ; empty string when they agree."""
    if not a.index.equals(b.index):
        return (f"dates differ: korva {len(a.index)} dates, pandas {len(b.index)} "
                f"(only korva: {list(a.index.difference(b.index)[:3])}, "
                f"only pandas: {list(b.index.difference(a.index)[:3])})")
    if not a.columns.equals(b.columns):
        return "symbols differ"
    x, y = a.to_numpy(), b.to_numpy()
    nan_x, nan_y = np.isnan(x), np.isnan(y)
    problems = []
    if (nan_x != nan_y).any():
        problems.append(f"NaN in different cells: {int((nan_x & ~nan_y).sum())} only in korva, "
                        f"{int((nan_y & ~nan_x).sum())} only in pandas")
    both = ~nan_x & ~nan_y
    diff = np.abs(x[both] - y[both])
    bad = int((diff > tol).sum())
    if bad:
        r, c = np.argwhere(both & (np.abs(np.where(both, x - y, 0.0)) > tol))[0]
        problems.append(f"{bad} cells differ by more than {tol:g} (max {diff.max():.3g}; first at "
                        f"{a.index[r].date()} {a.columns[c]}: korva {x[r, c]!r}, pandas {y[r, c]!r})")
    return "; ".join(problems)


def section_pipeline(data):
    header("4. Monthly momentum pipeline, DataFrame in, weights out (target: >= 20x pandas)")
    close = data["close"]
    mismatch = compare(korva_momentum(close), pandas_momentum(close))
    print("results agree (dates, values within 1e-12, NaN cells): "
          + ("yes" if not mismatch else f"NO -- {mismatch}"))

    t_pd = best_of(lambda: pandas_momentum(close), runs=3)
    t_kn = best_of(lambda: korva_momentum(close))
    t_k1 = single_threaded(lambda: korva_momentum(close))
    print(f"{'variant':<34}{'time':>10}{'pandas/korva':>14}{'target':>8}{'met':>5}   (ms)")
    print(f"{'pandas':<34}{ms(t_pd)}")
    # The target holds korva as a user runs it, on its default threads; one thread is shown
    # for reference.
    label = f"korva, {ALL_THREADS} threads (Market + evaluate)"
    met = record(4, f"momentum pipeline, {label}", t_pd / t_kn >= 20.0)
    print(f"{label:<34}{ms(t_kn)}{t_pd / t_kn:>13.1f}x{'>= 20':>8}{met:>5}")
    label = "korva, 1 thread (Market + evaluate)"
    print(f"{label:<34}{ms(t_k1)}{t_pd / t_k1:>13.1f}x{'':>8}{'-':>5}")


# ----------------------------------------------------------------------------- 5. threads

THREADED = [("rank", "rank(close)"),
            ("neutralize", "neutralize(pct_change(close, 5), [volume])"),
            ("adx 14", "adx(high, low, close, 14)"),
            ("cci 20", "cci(high, low, close, 20)")]


def section_threads(market):
    header(f"5. Threads (korva {ALL_THREADS} threads vs 1; target >= 1.6x)")
    if os.cpu_count() and os.cpu_count() < 2:
        print("  (only one processor: the thread figures below cannot show a speed-up)")
    print(f"{'operator':<14}{'1 thread':>10}{f'{ALL_THREADS} threads':>11}{'speed-up':>10}"
          f"{'target':>8}{'met':>5}   (ms)")
    for label, program in THREADED:
        t1 = single_threaded(lambda: market.evaluate(program))
        korva.set_num_threads(ALL_THREADS)
        tn = best_of(lambda: market.evaluate(program))
        met = record(5, f"{label} on {ALL_THREADS} threads", t1 / tn >= 1.6)
        print(f"{label:<14}{ms(t1)}{ms(tn):>11}{t1 / tn:>9.2f}x{'>= 1.6':>8}{met:>5}")


# ----------------------------------------------------------------------------- main


def load_average():
    try:
        return f"load average {os.getloadavg()[0]:.2f}"
    except (AttributeError, OSError):
        return "load average unknown"


def summary():
    header(f"Summary ({load_average()})")
    if not RESULTS:
        print("no targets measured")
        return
    for section in sorted({s for s, _, _ in RESULTS}):
        rows = [(label, met) for s, label, met in RESULTS if s == section]
        missed = [label for label, met in rows if not met]
        print(f"section {section}: {len(rows) - len(missed)}/{len(rows)} targets met"
              + (f"; missed: {', '.join(missed)}" if missed else ""))
    met = sum(m for _, _, m in RESULTS)
    print(f"overall: {met}/{len(RESULTS)} targets met")


def main(argv):
    if len(argv) >= 1 and argv[0] == "--polars-worker":
        polars_worker(int(argv[1]), int(argv[2]))
        return
    if len(argv) not in (0, 2):
        sys.exit("usage: python bench/versus_talib.py [rows cols]")
    rows, cols = (int(argv[0]), int(argv[1])) if argv else (5040, 3000)

    data = frames(rows, cols)
    market = korva.Market(data)
    korva.set_num_threads(ALL_THREADS)
    print(f"korva {korva.__version__}: {rows} dates x {cols} symbols, "
          f"{len(data)} float64 panels ({data['close'].isna().to_numpy().mean():.1%} NaN in close); "
          f"{os.cpu_count()} processors, korva all threads = {ALL_THREADS}; {load_average()}")
    print("ratio = peer time / korva time (above 1: korva faster); best of several runs after a warm-up")

    section_talib(data, market)
    section_rolling(data, market, rows, cols)
    section_window(market)
    section_pipeline(data)
    section_threads(market)
    summary()


if __name__ == "__main__":
    main(sys.argv[1:])
