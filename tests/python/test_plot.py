"""Backtest.plot and plot_sweep: what the figures show, checked against pandas and NumPy."""

import datetime
import gc
import io
import subprocess
import sys
import weakref

import numpy as np
import pandas as pd
import pytest

import korva

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")

import matplotlib.dates as mdates  # noqa: E402
import matplotlib.image  # noqa: E402
import matplotlib.ticker as mticker  # noqa: E402
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

from korva._plot import plot_sweep  # noqa: E402

TEMPLATE = 'rebalance(normalize_row(is_largest(pct_change(close, {lookback}), {top})), freq="ME")'


# ----------------------------------------------------------------------------- helpers


def weekdays(n, start=datetime.date(2022, 1, 3)):
    out, day = [], start
    while len(out) < n:
        if day.weekday() < 5:
            out.append(int(day.strftime("%Y%m%d")))
        day += datetime.timedelta(days=1)
    return out


def close_market(n_dates, benchmark=False):
    """Three symbols with a close series only (no high/low), optionally an index."""
    dates = weekdays(n_dates)
    close = [[100.0 + i * 0.5, 50.0 + (i % 7) - i * 0.05, 20.0 + (i % 11) * 0.3] for i in range(n_dates)]
    panels = {"close": {"dates": dates, "symbols": ["AAA", "BBB", "CCC"], "data": close}}
    if benchmark:
        panels["index"] = {"dates": dates, "symbols": ["IDX"], "data": [[1000.0 + 3 * (i % 5)] for i in range(n_dates)]}
    return korva.Market(panels)


def line(ax, gid):
    found = [item for item in ax.get_lines() if item.get_gid() == gid]
    assert len(found) == 1, (gid, [item.get_gid() for item in ax.get_lines()])
    return found[0]


def gids(ax):
    return {artist.get_gid() for artist in ax.get_children() if artist.get_gid()}


def mesh(ax, gid):
    found = [c for c in ax.collections if c.get_gid() == gid]
    assert len(found) == 1, gid
    return np.ma.filled(np.ma.asarray(found[0].get_array(), dtype=float), np.nan)


def texts(ax):
    return [t.get_text() for t in ax.texts]


def ydata(artist):
    return np.asarray(artist.get_ydata(), dtype=float)


def xdates(artist):
    return pd.DatetimeIndex(np.asarray(artist.get_xdata()))


def percent_formatted(axis):
    return isinstance(axis.get_major_formatter(), mticker.PercentFormatter)


def rendered(fig):
    """Draw the figure with Agg (as savefig does) and return the PNG bytes."""
    out = io.BytesIO()
    fig.savefig(out, format="png", dpi=50)
    return out.getvalue()


# ----------------------------------------------------------------------------- fixtures


@pytest.fixture(scope="module")
def demo_bt():
    market = korva.demo.market(years=3, symbols=60, seed=1)
    bt = market.backtest(korva.demo.STRATEGY, config=korva.demo.CONFIG)
    ret = bt.trades["ret"]
    # The figures' checks below need both kinds of trade, excursions and a benchmark.
    assert (ret > 0).any() and (ret <= 0).any() and bt.trades["mae"].notna().any()
    assert bt.benchmark is not None and bt.rolling["sharpe"].notna().any()
    return bt


@pytest.fixture(scope="module")
def close_bt():
    """A backtest with trades but no benchmark and no high/low series."""
    bt = close_market(300).backtest('rebalance(normalize_row(is_largest(close, 2)), freq="ME")')
    assert len(bt.trades) > 0 and bt.benchmark is None
    return bt


@pytest.fixture(scope="module")
def sweep_market():
    return korva.demo.market(years=2, symbols=40, seed=2)


@pytest.fixture(scope="module")
def sweep_result(sweep_market):
    # Out of order on purpose: the figure puts the values in ascending order.
    grid = {"lookback": [60, 20, 120], "top": [5, 3], "fee_ratio": [0.001, 0.003]}
    return sweep_market.sweep(TEMPLATE, grid)


# ------------------------------------------------------------------------- summary


