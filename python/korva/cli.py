"""The ``korva`` command: backtest, lint and parse strategy files, and try korva on the demo
market.

Exit status: 0 on success, 1 when there are lint findings or a run fails (a strategy that
does not parse or names an unknown series, data korva cannot use), 2 on a usage error (a
bad option, a missing or unreadable file, a bad configuration file), 130 on Ctrl-C. Every
error is one line on stderr, ``korva: error: ...``, naming the file (and the line where
there is one).

A subcommand is a function that adds its arguments to its parser and returns the function
that runs it; ``_COMMANDS`` lists them in the order ``korva --help`` shows them.
"""

import argparse
import json
import os
import pathlib
import re
import sys

from ._backtest import _fmt  # the metrics are written as Backtest's repr writes them

EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130


class _Failure(Exception):
    """A user mistake, reported as one line; `status` is the exit status."""

    def __init__(self, message, status=EXIT_FAILED):
        super().__init__(message)
        self.status = status


def _usage(message):
    return _Failure(message, EXIT_USAGE)


class _Parser(argparse.ArgumentParser):
    """argparse with its errors in the command's one-line form."""

    def error(self, message):
        raise _usage(f"{message} (see `{self.prog} --help`)")


# -- reading files --------------------------------------------------------------------


def _read_text(path):
    """The file's text, decoded as UTF-8 (a leading byte-order mark dropped)."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        raise _usage(f"{path}: no such file") from None
    except IsADirectoryError:
        raise _usage(f"{path}: is a directory, not a file") from None
    except OSError as error:
        raise _usage(f"{path}: cannot read: {error.strerror or error}") from None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        line = raw.count(b"\n", 0, error.start) + 1
        raise _usage(f"{path}:{line}: not UTF-8 text (byte 0x{raw[error.start]:02x})") from None
    return text[1:] if text.startswith("\ufeff") else text


def _is_empty(source):
    """True when the source holds nothing but blank lines and comments."""
    return all(not line.split("#", 1)[0].strip() for line in source.splitlines())


def _read_strategy(path):
    source = _read_text(path)
    if _is_empty(source):
        raise _Failure(f"{path}: the strategy is empty")
    return source


def _located(path, message):
    """A parse message ("line:col: text", maybe after "brindle parse: ") as "path:line:col: text"."""
    message = message.removeprefix("brindle parse: ")
    if re.match(r"\d+:\d+: ", message):
        return f"{path}:{message}"
    return f"{path}: {message}"


# -- the configuration file -----------------------------------------------------------


def _read_config(path):
    """The backtest configuration in a TOML or JSON file, each key checked by korva."""
    text = _read_text(path)
    suffix = pathlib.Path(path).suffix.lower()
    if suffix not in (".toml", ".json"):
        raise _usage(f"{path}: unknown configuration format {suffix or '(no extension)'!r}: use .toml or .json")
    if suffix == ".json":
        try:
            config = json.loads(text)
        except json.JSONDecodeError as error:
            raise _usage(f"{path}:{error.lineno}:{error.colno}: {error.msg}") from None
        if not isinstance(config, dict):
            raise _usage(f"{path}: the configuration must be a JSON object, not {type(config).__name__}")
    else:
        if sys.version_info >= (3, 11):
            import tomllib
        else:
            import tomli as tomllib
        try:
            config = tomllib.loads(text)
        except tomllib.TOMLDecodeError as error:
            message = str(error)
            where = re.search(r"\s*\(at line (\d+), column (\d+)\)$", message)
            if where is None:
                raise _usage(f"{path}: {message}") from None
            raise _usage(f"{path}:{where.group(1)}:{where.group(2)}: {message[: where.start()]}") from None
    _check_config(config, path)
    return config


def _check_config(config, path):
    """Each key and value as korva itself judges them, on a one-cell market, so that a
    mistake is found before the data is loaded and named with its key."""
    import korva

    cell = {"dates": [20240102], "symbols": ["A"], "data": [[1.0]]}
    for key, value in config.items():
        panels = {"close": cell}
        if key == "benchmark_key" and isinstance(value, str):
            panels[value] = cell
        try:
            korva.run_backtest("close", panels, config={key: value})
        except ValueError as error:
            raise _usage(f"{path}: {error}") from None
        except (TypeError, OverflowError) as error:
            raise _usage(f"{path}: {key} = {value!r}: {error}") from None


# -- market data ----------------------------------------------------------------------

# Loader of each format: the Market classmethod and what the format is called.
_LOADERS = {
    "parquet": ("read_parquet", "Parquet"),
    "csv": ("read_csv", "CSV"),
    "duckdb": ("from_duckdb", "DuckDB"),
}
_SUFFIXES = {".parquet": "parquet", ".pq": "parquet", ".csv": "csv", ".duckdb": "duckdb", ".db": "duckdb"}


def _data_format(path):
    """The format of a data file or directory, from its name (or the files it holds)."""
    target = pathlib.Path(path)
    if not target.exists():
        raise _usage(f"{path}: no such file or directory")
    if target.is_dir():
        # As the loaders read a directory: its own files, hidden ones ("." or "_") left out.
        found = {
            _SUFFIXES[f.suffix.lower()]
            for f in target.iterdir()
            if f.is_file() and not f.name.startswith((".", "_")) and _SUFFIXES.get(f.suffix.lower()) in ("parquet", "csv")
        }
        if len(found) != 1:
            what = "both .parquet and .csv files" if found else "no .parquet or .csv files"
            raise _usage(f"{path}: the directory holds {what}; give a directory of one format")
        return found.pop()
    suffixes = [s.lower() for s in target.suffixes]
    if len(suffixes) >= 2 and suffixes[-2] == ".csv" and suffixes[-1] in (".gz", ".bz2", ".zip", ".xz", ".zst"):
        return "csv"
    kind = _SUFFIXES.get(suffixes[-1] if suffixes else "")
    if kind is None:
        raise _usage(f"{path}: unknown data format: use .parquet, .csv, a directory of them, or .duckdb/.db with --query")
    return kind


def _load_market(path, query, columns):
    import korva

    kind = _data_format(path)
    if kind == "duckdb" and query is None:
        raise _usage(f"{path}: a DuckDB database needs --query to say what to read")
    if kind != "duckdb" and query is not None:
        raise _usage(f"--query reads a DuckDB database (.duckdb or .db), not {path}")
    method, name = _LOADERS[kind]
    loader = getattr(korva.Market, method, None)
    if loader is None:
        raise _usage(f"{path}: this version of korva cannot read {name} data")
    try:
        if kind == "duckdb":
            return loader(query, con=str(path), **columns)
        return loader(str(path), **columns)
    except (KeyboardInterrupt, _Failure):
        raise
    except Exception as error:  # noqa: BLE001 - pyarrow, duckdb and pandas each have their own
        message = _describe(error)
        named = repr(str(path))
        if message.startswith((named + ": ", named + " ")):
            message = message[len(named) + 1:].lstrip()
        raise _Failure(f"{path}: {message}") from None


def _describe(error):
    text = str(error).strip().splitlines()
    # The loaders name themselves ("Market.read_csv(): ..."); here the file is named instead.
    first = re.sub(r"^(\[Errno \d+\] )?Market\.\w+\(\): ", "", text[0]) if text else ""
    if isinstance(error, (ValueError, KeyError, TypeError, ImportError)) and first:
        return first.strip("\"'") if isinstance(error, KeyError) else first
    return f"{type(error).__name__}: {first}" if first else type(error).__name__


# -- output ---------------------------------------------------------------------------

# Rows of the headline table: label, metric, how it is written.
_TABLE = (
    ("total return", "total_return", "pct"),
    ("CAGR", "cagr", "pct"),
    ("annual volatility", "ann_volatility", "pct"),
    ("Sharpe ratio", "sharpe", "num"),
    ("Sortino ratio", "sortino", "num"),
    ("max drawdown", "max_drawdown", "pct"),
    ("Calmar ratio", "calmar", "num"),
)
_TRADING = (
    ("win rate", "win_rate", "pct"),
    ("trades", "num_trades", "int"),
    ("average exposure", "avg_exposure", "num"),
)
_RELATIVE = (
    ("excess return", "excess_return", "pct"),
    ("alpha (annual)", "alpha", "pct"),
    ("beta", "beta", "num"),
    ("tracking error", "tracking_error", "pct"),
    ("information ratio", "information_ratio", "num"),
)

_BOOTSTRAP = (
    ("Sharpe ratio", "sharpe", "num"),
    ("CAGR", "cagr", "pct"),
    ("max drawdown", "max_drawdown", "pct"),
)


def _benchmark_metrics(market, key, dates):
    """The benchmark's own headline metrics over the backtest's dates: a backtest holding
    the column the comparison uses (the first), without costs, so that both columns of the
    table are measured the same way."""
    import korva

    series = market[key].iloc[:, :1]
    if len(dates):
        series = series.loc[dates[0]:dates[-1]]
    held = korva.Market({"benchmark": series})
    return held.backtest("benchmark / benchmark", price_key="benchmark").metrics


def _report(bt, market, config, lines):
    """The headline metrics as a table, with a benchmark column when there is one, and the
    bootstrap's percentiles when it ran."""
    metrics = bt.metrics
    dates = bt.equity.index
    key = (config or {}).get("benchmark_key")
    bench = _benchmark_metrics(market, key, dates) if key is not None else None
    if len(dates):
        span = f"{dates[0]:%Y-%m-%d} to {dates[-1]:%Y-%m-%d} ({len(dates):,} dates)"
    else:
        span = "no dates"
    lines.append(f"{'period':<20} {span}")
    lines.append("")
    lines.append(f"{'':<20} {'strategy':>10}" + (f" {'benchmark':>10}" if bench is not None else ""))
    for label, name, kind in _TABLE:
        row = f"{label:<20} {_fmt(float(metrics[name]), kind):>10}"
        if bench is not None:
            row += f" {_fmt(float(bench[name]), kind):>10}"
        lines.append(row)
    for label, name, kind in _TRADING:
        lines.append(f"{label:<20} {_fmt(float(metrics[name]), kind):>10}")
    if key is not None:
        lines.append("")
        lines.append(f"against the benchmark ({key})")
        for label, name, kind in _RELATIVE:
            lines.append(f"{label:<20} {_fmt(float(metrics[name]), kind):>10}")
    boot = bt.bootstrap
    if boot is not None:
        lines.append("")
        lines.append(f"bootstrap, {boot.attrs['n_samples']:,} resamples in blocks of {boot.attrs['block_len']:,} dates")
        lines.append(f"{'':<20} {'5%':>10} {'median':>10} {'95%':>10}")
        for label, name, kind in _BOOTSTRAP:
            lines.append(f"{label:<20} " + " ".join(f"{_fmt(float(v), kind):>10}" for v in boot.loc[name]))
    return lines


