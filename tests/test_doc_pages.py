"""The code on the documentation pages runs as written and prints what the pages show.

docs/writing-models.md has its own test (test_writing_models_doc.py); the gallery's examples
run when the site is built.
"""

import re
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parents[1] / "docs"
PAGES = ["getting-started.md", "element-tests.md", "calibration.md", "engine.md", "compiled.md"]


@pytest.mark.parametrize("page", PAGES)
def test_page_code_runs_and_prints_what_the_page_shows(page, capsys, monkeypatch):
    monkeypatch.chdir(DOCS.parent)  # paths on the pages are relative to the checkout
    text = (DOCS / page).read_text(encoding="utf-8")
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    assert blocks
    namespace = {"__name__": "page"}
    for block in blocks:
        exec(compile(block, str(DOCS / page), "exec"), namespace)
    printed = capsys.readouterr().out.splitlines()
    for shown in re.findall(r"```text\n(.*?)```", text, re.S):
        for line in shown.splitlines():
            assert line in printed, line
