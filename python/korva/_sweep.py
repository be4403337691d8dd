"""Parameter sweeps over a Market, on local threads or a Dask cluster, and walk-forward splits."""

import itertools
import math
import numbers
import string
import sys
import time

from . import _korva
from ._backtest import Backtest

_KEEP = ("equity", "weights", "trades")
_CONFIG_KEYS = frozenset(_korva._CONFIG_KEYS)
# Seconds a sweep runs before the default progress bar appears (on a terminal).
_PROGRESS_AFTER = 1.0
# How often the collecting loop wakes up (and so how soon Ctrl-C is seen at the latest).
_POLL = 0.1


class _Plan:
    """A validated sweep: the combinations, their strategies and configurations."""

    # specs and configs are those of the combinations that parse, rows their indices in
    # params; unparsable combinations are in parse_failures by index.
    __slots__ = ("params", "names", "specs", "configs", "rows", "parse_failures", "price_key", "keep",
                 "errors", "n_jobs", "cache_bytes", "progress")


def _describe(params):
    return ", ".join(f"{k}={v!r}" for k, v in params.items())


def _named(exc, params):
    """`exc` with the combination named (as a note, where the Python has notes)."""
    if hasattr(exc, "add_note"):
        exc.add_note(f"in the sweep combination {_describe(params)}")
    return exc


def _combinations(grid):
    """The grid as a list of parameter dicts, and the parameter names in order."""
    if isinstance(grid, dict):
        if not grid:
            raise ValueError("sweep(): the grid is empty")
        values = []
        for name, options in grid.items():
            if not isinstance(name, str):
                raise TypeError(f"sweep(): grid keys must be str, not {type(name).__name__}: {name!r}")
            if isinstance(options, (str, bytes, dict)) or not hasattr(options, "__iter__"):
                raise TypeError(
                    f"sweep(): the grid's values must be lists of values; `{name}` is "
                    f"{type(options).__name__}"
                )
            options = list(options)
            if not options:
                raise ValueError(f"sweep(): the grid is empty (no values for `{name}`)")
            values.append(options)
        names = list(grid)
        return [dict(zip(names, combo)) for combo in itertools.product(*values)], names
    if isinstance(grid, (list, tuple)):
        if not grid:
            raise ValueError("sweep(): the grid is empty")
        names = []
        combos = []
        for i, params in enumerate(grid):
            if not isinstance(params, dict):
                raise TypeError(
                    f"sweep(): a grid given as a list holds dicts of parameters; item {i} is "
                    f"{type(params).__name__}"
                )
            for name in params:
                if not isinstance(name, str):
                    raise TypeError(f"sweep(): parameter names must be str, not {type(name).__name__}: {name!r}")
                if name not in names:
                    names.append(name)
            combos.append(dict(params))
        return combos, names
    raise TypeError(f"sweep(): grid must be a dict of lists or a list of dicts, not {type(grid).__name__}")


def _placeholders(template):
    """The names of a template's placeholders, in order of appearance."""
    found = []
    try:
        parts = list(string.Formatter().parse(template))
    except ValueError as exc:
        raise ValueError(f"sweep(): the template is not a valid format string: {exc}") from None
    for _, field, _, _ in parts:
        if field is None:
            continue
        name = field.split(".", 1)[0].split("[", 1)[0]
        if name == "" or name.isdigit():
            raise ValueError("sweep(): the template's placeholders must be named, as in {lookback}")
        if name not in found:
            found.append(name)
    return found


def _keep_set(keep):
    items = [keep] if isinstance(keep, str) else keep
    try:
        items = list(items)
    except TypeError:
        raise TypeError(f"sweep(): keep must be a str or a list of str, not {type(keep).__name__}") from None
    for item in items:
        if item not in _KEEP:
            raise ValueError(f"sweep(): keep takes {', '.join(map(repr, _KEEP))}, not {item!r}")
    return frozenset(items)