def _check_output(path, option):
    target = pathlib.Path(path)
    if target.is_dir():
        raise _usage(f"{option} {path}: is a directory, not a file")
    parent = target.parent
    if not parent.is_dir():
        raise _usage(f"{option} {path}: no such directory {str(parent)!r}")
    if not os.access(parent, os.W_OK) or (target.exists() and not os.access(target, os.W_OK)):
        raise _usage(f"{option} {path}: permission denied")


def _check_html(path):
    import korva

    if path is None:
        return
    if not hasattr(korva.Backtest, "to_html"):
        raise _usage("--html: HTML reports are not available in this version of korva")
    _check_output(path, "--html")


def _write_outputs(bt, out, html):
    if out is not None:
        try:
            with open(out, "w", encoding="utf-8") as f:
                json.dump(bt.to_dict(), f, allow_nan=False)
                f.write("\n")
        except OSError as error:
            raise _Failure(f"--out {out}: cannot write: {error.strerror or error}") from None
    if html is not None:
        try:
            bt.to_html(html)
        except OSError as error:
            raise _Failure(f"--html {html}: cannot write: {error.strerror or error}") from None


def _warn_unused(path, source, series):
    """Unused bindings in a strategy that runs anyway, as warnings."""
    import korva

    if source.lstrip().startswith("{"):
        return
    try:
        findings = korva.lint(source, series)
    except ValueError:
        return  # the backtest reports what does not parse
    for finding in findings:
        if finding["message"].startswith("unused"):
            print(f"korva: warning: {path}:{finding['line']}:{finding['col']}: {finding['message']}", file=sys.stderr)


