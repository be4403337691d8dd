"""The korva command, run as a user runs it: `python -m korva` and the installed script."""

import errno
import json
import math
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import sysconfig
import time

import pandas as pd
import pytest

import korva

# The script pip installed beside this interpreter (or, for a user install, on the PATH).
SCRIPT = pathlib.Path(sysconfig.get_path("scripts")) / "korva"
if not SCRIPT.exists():
    SCRIPT = pathlib.Path(shutil.which("korva") or SCRIPT)
RUNNERS = {"module": [sys.executable, "-m", "korva"], "script": [str(SCRIPT)]}

MOMENTUM = """\
# Three-month momentum, the ten strongest at each month end.
let momentum = pct_change(close, 63)
rebalance(normalize_row(is_largest(momentum, 10)), freq="ME")
"""
REVERSAL = """\
let surprise = neutralize_industry(pct_change(close, 5))
rebalance(normalize_row(is_smallest(surprise, 8)), freq="W")
"""
CONFIG = {"fee_ratio": 0.001, "slippage_ratio": 0.0005, "benchmark_key": "index"}
SERIES = ("open", "high", "low", "close", "volume")


def korva_cmd(*args, cwd, runner="module", timeout=300):
    return subprocess.run(RUNNERS[runner] + [str(a) for a in args], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout)


def assert_error(done, status, *words):
    """A failure: the exit status, and one line on stderr naming what is wrong."""
    assert done.returncode == status, (done.returncode, done.stdout, done.stderr)
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("korva: error: "), lines[0]
    for word in words:
        assert word in lines[0], (word, lines[0])


def table(stdout):
    """The rows of the metrics table: label -> the numbers written after it."""
    rows = {}
    for line in stdout.splitlines():
        match = re.match(r"^(\S.*?)\s{2,}(-?[\d,.]+%?|-|inf)(?:\s+(-?[\d,.]+%?|-|inf))?$", line)
        if match:
            rows[match.group(1)] = [v for v in match.groups()[1:] if v is not None]
    return rows


def number(text):
    if text.endswith("%"):
        return float(text[:-1].replace(",", "")) / 100
    return float(text.replace(",", ""))


def written(value, kind):
    """A metric as the command writes it."""
    if value is None or math.isnan(value):
        return "-"
    return {"pct": f"{value:.2%}", "num": f"{value:.3f}", "int": f"{value:,.0f}"}[kind]


HEADLINE = {
    "total return": ("total_return", "pct"),
    "CAGR": ("cagr", "pct"),
    "annual volatility": ("ann_volatility", "pct"),
    "Sharpe ratio": ("sharpe", "num"),
    "Sortino ratio": ("sortino", "num"),
    "max drawdown": ("max_drawdown", "pct"),
    "Calmar ratio": ("calmar", "num"),
    "win rate": ("win_rate", "pct"),
    "trades": ("num_trades", "int"),
    "average exposure": ("avg_exposure", "num"),
}
RELATIVE = {
    "excess return": ("excess_return", "pct"),
    "alpha (annual)": ("alpha", "pct"),
    "beta": ("beta", "num"),
    "tracking error": ("tracking_error", "pct"),
    "information ratio": ("information_ratio", "num"),
}


def benchmark_by_hand(curve):
    """The benchmark's own figures from its curve, with pandas."""
    returns = curve.pct_change().dropna()
    total = curve.iloc[-1] / curve.iloc[0] - 1
    years = (curve.index[-1] - curve.index[0]).days / 365.25
    return {
        "total return": total,
        "CAGR": (1 + total) ** (1 / years) - 1,
        "annual volatility": returns.std() * math.sqrt(252),
        "Sharpe ratio": returns.mean() / returns.std() * math.sqrt(252),
        "max drawdown": (curve / curve.cummax() - 1).min(),
    }