def _plan(template, grid, config, price_key, n_jobs, progress, keep, errors, cache_bytes, default_cache):
    plan = _Plan()
    if not (isinstance(template, str) or callable(template)):
        raise TypeError(f"sweep(): template must be brindle source or a callable, not {type(template).__name__}")
    if config is not None and not isinstance(config, dict):
        raise TypeError(f"sweep(): config must be a dict or None, not {type(config).__name__}")
    if not isinstance(price_key, str):
        raise TypeError(f"sweep(): price_key must be a str, not {type(price_key).__name__}")
    if n_jobs is not None and (not isinstance(n_jobs, numbers.Integral) or isinstance(n_jobs, bool)):
        raise TypeError(f"sweep(): n_jobs must be a positive int or None, not {type(n_jobs).__name__}")
    if n_jobs is not None and n_jobs < 1:
        raise ValueError(f"sweep(): n_jobs must be a positive int, not {n_jobs}")
    if progress is not None and not isinstance(progress, bool):
        raise TypeError(f"sweep(): progress must be True, False or None, not {type(progress).__name__}")
    if errors not in ("raise", "skip"):
        raise ValueError(f"sweep(): errors must be 'raise' or 'skip', not {errors!r}")
    if cache_bytes is not None and (not isinstance(cache_bytes, numbers.Integral) or isinstance(cache_bytes, bool)):
        raise TypeError(f"sweep(): cache_bytes must be a non-negative int or None, not {type(cache_bytes).__name__}")
    if cache_bytes is not None and cache_bytes < 0:
        raise ValueError(f"sweep(): cache_bytes must be a non-negative int, not {cache_bytes}")
    plan.keep = _keep_set(keep)
    plan.errors = errors
    plan.price_key = price_key
    plan.progress = progress
    plan.n_jobs = int(n_jobs) if n_jobs is not None else _korva._get_num_threads()
    plan.cache_bytes = int(cache_bytes) if cache_bytes is not None else default_cache

    combos, names = _combinations(grid)
    if isinstance(template, str):
        wanted = _placeholders(template)
        for name in wanted:
            if name in _CONFIG_KEYS:
                raise ValueError(
                    f"sweep(): the template's placeholder {{{name}}} is named like a config key; "
                    "parameters with such names go to the configuration"
                )
        for name in names:
            if name not in wanted and name not in _CONFIG_KEYS:
                raise ValueError(
                    f"sweep(): grid key `{name}` is neither a placeholder of the template nor a config key"
                )
        for params in combos:
            for name in wanted:
                if name not in params:
                    raise ValueError(
                        f"sweep(): the template's placeholder {{{name}}} has no value in the grid"
                        + (f" (combination {_describe(params)})" if not isinstance(grid, dict) else "")
                    )

    plan.params = combos
    plan.names = names
    plan.specs = []
    plan.configs = []
    plan.rows = []
    plan.parse_failures = {}
    for row, params in enumerate(combos):
        knobs = {k: v for k, v in params.items() if k in _CONFIG_KEYS}
        arguments = {k: v for k, v in params.items() if k not in _CONFIG_KEYS}
        if isinstance(template, str):
            spec = template.format(**arguments)
        else:
            try:
                spec = template(**arguments)
            except Exception as exc:
                raise _named(exc, params)
            if not isinstance(spec, (str, dict)):
                raise TypeError(
                    f"sweep(): the template callable must return a strategy (source, JSON text or "
                    f"dict), not {type(spec).__name__} (combination {_describe(params)})"
                )
        merged = dict(config or {})
        merged.update(knobs)
        try:
            _korva._check_config(merged or None)
        except (TypeError, ValueError) as exc:
            raise type(exc)(f"sweep(): combination {_describe(params)}: {exc}") from None
        try:
            _korva._check_strategy(spec)
        except ValueError as exc:
            plan.parse_failures[row] = str(exc)
            if errors == "raise":
                # Nothing has run yet: the first combination that does not parse is reported.
                raise _first_failure(plan, plan.parse_failures) from None
            continue
        plan.specs.append(spec)
        plan.configs.append(merged or None)
        plan.rows.append(row)
    return plan


# ------------------------------------------------------------------------------ results


def _result(data, keep):
    """What the sweep keeps of one combination's backtest."""
    import numpy as np

    names, values = data.metrics()
    out = {"metrics": dict(zip(names, np.asarray(values, dtype=np.float64).tolist())), "error": None}
    if keep:
        bt = Backtest._wrap(data)
        if "equity" in keep:
            out["equity"] = bt.equity
        if "weights" in keep:
            out["weights"] = bt.weights
        if "trades" in keep:
            out["trades"] = bt.trades
    return out


def _failure(message):
    return {"metrics": {}, "error": message}