# -- korva run ------------------------------------------------------------------------


def _run_arguments(parser):
    parser.add_argument("strategy", metavar="STRATEGY_FILE", help="the strategy: brindle source or a JSON tree")
    parser.add_argument("--data", required=True, metavar="PATH",
                        help="market data: a .parquet or .csv file, a directory of either, or a DuckDB "
                             "database (.duckdb, .db) read with --query")
    parser.add_argument("--query", metavar="SQL", help="the SQL query that reads the data from a DuckDB database")
    parser.add_argument("--config", metavar="FILE",
                        help="backtest configuration, TOML or JSON: fee_ratio, benchmark_key, ...")
    parser.add_argument("--date-column", default="date", metavar="NAME",
                        help="the column of dates (default: date)")
    parser.add_argument("--symbol-column", default="symbol", metavar="NAME",
                        help="the column of symbols in a long table (default: symbol); a table without "
                             "it is read as wide: one file per series, one column per symbol")
    parser.add_argument("--fields", metavar="NAMES",
                        help="comma-separated columns (or files of a wide directory) to load as series; "
                             "default: all of them")
    parser.add_argument("--industry-column", metavar="NAME",
                        help="the column of each symbol's industry, for the industry operators")
    parser.add_argument("--price", default="close", metavar="SERIES",
                        help="the series that prices the trades (default: close)")
    parser.add_argument("--out", metavar="FILE", help="write the full report as JSON")
    parser.add_argument("--html", metavar="FILE", help="write an HTML report")
    return _run


