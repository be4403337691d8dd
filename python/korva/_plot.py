"""matplotlib figures of a backtest (``Backtest.plot``) and of a parameter sweep (``plot_sweep``).

matplotlib is optional (``pip install korva[plot]``): it is imported by the first plot,
never by ``import korva``. Figures are ``matplotlib.figure.Figure`` objects made directly,
not through pyplot, so they draw without a display and pyplot holds no reference that
would keep them alive after the caller lets them go.
"""

import functools
import math
import numbers

KINDS = ("summary", "monthly", "trades")
# The panels each multi-panel kind draws, in order; a caller's Axes must match in number.
_SUMMARY_PANELS = ("equity", "drawdown", "rolling Sharpe", "rolling volatility", "exposure and turnover")
_TRADES_PANELS = ("trade returns", "MAE against MFE")
_ROLLING_DATES = 252
_MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
# Most bins a trade-return histogram gets: more turns a few thousand trades into noise.
_MAX_BINS = 80
# Beyond this many cells a sweep heatmap's numbers would overlap; the colour bar remains.
_MAX_ANNOTATED_CELLS = 400

_STRATEGY_COLOR = "#1f4e9c"
_BENCHMARK_COLOR = "#8c8c8c"
_LOSS_COLOR = "#c0392b"
_GAIN_COLOR = "#2e8b57"
_DIVERGING = "RdYlGn"
_SEQUENTIAL = "viridis"


def _matplotlib():
    """The matplotlib modules the figures use, imported on first use."""
    try:
        import matplotlib
        import matplotlib.axes
        import matplotlib.colors
        import matplotlib.dates
        import matplotlib.figure
        import matplotlib.ticker
    except ImportError as exc:
        raise ImportError(
            f"korva's plots need matplotlib, which could not be imported ({exc}): pip install korva[plot]"
        ) from exc
    return matplotlib


# ------------------------------------------------------------------------------ axes


def _root_figure(ax):
    # An Axes in a SubFigure names the SubFigure as its figure; the caller wants the
    # Figure that saves and displays.
    try:
        return ax.get_figure(root=True)
    except TypeError:  # before matplotlib 3.10, a SubFigure's .figure is the root
        return getattr(ax.figure, "figure", None) or ax.figure


def _given_axes(mpl, where, ax, count, names):
    """The caller's Axes for a plot of `count` panels, checked."""
    Axes = mpl.axes.Axes
    if isinstance(ax, Axes):
        if count == 1:
            return [ax]
        raise ValueError(
            f"{where} draws {count} panels ({', '.join(names)}): pass ax=None or a sequence of "
            f"{count} Axes, not a single Axes"
        )
    if isinstance(ax, (str, bytes, dict)) or not hasattr(ax, "__iter__"):
        raise TypeError(f"{where}: ax must be a matplotlib Axes or a sequence of Axes, not {type(ax).__name__}")
    import numpy as np

    items = list(np.ravel(np.asarray(ax, dtype=object))) if isinstance(ax, np.ndarray) else list(ax)
    for item in items:
        if not isinstance(item, Axes):
            raise TypeError(f"{where}: ax must hold matplotlib Axes, not {type(item).__name__}")
    if len(items) != count:
        what = f"{count} panels ({', '.join(names)})" if count > 1 else "one panel"
        raise ValueError(f"{where} draws {what}: ax holds {len(items)} Axes, not {count}")
    figures = {id(_root_figure(item)) for item in items}
    if len(figures) > 1:
        raise ValueError(f"{where}: the Axes in ax must belong to one figure")
    return items


def _date_axis(mpl, ax):
    # A locator serves one axis only, so each panel gets its own.
    locator = mpl.dates.AutoDateLocator(minticks=3, maxticks=10)
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(mpl.dates.ConciseDateFormatter(locator))


def _percent(mpl, axis):
    axis.set_major_formatter(mpl.ticker.PercentFormatter(1.0))


def _say(ax, text):
    """Write why a panel is empty across it, instead of leaving a blank box."""
    ax.text(0.5, 0.5, text, transform=ax.transAxes, ha="center", va="center", color="#555555", wrap=True)


def _pct_text(value, digits=1):
    if value is None or not math.isfinite(value):
        return "n/a"
    if round(value * 100.0, digits) == 0.0:
        # A value that rounds to zero reads as zero, not as a signed zero.
        return f"{0.0:.{digits}%}"
    return f"{value:+.{digits}%}"