def assert_report(stdout, bt, benchmark=None):
    """The printed table holds the backtest's metrics, and the benchmark's own figures."""
    rows = table(stdout)
    metrics = bt.metrics
    for label, (name, kind) in HEADLINE.items():
        assert rows[label][0] == written(float(metrics[name]), kind), label
    if benchmark is None:
        assert "against the benchmark" not in stdout
        assert all(len(rows[label]) == 1 for label in HEADLINE)
        return
    for label, (name, kind) in RELATIVE.items():
        assert rows[label] == [written(float(metrics[name]), kind)], label
    for label, value in benchmark_by_hand(benchmark).items():
        assert number(rows[label][1]) == pytest.approx(value, abs=0.006 if "%" in rows[label][1] else 0.0006), label


# -- data files ------------------------------------------------------------------------


@pytest.fixture(scope="module")
def source():
    """A small demo market, as the pandas frames the data files are written from."""
    market = korva.demo.market(years=2, symbols=30, seed=3)
    frames = {name: market[name].copy() for name in market.names}
    return frames, dict(market.industry)


def expected_market(frames, industry=None, series=SERIES + ("index",)):
    """The market built directly from the frames, without any file in between."""
    return korva.Market({name: frames[name] for name in series}, industry=industry)


def long_table(frames, industry=None):
    stacked = {name: frames[name].stack() for name in SERIES}  # missing cells have no row
    long = pd.DataFrame(stacked).reset_index()
    long.columns = ["date", "symbol", *SERIES]
    if industry is not None:
        long["sector"] = long["symbol"].map(industry)
    return long


@pytest.fixture(scope="module")
def files(tmp_path_factory, source):
    """Strategy, configuration and data files in one directory."""
    root = tmp_path_factory.mktemp("cli")
    frames, industry = source
    texts = {
        "momentum.bri": MOMENTUM,
        "reversal.bri": REVERSAL,
        "unknown.bri": "let fast = sma(close, 5)\nfast > sma(closee, 20)\n",
        "unused.bri": "let spare = volume\nrank(close)\n",
        "broken.bri": "let a = sma(close, 5)\na > (close\n",
        "empty.bri": "",
        "comments.bri": "# nothing here yet\n\n   # still nothing\n",
        "bom.bri": "\ufeffrank(close)\n",
        "tree.json": json.dumps(korva.parse(MOMENTUM)),
        "costs.toml": 'fee_ratio = 0.001\nslippage_ratio = 0.0005\nbenchmark_key = "index"\n',
        "costs.json": json.dumps(CONFIG),
        "plain.toml": "fee_ratio = 0.002\n",
        "bootstrap.json": '{"bootstrap_samples": 200, "bootstrap_block": 10}',
        "broken.toml": 'fee_ratio = 0.001\nbenchmark_key = "index\n',
        "unknown_key.toml": "fee_ratio = 0.001\nfees = 0.002\n",
        "bad_value.toml": 'fee_ratio = "high"\n',
        "float_count.json": '{"bootstrap_samples": 10.5}',
        "list.json": "[1, 2]",
        "broken.json": '{"fee_ratio": 0.001,\n "tax_ratio": }',
        "other_bench.toml": 'benchmark_key = "spx"\n',
        "config.yaml": "fee_ratio: 0.001\n",
    }
    for name, text in texts.items():
        (root / name).write_text(text, encoding="utf-8")
    (root / "deep.bri").write_text(" + ".join(f"sma(close, {n})" for n in range(1, 3000)) + "\n")
    (root / "long.bri").write_text(" + ".join(f"sma(close, {n})" for n in range(1, 400)) + "\n")
    (root / "latin1.bri").write_bytes("rank(close)\n# café\n".encode("latin-1"))
    (root / "latin1.toml").write_bytes("# café\nfee_ratio = 0.001\n".encode("latin-1"))
    (root / "folder.bri").mkdir()
    (root / "folder.toml").mkdir()
    (root / "nothing").mkdir()
    (root / "prices.txt").write_text("date,symbol,close\n")

    # Wide Parquet: one file per series, one column per symbol, the benchmark among them.
    wide = root / "wide"
    wide.mkdir()
    for name, frame in frames.items():
        frame.rename_axis(columns=None).reset_index().to_parquet(wide / f"{name}.parquet", index=False)
    # Long CSV with the industry as a column; long Parquet; a DuckDB table.
    long = long_table(frames, industry)
    long.assign(date=long["date"].dt.strftime("%Y-%m-%d")).to_csv(root / "prices.csv", index=False)
    long.drop(columns="sector").to_parquet(root / "prices.parquet", index=False)
    import duckdb

    for database in ("prices.duckdb", "prices.db"):
        with duckdb.connect(str(root / database)) as con:
            con.register("frame", long)
            con.execute("CREATE TABLE prices AS SELECT * FROM frame")
    # Wide CSV: a directory of one file per series.
    (root / "csv").mkdir()
    for name in SERIES:
        frames[name].rename_axis(columns=None).to_csv(root / "csv" / f"{name}.csv", index_label="date")
    return root