def _run(args):
    import korva

    source = _read_strategy(args.strategy)
    config = _read_config(args.config) if args.config is not None else {}
    if args.out is not None:
        _check_output(args.out, "--out")
    _check_html(args.html)
    columns = {"date": args.date_column, "symbol": args.symbol_column, "industry": args.industry_column}
    if args.fields is not None:
        columns["fields"] = _names(args.fields, "--fields")
    market = _load_market(args.data, args.query, columns)

    names = market.names
    if args.price not in market:
        raise _Failure(f"{args.data}: no series {args.price!r} to price the trades (it has {', '.join(names)}); "
                       "name one with --price")
    key = config.get("benchmark_key")
    if key is not None and key not in market:
        raise _Failure(f"{args.config}: benchmark_key {key!r} is not a series of {args.data} "
                       f"(it has {', '.join(names)})")
    try:
        bt = market.backtest(source, config, price_key=args.price)
    except ValueError as error:
        raise _Failure(_strategy_error(args.strategy, source, names, str(error))) from None
    _warn_unused(args.strategy, source, names)

    shown = ", ".join(names[:8]) + (", ..." if len(names) > 8 else "")
    lines = [f"{'strategy':<20} {args.strategy}",
             f"{'data':<20} {args.data}: {len(names)} series ({shown}), {len(market.symbols):,} symbols"]
    print("\n".join(_report(bt, market, config, lines)))
    _write_outputs(bt, args.out, args.html)
    return EXIT_OK


def _strategy_error(path, source, series, message):
    """The engine's message, placed in the source where it can be (an unknown series)."""
    import korva

    if "unknown series" in message and not source.lstrip().startswith("{"):
        for finding in korva.lint(source, series):
            if finding["message"].startswith("unknown series"):
                return f"{path}:{finding['line']}:{finding['col']}: {finding['message']}"
    if "industry map" in message:
        message += "; name the data's industry column with --industry-column"
    return _located(path, message)


def _names(text, option):
    """A comma-separated list of names."""
    names = [name.strip() for name in text.split(",") if name.strip()]
    if not names:
        raise _usage(f"{option}: no names given")
    return names


# -- korva lint -----------------------------------------------------------------------


def _lint_arguments(parser):
    parser.add_argument("files", nargs="+", metavar="FILE", help="brindle source files")
    parser.add_argument("--series", metavar="NAMES",
                        help="comma-separated series the data has (close,volume,...); names not among them "
                             "are reported")
    return _lint


def _lint(args):
    import korva

    series = None if args.series is None else _names(args.series, "--series")
    status = EXIT_OK
    for path in args.files:
        try:
            source = _read_strategy(path)
        except _Failure as failure:
            if failure.status != EXIT_FAILED:
                print(f"korva: error: {failure}", file=sys.stderr)
                status = max(status, failure.status)
                continue
            findings = [f"{path}:1:1: the strategy is empty"]
        else:
            try:
                findings = [f"{path}:{f['line']}:{f['col']}: {f['message']}" for f in korva.lint(source, series)]
            except ValueError as error:
                findings = [_located(path, str(error))]
        if findings:
            print("\n".join(findings))
            status = max(status, EXIT_FAILED)
    return status


# -- korva parse ----------------------------------------------------------------------


def _parse_arguments(parser):
    parser.add_argument("file", metavar="FILE", help="a brindle source file")
    return _parse


def _parse(args):
    import korva

    source = _read_strategy(args.file)
    try:
        tree = korva.parse(source)
        text = json.dumps(tree, indent=2, ensure_ascii=False)
    except ValueError as error:
        raise _Failure(_located(args.file, str(error))) from None
    except RecursionError:
        raise _Failure(f"{args.file}: the expression is nested too deeply to write as JSON") from None
    print(text)
    return EXIT_OK


# -- korva demo -----------------------------------------------------------------------