def test_summary_panels_show_the_series(demo_bt):
    bt = demo_bt
    fig = bt.plot()
    assert isinstance(fig, Figure)
    axes = fig.axes
    assert len(axes) == 5
    assert [ax.get_title() for ax in axes] == [
        "Equity", "Drawdown", "Rolling Sharpe ratio (252 dates)",
        "Rolling volatility (252 dates, annualised)", "Exposure and turnover",
    ]
    assert all(ax.get_ylabel() for ax in axes)
    assert axes[-1].get_xlabel() == "date"

    equity = line(axes[0], "equity")
    np.testing.assert_array_equal(ydata(equity), bt.equity.to_numpy())
    assert xdates(equity).equals(pd.DatetimeIndex(bt.equity.index.to_numpy()))
    np.testing.assert_array_equal(ydata(line(axes[0], "benchmark")), bt.benchmark.to_numpy())
    assert axes[0].get_yscale() == "linear"
    legend = [t.get_text() for t in axes[0].get_legend().get_texts()]
    assert legend[0].startswith("strategy") and legend[1].startswith("benchmark")

    drawn = ydata(line(axes[1], "drawdown"))
    np.testing.assert_array_equal(drawn, bt.drawdown.to_numpy())
    np.testing.assert_allclose(drawn, (bt.equity / bt.equity.cummax() - 1).to_numpy(), rtol=0, atol=1e-12)
    bench_dd = bt.benchmark / bt.benchmark.cummax() - 1
    np.testing.assert_allclose(ydata(line(axes[1], "benchmark_drawdown")), bench_dd.to_numpy(), rtol=0, atol=1e-12)
    assert axes[1].collections, "the drawdown is filled"
    assert axes[1].get_ylim()[1] == 0.0 and axes[1].get_ylim()[0] <= bt.drawdown.min()

    np.testing.assert_array_equal(ydata(line(axes[2], "rolling_sharpe")), bt.rolling["sharpe"].to_numpy())
    np.testing.assert_array_equal(ydata(line(axes[3], "rolling_volatility")), bt.rolling["volatility"].to_numpy())
    np.testing.assert_array_equal(ydata(line(axes[4], "exposure")), bt.exposure.to_numpy())
    np.testing.assert_array_equal(ydata(line(axes[4], "turnover")), bt.turnover.to_numpy())
    # The whole-period Sharpe ratio is drawn as a level next to the rolling one.
    levels = [ydata(item)[0] for item in axes[2].get_lines() if item.get_gid() is None]
    assert any(abs(v - bt.metrics["sharpe"]) < 1e-12 for v in levels)

    for ax in (axes[1], axes[3], axes[4]):
        assert percent_formatted(ax.yaxis)
    assert not percent_formatted(axes[2].yaxis)
    for ax in axes:
        assert isinstance(ax.xaxis.get_major_formatter(), mdates.ConciseDateFormatter)
        assert ax.get_legend() is not None
        assert ax.get_shared_x_axes().joined(ax, axes[0])


def test_summary_log_scale(demo_bt):
    fig = demo_bt.plot("summary", log=True)
    ax = fig.axes[0]
    assert ax.get_yscale() == "log"
    assert "log" in ax.get_title()
    np.testing.assert_array_equal(ydata(line(ax, "equity")), demo_bt.equity.to_numpy())
    assert all(a.get_yscale() == "linear" for a in fig.axes[1:])


def test_summary_without_benchmark(close_bt):
    fig = close_bt.plot()
    assert len(fig.axes) == 5
    assert "benchmark" not in gids(fig.axes[0]) and "benchmark_drawdown" not in gids(fig.axes[1])
    legend = [t.get_text() for t in fig.axes[0].get_legend().get_texts()]
    assert len(legend) == 1 and legend[0].startswith("strategy")
    np.testing.assert_array_equal(ydata(line(fig.axes[0], "equity")), close_bt.equity.to_numpy())
    rendered(fig)


