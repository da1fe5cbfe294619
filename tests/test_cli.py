"""The soilstep command: runs, outputs, and one-line errors for user mistakes."""

import csv
import subprocess
import sys
import textwrap

import pytest

from soilstep import cli

MCC = ["--model", "mcc", "--param", "M=1.2", "--param", "lambda_=0.043", "--param",
       "kappa=0.0037", "--param", "nu=0.3", "--param", "p_c=200"]

USER_MODEL = textwrap.dedent('''
    import numpy as np
    from soilstep import abstract

    class Springy(abstract.Elastic):
        state_names = ()

        def __init__(self, K, G=300.0):
            super().__init__()
            self.K, self.G = K, G

        def get_state_variables(self):
            return np.empty(0)

        def set_state_variables(self, state):
            pass

        def compute_D_e(self, sigma_prime, Delta_epsilon):
            return self.compute_isotropic_linear_elastic_matrix(self.K, self.G)
''')


def run(argv, capsys):
    code = cli.main(argv)
    captured = capsys.readouterr()
    return code, captured.out, captured.err


@pytest.mark.parametrize(
    "argv, code, message",
    [
        (["triaxial", "--model", "nope"], 2, "unknown model 'nope'"),
        (["triaxial", "--model", "mcc", "--param", "M=1.2"], 2,
         "model mcc needs --param for lambda_, kappa"),
        (["triaxial"] + MCC + ["--param", "M=2"], 2, "--param M is given twice"),
        (["triaxial"] + MCC[:2] + ["--param", "M=abc"], 2, "--param M='abc': not a number"),
        (["triaxial"] + MCC + ["--param", "phi=30"], 2, "model mcc has no parameter phi"),
        (["triaxial", "--model", "mcc", "--param", "M=1.2", "--param", "lambda_=0.01",
          "--param", "kappa=0.02", "--param", "nu=0.3", "--param", "p_c=200"], 2,
         "invalid parameters for model mcc: "),
        (["triaxial", "--model", "no_such_module_here:Model"], 2, "cannot import 'no_such_module_here'"),
        (["triaxial"] + MCC + ["--p0", "200", "--increments", "0"], 2, "must be at least 1"),
        (["triaxial"] + MCC + ["--p0", "200", "--setting", "STOL=abc"], 2, "--setting STOL='abc'"),
        (["triaxial"] + MCC + ["--drained", "--undrained"], 2, "not allowed with argument"),
        (["shear-box"], 2, "invalid choice: 'shear-box'"),
        # A stress outside the yield surface is a run failure, status 1.
        (["triaxial"] + MCC + ["--p0", "300"], 1, "outside the yield surface"),
        (["oedometer"] + MCC + ["--p0", "200"], 2, "the following arguments are required: --axial-stress"),
    ],
)
def test_user_mistakes_end_with_one_line(argv, code, message, capsys):
    status, out, err = run(argv, capsys)
    assert status == code
    lines = err.strip().splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith("soilstep: error: ") and message in lines[0]
    assert "Traceback" not in err


def test_errors_from_the_real_command_have_no_traceback(tmp_path):
    process = subprocess.run(
        [sys.executable, "-m", "soilstep", "triaxial", "--model", "von-mises", "--param", "K=1e4"],
        capture_output=True, text=True, cwd=tmp_path)
    assert process.returncode == 2
    assert process.stderr.strip() == "soilstep: error: model von-mises needs --param for G, q_y"
    assert process.stdout == ""


def test_triaxial_writes_table_csv_and_figure(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    table, figure = tmp_path / "t.csv", tmp_path / "t.png"
    status, out, err = run(["triaxial"] + MCC + ["--p0", "200", "--undrained", "--axial-strain",
                                                 "0.02", "--increments", "20", "--setting",
                                                 "STOL=1e-6", "--csv", str(table), "--plot",
                                                 str(figure)], capsys)
    assert status == 0, err
    assert "triaxial undrained compression: 20 increments" in out
    assert f"table: {table}" in out and f"figure: {figure}" in out
    with open(table, newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert len(rows) == 21 and float(rows[-1]["eps_a"]) == pytest.approx(0.02)
    assert all(float(r["eps_v"]) == 0.0 for r in rows)
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert err == ""  # no progress bar when standard error is not a terminal


@pytest.mark.parametrize("where", ["usermodel:Springy", "usermodel.py:Springy"])
def test_own_model_by_module_or_file(where, tmp_path, monkeypatch, capsys):
    (tmp_path / "usermodel.py").write_text(USER_MODEL)
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    status, out, err = run(["oedometer", "--model", where, "--param", "K=1000",
                            "--axial-stress", "10,0", "--increments", "2",
                            "--csv", "o.csv"], capsys)
    assert status == 0, err
    with open(tmp_path / "o.csv", newline="") as handle:
        rows = list(csv.DictReader(handle))
    # Oedometric modulus K + 4G/3 = 1400.
    assert float(rows[2]["eps_a"]) == pytest.approx(10.0 / 1400.0, rel=1e-9)
    assert float(rows[4]["eps_a"]) == pytest.approx(0.0, abs=1e-15)


def test_own_model_class_missing(tmp_path, monkeypatch, capsys):
    (tmp_path / "usermodel.py").write_text(USER_MODEL)
    monkeypatch.chdir(tmp_path)
    status, _, err = run(["triaxial", "--model", "usermodel.py:Nothing"], capsys)
    assert status == 2 and err.strip() == "soilstep: error: module 'usermodel.py' has no class 'Nothing'"


def test_demo_writes_its_files(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    folder = tmp_path / "demo"
    status, out, err = run(["demo", "--out", str(folder), "--increments", "30"], capsys)
    assert status == 0, err
    assert "triaxial drained compression" in out and "triaxial undrained compression" in out
    assert f"to {folder}" in out
    names = sorted(p.name for p in folder.iterdir())
    assert names == ["triaxial-drained.csv", "triaxial-undrained.csv", "triaxial.png"]
    assert (folder / "triaxial.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with open(folder / "triaxial-drained.csv", newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert len(rows) == 31
    assert float(rows[0]["e"]) == pytest.approx(0.788) and float(rows[0]["p_c"]) == 200.0
    assert float(rows[-1]["eps_a"]) == pytest.approx(0.15)


def test_progress_bar_draws_on_a_terminal():
    class Terminal:
        def __init__(self):
            self.text = ""

        def isatty(self):
            return True

        def write(self, text):
            self.text += text

        def flush(self):
            pass

    stream = Terminal()
    bar = cli.ProgressBar("run", stream=stream, delay=0.0)
    for done in range(1, 11):
        bar(done, 10)
    bar.close()
    assert stream.text.endswith("] 10/10\n") and stream.text.startswith("\rrun [")
