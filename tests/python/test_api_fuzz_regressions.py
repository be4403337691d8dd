"""Inputs that the Python API fuzzer (fuzz/python/api_fuzz.py) found mishandled.

Each case is a minimised input with the outcome the documentation promises: a documented
exception or a result that agrees with an independent reading of the input. The same
inputs are in fuzz/python/corpus/.
"""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import korva

PANELS = {"close": {"dates": [20240102, 20240103, 20240104], "symbols": ["AAA"], "data": [[10.0], [11.0], [12.0]]}}


# ---------------------------------------------------------------------------------------
# A bootstrap_samples count far beyond what memory can hold, on a three-date panel: the
# engine grows its buffers until the allocation fails (MemoryError after seconds under a
# memory cap; without one the process is killed). It must be refused up front. Run in a
# child process whose address space is capped at 1 GiB, so a failure cannot take the
# machine's memory.

CHILD = textwrap.dedent(
    """
    import resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.RLIM_INFINITY))
    import korva
    panels = {"close": {"dates": [20240102, 20240103, 20240104], "symbols": ["AAA"],
                        "data": [[10.0], [11.0], [12.0]]}}
    try:
        korva.run_backtest("close", panels, {"bootstrap_samples": int(sys.argv[1])})
        print("accepted")
    except BaseException as error:
        print(type(error).__name__)
    """
)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the child's memory with RLIMIT_AS")
@pytest.mark.skipif(
    "KORVA_SANITIZED" in os.environ or "san" in os.environ.get("LD_PRELOAD", ""),
    reason="a sanitizer's shadow memory does not fit under the address-space cap",
)
@pytest.mark.parametrize("samples", [2**31, 2**63 - 1])
def test_huge_bootstrap_sample_count_is_refused_before_allocating(samples):
    child = subprocess.run(
        [sys.executable, "-c", CHILD, str(samples)],
        capture_output=True,
        text=True,
        timeout=600,
        env={**os.environ, "KORVA_NUM_THREADS": "1"},
    )
    assert child.stdout.strip() in ("ValueError", "TypeError"), (child.stdout, child.stderr[-2000:])


# ---------------------------------------------------------------------------------------
# Market.from_long with an industry column whose cells are all missing: "empty cells are
# ignored", so the market has no industries, and the field is read as usual.

@pytest.mark.parametrize("sector", [[None, None], [float("nan"), None]], ids=["none", "nan-and-none"])
def test_from_long_industry_column_without_values(sector):
    frame = pd.DataFrame(
        {"date": ["2024-01-02", "2024-01-03"], "symbol": ["AAA", "AAA"], "close": [10.0, 11.0], "sector": sector}
    )
    market = korva.Market.from_long(frame, industry="sector")
    assert dict(market.industry) == {}
    assert market["close"]["AAA"].tolist() == [10.0, 11.0]


# ---------------------------------------------------------------------------------------
# A complex cell is refused, in a list, in a DataFrame and as a numpy scalar; a complex
# numpy array in the dict form must be refused too, not read with its imaginary components
# silently dropped.

COMPLEX_CELLS = np.array([[101.5 + 1j, 1.0 + 2j]])


@pytest.mark.parametrize(
    "read",
    [
        lambda panel: korva.evaluate("x", {"x": panel}),
        lambda panel: korva.run_backtest("x", {"x": panel}, price_key="x"),
        lambda panel: korva.Market({"x": panel}),
    ],
    ids=["evaluate", "run_backtest", "Market"],
)
def test_complex_array_cells_are_refused(read):
    panel = {"dates": [20240105], "symbols": ["AAA", "BBB"], "data": COMPLEX_CELLS}
    with pytest.raises(ValueError):
        read(panel)


# ---------------------------------------------------------------------------------------
# Market.slice with an integer bound beyond 32 bits: no date, refused like 2**40 is,
# rather than with the conversion's OverflowError.


@pytest.mark.parametrize("bound", [2**40, 2**63, -(2**63) - 1])
def test_slice_bounds_beyond_any_date_are_refused(bound):
    market = korva.Market(PANELS)
    for kwargs in ({"start": bound}, {"end": bound}):
        with pytest.raises(ValueError, match="is not a calendar date"):
            market.slice(**kwargs)
