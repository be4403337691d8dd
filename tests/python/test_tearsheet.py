"""Backtest.to_html: the tear sheet's numbers against the backtest's own values and
independent recomputations, what it shows when parts are missing, escaping, the output
path, and the command line's --html."""

import html.parser
import json
import math
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import korva
from korva import _tearsheet

DASH = "\u2013"

# -- a small DOM, to read the page as a browser would -------------------------------------

VOID = {"meta", "link", "br", "hr", "img", "input", "col", "area", "base", "wbr", "source", "track", "embed", "param"}
# SVG shapes are written self-closed ("<rect .../>").
SELF_CLOSED = {"rect", "line", "path", "circle", "polyline"}


class Node:
    def __init__(self, tag, attrs, parent=None):
        self.tag, self.attrs, self.parent, self.children = tag, dict(attrs), parent, []

    def text(self):
        return "".join(c if isinstance(c, str) else c.text() for c in self.children)

    def walk(self):
        for child in self.children:
            if isinstance(child, Node):
                yield child
                yield from child.walk()

    def find_all(self, tag=None, **attrs):
        return [n for n in self.walk() if (tag is None or n.tag == tag)
                and all(n.attrs.get(k.rstrip("_")) == v for k, v in attrs.items())]

    def by_id(self, ident):
        found = [n for n in self.walk() if n.attrs.get("id") == ident]
        assert len(found) <= 1, f"id {ident!r} used {len(found)} times"
        return found[0] if found else None

    def rows(self):
        """Table cells as lists of texts, one list per body row."""
        body = self.find_all("tbody")
        rows = body[0].find_all("tr") if body else []
        return [[c.text() for c in r.children if isinstance(c, Node) and c.tag in ("td", "th")] for r in rows]


class _Builder(html.parser.HTMLParser):
    """Builds the tree and insists on well-formed markup: every element closed, in order."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Node("#document", {})
        self.current = self.root

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.current)
        self.current.children.append(node)
        if tag not in VOID:
            self.current = node

    def handle_startendtag(self, tag, attrs):
        assert tag in VOID or tag in SELF_CLOSED, f"<{tag}/> self-closed"
        self.current.children.append(Node(tag, attrs, self.current))

    def handle_endtag(self, tag):
        assert tag not in VOID, f"</{tag}>"
        assert self.current.tag == tag, f"</{tag}> closes <{self.current.tag}>"
        self.current = self.current.parent

    def handle_data(self, data):
        self.current.children.append(data)


def parse_page(text):
    builder = _Builder()
    builder.feed(text)
    builder.close()
    assert builder.current is builder.root, f"<{builder.current.tag}> never closed"
    return builder.root


def visible_text(root):
    """What a reader can see: text outside <style>, and the charts' labels. (Tooltips are
    the metrics' documentation, whose prose may say "none".)"""
    parts = []

    def visit(node):
        if node.tag == "style":
            return
        if "aria-label" in node.attrs:
            parts.append(node.attrs["aria-label"])
        for child in node.children:
            if isinstance(child, str):
                parts.append(child)
            else:
                visit(child)

    visit(root)
    return "\n".join(parts)


def assert_clean(root):
    """No number written as nan, None or inf anywhere a reader looks."""
    text = visible_text(root)
    for word in ("nan", "none", "inf", "null", "nat", "undefined"):
        found = re.findall(rf".{{0,30}}\b{word}\b.{{0,30}}", text, re.IGNORECASE)
        assert not found, (word, found)


# -- formatting, independently of the module -------------------------------------------------


def kind_of(name):
    unit = korva.report_fields().loc[f"metrics.{name}", "unit"]
    return "pct" if "fraction" in unit else {"count": "int", "dates": "dates"}.get(unit, "num")


def expect(value, kind):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return DASH
    text = {
        "pct": f"{value:,.2%}",
        "int": f"{value:,.0f}",
        "dates": f"{value:,.0f}" if float(value).is_integer() else f"{value:,.1f}",
        "num": f"{value:,.3f}",
    }[kind]
    return text[1:] if re.fullmatch(r"-[0.,]+%?", text) else text