def test_twenty_years_render_readably(tmp_path):
    market = korva.demo.market(years=20, symbols=150, seed=3)
    bt = market.backtest(korva.demo.STRATEGY, config=korva.demo.CONFIG)
    assert len(bt.equity) == 20 * 252
    fig = bt.plot()
    FigureCanvasAgg(fig)
    path = tmp_path / "summary.png"
    fig.savefig(path, dpi=60)
    pixels = matplotlib.image.imread(path)[..., :3]
    assert pixels.shape[0] > 300 and pixels.shape[1] > 300
    assert pixels.var() > 0.01
    assert (pixels.min(axis=2) < 0.9).mean() > 0.05, "most of the image is blank"

    renderer = fig.canvas.get_renderer()
    bottom = fig.axes[-1]
    labels = [t for t in bottom.get_xticklabels() if t.get_text() and t.get_visible()]
    assert 3 <= len(labels) <= 12
    assert len({t.get_text() for t in labels}) == len(labels)
    boxes = sorted((t.get_window_extent(renderer) for t in labels), key=lambda b: b.x0)
    assert all(a.x1 <= b.x0 for a, b in zip(boxes, boxes[1:])), "date labels overlap"
    # The upper panels share the axis and leave the labels to the bottom one.
    assert not any(t.get_visible() and t.get_text() for t in fig.axes[0].get_xticklabels())


# ------------------------------------------------------------------------- monthly


def test_monthly_heatmap_is_the_pivoted_returns(demo_bt):
    monthly = demo_bt.monthly_returns
    fig = demo_bt.plot("monthly")
    assert len(fig.axes) == 1
    ax = fig.axes[0]
    assert ax.get_title() == "Monthly returns" and ax.get_xlabel() and ax.get_ylabel()

    frame = pd.DataFrame({"year": monthly.index.year, "month": monthly.index.month, "ret": monthly.to_numpy()})
    expected = frame.pivot(index="year", columns="month", values="ret").reindex(columns=range(1, 13))
    cells = mesh(ax, "monthly")
    assert cells.shape == expected.shape
    np.testing.assert_array_equal(cells, expected.to_numpy())
    assert np.isnan(cells).any(), "the months after the last date are blank"

    compounded = frame.assign(growth=1 + frame["ret"]).groupby("year")["growth"].prod() - 1
    totals = mesh(ax, "yearly").ravel()
    np.testing.assert_allclose(totals, compounded.to_numpy(), rtol=1e-12, atol=0)
    np.testing.assert_allclose(totals, demo_bt.yearly_returns.to_numpy(), rtol=1e-9, atol=1e-12)

    assert [t.get_text() for t in ax.get_yticklabels()] == [str(y) for y in expected.index]
    assert [t.get_text() for t in ax.get_xticklabels()][-1] == "Year"
    # One percentage per cell that has a value, none on a blank one.
    finite = np.concatenate([cells[np.isfinite(cells)], totals[np.isfinite(totals)]])
    assert len(ax.texts) == finite.size
    written = sorted(texts(ax))
    assert written == sorted(f"{v:.1%}".replace("-0.0%", "0.0%") for v in finite)
    biggest = float(np.nanmax(np.abs(cells)))
    for collection in ax.collections:
        norm = collection.norm
        assert norm.vmin == -norm.vmax, "the colour scale is centred at zero"
    month_norm = [c for c in ax.collections if c.get_gid() == "monthly"][0].norm
    assert month_norm.vmax == pytest.approx(biggest)


def test_monthly_marks_a_year_with_a_missing_return_as_blank():
    from korva._plot import _monthly_grid

    index = pd.PeriodIndex(["2020-11", "2020-12", "2021-01", "2021-02"], freq="M")
    grid, years, totals = _monthly_grid(pd.Series([0.1, np.nan, 0.2, -0.1], index=index))
    assert years == [2020, 2021]
    assert np.isnan(totals[0])
    assert totals[1] == pytest.approx(1.2 * 0.9 - 1)
    assert np.isnan(grid[0, :10]).all() and grid[0, 10] == 0.1 and np.isnan(grid[1, 2:]).all()


# -------------------------------------------------------------------------- trades


def bars(container):
    left = np.array([p.get_x() for p in container])
    width = np.array([p.get_width() for p in container])
    return np.append(left, left[-1] + width[-1]), np.array([p.get_height() for p in container])


