"""The language and report reference, read from the engine's own tables.

`operators()`, `config_keys()` and `report_fields()` return DataFrames; `language_reference()`
writes the Markdown of docs/brindle.md from the same tables, so the documentation cannot
drift from what the parser, printer and evaluator do.
"""

import difflib

from . import _korva

# The reference's sections, in the order the categories come in the registry.
_CATEGORY_TITLES = {
    "series": "Series and numbers",
    "arithmetic": "Arithmetic",
    "comparison": "Comparison",
    "logic": "Logic",
    "time series": "Time series",
    "technical": "Technical indicators",
    "signal": "Signals",
    "cross-section": "Cross-section",
    "industry": "Industry groups",
    "portfolio": "Portfolio construction",
}

# Prefix operators and how a node of each is written.
_PREFIX = {"Not": ("not", "not of"), "Neg": ("unary -", "-of")}


def _rows():
    return _korva._operators()


def _argument(field):
    name, kind, presence, default = field
    if kind == "expr list":
        return f"{name}=[...]" if presence != "required" else f"[{name}, ...]"
    if presence == "defaulted":
        value = ("true" if default else "false") if kind == "bool" else str(default)
        return f"{name}={value}"
    if presence == "optional":
        return f"{name}?"
    return name


def _signature(row):
    if row["names"]:
        return f"{row['names'][0]}({', '.join(_argument(f) for f in row['fields'])})"
    if row["symbol"]:
        return f"l {row['symbol']} r"
    if row["tag"] in _PREFIX:
        return _PREFIX[row["tag"]][1]
    return ""


def _name(row):
    if row["names"]:
        return row["names"][0]
    if row["symbol"]:
        return row["symbol"]
    return _PREFIX[row["tag"]][0]


def _callable_rows(rows=None):
    """The operators a strategy writes (every variant but series names and numbers): the
    functions in catalogue order, then the infix and prefix operators in variant order."""
    rows = [r for r in (_rows() if rows is None else rows) if r["tag"] not in ("Data", "Const")]
    functions = sorted((r for r in rows if r["function_order"] is not None), key=lambda r: r["function_order"])
    others = [r for r in rows if r["function_order"] is None]
    return functions + others


_OPERATOR_COLUMNS = ["name", "signature", "category", "summary", "description", "warmup", "nan_rule",
                     "example", "aliases", "tag"]


def operators(name=None):
    """The brindle operators: one row per function or operator a strategy can use.

    Returns a DataFrame indexed by name (the function's canonical name, or the operator's
    symbol: ``+``, ``>``, ``and``, ``not``...) with the columns

    - ``signature``: how it is called; ``name=value`` marks an argument with a default,
      ``name?`` an argument that may be left out, ``[name, ...]`` a bracketed list;
    - ``category``: time series, technical, signal, cross-section, industry, portfolio,
      arithmetic, comparison or logic;
    - ``summary``: one line; ``description``: what it computes; ``warmup``: which leading
      rows are NaN; ``nan_rule``: how missing inputs are treated; ``example``: a short
      expression using it; ``aliases``: other names a call may use; ``tag``: the node's
      ``"op"`` in the JSON tree.

    With `name` (a function name, alias or operator symbol), the row of that operator as a
    Series. The same reference, as text, is docs/brindle.md and ``korva ops``.
    """
    import pandas as pd

    records = []
    for row in _callable_rows():
        records.append({
            "name": _name(row),
            "signature": _signature(row),
            "category": row["category"],
            "summary": row["summary"] or row["description"].split(". ")[0].rstrip(".") + ".",
            "description": row["description"],
            "warmup": row["warmup"],
            "nan_rule": row["nan_rule"],
            "example": row["example"],
            "aliases": list(row["names"][1:]),
            "tag": row["tag"],
        })
    frame = pd.DataFrame.from_records(records, columns=_OPERATOR_COLUMNS).set_index("name")
    if name is None:
        return frame
    if not isinstance(name, str):
        raise TypeError(f"operators() name must be a str, not {type(name).__name__}")
    if name in frame.index:
        return frame.loc[name]
    for index, aliases in frame["aliases"].items():
        if name in aliases:
            return frame.loc[index]
    known = list(frame.index) + [a for aliases in frame["aliases"] for a in aliases]
    close = difflib.get_close_matches(name, known, n=3)
    hint = f"; did you mean {', '.join(close)}?" if close else ""
    raise ValueError(f"no brindle operator named {name!r}{hint}")