def number(text):
    """A shown percentage or number as a float."""
    return float(text.replace(",", "").rstrip("%")) / (100 if text.endswith("%") else 1)


@pytest.mark.parametrize("value,kind,digits,shown", [
    (0.123456, "pct", None, "12.35%"),
    (5.302711, "pct", None, "530.27%"),
    (123.456, "pct", None, "12,345.60%"),
    (-0.20387, "pct", None, "-20.39%"),
    (-0.00004, "pct", None, "0.00%"),     # rounds to zero: no minus sign
    (-0.0, "num", None, "0.000"),
    (0.25, "pct", 0, "25%"),
    (1.125654, "num", None, "1.126"),
    (12345.6789, "num", None, "12,345.679"),
    (943.0, "int", None, "943"),
    (18748.0, "int", None, "18,748"),
    (69.11, "dates", None, "69.1"),
    (255.0, "dates", None, "255"),
    (float("nan"), "pct", None, DASH),
    (np.float64("nan"), "num", None, DASH),
    (None, "num", None, DASH),
    ("text", "num", None, DASH),
    (float("inf"), "num", None, "\u221e"),
    (float("-inf"), "pct", None, "-\u221e"),
])
def test_one_formatter_for_every_number(value, kind, digits, shown):
    assert _tearsheet.fmt(value, kind, digits) == shown


@pytest.mark.parametrize("value,shown", [
    (pd.Timestamp("2024-03-05"), "2024-03-05"),
    (pd.Timestamp("1999-12-31 15:30"), "1999-12-31"),
    (pd.NaT, DASH),
    (None, DASH),
])
def test_dates_are_dates(value, shown):
    assert _tearsheet.fmt_date(value) == shown


# -- backtests ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def demo_market():
    return korva.demo.market(years=3, symbols=80, seed=3)


@pytest.fixture(scope="module")
def demo_bt(demo_market):
    return demo_market.backtest(korva.demo.STRATEGY, dict(korva.demo.CONFIG, bootstrap_samples=200))


@pytest.fixture(scope="module")
def demo_page(demo_bt):
    return parse_page(demo_bt.to_html())


@pytest.fixture(scope="module")
def close_only(demo_market):
    """The demo's closes alone: no benchmark, no high and low (so no MAE and MFE)."""
    return korva.Market({"close": demo_market["close"]})


@pytest.fixture(scope="module")
def plain_bt(close_only):
    return close_only.backtest('rebalance(normalize_row(is_largest(pct_change(close, 20), 10)), freq="ME")')


def one_symbol_market(n_dates, symbol="AAA"):
    dates = pd.bdate_range("2024-01-02", periods=n_dates)
    close = pd.DataFrame({symbol: 100.0 + np.arange(n_dates, dtype=float)}, index=dates)
    return korva.Market({"close": close})


def metric_cells(page):
    """{metric: [cell texts]} of the metric tables."""
    out = {}
    for table_id in ("metrics-risk", "metrics-trading", "metrics-benchmark"):
        table = page.by_id(table_id)
        if table is None:
            continue
        for row in table.find_all("tr"):
            name = row.attrs.get("data-metric")
            if name is not None:
                assert name not in out, f"{name} shown twice"
                out[name] = [c.text() for c in row.children if isinstance(c, Node) and c.tag == "td"]
    return out


# -- the numbers ---------------------------------------------------------------------------


def test_every_metric_is_shown_as_the_backtest_has_it(demo_bt, demo_page):
    cells = metric_cells(demo_page)
    metrics = demo_bt.metrics
    assert set(metrics.index) | {"correlation"} == set(cells)
    for name, value in metrics.items():
        assert cells[name][0] == expect(float(value), kind_of(name)), name
    # A few against the equity curve itself.
    equity = demo_bt.equity
    assert cells["total_return"][0] == expect(equity.iloc[-1] / equity.iloc[0] - 1, "pct")
    assert cells["max_drawdown"][0] == expect((equity / equity.cummax() - 1).min(), "pct")
    closed = demo_bt.trades.dropna(subset=["exit_date"])
    assert cells["num_trades"][0] == f"{len(closed):,}"