def test_trades_histogram_and_excursions(demo_bt):
    trades = demo_bt.trades
    fig = demo_bt.plot("trades")
    hist_ax, exc_ax = fig.axes
    assert hist_ax.get_xlabel() and hist_ax.get_ylabel() and exc_ax.get_xlabel() and exc_ax.get_ylabel()

    losers, winners = hist_ax.containers
    edges, lose_counts = bars(losers)
    edges_w, win_counts = bars(winners)
    np.testing.assert_allclose(edges, edges_w)
    ret = trades["ret"].dropna().to_numpy()
    total, _ = np.histogram(ret, bins=edges)
    np.testing.assert_array_equal(lose_counts + win_counts, total)
    np.testing.assert_array_equal(win_counts, np.histogram(ret[ret > 0], bins=edges)[0])
    np.testing.assert_array_equal(lose_counts, np.histogram(ret[ret <= 0], bins=edges)[0])
    assert np.isclose(edges, 0.0, atol=1e-15).any(), "no bar straddles zero"
    assert losers[0].get_facecolor() != winners[0].get_facecolor()
    assert percent_formatted(hist_ax.xaxis)
    closed = trades["exit_date"].notna().sum()
    assert f"{closed:,} closed" in hist_ax.get_title()

    for gid, rows in (("excursions_winners", trades["ret"] > 0), ("excursions_losers", trades["ret"] <= 0)):
        points = [c for c in exc_ax.collections if c.get_gid() == gid][0].get_offsets()
        expected = trades.loc[rows, ["mae", "mfe"]].dropna().to_numpy()
        np.testing.assert_array_equal(np.asarray(points), expected)
    assert percent_formatted(exc_ax.xaxis) and percent_formatted(exc_ax.yaxis)


@pytest.mark.parametrize("values", [
    [0.0],
    [0.2],
    [-0.3, -0.3],
    [-0.5, 0.01, 50.0],
    [0.1, 0.2, 0.30000000000000004, 0.7],
    list(np.random.default_rng(0).normal(0.01, 0.1, 3000)),
])
def test_trade_bins_hold_every_return_and_split_at_zero(values):
    from korva._plot import _MAX_BINS, _bin_edges

    values = np.asarray(values)
    edges = _bin_edges(values)
    widths = np.diff(edges)
    np.testing.assert_allclose(widths, widths[0], rtol=1e-9)
    assert np.histogram(values, bins=edges)[0].sum() == len(values)
    assert len(widths) <= _MAX_BINS + 2
    # 0 is a whole number of widths from every edge, so it would be an edge itself.
    steps = edges / widths[0]
    np.testing.assert_allclose(steps, np.round(steps), atol=1e-9)


def test_trades_without_excursions_say_so(close_bt):
    assert close_bt.trades["mae"].isna().all()
    fig = close_bt.plot("trades")
    hist_ax, exc_ax = fig.axes
    assert any("no excursions" in t for t in texts(exc_ax))
    assert not exc_ax.collections
    counts = sum(bars(c)[1] for c in hist_ax.containers)
    assert counts.sum() == close_bt.trades["ret"].notna().sum()
    rendered(fig)


# ---------------------------------------------------------------------- edge cases


def single_date():
    market = korva.Market({"close": {"dates": [20240102], "symbols": ["A", "B"], "data": [[1.0, 2.0]]}})
    return market.backtest("normalize_row(close)")


def no_trades():
    return close_market(300).backtest("close * 0")


def three_dates_with_benchmark():
    return close_market(3, benchmark=True).backtest("close > 0", config={"benchmark_key": "index"})


def short_flat():
    return close_market(20).backtest("close * 0")