def config_keys():
    """The backtest configuration keys: a DataFrame indexed by key with the columns
    ``type`` ("float", "int" or "str"), ``default``, ``unit`` and ``meaning``. These are
    the keys of the ``config`` dict of ``Market.backtest``, ``run_backtest`` and
    ``Market.sweep`` (where a grid key named like one is swept as configuration)."""
    import pandas as pd

    return pd.DataFrame.from_records(list(_korva._config_key_docs()),
                                     columns=["name", "type", "default", "unit", "meaning"]).set_index("name")


def report_fields():
    """The fields of a backtest report: a DataFrame indexed by name (nested fields as
    ``metrics.sharpe``, ``trades.entry_date``, ...) with the columns ``group`` (report,
    metrics, benchmark metrics, trades, period returns, bootstrap), ``type``, ``unit`` and
    ``meaning``. The metrics are those of ``Backtest.metrics`` and the sweep's columns."""
    import pandas as pd

    return pd.DataFrame.from_records(list(_korva._report_field_docs()),
                                     columns=["name", "group", "type", "unit", "meaning"]).set_index("name")


# ------------------------------------------------------------------------------ Markdown


def _cell(text):
    return str(text).replace("|", "\\|").replace("\n", " ")


def _code_block(text):
    return f"```\n{text}\n```"


_LANGUAGE = """\
# The brindle language

brindle is korva's language for trading strategies. A strategy is one expression that
evaluates to a panel of weights (dates × symbols); `let` bindings name parts of it. This
reference is generated from korva's operator registry (`korva.operators()`), so it lists
exactly what the parser, the printer and the evaluator know.

```
# Monthly momentum: the 50 strongest names of the last quarter, equally weighted.
let momentum = pct_change(close, 60)   # a 60-day return
let strong = is_largest(momentum, 50)  # 1 for the 50 largest per date, else 0
rebalance(normalize_row(strong), freq="ME")
```

## Tokens

- **Numbers**: digits with an optional fraction and exponent: `20`, `0.5`, `1e-3`, `1_000`
  (`_` separates digits). A minus sign is never part of a number: `-5` is negation applied
  to `5`.
- **Names**: ASCII letters, digits and `_`, not starting with a digit. A name that is not a
  function or a `let` binding refers to a series of the market (`close`, `volume`, any name
  given to `Market` or `run_backtest`), matched exactly, case-sensitively.
- **Strings**: between double quotes, without escape sequences: `"ME"`, `"mean"`.
- **Comments**: from `#` to the end of the line.
- **Keywords**: `let`; `and`, `or`, `not`, `true` and `false` are names with a fixed meaning.
- Punctuation: `( ) [ ] , =` and the operators `+ - * / < > <= >=`.

## Programs and `let`

A program is zero or more bindings `let name = expression`, one per line or not, followed
by one expression. A binding is visible to later bindings and to the final expression; a
name can be bound once. Bindings are substituted when the program is parsed: the tree
holds a copy of the bound expression wherever the name is used (korva evaluates a repeated
sub-expression once). An unused binding is reported by `korva.lint`.

## Operators and precedence

From loosest to tightest binding; every infix operator is left-associative:

| binding | operators |
|---|---|
| 2 | `or` |
| 4 | `and` |
| 5 | prefix `not` |
| 6 | `<` `>` `<=` `>=` |
| 7 | prefix `-` |
| 8 | `+` `-` |
| 10 | `*` `/` |

So `not a > b` is `not (a > b)`, `not a and b` is `(not a) and b`, and prefix `-` takes in
sums and products but not comparisons: `-a * b` is `-(a * b)`, `-a < b` is `(-a) < b`.
Parentheses group as usual.

Conditions are panels of 1.0 (true) and 0.0 (false); a cell counts as true exactly when it
equals 1.0.

## Calls

`name(arg, ..., keyword=value)`: arguments by position, then by keyword (a positional
argument after a keyword one is an error; a trailing comma is allowed). Numbers that are
counts or parameters (`n`, `d`, `stop_loss`, ...) must be number literals; `pct=`,
`ascending=` and `add_const=` take `true` or `false`; `freq=` and `agg=` take strings;
`by=` of `neutralize` takes a bracketed list of expressions and `categories=` of
`industry_rank` a bracketed list of strings. In the signatures below, `name=value` marks
an argument with a default, `name?` one that may be left out, `[name, ...]` a list.

## Rebalancing frequencies

`rebalance(of, freq=...)` keeps the last date of every calendar period and holds the
weights in between: `"W"` (ISO week), `"ME"` (month end), `"QE"` (quarter end) and `"YE"`
(year end). `rebalance(of, on=condition)` refreshes on the dates where the condition holds
for at least one symbol instead.

## Stops of `hold_until`

`hold_until(entry, exit, ...)` keeps a rotating book: a symbol enters where `entry` is true
and leaves where `exit` is true, at most `nstocks_limit` at a time (chosen by `rank`), and
leaves early on a stop: `stop_loss`, `take_profit`, `trail_stop` and
`trail_stop_activation`, measured on the series named `close` (see `hold_until` below).

## What needs an industry map

{industry}
need the symbols' industries: `korva.Market(..., industry={{"AAPL": "tech", ...}})` or the
`industry=` argument of `run_backtest` and `evaluate`. A `Market` without a map refuses
them with a clear error; `run_backtest` and `evaluate` without one put every symbol in a
single group.
"""


