"""korva.Backtest: one backtest's results as pandas objects."""

import html
import math
import threading

# Headline metrics shown by repr, and how each is written.
_HEADLINE = (
    ("total_return", "pct"),
    ("cagr", "pct"),
    ("ann_volatility", "pct"),
    ("sharpe", "num"),
    ("sortino", "num"),
    ("max_drawdown", "pct"),
    ("calmar", "num"),
    ("win_rate", "pct"),
    ("num_trades", "int"),
    ("avg_exposure", "num"),
    ("benchmark_return", "pct"),
    ("alpha", "num"),
    ("beta", "num"),
    ("information_ratio", "num"),
)


def _fmt(value, kind):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "-"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if kind == "pct":
        return f"{value:.2%}"
    if kind == "int":
        return f"{value:,.0f}"
    return f"{value:.3f}"


class Backtest:
    """The results of ``Market.backtest``: daily series, period returns, trades and metrics.

    Every result is a pandas object built on first use; daily series have a DatetimeIndex
    named "date". ``to_dict()`` gives the report exactly as ``korva.run_backtest`` returns
    it for the same inputs.
    """

    __slots__ = ("_data", "_cache", "_lock", "_inputs")

    @classmethod
    def _wrap(cls, data, spec=None, config=None, price_key=None):
        bt = cls.__new__(cls)
        object.__setattr__(bt, "_data", data)
        object.__setattr__(bt, "_cache", {})
        object.__setattr__(bt, "_lock", threading.RLock())
        object.__setattr__(bt, "_inputs", (spec, dict(config) if config else {}, price_key))
        return bt

    @property
    def strategy(self):
        """The strategy as given to ``Market.backtest`` (brindle source, JSON text or a
        dict), or None when this backtest came from elsewhere."""
        return self._inputs[0]

    @property
    def config(self):
        """The configuration given to ``Market.backtest`` (a new dict; empty for none)."""
        return dict(self._inputs[1])

    @property
    def price_key(self):
        """The name of the price series the backtest traded at, or None when unknown."""
        return self._inputs[2]

    def __setattr__(self, name, value):
        raise AttributeError("a Backtest is immutable")

    def _cached(self, key, build):
        # Built once even when threads ask at the same time (the weights can be handed
        # over by the engine only once).
        with self._lock:
            if key not in self._cache:
                self._cache[key] = build()
            return self._cache[key]

    def _arrays(self):
        return self._cached("_arrays", self._data.arrays)

    def _series(self, key, name=None):
        def build():
            import numpy as np
            import pandas as pd

            from ._frames import date_index

            arrays = self._arrays()
            if arrays[key] is None:
                return None
            return pd.Series(np.asarray(arrays[key]), index=date_index(arrays["days"]), name=name or key)

        return self._cached(key, build)

    # -- daily series -----------------------------------------------------------------

    @property
    def equity(self):
        """Equity at each close, starting from 1.0 before the first date's costs."""
        return self._series("equity")

    @property
    def drawdown(self):
        """Equity over its running peak, minus 1 (0 at a new high)."""
        return self._series("drawdown")

    @property
    def benchmark(self):
        """The benchmark's curve on the backtest's dates, or None without a benchmark."""
        return self._series("benchmark")

    @property
    def returns(self):
        """Daily returns of the equity (NaN on the first date)."""
        return self._series("returns")

    @property
    def exposure(self):
        """Gross exposure after the limits: the sum of the absolute target weights."""
        return self._series("exposure")

    @property
    def turnover(self):
        """Turnover traded on each date: the sum of the absolute weight changes."""
        return self._series("turnover")

    @property
    def rolling(self):
        """Rolling 252-date Sharpe ratio and volatility (columns "sharpe", "volatility")."""

        def build():
            import numpy as np
            import pandas as pd

            from ._frames import date_index

            arrays = self._arrays()
            return pd.DataFrame(
                {
                    "sharpe": np.asarray(arrays["rolling_sharpe"]),
                    "volatility": np.asarray(arrays["rolling_volatility"]),
                },
                index=date_index(arrays["days"]),
            )

        return self._cached("rolling", build)

    # -- period returns ---------------------------------------------------------------

    def _periods(self, monthly):
        import numpy as np
        import pandas as pd

        labels, values = self._data.periods(monthly)
        index = pd.PeriodIndex(labels, freq="M" if monthly else "Y", name="period")
        return pd.Series(np.asarray(values), index=index, name="monthly_returns" if monthly else "yearly_returns")

    @property
    def monthly_returns(self):
        """Return of each calendar month (the first measured from the first date)."""
        return self._cached("monthly_returns", lambda: self._periods(True))

    @property
    def yearly_returns(self):
        """Return of each calendar year (the first measured from the first date)."""
        return self._cached("yearly_returns", lambda: self._periods(False))

    # -- summaries --------------------------------------------------------------------

    @property
    def metrics(self):
        """Every metric in record order (total_return, cagr, ann_volatility, ...,
        avg_exposure, then the six benchmark metrics when there is a benchmark); NaN where
        a metric is undefined."""

        def build():
            import numpy as np
            import pandas as pd

            names, values = self._data.metrics()
            return pd.Series(np.asarray(values), index=pd.Index(names, name="metric"), name="metrics")

        return self._cached("metrics", build)

    @property
    def bootstrap(self):
        """Bootstrap percentiles (rows sharpe, cagr, max_drawdown; columns p05, p50, p95),
        or None when the bootstrap did not run. ``attrs`` holds n_samples and block_len."""

        def build():
            import pandas as pd

            raw = self._data.bootstrap()
            if raw is None:
                return None
            rows = ["sharpe", "cagr", "max_drawdown"]
            out = pd.DataFrame([raw[r] for r in rows], index=rows, columns=["p05", "p50", "p95"])
            out.attrs["n_samples"] = raw["n_samples"]
            out.attrs["block_len"] = raw["block_len"]
            return out

        return self._cached("bootstrap", build)

    @property
    def trades(self):
        """Every trade, open ones included: symbol, entry_date, exit_date (NaT while open),
        ret, period (dates held), mae and mfe (NaN without high and low prices)."""

        def build():
            import numpy as np
            import pandas as pd

            from ._frames import date_index

            raw = self._data.trades()
            return pd.DataFrame(
                {
                    "symbol": pd.Series(raw["symbol"], dtype=object),
                    "entry_date": date_index(raw["entry"], name=None),
                    "exit_date": date_index(raw["exit"], name=None),
                    "ret": np.asarray(raw["ret"]),
                    "period": np.asarray(raw["period"]),
                    "mae": np.asarray(raw["mae"]),
                    "mfe": np.asarray(raw["mfe"]),
                }
            )

        return self._cached("trades", build)

    @property
    def weights(self):
        """The target weights the strategy produced (dates by symbols)."""

        def build():
            from ._frames import frame

            return frame(*self._data.take_weights())

        return self._cached("weights", build)

    def to_dict(self):
        """The report as a dict, exactly as ``korva.run_backtest`` returns it."""
        return self._data.to_dict()

    def plot(self, kind="summary", ax=None, log=False):
        """A matplotlib Figure of the backtest (``pip install korva[plot]``).

        - ``"summary"``: five panels over the dates: equity against the benchmark (a log
          scale with ``log=True``), drawdown, rolling Sharpe ratio, rolling volatility, and
          exposure with turnover.
        - ``"monthly"``: a year by month heatmap of the monthly returns, with each year's
          compounded total in a last column.
        - ``"trades"``: two panels: the histogram of trade returns (losers and winners in
          two colours) and each trade's MAE against its MFE.

        ``ax`` is None (a new figure), an Axes for ``"monthly"``, or a sequence of as many
        Axes as the kind has panels; the figure of the Axes is returned. Raises
        ``ValueError`` for an unknown kind, ``log=True`` with another kind or an ``ax`` of
        the wrong length, ``TypeError`` for an ``ax`` that does not hold Axes, and
        ``ImportError`` without matplotlib.
        """
        from ._plot import plot_backtest

        return plot_backtest(self, kind, ax, log)

    def to_html(self, path=None, title=None):
        """A tear sheet of the backtest as one self-contained HTML page: the period, key
        figures with their bootstrap intervals (when the bootstrap ran), charts (equity
        against the benchmark, drawdown, rolling Sharpe ratio and volatility, exposure,
        turnover, monthly returns), every metric, the comparison with the benchmark,
        yearly and monthly returns, the best and worst trades, the strategy as written and
        in canonical form, and the configuration.

        The page works offline and loads nothing: charts are inline SVG, and a
        Content-Security-Policy forbids scripts and fetches. All text from the inputs is
        escaped. Returns the HTML text when `path` is None; otherwise writes it to `path`
        (UTF-8) and returns the ``pathlib.Path``. `title` defaults to "korva backtest".
        Raises ``TypeError`` for a `title` that is not a str or a `path` that is not a str
        or path, and, before any work, ``FileNotFoundError`` when the folder does not
        exist, ``NotADirectoryError`` when it is a file, ``IsADirectoryError`` when `path`
        is a folder, ``PermissionError`` when the file cannot be written, and
        ``ValueError`` for a path holding a NUL character.
        """
        from ._tearsheet import to_html

        return to_html(self, path, title)

    # -- display ----------------------------------------------------------------------

    def _headline(self):
        metrics = self.metrics
        return [(name, _fmt(float(metrics[name]), kind)) for name, kind in _HEADLINE if name in metrics.index]

    def _span(self):
        index = self.equity.index
        if len(index) == 0:
            return "no dates"
        return f"{index[0]:%Y-%m-%d} to {index[-1]:%Y-%m-%d}, {len(index):,} dates"

    def __repr__(self):
        rows = self._headline()
        width = max(len(name) for name, _ in rows)
        lines = [f"<korva.Backtest: {self._span()}, {len(self.trades):,} trades>"]
        lines += [f"  {name:<{width}}  {text:>10}" for name, text in rows]
        return "\n".join(lines)

    def _repr_html_(self):
        cells = "".join(
            f"<tr><th style='text-align:left'>{html.escape(name)}</th><td style='text-align:right'>{html.escape(text)}</td></tr>"
            for name, text in self._headline()
        )
        caption = html.escape(f"korva.Backtest: {self._span()}, {len(self.trades):,} trades")
        return f"<table><caption>{caption}</caption>{cells}</table>"