EDGE_CASES = {
    "single date": single_date,
    "no trades": no_trades,
    "three dates with a benchmark": three_dates_with_benchmark,
    "twenty flat dates": short_flat,
}


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("kind,panels", [("summary", 5), ("monthly", 1), ("trades", 2)])
@pytest.mark.parametrize("case", list(EDGE_CASES))
def test_edge_cases_render(case, kind, panels):
    bt = EDGE_CASES[case]()
    fig = bt.plot(kind)
    assert len(fig.axes) == panels
    assert rendered(fig).startswith(b"\x89PNG")
    if kind == "summary":
        np.testing.assert_array_equal(ydata(line(fig.axes[0], "equity")), bt.equity.to_numpy())
        if bt.rolling["sharpe"].isna().all():
            assert any("no rolling values" in t for t in texts(fig.axes[2]))
            assert any("no rolling values" in t for t in texts(fig.axes[3]))
    if kind == "trades" and len(bt.trades) == 0:
        assert all(any(t == "no trades" for t in texts(ax)) for ax in fig.axes)


def test_single_date_keeps_a_narrow_date_axis():
    bt = single_date()
    fig = bt.plot()
    lo, hi = fig.axes[0].get_xlim()
    assert hi - lo == pytest.approx(2.0)  # a day either side, in matplotlib's days
    assert mdates.num2date(lo).date() == datetime.date(2024, 1, 1)
    assert line(fig.axes[0], "equity").get_marker() == "o"


# ---------------------------------------------------------------------------- ax


def test_plots_draw_into_given_axes(demo_bt):
    fig = Figure()
    ax = fig.subplots()
    assert demo_bt.plot("monthly", ax=ax) is fig
    assert "monthly" in gids(ax)

    fig = Figure()
    axes = fig.subplots(5, 1)  # a NumPy array of Axes
    assert demo_bt.plot("summary", ax=axes) is fig
    np.testing.assert_array_equal(ydata(line(axes[1], "drawdown")), demo_bt.drawdown.to_numpy())
    assert not fig.get_suptitle(), "a caller's figure keeps its own title"

    fig = Figure()
    axes = list(fig.subplots(1, 2))
    assert demo_bt.plot("trades", ax=axes) is fig
    assert len(axes[0].containers) == 2

    fig = Figure()
    sub = fig.subfigures(1, 2)[1]
    assert demo_bt.plot("monthly", ax=sub.subplots()) is fig


def two_figures_axes():
    return [Figure().subplots() for _ in range(2)]


BAD_PLOT_ARGS = [
    ({"kind": "bogus"}, ValueError, "'summary', 'monthly', 'trades'"),
    ({"kind": 3}, TypeError, "kind must be a str"),
    ({"kind": "summary", "ax": lambda: Figure().subplots()}, ValueError, "draws 5 panels"),
    ({"kind": "summary", "ax": lambda: list(Figure().subplots(2))}, ValueError, "holds 2 Axes, not 5"),
    ({"kind": "trades", "ax": lambda: Figure().subplots()}, ValueError, "draws 2 panels"),
    ({"kind": "trades", "ax": lambda: list(Figure().subplots(3))}, ValueError, "holds 3 Axes, not 2"),
    ({"kind": "trades", "ax": two_figures_axes}, ValueError, "one figure"),
    ({"kind": "monthly", "ax": lambda: list(Figure().subplots(2))}, ValueError, "holds 2 Axes, not 1"),
    ({"kind": "monthly", "ax": lambda: "axes"}, TypeError, "ax must be a matplotlib Axes"),
    ({"kind": "summary", "ax": lambda: [1, 2, 3, 4, 5]}, TypeError, "must hold matplotlib Axes, not int"),
    ({"kind": "monthly", "log": True}, ValueError, "log=True applies to kind='summary'"),
    ({"kind": "summary", "log": "yes"}, TypeError, "log must be a bool"),
]


@pytest.mark.parametrize("kwargs,error,fragment", BAD_PLOT_ARGS)
def test_bad_plot_arguments(close_bt, kwargs, error, fragment):
    kwargs = {k: (v() if callable(v) else v) for k, v in kwargs.items()}
    with pytest.raises(error, match=fragment.replace("(", r"\(").replace(")", r"\)")):
        close_bt.plot(**kwargs)


# ---------------------------------------------------------------------- plot_sweep