# -- korva run -----------------------------------------------------------------------------


class TestRun:
    @pytest.mark.parametrize("runner", sorted(RUNNERS))
    def test_report_matches_a_backtest_of_the_same_frames(self, files, source, runner, tmp_path):
        frames, _ = source
        out = tmp_path / "report.json"
        done = korva_cmd("run", "momentum.bri", "--data", "wide", "--config", "costs.toml", "--out", out,
                         cwd=files, runner=runner)
        assert done.returncode == 0, done.stderr
        assert done.stderr == ""
        bt = expected_market(frames).backtest(MOMENTUM, CONFIG)
        assert_report(done.stdout, bt, frames["index"]["INDEX"])
        assert json.loads(out.read_text()) == json.loads(json.dumps(bt.to_dict()))
        assert "momentum.bri" in done.stdout and "against the benchmark (index)" in done.stdout

    @pytest.mark.parametrize(
        "data,extra",
        [
            ("prices.csv", ("--fields", ",".join(SERIES))),
            ("prices.parquet", ()),
            ("prices.duckdb", ("--query", "SELECT date, symbol, open, high, low, close, volume FROM prices")),
            ("prices.db", ("--query", "SELECT * EXCLUDE (sector) FROM prices")),
            ("csv", ()),
        ],
    )
    def test_each_format_gives_the_same_backtest(self, files, source, data, extra, tmp_path):
        frames, _ = source
        out = tmp_path / "report.json"
        done = korva_cmd("run", "momentum.bri", "--data", data, *extra, "--config", "plain.toml", "--out", out,
                         cwd=files)
        assert done.returncode == 0, done.stderr
        bt = expected_market(frames, series=SERIES).backtest(MOMENTUM, {"fee_ratio": 0.002})
        assert_report(done.stdout, bt)
        assert json.loads(out.read_text()) == json.loads(json.dumps(bt.to_dict()))

    def test_json_config_tree_strategy_and_price_series(self, files, source, tmp_path):
        frames, _ = source
        out = tmp_path / "report.json"
        done = korva_cmd("run", "tree.json", "--data", "wide", "--config", "costs.json", "--price", "open",
                         "--out", out, cwd=files)
        assert done.returncode == 0, done.stderr
        bt = expected_market(frames).backtest(MOMENTUM, CONFIG, price_key="open")
        assert_report(done.stdout, bt, frames["index"]["INDEX"])
        assert json.loads(out.read_text()) == json.loads(json.dumps(bt.to_dict()))

    def test_industry_column_feeds_the_industry_operators(self, files, source, tmp_path):
        frames, industry = source
        out = tmp_path / "report.json"
        done = korva_cmd("run", "reversal.bri", "--data", "prices.csv", "--industry-column", "sector",
                         "--out", out, cwd=files)
        assert done.returncode == 0, done.stderr
        bt = expected_market(frames, industry, series=SERIES).backtest(REVERSAL)
        assert json.loads(out.read_text()) == json.loads(json.dumps(bt.to_dict()))

    def test_bootstrap_percentiles_when_configured(self, files, source):
        frames, _ = source
        done = korva_cmd("run", "momentum.bri", "--data", "wide", "--config", "bootstrap.json", cwd=files)
        assert done.returncode == 0, done.stderr
        boot = expected_market(frames).backtest(MOMENTUM, {"bootstrap_samples": 200, "bootstrap_block": 10}).bootstrap
        lines = done.stdout.splitlines()
        at = lines.index("bootstrap, 200 resamples in blocks of 10 dates")
        rows = {line[:20].strip(): line[20:].split() for line in lines[at + 2:]}
        assert rows == {
            "Sharpe ratio": [f"{v:.3f}" for v in boot.loc["sharpe"]],
            "CAGR": [f"{v:.2%}" for v in boot.loc["cagr"]],
            "max drawdown": [f"{v:.2%}" for v in boot.loc["max_drawdown"]],
        }

    def test_unused_binding_is_a_warning_not_a_failure(self, files):
        done = korva_cmd("run", "unused.bri", "--data", "wide", cwd=files)
        assert done.returncode == 0, done.stderr
        assert done.stderr.strip() == "korva: warning: unused.bri:1:5: unused let binding `spare`"

    def test_html_report_when_this_version_has_them(self, files, tmp_path):
        page = tmp_path / "report.html"
        done = korva_cmd("run", "momentum.bri", "--data", "wide", "--html", page, cwd=files)
        if hasattr(korva.Backtest, "to_html"):
            assert done.returncode == 0, done.stderr
            assert "<html" in page.read_text().lower()
        else:
            assert_error(done, 2, "HTML reports are not available")
            assert done.stdout == "" and not page.exists()

    @pytest.mark.parametrize(
        "args,status,words",
        [
            # Files that are not there or not files.
            (("missing.bri", "--data", "wide"), 2, ["missing.bri: no such file"]),
            (("folder.bri", "--data", "wide"), 2, ["folder.bri: is a directory"]),
            (("latin1.bri", "--data", "wide"), 2, ["latin1.bri:2: not UTF-8"]),
            (("momentum.bri", "--data", "missing.parquet"), 2, ["missing.parquet: no such file"]),
            (("momentum.bri", "--data", "nothing"), 2, ["nothing: the directory holds no .parquet or .csv"]),
            (("momentum.bri", "--data", "prices.txt"), 2, ["prices.txt: unknown data format"]),
            (("momentum.bri", "--data", "prices.parquet", "--query", "SELECT 1"), 2, ["--query reads a DuckDB"]),
            (("momentum.bri", "--data", "prices.duckdb"), 2, ["prices.duckdb: a DuckDB database needs --query"]),
            # Configuration files.
            (("momentum.bri", "--data", "wide", "--config", "missing.toml"), 2, ["missing.toml: no such file"]),
            (("momentum.bri", "--data", "wide", "--config", "folder.toml"), 2, ["folder.toml: is a directory"]),
            (("momentum.bri", "--data", "wide", "--config", "config.yaml"), 2, ["config.yaml: unknown configuration"]),
            (("momentum.bri", "--data", "wide", "--config", "latin1.toml"), 2, ["latin1.toml:1: not UTF-8"]),
            (("momentum.bri", "--data", "wide", "--config", "broken.toml"), 2, ["broken.toml:2:"]),
            (("momentum.bri", "--data", "wide", "--config", "broken.json"), 2, ["broken.json:2:15: Expecting value"]),
            (("momentum.bri", "--data", "wide", "--config", "list.json"), 2, ["list.json: the configuration must be"]),
            (("momentum.bri", "--data", "wide", "--config", "unknown_key.toml"), 2,
             ["unknown_key.toml: unknown config key `fees`"]),
            (("momentum.bri", "--data", "wide", "--config", "bad_value.toml"), 2, ["bad_value.toml: fee_ratio = 'high'"]),
            (("momentum.bri", "--data", "wide", "--config", "float_count.json"), 2,
             ["float_count.json: bootstrap_samples = 10.5"]),
            # Outputs that cannot be written: refused before any work.
            (("momentum.bri", "--data", "wide", "--out", "no/such/dir/r.json"), 2, ["--out no/such/dir/r.json"]),
            (("momentum.bri", "--data", "wide", "--out", "nothing"), 2, ["--out nothing: is a directory"]),
            # Usage.
            (("momentum.bri",), 2, ["required: --data"]),
            (("momentum.bri", "--data", "wide", "--bogus"), 2, ["unrecognized arguments: --bogus"]),
            # Strategies and data that do not go together: a failed run.
            (("empty.bri", "--data", "wide"), 1, ["empty.bri: the strategy is empty"]),
            (("comments.bri", "--data", "wide"), 1, ["comments.bri: the strategy is empty"]),
            (("broken.bri", "--data", "wide"), 1, ["broken.bri:3:1: "]),
            (("unknown.bri", "--data", "wide"), 1, ["unknown.bri:2:12: unknown series `closee`", "`close`"]),
            (("momentum.bri", "--data", "wide", "--price", "last"), 1, ["wide: no series 'last'", "close"]),
            (("momentum.bri", "--data", "wide", "--config", "other_bench.toml"), 1,
             ["other_bench.toml: benchmark_key 'spx' is not a series"]),
            (("momentum.bri", "--data", "prices.csv", "--date-column", "day"), 1, ["prices.csv: "]),
            (("momentum.bri", "--data", "prices.csv"), 1, ["prices.csv: ", "'sector' is not numeric"]),
            (("momentum.bri", "--data", "prices.csv", "--fields", "close,price"), 1, ["prices.csv: ", "'price'"]),
            (("momentum.bri", "--data", "wide", "--fields", ","), 2, ["--fields: no names given"]),
            (("reversal.bri", "--data", "prices.csv", "--fields", "close"), 1,
             ["reversal.bri: ", "industry map", "--industry-column"]),
            (("momentum.bri", "--data", "prices.duckdb", "--query", "SELECT * FROM nowhere"), 1,
             ["prices.duckdb: ", "nowhere"]),
        ],
    )
    def test_bad_input_is_one_line_with_the_right_status(self, files, args, status, words):
        done = korva_cmd("run", *args, cwd=files)
        assert_error(done, status, *words)
        assert "Traceback" not in done.stderr and done.stdout == ""

    def test_bom_is_not_part_of_the_strategy(self, files):
        done = korva_cmd("run", "bom.bri", "--data", "wide", cwd=files)
        assert done.returncode == 0, done.stderr


