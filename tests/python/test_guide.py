"""docs/guide.md as a user reads it: every Python example runs, in order, in one session,
and every `korva` command of its shell examples exits with success."""

import pathlib
import re
import shlex
import subprocess
import sys

import pytest

GUIDE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "guide.md"
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```", re.MULTILINE | re.DOTALL)


def blocks(kind):
    return [code for lang, code in BLOCK.findall(GUIDE.read_text(encoding="utf-8")) if lang == kind]


def test_the_guide_has_examples():
    assert len(blocks("python")) >= 10
    assert any("korva run" in code for code in blocks("sh"))


def test_every_python_example_runs(tmp_path, monkeypatch, capsys):
    pytest.importorskip("pyarrow")
    pytest.importorskip("duckdb")
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "guide"}
    for number, code in enumerate(blocks("python"), 1):
        try:
            exec(compile(code, f"guide.md python example {number}", "exec"), namespace)
        except Exception as exc:  # pragma: no cover - the message is the point
            pytest.fail(f"python example {number} failed: {exc!r}\n{code}")
    # The examples leave the files the shell examples read.
    for name in ("prices.parquet", "prices.csv", "prices.duckdb", "momentum.brindle", "config.toml"):
        assert (tmp_path / name).exists(), name
    shell = [line.split("#", 1)[0].strip() for code in blocks("sh") for line in code.splitlines()]
    for line in (line for line in shell if line.startswith("korva ")):
        done = subprocess.run([sys.executable, "-m", "korva", *shlex.split(line)[1:]], cwd=tmp_path,
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, (line, done.stdout[-2000:], done.stderr[-2000:])
    assert (tmp_path / "report.json").exists()