def test_sweep_heatmap_is_the_pivot_table(sweep_result):
    result = sweep_result
    fig = plot_sweep(result, "lookback", "top")
    ax = fig.axes[0]
    expected = result.pivot_table(index="top", columns="lookback", values="sharpe", aggfunc="mean")
    np.testing.assert_allclose(mesh(ax, "sweep"), expected.to_numpy(), rtol=1e-12, atol=0)
    assert [t.get_text() for t in ax.get_xticklabels()] == ["20", "60", "120"]
    assert [t.get_text() for t in ax.get_yticklabels()] == ["3", "5"]
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("lookback", "top")
    assert "mean over fee_ratio" in ax.get_title()
    assert len(fig.axes) == 2 and fig.axes[1].get_ylabel() == "sharpe"  # the colour bar
    assert sorted(texts(ax)) == sorted(f"{v:.2f}" for v in expected.to_numpy().ravel())

    one_fee = result[result["fee_ratio"] == 0.001]
    fig = plot_sweep(one_fee, "lookback", "top", metric="cagr")
    ax = fig.axes[0]
    expected = one_fee.pivot_table(index="top", columns="lookback", values="cagr", aggfunc="mean")
    np.testing.assert_allclose(mesh(ax, "sweep"), expected.to_numpy(), rtol=1e-12, atol=0)
    assert "mean" not in ax.get_title()
    assert percent_formatted(fig.axes[1].yaxis)


def test_sweep_line_over_one_parameter(sweep_result):
    fig = plot_sweep(sweep_result, "lookback", metric="cagr")
    ax = fig.axes[0]
    expected = sweep_result.groupby("lookback")["cagr"].mean()
    drawn = line(ax, "sweep")
    np.testing.assert_array_equal(np.asarray(drawn.get_xdata(), dtype=float), expected.index.to_numpy(dtype=float))
    np.testing.assert_allclose(ydata(drawn), expected.to_numpy(), rtol=1e-12, atol=0)
    assert "mean over top, fee_ratio" in ax.get_title()
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("lookback", "cagr")
    assert percent_formatted(ax.yaxis)


def test_sweep_line_over_names(sweep_market):
    template = 'rebalance(normalize_row(is_largest(pct_change({field}, 20), {top})), freq="ME")'
    result = sweep_market.sweep(template, {"field": ["open", "close"], "top": [3, 5]})
    fig = plot_sweep(result, "field")
    ax = fig.axes[0]
    expected = result.groupby("field")["sharpe"].mean()
    assert [t.get_text() for t in ax.get_xticklabels()] == ["close", "open"]
    np.testing.assert_allclose(ydata(line(ax, "sweep")), expected.loc[["close", "open"]].to_numpy(), rtol=1e-12)


def test_failed_combinations_are_blank(sweep_market):
    # A negative lookback does not parse ("-5" is a negation, not a number).
    result = sweep_market.sweep(TEMPLATE, {"lookback": [-5, 20, 60], "top": [3, 5]}, errors="skip")
    assert result.loc[result["lookback"] == -5, "sharpe"].isna().all()
    fig = plot_sweep(result, "lookback", "top")
    ax = fig.axes[0]
    cells = mesh(ax, "sweep")
    expected = result.pivot_table(index="top", columns="lookback", values="sharpe", aggfunc="mean", dropna=False)
    assert list(expected.columns) == [-5, 20, 60]
    np.testing.assert_array_equal(np.isnan(cells), np.isnan(expected.to_numpy()))
    assert np.isnan(cells[:, 0]).all() and np.isfinite(cells[:, 1:]).all()
    np.testing.assert_allclose(cells[:, 1:], expected.to_numpy()[:, 1:], rtol=1e-12)
    assert len(ax.texts) == 4

    drawn = line(plot_sweep(result, "lookback").axes[0], "sweep")
    assert np.isnan(ydata(drawn)[0]) and np.isfinite(ydata(drawn)[1:]).all()