def test_key_figures(demo_bt, demo_page):
    cards = {c.attrs["data-metric"]: c for c in demo_page.find_all("div", class_="card")}
    assert list(cards) == ["total_return", "cagr", "sharpe", "max_drawdown", "ann_volatility", "benchmark_return"]
    for name, card in cards.items():
        shown = card.find_all("div", class_="value")[0].text()
        assert shown == expect(float(demo_bt.metrics[name]), kind_of(name))


def test_correlation_with_the_benchmark(demo_bt, demo_page):
    strategy = demo_bt.returns
    bench = demo_bt.benchmark.pct_change(fill_method=None)
    expected = strategy.corr(bench)
    assert -1 < expected < 1
    assert metric_cells(demo_page)["correlation"][0] == expect(expected, "num")


def test_bootstrap_intervals_when_the_bootstrap_ran(demo_bt, demo_page):
    boot = demo_bt.bootstrap
    assert boot is not None
    cells = metric_cells(demo_page)
    for name in ("sharpe", "cagr", "max_drawdown"):
        assert cells[name][1:] == [expect(float(boot.loc[name, p]), kind_of(name)) for p in ("p05", "p50", "p95")]
        band = demo_page.find_all("div", class_="ci", **{"data-ci": name})
        assert len(band) == 1
        assert band[0].find_all("span", class_="p05")[0].text() == expect(float(boot.loc[name, "p05"]), kind_of(name))
        assert band[0].find_all("span", class_="p95")[0].text() == expect(float(boot.loc[name, "p95"]), kind_of(name))
    assert cells["sortino"][1:] == ["", "", ""]
    caption = demo_page.by_id("metrics-risk").find_all("caption")[0].text()
    assert f"{boot.attrs['n_samples']:,} resamples in blocks of {boot.attrs['block_len']:,} dates" in caption


def test_no_intervals_without_the_bootstrap(demo_market):
    bt = demo_market.backtest(korva.demo.STRATEGY, korva.demo.CONFIG)
    assert bt.bootstrap is None
    page = parse_page(bt.to_html())
    assert all(len(c) == 1 for c in metric_cells(page).values())
    assert not page.find_all("div", class_="ci")
    assert "bootstrap" not in visible_text(page).lower()


def test_yearly_returns_against_the_equity_curve(demo_bt, demo_page):
    equity = demo_bt.equity
    ends = equity.groupby(equity.index.year).last()
    starts = ends.shift(1)
    starts.iloc[0] = equity.iloc[0]
    recomputed = ends / starts - 1

    bench = demo_bt.benchmark.dropna()
    bench_ends = bench.groupby(bench.index.year).last()
    bench_starts = bench_ends.shift(1)
    bench_starts.iloc[0] = bench.iloc[0]
    bench_yearly = bench_ends / bench_starts - 1

    rows = demo_page.by_id("yearly").rows()
    assert [int(r[0]) for r in rows] == list(recomputed.index)
    for (year, shown, shown_bench, shown_diff), (_, own) in zip(rows, demo_bt.yearly_returns.items()):
        assert shown == expect(float(own), "pct")
        assert number(shown) == pytest.approx(recomputed[int(year)], abs=0.00005)
        assert shown_bench == expect(float(bench_yearly[int(year)]), "pct")
        assert shown_diff == expect(float(own) - float(bench_yearly[int(year)]), "pct")


