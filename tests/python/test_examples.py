"""The scripts in examples/ run as a user would run them."""

import pathlib
import re
import runpy
import subprocess
import sys

import pandas as pd
import pytest

import korva

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run(name):
    done = subprocess.run([sys.executable, str(EXAMPLES / name)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_walk_forward_study():
    out = run("walk_forward.py").splitlines()
    rows = [line.split() for line in out if re.match(r"^20\d\d ", line)]
    # Three years of training from January 2014: the test years are 2017 to 2022 (2023 is
    # not complete), each traded with a lookback and a count from the grid.
    assert [int(r[0]) for r in rows] == list(range(2017, 2023))
    assert all(int(r[1]) in (20, 60, 120, 250) and int(r[2]) in (10, 20, 40, 80) for r in rows)
    returns = [float(r[5].rstrip("%")) / 100 for r in rows]
    total = float(re.search(r"total return (-?[\d.]+)%", out[-1]).group(1)) / 100
    product = 1.0
    for r in returns:
        product *= 1 + r
    assert abs((product - 1) - total) < 0.01  # the chained test years make the total


# -- the studies on the demo market, run small and checked against backtests made here ---

SIZE = {"years": 3, "symbols": 80, "seed": 2}
SIZE_ARGS = [f"--{k}={v}" for k, v in SIZE.items()]


def run_small(name):
    done = subprocess.run([sys.executable, str(EXAMPLES / name), *SIZE_ARGS], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    return done.stdout


def constants(name):
    """The example's module-level names (its strategy, grid and configuration)."""
    return runpy.run_path(str(EXAMPLES / name), run_name="example")


@pytest.fixture(scope="module")
def market():
    return korva.demo.market(**SIZE)


def pct(value):
    return f"{value:.2%}"


def benchmark_years(market):
    """Each calendar year's return of the index, the first from its first value."""
    index = market["index"]["INDEX"]
    ends = index.groupby(index.index.year).last()
    starts = ends.shift(1).fillna(index.iloc[0])
    return {year: ends[year] / starts[year] - 1 for year in ends.index}


def year_rows(out):
    return {int(m.group(1)): (m.group(2), m.group(3))
            for m in re.finditer(r"^(20\d\d)\s+(-?[\d.]+%)\s+(-?[\d.]+%)$", out, re.M)}


def test_demo_runs_the_strategy_of_the_korva_demo_command(market):
    out = run_small("demo.py")
    bt = market.backtest(korva.demo.STRATEGY, korva.demo.CONFIG)
    shown = dict(re.findall(r"^  (\w+)\s+(\S+)$", out, re.M))
    metrics = bt.metrics
    assert shown["total_return"] == pct(metrics["total_return"])
    assert shown["sharpe"] == f"{metrics['sharpe']:.3f}"
    assert shown["num_trades"] == f"{metrics['num_trades']:,.0f}"
    assert shown["benchmark_return"] == pct(metrics["benchmark_return"])
    index = market["index"]["INDEX"]
    assert f"the benchmark: total return {pct(index.iloc[-1] / index.iloc[0] - 1)}" in out
    rows = year_rows(out)
    assert sorted(rows) == [2015, 2016, 2017]
    for period, ret in bt.yearly_returns.items():
        assert rows[period.year] == (pct(ret), pct(benchmark_years(market)[period.year]))


def test_momentum_rotation(market):
    out = run_small("momentum_rotation.py")
    study = constants("momentum_rotation.py")
    bt = market.backtest(study["STRATEGY"].format(lookback=study["LOOKBACK"]), study["CONFIG"])
    m = bt.metrics
    index = market["index"]["INDEX"]
    total = index.iloc[-1] / index.iloc[0] - 1
    assert re.search(rf"^total return\s+{re.escape(pct(m['total_return']))}\s+{re.escape(pct(total))}$", out, re.M)
    assert re.search(rf"^Sharpe ratio\s+{m['sharpe']:.2f}\s", out, re.M)
    drawdown = (index / index.cummax() - 1).min()
    assert re.search(rf"^max drawdown\s+{re.escape(pct(m['max_drawdown']))}\s+{re.escape(pct(drawdown))}$", out, re.M)
    assert f"information ratio {m['information_ratio']:.2f}" in out

    rows = year_rows(out)
    assert len(rows) == 3
    for period, ret in bt.yearly_returns.items():
        assert rows[period.year] == (pct(ret), pct(benchmark_years(market)[period.year]))

    closed = bt.trades["exit_date"].notna().sum()
    assert f"trading: {closed} closed trades" in out
    # Never more than the limit of 25 names.
    held = int(re.search(r"holdings on the last date \((\d+)\)", out).group(1))
    assert 0 < held <= 25

    lookbacks = {int(r[0]): r for r in re.findall(r"^\s+(\d+)\s+(-?[\d.]+%)\s+(-?[\d.]+)\s+(-?[\d.]+%)\s+(\d+)$", out, re.M)}
    assert sorted(lookbacks) == sorted((study["LOOKBACK"], *study["OTHER_LOOKBACKS"]))
    for lookback, row in lookbacks.items():
        other = market.backtest(study["STRATEGY"].format(lookback=lookback), study["CONFIG"]).metrics
        assert row[1:] == (pct(other["cagr"]), f"{other['sharpe']:.2f}", pct(other["max_drawdown"]),
                           f"{other['num_trades']:.0f}")


def test_industry_reversal(market):
    out = run_small("industry_reversal.py")
    study = constants("industry_reversal.py")
    for name, source in study["VARIANTS"].items():
        free = market.backtest(source, study["FREE"]).metrics
        costly = market.backtest(source, study["CONFIG"]).metrics
        fields = re.search(rf"^{re.escape(name)}\s+(-?\d.*)$", out, re.M).group(1).split()
        assert fields[:4] == [f"{free['sharpe']:.2f}", f"{costly['sharpe']:.2f}", pct(costly["cagr"]),
                              pct(costly["max_drawdown"])], name

    fees = re.findall(r"^  ([\d.]+)%: CAGR (-?[\d.]+)%, Sharpe (-?[\d.]+)", out, re.M)
    assert len(fees) == 5
    for fee, cagr, sharpe in fees:
        config = dict(study["CONFIG"], fee_ratio=float(fee) / 100)
        m = market.backtest(study["STRATEGY"], config).metrics
        assert (f"{cagr}%", sharpe) == (pct(m["cagr"]), f"{m['sharpe']:.2f}"), fee

    # The picks on the last date, from the prices and the sector map with pandas.
    close = market["close"]
    week = (close / close.shift(5) - 1).iloc[-1].dropna()
    sector = pd.Series(dict(market.industry))[week.index]
    surprise = week - week.groupby(sector).transform("mean")
    picks = re.findall(r"^  (S\d+)\s+(.+?)\s+(-?[\d.]+)%, its sector\s+(-?[\d.]+)%$", out, re.M)
    expected = surprise.nsmallest(5)
    assert [p[0] for p in picks] == list(expected.index)
    for symbol, name, ret, mean in picks:
        assert name == market.industry[symbol]
        assert float(ret) / 100 == pytest.approx(week[symbol], abs=6e-5)
        assert float(mean) / 100 == pytest.approx(week[symbol] - surprise[symbol], abs=6e-5)


def test_sweep_study(market):
    out = run_small("sweep_study.py")
    study = constants("sweep_study.py")
    grid, template = study["GRID"], study["TEMPLATE"]
    names = list(grid)
    rows = []
    for lookback in grid["lookback"]:
        for top in grid["top"]:
            for freq in grid["freq"]:
                for fee in grid["fee_ratio"]:
                    config = dict(study["CONFIG"], fee_ratio=fee)
                    m = market.backtest(template.format(lookback=lookback, top=top, freq=freq), config).metrics
                    rows.append({"lookback": lookback, "top": top, "freq": freq, "fee_ratio": fee,
                                 "sharpe": m["sharpe"], "cagr": m["cagr"]})
    every = pd.DataFrame(rows)
    assert f"{len(every)} combinations on 80 stocks" in out

    best = every.sort_values("sharpe", ascending=False, kind="stable").head(5)
    shown = re.findall(r"^  lookback=(\d+)\s+top=(\d+)\s+freq=(\w+)\s+fee_ratio=([\d.]+)\s+Sharpe\s+(-?[\d.]+)\s+"
                       r"CAGR\s+(-?[\d.]+%)", out, re.M)
    assert [(int(s[0]), int(s[1]), s[2], float(s[3]), s[4], s[5]) for s in shown[:5]] == [
        (r.lookback, r.top, r.freq, r.fee_ratio, f"{r.sharpe:.2f}", pct(r.cagr)) for r in best.itertuples()
    ]
    worst = every.loc[every["sharpe"].idxmin()]
    assert f"Sharpe {worst['sharpe']:5.2f}" in shown_line(out, "the worst:")

    for name in names:
        line = next(line for line in out.splitlines() if line.startswith(f"  {name} "))
        for value, group in every.groupby(name, sort=False)["sharpe"]:
            assert f"{value}: {group.mean():.2f} ({group.min():.2f} to {group.max():.2f})" in line, (name, value)

    top = best.iloc[0]
    for name in names:
        values = grid[name]
        at = values.index(top[name])
        for step in (-1, 1):
            if 0 <= at + step < len(values):
                others = [n for n in names if n != name]
                match = every[(every[others] == top[others]).all(axis=1) & (every[name] == values[at + step])]
                assert f"{name} {top[name]} -> {values[at + step]}: Sharpe {match['sharpe'].iloc[0]:.2f}" in out
    assert re.search(rf"Sharpe {every['sharpe'].mean():.2f} on average, standard deviation "
                     rf"{every['sharpe'].std():.2f}", out)


def shown_line(out, heading):
    lines = out.splitlines()
    return lines[lines.index(heading) + 1]


@pytest.mark.parametrize("name", ["demo.py", "momentum_rotation.py", "industry_reversal.py", "sweep_study.py"])
def test_studies_say_how_to_run_them(name):
    doc = constants(name)["__doc__"]
    assert f"python examples/{name}" in doc
