"""The scripts in examples/ run as a user would run them."""

import pathlib
import re
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run(name):
    done = subprocess.run([sys.executable, str(EXAMPLES / name)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_walk_forward_study():
    out = run("walk_forward.py").splitlines()
    rows = [line.split() for line in out if re.match(r"^20\d\d ", line)]
    # Three years of training from January 2014: the test years are 2017 to 2022 (2023 is
    # not complete), each traded with a lookback and a count from the grid.
    assert [int(r[0]) for r in rows] == list(range(2017, 2023))
    assert all(int(r[1]) in (20, 60, 120, 250) and int(r[2]) in (10, 20, 40, 80) for r in rows)
    returns = [float(r[5].rstrip("%")) / 100 for r in rows]
    total = float(re.search(r"total return (-?[\d.]+)%", out[-1]).group(1)) / 100
    product = 1.0
    for r in returns:
        product *= 1 + r
    assert abs((product - 1) - total) < 0.01  # the chained test years make the total