def test_monthly_returns_against_the_equity_curve(demo_bt, demo_page):
    equity = demo_bt.equity
    ends = equity.groupby([equity.index.year, equity.index.month]).last()
    starts = ends.shift(1)
    starts.iloc[0] = equity.iloc[0]
    recomputed = ends / starts - 1
    yearly = {p.year: v for p, v in demo_bt.yearly_returns.items()}
    rows = demo_page.by_id("monthly").rows()
    assert len(rows) == len(yearly)
    seen = 0
    for row in rows:
        year = int(row[0])
        for month in range(1, 13):
            shown = row[month]
            if (year, month) in recomputed.index:
                assert number(shown) == pytest.approx(recomputed[(year, month)], abs=0.00005), (year, month)
                seen += 1
            else:
                assert shown == "", (year, month)  # outside the backtest
        assert row[13] == expect(float(yearly[year]), "pct")
    assert seen == len(recomputed) == len(demo_bt.monthly_returns)


def trade_rows(trades):
    return [[t.symbol, t.entry_date.strftime("%Y-%m-%d"),
             "open" if pd.isna(t.exit_date) else t.exit_date.strftime("%Y-%m-%d"),
             expect(t.ret, "pct"), f"{t.period:,}", expect(t.mae, "pct"), expect(t.mfe, "pct")]
            for t in trades.itertuples()]


@pytest.mark.parametrize("fixture", ["demo_bt", "plain_bt"])
def test_best_and_worst_trades(request, fixture):
    bt = request.getfixturevalue(fixture)
    trades = bt.trades
    assert len(trades) > 20
    page = parse_page(bt.to_html())
    assert page.by_id("trades-best").rows() == trade_rows(trades.nlargest(10, "ret"))
    assert page.by_id("trades-worst").rows() == trade_rows(trades.nsmallest(10, "ret"))


def test_open_trades_and_missing_excursions_are_written_plainly(demo_bt, plain_bt, demo_page):
    # The demo's best trades include open ones; without high and low prices MAE and MFE are undefined.
    best = demo_bt.trades.nlargest(10, "ret")
    if best["exit_date"].isna().any():
        assert "open" in [r[2] for r in demo_page.by_id("trades-best").rows()]
    rows = parse_page(plain_bt.to_html()).by_id("trades-best").rows()
    assert plain_bt.trades["mae"].isna().all()
    assert all(r[5] == DASH and r[6] == DASH for r in rows)


def test_period_and_facts(demo_bt, demo_page):
    dates = demo_bt.equity.index
    assert demo_page.by_id("period-start").text() == dates[0].strftime("%Y-%m-%d")
    assert demo_page.by_id("period-end").text() == dates[-1].strftime("%Y-%m-%d")
    assert demo_page.by_id("period-dates").text() == f"{len(dates):,}"
    header = demo_page.find_all("header")[0].text()
    trades = demo_bt.trades
    n_open = int(trades["exit_date"].isna().sum())
    assert f"{len(trades) - n_open:,} closed, {n_open:,} open" in header
    assert "index" in header and "close" in header


# -- strategy and configuration ----------------------------------------------------------


def test_strategy_as_written_and_canonical(demo_bt, demo_page):
    assert demo_page.by_id("strategy-written").text() == korva.demo.STRATEGY
    assert demo_page.by_id("strategy-canonical").text() == korva.format(korva.parse(korva.demo.STRATEGY))


@pytest.mark.parametrize("form", ["dict", "json"])
def test_strategy_given_as_a_tree(close_only, form):
    tree = korva.parse("rebalance(normalize_row(close > sma(close, 20)), freq=\"ME\")")
    given = tree if form == "dict" else json.dumps(tree)
    page = parse_page(close_only.backtest(given).to_html())
    written = page.by_id("strategy-written").text()
    assert json.loads(written) == tree
    assert page.by_id("strategy-canonical").text() == korva.format(tree)


