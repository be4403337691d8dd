"""The HTML tear sheet of a backtest: ``Backtest.to_html``.

The page is one file that works offline and loads nothing: its styles are inline, its
charts are SVG drawn here with NumPy, and a Content-Security-Policy forbids scripts and
every fetch (images only as data: URIs), so that text which slipped through unescaped
still could not run or call out. Every piece of text that comes from the user (the
title, symbols, the strategy, configuration keys and values) is escaped.

Long series are thinned per pixel column of the chart to the first, lowest, highest and
last point of the column, in date order: at the chart's resolution the line is drawn as
with every point, and the file stays small whatever the number of dates.
"""

import errno
import html
import json
import math
import os
import pathlib

import numpy as np

DASH = "\u2013"  # what an undefined number is shown as
DEFAULT_TITLE = "korva backtest"
CSP = "default-src 'none'; style-src 'unsafe-inline'; img-src data:"
BEST_WORST = 10

# Metrics of the risk-and-return table; the rest of the "metrics" group is the trading
# table, and the "benchmark metrics" group the comparison.
_RISK = ("total_return", "cagr", "ann_volatility", "sharpe", "sortino", "max_drawdown", "calmar",
         "recovery_factor", "max_drawdown_duration")
_KEY_FIGURES = ("total_return", "cagr", "sharpe", "max_drawdown", "ann_volatility", "benchmark_return")
_LABELS = {
    "total_return": "Total return",
    "cagr": "CAGR",
    "ann_volatility": "Annual volatility",
    "sharpe": "Sharpe ratio",
    "sortino": "Sortino ratio",
    "max_drawdown": "Max drawdown",
    "calmar": "Calmar ratio",
    "win_rate": "Win rate",
    "profit_factor": "Profit factor",
    "expectancy": "Expectancy (mean trade)",
    "avg_holding_period": "Average holding period (dates)",
    "num_trades": "Closed trades",
    "avg_win": "Average win",
    "avg_loss": "Average loss",
    "payoff_ratio": "Payoff ratio",
    "best_trade": "Best trade",
    "worst_trade": "Worst trade",
    "max_consecutive_losses": "Most losses in a row",
    "recovery_factor": "Recovery factor",
    "max_drawdown_duration": "Longest drawdown (dates)",
    "time_in_market": "Time in market",
    "avg_exposure": "Average exposure",
    "benchmark_return": "Benchmark return",
    "alpha": "Alpha (annual)",
    "beta": "Beta",
    "excess_return": "Excess return",
    "tracking_error": "Tracking error",
    "information_ratio": "Information ratio",
    "correlation": "Correlation",
}
_CORRELATION_MEANING = ("Correlation of the strategy's and the benchmark's daily returns, over the dates "
                        "where both exist; undefined with fewer than 2 such dates or a constant series.")
_MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")

_COLORS = {
    "strategy": "#1f5fbf",
    "benchmark": "#8a8f98",
    "drawdown": "#c0392b",
    "sharpe": "#6a3d9a",
    "volatility": "#d35400",
    "exposure": "#1e8449",
    "turnover": "#b7950b",
}


# -- formatting -------------------------------------------------------------------------


def fmt(value, kind="num", digits=None):
    """A number as the page shows it: "pct" as a percentage (2 decimals), "num" as a
    ratio (3 decimals), "int" as a whole count, "dates" as a count of dates (1 decimal
    unless whole); `digits` overrides the decimals. Thousands are separated by commas;
    an undefined value (None, NaN, not a number) is an en dash, an infinite one ∞ or -∞,
    and a value that rounds to zero has no minus sign."""
    if value is None or isinstance(value, (bool, np.bool_)):
        return DASH
    try:
        v = float(value)
    except (TypeError, ValueError):
        return DASH
    if math.isnan(v):
        return DASH
    if math.isinf(v):
        return "\u221e" if v > 0 else "-\u221e"
    if kind == "pct":
        text = f"{v:,.{2 if digits is None else digits}%}"
    elif kind == "int":
        text = f"{v:,.{0 if digits is None else digits}f}"
    elif kind == "dates":
        text = f"{v:,.{(0 if v == round(v) else 1) if digits is None else digits}f}"
    else:
        text = f"{v:,.{3 if digits is None else digits}f}"
    if text.startswith("-") and not any(c in "123456789" for c in text):
        text = text[1:]
    return text


def fmt_date(value):
    """A date as YYYY-MM-DD, or an en dash when there is none (NaT, None)."""
    if value is None:
        return DASH
    try:
        import pandas as pd

        if pd.isna(value):
            return DASH
        return pd.Timestamp(value).strftime("%Y-%m-%d")
    except (TypeError, ValueError):
        return DASH


def _kind_of_unit(unit):
    unit = unit or ""
    if "fraction" in unit:
        return "pct"
    if unit == "count":
        return "int"
    if unit == "dates":
        return "dates"
    return "num"


