"""The reference read from the engine's tables: operators, configuration keys, report
fields and the generated language reference."""

import pathlib

import numpy as np
import pandas as pd
import pytest

import korva
from korva import _reference

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"

# The language's functions (canonical names), as a user learns them.
FUNCTIONS = [
    "sma", "ema", "std", "rsi", "pct_change", "rise", "fall", "shift", "rolling_max", "atr", "natr",
    "willr", "cci", "stoch_k", "stoch_d", "aroon_up", "aroon_down", "adx", "plus_di", "minus_di",
    "obv", "mfi", "vwap", "is_largest", "is_smallest", "sustain", "is_entry", "is_exit", "ceil",
    "rank", "mask", "normalize_row", "hold_until", "rebalance", "neutralize",
    "neutralize_industry", "industry_rank", "groupby_category",
]
SYMBOLS = [">", "<", ">=", "<=", "and", "or", "not", "+", "-", "*", "/", "unary -"]


@pytest.fixture(scope="module")
def market():
    rng = np.random.default_rng(4)
    index = pd.bdate_range("2021-01-04", periods=300)
    names = [f"S{i}" for i in range(12)]
    close = 40 * np.exp(np.cumsum(rng.normal(0, 0.02, (300, 12)), axis=0))
    frame = lambda a: pd.DataFrame(a, index=index, columns=names)  # noqa: E731
    return korva.Market(
        {"close": frame(close), "open": frame(close * 1.001), "high": frame(close * 1.01),
         "low": frame(close * 0.99), "volume": frame(rng.integers(1000, 9000, (300, 12)).astype(float))},
        industry={s: ("tech", "bank", "food")[i % 3] for i, s in enumerate(names)},
    )


def ops_in(tree):
    if isinstance(tree, dict):
        yield tree.get("op")
        for value in tree.values():
            yield from ops_in(value)
    elif isinstance(tree, list):
        for value in tree:
            yield from ops_in(value)


def test_operators_list_every_function_and_operator():
    table = korva.operators()
    assert list(table.index[: len(FUNCTIONS)]) == FUNCTIONS
    assert sorted(table.index[len(FUNCTIONS):]) == sorted(SYMBOLS)
    assert table.index.is_unique
    assert list(table.columns) == ["signature", "category", "summary", "description", "warmup",
                                   "nan_rule", "example", "aliases", "tag"]
    assert table.loc["sma", "aliases"] == ["average"]
    for column in ("summary", "description", "warmup", "nan_rule", "example"):
        assert (table[column].str.len() > 0).all(), column
    # A call by each name parses to a node of the row's tag.
    for name in FUNCTIONS:
        assert table.loc[name, "tag"] in set(ops_in(korva.parse(table.loc[name, "example"])))


def test_examples_are_canonical_and_evaluate(market):
    for name, row in korva.operators().iterrows():
        example = row["example"]
        assert korva.format(korva.parse(example)) == example, name
        assert row["tag"] in set(ops_in(korva.parse(example))), name
        result = market.evaluate(example)
        assert result.shape[0] > 0, name


@pytest.mark.parametrize(
    "name,signature",
    [
        ("sma", "sma(of, n)"),
        ("stoch_d", "stoch_d(high, low, close, n, d=3)"),
        ("rank", "rank(of, pct=true, ascending=true)"),
        ("sustain", "sustain(of, nwindow, nsatisfy?)"),
        ("neutralize", "neutralize(of, [by, ...], add_const=true)"),
        ("rebalance", "rebalance(of, freq?, on?)"),
        ("+", "l + r"),
        ("not", "not of"),
    ],
)
def test_signatures_show_how_to_call(name, signature):
    assert korva.operators(name)["signature"] == signature


def test_signatures_agree_with_the_parser():
    # Every required argument, given positionally, is enough; one more is too many.
    for name in FUNCTIONS:
        signature = korva.operators(name)["signature"]
        args = [a.strip() for a in signature[len(name) + 1 : -1].split(",")]
        required = [a for a in args if "=" not in a and "?" not in a and "[" not in a]
        assert required, name
        with pytest.raises(ValueError, match="takes at most"):
            korva.parse(f"{name}({', '.join(['close'] * (len(args) + 1))})")