def test_unknown_or_unreadable_strategy(demo_bt):
    unknown = parse_page(korva.Backtest._wrap(demo_bt._data).to_html())
    assert unknown.by_id("strategy-unknown") is not None
    assert unknown.by_id("strategy-written") is None and unknown.by_id("strategy-canonical") is None
    assert_clean(unknown)
    broken = parse_page(korva.Backtest._wrap(demo_bt._data, spec="sma(close,").to_html())
    assert broken.by_id("strategy-written").text() == "sma(close,"
    assert broken.by_id("strategy-canonical") is None
    assert "Not available" in broken.by_id("strategy-canonical-missing").text()


def test_configuration_table(demo_bt, demo_page, plain_bt):
    rows = demo_page.by_id("config-table").rows()
    assert rows == [[k, str(v)] for k, v in demo_bt.config.items()]
    assert [r[0] for r in rows] == ["fee_ratio", "slippage_ratio", "benchmark_key", "bootstrap_samples"]
    plain = parse_page(plain_bt.to_html())
    assert plain.by_id("config-table") is None
    assert plain.by_id("config-defaults").text().startswith("defaults")


# -- what is missing -------------------------------------------------------------------------


def test_without_benchmark(plain_bt):
    assert plain_bt.benchmark is None
    page = parse_page(plain_bt.to_html())
    assert page.by_id("metrics-benchmark") is None
    assert [c.attrs["data-metric"] for c in page.find_all("div", class_="card")] == [
        "total_return", "cagr", "sharpe", "max_drawdown", "ann_volatility"]
    assert [len(r) for r in page.by_id("yearly").rows()] == [2] * len(plain_bt.yearly_returns)
    equity_chart = page.by_id("chart-equity")
    assert len(equity_chart.find_all("path")) == 1
    assert "benchmark" not in visible_text(page).lower()
    assert_clean(page)


def test_without_trades(close_only):
    bt = close_only.backtest("close * 0")
    assert len(bt.trades) == 0
    page = parse_page(bt.to_html())
    assert page.by_id("trades-best").text() == "Best 10: no trades."
    assert page.by_id("trades-worst").text() == "Worst 10: no trades."
    cells = metric_cells(page)
    for name in ("win_rate", "profit_factor", "expectancy", "best_trade", "worst_trade"):
        assert cells[name] == [DASH], name
    assert cells["num_trades"] == ["0"]
    assert_clean(page)


def test_single_date():
    bt = one_symbol_market(1).backtest("close / close")
    page = parse_page(bt.to_html())
    assert page.by_id("period-start").text() == page.by_id("period-end").text() == "2024-01-02"
    assert "1 date" in page.find_all("header")[0].text()
    cells = metric_cells(page)
    for name in ("cagr", "sharpe", "ann_volatility"):
        assert cells[name] == [DASH], name
    for chart in ("chart-rolling-sharpe", "chart-rolling-volatility"):
        assert "not enough dates" in page.by_id(chart).text()
    # The one value has no line to be part of: it is a dot.
    for chart in ("chart-equity", "chart-drawdown", "chart-exposure"):
        assert len(page.by_id(chart).find_all("circle")) == 1, chart
    assert_clean(page)


@pytest.mark.parametrize("fixture", ["demo_bt", "plain_bt"])
def test_pages_are_clean(request, fixture):
    assert_clean(parse_page(request.getfixturevalue(fixture).to_html()))


# -- the charts ------------------------------------------------------------------------------

CHARTS = ["chart-equity", "chart-drawdown", "chart-rolling-sharpe", "chart-rolling-volatility",
          "chart-exposure", "chart-turnover", "chart-monthly"]


def test_charts_and_their_axes(demo_bt, demo_page):
    svgs = demo_page.find_all("svg")
    assert len(svgs) == len(CHARTS)
    for ident in CHARTS:
        figure = demo_page.by_id(ident)
        assert figure is not None and len(figure.find_all("svg", class_="chart")) == 1, ident
    years = sorted(set(demo_bt.equity.index.year))
    for ident in CHARTS[:-1]:
        figure = demo_page.by_id(ident)
        x_labels = [t.text() for t in figure.find_all("text", class_="xlab")]
        assert x_labels == [str(y) for y in years[1:]], ident
        y_labels = [t.text() for t in figure.find_all("text", class_="ylab")]
        assert len(y_labels) >= 2
        if ident != "chart-rolling-sharpe":
            assert all(re.fullmatch(r"-?[\d,.]+%", t) for t in y_labels), (ident, y_labels)
    heat = demo_page.by_id("chart-monthly")
    cells = [t.text() for t in heat.find_all("text") if "hcell" in t.attrs.get("class", "")]
    assert len(cells) == len(demo_bt.monthly_returns) + len(demo_bt.yearly_returns)


