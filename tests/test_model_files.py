"""A model class that a study file names by file path: found next to the study file, and sent
to worker processes that cannot import it by name."""

import csv

import pytest

from soilstep import cli

MODEL = """
from soilstep import models


def halved(value):
    return value / 2


class MyClass(models.LinearElastic):
    def __init__(self, K, G):
        super().__init__(K=halved(K), G=G)
"""

SWEEP = """
model = "mymodel.py:MyClass"
[fixed]
G = 5e3
[parameters]
K = [1e4, 4e4]
[[tests]]
test = "isotropic"
args = { p = 150.0, n_increments = 1, p0 = 100.0 }
"""


def test_a_model_file_next_to_the_study_file_runs_on_two_workers(tmp_path, monkeypatch, capsys):
    study = tmp_path / "study"
    study.mkdir()
    (study / "mymodel.py").write_text(MODEL)
    (study / "sweep.toml").write_text(SWEEP)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    status = cli.main(["sweep", str(study / "sweep.toml"), "--workers", "2",
                       "--out", str(tmp_path / "out")])
    assert status == 0, capsys.readouterr().err
    with open(tmp_path / "out" / "summary.csv") as handle:
        rows = list(csv.DictReader(handle))
    assert [r["status"] for r in rows] == ["ok", "ok"]
    # MyClass halves K: eps_v = 50 / (K / 2).
    assert [float(r["final_eps_v"]) for r in rows] == pytest.approx([1e-2, 2.5e-3], rel=1e-12)
