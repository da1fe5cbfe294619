"""The code on the documentation pages runs as written and prints what the pages show.

A block whose first line is a comment naming a Python file (``# mymodel.py``) is that file's
text: it is written into a folder on the import path, where the page's later blocks import
it. docs/writing-models.md has its own test (test_writing_models_doc.py); the gallery's
examples run when the site is built.
"""

import re
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parents[1] / "docs"
PAGES = ["getting-started.md", "element-tests.md", "calibration.md", "engine.md", "compiled.md"]


@pytest.mark.parametrize("page", PAGES)
def test_page_code_runs_and_prints_what_the_page_shows(page, capsys, monkeypatch, tmp_path):
    monkeypatch.chdir(DOCS.parent)  # paths on the pages are relative to the checkout
    monkeypatch.syspath_prepend(str(tmp_path))
    text = (DOCS / page).read_text(encoding="utf-8")
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    assert blocks
    namespace = {"__name__": "page"}
    for block in blocks:
        file = re.match(r"# (\w+\.py)\n", block)
        if file:
            (tmp_path / file.group(1)).write_text(block, encoding="utf-8")
            continue
        exec(compile(block, str(DOCS / page), "exec"), namespace)
    printed = capsys.readouterr().out.splitlines()
    for shown in re.findall(r"```text\n(.*?)```", text, re.S):
        for line in shown.splitlines():
            assert line in printed, line