def _finite(values):
    import numpy as np

    values = np.asarray(values, dtype=np.float64)
    return values[np.isfinite(values)]


# ------------------------------------------------------------------------- Backtest.plot


def _is_flag(value):
    import numpy as np

    return isinstance(value, (bool, np.bool_)) or (isinstance(value, numbers.Integral) and value in (0, 1))


def plot_backtest(bt, kind="summary", ax=None, log=False):
    """The implementation of ``Backtest.plot``; see its documentation."""
    if not isinstance(kind, str):
        raise TypeError(f"Backtest.plot(): kind must be a str, not {type(kind).__name__}")
    if kind not in KINDS:
        raise ValueError(f"Backtest.plot(): kind must be one of {', '.join(map(repr, KINDS))}, not {kind!r}")
    if not _is_flag(log):
        raise TypeError(f"Backtest.plot(): log must be a bool, not {type(log).__name__}")
    if log and kind != "summary":
        raise ValueError(f"Backtest.plot(): log=True applies to kind='summary' (the equity panel), not {kind!r}")
    mpl = _matplotlib()
    where = f"Backtest.plot(kind={kind!r})"
    if kind == "summary":
        return _summary(mpl, bt, ax, bool(log), where)
    if kind == "monthly":
        return _monthly(mpl, bt, ax, where)
    return _trades(mpl, bt, ax, where)


