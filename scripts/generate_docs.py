"""Writes docs/brindle.md, the language reference, from the installed korva's operator
registry. Run after changing an operator's registry or reference row:

    pip install . && python scripts/generate_docs.py
"""

import pathlib

import korva._reference

target = pathlib.Path(__file__).resolve().parents[1] / "docs" / "brindle.md"
target.write_text(korva._reference.language_reference(), encoding="utf-8")
print(f"wrote {target}")
