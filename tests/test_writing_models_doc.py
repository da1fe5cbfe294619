"""The walkthrough in docs/writing-models.md runs as written."""

import re
from pathlib import Path

DOC = Path(__file__).resolve().parents[1] / "docs" / "writing-models.md"


def test_walkthrough_code_runs_in_order(capsys):
    blocks = re.findall(r"```python\n(.*?)```", DOC.read_text(encoding="utf-8"), re.S)
    assert len(blocks) >= 4
    namespace = {"__name__": "walkthrough"}
    for block in blocks:
        exec(compile(block, str(DOC), "exec"), namespace)
    # The outputs the page shows are the ones the code prints, but for the size of
    # finite-difference round-off, which may differ between builds.
    def blur(text):
        return re.sub(r"relative error \d\.\d\de[-+]\d\d at \w+", "relative error ...", text)

    printed = blur(capsys.readouterr().out)
    shown = blur("\n".join(re.findall(r"```text\n(.*?)```", DOC.read_text(encoding="utf-8"),
                                        re.S)))
    for line in shown.splitlines():
        assert line in printed, line