def _summary(mpl, bt, ax, log, where):
    if ax is None:
        fig = mpl.figure.Figure(figsize=(11, 12), layout="constrained")
        axes = list(fig.subplots(len(_SUMMARY_PANELS), 1, sharex=True,
                                 gridspec_kw={"height_ratios": [3, 1.6, 1.2, 1.2, 1.2]}))
        fig.suptitle(f"Backtest: {bt._span()}")
    else:
        axes = _given_axes(mpl, where, ax, len(_SUMMARY_PANELS), _SUMMARY_PANELS)
        fig = _root_figure(axes[0])

    import numpy as np

    equity = bt.equity
    dates = equity.index.to_numpy()
    metrics = bt.metrics

    def metric(name):
        return float(metrics[name]) if name in metrics.index else float("nan")

    # Equity against the benchmark: both start at 1, so they share the axis as they are.
    ax0 = axes[0]
    ax0.plot(dates, equity.to_numpy(), color=_STRATEGY_COLOR, lw=1.3, gid="equity",
             label=f"strategy ({_pct_text(metric('total_return'))})")
    benchmark = bt.benchmark
    if benchmark is not None:
        ax0.plot(dates, benchmark.to_numpy(), color=_BENCHMARK_COLOR, lw=1.1, gid="benchmark",
                 label=f"benchmark ({_pct_text(metric('benchmark_return'))})")
    if log:
        hidden = _finite(equity.to_numpy())
        if benchmark is not None:
            hidden = np.concatenate([hidden, _finite(benchmark.to_numpy())])
        if (hidden <= 0.0).any():
            # A log axis cannot show them; say so rather than draw a curve with holes.
            _say(ax0, "values at or below 0 are not shown on the log scale")
        ax0.set_yscale("log")
        # Plain numbers at 1, 2, 5 times powers of ten: equity curves rarely span a
        # decade, and a log axis with one labelled tick cannot be read.
        ax0.yaxis.set_major_locator(mpl.ticker.LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
        ax0.yaxis.set_major_formatter(mpl.ticker.FuncFormatter(lambda v, _: f"{v:g}"))
        ax0.yaxis.set_minor_formatter(mpl.ticker.NullFormatter())
    ax0.set_title("Equity" + (" (log scale)" if log else ""))
    ax0.set_ylabel("growth of 1")
    ax0.legend(loc="upper left")

    # Underwater curve, as a share lost from the running peak.
    ax1 = axes[1]
    drawdown = bt.drawdown.to_numpy()
    ax1.fill_between(dates, drawdown, 0.0, color=_LOSS_COLOR, alpha=0.35, lw=0)
    ax1.plot(dates, drawdown, color=_LOSS_COLOR, lw=0.9, gid="drawdown",
             label=f"strategy (max {_pct_text(metric('max_drawdown'))})")
    lowest = _finite(drawdown)
    if benchmark is not None:
        bench = benchmark.to_numpy()
        with np.errstate(invalid="ignore", divide="ignore"):
            bench_dd = bench / np.fmax.accumulate(bench) - 1.0
        ax1.plot(dates, bench_dd, color=_BENCHMARK_COLOR, lw=0.8, gid="benchmark_drawdown",
                 label=f"benchmark (max {_pct_text(np.nanmin(bench_dd) if _finite(bench_dd).size else None)})")
        lowest = np.concatenate([lowest, _finite(bench_dd)])
    floor = float(lowest.min()) if lowest.size else 0.0
    # An equity that never falls still gets a visible (empty) range below zero.
    ax1.set_ylim(min(floor * 1.08, -0.01), 0.0)
    _percent(mpl, ax1.yaxis)
    ax1.set_title("Drawdown")
    ax1.set_ylabel("below peak")
    ax1.legend(loc="lower left", ncols=2)

    rolling = bt.rolling
    ax2 = axes[2]
    sharpe = rolling["sharpe"].to_numpy()
    ax2.axhline(0.0, color="black", lw=0.6)
    ax2.plot(dates, sharpe, color=_STRATEGY_COLOR, lw=1.0, gid="rolling_sharpe", label="rolling")
    full = metric("sharpe")
    if math.isfinite(full):
        ax2.axhline(full, color=_STRATEGY_COLOR, lw=0.9, ls="--", label=f"whole period ({full:.2f})")
    if not _finite(sharpe).size:
        _say(ax2, f"no rolling values: the window is {_ROLLING_DATES} dates")
    ax2.set_title(f"Rolling Sharpe ratio ({_ROLLING_DATES} dates)")
    ax2.set_ylabel("Sharpe ratio")
    ax2.legend(loc="upper left", ncols=2)

    ax3 = axes[3]
    volatility = rolling["volatility"].to_numpy()
    ax3.plot(dates, volatility, color="#7b3fa0", lw=1.0, gid="rolling_volatility", label="rolling")
    full = metric("ann_volatility")
    if math.isfinite(full):
        ax3.axhline(full, color="#7b3fa0", lw=0.9, ls="--", label=f"whole period ({full:.1%})")
    if not _finite(volatility).size:
        _say(ax3, f"no rolling values: the window is {_ROLLING_DATES} dates")
    ax3.set_ylim(bottom=0.0)
    _percent(mpl, ax3.yaxis)
    ax3.set_title(f"Rolling volatility ({_ROLLING_DATES} dates, annualised)")
    ax3.set_ylabel("volatility")
    ax3.legend(loc="upper left", ncols=2)

    # Both are shares of equity: how much is invested, and how much of it changes hands.
    ax4 = axes[4]
    # Turnover spikes on rebalance dates would hide the exposure line drawn under them.
    ax4.plot(dates, bt.turnover.to_numpy(), color="#d9822b", lw=0.8, alpha=0.8, gid="turnover", label="turnover")
    ax4.plot(dates, bt.exposure.to_numpy(), color=_STRATEGY_COLOR, lw=1.3, gid="exposure", label="gross exposure")
    ax4.set_ylim(bottom=0.0)
    _percent(mpl, ax4.yaxis)
    ax4.set_title("Exposure and turnover")
    ax4.set_ylabel("of equity")
    ax4.legend(loc="upper left", ncols=2)

    for item in axes:
        _date_axis(mpl, item)
        item.grid(True, alpha=0.3)
        if len(dates) == 1:
            # matplotlib would widen a single date to years; a day either side keeps the
            # tick labels on that date.
            day = np.timedelta64(1, "D")
            item.set_xlim(dates[0] - day, dates[0] + day)
            item.set_xticks([dates[0]])
            for line in item.get_lines():
                if line.get_gid():
                    line.set_marker("o")
    axes[-1].set_xlabel("date")
    if len(dates) == 0:
        for item in axes:
            _say(item, "no dates")
    return fig


def _monthly_grid(monthly):
    """Years by months of returns (NaN where a month is missing or has no return), the
    years, and each year's compounded total (NaN when one of its months has no return)."""
    import numpy as np

    index = monthly.index
    values = monthly.to_numpy(dtype=np.float64)
    if len(index) == 0:
        return np.empty((0, 12)), [], np.empty(0)
    years = np.asarray(index.year)
    first, last = int(years.min()), int(years.max())
    rows = years - first
    cols = np.asarray(index.month) - 1
    grid = np.full((last - first + 1, 12), np.nan)
    present = np.zeros(grid.shape, dtype=bool)
    grid[rows, cols] = values
    present[rows, cols] = True
    totals = np.full(grid.shape[0], np.nan)
    for r in range(grid.shape[0]):
        months = grid[r, present[r]]
        # A year missing a month's return has no total: compounding the rest would show a
        # number that is not the year's return.
        if months.size and np.isfinite(months).all():
            totals[r] = np.prod(1.0 + months) - 1.0
    return grid, list(range(first, last + 1)), totals


def _symmetric_norm(mpl, values):
    """A colour scale centred at zero, as wide as the largest magnitude."""
    import numpy as np

    finite = _finite(values)
    top = float(np.abs(finite).max()) if finite.size else 0.0
    if not top > 0.0:
        top = 0.01
    return mpl.colors.Normalize(vmin=-top, vmax=top)


def _text_color(rgba):
    luminance = 0.299 * rgba[0] + 0.587 * rgba[1] + 0.114 * rgba[2]
    return "white" if luminance < 0.5 else "black"


def _cmap(mpl, name):
    # Missing cells stay transparent, whatever the colour map's own choice.
    return mpl.colormaps[name].with_extremes(bad=(0.0, 0.0, 0.0, 0.0))


def _monthly(mpl, bt, ax, where):
    import numpy as np

    grid, years, totals = _monthly_grid(bt.monthly_returns)
    if ax is None:
        fig = mpl.figure.Figure(figsize=(12, 1.6 + 0.32 * max(len(years), 2)), layout="constrained")
        ax = fig.subplots()
    else:
        ax = _given_axes(mpl, where, ax, 1, ("monthly returns",))[0]
        fig = _root_figure(ax)
    ax.set_title("Monthly returns")
    ax.set_xlabel("month")
    ax.set_ylabel("year")
    if not years:
        _say(ax, "no monthly returns")
        return fig

    cmap = _cmap(mpl, _DIVERGING)
    n = len(years)
    row_edges = np.arange(n + 1)
    month_norm = _symmetric_norm(mpl, grid)
    # The year column gets a scale of its own: yearly returns are larger than monthly
    # ones and on a shared scale would wash the months out.
    year_norm = _symmetric_norm(mpl, totals)
    year_left = 12.25
    ax.pcolormesh(np.arange(13), row_edges, np.ma.masked_invalid(grid), cmap=cmap, norm=month_norm,
                  edgecolors="white", linewidth=0.5, gid="monthly")
    ax.pcolormesh([year_left, year_left + 1.0], row_edges, np.ma.masked_invalid(totals[:, None]), cmap=cmap,
                  norm=year_norm, edgecolors="white", linewidth=0.5, gid="yearly")

    fontsize = 8 if n <= 30 else 6
    for r in range(n):
        for c in range(13):
            value = grid[r, c] if c < 12 else totals[r]
            if not math.isfinite(value):
                continue
            norm = month_norm if c < 12 else year_norm
            x = c + 0.5 if c < 12 else year_left + 0.5
            ax.text(x, r + 0.5, _pct_text(value).lstrip("+"), ha="center", va="center", fontsize=fontsize,
                    color=_text_color(cmap(norm(value))), fontweight="bold" if c == 12 else "normal")

    ax.set_xticks([c + 0.5 for c in range(12)] + [year_left + 0.5])
    ax.set_xticklabels(list(_MONTHS) + ["Year"])
    ax.set_yticks(row_edges[:-1] + 0.5)
    ax.set_yticklabels([str(y) for y in years])
    ax.set_xlim(0, year_left + 1.0)
    ax.set_ylim(n, 0)  # earliest year on top, as a calendar reads
    ax.tick_params(length=0)
    for side in ax.spines.values():
        side.set_visible(False)
    return fig


def _bin_edges(values):
    """Histogram bins of equal width with 0 on an edge, so that no bar mixes gains and losses."""
    import numpy as np

    lo, hi = float(values.min()), float(values.max())
    edges = np.histogram_bin_edges(values, bins="auto")
    width = float(edges[1] - edges[0]) if len(edges) > 1 and hi > lo else 0.0
    if hi > lo and width > 0.0:
        width = max(width, (hi - lo) / _MAX_BINS)
    else:
        width = max(abs(hi) * 0.1, 0.01)
    start = math.floor(lo / width)
    stop = math.floor(hi / width) + 1
    # The divisions round: step out until the edges hold every value.
    while start * width > lo:
        start -= 1
    while stop * width < hi:
        stop += 1
    # Integer multiples of the width put 0 exactly on an edge.
    return np.arange(start, stop + 1) * width


def _trades(mpl, bt, ax, where):
    import numpy as np

    if ax is None:
        fig = mpl.figure.Figure(figsize=(12, 4.8), layout="constrained")
        axes = list(fig.subplots(1, 2))
        fig.suptitle(f"Trades: {bt._span()}")
    else:
        axes = _given_axes(mpl, where, ax, len(_TRADES_PANELS), _TRADES_PANELS)
        fig = _root_figure(axes[0])
    trades = bt.trades
    ret = trades["ret"].to_numpy(dtype=np.float64)
    closed = trades["exit_date"].notna().to_numpy()

    hist_ax = axes[0]
    finite = np.isfinite(ret)
    n_open = int((~closed).sum())
    hist_ax.set_title(f"Trade returns ({int(closed.sum()):,} closed, {n_open:,} open)")
    hist_ax.set_xlabel("return")
    hist_ax.set_ylabel("trades")
    _percent(mpl, hist_ax.xaxis)
    if not finite.any():
        _say(hist_ax, "no trades" if len(ret) == 0 else "no trade has a return")
    else:
        values = ret[finite]
        losers, winners = values[values <= 0.0], values[values > 0.0]
        hist_ax.hist([losers, winners], bins=_bin_edges(values), stacked=True, color=[_LOSS_COLOR, _GAIN_COLOR],
                     edgecolor="white", linewidth=0.4,
                     label=[f"losers, return \u2264 0 ({len(losers):,})", f"winners, return > 0 ({len(winners):,})"])
        hist_ax.axvline(0.0, color="black", lw=0.7)
        mean = float(values.mean())
        hist_ax.axvline(mean, color="black", lw=0.9, ls="--", label=f"mean ({_pct_text(mean)})")
        hist_ax.legend(loc="upper right")
    hist_ax.grid(True, axis="y", alpha=0.3)

    exc_ax = axes[1]
    exc_ax.set_title("Excursions: MAE against MFE")
    exc_ax.set_xlabel("maximum adverse excursion (MAE)")
    exc_ax.set_ylabel("maximum favourable excursion (MFE)")
    mae = trades["mae"].to_numpy(dtype=np.float64)
    mfe = trades["mfe"].to_numpy(dtype=np.float64)
    both = np.isfinite(mae) & np.isfinite(mfe)
    if not both.any():
        if len(ret) == 0:
            _say(exc_ax, "no trades")
        else:
            _say(exc_ax, "no excursions: MAE and MFE need \"high\" and \"low\"\nseries in the market")
        exc_ax.set_xticks([])
        exc_ax.set_yticks([])
        return fig
    for mask, color, label, gid in (
        (both & (ret <= 0.0), _LOSS_COLOR, "losers", "excursions_losers"),
        (both & (ret > 0.0), _GAIN_COLOR, "winners", "excursions_winners"),
        (both & np.isnan(ret), _BENCHMARK_COLOR, "no return", "excursions_no_return"),
    ):
        if mask.any():
            exc_ax.scatter(mae[mask], mfe[mask], s=12, alpha=0.6, color=color, edgecolors="none",
                           label=f"{label} ({int(mask.sum()):,})", gid=gid)
    exc_ax.axvline(0.0, color="black", lw=0.6)
    exc_ax.axhline(0.0, color="black", lw=0.6)
    _percent(mpl, exc_ax.xaxis)
    _percent(mpl, exc_ax.yaxis)
    exc_ax.grid(True, alpha=0.3)
    exc_ax.legend(loc="upper left")
    return fig


# ---------------------------------------------------------------------------- plot_sweep


@functools.lru_cache(maxsize=None)
def _metric_units():
    """Each metric's unit, by the name it has as a sweep column."""
    from . import _korva

    return {
        row["name"].split(".", 1)[1]: row["unit"]
        for row in _korva._report_field_docs()
        if row["group"] in ("metrics", "benchmark metrics")
    }


def _parameters(result, metric):
    """The sweep's parameter columns: those before its first metric column."""
    known = _metric_units()
    columns = list(result.columns)
    for i, name in enumerate(columns):
        if name in known:
            return columns[:i]
    # Not laid out like a sweep: every column but the metric and the error messages.
    return [name for name in columns if name not in (metric, "error")]


def _hashable(column):
    """The column itself, or its reprs when it holds values that cannot be grouped on."""
    try:
        column.unique()
    except TypeError:
        return column.map(repr)
    return column


def _is_missing(value):
    return value is None or (isinstance(value, float) and math.isnan(value)) or repr(value) in ("<NA>", "NaT")


def _positions(column):
    """The column's distinct values (ascending when they compare, else in order of
    appearance; a missing value last, as None), and each row's position among them."""
    import numpy as np

    missing = object()
    # One key for every kind of missing value: NaN != NaN, so a lookup by value would
    # never find a NaN it was given.
    keys = [missing if _is_missing(v) else v for v in _hashable(column).to_numpy(dtype=object)]
    distinct = list(dict.fromkeys(keys))
    present = [k for k in distinct if k is not missing]
    try:
        present = sorted(present)
    except TypeError:
        pass
    has_missing = len(present) < len(distinct)
    at = {k: i for i, k in enumerate(present)}
    if has_missing:
        at[missing] = len(present)
    return present + [None] * has_missing, np.array([at[k] for k in keys], dtype=np.intp)


def _label(value):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "(missing)"
    if isinstance(value, float) and not isinstance(value, bool):
        return f"{value:g}"
    return str(value)


def _is_percent(metric):
    unit = _metric_units().get(metric, "")
    return unit.startswith("fraction") or unit.startswith("annualised fraction")


def plot_sweep(result, x, y=None, metric="sharpe", ax=None):
    """A metric of a parameter sweep over one or two of its parameters.

    ``result`` is a DataFrame from ``Market.sweep``. With ``y``, the figure is a heatmap of
    ``metric`` with ``x`` across and ``y`` down; without it, a line of ``metric`` over
    ``x`` (at the parameter's values when they are numbers). Where other parameters vary
    too, each point is the mean over them (NaN metrics left out), and the title says so;
    a point whose every combination has a NaN metric (a failed combination of
    ``errors="skip"``) is left blank. Parameter values appear in ascending order.

    ``ax`` is an Axes to draw into (the heatmap's colour bar takes room from it); by
    default a new figure is made. Returns the matplotlib Figure.

    Raises ``ValueError`` for an empty result, an ``x`` or ``y`` that is not a parameter
    column of it, ``x == y``, or a ``metric`` that is not a numeric column; ``TypeError``
    for a result that is not a DataFrame or an ``ax`` that is not an Axes; ``ImportError``
    without matplotlib (``pip install korva[plot]``).
    """
    import numpy as np
    import pandas as pd

    if not isinstance(result, pd.DataFrame):
        raise TypeError(f"plot_sweep(): result must be a DataFrame from Market.sweep, not {type(result).__name__}")
    for name, value in (("x", x), ("y", y), ("metric", metric)):
        if value is not None and not isinstance(value, str):
            raise TypeError(f"plot_sweep(): {name} must be a column name (str), not {type(value).__name__}")
    if x is None:
        raise TypeError("plot_sweep(): x must be a column name (str), not NoneType")
    if len(result) == 0:
        raise ValueError("plot_sweep(): the result is empty (no combinations)")
    if metric not in result.columns:
        available = [c for c in result.columns if c in _metric_units()]
        hint = f"; its metrics are {', '.join(available)}" if available else "; it has no metric columns"
        raise ValueError(f"plot_sweep(): metric {metric!r} is not a column of the result{hint}")
    params = _parameters(result, metric)
    for name, value in (("x", x), ("y", y)):
        if value is None:
            continue
        if value not in result.columns:
            raise ValueError(f"plot_sweep(): {name}={value!r} is not a column of the result; its parameters are "
                             f"{', '.join(map(str, params)) or '(none)'}")
        if value not in params or value == metric:
            raise ValueError(f"plot_sweep(): {name}={value!r} is not a parameter of the sweep; its parameters are "
                             f"{', '.join(map(str, params)) or '(none)'}")
    if y is not None and x == y:
        raise ValueError(f"plot_sweep(): x and y are both {x!r}; they must be two different parameters")
    scores = result[metric]
    if not (pd.api.types.is_numeric_dtype(scores) and not pd.api.types.is_bool_dtype(scores)):
        raise ValueError(f"plot_sweep(): metric {metric!r} is not numeric (dtype {scores.dtype})")

    mpl = _matplotlib()
    if ax is None:
        fig = mpl.figure.Figure(figsize=(8, 6) if y is not None else (8, 4.5), layout="constrained")
        ax = fig.subplots()
    else:
        ax = _given_axes(mpl, "plot_sweep()", ax, 1, (metric,))[0]
        fig = _root_figure(ax)

    xs, x_at = _positions(result[x])
    ys, y_at = _positions(result[y]) if y is not None else ([None], np.zeros(len(result), dtype=np.intp))
    values = scores.to_numpy(dtype=np.float64)
    counted = np.isfinite(values)
    # Each cell's mean of its finite values, accumulated by position rather than looked
    # up by value: a missing parameter value (NaN, None) is a key no lookup finds again.
    sums = np.zeros((len(ys), len(xs)))
    counts = np.zeros((len(ys), len(xs)))
    rows = np.zeros((len(ys), len(xs)))
    np.add.at(sums, (y_at[counted], x_at[counted]), values[counted])
    np.add.at(counts, (y_at[counted], x_at[counted]), 1.0)
    np.add.at(rows, (y_at, x_at), 1.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        table = np.where(counts > 0, sums / counts, np.nan)

    keys = (x, y)
    varying = [p for p in params if p not in keys and _hashable(result[p]).nunique(dropna=False) > 1]
    title = f"{metric} by {x}" if y is None else f"{metric} by {x} and {y}"
    if varying:
        title += f"\nmean over {', '.join(map(str, varying))}"
    elif rows.max() > 1:
        title += "\nmean of repeated combinations"
    ax.set_title(title)
    percent = _is_percent(metric)
    fmt = (lambda v: _pct_text(v).lstrip("+")) if percent else (lambda v: f"{v:.2f}" if abs(v) < 100 else f"{v:,.0f}")

    if y is None:
        ydata = table[0]
        numeric = all(isinstance(v, numbers.Real) and not isinstance(v, bool) and math.isfinite(v) for v in xs)
        xdata = np.array(xs, dtype=np.float64) if numeric else np.arange(len(xs), dtype=np.float64)
        ax.plot(xdata, ydata, marker="o", color=_STRATEGY_COLOR, lw=1.3, gid="sweep")
        if not numeric:
            ax.set_xticks(xdata)
            ax.set_xticklabels([_label(v) for v in xs])
        if not np.isfinite(ydata).any():
            _say(ax, f"no combination has a {metric}")
        ax.set_xlabel(str(x))
        ax.set_ylabel(str(metric))
        if percent:
            _percent(mpl, ax.yaxis)
        ax.grid(True, alpha=0.3)
        return fig

    finite = _finite(table)
    if finite.size and finite.min() < 0.0 < finite.max():
        top = float(np.abs(finite).max())
        norm, cmap = mpl.colors.Normalize(vmin=-top, vmax=top), _cmap(mpl, _DIVERGING)
    else:
        lo, hi = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
        if hi == lo:
            lo, hi = lo - 0.5 * (abs(lo) or 1.0), hi + 0.5 * (abs(hi) or 1.0)
        norm, cmap = mpl.colors.Normalize(vmin=lo, vmax=hi), _cmap(mpl, _SEQUENTIAL)
    mesh = ax.pcolormesh(np.arange(len(xs) + 1), np.arange(len(ys) + 1), np.ma.masked_invalid(table),
                         cmap=cmap, norm=norm, edgecolors="white", linewidth=0.5, gid="sweep")
    bar = fig.colorbar(mesh, ax=ax)
    bar.set_label(str(metric))
    if percent:
        _percent(mpl, bar.ax.yaxis)
    if table.size <= _MAX_ANNOTATED_CELLS:
        for r in range(len(ys)):
            for c in range(len(xs)):
                value = table[r, c]
                if math.isfinite(value):
                    ax.text(c + 0.5, r + 0.5, fmt(value), ha="center", va="center", fontsize=8,
                            color=_text_color(cmap(norm(value))))
    if not finite.size:
        _say(ax, f"no combination has a {metric}")
    ax.set_xticks(np.arange(len(xs)) + 0.5)
    ax.set_xticklabels([_label(v) for v in xs])
    ax.set_yticks(np.arange(len(ys)) + 0.5)
    ax.set_yticklabels([_label(v) for v in ys])
    ax.set_xlim(0, len(xs))
    ax.set_ylim(0, len(ys))
    ax.set_xlabel(str(x))
    ax.set_ylabel(str(y))
    ax.tick_params(length=0)
    return fig