def path_points(d):
    """The (x, y) points of each subpath of an SVG path written as M x y x y ... ."""
    runs = []
    for part in re.findall(r"M([^M]*)", d):
        nums = [float(v) for v in re.findall(r"-?\d+(?:\.\d+)?", part)]
        runs.append(np.array(nums).reshape(-1, 2))
    return runs


def test_equity_line_spans_the_equity_range(demo_bt, demo_page):
    """The drawn line keeps the extremes: its highest point is the equity's maximum and its
    lowest the minimum, as the axis maps them."""
    figure = demo_page.by_id("chart-equity")
    line = [p for p in figure.find_all("path") if p.attrs.get("stroke") == _tearsheet._COLORS["strategy"]][0]
    points = np.concatenate(path_points(line.attrs["d"]))
    ticks = [(float(t.attrs["y"]) - 4, number(t.text())) for t in figure.find_all("text", class_="ylab")]
    (y0, v0), (y1, v1) = ticks[0], ticks[-1]
    to_value = lambda y: v0 + (y - y0) * (v1 - v0) / (y1 - y0)  # noqa: E731
    growth = demo_bt.equity - 1
    tolerance = 0.11 * abs(v1 - v0) / abs(y1 - y0)  # a pixel coordinate is written to 0.1
    assert to_value(points[:, 1].min()) == pytest.approx(growth.max(), abs=tolerance)
    assert to_value(points[:, 1].max()) == pytest.approx(growth.min(), abs=tolerance)
    width = float(figure.find_all("rect", class_="plot")[0].attrs["width"])
    assert len(points) <= min(len(growth), 4 * (width + 1))


@pytest.mark.parametrize("seed", range(4))
def test_thinning_keeps_each_pixel_column(seed):
    rng = np.random.default_rng(seed)
    n, columns = 5000, 300
    y = np.cumsum(rng.standard_normal(n))
    y[rng.random(n) < 0.01] = np.nan
    y[1000:1400] = np.nan
    x = np.arange(n) * (columns / (n - 1))
    keep, run_starts = _tearsheet._thin(x, y, columns)
    assert len(keep) <= 4 * (columns + 1) * (len(run_starts))
    assert np.all(np.diff(keep) > 0)
    assert np.isfinite(y[keep]).all()
    # Every run of finite values starts a subpath; a subpath never jumps over a NaN.
    finite = np.isfinite(y)
    for a, b in zip(run_starts, list(run_starts[1:]) + [len(keep)]):
        assert finite[keep[a]:keep[b - 1] + 1].all()
    col = np.floor(x).astype(int)
    frame = pd.DataFrame({"col": col, "y": y, "run": np.cumsum(~finite)})[finite]
    full = frame.groupby(["run", "col"])["y"].agg(["min", "max", "first", "last"])
    kept = frame.loc[keep].groupby(["run", "col"])["y"].agg(["min", "max", "first", "last"])
    pd.testing.assert_frame_equal(kept, full)


# -- escaping --------------------------------------------------------------------------------

ALLOWED_TAGS = {"html", "head", "meta", "link", "title", "style", "body", "main", "header", "footer", "section",
                "h1", "h2", "h3", "dl", "dt", "dd", "div", "span", "p", "pre", "code", "figure", "figcaption",
                "svg", "rect", "line", "path", "circle", "text", "table", "caption", "thead", "tbody", "tr", "th", "td"}