def test_missing_and_repeated_parameter_values(sweep_market):
    def template(lookback, top=3):
        return TEMPLATE.format(lookback=lookback, top=top)

    # The second combination leaves `top` out (its column holds NaN there); the last
    # repeats the first.
    grid = [{"lookback": 60, "top": 5}, {"lookback": 20}, {"lookback": 20, "top": 5}, {"lookback": 60, "top": 5}]
    result = sweep_market.sweep(template, grid)
    assert result["top"].isna().sum() == 1
    fig = plot_sweep(result, "lookback", "top")
    ax = fig.axes[0]
    assert [t.get_text() for t in ax.get_yticklabels()] == ["5", "(missing)"]
    assert [t.get_text() for t in ax.get_xticklabels()] == ["20", "60"]
    sharpe = result["sharpe"].to_numpy()
    expected = np.array([[sharpe[2], (sharpe[0] + sharpe[3]) / 2], [sharpe[1], np.nan]])
    np.testing.assert_allclose(mesh(ax, "sweep"), expected, rtol=1e-12)
    assert "mean of repeated combinations" in ax.get_title()


def test_sweep_into_given_axes(sweep_result):
    fig = Figure()
    ax = fig.subplots()
    assert plot_sweep(sweep_result, "top", "lookback", ax=ax) is fig
    expected = sweep_result.pivot_table(index="lookback", columns="top", values="sharpe", aggfunc="mean")
    np.testing.assert_allclose(mesh(ax, "sweep"), expected.to_numpy(), rtol=1e-12)


BAD_SWEEP_ARGS = [
    ({"x": "window"}, ValueError, "x='window' is not a column of the result; its parameters are lookback, top, fee_ratio"),
    ({"x": "lookback", "y": "size"}, ValueError, "y='size' is not a column"),
    ({"x": "lookback", "metric": "nope"}, ValueError, "metric 'nope' is not a column of the result; its metrics are"),
    ({"x": "cagr"}, ValueError, "x='cagr' is not a parameter of the sweep"),
    ({"x": "lookback", "y": "lookback"}, ValueError, "two different parameters"),
    ({"x": "lookback", "metric": "lookback"}, ValueError, "x='lookback' is not a parameter"),
    ({"x": 3}, TypeError, "x must be a column name"),
    ({"x": "lookback", "ax": "here"}, TypeError, "ax must be a matplotlib Axes"),
]


@pytest.mark.parametrize("kwargs,error,fragment", BAD_SWEEP_ARGS)
def test_bad_sweep_arguments(sweep_result, kwargs, error, fragment):
    with pytest.raises(error, match=fragment):
        plot_sweep(sweep_result, **kwargs)


def test_bad_sweep_results(sweep_result, sweep_market):
    with pytest.raises(ValueError, match="the result is empty"):
        plot_sweep(sweep_result.iloc[:0], "lookback")
    with pytest.raises(TypeError, match="result must be a DataFrame"):
        plot_sweep(sweep_result.to_dict(), "lookback")
    failed = sweep_market.sweep(TEMPLATE, {"lookback": [-5, 20], "top": [3]}, errors="skip")
    with pytest.raises(ValueError, match="metric 'error' is not numeric"):
        plot_sweep(failed, "lookback", metric="error")


# ------------------------------------------------------------ optional matplotlib


def test_missing_matplotlib_names_the_extra(monkeypatch, close_bt, sweep_result):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ImportError, match=r"matplotlib.*pip install korva\[plot\]"):
        close_bt.plot()
    with pytest.raises(ImportError, match=r"matplotlib.*pip install korva\[plot\]"):
        plot_sweep(sweep_result, "lookback")


def test_import_korva_leaves_matplotlib_alone():
    code = (
        "import sys, korva, korva._plot\n"
        "bt = korva.demo.market(years=1, symbols=20).backtest(korva.demo.STRATEGY, config=korva.demo.CONFIG)\n"
        "repr(bt); bt._repr_html_(); bt.trades; bt.monthly_returns\n"
        "assert 'matplotlib' not in sys.modules, sorted(m for m in sys.modules if 'matplotlib' in m)\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_figures_do_not_stay_with_pyplot(close_bt):
    import matplotlib.pyplot as plt

    before = plt.get_fignums()
    fig = close_bt.plot()
    assert plt.get_fignums() == before
    ref = weakref.ref(fig)
    del fig
    gc.collect()
    assert ref() is None
