"""The soilstep command: runs, outputs, and one-line errors for user mistakes."""

import csv
import os
import subprocess
import sys
import textwrap

import pytest

import soilstep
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

    def make(K, G=300.0):
        return Springy(K, G)

    def broken(K):
        return K

    LIMIT = 3.0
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
        (["oedometer"] + MCC + ["--p0", "200"], 2, "the following arguments are required: --axial-stress"),
        # The start stress: given where the model needs one, and one the model can take.
        (["triaxial"] + MCC, 2, "model mcc needs a start stress inside its yield surface: give "
         "--p0, --sigma-v0 or --stress0"),
        (["triaxial", "--model", "mohr-coulomb", "--param", "K=1e4", "--param", "G=5e3",
          "--param", "phi=30"], 2, "model mohr-coulomb needs a start stress"),
        (["triaxial"] + MCC + ["--p0", "-5"], 2, "model mcc cannot start from the stress [-5., "),
        (["triaxial"] + MCC + ["--p0", "300"], 2, "outside the yield surface"),
        (["triaxial"] + MCC + ["--K0", "0.5"], 2, "--K0 needs --p0 or --sigma-v0"),
        (["triaxial"] + MCC + ["--stress0", "100,50,50,0,0,0", "--K0", "0.5"], 2,
         "--K0 goes with --p0 or --sigma-v0, not with --stress0"),
        (["triaxial"] + MCC + ["--stress0", "100,50,50"], 2, "--stress0 takes six components"),
        (["triaxial"] + MCC + ["--p0", "100", "--sigma-v0", "100"], 2,
         "argument --sigma-v0: not allowed with argument --p0"),
        (["triaxial"] + MCC + ["--p0", "100", "--K0", "-1"], 2, "must be a positive number"),
        # Output paths and plotting, before the run.
        (["triaxial"] + MCC + ["--p0", "100", "--plot", "x.txt"], 2,
         "--plot x.txt: expected a file name ending in "),
        (["triaxial"] + MCC + ["--p0", "100", "--csv", "x.txt"], 2,
         "--csv x.txt: expected a file name ending in .csv"),
        (["run"] + MCC + ["--p0", "100", "--path", "no-such-path.csv"], 2,
         "--path no-such-path.csv: cannot read: No such file"),
        # Strains are fractions.
        (["triaxial"] + MCC + ["--p0", "100", "--axial-strain", "15"], 2,
         "argument --axial-strain: 15 is more than 1 (a fraction: 0.15 is 15 %)"),
        (["simple-shear"] + MCC + ["--p0", "100", "--shear-strain", "10", "--cycles", "2"], 2,
         "argument --shear-strain: 10 is more than 1 (a fraction: 0.15 is 15 %)"),
        # Multi-stage and constant-p' tests.
        (["triaxial"] + MCC + ["--p0", "100", "--q", "50"], 2, "--q goes with --constant-p"),
        (["triaxial"] + MCC + ["--p0", "100", "--constant-p"], 2, "--constant-p needs --q"),
        (["triaxial"] + MCC + ["--p0", "100", "--constant-p", "--q", "50", "--undrained"], 2,
         "--constant-p is a drained test under stress control: --undrained does not go"),
        (["triaxial"] + MCC + ["--p0", "100", "--ocr", "2"], 2,
         "--ocr goes with --consolidate-p or --consolidate-sigma-v"),
        (["triaxial"] + MCC + ["--p0", "100", "--consolidate-p", "200", "--ocr", "0.5"], 2,
         "argument --ocr: must be at least 1, got 0.5"),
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


@pytest.mark.parametrize("where", ["usermodel:Springy", "usermodel.py:Springy",
                                   "usermodel:make", "usermodel.py:make"])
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


@pytest.mark.parametrize("where, message", [
    ("usermodel.py:Nothing", "module 'usermodel.py' has no class or function 'Nothing'"),
    ("usermodel.py:LIMIT", "usermodel.py:LIMIT is a float, not a model class or a function "
                           "that returns a model"),
    ("usermodel.py:broken", "model usermodel.py:broken returned a float, not a model"),
    ("usermodel.py:make", "model usermodel.py:make has no parameter nu; its parameters are K, G"),
])
def test_own_model_mistakes(where, message, tmp_path, monkeypatch, capsys):
    (tmp_path / "usermodel.py").write_text(USER_MODEL)
    monkeypatch.chdir(tmp_path)
    extra = ["--param", "nu=0.3"] if where.endswith("make") else []
    status, _, err = run(["oedometer", "--model", where, "--param", "K=1000", *extra,
                          "--axial-stress", "10,0"], capsys)
    assert status == 2 and err.strip() == f"soilstep: error: {message}"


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