def _metric_docs():
    """Each metric's formatting kind, meaning and group, from korva's own field reference."""
    from ._reference import report_fields

    fields = report_fields()
    docs = {}
    for name, row in fields.iterrows():
        if name.startswith("metrics."):
            docs[name[len("metrics."):]] = (_kind_of_unit(row["unit"]), str(row["meaning"]), str(row["group"]))
    return docs


def _label(name):
    return _LABELS.get(name) or name.replace("_", " ").capitalize()


def _e(text):
    return html.escape(str(text), quote=True)


# -- checking the arguments ---------------------------------------------------------------


def _check_title(title):
    if title is None:
        return DEFAULT_TITLE
    if not isinstance(title, str):
        raise TypeError(f"to_html() argument 'title' must be a str or None, not {type(title).__name__}")
    return title


def _check_path(path):
    """The output path, refused before any work when it cannot be written."""
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"to_html() argument 'path' must be a str, a path or None, not {type(path).__name__}")
    raw = os.fspath(path)
    if not isinstance(raw, str):
        raise TypeError(f"to_html() argument 'path' must be a str, a path or None, not {type(raw).__name__}")
    if "\0" in raw:
        raise ValueError(f"to_html(): the path {raw!r} holds a NUL character")
    target = pathlib.Path(raw)
    if target.is_dir():
        raise IsADirectoryError(errno.EISDIR, "is a directory, not a file", raw)
    parent = target.parent
    if not parent.exists():
        raise FileNotFoundError(errno.ENOENT, f"no such directory {str(parent)!r}", raw)
    if not parent.is_dir():
        raise NotADirectoryError(errno.ENOTDIR, f"{str(parent)!r} is not a directory", raw)
    # os.access also answers for root on a read-only file system.
    if not os.access(parent, os.W_OK | os.X_OK) or (target.exists() and not os.access(target, os.W_OK)):
        raise PermissionError(errno.EACCES, "permission denied: cannot write the file", raw)
    return target