def language_reference():
    """The Markdown text of docs/brindle.md."""
    rows = _rows()
    callable_rows = _callable_rows(rows)
    industry = ", ".join(f"`{_name(r)}`" for r in callable_rows if r["category"] == "industry")
    out = [_LANGUAGE.format(industry=industry)]
    out.append("## Operators by category\n")
    out.append("| category | operators |\n|---|---|")
    for key, title in _CATEGORY_TITLES.items():
        names = [f"`{_name(r)}`" for r in callable_rows if r["category"] == key]
        if names:
            out.append(f"| {title} | {', '.join(names)} |")
    out.append("")
    for key, title in _CATEGORY_TITLES.items():
        # Series names and numbers are not operators: they come from the whole registry.
        source = rows if key == "series" else callable_rows
        members = [r for r in source if r["category"] == key]
        if not members:
            continue
        out.append(f"## {title}\n")
        for row in members:
            if row["tag"] in ("Data", "Const"):
                heading = "series names" if row["tag"] == "Data" else "number literals"
                out.append(f"### {heading}\n")
            else:
                out.append(f"### `{_name(row)}`\n")
                out.append(f"`{_signature(row)}`\n")
                if row["summary"]:
                    out.append(f"{row['summary']}\n")
            if len(row["names"]) > 1:
                out.append("Also called " + ", ".join(f"`{n}`" for n in row["names"][1:]) + ".\n")
            out.append(f"{row['description']}\n")
            if row["fields"] and row["tag"] not in ("Data", "Const"):
                out.append("| argument | kind | |\n|---|---|---|")
                for name, kind, presence, default in row["fields"]:
                    if presence == "defaulted":
                        note = "default " + (("true" if default else "false") if kind == "bool" else str(default))
                    else:
                        note = presence
                    out.append(f"| `{name}` | {kind} | {note} |")
                out.append("")
            out.append(f"- **Warm-up**: {_cell(row['warmup'])}")
            out.append(f"- **Missing values**: {_cell(row['nan_rule'])}")
            out.append(f"- **JSON tag**: `{row['tag']}`\n")
            out.append("Example:\n")
            out.append(_code_block(row["example"]) + "\n")
    return "\n".join(out).rstrip() + "\n"