@pytest.fixture(scope="module")
def hostile_bt():
    """Symbols, a strategy and a benchmark name that look like markup."""
    dates = pd.bdate_range("2023-01-02", periods=300)
    rng = np.random.default_rng(0)
    symbols = ['<img src=x onerror="window.__pwned=1">', "O'Neil & \"Sons\"", "</td></tr><script>x()</script>"]
    close = pd.DataFrame(100 * np.exp(np.cumsum(rng.normal(0, 0.02, (300, 3)), axis=0)), index=dates, columns=symbols)
    bench = pd.DataFrame({"<b>idx</b>": close.mean(axis=1)})
    market = korva.Market({"close": close, "<b>idx</b>": bench})
    strategy = ("# </pre><script>window.__pwned = 2</script> & <!-- -->\n"
                'rebalance(normalize_row(is_largest(pct_change(close, 5), 1)), freq="W")')
    return market.backtest(strategy, {"benchmark_key": "<b>idx</b>", "fee_ratio": 0.001})


@pytest.mark.parametrize("title", [
    "<script>alert(1)</script>",
    '"quotes" & ampersands',
    "</title><h1>fake</h1>",
    "Ström & Co. \u20ac \u2013 backtest",
])
def test_title_is_text(demo_bt, title):
    text = demo_bt.to_html(title=title)
    page = parse_page(text)
    assert page.find_all("title")[0].text() == title
    assert page.by_id("title").text() == title
    assert len(page.find_all("h1")) == 1
    assert not page.find_all("script")
    if "<" in title:
        assert title not in text


def test_markup_in_the_inputs_is_text(hostile_bt):
    text = hostile_bt.to_html(title="<script>window.__pwned=3</script>")
    page = parse_page(text)
    tags = {n.tag for n in page.walk()}
    assert tags <= ALLOWED_TAGS, tags - ALLOWED_TAGS
    assert not [k for n in page.walk() for k in n.attrs if k.startswith("on")]
    assert page.by_id("strategy-written").text() == hostile_bt.strategy
    symbols = {r[0] for r in page.by_id("trades-best").rows() + page.by_id("trades-worst").rows()}
    assert symbols <= set(hostile_bt.trades["symbol"]) and len(symbols) >= 2
    assert ["benchmark_key", "<b>idx</b>"] in page.by_id("config-table").rows()
    for raw in [hostile_bt.strategy, "<script>window.__pwned=3</script>", "<b>idx</b>", *hostile_bt.trades["symbol"]]:
        assert raw not in text


def test_self_contained_with_a_content_security_policy(demo_page):
    metas = demo_page.find_all("meta")
    policy = [m.attrs["content"] for m in metas if m.attrs.get("http-equiv") == "Content-Security-Policy"]
    assert policy == ["default-src 'none'; style-src 'unsafe-inline'; img-src data:"]
    assert metas[0].attrs == {"charset": "utf-8"}
    assert not demo_page.find_all("script")
    for node in demo_page.walk():
        for key in ("src", "href", "xlink:href", "action", "srcset"):
            if key in node.attrs:
                assert node.attrs[key].startswith("data:"), (node.tag, key, node.attrs[key])
    style = "".join(s.text() for s in demo_page.find_all("style"))
    assert "url(" not in style and "@import" not in style and "@font-face" not in style


# -- the output path -------------------------------------------------------------------------


class NoWork:
    """A stand-in backtest that fails the test as soon as anything reads it."""

    def __getattr__(self, name):
        raise AssertionError(f"work began: read {name}")


def read_only_folder(tmp_path):
    folder = tmp_path / "locked"
    folder.mkdir()
    folder.chmod(0o500)
    if os.access(folder, os.W_OK):
        # root writes anywhere on a writable file system: use a read-only one instead.
        for candidate in ("/proc/sys", "/sys/fs"):
            if os.path.isdir(candidate) and not os.access(candidate, os.W_OK):
                return pathlib.Path(candidate)
        pytest.skip("no folder this user cannot write to (root, no read-only file system)")
    return folder