def to_html(bt, path=None, title=None):
    """The tear sheet of `bt` as HTML text when `path` is None, else written to `path`
    (UTF-8) and its pathlib.Path returned. See ``Backtest.to_html``."""
    title = _check_title(title)
    target = None if path is None else _check_path(path)
    text = _Page(bt, title).render()
    if target is None:
        return text
    with open(target, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return target


# -- charts -------------------------------------------------------------------------------


def _nice_step(span, count):
    """A step of 1, 2, 2.5 or 5 times a power of ten giving about `count` intervals."""
    raw = span / max(count, 1)
    power = 10.0 ** math.floor(math.log10(raw))
    for m in (1.0, 2.0, 2.5, 5.0, 10.0):
        if m * power >= raw * (1 - 1e-9):
            return m * power
    return 10.0 * power


def _step_digits(step, kind):
    """Decimals that write every multiple of `step` exactly."""
    scaled = step * 100 if kind == "pct" else step
    for digits in range(0, 7):
        if abs(round(scaled, digits) - scaled) <= 1e-9 * max(abs(scaled), 1e-12):
            return digits
    return 6


def _y_scale(lo, hi, count):
    """Bounds a little beyond lo..hi (0 stays a bound when it is one), the tick step, and
    the ticks: the multiples of the step within the bounds."""
    if hi - lo <= 1e-12 * max(abs(lo), abs(hi), 1.0):
        pad = abs(hi) * 0.05 if hi != 0 else 0.01
        lo, hi = lo - pad, hi + pad
    step = _nice_step(hi - lo, count)
    pad = 0.04 * (hi - lo)
    lo = lo if lo == 0 else lo - pad
    hi = hi if hi == 0 else hi + pad
    first = math.ceil(lo / step - 1e-9)
    last = math.floor(hi / step + 1e-9)
    ticks = step * np.arange(first, last + 1)
    return lo, hi, step, ticks


def _x_ticks(dates, max_labels):
    """Positions and labels of the date axis: year starts, month starts, or single dates,
    whichever the span suits."""
    n = len(dates)
    if n == 0:
        return []
    if n == 1:
        return [(0, fmt_date(dates[0]))]
    years = dates.year.to_numpy()
    months = dates.month.to_numpy()
    span_years = (dates[-1] - dates[0]).days / 365.25
    if span_years >= 2:
        starts = np.flatnonzero(np.diff(years)) + 1
        for step in (1, 2, 3, 4, 5, 10, 20, 25, 50, 100, 200, 500, 1000):
            kept = [i for i in starts if years[i] % step == 0]
            if len(kept) <= max_labels:
                break
        return [(int(i), str(years[i])) for i in kept]
    index = years * 12 + months - 1
    starts = np.flatnonzero(np.diff(index)) + 1
    if len(starts) >= 2:
        for step in (1, 2, 3, 6, 12):
            kept = [i for i in starts if (months[i] - 1) % step == 0]
            if len(kept) <= max_labels:
                break
        if kept:
            return [(int(i), f"{years[i]:04d}-{months[i]:02d}") for i in kept]
    return [(0, fmt_date(dates[0])), (n - 1, fmt_date(dates[-1]))]


def _thin(x, y, columns):
    """Indices of the points to draw: per pixel column of each run of finite values, its
    first, lowest, highest and last point, in date order; and the start of each run."""
    finite = np.flatnonzero(np.isfinite(y))
    if finite.size == 0:
        return finite, finite
    # A run is a stretch of consecutive finite values; a NaN breaks the line.
    run = np.cumsum(np.r_[True, np.diff(finite) != 1])
    col = np.clip(np.floor(x[finite]).astype(np.int64), 0, columns)
    key = run * (columns + 2) + col
    starts = np.flatnonzero(np.r_[True, key[1:] != key[:-1]])
    ends = np.r_[starts[1:] - 1, key.size - 1]
    by_value = np.lexsort((y[finite], key))
    keep = np.unique(np.concatenate((starts, ends, by_value[starts], by_value[ends])))
    run_starts = np.flatnonzero(np.r_[True, np.diff(run[keep]) != 0])
    return finite[keep], run_starts


def _pairs(xs, ys):
    return " ".join(f"{a:.1f} {b:.1f}" for a, b in zip(xs.tolist(), ys.tolist()))


class _Chart:
    """A line chart over the backtest's dates, drawn as SVG."""

    def __init__(self, chart_id, caption, dates, kind, width=960, height=240, include_zero=False):
        self.id = chart_id
        self.caption = caption
        self.dates = dates
        self.kind = kind
        self.width = width
        self.height = height
        self.include_zero = include_zero
        self.series = []  # (label, values, color, area)
        self.left, self.right, self.top, self.bottom = 64, 14, 26, 26

    def add(self, label, values, color, area=False):
        self.series.append((label, np.asarray(values, dtype=float), color, area))
        return self

    def render(self, empty_note="no data to draw"):
        w, h = self.width, self.height
        pw, ph = w - self.left - self.right, h - self.top - self.bottom
        out = [
            f'<figure class="chart-box" id="{self.id}"><figcaption>{_e(self.caption)}</figcaption>',
            f'<svg class="chart" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {w} {h}" width="{w}" '
            f'height="{h}" role="img" aria-label="{_e(self.caption)}">',
            f'<rect x="{self.left}" y="{self.top}" width="{pw}" height="{ph}" class="plot"/>',
        ]
        finite = [v[np.isfinite(v)] for _, v, _, _ in self.series]
        finite = [v for v in finite if v.size]
        if not finite:
            out.append(f'<text x="{self.left + pw / 2:.1f}" y="{self.top + ph / 2:.1f}" class="note">'
                       f"{_e(empty_note)}</text></svg></figure>")
            return "".join(out)
        lo = min(float(v.min()) for v in finite)
        hi = max(float(v.max()) for v in finite)
        if self.include_zero or any(area for *_, area in self.series):
            lo, hi = min(lo, 0.0), max(hi, 0.0)
        lo, hi, step, ticks = _y_scale(lo, hi, max(3, ph // 32))

        def y_of(values):
            return self.top + ph - (values - lo) / (hi - lo) * ph

        n = len(self.dates)
        per_date = pw / (n - 1) if n > 1 else 0.0

        def x_of(positions):
            if n == 1:
                return np.full(len(positions), self.left + pw / 2)
            return self.left + positions * per_date

        digits = _step_digits(step, self.kind)
        grid, labels = [], []
        for tick in ticks:
            y = float(y_of(tick))
            cls = "zero" if abs(tick) < step * 1e-6 else "grid"
            grid.append(f'<line x1="{self.left}" x2="{self.left + pw}" y1="{y:.1f}" y2="{y:.1f}" class="{cls}"/>')
            text = _e(fmt(tick, self.kind, digits))
            labels.append(f'<text x="{self.left - 6}" y="{y + 4:.1f}" class="ylab">{text}</text>')
        for position, text in _x_ticks(self.dates, max(2, pw // 55)):
            x = float(x_of(np.array([position]))[0])
            grid.append(f'<line x1="{x:.1f}" x2="{x:.1f}" y1="{self.top}" y2="{self.top + ph}" class="vgrid"/>')
            labels.append(f'<text x="{x:.1f}" y="{self.top + ph + 16}" class="xlab">{_e(text)}</text>')
        out += grid

        positions = np.arange(n, dtype=float)
        base = float(y_of(min(max(0.0, lo), hi)))
        for label, values, color, area in self.series:
            xs_all = x_of(positions)
            keep, run_starts = _thin(xs_all - self.left, values, pw)
            if keep.size == 0:
                continue
            xs, ys = xs_all[keep], y_of(values[keep])
            bounds = list(run_starts) + [keep.size]
            line, fill, dots = [], [], []
            for a, b in zip(bounds[:-1], bounds[1:]):
                if b - a == 1:  # a value alone between gaps has no line to be part of
                    dots.append(f'<circle cx="{xs[a]:.1f}" cy="{ys[a]:.1f}" r="2.5" fill="{color}"/>')
                    continue
                pts = _pairs(xs[a:b], ys[a:b])
                line.append(f"M{pts}")
                if area:
                    fill.append(f"M{xs[a]:.1f} {base:.1f}L{pts}L{xs[b - 1]:.1f} {base:.1f}Z")
            if fill:
                out.append(f'<path d="{"".join(fill)}" fill="{color}" fill-opacity="0.22" stroke="none"/>')
            if line:
                out.append(f'<path d="{"".join(line)}" fill="none" stroke="{color}" class="line"/>')
            out += dots
        out += labels
        if len(self.series) > 1:
            x = self.left + 4
            for label, _, color, _ in self.series:
                out.append(f'<line x1="{x}" x2="{x + 18}" y1="13" y2="13" stroke="{color}" stroke-width="3"/>'
                           f'<text x="{x + 24}" y="17" class="legend">{_e(label)}</text>')
                x += 34 + 7 * len(label)
        out.append("</svg></figure>")
        return "".join(out)


def _diverging(value, scale):
    """Fill and text colour of a heat-map cell: green for gains, red for losses."""
    t = min(abs(value) / scale, 1.0) if scale > 0 else 0.0
    neutral = np.array([246, 246, 246])
    end = np.array([26, 150, 65]) if value >= 0 else np.array([215, 48, 39])
    rgb = np.rint(neutral + (end - neutral) * t).astype(int)
    return "#%02x%02x%02x" % tuple(rgb), ("light" if t > 0.6 else "dark")


def _heatmap(monthly, yearly):
    """Monthly returns as a year-by-month grid of coloured cells, with the year's total."""
    cell_w, cell_h, label_w, gap, top = 62, 22, 48, 10, 22
    years = sorted(set(monthly.index.year.tolist()) | set(yearly.index.year.tolist()))
    w = label_w + 12 * cell_w + gap + cell_w + 2
    h = top + cell_h * max(len(years), 1) + 2
    out = ['<figure class="chart-box" id="chart-monthly"><figcaption>Monthly returns</figcaption>',
           f'<svg class="chart" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {w} {h}" width="{w}" '
           f'height="{h}" role="img" aria-label="Monthly returns">']
    if not years:
        out.append(f'<text x="{w / 2:.0f}" y="{h / 2 + 8:.0f}" class="note">no months</text></svg></figure>')
        return "".join(out)
    for m, name in enumerate(_MONTHS):
        out.append(f'<text x="{label_w + m * cell_w + cell_w / 2:.0f}" y="15" class="hhead">{name}</text>')
    out.append(f'<text x="{label_w + 12 * cell_w + gap + cell_w / 2:.0f}" y="15" class="hhead">Year</text>')
    mvals = monthly.to_numpy(dtype=float)
    yvals = yearly.to_numpy(dtype=float)
    mscale = float(np.max(np.abs(mvals[np.isfinite(mvals)]), initial=0.0))
    yscale = float(np.max(np.abs(yvals[np.isfinite(yvals)]), initial=0.0))
    row_of = {year: r for r, year in enumerate(years)}

    def cell(x, y, value):
        if math.isfinite(value):
            fill, ink = _diverging(value, scale)
        else:
            fill, ink = "#e3e3e3", "dark"
        return (f'<rect x="{x}" y="{y}" width="{cell_w - 2}" height="{cell_h - 2}" fill="{fill}"/>'
                f'<text x="{x + (cell_w - 2) / 2:.0f}" y="{y + 15}" class="hcell {ink}">'
                f"{_e(fmt(value, 'pct', 1))}</text>")

    for year, r in row_of.items():
        out.append(f'<text x="{label_w - 8}" y="{top + r * cell_h + 15}" class="hrow">{year}</text>')
    scale = mscale
    for period, value in zip(monthly.index, mvals):
        out.append(cell(label_w + (period.month - 1) * cell_w, top + row_of[period.year] * cell_h, value))
    scale = yscale
    for period, value in zip(yearly.index, yvals):
        out.append(cell(label_w + 12 * cell_w + gap, top + row_of[period.year] * cell_h, value))
    out.append("</svg></figure>")
    return "".join(out)


# -- the page -----------------------------------------------------------------------------


def benchmark_yearly(benchmark, years):
    """The benchmark's return in each of `years` (a PeriodIndex): its last value in the
    year over its last value before the year (for its first year, its first value), as
    the strategy's yearly returns are measured; NaN where it has no value."""
    import pandas as pd

    values = benchmark.dropna()
    out = pd.Series(np.nan, index=years, dtype=float)
    if values.empty:
        return out
    ends = values.groupby(values.index.year).last()
    previous = ends.shift(1)
    previous.iloc[0] = values.iloc[0]
    with np.errstate(divide="ignore", invalid="ignore"):
        rets = ends / previous - 1
    rets = rets.where(np.isfinite(rets))
    for period in years:
        if period.year in rets.index:
            out[period] = rets[period.year]
    return out


def daily_correlation(returns, benchmark):
    """Correlation of the daily returns of the strategy and of the benchmark curve over
    the dates where both exist; NaN with fewer than 2 such dates or a constant one."""
    r = np.asarray(returns, dtype=float)
    b = np.asarray(benchmark, dtype=float)
    if r.size < 3:
        return math.nan
    with np.errstate(divide="ignore", invalid="ignore"):
        br = np.r_[np.nan, b[1:] / b[:-1] - 1]
    both = np.isfinite(r) & np.isfinite(br)
    if both.sum() < 2:
        return math.nan
    x, y = r[both], br[both]
    x, y = x - x.mean(), y - y.mean()
    denominator = math.sqrt(float((x * x).sum()) * float((y * y).sum()))
    if denominator == 0:
        return math.nan
    return float((x * y).sum()) / denominator


def canonical_strategy(strategy):
    """(as written, canonical form or None, why there is none or None) of a strategy as
    ``Backtest.strategy`` holds it."""
    import korva

    if not isinstance(strategy, (str, dict)):
        return str(strategy), None, f"a strategy is brindle source or a JSON tree, not {type(strategy).__name__}"
    if isinstance(strategy, dict):
        written = json.dumps(strategy, indent=2, ensure_ascii=False, default=str)
    else:
        written = strategy
    try:
        if isinstance(strategy, dict) or strategy.lstrip().startswith("{"):
            canonical = korva.format(strategy)
        else:
            canonical = korva.format(korva.parse(strategy))
    except (ValueError, TypeError, RecursionError) as error:
        return written, None, str(error)
    return written, canonical, None


class _Page:
    def __init__(self, bt, title):
        self.bt = bt
        self.title = title
        self.docs = _metric_docs()
        self.metrics = bt.metrics
        self.bootstrap = bt.bootstrap
        self.benchmark = bt.benchmark
        self.equity = bt.equity
        self.dates = self.equity.index

    def _kind(self, name):
        return self.docs[name][0] if name in self.docs else "num"

    def _meaning(self, name):
        return self.docs[name][1] if name in self.docs else ""

    def _value(self, name):
        return float(self.metrics[name]) if name in self.metrics.index else math.nan

    def render(self):
        import korva

        parts = [
            "<!DOCTYPE html>",
            '<html lang="en"><head><meta charset="utf-8">',
            f'<meta http-equiv="Content-Security-Policy" content="{CSP}">',
            '<meta name="viewport" content="width=device-width, initial-scale=1">',
            f'<meta name="generator" content="korva {_e(korva.__version__)}">',
            # Browsers ask for /favicon.ico unless told otherwise; the page loads nothing.
            '<link rel="icon" href="data:,">',
            f"<title>{_e(self.title)}</title>",
            f"<style>{_STYLE}</style></head><body><main>",
            self._header(),
            self._key_figures(),
            self._charts(),
            self._metric_tables(),
            self._returns(),
            self._trades(),
            self._strategy(),
            self._config(),
            f'<footer>Made by korva {_e(korva.__version__)}. This page is one self-contained file: it '
            "runs no scripts and loads nothing from elsewhere.</footer>",
            "</main></body></html>",
        ]
        return "\n".join(parts) + "\n"

    # -- sections ------------------------------------------------------------------------

    def _header(self):
        n = len(self.dates)
        if n:
            span = (f'<span id="period-start">{fmt_date(self.dates[0])}</span> to '
                    f'<span id="period-end">{fmt_date(self.dates[-1])}</span>, '
                    f'<span id="period-dates">{n:,}</span> {"date" if n == 1 else "dates"}')
        else:
            span = "no dates"
        trades = self.bt.trades
        open_count = int(trades["exit_date"].isna().sum())
        facts = [("Period", span),
                 ("Trades", f"{len(trades) - open_count:,} closed, {open_count:,} open")]
        if self.bt.price_key is not None:
            facts.append(("Priced at", f"<code>{_e(self.bt.price_key)}</code>"))
        key = self.bt.config.get("benchmark_key")
        if self.benchmark is not None:
            facts.append(("Benchmark", f"<code>{_e(key)}</code>" if key is not None else "yes"))
        rows = "".join(f"<div><dt>{name}</dt><dd>{value}</dd></div>" for name, value in facts)
        return f'<header><h1 id="title">{_e(self.title)}</h1><dl class="facts">{rows}</dl></header>'

    def _interval(self, name):
        """The bootstrap's 5th to 95th percentile of a metric, or None."""
        if self.bootstrap is None or name not in self.bootstrap.index:
            return None
        kind = self._kind(name)
        row = self.bootstrap.loc[name]
        return fmt(row["p05"], kind), fmt(row["p50"], kind), fmt(row["p95"], kind)

    def _key_figures(self):
        cards = []
        for name in _KEY_FIGURES:
            if name not in self.metrics.index:
                continue
            band = self._interval(name)
            note = ""
            if band is not None:
                note = (f'<div class="ci" data-ci="{name}">90% interval <span class="p05">{band[0]}</span> to '
                        f'<span class="p95">{band[2]}</span></div>')
            cards.append(f'<div class="card" data-metric="{name}"><div class="name">{_e(_label(name))}</div>'
                         f'<div class="value">{fmt(self._value(name), self._kind(name))}</div>{note}</div>')
        return f'<section id="summary" class="cards">{"".join(cards)}</section>'

    def _charts(self):
        bt = self.bt
        dates = self.dates
        growth = _Chart("chart-equity", "Cumulative return", dates, "pct", height=320)
        growth.add("strategy", self.equity.to_numpy(dtype=float) - 1, _COLORS["strategy"])
        if self.benchmark is not None:
            growth.add("benchmark", self.benchmark.to_numpy(dtype=float) - 1, _COLORS["benchmark"])
        under = _Chart("chart-drawdown", "Drawdown", dates, "pct", height=190)
        under.add("drawdown", bt.drawdown.to_numpy(dtype=float), _COLORS["drawdown"], area=True)
        rolling = bt.rolling
        need = "not enough dates: the rolling window is 252 dates"
        sharpe = _Chart("chart-rolling-sharpe", "Rolling Sharpe ratio (252 dates)", dates, "num",
                        width=470, height=210, include_zero=True)
        sharpe.add("Sharpe", rolling["sharpe"].to_numpy(dtype=float), _COLORS["sharpe"])
        vol = _Chart("chart-rolling-volatility", "Rolling volatility (252 dates, annualised)", dates, "pct",
                     width=470, height=210, include_zero=True)
        vol.add("volatility", rolling["volatility"].to_numpy(dtype=float), _COLORS["volatility"])
        exposure = _Chart("chart-exposure", "Gross exposure", dates, "pct", width=470, height=190)
        exposure.add("exposure", bt.exposure.to_numpy(dtype=float), _COLORS["exposure"], area=True)
        turnover = _Chart("chart-turnover", "Turnover", dates, "pct", width=470, height=190)
        turnover.add("turnover", bt.turnover.to_numpy(dtype=float), _COLORS["turnover"], area=True)
        return (
            '<section id="charts"><h2>Charts</h2>'
            + growth.render()
            + under.render()
            + '<div class="pair">' + sharpe.render(need) + vol.render(need) + "</div>"
            + '<div class="pair">' + exposure.render() + turnover.render() + "</div>"
            + _heatmap(bt.monthly_returns, bt.yearly_returns)
            + "</section>"
        )

    def _metric_row(self, name, value, kind, meaning, with_band):
        cells = f'<th scope="row" title="{_e(meaning)}">{_e(_label(name))}</th><td class="v">{fmt(value, kind)}</td>'
        if with_band:
            band = self._interval(name)
            cells += "".join(f'<td class="{c}">{t}</td>' for c, t in zip(("p05", "p50", "p95"), band or ("", "", "")))
        return f'<tr data-metric="{_e(name)}">{cells}</tr>'

    def _metric_tables(self):
        names = list(self.metrics.index)
        group = {}
        for name in names:
            in_benchmark = self.docs.get(name, ("", "", ""))[2] == "benchmark metrics"
            group[name] = "benchmark" if in_benchmark else ("risk" if name in _RISK else "trading")
        band = self.bootstrap is not None
        out = ['<section id="metrics"><h2>Metrics</h2>']
        head = "<tr><th>metric</th><th>value</th>"
        risk_head = head + ("<th>5%</th><th>median</th><th>95%</th>" if band else "") + "</tr>"
        rows = [self._metric_row(n, self._value(n), self._kind(n), self._meaning(n), band)
                for n in names if group[n] == "risk"]
        caption = "Return and risk"
        if band:
            b = self.bootstrap.attrs
            caption += (f'<span class="sub">bootstrap: {int(b.get("n_samples", 0)):,} resamples in blocks of '
                        f'{int(b.get("block_len", 0)):,} dates</span>')
        out.append(f'<table id="metrics-risk" class="num"><caption>{caption}</caption>'
                   f"<thead>{risk_head}</thead><tbody>{''.join(rows)}</tbody></table>")
        rows = [self._metric_row(n, self._value(n), self._kind(n), self._meaning(n), False)
                for n in names if group[n] == "trading"]
        out.append(f'<div class="pair"><table id="metrics-trading" class="num"><caption>Trading</caption>'
                   f"<thead>{head}</tr></thead><tbody>{''.join(rows)}</tbody></table>")
        if self.benchmark is not None:
            rows = [self._metric_row(n, self._value(n), self._kind(n), self._meaning(n), False)
                    for n in names if group[n] == "benchmark"]
            rho = daily_correlation(self.bt.returns.to_numpy(), self.benchmark.to_numpy())
            rows.append(self._metric_row("correlation", rho, "num", _CORRELATION_MEANING, False))
            key = self.bt.config.get("benchmark_key")
            against = f" (<code>{_e(key)}</code>)" if key is not None else ""
            out.append(f'<table id="metrics-benchmark" class="num"><caption>Against the benchmark{against}</caption>'
                       f"<thead>{head}</tr></thead><tbody>{''.join(rows)}</tbody></table>")
        out.append("</div></section>")
        return "".join(out)

    def _returns(self):
        bt = self.bt
        yearly = bt.yearly_returns
        bench = benchmark_yearly(self.benchmark, yearly.index) if self.benchmark is not None else None
        head = "<tr><th>year</th><th>strategy</th>"
        if bench is not None:
            head += "<th>benchmark</th><th>difference</th>"
        rows = []
        for period, value in yearly.items():
            cells = f'<th scope="row">{period.year}</th><td class="v">{fmt(value, "pct")}</td>'
            if bench is not None:
                b = bench[period]
                cells += f'<td class="b">{fmt(b, "pct")}</td><td class="d">{fmt(value - b, "pct")}</td>'
            rows.append(f'<tr data-year="{period.year}">{cells}</tr>')
        yearly_table = (f'<table id="yearly" class="num"><caption>Yearly returns</caption><thead>{head}</tr></thead>'
                        f"<tbody>{''.join(rows)}</tbody></table>")

        monthly = bt.monthly_returns
        by_year = {}
        for period, value in monthly.items():
            by_year.setdefault(period.year, {})[period.month] = value
        year_total = {p.year: v for p, v in yearly.items()}
        rows = []
        for year in sorted(set(by_year) | set(year_total)):
            months = by_year.get(year, {})
            cells = "".join(
                f'<td data-month="{m}">{fmt(months[m], "pct") if m in months else ""}</td>' for m in range(1, 13))
            total = fmt(year_total[year], "pct") if year in year_total else ""
            rows.append(f'<tr data-year="{year}"><th scope="row">{year}</th>{cells}<td class="total">{total}</td></tr>')
        head = "<tr><th>year</th>" + "".join(f"<th>{m}</th>" for m in _MONTHS) + "<th>year</th></tr>"
        monthly_table = (f'<table id="monthly" class="num wide"><caption>Monthly returns</caption><thead>{head}</thead>'
                         f"<tbody>{''.join(rows)}</tbody></table>")
        if not rows:
            monthly_table = '<p id="monthly">No months.</p>'
        return f'<section id="returns"><h2>Returns by period</h2>{yearly_table}{monthly_table}</section>'

    def _trade_table(self, table_id, caption, trades):
        if trades.empty:
            return f'<p id="{table_id}">{caption}: no trades.</p>'
        head = ("<tr><th>symbol</th><th>entry</th><th>exit</th><th>return</th><th>held (dates)</th>"
                "<th>MAE</th><th>MFE</th></tr>")
        rows = []
        for t in trades.itertuples(index=False):
            exit_text = "open" if fmt_date(t.exit_date) == DASH else fmt_date(t.exit_date)
            rows.append(
                f"<tr><td class=\"sym\">{_e(t.symbol)}</td><td>{fmt_date(t.entry_date)}</td><td>{exit_text}</td>"
                f"<td>{fmt(t.ret, 'pct')}</td><td>{fmt(t.period, 'int')}</td>"
                f"<td>{fmt(t.mae, 'pct')}</td><td>{fmt(t.mfe, 'pct')}</td></tr>")
        return (f'<table id="{table_id}" class="num trades"><caption>{caption}</caption><thead>{head}</thead>'
                f"<tbody>{''.join(rows)}</tbody></table>")

    def _trades(self):
        trades = self.bt.trades
        best = trades.nlargest(BEST_WORST, "ret")
        worst = trades.nsmallest(BEST_WORST, "ret")
        note = ("<p class=\"note\">By return, open trades included (measured to the last date, without costs). "
                "MAE and MFE are the worst and best excursions from the entry price while held.</p>")
        return (f'<section id="trades"><h2>Trades</h2>{note}'
                + self._trade_table("trades-best", f"Best {BEST_WORST}", best)
                + self._trade_table("trades-worst", f"Worst {BEST_WORST}", worst)
                + "</section>")

    def _strategy(self):
        strategy = self.bt.strategy
        if strategy is None:
            return ('<section id="strategy"><h2>Strategy</h2><p id="strategy-unknown">Not recorded: this backtest '
                    "does not say which strategy it ran.</p></section>")
        written, canonical, why = canonical_strategy(strategy)
        out = ['<section id="strategy"><h2>Strategy</h2><div class="pair">',
               f'<div><h3>As written</h3><pre id="strategy-written">{_e(written)}</pre></div>']
        if canonical is not None:
            out.append(f'<div><h3>Canonical form</h3><pre id="strategy-canonical">{_e(canonical)}</pre></div>')
        else:
            out.append(f'<div><h3>Canonical form</h3><p id="strategy-canonical-missing">Not available: '
                       f"{_e(why)}</p></div>")
        out.append("</div></section>")
        return "".join(out)

    def _config(self):
        config = self.bt.config
        if not config:
            return ('<section id="config"><h2>Configuration</h2><p id="config-defaults">defaults: no configuration '
                    "keys were given.</p></section>")
        rows = "".join(
            f'<tr><th scope="row"><code>{_e(key)}</code></th><td>{_e(_config_value(value))}</td></tr>'
            for key, value in config.items())
        return (f'<section id="config"><h2>Configuration</h2><table id="config-table"><thead><tr><th>key</th>'
                f"<th>value</th></tr></thead><tbody>{rows}</tbody></table></section>")


def _config_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value) if math.isfinite(value) else fmt(value)
    if isinstance(value, (str, int)):
        return str(value)
    if value is None:
        return DASH
    return json.dumps(value, ensure_ascii=False, default=str)


_STYLE = """
:root{color-scheme:light;--ink:#1d2127;--muted:#5f6670;--line:#e3e5e8;--soft:#f6f7f9}
*{box-sizing:border-box}
body{margin:0;background:#fff;color:var(--ink);font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif}
main{max-width:1000px;margin:0 auto;padding:24px 20px 40px}
h1{font-size:26px;margin:0 0 6px;overflow-wrap:anywhere}
h2{font-size:18px;margin:32px 0 10px;padding-bottom:4px;border-bottom:1px solid var(--line)}
h3{font-size:14px;margin:8px 0}
.facts{display:flex;flex-wrap:wrap;gap:6px 28px;margin:0;color:var(--muted)}
.facts div{display:flex;gap:6px}.facts dt{font-weight:600}.facts dd{margin:0}
code,pre{font-family:ui-monospace,"SFMono-Regular",Menlo,Consolas,monospace;font-size:12.5px}
pre{background:var(--soft);border:1px solid var(--line);padding:10px;overflow-x:auto;white-space:pre-wrap;overflow-wrap:anywhere;margin:0}
.cards{display:grid;grid-template-columns:repeat(auto-fit,minmax(150px,1fr));gap:10px;margin-top:18px}
.card{border:1px solid var(--line);border-radius:6px;padding:10px 12px;background:var(--soft)}
.card .name{color:var(--muted);font-size:12px}.card .value{font-size:22px;font-weight:600;font-variant-numeric:tabular-nums}
.card .ci{color:var(--muted);font-size:11.5px}
figure{margin:12px 0}figcaption{font-weight:600;margin-bottom:2px}
svg.chart{display:block;max-width:100%;height:auto;background:#fff}
svg .plot{fill:#fff;stroke:#c9ccd1}svg .grid{stroke:#eceef1}svg .vgrid{stroke:#f1f2f4}svg .zero{stroke:#8a8f98}
svg .line{stroke-width:1.6;stroke-linejoin:round;stroke-linecap:round}
svg text{font:11px system-ui,-apple-system,"Segoe UI",Roboto,Arial,sans-serif;fill:#4a5059}
svg .ylab{text-anchor:end}svg .xlab,svg .hhead,svg .hcell,svg .note{text-anchor:middle}svg .hrow{text-anchor:end}
svg .hcell.dark{fill:#222}svg .hcell.light{fill:#fff}svg .note{fill:#7a808a;font-size:13px}
.pair{display:grid;grid-template-columns:repeat(auto-fit,minmax(440px,1fr));gap:16px;align-items:start}
table{border-collapse:collapse;margin:8px 0;width:100%}
caption{text-align:left;font-weight:600;padding:4px 0}caption .sub{display:block;font-weight:400;color:var(--muted);font-size:12px}
th,td{padding:3px 8px;border-bottom:1px solid var(--line);text-align:left;white-space:nowrap}
thead th{color:var(--muted);font-weight:600;font-size:12px}
table.num td,table.num thead th:not(:first-child){text-align:right;font-variant-numeric:tabular-nums}
table.wide{font-size:12px}table.wide th,table.wide td{padding:2px 5px}
td.sym{text-align:left!important;max-width:140px;overflow:hidden;text-overflow:ellipsis}
th[title]{cursor:help}
p.note{color:var(--muted);font-size:12px;margin:4px 0}
#yearly,#metrics-risk{max-width:640px}
footer{margin-top:36px;color:var(--muted);font-size:12px}
"""
