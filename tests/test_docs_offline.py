"""The documentation works offline: MathJax comes with the site, and the build fails where a
page would load a script from another host."""

import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("sphinx")

EXTENSIONS = Path(__file__).resolve().parents[1] / "docs" / "_ext"

PAGE = """Equations
=========

.. math:: q = M p'
"""


def build(folder, extensions):
    (folder / "conf.py").write_text(
        f"import sys\nsys.path.insert(0, {str(EXTENSIONS)!r})\nextensions = {extensions!r}\n")
    (folder / "index.rst").write_text(PAGE)
    return subprocess.run([sys.executable, "-m", "sphinx", "-W", "-q", "-b", "html",
                           str(folder), str(folder / "_build")],
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("offline", [False, True])
def test_a_script_from_another_host_fails_the_build(tmp_path, offline):
    extensions = ["sphinx.ext.mathjax", "offline_check"]
    if offline:
        extensions.insert(1, "sphinx-mathjax-offline")
    done = build(tmp_path, extensions)
    if offline:
        assert done.returncode == 0, done.stderr
        html = (tmp_path / "_build" / "index.html").read_text(encoding="utf-8")
        assert 'src="_static/mathjax/tex-chtml.js"' in html
        assert (tmp_path / "_build" / "_static" / "mathjax" / "tex-chtml.js").is_file()
    else:
        assert done.returncode != 0
        assert "index.html loads a script from another host: https://" in done.stderr