class Terminal:
    def __init__(self, tty=True):
        self.text = ""
        self.tty = tty

    def isatty(self):
        return self.tty

    def write(self, text):
        self.text += text

    def flush(self):
        pass


def test_progress_bar_shows_rate_and_time_left_on_a_terminal_only():
    stream = Terminal()
    bar = cli.ProgressBar("run", stream=stream, delay=0.0)
    for done in range(1, 11):
        bar(done, 10)
    bar.close()
    assert "run" in stream.text and "10/10" in stream.text
    assert "inc/s" in stream.text and "<00:00" in stream.text  # rate; elapsed<left
    stream = Terminal(tty=False)
    bar = cli.ProgressBar("run", stream=stream, delay=0.0)
    bar(1, 10)
    bar.close()
    assert stream.text == ""


def test_file_path_checks_name_the_path(tmp_path, capsys):
    (tmp_path / "file").write_text("")
    target = str(tmp_path / "file" / "out.csv")
    status, _, err = run(["triaxial"] + MCC + ["--p0", "100", "--csv", target], capsys)
    assert status == 2
    assert err.strip() == f"soilstep: error: --csv {target}: {tmp_path / 'file'} is not a folder"


def test_version_and_help_list_the_ready_models(capsys):
    assert cli.main(["--version"]) == 0
    assert capsys.readouterr().out.strip() == f"soilstep {soilstep.__version__}"
    for command in ("triaxial", "oedometer", "isotropic", "simple-shear", "run"):
        assert cli.main([command, "--help"]) == 0
        text = capsys.readouterr().out
        for name in cli.SHORT_NAMES:
            assert f"\n  {name} " in text
        for parameters in ("K, G, q_y, [H=0.0]", "M, lambda_, kappa, [nu=None]",
                           "K, G, phi, [c=0.0], [psi=None]"):
            assert parameters in text
        assert "--p0" in text and "--K0" in text and "exit status" in text


@pytest.mark.parametrize(
    "start, stress",
    [
        (["--p0", "120", "--K0", "0.5"], [180.0, 90.0, 90.0, 0, 0, 0]),  # p' = 120
        (["--sigma-v0", "100", "--K0", "0.6"], [100.0, 60.0, 60.0, 0, 0, 0]),
        (["--p0", "80"], [80.0, 80.0, 80.0, 0, 0, 0]),
        (["--stress0", "100,70,60,5,0,-3"], [100.0, 70.0, 60.0, 5.0, 0.0, -3.0]),
    ],
)
def test_start_stress_from_the_command_line(start, stress, tmp_path, capsys):
    table = tmp_path / "t.csv"
    status, _, err = run(["triaxial", "--model", "linear-elastic", "--param", "K=1e4", "--param",
                          "G=5e3", "--undrained", "--axial-strain", "0.001", "--increments", "2",
                          "--csv", str(table)] + start, capsys)
    assert status == 0, err
    with open(table, newline="") as handle:
        first = next(csv.DictReader(handle))
    components = ["sigma_11", "sigma_22", "sigma_33", "sigma_12", "sigma_13", "sigma_23"]
    assert [float(first[c]) for c in components] == pytest.approx(stress, rel=1e-12)


def test_a_failed_run_writes_nothing(tmp_path, capsys):
    # Von Mises without hardening cannot carry q = 200 > q_y: the run fails at its second row,
    # after a first row it completed; the output folder is made only for a finished run.
    path = tmp_path / "path.csv"
    path.write_text("sigma_11,sigma_22,sigma_33\n50,0,0\n200,0,0\n")
    out = tmp_path / "out"
    status, _, err = run(["run", "--model", "von-mises", "--param", "K=1e4", "--param", "G=5e3",
                          "--param", "q_y=100", "--path", str(path), "--increments", "4",
                          "--csv", str(out / "t.csv")], capsys)
    assert status == 1
    assert len(err.strip().splitlines()) == 1 and "step 2 of 2" in err
    assert not out.exists()


def test_writes_are_atomic(tmp_path):
    target = tmp_path / "new" / "deeper" / "t.csv"

    def fails_halfway(path):
        with open(path, "w") as handle:
            handle.write("half,")
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        cli.write_atomically(str(target), fails_halfway)
    assert list(tmp_path.iterdir()) == []  # no partial file, no folder made for it
    (tmp_path / "t.csv").write_text("old")

    def cannot(path):
        raise PermissionError(13, "Permission denied", path)

    with pytest.raises(cli.OutputError, match=f"cannot write {tmp_path / 't.csv'}: Permission"):
        cli.write_atomically(str(tmp_path / "t.csv"), cannot)
    assert [p.name for p in tmp_path.iterdir()] == ["t.csv"]
    assert (tmp_path / "t.csv").read_text() == "old"