def _frame(plan, results):
    import numpy as np
    import pandas as pd

    metric_names = []
    for r in results:
        for name in r["metrics"]:
            if name not in metric_names:
                metric_names.append(name)
    columns = {name: [params.get(name) for params in plan.params] for name in plan.names}
    for name in metric_names:
        columns[name] = np.array([r["metrics"].get(name, np.nan) for r in results], dtype=np.float64)
    if plan.errors == "skip":
        columns["error"] = [r["error"] for r in results]
    frame = pd.DataFrame(columns)
    if "equity" in plan.keep:
        curves = {i: r["equity"] for i, r in enumerate(results) if "equity" in r}
        frame.attrs["equity"] = pd.DataFrame(curves) if curves else pd.DataFrame()
    if "weights" in plan.keep:
        frame.attrs["weights"] = {i: r["weights"] for i, r in enumerate(results) if "weights" in r}
    if "trades" in plan.keep:
        frame.attrs["trades"] = {i: r["trades"] for i, r in enumerate(results) if "trades" in r}
    return frame


def _first_failure(plan, failures):
    i = min(failures)
    return ValueError(f"sweep combination {i} ({_describe(plan.params[i])}) failed: {failures[i]}")


# ----------------------------------------------------------------------------- progress


class _Progress:
    """A tqdm bar: always with progress=True, never with False, and with None once the
    sweep has run a second with stderr on a terminal (and tqdm installed)."""

    def __init__(self, total, mode):
        self.total = total
        self.mode = mode
        self.done = 0
        self.start = time.monotonic()
        self.bar = None
        if mode is True:
            self.bar = self._open(required=True)

    def _open(self, required):
        try:
            from tqdm.auto import tqdm
        except ImportError:
            if required:
                raise ImportError("progress=True needs tqdm: pip install tqdm (or korva[progress])") from None
            return None
        return tqdm(total=self.total, initial=self.done, unit="comb", desc="sweep", smoothing=0.1)

    def advance(self, n):
        self.done += n
        if self.bar is None and self.mode is None and time.monotonic() - self.start > _PROGRESS_AFTER:
            isatty = getattr(sys.stderr, "isatty", None)
            if isatty is not None and isatty():
                self.bar = self._open(required=False)
                self.mode = False if self.bar is None else None
                return
        if self.bar is not None and n:
            self.bar.update(n)

    def close(self):
        if self.bar is not None:
            self.bar.close()


# -------------------------------------------------------------------------------- local


def _collect_local(market_data, specs, configs, price_key, n_jobs, cache_bytes, keep, on_result, stop=None):
    """Runs the combinations on local threads; on_result(index, result) for each as it
    finishes, in the order they finish. Returns the failures by index when on_result asks
    to stop (by returning False); `stop()`, asked between waits, true cancels the running
    combinations. Returns the runner's counts (shared results computed and
    taken, peak bytes kept, most combinations running at once)."""
    runner = _korva._Sweep(
        market_data, specs, configs, price_key, n_jobs, cache_bytes, "weights" in keep, "trades" in keep
    )
    try:
        while True:
            for index, data, error in runner.wait(_POLL):
                if not on_result(index, data, error):
                    runner.hold()
            if runner.finished():
                break
            if stop is not None and stop():
                runner.cancel()
                break
    except BaseException:
        runner.cancel()
        runner.join()
        raise
    runner.join()
    stats = runner.stats()
    del stats["kept_bytes"]
    return stats


def _unparsed(plan):
    """The results list of a sweep, with the combinations that do not parse filled in."""
    results = [None] * len(plan.params)
    for row, message in plan.parse_failures.items():
        results[row] = _failure(message)
    return results


def _run_local(market, plan):
    results = _unparsed(plan)
    failures = {}
    progress = _Progress(len(plan.params), plan.progress)
    progress.advance(len(plan.parse_failures))

    def on_result(index, data, error):
        progress.advance(1)
        index = plan.rows[index]
        if error is not None:
            if plan.errors == "raise":
                failures[index] = error
                return False
            results[index] = _failure(error)
        else:
            results[index] = _result(data, plan.keep)
        return True

    try:
        stats = _collect_local(market._data, plan.specs, plan.configs, plan.price_key, plan.n_jobs,
                               plan.cache_bytes, plan.keep, on_result)
    finally:
        progress.close()
    if failures:
        raise _first_failure(plan, failures)
    return results, stats


# --------------------------------------------------------------------------------- dask