def _count(least):
    """An argparse type: a whole number of at least `least`."""

    def convert(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < least:
            raise argparse.ArgumentTypeError(f"must be at least {least}, not {value}")
        return value

    return convert


def _demo_arguments(parser):
    parser.add_argument("--years", type=_count(1), default=10, metavar="N", help="years of daily data (default: 10)")
    parser.add_argument("--symbols", type=_count(1), default=500, metavar="N", help="number of stocks (default: 500)")
    parser.add_argument("--seed", type=_count(0), default=0, metavar="N", help="the market's random seed (default: 0)")
    parser.add_argument("--html", metavar="FILE", help="write an HTML report")
    return _demo


def _demo(args):
    from . import demo

    _check_html(args.html)
    try:
        market = demo.market(years=args.years, symbols=args.symbols, seed=args.seed)
    except ValueError as error:
        raise _usage(f"--years {args.years} --symbols {args.symbols}: {str(error).removeprefix('demo.market(): ')}") from None
    lines = [
        f"korva demo: a synthetic market of {len(market['close'].columns):,} stocks in "
        f"{len(set(market.industry.values()))} sectors, {len(market.dates):,} dates (seed {args.seed}),",
        "benchmarked against its equal-weight index. The strategy:",
        "",
        *("    " + line for line in demo.STRATEGY.rstrip().splitlines()),
        "",
    ]
    bt = market.backtest(demo.STRATEGY, demo.CONFIG)
    print("\n".join(_report(bt, market, demo.CONFIG, lines)))
    _write_outputs(bt, None, args.html)
    return EXIT_OK


# -- korva ops ------------------------------------------------------------------------


def _ops_arguments(parser):
    parser.add_argument("name", nargs="?", metavar="NAME",
                        help="a function name, alias or operator symbol; all operators when left out")
    return _ops


def _ops(args):
    import textwrap

    import korva

    table = korva.operators()
    if args.name is None:
        lines = []
        for category, rows in table.groupby("category", sort=False):
            lines.append(f"{category}:")
            for name, row in rows.iterrows():
                lines.append(f"  {row['signature']:<48} {row['summary']}")
            lines.append("")
        lines.append("`korva ops NAME` shows one operator in full; docs/brindle.md is the whole reference.")
        print("\n".join(lines))
        return EXIT_OK
    try:
        row = korva.operators(args.name)
    except ValueError as error:
        raise _Failure(str(error)) from None
    wrap = lambda text: textwrap.fill(" ".join(str(text).split()), width=88)  # noqa: E731
    parts = [row["signature"], "", wrap(row["summary"]), "", wrap(row["description"]), "",
             f"category: {row['category']}"]
    if row["aliases"]:
        parts.append("also called: " + ", ".join(row["aliases"]))
    parts += ["", "warm-up: " + wrap(row["warmup"]), "missing values: " + wrap(row["nan_rule"]), "",
              "example:", textwrap.indent(row["example"], "    ")]
    print("\n".join(parts))
    return EXIT_OK


# -- the command ----------------------------------------------------------------------

# (name, one-line help, function adding the arguments and returning the runner)
_COMMANDS = (
    ("run", "backtest a strategy file on market data", _run_arguments),
    ("lint", "report unknown series and unused bindings in strategy files", _lint_arguments),
    ("parse", "print a strategy's expression tree as JSON", _parse_arguments),
    ("demo", "backtest a momentum strategy on a synthetic market", _demo_arguments),
    ("ops", "show the reference of one or all brindle operators", _ops_arguments),
)


def _parser():
    from . import __version__

    parser = _Parser(
        prog="korva",
        description="korva: a research engine for systematic equity strategies.",
        epilog="`korva COMMAND --help` describes each command.",
    )
    parser.add_argument("--version", action="version", version=f"korva {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True
    for name, summary, add_arguments in _COMMANDS:
        sub = commands.add_parser(name, help=summary, description=summary[:1].upper() + summary[1:] + ".")
        sub.set_defaults(runner=add_arguments(sub))
    return parser


def main(argv=None):
    """Run the command with `argv` (default: the process's arguments); the exit status."""
    try:
        try:
            args = _parser().parse_args(argv)
            return args.runner(args)
        except SystemExit as done:  # --help and --version
            return done.code if isinstance(done.code, int) else EXIT_OK
        except _Failure as failure:
            print("korva: error: " + " ".join(str(failure).split("\n")), file=sys.stderr)
            return failure.status
        finally:
            sys.stdout.flush()
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (`korva parse x | head`): nothing more to say to it.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILED
