#!/usr/bin/env python3
"""Coverage-guided fuzzer of korva's Python API, built on atheris (libFuzzer for Python).

Usage (from the project root; korva and atheris installed: ``pip install atheris``):

    # bounded run, as CI does: exits 0 when nothing is found
    python fuzz/python/api_fuzz.py -max_total_time=60 -dict=fuzz/python/brindle.dict fuzz/python/corpus

    # a longer run: one hour, keeping what it learns in a corpus of your own
    mkdir -p /tmp/korva-corpus
    python fuzz/python/api_fuzz.py -max_total_time=3600 -dict=fuzz/python/brindle.dict \
        /tmp/korva-corpus fuzz/python/corpus

    # replay one input (a crash file or a corpus entry), printing what it does
    KORVA_FUZZ_VERBOSE=1 python fuzz/python/api_fuzz.py path/to/input

libFuzzer writes new inputs into the first corpus directory it is given. When the first
one is the committed corpus (fuzz/python/corpus), this script puts a fresh scratch
directory in front of it, so a run never changes the committed files; it also defaults
``-timeout=20`` (a call on these tiny panels that takes 20 s is a hang) and
``-artifact_prefix`` to a scratch directory (crash files are named in the output). Any
libFuzzer flag given on the command line wins. Use one process only (no -jobs/-workers).

What it drives: the first byte of an input picks a target (its value modulo the number of
targets), the rest feeds it:

  0  parse / lint / format of arbitrary UTF-8 text, and the round trips of what parses
  1  arbitrary text as a strategy on fixed clean panels: evaluate, run_backtest,
     Market.evaluate and Market.backtest, which must agree with each other
  2  JSON text: format (which must give source that parses back to the tree) and 1
  3  strategies generated from the operator registry (``korva.operators()`` and the
     argument kinds of docs/brindle.md), with wrong kinds and counts now and then
  4  random and mutated JSON trees (dicts)
  5  small random panels, DataFrames and the dict form (NaN, inf, duplicate and unsorted
     dates, odd dtypes, odd date values, empty frames, ragged data, numpy arrays of every
     dtype and layout): a bare series must read back as given; evaluate and
     run_backtest with random strategies, configurations and industry maps
  6  Market construction from such panels: dates, symbols, series, pickling, evaluate,
     backtest (every Backtest view), slice, each against what the input says
  7  random configurations on the fixed panels
  8  Market.from_long of small long frames
  9  element-wise, time-series and cross-section operators against values computed here
     from the rules of docs/brindle.md
  10 a JSON object {"strategy", "config"} run on the fixed panels (readable inputs)
  11 token soup: brindle tokens and operator names in random order

Every backtest report is checked against the relations korva.report_fields() documents
(daily lists of one length, drawdown from equity, total_return, max_drawdown, trade
counts and periods, monthly and yearly returns).

Environment: KORVA_FUZZ_VERBOSE=1 prints each input's calls; KORVA_FUZZ_IGNORE passes
over known findings (see IGNORE below); KORVA_FUZZ_MAX_SAMPLES caps the bootstrap sample
counts drawn; KORVA_FUZZ_MEMORY_MB caps the address space (default 6144) so a runaway
allocation is a MemoryError rather than the OOM killer.

A finding is an exception other than the documented ones (ValueError and TypeError;
KeyError for ``market[name]``; MemoryError for ``Market.from_long``), a crash or a hang,
or a result whose shape or content disagrees with an independent expectation (a
``FuzzFinding``).
"""

import datetime
import json
import math
import os
import pickle
import re
import sys
import tempfile
import warnings

import atheris

# Imported before the instrumentation hook so that only korva's own code is instrumented.
import numpy as np
import pandas as pd

with atheris.instrument_imports(include=["korva"]):
    import korva
    import korva._backtest
    import korva._frames
    import korva._market

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
COMMITTED_CORPUS = os.path.join(HERE, "corpus")
VERBOSE = bool(os.environ.get("KORVA_FUZZ_VERBOSE"))

# OverflowError is the runtime's own for a number beyond what the engine's types hold (a
# count below 0 or beyond 64 bits, a float beyond the double range), documented as such.
EXPECTED = (ValueError, TypeError, OverflowError)

warnings.simplefilter("ignore")
korva.set_num_threads(1)


class FuzzFinding(Exception):
    """A result that disagrees with what the documentation promises; `kind` names the
    class of disagreement (for KORVA_FUZZ_IGNORE)."""

    def __init__(self, message, kind="result"):
        super().__init__(message)
        self.kind = kind


# Findings to pass over, so that a long run can look past known, unfixed ones: "|"-separated
# texts, each matched against "Type: message" of the finding (a FuzzFinding's kind counts
# as its type), e.g. KORVA_FUZZ_IGNORE="format-meaning|OverflowError: int too big".
IGNORE = [k for k in os.environ.get("KORVA_FUZZ_IGNORE", "").split("|") if k]


def ignored(error):
    kind = error.kind if isinstance(error, FuzzFinding) else type(error).__name__
    text = f"{kind}: {error}"
    return any(k in text for k in IGNORE)


def log(*args):
    if VERBOSE:
        print(*args, file=sys.stderr)


def call(fn, *args, expected=EXPECTED, **kwargs):
    """(True, result) or (False, exception) for a documented exception; anything else
    propagates and becomes a finding."""
    try:
        return True, fn(*args, **kwargs)
    except expected as error:
        log(f"  {getattr(fn, '__name__', fn)} raised {type(error).__name__}: {error}")
        return False, error


# ---------------------------------------------------------------------------------------
# The language: operators, their arguments and the tokens of brindle


def _argument_kinds():
    """{display name: [(argument, kind, required), ...]} from the tables of brindle.md."""
    kinds = {}
    path = os.path.join(ROOT, "docs", "brindle.md")
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return kinds
    current = None
    for line in text.splitlines():
        heading = re.match(r"^### `(.+)`\s*$", line)
        if heading:
            current = heading.group(1)
            kinds[current] = []
            continue
        if line.startswith("## "):
            current = None
            continue
        row = re.match(r"^\| `(\w+)` \| ([\w ]+) \| ([^|]+) \|", line)
        if row and current is not None:
            kinds[current].append((row.group(1), row.group(2).strip(), row.group(3).strip() == "required"))
    return kinds


def _guess_kind(arg):
    if arg in ("n", "d", "nwindow", "nsatisfy", "nstocks_limit"):
        return "count"
    if arg in ("stop_loss", "take_profit", "trail_stop", "trail_stop_activation"):
        return "number"
    if arg in ("pct", "ascending", "add_const"):
        return "bool"
    if arg in ("freq", "agg"):
        return "str"
    if arg == "categories":
        return "str list"
    if arg == "by":
        return "expr list"
    return "expr"


def _load_operators():
    ops = korva.operators()
    kinds = _argument_kinds()
    functions, infix, prefix, tags = [], [], [], {}
    for name, row in ops.iterrows():
        tags[row["tag"]] = name
        signature = row["signature"]
        if re.match(r"^\w+\(", signature):
            args = kinds.get(name)
            if not args:  # no table: read the signature itself
                args = []
                inner = signature[signature.index("(") + 1 : -1]
                for item in (p.strip() for p in inner.split(",")):
                    if item.startswith("["):
                        args.append((item.strip("[]").split(",")[0].strip(), "expr list", True))
                        continue
                    arg = item.rstrip("?").split("=")[0]
                    args.append((arg, _guess_kind(arg), not item.endswith("?") and "=" not in item))
            functions.append((name, args, list(row["aliases"])))
        elif name == "unary -" or signature.startswith("-"):
            prefix.append("-")
        elif signature.startswith("not"):
            prefix.append("not")
        else:
            infix.append(name)
    return functions, infix, prefix, tags


FUNCTIONS, INFIX, PREFIX, TAGS = _load_operators()
TAG_NAMES = sorted(TAGS) + ["Data", "Const"]
SERIES = ["close", "open", "high", "low", "volume", "index"]
ODD_SERIES = ["x", "Close", "let", "_", "a1", "rank", "true", "é", ""]
LET_NAMES = ["a", "m", "sig", "b_2"]
STRINGS = ['"ME"', '"W"', '"QE"', '"YE"', '"mean"', '"sum"', '"std"', '""', '"M"', '"me"', '"tech"', '"其他"',
           '"x y"']
COUNTS = ["0", "1", "2", "3", "5", "20", "1_0", "2.5", "1e3", "1e-3", "4294967297", "9223372036854775808",
          "99999999999999999999", "0.0", "1e308"]
NUMBERS = ["0", "0.1", "0.5", "1", "2", "1e-9", "1e300", "100", "0.0", "3.25", "1_000.5"]
TEXT_TOKENS = (
    [name for name, _, _ in FUNCTIONS]
    + [alias for _, _, aliases in FUNCTIONS for alias in aliases]
    + INFIX + ["not", "-", "let", "=", "(", ")", "[", "]", ",", "#", "\n", " ", "true", "false"]
    + SERIES + ODD_SERIES + STRINGS + COUNTS + NUMBERS
    + [f"{arg}=" for _, args, _ in FUNCTIONS for arg, _, _ in args]
)


class Gen:
    """Random brindle source from the operator registry, driven by a data provider."""

    def __init__(self, fdp, series):
        self.fdp = fdp
        self.series = series
        self.bound = []

    def pick(self, seq):
        return seq[self.fdp.ConsumeIntInRange(0, len(seq) - 1)]

    def chance(self, n=2):
        """True with probability 1/n."""
        return self.fdp.ConsumeIntInRange(0, n - 1) == 0

    def leaf(self):
        if self.bound and self.chance(3):
            return self.pick(self.bound)
        if self.chance(12):
            return self.pick(ODD_SERIES)
        return self.pick(self.series)

    def value(self, kind, depth):
        if kind == "count":
            return self.pick(COUNTS) if self.chance(4) else self.pick(["1", "2", "3", "5"])
        if kind == "number":
            return self.pick(NUMBERS)
        if kind == "bool":
            return self.pick(["true", "false", "true", "1", "close"])
        if kind == "str":
            return self.pick(STRINGS)
        if kind == "str list":
            return "[" + ", ".join(self.pick(STRINGS) for _ in range(self.fdp.ConsumeIntInRange(0, 3))) + "]"
        if kind == "expr list":
            return "[" + ", ".join(self.expr(depth + 1) for _ in range(self.fdp.ConsumeIntInRange(0, 2))) + "]"
        return self.expr(depth + 1)

    def call(self, depth):
        name, args, aliases = self.pick(FUNCTIONS)
        if aliases and self.chance(3):
            name = self.pick(aliases)
        pieces, keyword = [], False
        for arg, kind, required in args:
            if not required and self.chance(2):
                keyword = True
                continue
            if self.chance(16):  # a wrong kind now and then
                kind = self.pick(["count", "number", "bool", "str", "str list", "expr list", "expr"])
            text = self.value(kind, depth)
            if keyword or (not required and self.chance(2)) or self.chance(8):
                keyword = True
                pieces.append(f"{arg}={text}")
            else:
                pieces.append(text)
        if self.chance(20):
            pieces.append(self.expr(depth + 1))  # one too many
        if self.chance(20) and pieces:
            pieces.pop(0)  # one too few
        trailing = "," if pieces and self.chance(10) else ""
        return f"{name}({', '.join(pieces)}{trailing})"

    def expr(self, depth=0):
        if depth >= 4:
            return self.leaf()
        choice = self.fdp.ConsumeIntInRange(0, 9)
        if choice <= 1:
            return self.leaf()
        if choice <= 5:
            return self.call(depth)
        if choice <= 7:
            left = self.pick(NUMBERS) if self.chance(5) else self.expr(depth + 1)
            right = self.pick(NUMBERS) if self.chance(3) else self.expr(depth + 1)
            op = self.pick(INFIX)
            return f"({left} {op} {right})" if self.chance(2) else f"{left} {op} {right}"
        if choice == 8:
            return f"{self.pick(PREFIX)} {self.expr(depth + 1)}"
        return f"({self.expr(depth + 1)})"

    def program(self):
        lines = []
        if self.chance(4):
            lines.append("# " + self.pick(["momentum", "", "ünïcode", "let x = 1"]))
        for _ in range(self.fdp.ConsumeIntInRange(0, 2) if self.chance(2) else 0):
            name = self.pick(LET_NAMES)
            lines.append(f"let {name} = {self.expr(1)}" + ("  # note" if self.chance(6) else ""))
            self.bound.append(name)
        lines.append(self.expr())
        return ("\n" if self.fdp.ConsumeIntInRange(0, 3) else " ").join(lines)


def random_tree(fdp, depth=0):
    """A random, mostly well-formed JSON expression tree (a dict)."""
    kind = fdp.ConsumeIntInRange(0, 9)
    if depth >= 3 or kind <= 2:
        if fdp.ConsumeIntInRange(0, 5) == 0:
            return {"op": "Const", "value": random_number(fdp)}
        return {"op": "Data", "name": fdp.PickValueInList(SERIES + ODD_SERIES)}
    if kind == 9:  # junk
        return fdp.PickValueInList([None, 1, 1.5, "close", [], {}, {"op": 5}, {"op": "Nope"}, {"name": "close"},
                                    {"op": "Data", "name": 7}, {"op": "Data"}, [{"op": "Data", "name": "close"}]])
    tree = {"op": fdp.PickValueInList(TAG_NAMES)}
    name = TAGS.get(tree["op"])
    args = next((a for n, a, _ in FUNCTIONS if n == name), None)
    if args is None:  # infix or prefix
        args = [("l", "expr", True), ("r", "expr", True)] if name not in ("not", "unary -") else [("of", "expr", True)]
    for arg, argkind, required in args:
        if not required and fdp.ConsumeBool():
            continue
        if argkind == "count":
            tree[arg] = fdp.PickValueInList([1, 2, 3, 0, -1, 2.5, 2**40, 2**64, True, "3", None])
        elif argkind == "number":
            tree[arg] = fdp.PickValueInList([0.1, 0.0, -0.5, 1e300, 1, True, "x"])
        elif argkind == "bool":
            tree[arg] = fdp.PickValueInList([True, False, 1, 0, "true", None])
        elif argkind == "str":
            tree[arg] = fdp.PickValueInList(["ME", "W", "QE", "YE", "mean", "sum", "std", "", 5, None])
        elif argkind == "str list":
            tree[arg] = fdp.PickValueInList([["a"], [], ["a", "b"], [1], "a", None])
        elif argkind == "expr list":
            tree[arg] = [random_tree(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 2))]
        else:
            tree[arg] = random_tree(fdp, depth + 1)
    if fdp.ConsumeIntInRange(0, 7) == 0:
        tree[fdp.PickValueInList(["extra", "n", "of", "op", "value", ""])] = random_tree(fdp, depth + 1)
    return tree


def random_number(fdp):
    return fdp.PickValueInList([0, 1, 2.5, -3, 1e308, 5e-324, 2**53 + 1, 2**63, 2**70, True,
                                float("nan"), float("inf"), -0.0, 7])


def mutate_tree(fdp, tree):
    """A parsed tree with one node replaced, removed or retyped."""
    if not isinstance(tree, dict):
        return tree
    tree = json.loads(json.dumps(tree))
    node, steps = tree, fdp.ConsumeIntInRange(0, 4)
    for _ in range(steps):
        children = [k for k, v in node.items() if isinstance(v, dict)]
        if not children:
            break
        node = node[fdp.PickValueInList(children)]
    keys = sorted(node)
    action = fdp.ConsumeIntInRange(0, 4)
    key = fdp.PickValueInList(keys) if keys else "op"
    if action == 0:
        node.pop(key, None)
    elif action == 1:
        node[key] = random_number(fdp)
    elif action == 2:
        node[key] = random_tree(fdp, 2)
    elif action == 3:
        node["op"] = fdp.PickValueInList(TAG_NAMES)
    else:
        node[key] = fdp.PickValueInList([None, "", [], {}, "ME", -1, [None]])
    return tree


def strategy(fdp, series):
    """A strategy in one of the accepted forms (and sometimes a wrong one)."""
    source = Gen(fdp, series).program()
    form = fdp.ConsumeIntInRange(0, 9)
    if form <= 4:
        return source
    if form <= 7:
        ok, tree = call(korva.parse, source)
        if not ok:
            return source
        if form == 6:
            tree = mutate_tree(fdp, tree)
        if form == 7:
            return json.dumps(tree)
        return tree
    if form == 8:
        return random_tree(fdp)
    return fdp.PickValueInList([None, 5, b"close", ["close"], "", "   ", "{}", "{", "[1]", '{"op": "Data"}', "null"])


# ---------------------------------------------------------------------------------------
# Panels

SYMBOLS = ["AAA", "BBB", "CCC", "DDD", "", "0700", "é", "a b"]
DAY = datetime.date(2024, 1, 2)


def date_forms(day, yyyymmdd):
    """One date in the forms a panel may hold it."""
    return [day, pd.Timestamp(day), np.int64(yyyymmdd), yyyymmdd, str(yyyymmdd),
            datetime.datetime(day.year, day.month, day.day, 13)]


def random_dates(fdp, n, clean=False):
    """(dates as given, the YYYYMMDD ints korva should read or None when unknown)."""
    style = fdp.PickValueInList([0, 3, 4, 5]) if clean else fdp.ConsumeIntInRange(0, 11)
    step = fdp.PickValueInList([1, 1, 3, 7, 31, 95, 400])
    start = DAY + datetime.timedelta(days=fdp.ConsumeIntInRange(0, 60))
    days = [start + datetime.timedelta(days=i * step) for i in range(n)]
    if style in (1, 2) and n > 1:  # duplicated or shuffled
        a, b = fdp.ConsumeIntInRange(0, n - 1), fdp.ConsumeIntInRange(0, n - 1)
        if style == 1:
            days[a] = days[b]
        else:
            days[a], days[b] = days[b], days[a]
    ints = [d.year * 10000 + d.month * 100 + d.day for d in days]
    if style <= 4:
        return pd.DatetimeIndex(pd.to_datetime(days)), ints
    if style == 5:
        return ints, ints
    if style == 6:
        return [d.isoformat() for d in days], ints
    if style == 7:
        odd = [fdp.PickValueInList([0, -1, 20241399, 20240230, 2**31 - 1, -(2**31), 10000101, 99991231, 19000228,
                                    True, 17000101]) for _ in range(n)]
        return odd, [int(x) for x in odd]
    if style == 8:
        mixed = [fdp.PickValueInList(date_forms(d, i)) for d, i in zip(days, ints)]
        return mixed, ints
    if style == 9:
        zone = fdp.PickValueInList(["UTC", "Asia/Tokyo", "America/New_York"])
        return pd.DatetimeIndex(pd.to_datetime(days)).tz_localize(zone), ints
    if style == 10:
        years = ["1000-01-01", "2500-06-30", "1677-09-21", "2262-04-12", "9999-12-31"]
        far = [np.datetime64(fdp.PickValueInList(years), "s") for _ in range(n)]
        index = pd.DatetimeIndex(np.array(far, dtype="datetime64[s]"))
        return index, [t.year * 10000 + t.month * 100 + t.day for t in index]
    bad = [fdp.PickValueInList([None, 1.5, float("nan"), "abc", "", b"2024", pd.NaT, 2**40, "2024-13-45",
                                np.datetime64("2024-01-31"), "20240102"]) for _ in range(n)]
    return bad, None


FRAME_DTYPES = ["float64", "float64", "object", "float32", "Float64", "int64", "Int64", "bool", "boolean",
                "complex128", "str", "category", "datetime64[ns]"]
CELLS = [1.0, 2.0, 100.0, 101.5, 99.25, 0.0, -1.0, float("nan"), float("inf"), float("-inf"), 1e308, 5e-324, None,
         3, True, -0.0, 1e-300]


def random_cells(fdp, n_dates, n_symbols):
    """A rows x columns list of cells, mostly prices around 100."""
    rows = []
    clean = fdp.ConsumeIntInRange(0, 2) > 0
    for i in range(n_dates):
        row = []
        for j in range(n_symbols):
            if clean and fdp.ConsumeIntInRange(0, 7):
                row.append(100.0 + fdp.ConsumeIntInRange(-40, 40) / 4 + i + j)
            else:
                row.append(fdp.PickValueInList(CELLS))
        rows.append(row)
    return rows


def as_float(x):
    if x is None:
        return float("nan")
    return float(x)


def random_panel(fdp, name, clean=False):
    """(panel as given, expected read-back {dates, symbols, data} or None when unknown)."""
    n_dates = fdp.ConsumeIntInRange(0, 6)
    n_symbols = fdp.ConsumeIntInRange(0, 4)
    dates, ints = random_dates(fdp, n_dates, clean)
    if clean or fdp.ConsumeIntInRange(0, 4):
        symbols = SYMBOLS[:n_symbols]
    else:
        symbols = [fdp.PickValueInList(SYMBOLS) for _ in range(n_symbols)]
    rows = random_cells(fdp, n_dates, n_symbols)
    expected = None
    if ints is not None:
        expected = {"dates": ints, "symbols": list(symbols), "data": [[as_float(c) for c in r] for r in rows]}
    shape = fdp.PickValueInList([0, 11]) if clean else fdp.ConsumeIntInRange(0, 11)
    if shape <= 4:  # a DataFrame
        if n_symbols:
            frame = pd.DataFrame(rows, columns=list(symbols), dtype=object)
        else:
            frame = pd.DataFrame(index=range(n_dates))
        dtype = "float64" if clean else fdp.PickValueInList(FRAME_DTYPES)
        try:
            frame = frame.astype(dtype)
        except (TypeError, ValueError, OverflowError):
            dtype = "object"
        try:
            frame.index = dates if len(dates) == len(frame) else frame.index
        except (TypeError, ValueError):
            pass
        if dtype not in ("float64", "object", "float32", "Float64") or not isinstance(dates, pd.DatetimeIndex):
            expected = None  # the conversion of the cells or dates is pandas' business
        elif dtype == "float32" and expected is not None:
            expected["data"] = [[float(np.float32(c)) for c in r] for r in expected["data"]]
        if expected is not None and dtype == "object" and any(isinstance(c, bool) for r in rows for c in r):
            expected = None
        if fdp.ConsumeIntInRange(0, 9) == 0:
            frame.columns = pd.MultiIndex.from_tuples([(c, "x") for c in frame.columns]) if n_symbols else frame.columns
            expected = None
        return frame, expected
    panel = {"dates": list(dates) if not isinstance(dates, list) else dates, "symbols": list(symbols), "data": rows}
    if shape == 5:
        panel["data"] = np.array([[as_float(c) for c in r] for r in rows], dtype=np.float64).reshape(n_dates, n_symbols)
    elif shape == 6:  # ragged or wrong size
        if rows:
            rows[fdp.ConsumeIntInRange(0, len(rows) - 1)].append(1.0)
        else:
            panel["data"] = [[1.0]]
        expected = None
    elif shape == 7:  # a missing or extra key, or an odd container
        action = fdp.ConsumeIntInRange(0, 5)
        if action == 0:
            panel.pop(fdp.PickValueInList(["dates", "symbols", "data"]))
        elif action == 1:
            panel["extra"] = 1
        elif action == 2:
            panel["symbols"] = "AAA"
        elif action == 3:
            panel["data"] = "cells"
        elif action == 4:
            panel["dates"] = tuple(panel["dates"])
        else:
            panel["symbols"] = [1, 2][: n_symbols]
        expected = None if action != 1 else expected
    elif shape == 8:  # cells of odd types
        if rows and rows[0]:
            rows[0][0] = fdp.PickValueInList(["1.5", b"1", [1.0], {}, complex(1, 1), np.float32(2.5), np.int8(3),
                                              pd.NA, np.nan, np.bool_(True), 2**1100])
        expected = None
    elif shape == 10:  # numpy arrays of every layout and dtype
        return numpy_panel(fdp, panel, expected)
    elif shape == 9:
        panel = fdp.PickValueInList([None, [], "close", 5, {"dates": [], "symbols": [], "data": []}, pd.Series([1.0]),
                                     np.zeros((2, 2)), {}])
        expected = None
    return panel, expected


NUMERIC_DTYPES = ["float64", "float32", "float16", "longdouble", ">f8", "int64", "int32", "int8", "uint8", "uint64",
                  "bool"]


def numpy_panel(fdp, panel, expected):
    """The dict form with numpy arrays: dates, symbols and cells in odd dtypes and layouts.
    Numeric arrays are read cell by cell as float(value); a complex array whose cells have
    an imaginary component must be refused (as a complex cell is)."""
    rows = panel["data"]
    n_dates, n_symbols = len(rows), len(panel["symbols"])
    cells = np.array([[as_float(c) for c in r] for r in rows], dtype=np.float64).reshape(n_dates, n_symbols)
    kind = fdp.ConsumeIntInRange(0, 5)
    if kind <= 2:
        dtype = fdp.PickValueInList(NUMERIC_DTYPES)
        with np.errstate(all="ignore"):
            if dtype == "bool":
                array = cells > 100
            elif dtype[0] in "iu":
                limits = np.iinfo(dtype)
                array = np.nan_to_num(cells, nan=0, posinf=0, neginf=0).clip(limits.min, limits.max).astype(dtype)
            else:
                array = cells.astype(dtype)
        want = [[float(x) for x in r] for r in array.tolist()] if array.size else [[] for _ in range(n_dates)]
    elif kind == 3:  # complex with imaginary components
        array = cells + 1j
        want = "refused" if array.size else None
    elif kind == 4:  # a view: reversed rows, strided columns
        wide = np.repeat(cells, 2, axis=1)
        wide[:, 1::2] = -7.0
        array = wide[:, ::2][::-1]
        want = cells[::-1].tolist()
        panel["dates"] = list(panel["dates"])[::-1]
        if expected is not None:
            expected = dict(expected, dates=expected["dates"][::-1])
    else:
        array = np.asfortranarray(cells)
        want = cells.tolist()
    panel["data"] = array
    date_dtype = fdp.PickValueInList([None, "int64", "int32", "uint64", "object"])
    if date_dtype and all(isinstance(d, (int, np.integer)) and not isinstance(d, bool) for d in panel["dates"]):
        try:
            panel["dates"] = np.array(panel["dates"], dtype=date_dtype)
        except OverflowError:
            pass
    if fdp.ConsumeBool():
        panel["symbols"] = np.array(panel["symbols"], dtype=str) if n_symbols else np.array([], dtype=str)
    if expected is None or want is None:
        return panel, None
    if want == "refused":
        return panel, "refused"
    return panel, dict(expected, data=want)


def random_panels(fdp):
    """({name: panel}, {name: expected read-back or None})."""
    panels, expected = {}, {}
    clean = fdp.ConsumeIntInRange(0, 2) == 0  # well-formed panels reach further
    names = ["close"] if clean or fdp.ConsumeIntInRange(0, 5) else []
    for extra in SERIES[1:] + ["x"]:
        if fdp.ConsumeIntInRange(0, 3) == 0:
            names.append(extra)
    for name in names:
        panels[name], expected[name] = random_panel(fdp, name, clean)
    if not clean and fdp.ConsumeIntInRange(0, 19) == 0:
        panels[fdp.PickValueInList([1, None, ("close",)])] = panels.get("close")
    return panels, expected


def fixed_panels():
    """Clean panels: 9 dates over two months, 3 symbols, one gap."""
    dates = [20240102, 20240103, 20240104, 20240105, 20240131, 20240201, 20240202, 20240229, 20240301]
    symbols = ["AAA", "BBB", "CCC"]
    close = [[100 + i + j * 3 + (i * j % 3) for j in range(3)] for i in range(len(dates))]
    close[3][1] = None
    panels = {
        "close": close,
        "open": [[c - 0.5 if c is not None else None for c in r] for r in close],
        "high": [[c + 1 if c is not None else None for c in r] for r in close],
        "low": [[c - 1 if c is not None else None for c in r] for r in close],
        "volume": [[1000.0 * (1 + (i + j) % 4) for j in range(3)] for i in range(len(dates))],
    }
    out = {name: {"dates": dates, "symbols": symbols, "data": data} for name, data in panels.items()}
    out["index"] = {"dates": dates, "symbols": ["IDX"], "data": [[50.0 + i] for i in range(len(dates))]}
    return out


FIXED = fixed_panels()
FIXED_INDUSTRY = {"AAA": "tech", "BBB": "tech", "CCC": "bank"}
FIXED_MARKET = korva.Market(FIXED, industry=FIXED_INDUSTRY)


# ---------------------------------------------------------------------------------------
# Configurations

CONFIG_KEYS = list(korva.config_keys().index)
# KORVA_FUZZ_MAX_SAMPLES caps the bootstrap_samples drawn, to look past a known slow or
# memory-hungry count (an unbounded count takes ~25 s to exhaust memory).
MAX_SAMPLES = int(os.environ["KORVA_FUZZ_MAX_SAMPLES"]) if os.environ.get("KORVA_FUZZ_MAX_SAMPLES") else None
CONFIG_TYPES = dict(korva.config_keys()["type"])


def random_config(fdp, series):
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind == 0:
        return None
    if kind == 1:
        return fdp.PickValueInList([{}, [], "fee_ratio=0.1", 5, {"fee_ratio": 0.001}, [("fee_ratio", 0.1)]])
    config = {}
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        key = fdp.PickValueInList(CONFIG_KEYS) if fdp.ConsumeIntInRange(0, 7) else fdp.PickValueInList(
            ["fee", "", "FEE_RATIO", 1, None, "price_key", "bootstrap"])
        kind = CONFIG_TYPES.get(key, "float")
        odd = fdp.ConsumeIntInRange(0, 5) == 0
        if kind == "float":
            value = fdp.PickValueInList([0.0, 0.001, 0.01, 0.1, 0.5, 1.0, 2.0, 1e6, -0.1, float("nan")]) \
                if not odd else \
                fdp.PickValueInList([float("inf"), -float("inf"), 1e308, 5e-324, 1, True, "0.1", None, [0.1], 10**30,
                                     2**1100, np.float32(0.5), np.int64(2)])
        elif kind == "int":
            value = fdp.PickValueInList([0, 1, 2, 3, 7, 50]) if not odd else \
                fdp.PickValueInList([-1, 2**31, 2**63, 2**64, 2.0, 2.5, True, "10", None, float("nan"), np.int64(3)])
        else:
            value = fdp.PickValueInList(series + ["index"]) if not odd else \
                fdp.PickValueInList(["nope", "", None, 5, ["index"], "x"])
        config[key] = value
    return capped(config)


def capped(config):
    """The configuration with bootstrap_samples capped at KORVA_FUZZ_MAX_SAMPLES, when set."""
    samples = config.get("bootstrap_samples") if isinstance(config, dict) else None
    if MAX_SAMPLES is not None and isinstance(samples, int) and samples > MAX_SAMPLES:
        config = dict(config, bootstrap_samples=MAX_SAMPLES)
    return config


# ---------------------------------------------------------------------------------------
# Checks


def same_cell(a, b):
    return (a == b) or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def check_panel_dict(result, what):
    """The {dates, symbols, data} dict of korva.evaluate: rectangular and of the right types."""
    if not isinstance(result, dict) or set(result) != {"dates", "symbols", "data"}:
        raise FuzzFinding(f"{what}: not a {{dates, symbols, data}} dict: {result!r:.300}")
    dates, symbols, data = result["dates"], result["symbols"], result["data"]
    if not all(isinstance(d, int) for d in dates):
        raise FuzzFinding(f"{what}: dates are not ints: {dates!r:.300}")
    if not all(isinstance(s, str) for s in symbols):
        raise FuzzFinding(f"{what}: symbols are not str: {symbols!r:.300}")
    if len(data) != len(dates) or any(len(row) != len(symbols) for row in data):
        raise FuzzFinding(f"{what}: {len(dates)} dates x {len(symbols)} symbols but data rows "
                          f"{[len(r) for r in data]}")
    if not all(isinstance(c, float) for row in data for c in row):
        raise FuzzFinding(f"{what}: cells that are not float")


def check_echo(result, expected, what):
    """A bare series leaf returns its input as given."""
    if expected is None:
        return
    for key in ("dates", "symbols"):
        if result[key] != expected[key]:
            raise FuzzFinding(f"{what}: {key} read back as {result[key]!r}, given {expected[key]!r}")
    for i, (got, want) in enumerate(zip(result["data"], expected["data"])):
        if not all(same_cell(a, b) for a, b in zip(got, want)):
            raise FuzzFinding(f"{what}: row {i} read back as {got!r}, given {want!r}")


DAILY = ("equity", "drawdown", "rolling_sharpe", "rolling_volatility")


def check_report(report, what):
    if not isinstance(report, dict):
        raise FuzzFinding(f"{what}: the report is a {type(report).__name__}")
    for key in ("dates", "equity", "drawdown", "metrics", "trades", "monthly_returns", "yearly_returns") + DAILY:
        if key not in report:
            raise FuzzFinding(f"{what}: the report lacks {key!r}: {sorted(report)}")
    n = len(report["dates"])
    for key in DAILY + (("benchmark",) if "benchmark" in report else ()):
        if len(report[key]) != n:
            raise FuzzFinding(f"{what}: {n} dates but {len(report[key])} {key} values")
    for key in ("monthly_returns", "yearly_returns"):
        periods = [p["period"] for p in report[key]]
        if not all(calendar_date(d) for d in report["dates"]):
            break  # periods of non-calendar dates (run_backtest takes any int) have no order to check
        if periods != sorted(set(periods)):
            raise FuzzFinding(f"{what}: {key} periods not ascending and unique: {periods}")
    known = set(report["dates"])
    for trade in report["trades"]:
        if trade["entry_date"] not in known or (trade["exit_date"] is not None and trade["exit_date"] not in known):
            raise FuzzFinding(f"{what}: a trade on dates outside the report: {trade}")
    for name, value in report["metrics"].items():
        if value is not None and not isinstance(value, (int, float)):
            raise FuzzFinding(f"{what}: metric {name} is {value!r}")
    dates = report["dates"]
    if any(a >= b for a, b in zip(dates, dates[1:])):
        raise FuzzFinding(f"{what}: dates not ascending without repeats: {dates}")
    check_report_values(report, what)


def calendar_date(yyyymmdd):
    try:
        datetime.date(yyyymmdd // 10000, yyyymmdd // 100 % 100, yyyymmdd % 100)
        return True
    except ValueError:
        return False


def near(got, want, what, name):
    """A report number against one computed here (None stands for a non-finite value)."""
    if want is None or not math.isfinite(want):
        ok = got is None
    else:
        ok = got is not None and math.isclose(got, want, rel_tol=1e-9, abs_tol=1e-12)
    if not ok:
        raise FuzzFinding(f"{what}: {name} is {got!r}, expected {want!r} from the report's own series",
                          "report-values")


def check_report_values(report, what):
    """The relations report_fields() documents between the report's lists and numbers."""
    equity, dates = report["equity"], report["dates"]
    if not dates or any(e is None for e in equity):
        return
    peak = -math.inf
    for i, e in enumerate(equity):
        peak = max(peak, e)
        near(report["drawdown"][i], e / peak - 1 if peak else None, what, f"drawdown[{i}]")
    metrics = report["metrics"]
    near(metrics["total_return"], equity[-1] / equity[0] - 1 if equity[0] else None, what, "total_return")
    finite_dd = [d for d in report["drawdown"] if d is not None]
    if finite_dd:
        near(metrics["max_drawdown"], min(finite_dd), what, "max_drawdown")
    closed = [t["ret"] for t in report["trades"] if t["exit_date"] is not None]
    near(metrics["num_trades"], float(len(closed)), what, "num_trades")
    if closed and all(r is not None for r in closed):
        near(metrics["win_rate"], sum(r > 0 for r in closed) / len(closed), what, "win_rate")
        near(metrics["best_trade"], max(closed), what, "best_trade")
        near(metrics["worst_trade"], min(closed), what, "worst_trade")
    index = {d: i for i, d in enumerate(dates)}
    for trade in report["trades"]:
        end = index[trade["exit_date"]] if trade["exit_date"] is not None else len(dates) - 1
        if trade["period"] != end - index[trade["entry_date"]]:
            raise FuzzFinding(f"{what}: trade {trade} has period {trade['period']}, "
                              f"expected {end - index[trade['entry_date']]}", "report-values")
    if len(dates) <= 252 and any(v is not None for v in report["rolling_sharpe"] + report["rolling_volatility"]):
        raise FuzzFinding(f"{what}: rolling values within the first 252 dates", "report-values")
    if not all(calendar_date(d) for d in dates):
        return
    for key, width in (("monthly_returns", 100), ("yearly_returns", 10000)):
        periods, base, last = [], equity[0], None
        for d, e in zip(dates, equity):
            period = d // width
            if periods and periods[-1][0] != period:
                base = last
            if not periods or periods[-1][0] != period:
                periods.append([period, None])
            periods[-1][1] = e / base - 1 if base else None
            last = e
        if len(periods) != len(report[key]):
            raise FuzzFinding(f"{what}: {len(report[key])} {key}, expected {len(periods)}", "report-values")
        for (period, ret), entry in zip(periods, report[key]):
            near(entry["ret"], ret, what, f"{key}[{entry['period']}]")


def check_frame(frame, what):
    if not isinstance(frame, pd.DataFrame):
        raise FuzzFinding(f"{what}: not a DataFrame but {type(frame).__name__}")
    if frame.shape != (len(frame.index), len(frame.columns)) or not isinstance(frame.index, pd.DatetimeIndex):
        raise FuzzFinding(f"{what}: shape {frame.shape}, index {type(frame.index).__name__}")
    if len(frame.columns) and not all(dtype == np.float64 for dtype in frame.dtypes):
        raise FuzzFinding(f"{what}: dtypes {set(map(str, frame.dtypes))}")


def frame_as_dict(frame):
    days = frame.index
    return {
        "dates": [int(d.year * 10000 + d.month * 100 + d.day) for d in days],
        "symbols": [str(c) for c in frame.columns],
        "data": frame.to_numpy(dtype=np.float64).tolist(),
    }


def check_same(a, b, what):
    if a["dates"] != b["dates"] or a["symbols"] != b["symbols"]:
        raise FuzzFinding(f"{what}: dates/symbols differ: {a['dates']} {a['symbols']} vs {b['dates']} {b['symbols']}")
    for i, (x, y) in enumerate(zip(a["data"], b["data"])):
        if len(x) != len(y) or not all(same_cell(p, q) for p, q in zip(x, y)):
            raise FuzzFinding(f"{what}: row {i} differs: {x} vs {y}")


def same_json(a, b):
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same_json(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_json(x, y) for x, y in zip(a, b))
    return same_cell(a, b)


def check_backtest(bt, what):
    """Every view of a Backtest has one row per date, and to_dict agrees with the views."""
    equity = bt.equity
    index = equity.index
    if not index.is_monotonic_increasing or not index.is_unique:
        raise FuzzFinding(f"{what}: the dates are not ascending: {list(index)[:10]}")
    for name in ("drawdown", "returns", "exposure", "turnover", "rolling"):
        view = getattr(bt, name)
        if len(view) != len(index) or not view.index.equals(index):
            raise FuzzFinding(f"{what}: {name} has {len(view)} rows, equity {len(index)}")
    if bt.benchmark is not None and len(bt.benchmark) != len(index):
        raise FuzzFinding(f"{what}: benchmark has {len(bt.benchmark)} rows, equity {len(index)}")
    report = bt.to_dict()
    check_report(report, what + " to_dict")
    if len(report["dates"]) != len(index):
        raise FuzzFinding(f"{what}: to_dict has {len(report['dates'])} dates, equity {len(index)}")
    # the report is JSON: a non-finite number is None there
    pairs = zip(report["equity"], equity)
    if not all((a is None and not math.isfinite(b)) or same_cell(a, float(b)) for a, b in pairs):
        raise FuzzFinding(f"{what}: to_dict equity {report['equity']} differs from Backtest.equity {list(equity)}")
    metrics = bt.metrics
    if list(metrics.index) != [k for k in metrics.index if k in report["metrics"]]:
        raise FuzzFinding(f"{what}: metrics {list(metrics.index)} vs to_dict {sorted(report['metrics'])}")
    if len(bt.trades) != len(report["trades"]):
        raise FuzzFinding(f"{what}: {len(bt.trades)} trades vs {len(report['trades'])} in to_dict")
    exposure = bt.exposure.to_numpy()
    if len(exposure) and np.isfinite(exposure).all():
        near(report["metrics"]["avg_exposure"], float(np.mean(exposure)), what, "avg_exposure")
        near(report["metrics"]["time_in_market"], float(np.mean(exposure > 0)), what, "time_in_market")
    weights = bt.weights
    check_frame(weights, what + " weights")
    bt.monthly_returns, bt.yearly_returns, bt.bootstrap
    repr(bt)
    return report


# ---------------------------------------------------------------------------------------
# Targets


def frontend(src, series=None):
    """parse, lint and format of one text, and the round trips of what parses."""
    ok, tree = call(korva.parse, src)
    lint_ok, findings = call(korva.lint, src, series)
    if lint_ok:
        if not isinstance(findings, list) or not all(
            isinstance(f, dict) and set(f) == {"line", "col", "message"} for f in findings
        ):
            raise FuzzFinding(f"lint returned {findings!r:.300}")
    if not ok:
        return None
    if not isinstance(tree, dict):
        raise FuzzFinding(f"parse returned a {type(tree).__name__}")
    if not lint_ok:
        raise FuzzFinding(f"parse accepts {src!r:.200} but lint refuses it: {findings}")
    ok, text = call(korva.format, tree)
    if not ok:
        raise FuzzFinding(f"format refuses the tree parse made of {src!r:.200}: {text}")
    ok, again = call(korva.parse, text)
    if not ok:
        raise FuzzFinding(f"parse refuses format's output {text!r:.300} (from {src!r:.200}): {again}")
    if not same_json(again, tree):
        raise FuzzFinding(f"parse(format(t)) != t for {src!r:.200}: {tree} vs {again}")
    ok, text2 = call(korva.format, json.dumps(tree))
    if not ok or text2 != text:
        raise FuzzFinding(f"format of the JSON text differs from format of the dict: {text2!r:.300}")
    return tree


def on_fixed(plan, fdp=None, config=None):
    """A strategy on the fixed clean panels, through every entry point, which must agree."""
    results = {}
    ok, out = call(korva.evaluate, plan, FIXED, FIXED_INDUSTRY)
    if ok:
        check_panel_dict(out, "evaluate")
        results["evaluate"] = out
    ok, frame = call(FIXED_MARKET.evaluate, plan)
    if ok:
        check_frame(frame, "Market.evaluate")
        results["market"] = frame_as_dict(frame)
    if ("evaluate" in results) != ("market" in results):
        raise FuzzFinding(f"evaluate and Market.evaluate disagree on accepting {plan!r:.300}: "
                          f"{'evaluate' in results}, {'market' in results}")
    if "evaluate" in results:
        check_same(results["evaluate"], results["market"], f"evaluate vs Market.evaluate of {plan!r:.200}")
    if config is None:
        config = random_config(fdp, SERIES) if fdp is not None else {"bootstrap_samples": 3, "benchmark_key": "index"}
    log("on fixed panels:", repr(plan), "config:", config)
    ok, report = call(korva.run_backtest, plan, FIXED, config, "close", FIXED_INDUSTRY)
    if ok:
        check_report(report, "run_backtest")
    ok_m, bt = call(FIXED_MARKET.backtest, plan, config)
    if ok_m:
        report_m = check_backtest(bt, "Market.backtest")
        if ok and not same_json(report, report_m):
            raise FuzzFinding(f"run_backtest and Market.backtest differ for {plan!r:.200}, config {config}")
    if ok != ok_m:
        raise FuzzFinding(f"run_backtest and Market.backtest disagree on accepting {plan!r:.200}, config {config}: "
                          f"{report if not ok else bt}")


def target_text(data):
    src = decode(data)
    log("text:", repr(src))
    frontend(src, None if len(data) % 2 else SERIES)


def target_text_eval(data):
    src = decode(data)
    log("strategy:", repr(src))
    on_fixed(src)


def target_json_text(data):
    text = decode(data)
    log("json:", repr(text))
    ok, out = call(korva.format, text)
    if ok:
        if not isinstance(out, str):
            raise FuzzFinding(f"format returned a {type(out).__name__}")
        try:
            tree = json.loads(text)
        except (ValueError, RecursionError):
            raise FuzzFinding(f"format reads {text!r:.200}, which is not JSON, as {out!r:.200}") from None
        check_printed(tree, out)
    on_fixed(text)


def target_json_call(data):
    """A JSON object {"strategy", "config", "price_key"} run on the fixed panels: a readable
    form for configuration inputs."""
    try:
        call_args = json.loads(decode(data))
    except ValueError:
        return
    if not isinstance(call_args, dict):
        return
    plan = call_args.get("strategy", "normalize_row(close)")
    log("json call:", call_args)
    on_fixed(plan, None, capped(call_args.get("config", {})))


def target_tokens(data):
    """Token soup: brindle tokens, operator names and keyword arguments in random order."""
    fdp = atheris.FuzzedDataProvider(data)
    pieces = []
    while fdp.remaining_bytes() and len(pieces) < 60:
        pieces.append(fdp.PickValueInList(TEXT_TOKENS))
        pieces.append(fdp.PickValueInList(["", "", " ", "\n"]))
    src = "".join(pieces)
    log("tokens:", repr(src))
    if frontend(src, SERIES) is not None:
        on_fixed(src)


def target_grammar(data):
    fdp = atheris.FuzzedDataProvider(data)
    src = Gen(fdp, SERIES).program()
    log("generated:", repr(src))
    tree = frontend(src, SERIES if fdp.ConsumeBool() else None)
    if tree is not None or fdp.ConsumeBool():
        on_fixed(src if fdp.ConsumeBool() or tree is None else tree, fdp)


def target_tree(data):
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeBool():
        tree = random_tree(fdp)
    else:
        ok, parsed = call(korva.parse, Gen(fdp, SERIES).program())
        tree = mutate_tree(fdp, parsed if ok else {"op": "Data", "name": "close"})
    log("tree:", tree)
    ok, text = call(korva.format, tree)
    if isinstance(tree, dict):
        ok_j, text_j = call(korva.format, json.dumps(tree))
        if ok_j and ok and text_j != text:
            raise FuzzFinding(f"format differs between the dict and its JSON text: {text!r} vs {text_j!r}")
    if ok:
        check_printed(tree, text)
    on_fixed(tree if fdp.ConsumeBool() else json.dumps(tree), fdp)


NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
KEYWORDS = {"let", "and", "or", "not", "true", "false"}


def writable(tree):
    """True when every series name of the tree is one brindle source can write, no
    argument is null (the printer writes a null argument as `null`, a series name), no
    constant is negative (it prints as "-" and digits, which parse as Neg over a Const), no
    string holds a double quote (strings print between quotes without escapes), and every
    node is an object with a tag: the reader also takes a tag's position and nodes in array
    form, which the printer writes as JSON text."""
    if tree is None:
        return False
    if isinstance(tree, dict):
        if "op" in tree and not isinstance(tree["op"], str):
            return False
        if tree.get("op") == "Data":
            name = tree.get("name")
            return isinstance(name, str) and bool(NAME.match(name)) and name not in KEYWORDS
        if tree.get("op") == "Const":
            value = tree.get("value")
            if isinstance(value, float):
                return math.copysign(1.0, value) > 0
            return not isinstance(value, int) or value >= 0
        return all(writable(v) for v in tree.values())
    if isinstance(tree, list):
        if tree and (isinstance(tree[0], int) or (isinstance(tree[0], str) and tree[0] in TAGS)):
            return False
        return all(writable(v) for v in tree)
    if isinstance(tree, str):
        return '"' not in tree
    return True


def check_printed(tree, text):
    """format never validates a tree (an invalid one prints as best it can, which
    tests/python/test_language.py pins), but a tree that evaluates, with series names
    brindle can write and no null argument, must print as source that parses to a
    strategy with the same values."""
    if not writable(tree):
        return
    ok, want = call(korva.evaluate, tree, FIXED, FIXED_INDUSTRY)
    if not ok:
        return
    ok, back = call(korva.parse, text)
    if not ok:
        raise FuzzFinding(f"{tree} evaluates, but format prints it as {text!r}, which parse refuses: {back}",
                          "format-meaning")
    ok, got = call(korva.evaluate, back, FIXED, FIXED_INDUSTRY)
    if not ok:
        raise FuzzFinding(f"{tree} evaluates, but not as format prints it, {text!r}: {got}", "format-meaning")
    if not same_json(got, want):
        raise FuzzFinding(f"{tree} evaluates to {want}, but as format prints it, {text!r}, to {got}",
                          "format-meaning")


def target_panels(data):
    fdp = atheris.FuzzedDataProvider(data)
    panels, expected = random_panels(fdp)
    names = [n for n in panels if isinstance(n, str)] or ["close"]
    industry = random_industry(fdp, panels)
    log("panels:", panels, "industry:", industry)
    for name in names:  # a bare series leaf gives the panel back
        ok, out = call(korva.evaluate, {"op": "Data", "name": name}, panels, industry)
        if ok:
            check_panel_dict(out, f"evaluate({name})")
            if expected.get(name) == "refused":
                raise FuzzFinding(f"evaluate accepts panel {name}: {panels[name]} as {out}", "panel-accepted")
            check_echo(out, expected.get(name), f"evaluate({name})")
    plan = strategy(fdp, names)
    log("strategy:", plan)
    ok, out = call(korva.evaluate, plan, panels, industry)
    if ok:
        check_panel_dict(out, "evaluate")
    config = random_config(fdp, names)
    price_key = "close" if fdp.ConsumeIntInRange(0, 5) else fdp.PickValueInList(names + ["nope", None, 5])
    log("config:", config, "price_key:", price_key)
    ok, report = call(korva.run_backtest, plan, panels, config, price_key, industry)
    if ok:
        check_report(report, "run_backtest")


def random_industry(fdp, panels):
    choice = fdp.ConsumeIntInRange(0, 7)
    if choice <= 2:
        return None
    symbols = SYMBOLS[:4]
    mapping = {s: fdp.PickValueInList(["tech", "bank", "", "其他"]) for s in symbols if fdp.ConsumeBool()}
    if choice <= 5:
        return mapping
    if choice == 6:
        return pd.Series(mapping, dtype=object)
    return fdp.PickValueInList([[], "tech", {"AAA": 1}, {1: "tech"}, 5, {"AAA": None}])


def target_market(data):
    fdp = atheris.FuzzedDataProvider(data)
    panels, expected = random_panels(fdp)
    industry = random_industry(fdp, panels)
    log("panels:", panels, "industry:", industry)
    ok, market = call(korva.Market, panels, industry)
    if not ok:
        return
    repr(market)
    names = market.names
    if names != list(panels):
        raise FuzzFinding(f"Market.names {names} for panels {list(panels)}")
    dates = market.dates
    if not dates.is_monotonic_increasing or not dates.is_unique:
        raise FuzzFinding(f"Market.dates not ascending and unique: {list(dates)}")
    for name in names:
        view = market[name]
        check_frame(view, f"market[{name}]")
        if not view.index.is_monotonic_increasing or not view.index.is_unique:
            raise FuzzFinding(f"market[{name}] dates not ascending and unique: {list(view.index)}")
        if not set(view.index) <= set(dates):
            raise FuzzFinding(f"market[{name}] has dates that Market.dates lacks")
        want = expected.get(name)
        if want == "refused":
            raise FuzzFinding(f"Market accepts panel {name}: {panels[name]} as {market[name]}", "panel-accepted")
        if want is not None:  # the input, rows in ascending date order
            order = sorted(range(len(want["dates"])), key=lambda i: want["dates"][i])
            want = {"dates": [want["dates"][i] for i in order], "symbols": want["symbols"],
                    "data": [want["data"][i] for i in order]}
            check_same(frame_as_dict(view), want, f"market[{name}] against its input")
        ok, signal = call(market.evaluate, name)
        if not ok:
            raise FuzzFinding(f"Market.evaluate({name!r}) refused: {signal}")
        check_same(frame_as_dict(signal), frame_as_dict(view), f"Market.evaluate({name!r}) vs market[{name!r}]")
    ok, _ = call(market.__getitem__, fdp.PickValueInList(["nope", 5, None, ""]), expected=(KeyError,))
    if all(isinstance(expected.get(n), dict) for n in names):  # the union of dates, symbols by first appearance
        union = sorted({d for n in names for d in expected[n]["dates"]})
        if frame_as_dict(pd.DataFrame(index=dates))["dates"] != union:
            raise FuzzFinding(f"Market.dates {list(dates)}, expected the union {union}", "market-axes")
        first = list(dict.fromkeys(s for n in names for s in expected[n]["symbols"]))
        if market.symbols != first:
            raise FuzzFinding(f"Market.symbols {market.symbols}, expected {first}", "market-axes")
    again = pickle.loads(pickle.dumps(market))
    if again.names != names or again.symbols != market.symbols or dict(again.industry) != dict(market.industry) or \
            not all(again[n].equals(market[n]) for n in names):
        raise FuzzFinding(f"a pickled Market reads back different: {again} vs {market}", "pickle")
    plan = strategy(fdp, names or ["close"])
    log("strategy:", plan)
    ok, signal = call(market.evaluate, plan)
    if ok:
        check_frame(signal, "Market.evaluate")
        if not set(signal.columns) <= set(market.symbols) | set(market.industry.values()) | {"其他"}:
            raise FuzzFinding(f"Market.evaluate columns {list(signal.columns)} outside the market's symbols")
        # the same through korva.evaluate on the panels, when they are already in order
        if all(isinstance(expected.get(n), dict) and expected[n]["dates"] == sorted(set(expected[n]["dates"]))
               for n in names):
            ok_f, out = call(korva.evaluate, plan, panels, industry)
            if ok_f:
                check_same(out, frame_as_dict(signal), f"evaluate vs Market.evaluate of {plan!r:.200}")
    config = random_config(fdp, names)
    price_key = "close" if fdp.ConsumeIntInRange(0, 5) else fdp.PickValueInList(names + ["nope", None, 5])
    log("config:", config, "price_key:", price_key)
    if fdp.ConsumeBool():  # a strategy that is valid on any market with a close
        plan = fdp.PickValueInList(SIMPLE_PLANS)
    ok, bt = call(market.backtest, plan, config, price_key)
    if ok:
        report = check_backtest(bt, "Market.backtest")
        if all(isinstance(expected.get(n), dict) and expected[n]["dates"] == sorted(set(expected[n]["dates"]))
               for n in names):  # the same through korva.run_backtest
            ok_f, report_f = call(korva.run_backtest, plan, panels, config, price_key, industry)
            if ok_f and not same_json(report_f, report):
                raise FuzzFinding(f"run_backtest and Market.backtest differ for {plan!r:.200}, config {config}",
                                  "backtest-differs")
    start = fdp.PickValueInList([None, "2024-01-10", 20240301, datetime.date(2024, 2, 1), pd.Timestamp("2023-12-31"),
                                 "not a date", 2**40, 2**63, True, 1.5, np.datetime64("2024-02-01")])
    end = fdp.PickValueInList([None, "2024-03-01", 20240115, "2024-01-01", pd.NaT])
    symbols = fdp.PickValueInList([None, ["AAA"], "BBB", ["ZZZ"], [], ["AAA", "AAA"], [1], 5])
    ok, sliced = call(market.slice, start, end, symbols)
    if ok:
        low, high = bound(start), bound(end)
        chosen = [symbols] if isinstance(symbols, str) else symbols
        for name in sliced.names:
            view, whole = sliced[name], market[name]
            check_frame(view, f"slice[{name}]")
            rows = [d for d in whole.index if (low is None or low <= d) and (high is None or d <= high)]
            columns = list(whole.columns) if chosen is None else [c for c in chosen if c in whole.columns]
            want = whole.loc[rows, columns] if rows and columns else None
            if list(view.index) != rows or list(view.columns) != columns or (
                    want is not None and not np.array_equal(view.to_numpy(), want.to_numpy(), equal_nan=True)):
                raise FuzzFinding(f"market.slice({start!r}, {end!r}, {symbols!r})[{name!r}] is\n{view}\nexpected rows "
                                  f"{rows} and columns {columns} of\n{whole}", "slice")
        ok, signal = call(sliced.evaluate, plan)
        if ok:
            check_frame(signal, "slice.evaluate")


def bound(value):
    """A slice bound as a Timestamp (None for an open end), read independently of korva."""
    if value is None:
        return None
    if isinstance(value, int):
        if not calendar_date(value):
            raise FuzzFinding(f"Market.slice accepts {value!r}, which is not a calendar date", "slice")
        return pd.Timestamp(datetime.date(value // 10000, value // 100 % 100, value % 100))
    return pd.Timestamp(value)


SIMPLE_PLANS = [
    'rebalance(normalize_row(is_largest(pct_change(close, 2), 2)), freq="ME")',
    "normalize_row(close)",
    "hold_until(close > sma(close, 2), close < sma(close, 2), nstocks_limit=2, rank=close, stop_loss=0.05)",
    "0 - normalize_row(rank(close))",
    "close * 0",
    "normalize_row(close) * 3",
    "neutralize_industry(pct_change(close, 1))",
    'rebalance(is_smallest(close, 1), freq="W")',
]


def target_config(data):
    fdp = atheris.FuzzedDataProvider(data)
    on_fixed(fdp.PickValueInList(SIMPLE_PLANS), fdp)


def target_from_long(data):
    fdp = atheris.FuzzedDataProvider(data)
    n = fdp.ConsumeIntInRange(0, 8)
    dates, _ = random_dates(fdp, n)
    rows = {
        "date": list(dates),
        "symbol": [fdp.PickValueInList(SYMBOLS[:3] + [7, None, "AAA"]) for _ in range(n)],
        "close": [fdp.PickValueInList(CELLS) for _ in range(n)],
    }
    if fdp.ConsumeBool():
        rows["volume"] = [fdp.PickValueInList(CELLS + ["x"]) for _ in range(n)]
    if fdp.ConsumeBool():
        rows["sector"] = [fdp.PickValueInList(["tech", "bank", None, ""]) for _ in range(n)]
    try:
        frame = pd.DataFrame(rows)
    except (TypeError, ValueError):
        return
    fields = fdp.PickValueInList([None, "close", ["close"], ["nope"], [], 5])
    industry = fdp.PickValueInList([None, "sector", "nope", {"AAA": "tech"}, 5])
    log("long:", frame, fields, industry)
    ok, market = call(korva.Market.from_long, frame, fields=fields, industry=industry,
                      expected=(TypeError, ValueError, MemoryError))
    if not ok:
        return
    dates = market.dates
    if not dates.is_monotonic_increasing or not dates.is_unique:
        raise FuzzFinding(f"from_long dates not ascending and unique: {list(dates)}")
    if market.symbols != sorted(market.symbols):
        raise FuzzFinding(f"from_long symbols not in text order: {market.symbols}")
    for name in market.names:
        check_frame(market[name], f"from_long[{name}]")
    ok, bt = call(market.backtest, "normalize_row(close)", {"delist_after": 2})
    if ok:
        check_backtest(bt, "from_long backtest")


# ---------------------------------------------------------------------------------------
# A small model of the element-wise operators, computed here from the documented rules, to
# check evaluate's values on random panels (unique dates and symbols, any order).


class Model:
    """A panel: dates, symbols and a float64 array, as brindle.md defines them."""

    def __init__(self, dates, symbols, cells):
        self.dates, self.symbols = list(dates), list(symbols)
        self.cells = np.asarray(cells, dtype=np.float64).reshape(len(self.dates), len(self.symbols))

    def at(self, date, symbol):
        if date in self.dates and symbol in self.symbols:
            return self.cells[self.dates.index(date), self.symbols.index(symbol)]
        return np.nan


def _truth(x):
    return 1.0 if x == 1.0 else 0.0


BINARY = {
    "+": np.add, "-": np.subtract, "*": np.multiply, "/": np.divide,
    ">": lambda a, b: np.where(np.greater(a, b), 1.0, 0.0), "<": lambda a, b: np.where(np.less(a, b), 1.0, 0.0),
    ">=": lambda a, b: np.where(np.greater_equal(a, b), 1.0, 0.0),
    "<=": lambda a, b: np.where(np.less_equal(a, b), 1.0, 0.0),
    "and": np.vectorize(lambda a, b: _truth(a) * _truth(b), otypes=[float]),
    "or": np.vectorize(lambda a, b: max(_truth(a), _truth(b)), otypes=[float]),
    "mask": np.vectorize(lambda a, b: a if b == 1.0 else np.nan, otypes=[float]),
}
TAME_LEAVES = ("x",)  # the leaf of target_algebra's panels without extreme magnitudes
LITERALS = {"0": 0.0, "1": 1.0, "2": 2.0, "0.5": 0.5, "100": 100.0, "1e300": 1e300}


def model_binary(op, left, right):
    fn = BINARY[op]
    with np.errstate(all="ignore"):
        if isinstance(left, float):
            return Model(right.dates, right.symbols, fn(left, right.cells))
        if isinstance(right, float):
            return Model(left.dates, left.symbols, fn(left.cells, right))
        dates = sorted(set(left.dates) | set(right.dates))
        symbols = [s for s in left.symbols if s in right.symbols]
        shape = (len(dates), len(symbols))
        a = np.array([[left.at(d, s) for s in symbols] for d in dates], dtype=np.float64).reshape(shape)
        b = np.array([[right.at(d, s) for s in symbols] for d in dates], dtype=np.float64).reshape(shape)
        return Model(dates, symbols, fn(a, b))


def model_unary(op, x, n=0):
    with np.errstate(all="ignore"):
        c = x.cells
        if op == "-":
            out = -c
        elif op == "not":
            out = np.where(c == 1.0, 0.0, 1.0)
        elif op == "ceil":
            out = np.where(np.isfinite(c), np.ceil(c), c)
        elif op == "shift":
            out = np.full_like(c, np.nan)
            if n < len(c):
                out[n:] = c[: len(c) - n]
        else:  # normalize_row
            gross = np.nansum(np.abs(c), axis=1, keepdims=True) if c.size else np.zeros((len(c), 1))
            out = np.where(gross == 0, c, c / np.where(gross == 0, 1.0, gross))
        return Model(x.dates, x.symbols, out)


def _columns(x, fn):
    """fn applied to each symbol's column (a 1-D array of the rows)."""
    out = np.full_like(x.cells, np.nan)
    for j in range(x.cells.shape[1]):
        out[:, j] = fn(x.cells[:, j])
    return Model(x.dates, x.symbols, out)


def _rows(x, fn):
    """fn applied to each date's row."""
    out = np.full_like(x.cells, np.nan)
    for i in range(x.cells.shape[0]):
        out[i, :] = fn(x.cells[i, :])
    return Model(x.dates, x.symbols, out)


def _sma(col, n):
    out, need = np.full(len(col), np.nan), max(n // 2, 1)
    for t in range(len(col)):
        window = col[max(0, t - n + 1) : t + 1] if n else col[: t + 1]
        values = window[~np.isnan(window)]
        if len(values) >= need:
            out[t] = np.sum(values) / len(values)
    return out


def _lagged(col, n, fn, warm):
    out = np.full(len(col), warm)
    for t in range(n, len(col)):
        out[t] = fn(col[t], col[t - n])
    return out


def _rolling(col, n, fn):
    out = np.full(len(col), np.nan)
    if n == 0:
        return out
    for t in range(n - 1, len(col)):
        out[t] = fn(col[t - n + 1 : t + 1])
    return out


def _ema(col, n):
    out = np.full(len(col), np.nan)
    finite = np.flatnonzero(np.isfinite(col))
    if n == 0 or not len(finite) or finite[0] + n - 1 >= len(col):
        return out
    s, alpha = finite[0], 2.0 / (n + 1)
    y = np.sum(col[s : s + n]) / n
    out[s + n - 1] = y
    for t in range(s + n, len(col)):
        if np.isfinite(col[t]):
            y = y * (1 - alpha) + col[t] * alpha
        out[t] = y
    return out


def _select(row, n, largest):
    out = np.zeros(len(row))
    present = [j for j in range(len(row)) if not np.isnan(row[j])]
    present.sort(key=lambda j: (-row[j] if largest else row[j], j))
    out[present[:n]] = 1.0
    return out


def _rank(row, pct, ascending):
    out = np.full(len(row), np.nan)
    present = [j for j in range(len(row)) if not np.isnan(row[j])]
    for j in present:
        below = sum(1 for k in present if (row[k] < row[j] if ascending else row[k] > row[j]))
        equal = sum(1 for k in present if row[k] == row[j])
        out[j] = (below + (equal + 1) / 2) / (len(present) if pct else 1)
    return out


def _sustain(col, nwindow, nsatisfy):
    k = nwindow if nsatisfy is None else nsatisfy
    if nwindow == 0:
        return np.full(len(col), 1.0 if k == 0 else 0.0)
    out = np.zeros(len(col))
    for t in range(nwindow - 1, len(col)):
        out[t] = 1.0 if np.sum(col[t - nwindow + 1 : t + 1] == 1.0) >= k else 0.0
    return out


WINDOW_OPS = {
    "sma": lambda x, n: _columns(x, lambda c: _sma(c, n)),
    "pct_change": lambda x, n: _columns(x, lambda c: _lagged(c, n, lambda a, b: (a - b) / b, np.nan)),
    "rise": lambda x, n: _columns(x, lambda c: _lagged(c, n, lambda a, b: 1.0 if a > b else 0.0, 0.0)),
    "fall": lambda x, n: _columns(x, lambda c: _lagged(c, n, lambda a, b: 1.0 if a < b else 0.0, 0.0)),
    "rolling_max": lambda x, n: _columns(x, lambda c: _rolling(c, n, np.max)),
    "std": lambda x, n: _columns(x, lambda c: _rolling(
        c, n, lambda w: np.sqrt(np.mean((w - np.mean(w)) ** 2)) if np.isfinite(w).all() else np.nan)),
    "ema": lambda x, n: _columns(x, lambda c: _ema(c, n)),
    "is_largest": lambda x, n: _rows(x, lambda r: _select(r, n, True)),
    "is_smallest": lambda x, n: _rows(x, lambda r: _select(r, n, False)),
}
EDGE_OPS = {
    "is_entry": lambda c: np.array([1.0 if c[t] == 1.0 and (t == 0 or c[t - 1] != 1.0) else 0.0
                                    for t in range(len(c))]),
    "is_exit": lambda c: np.array([1.0 if t > 0 and c[t] != 1.0 and c[t - 1] == 1.0 else 0.0 for t in range(len(c))]),
}


def model_window(fdp, leaves, depth):
    """(source, Model) of a time-series or cross-section operator over a sub-expression."""
    src, val = model_expr(fdp, leaves, depth + 1, tame=True)
    kind = fdp.ConsumeIntInRange(0, 4)
    with np.errstate(all="ignore"):
        if kind <= 1:
            op, n = fdp.PickValueInList(sorted(WINDOW_OPS)), fdp.PickValueInList([0, 1, 2, 3, 5])
            return f"{op}({src}, {n})", WINDOW_OPS[op](val, n)
        if kind == 2:
            op = fdp.PickValueInList(sorted(EDGE_OPS))
            return f"{op}({src})", _columns(val, EDGE_OPS[op])
        if kind == 3:
            pct, ascending = fdp.ConsumeBool(), fdp.ConsumeBool()
            text = f"rank({src}, pct={str(pct).lower()}, ascending={str(ascending).lower()})"
            return text, _rows(val, lambda r: _rank(r, pct, ascending))
        nwindow = fdp.PickValueInList([0, 1, 2, 3])
        nsatisfy = fdp.PickValueInList([None, 0, 1, 2, 4])
        text = f"sustain({src}, {nwindow}" + (")" if nsatisfy is None else f", {nsatisfy})")
        return text, _columns(val, lambda c: _sustain(c, nwindow, nsatisfy))


def model_expr(fdp, leaves, depth=0, tame=False):
    """(source, Model) of a random element-wise expression over `leaves` {name: Model}."""
    choice = fdp.ConsumeIntInRange(0, 9) if depth < 3 else 0
    if choice <= 1:
        names = sorted(n for n in leaves if not tame or n in TAME_LEAVES)
        if not names:
            return "x", leaves["x"]
        name = fdp.PickValueInList(names)
        return name, leaves[name]
    if choice >= 8:
        return model_window(fdp, leaves, depth)
    if choice <= 4:
        op = fdp.PickValueInList(sorted(BINARY))
        lsrc, lval = model_expr(fdp, leaves, depth + 1, tame)
        rsrc, rval = model_expr(fdp, leaves, depth + 1, tame)
        if op in ("+", "-", "*", "/", ">", "<", ">=", "<=") and fdp.ConsumeIntInRange(0, 2) == 0:
            literal = fdp.PickValueInList(sorted(k for k in LITERALS if not tame or k != "1e300"))
            if fdp.ConsumeBool():
                lsrc, lval = literal, LITERALS[literal]
            else:
                rsrc, rval = literal, LITERALS[literal]
        if op == "mask":
            return f"mask({lsrc}, {rsrc})", model_binary(op, lval, rval)
        return f"({lsrc} {op} {rsrc})", model_binary(op, lval, rval)
    op = fdp.PickValueInList(["-", "not", "ceil", "shift", "normalize_row"])
    src, val = model_expr(fdp, leaves, depth + 1, tame)
    if op == "shift":
        n = fdp.PickValueInList([0, 1, 2, 5])
        return f"shift({src}, {n})", model_unary(op, val, n)
    if op in ("ceil", "normalize_row"):
        return f"{op}({src})", model_unary(op, val)
    return f"({op} {src})", model_unary(op, val)


def close_cells(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if math.isinf(a) or math.isinf(b):
        return a == b
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)


TAME_CELLS = [1.0, 0.0, -1.0, 2.0, float("nan"), float("inf"), float("-inf"), None, 0.5]


def target_algebra(data):
    fdp = atheris.FuzzedDataProvider(data)
    panels, leaves = {}, {}
    for name in ("x", "y", "z")[: fdp.ConsumeIntInRange(1, 3)]:
        n_dates, n_symbols = fdp.ConsumeIntInRange(0, 5), fdp.ConsumeIntInRange(0, 3)
        days = sorted({fdp.ConsumeIntInRange(1, 12) for _ in range(n_dates)})
        if name not in TAME_LEAVES and fdp.ConsumeBool():  # window operators need no unsorted input
            days = days[::-1] if fdp.ConsumeBool() else days[1:] + days[:1]
        dates = [20240100 + d for d in days]
        symbols = [s for s in ("AAA", "BBB", "CCC", "DDD") if fdp.ConsumeIntInRange(0, 3)][:n_symbols]
        pool = TAME_CELLS if name in TAME_LEAVES else CELLS[:13]
        cells = [[fdp.PickValueInList(pool) if fdp.ConsumeIntInRange(0, 3) == 0
                  else float(fdp.ConsumeIntInRange(-20, 200)) / 4 for _ in symbols] for _ in dates]
        panels[name] = {"dates": dates, "symbols": symbols, "data": cells}
        leaves[name] = Model(dates, symbols, [[as_float(c) for c in r] for r in cells])
    src, want = model_expr(fdp, leaves)
    log("algebra:", src, panels)
    ok, got = call(korva.evaluate, src, panels)
    if not ok:
        if src in leaves or "(" in src:  # every expression built here is valid
            raise FuzzFinding(f"evaluate refuses {src!r} on {panels}: {got}", "algebra-refused")
        return
    check_panel_dict(got, f"evaluate({src!r})")
    if got["dates"] != want.dates or got["symbols"] != want.symbols:
        raise FuzzFinding(f"evaluate({src!r}) on {panels}: dates/symbols {got['dates']} {got['symbols']}, "
                          f"expected {want.dates} {want.symbols}", "algebra")
    for i, row in enumerate(got["data"]):
        expected = want.cells[i].tolist()
        if not all(close_cells(a, b) for a, b in zip(row, expected)):
            raise FuzzFinding(f"evaluate({src!r}) on {panels}: row {i} is {row}, expected {expected}", "algebra")


def decode(data):
    """Text from bytes: UTF-8, bad bytes replaced (or kept as lone surrogates now and then)."""
    return data.decode("utf-8", "surrogateescape" if data[-1:] == b"\xff" else "replace")


TARGETS = [target_text, target_text_eval, target_json_text, target_grammar, target_tree, target_panels,
           target_market, target_config, target_from_long,
           target_algebra, target_json_call, target_tokens]


def TestOneInput(data):
    if not data:
        return
    target = TARGETS[data[0] % len(TARGETS)]
    log(f"target {target.__name__}")
    try:
        target(data[1:])
    except Exception as error:  # not a documented type (those are caught where called)
        if not ignored(error):
            raise


def _arguments(argv):
    """libFuzzer arguments with this fuzzer's defaults and a scratch directory in front of
    the committed corpus."""
    args = list(argv)
    flags = [a for a in args[1:] if a.startswith("-")]
    positional = [a for a in args[1:] if not a.startswith("-")]
    given = {a.split("=")[0] for a in flags}
    scratch = None
    if "-rss_limit_mb" not in given:
        args.append("-rss_limit_mb=3072")
    if "-timeout" not in given:
        args.append("-timeout=20")
    replay = positional and all(os.path.isfile(p) for p in positional)
    if "-artifact_prefix" not in given and not replay:
        scratch = scratch or tempfile.mkdtemp(prefix="korva-fuzz-")
        args.append(f"-artifact_prefix={scratch}/")
    merging = any(a.split("=")[0] in ("-merge", "-minimize_crash", "-set_cover_merge") for a in flags)
    if positional and os.path.isdir(positional[0]) and not merging:
        if os.path.exists(COMMITTED_CORPUS) and os.path.samefile(positional[0], COMMITTED_CORPUS):
            scratch = scratch or tempfile.mkdtemp(prefix="korva-fuzz-")
            corpus = os.path.join(scratch, "corpus")
            os.makedirs(corpus)
            args.insert(args.index(positional[0]), corpus)
            print(f"api_fuzz: new inputs go to {corpus}", file=sys.stderr)
    if scratch:
        print(f"api_fuzz: scratch directory {scratch}", file=sys.stderr)
    return args


def limit_memory():
    """Cap the address space (KORVA_FUZZ_MEMORY_MB, default 6144) so that a runaway
    allocation raises MemoryError, a finding, instead of waking the OOM killer."""
    import resource

    limit = int(os.environ.get("KORVA_FUZZ_MEMORY_MB", "6144")) << 20
    if limit > 0:
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))


def main():
    limit_memory()
    atheris.Setup(_arguments(sys.argv), TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