def _run_chunk(market, specs, configs, price_key, keep, errors, cache_bytes):
    """One chunk of combinations on a Dask worker, with the worker's threads."""
    try:
        from distributed import get_worker

        n_jobs = max(1, int(get_worker().state.nthreads))
    except (ImportError, ValueError, AttributeError):
        n_jobs = 1
    out = [None] * len(specs)

    def on_result(index, data, error):
        if error is not None:
            out[index] = _failure(error)
            return errors != "raise"
        out[index] = _result(data, keep)
        return True

    stats = _collect_local(market._data, specs, configs, price_key, n_jobs, cache_bytes, keep, on_result,
                           stop=_task_cancelled_check())
    return out, stats


def _task_cancelled_check():
    """A function telling whether the Dask task running on this thread has been cancelled
    (a worker cannot stop a running task; the task has to notice), or None outside a task."""
    try:
        from distributed import get_worker

        worker = get_worker()
        key = worker.get_current_task()
        tasks = worker.state.tasks
    except (ImportError, ValueError, AttributeError):
        return None

    def cancelled():
        task = tasks.get(key)
        return task is None or getattr(task, "state", None) in ("cancelled", "released", "forgotten")

    return cancelled


def _run_dask(market, plan, client):
    try:
        import distributed
    except ImportError:
        raise ImportError("sweep(client=...) needs dask.distributed: pip install korva[dask]") from None
    n = len(plan.specs)
    rows = plan.rows
    workers = max(1, len(client.scheduler_info().get("workers", {})))
    size = max(1, math.ceil(n / (4 * workers)))
    bounds = [(a, min(a + size, n)) for a in range(0, n, size)]
    # The market goes to every worker once; tasks refer to it.
    market_future = client.scatter(market, broadcast=True, hash=False)
    futures = [
        client.submit(
            _run_chunk, market_future, plan.specs[a:b], plan.configs[a:b], plan.price_key,
            plan.keep, plan.errors, plan.cache_bytes, pure=False,
        )
        for a, b in bounds
    ]
    chunk_of = {f.key: c for c, f in enumerate(futures)}
    results = _unparsed(plan)
    failures = {}
    stats = {"computed": 0, "taken": 0, "peak_bytes": 0, "most_running": 0}
    progress = _Progress(len(plan.params), plan.progress)
    progress.advance(len(plan.parse_failures))
    pending = set(futures)
    try:
        while pending:
            try:
                done, _ = distributed.wait(list(pending), timeout=_POLL, return_when="FIRST_COMPLETED")
            except TimeoutError:
                continue
            for future in done:
                if future not in pending:  # cancelled after an earlier failure
                    continue
                pending.discard(future)
                c = chunk_of[future.key]
                a, b = bounds[c]
                chunk, chunk_stats = future.result()
                for key in ("computed", "taken"):
                    stats[key] += chunk_stats[key]
                for key in ("peak_bytes", "most_running"):
                    stats[key] = max(stats[key], chunk_stats[key])
                for offset, r in enumerate(chunk):
                    if r is None:
                        continue
                    if r["error"] is not None and plan.errors == "raise":
                        failures[rows[a + offset]] = r["error"]
                    results[rows[a + offset]] = r
                progress.advance(b - a)
                if failures:
                    # Chunks after the first failure are not needed.
                    first = min(failures)
                    later = [f for f in pending if rows[bounds[chunk_of[f.key]][0]] > first]
                    client.cancel(later)
                    pending.difference_update(later)
    except BaseException:
        client.cancel(list(pending))
        raise
    finally:
        progress.close()
        del market_future
    if failures:
        raise _first_failure(plan, failures)
    return results, stats


def sweep(market, template, grid, config=None, price_key="close", n_jobs=None, client=None,
          progress=None, keep=(), errors="raise", cache_bytes=None):
    if client is not None and not (hasattr(client, "submit") and hasattr(client, "scatter")):
        raise TypeError(f"sweep(): client must be a dask.distributed Client, not {type(client).__name__}")
    plan = _plan(template, grid, config, price_key, n_jobs, progress, keep, errors, cache_bytes,
                 _default_cache(market, n_jobs))
    start = time.perf_counter()
    if not plan.specs:  # no combination parses (errors="skip")
        results, stats = _unparsed(plan), {"computed": 0, "taken": 0, "peak_bytes": 0, "most_running": 0}
    elif client is None:
        results, stats = _run_local(market, plan)
    else:
        results, stats = _run_dask(market, plan, client)
    stats["seconds"] = time.perf_counter() - start
    frame = _frame(plan, results)
    frame.attrs["stats"] = stats
    return frame