def test_operator_lookup_by_alias_and_errors():
    assert korva.operators("average").name == "sma"
    with pytest.raises(ValueError, match="did you mean sma"):
        korva.operators("smaa")
    with pytest.raises(TypeError):
        korva.operators(3)


def test_industry_operators_say_they_need_a_map():
    table = korva.operators()
    industry = table[table.category == "industry"]
    assert set(industry.index) == {"neutralize_industry", "industry_rank", "groupby_category"}
    for description in industry.description:
        assert "industry map" in description or "industry=" in description


def small_panels(benchmark=False):
    dates = [20240101 + i for i in range(1, 29)]
    close = [[100.0 + i, 50.0 - 0.5 * i] for i in range(28)]
    panels = {"close": {"dates": dates, "symbols": ["A", "B"], "data": close}}
    if benchmark:
        panels["bench"] = {"dates": dates, "symbols": ["X"], "data": [[10.0 + 0.1 * i] for i in range(28)]}
    return panels


def test_config_keys_are_the_keys_the_engine_takes():
    keys = korva.config_keys()
    assert list(keys.columns) == ["type", "default", "unit", "meaning"]
    assert len(keys) == 12
    plain = korva.run_backtest("close > 0", small_panels(True))
    for key, row in keys.iterrows():
        # The documented default is the engine's default: setting it changes nothing.
        if row["default"] == "None":
            default = None
        else:
            default = {"float": float, "int": int}[row["type"]](float(row["default"]))
        assert korva.run_backtest("close > 0", small_panels(True), config={key: default}) == plain, key
    with pytest.raises(ValueError, match="unknown config key"):
        korva.run_backtest("close > 0", small_panels(), config={"fees": 0.1})


def test_report_fields_name_every_key_of_a_report():
    fields = korva.report_fields()
    report = korva.run_backtest(
        "rebalance(close > 101, freq=\"W\")", small_panels(True),
        config={"benchmark_key": "bench", "bootstrap_samples": 20},
    )
    plain = korva.run_backtest("close > 0", small_panels())
    by_group = fields.groupby("group").groups
    assert set(by_group["report"]) == set(report)
    # Metrics in record order, as Backtest.metrics lists them; benchmark ones last.
    market = korva.Market({k: v for k, v in small_panels(True).items()})
    in_order = list(market.backtest("close > 0", {"benchmark_key": "bench"}).metrics.index)
    assert set(in_order) == set(report["metrics"])
    metrics = [n.split(".", 1)[1] for n in by_group["metrics"]]
    assert metrics == [k for k in in_order if k in plain["metrics"]]
    extra = [n.split(".", 1)[1] for n in by_group["benchmark metrics"]]
    assert extra == [k for k in in_order if k not in plain["metrics"]] and len(extra) == 6
    trade_keys = set().union(*(t.keys() for t in report["trades"]))
    assert {n.split(".", 1)[1] for n in by_group["trades"]} >= trade_keys
    assert {n.split(".", 1)[1] for n in by_group["period returns"]} == set(report["monthly_returns"][0])
    boot = {n.split(".", 1)[1] for n in by_group["bootstrap"]}
    assert {b.split(".", 1)[0] for b in boot} == set(report["bootstrap"])
    for name, interval in report["bootstrap"].items():
        if isinstance(interval, dict):
            assert {f"{name}.{k}" for k in interval} <= boot


def test_the_committed_language_reference_is_current():
    committed = (DOCS / "brindle.md").read_text(encoding="utf-8")
    assert committed == _reference.language_reference(), (
        "docs/brindle.md is out of date: pip install . && python scripts/generate_docs.py"
    )


def test_the_language_reference_covers_every_operator():
    text = _reference.language_reference()
    for name in korva.operators().index:
        assert f"### `{name}`" in text, name
    for frequency in ('"W"', '"ME"', '"QE"', '"YE"'):
        assert frequency in text
    for word in ("let", "#", "stop_loss", "industry map"):
        assert word in text