# -- korva lint ----------------------------------------------------------------------------


class TestLint:
    def test_findings_are_file_line_col_and_exit_1(self, files):
        series = ["open", "high", "low", "close", "volume"]
        done = korva_cmd("lint", "unknown.bri", "unused.bri", "momentum.bri", "--series", ",".join(series),
                         cwd=files)
        assert done.returncode == 1, done.stderr
        expected = [
            f"{path}:{f['line']}:{f['col']}: {f['message']}"
            for path in ("unknown.bri", "unused.bri")
            for f in korva.lint((files / path).read_text(), series)
        ]
        assert len(expected) == 2
        assert done.stdout.splitlines() == expected
        assert done.stderr == ""

    @pytest.mark.parametrize("runner", sorted(RUNNERS))
    def test_clean_files_exit_0_silently(self, files, runner):
        done = korva_cmd("lint", "momentum.bri", "reversal.bri", "--series", "close", cwd=files, runner=runner)
        assert (done.returncode, done.stdout, done.stderr) == (0, "", "")

    def test_without_series_names_are_not_checked(self, files):
        done = korva_cmd("lint", "unknown.bri", cwd=files)
        assert (done.returncode, done.stdout) == (0, "")

    def test_source_that_does_not_parse_is_a_finding(self, files):
        done = korva_cmd("lint", "broken.bri", "empty.bri", cwd=files)
        assert done.returncode == 1
        message = str(pytest.raises(ValueError, korva.parse, (files / "broken.bri").read_text()).value)
        assert done.stdout.splitlines() == [f"broken.bri:{message}", "empty.bri:1:1: the strategy is empty"]

    def test_unreadable_file_is_an_error_and_the_others_are_still_linted(self, files):
        done = korva_cmd("lint", "missing.bri", "unused.bri", cwd=files)
        assert_error(done, 2, "missing.bri: no such file")
        assert done.stdout == "unused.bri:1:5: unused let binding `spare`\n"

    def test_empty_series_list_is_a_usage_error(self, files):
        assert_error(korva_cmd("lint", "unused.bri", "--series", " , ", cwd=files), 2, "--series")