@pytest.mark.parametrize("make,error", [
    (lambda tmp: tmp / "missing" / "page.html", FileNotFoundError),
    (lambda tmp: tmp / "missing" / "deeper" / "page.html", FileNotFoundError),
    (lambda tmp: tmp, IsADirectoryError),
    (lambda tmp: str(tmp), IsADirectoryError),
    (lambda tmp: (tmp / "file.txt").write_text("x") and tmp / "file.txt" / "page.html", NotADirectoryError),
    (lambda tmp: read_only_folder(tmp) / "page.html", PermissionError),
    (lambda tmp: str(tmp / "pa\0ge.html"), ValueError),
])
def test_unwritable_paths_are_refused_before_any_work(tmp_path, make, error):
    path = make(tmp_path)
    with pytest.raises(error) as raised:
        _tearsheet.to_html(NoWork(), path)
    assert str(path) in str(raised.value) or repr(str(path)) in str(raised.value)
    assert not (tmp_path / "page.html").exists() and not (tmp_path / "missing").exists()


def test_read_only_file_is_refused(tmp_path, demo_bt):
    target = tmp_path / "page.html"
    target.write_text("before")
    target.chmod(0o444)
    if os.access(target, os.W_OK):
        # root writes to any file on a writable file system: use one on a read-only one.
        target = pathlib.Path("/proc/sys/kernel/ostype")
        if not target.is_file() or os.access(target, os.W_OK):
            pytest.skip("no file this user cannot write to (root, no read-only file system)")
    before = target.read_text()
    with pytest.raises(PermissionError, match=re.escape(str(target))):
        demo_bt.to_html(target)
    assert target.read_text() == before


@pytest.mark.parametrize("kwargs,words", [
    ({"title": 3}, "'title' must be a str or None, not int"),
    ({"title": b"bytes"}, "'title' must be a str or None, not bytes"),
    ({"path": 3}, "'path' must be a str, a path or None, not int"),
    ({"path": b"page.html"}, "'path' must be a str, a path or None, not bytes"),
])
def test_wrong_argument_types(kwargs, words):
    with pytest.raises(TypeError, match=re.escape(words)):
        _tearsheet.to_html(NoWork(), **kwargs)


def test_text_or_file(tmp_path, demo_bt):
    text = demo_bt.to_html(title="Ström \u20ac")
    assert isinstance(text, str) and text.startswith("<!DOCTYPE html>")
    for given in (tmp_path / "a.html", str(tmp_path / "b.html")):
        written = demo_bt.to_html(given, title="Ström \u20ac")
        assert isinstance(written, pathlib.Path) and written == pathlib.Path(given)
        assert written.read_bytes() == text.encode("utf-8")
    # An existing file is replaced.
    again = demo_bt.to_html(tmp_path / "a.html")
    assert again.read_text(encoding="utf-8") == demo_bt.to_html()


def test_default_title(demo_page):
    assert demo_page.find_all("title")[0].text() == "korva backtest"
    assert demo_page.by_id("title").text() == "korva backtest"


# -- the command line ------------------------------------------------------------------------


def test_demo_command_writes_a_tear_sheet(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "korva", "demo", "--years", "2", "--symbols", "60", "--html", "out.html"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    page = parse_page((tmp_path / "out.html").read_text(encoding="utf-8"))
    assert page.by_id("title").text() == "korva backtest"
    assert page.by_id("strategy-written").text() == korva.demo.STRATEGY
    assert page.by_id("config-table").rows() == [[k, str(v)] for k, v in korva.demo.CONFIG.items()]
    assert page.by_id("metrics-benchmark") is not None
    assert page.by_id("period-dates").text() == "504"
    for ident in CHARTS:
        assert page.by_id(ident) is not None
    # The page tells the same total return as the command's table.
    total = re.search(r"total return\s+(\S+)", done.stdout).group(1)
    assert metric_cells(page)["total_return"] == [total]