def _default_cache(market, n_jobs):
    """Room for two panels of the market's largest series per running combination, and at
    least 64 MiB."""
    largest = 0
    for name in market.names:
        days, symbols, cells = market._data.series(name)
        largest = max(largest, memoryview(cells).nbytes)
    threads = n_jobs if isinstance(n_jobs, numbers.Integral) and not isinstance(n_jobs, bool) and n_jobs > 0 \
        else _korva._get_num_threads()
    return max(64 << 20, 2 * largest * int(threads))


# ------------------------------------------------------------------------- walk forward


def walk_forward(market, train, test, step=None):
    """Yield (train_market, test_market) pairs of consecutive slices of `market`.

    `train`, `test` and `step` are numbers of dates (ints) or calendar spans (pandas offset
    aliases such as "3Y" or "6M", DateOffset or Timedelta), all of one kind. The first
    training window starts at the market's first date; each pair's test window follows
    its training window directly, and the next pair starts `step` later (by default
    `test`, so that the test windows tile the dates). Only complete test windows are
    yielded. Slices share the market's cells.
    """
    from ._market import Market

    if not isinstance(market, Market):
        raise TypeError(f"walk_forward(): market must be a korva.Market, not {type(market).__name__}")
    if step is None:
        step = test
    windows = [_window(name, value) for name, value in (("train", train), ("test", test), ("step", step))]
    if len({kind for kind, _ in windows}) != 1:
        raise TypeError("walk_forward(): train, test and step must all be numbers of dates or all be calendar spans")
    walk = _walk_counts if windows[0][0] == "count" else _walk_spans
    yield from walk(market, market.dates, *(value for _, value in windows))


def _window(name, value):
    """("count", a number of dates) or ("span", a calendar offset)."""
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        if value < 1:
            raise ValueError(f"walk_forward(): {name} must be at least 1 date, not {value}")
        return "count", int(value)
    return "span", _offset(value, name)


_SPAN_UNITS = {"Y": "years", "Q": "months", "M": "months", "W": "weeks", "D": "days"}


def _offset(value, name="span"):
    """A calendar span: "3Y", "6M", "2Q", "4W", "10D", a DateOffset or a Timedelta."""
    import datetime
    import re

    import numpy as np
    import pandas as pd

    if isinstance(value, str):
        match = re.fullmatch(r"\s*(\d+)\s*([YQMWD])\s*", value, re.IGNORECASE)
        if match is None:
            raise ValueError(
                f"walk_forward(): {name} {value!r} is not a calendar span such as '3Y', '6M', '2Q', '4W' or '10D'"
            )
        count, unit = int(match.group(1)), match.group(2).upper()
        offset = pd.DateOffset(**{_SPAN_UNITS[unit]: count * (3 if unit == "Q" else 1)})
    elif isinstance(value, pd.DateOffset):
        offset = value
    elif isinstance(value, (pd.Timedelta, datetime.timedelta, np.timedelta64)):
        offset = pd.Timedelta(value)
    else:
        raise TypeError(
            f"walk_forward(): {name} must be a number of dates or a calendar span, not {type(value).__name__}"
        )
    probe = pd.Timestamp("2000-01-01")
    if not probe + offset > probe:
        raise ValueError(f"walk_forward(): {name} {value!r} must move forward in time")
    return offset


def _walk_counts(market, dates, train, test, step):
    n = len(dates)
    start = 0
    while start + train + test <= n:
        yield (
            market.slice(dates[start], dates[start + train - 1]),
            market.slice(dates[start + train], dates[start + train + test - 1]),
        )
        start += step


def _walk_spans(market, dates, train, test, step):
    import pandas as pd

    if len(dates) == 0:
        return
    limit = dates[-1] + pd.Timedelta(days=1)  # a test window must end by then
    start = dates[0]
    while True:
        middle = start + train
        end = middle + test
        if end > limit:
            return
        train_dates = dates[(dates >= start) & (dates < middle)]
        test_dates = dates[(dates >= middle) & (dates < end)]
        if len(train_dates) and len(test_dates):
            yield (
                market.slice(train_dates[0], train_dates[-1]),
                market.slice(test_dates[0], test_dates[-1]),
            )
        start = start + step