def test_run_replays_a_path_file(tmp_path, capsys):
    # Linear elastic, uniaxial stress to eps_11 = 0.002: sigma_11 = E eps_11 (E = 9KG/(3K+G)).
    path = tmp_path / "uniaxial.csv"
    path.write_text("eps_11,sigma_22,sigma_33,increments\n0.001,0,0,2\n0.002,0,0,3\n")
    table = tmp_path / "u.csv"
    status, out, err = run(["run", "--model", "linear-elastic", "--param", "K=1e4", "--param",
                            "G=6e3", "--path", str(path), "--csv", str(table)], capsys)
    assert status == 0, err
    assert "2 rows of" in out and "uniaxial: 5 increments" in out
    with open(table, newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert [int(r["step"]) for r in rows] == [0, 1, 1, 2, 2, 2]
    E = 9 * 1e4 * 6e3 / (3 * 1e4 + 6e3)
    assert float(rows[-1]["sigma_11"]) == pytest.approx(E * 0.002, rel=1e-9)


NUMERIC = {"number", "positive_float", "number_list", "strain_fraction", "positive_int",
           "ratio_at_least_one", "float"}
UNITS = ("kPa", "a fraction", "a count", "no unit", "seconds", "processes")


def test_every_numeric_option_says_its_unit():
    parser = cli.build_parser()
    commands = next(a for a in parser._actions if a.dest == "command").choices
    for name, command in commands.items():
        for action in command._actions:
            if getattr(action.type, "__name__", None) in NUMERIC:
                assert any(unit in action.help for unit in UNITS), (name, action.option_strings)


def test_table_headings_give_units_and_state_variables_four_digits(tmp_path, capsys):
    """Stresses in MPa make p_c a number below 1: two decimals would print 0.2x."""
    table = tmp_path / "t.csv"
    status, out, err = run(["triaxial", "--model", "mcc", "--param", "M=1.2", "--param",
                            "lambda_=0.043", "--param", "kappa=0.0037", "--param", "nu=0.3",
                            "--param", "p_c=0.2", "--p0", "0.2", "--axial-strain", "0.1",
                            "--increments", "20", "--csv", str(table)], capsys)
    assert status == 0, err
    heading = out.splitlines()[1].split()
    assert heading[:8] == ["eps_a", "(%)", "p'", "(kPa)", "q", "(kPa)", "eps_v", "(%)"]
    with open(table, newline="") as handle:
        p_c = [float(row["p_c"]) for row in csv.DictReader(handle)]
    printed = [line.split()[-1] for line in out.splitlines()[2:9]]
    assert printed[0] == "0.2" and printed[-1] == f"{p_c[-1]:.4g}" and len(printed[-1]) == 6


def test_k0_consolidated_undrained_triaxial_from_the_command_line(tmp_path, capsys):
    table = tmp_path / "ck0u.csv"
    status, out, err = run(["triaxial"] + MCC + ["--p0", "100", "--undrained",
                                                 "--consolidate-sigma-v", "300", "--ocr", "2",
                                                 "--consolidation-increments", "10",
                                                 "--axial-strain", "0.05", "--increments", "10",
                                                 "--csv", str(table)], capsys)
    assert status == 0, err
    assert "stages: 1 consolidation, 2 unloading, 3 shear" in out and "du (kPa)" in out
    with open(table, newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert [int(r["stage"]) for r in rows] == [0] + [1] * 10 + [2] * 10 + [3] * 10
    assert float(rows[10]["sigma_11"]) == pytest.approx(600.0)
    assert float(rows[20]["eps_22"]) == 0.0 and float(rows[20]["delta_u"]) == 0.0
    assert float(rows[-1]["delta_u"]) > 0.0


def test_constant_p_and_the_oedometer_indices_from_the_command_line(tmp_path, capsys):
    table = tmp_path / "p.csv"
    status, out, err = run(["triaxial"] + MCC + ["--p0", "200", "--constant-p", "--q",
                                                 "100,150", "--increments", "10", "--csv",
                                                 str(table)], capsys)
    assert status == 0, err
    with open(table, newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert [round(float(r["q"]), 6) for r in rows[10::10]] == [100.0, 150.0]
    assert all(float(r["p_prime"]) == pytest.approx(200.0) for r in rows)
    status, out, err = run(["oedometer"] + MCC + ["--param", "e0=0.8", "--sigma-v0", "100",
                                                  "--K0", "0.6", "--axial-stress", "800,200"],
                           capsys)
    assert status == 0, err
    assert "compression index Cc = " in out and "swelling index Cs = " in out