# -- korva parse ---------------------------------------------------------------------------


class TestParse:
    @pytest.mark.parametrize("runner", sorted(RUNNERS))
    def test_prints_the_tree_as_json(self, files, runner):
        done = korva_cmd("parse", "reversal.bri", cwd=files, runner=runner)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout) == korva.parse(REVERSAL)
        assert done.stdout.startswith("{\n  ")  # indented for people

    @pytest.mark.parametrize(
        "path,status,words",
        [
            ("broken.bri", 1, ["broken.bri:3:1: "]),
            ("empty.bri", 1, ["empty.bri: the strategy is empty"]),
            ("missing.bri", 2, ["missing.bri: no such file"]),
            ("folder.bri", 2, ["folder.bri: is a directory"]),
            ("latin1.bri", 2, ["latin1.bri:2: not UTF-8 text (byte 0xe9)"]),
            ("deep.bri", 1, ["deep.bri: the expression is nested too deeply"]),
        ],
    )
    def test_bad_files(self, files, path, status, words):
        done = korva_cmd("parse", path, cwd=files)
        assert_error(done, status, *words)
        assert done.stdout == ""


# -- korva demo ----------------------------------------------------------------------------


class TestDemo:
    def test_metrics_match_the_demo_market_backtest(self, tmp_path):
        done = korva_cmd("demo", "--years", "2", "--symbols", "60", "--seed", "4", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        market = korva.demo.market(years=2, symbols=60, seed=4)
        bt = market.backtest(korva.demo.STRATEGY, korva.demo.CONFIG)
        assert_report(done.stdout, bt, market["index"]["INDEX"])
        # The strategy it ran is shown.
        for line in korva.demo.STRATEGY.strip().splitlines():
            assert "    " + line in done.stdout.splitlines()

    @pytest.mark.parametrize(
        "args,words",
        [
            (["--years", "0"], ["--years: must be at least 1"]),
            (["--symbols", "many"], ["--symbols: not a whole number"]),
            (["--seed", "-1"], ["--seed: must be at least 0"]),
            (["--years", "150", "--symbols", "1000"], ["cells"]),
        ],
    )
    def test_bad_sizes_are_usage_errors(self, tmp_path, args, words):
        assert_error(korva_cmd("demo", *args, cwd=tmp_path), 2, *words)


# -- korva ops -----------------------------------------------------------------------------


class TestOps:
    def test_lists_every_operator_by_category(self, tmp_path):
        done = korva_cmd("ops", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        table = korva.operators()
        for category in table.category.unique():
            assert f"{category}:" in done.stdout.splitlines()
        for signature in table.signature:
            assert signature in done.stdout

    @pytest.mark.parametrize("name,shown", [("rsi", "rsi"), ("average", "sma"), ("+", "+")])
    def test_one_operator_in_full(self, tmp_path, name, shown):
        done = korva_cmd("ops", name, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        row = korva.operators(shown)
        assert done.stdout.startswith(row["signature"] + "\n")
        flat = " ".join(done.stdout.split())
        for column in ("summary", "description", "warmup", "nan_rule"):
            assert " ".join(row[column].split()) in flat, column
        assert row["example"].splitlines()[0] in done.stdout

    def test_unknown_name_suggests_one(self, tmp_path):
        assert_error(korva_cmd("ops", "rsii", cwd=tmp_path), 1, "no brindle operator named 'rsii'", "rsi")


# -- the command as a whole ----------------------------------------------------------------


class TestCommand:
    @pytest.mark.parametrize("command,words", [
        ([], ["run", "lint", "parse", "demo", "ops"]),
        (["run"], ["STRATEGY_FILE", "--data", "--query", "--config", "--price", "--out", "--html"]),
        (["lint"], ["FILE", "--series"]),
        (["parse"], ["FILE"]),
        (["demo"], ["--years", "--symbols", "--seed", "--html"]),
    ])
    def test_help(self, tmp_path, command, words):
        done = korva_cmd(*command, "--help", cwd=tmp_path)
        assert done.returncode == 0 and done.stderr == ""
        assert done.stdout.startswith(f"usage: korva {' '.join(command)}".rstrip())
        for word in words:
            assert word in done.stdout

    @pytest.mark.parametrize("runner", sorted(RUNNERS))
    def test_version(self, tmp_path, runner):
        done = korva_cmd("--version", cwd=tmp_path, runner=runner)
        assert (done.returncode, done.stdout.strip()) == (0, f"korva {korva.__version__}")

    @pytest.mark.parametrize("args,words", [
        ([], ["required: COMMAND"]),
        (["backtest"], ["invalid choice: 'backtest'"]),
        (["parse"], ["required: FILE"]),
        (["lint", "a.bri", "--frobnicate"], ["unrecognized arguments: --frobnicate"]),
    ])
    def test_usage_errors(self, tmp_path, args, words):
        assert_error(korva_cmd(*args, cwd=tmp_path), 2, *words)

    def test_ctrl_c_exits_130_quietly(self, tmp_path):
        """Interrupted while it waits for its input: no traceback, status 130."""
        fifo = tmp_path / "strategy.bri"
        os.mkfifo(fifo)
        proc = subprocess.Popen(RUNNERS["module"] + ["parse", str(fifo)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        writer = None
        try:
            deadline = time.monotonic() + 60
            while writer is None:
                # Opening the writing end succeeds only once korva has opened the reading
                # end; from then on it waits in read() for text that never comes.
                try:
                    writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                except OSError as error:
                    assert error.errno == errno.ENXIO
                    assert proc.poll() is None, proc.communicate()
                    assert time.monotonic() < deadline
                    time.sleep(0.02)
            time.sleep(0.2)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=60)
        finally:
            if writer is not None:
                os.close(writer)
            if proc.poll() is None:
                proc.kill()
        assert (proc.returncode, out, err) == (130, "", "")

    def test_a_reader_that_goes_away_ends_it_quietly(self, files):
        """`korva parse long.bri | head -1`: no traceback about the broken pipe."""
        proc = subprocess.Popen(RUNNERS["module"] + ["parse", "long.bri"], cwd=files, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        assert proc.stdout.readline() == b"{\n"
        proc.stdout.close()
        _, err = proc.communicate(timeout=60)
        assert (proc.returncode, err) == (1, b"")

    def test_main_returns_the_status_in_process(self, files, capsys):
        from korva.cli import main

        assert main(["parse", str(files / "momentum.bri")]) == 0
        assert json.loads(capsys.readouterr().out) == korva.parse(MOMENTUM)
        assert main(["lint", str(files / "unused.bri")]) == 1
        assert main(["parse", str(files / "missing.bri")]) == 2
        assert "korva: error: " in capsys.readouterr().err
