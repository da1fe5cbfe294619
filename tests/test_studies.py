"""The fit and sweep commands: study files, outputs, and one-line errors before any job runs."""

import csv
import os
import re
import signal
import subprocess
import sys

import numpy as np
import pytest

from soilstep import cli, element_tests, models
from soilstep.lab import LabData, model_columns
from soilstep.cli.studies import ConfigError, sweep_parameter_sets

CLAY = dict(M=1.2, lambda_=0.077 / 1.788, kappa=0.0066 / 1.788, nu=0.3, p_c=250.0, e0=0.788)
EXAMPLE = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "calibration")

FIT = """
model = "mcc"
output = "out"
[fixed]
lambda_ = {lambda_!r}
kappa = {kappa!r}
nu = 0.3
p_c = 250.0
e0 = 0.788
[parameters.M]
start = 0.84
lower = 0.2
upper = 3.0
[[tests]]
data = "undrained.csv"
columns = ["q", "p_prime"]
args = {{ drained = false, axial_strain = 0.1, n_increments = 10, p0 = 200.0 }}
""".format(**CLAY)


SWEEP = """
model = "von-mises"
[fixed]
K = 1e4
G = 5e3
[parameters]
q_y = [50.0, 100.0]
H = { lower = -100.0, upper = 100.0, n = 3 }
[[tests]]
name = "u"
args = { drained = false, axial_strain = 0.02, n_increments = 4, p0 = 100.0 }
"""

# A model that raises KeyboardInterrupt when it is built for the (limit + 1)-th time: Ctrl-C
# at a known point of a run in this process.
INTERRUPTING = """
import os
import signal

from soilstep import models

built = 0


class Interrupting(models.{base}):
    def __init__(self, **params):
        global built
        built += 1
        if built > {limit}:
            # The user's Ctrl-C, as the terminal sends it: a job's own KeyboardInterrupt
            # would stay in its slot.
            os.kill(os.getpid(), signal.SIGINT)
        super().__init__(**params)
"""


def interrupting(folder, base, limit):
    """The model item of a study file for an Interrupting model."""
    path = folder / "interrupting.py"
    path.write_text(INTERRUPTING.format(base=base, limit=limit))
    return f'model = "{path}:Interrupting"'


@pytest.fixture
def study(tmp_path):
    """A fit file and its data: noise-free undrained clay, so M comes out as 1.2."""
    result = element_tests.triaxial(models.ModifiedCamClay(**CLAY), drained=False,
                                    axial_strain=0.1, n_increments=10, p0=200.0)
    cols = model_columns(result)
    LabData({k: cols[k] for k in ("eps_a", "q", "p_prime")}).to_csv(tmp_path / "undrained.csv")
    (tmp_path / "fit.toml").write_text(FIT)
    return tmp_path


def run(argv, capsys):
    status = cli.main(argv)
    captured = capsys.readouterr()
    return status, captured.out, captured.err


def test_fit_writes_its_report_table_and_figure(study, capsys):
    status, out, err = run(["fit", str(study / "fit.toml"), "--workers", "1"], capsys)
    assert status == 0, err
    assert "Fit of ModifiedCamClay to 1 tests" in out and "M " in out
    with open(study / "out" / "parameters.csv") as handle:
        rows = list(csv.DictReader(handle))
    assert rows[0]["parameter"] == "M" and float(rows[0]["fitted"]) == pytest.approx(1.2, 1e-5)
    written = sorted(os.listdir(study / "out"))
    assert written == ["fit.png", "model-undrained.csv", "parameters.csv", "report.txt"]


def test_a_test_table_may_fix_parameters_of_its_own(study, capsys):
    # The clay's p_c given by its one test instead of the shared [fixed] table.
    (study / "fit.toml").write_text(FIT.replace("p_c = 250.0\n", "").replace(
        "[[tests]]", "[[tests]]\nfixed = { p_c = 250.0 }"))
    status, out, err = run(["fit", str(study / "fit.toml"), "--workers", "1"], capsys)
    assert status == 0, err
    assert "undrained (p_c = 250):" in out
    with open(study / "out" / "parameters.csv") as handle:
        rows = list(csv.DictReader(handle))
    assert float(rows[0]["fitted"]) == pytest.approx(1.2, 1e-5)


def test_sweep_writes_one_row_per_job(tmp_path, capsys):
    (tmp_path / "s.toml").write_text(SWEEP)
    status, out, err = run(["sweep", str(tmp_path / "s.toml"), "--workers", "1", "--out",
                            str(tmp_path / "o")], capsys)
    assert status == 0, err
    assert "2 parameter sets x" not in out and "6 parameter sets x 1 tests = 6 jobs" in out
    with open(tmp_path / "o" / "summary.csv") as handle:
        rows = list(csv.DictReader(handle))
    assert [(float(r["q_y"]), float(r["H"])) for r in rows][:3] == [
        (50.0, -100.0), (50.0, 0.0), (50.0, 100.0)]
    for r in rows:  # undrained von Mises: q ends at q_y, above it with hardening, below softening
        assert r["status"] == "ok"
        final, q_y, H = float(r["final_q"]), float(r["q_y"]), float(r["H"])
        if H == 0.0:
            assert final == pytest.approx(q_y, rel=1e-9)
        else:
            assert (final - q_y) * H > 0


@pytest.mark.parametrize("edit, message", [
    (lambda t: t.replace("[parameters.M]", "[parameters.mu]"),
     r"fit\.toml: unknown parameter 'mu': ModifiedCamClay takes M, lambda_"),
    (lambda t: t.replace("upper = 3.0", "upper = 0.5"),
     r"fit\.toml: parameter M: start value 0\.84 lies outside its bounds \[0\.2, 0\.5\]"),
    (lambda t: t.replace('model = "mcc"', 'model = "mcc"\nmodle = 1'),
     r"fit\.toml: unknown key 'modle'"),
    (lambda t: t.replace('columns = ["q", "p_prime"]', 'columns = ["q", "e"]'),
     r"undrained\.csv: no column 'e' \(columns: eps_a, q, p_prime\)"),
    (lambda t: t.replace("undrained.csv", "missing.csv"), r"missing\.csv: cannot read"),
    (lambda t: t.replace("p_c = 250.0\n", ""),
     r"ModifiedCamClay cannot be built from the start values: .*preconsolidation pressure p_c"),
    (lambda t: t + "[[tests\n", r"fit\.toml: not valid TOML"),
    # Test arguments, by the test function's signature and documented ranges.
    (lambda t: t.replace("n_increments", "n_increment"),
     r"fit\.toml: test 1: args: triaxial takes no argument 'n_increment'; did you mean "
     r"n_increments\? It takes drained, compression, axial_strain, n_increments, p0"),
    (lambda t: t.replace("n_increments = 10", "n_increments = -5"),
     r"test 1: args: n_increments must be a whole number of at least 1, got -5$"),
    (lambda t: t.replace("n_increments = 10", "n_increments = 10.5"),
     r"n_increments must be a whole number of at least 1, got 10\.5$"),
    (lambda t: t.replace("p0 = 200.0", 'p0 = "200"'), r'p0 must be a positive number .*, got "200"'),
    (lambda t: t.replace("axial_strain = 0.1", "axial_strain = 10"),
     r"axial_strain must be .*a strain as a fraction: 0\.15 for 15 %\), got 10$"),
    (lambda t: t.replace("p0 = 200.0", 'p0 = 200.0, tangent = "newton"'),
     r"args: tangent must be 'auto', 'continuum' or 'fd', got 'newton'"),
    (lambda t: t.replace('columns = ["q", "p_prime"]', 'test = "oedometer"'),
     r"test 1: args: oedometer takes no argument 'drained'"),
    (lambda t: t.replace("upper = 3.0", 'upper = 3.0\nlog = "no"'),
     r'parameter M: log must be true or false, got "no"'),
    # Settings and options.
    (lambda t: t.replace("[fixed]", "settings = { STOL = -1.0 }\n[fixed]"),
     r"fit\.toml: settings: STOL must be a positive number, got -1\.0"),
    (lambda t: t.replace("[fixed]", "settings = { FTOL = nan }\n[fixed]"),
     r"settings: FTOL must be a positive number, got nan"),
    (lambda t: t.replace("[fixed]", 'settings = { NSUB = "ten" }\n[fixed]'),
     r'settings: NSUB must be a whole number of at least 1, got "ten"'),
    (lambda t: t.replace("[fixed]", "settings = { STOLL = 1e-5 }\n[fixed]"),
     r"settings: unknown setting 'STOLL'; did you mean STOL\?"),
    (lambda t: t + '[fit]\nmax_evaluations = "two"\n',
     r'\[fit\]: max_evaluations must be a whole number of at least 1, got "two"'),
    (lambda t: t + "[fit]\nmax_evaluations = 0\n", r"max_evaluations must be .*, got 0$"),
    # A test's own parameters.
    (lambda t: t.replace("[[tests]]", '[[tests]]\nfixed = { p_c = "250" }'),
     r'fit\.toml: test 1: fixed\.p_c must be a number, got "250"'),
    (lambda t: t.replace("[[tests]]", "[[tests]]\nfixed = 250.0"),
     r"fit\.toml: test 1: fixed must be a table of parameter values"),
    (lambda t: t.replace("[[tests]]", "[[tests]]\nfixed = { M = 1.0 }"),
     r"fit\.toml: test undrained: parameter M is fitted, so the test cannot fix it"),
    (lambda t: t + "[fit]\nxtol = 0.0\n",
     r"\[fit\]: xtol must be a tolerance above 0 and at most 0\.1, got 0\.0"),
    (lambda t: t + "[fit]\nftol = 1\n", r"\[fit\]: ftol must be a tolerance .*, got 1$"),
    (lambda t: t + "[fit]\ndiff_step = 0\n",
     r"\[fit\]: diff_step must be a relative step above 0 and below 1, got 0"),
])
def test_fit_file_mistakes_take_one_line_and_run_nothing(study, capsys, edit, message):
    (study / "fit.toml").write_text(edit(FIT))
    status, out, err = run(["fit", str(study / "fit.toml"), "--workers", "1"], capsys)
    assert status == 2 and out == ""
    assert err.count("\n") == 1 and err.startswith("soilstep: error: ")
    assert re.search(message, err), err
    assert not (study / "out").exists()


@pytest.mark.parametrize("edit, message", [
    (lambda t: t + '[sweep]\nmode = "random"\nsamples = 3\nseed = "abc"\n',
     r'\[sweep\]: seed must be a whole number of at least 0, got "abc"'),
    (lambda t: t + '[sweep]\nmode = "random"\nsamples = 0\n',
     r"\[sweep\]: samples must be a whole number of at least 1, got 0"),
    (lambda t: t + "[sweep]\nsamples = 3\n", r'samples goes with mode = "random"'),
    (lambda t: t.replace("[50.0, 100.0]", '[50.0, "100"]'),
     r'parameter q_y: each value must be a number, got "100"'),
    (lambda t: t.replace("n = 3", 'n = 3, log = "no"'),
     r'parameter H: log must be true or false, got "no"'),
    (lambda t: t.replace("n = 3", "n = 1000000000"),
     r"s\.toml: 2000000000 parameter sets x 1 tests = 2000000000 jobs, more than a sweep can "
     r"hold"),
    (lambda t: t.replace("n_increments", "n_increment"),
     r"test 1: args: triaxial takes no argument 'n_increment'"),
    (lambda t: t.replace("[fixed]", "settings = { DT_MIN = 2.0 }\n[fixed]"),
     r"settings: DT_MIN must be a number above 0 and at most 1, got 2\.0"),
    # A consolidated test takes the keywords of its shear test too, checked alike.
    (lambda t: t.replace('name = "u"', 'name = "u"\ntest = "consolidated"').replace(
        "p0 = 100.0", 'p0 = 50.0, shear = "triaxial", p = 100.0, ocr = 0.5'),
     r"test 1: args: ocr must be a number of at least 1 \(an overconsolidation ratio\), "
     r"got 0\.5$"),
    (lambda t: t.replace('name = "u"', 'name = "u"\ntest = "consolidated"').replace(
        "axial_strain = 0.02", "axial_strain = 2").replace("p0 = 100.0", "p = 100.0"),
     r"args: axial_strain must be .*a strain as a fraction"),
    (lambda t: t.replace('name = "u"', 'name = "u"\ntest = "consolidated"').replace(
        "p0 = 100.0", 'shear = "triaxial", p = 100.0, csr = 0.2'),
     r"args: consolidated takes no argument 'csr'"),
])
def test_sweep_file_mistakes_take_one_line_and_run_nothing(tmp_path, capsys, edit, message):
    (tmp_path / "s.toml").write_text(edit(SWEEP))
    status, out, err = run(["sweep", str(tmp_path / "s.toml"), "--workers", "1", "--out",
                            str(tmp_path / "o")], capsys)
    assert (status, out) == (2, "") and err.count("\n") == 1, err
    assert re.search(message, err), err
    assert not (tmp_path / "o").exists()


def test_a_sweep_whose_jobs_all_fail_is_an_error_and_keeps_the_earlier_summary(tmp_path,
                                                                                 capsys):
    (tmp_path / "o").mkdir()
    (tmp_path / "o" / "summary.csv").write_text("an earlier summary\n")
    (tmp_path / "s.toml").write_text(SWEEP.replace("K = 1e4", "K = -1e4"))
    status, _, err = run(["sweep", str(tmp_path / "s.toml"), "--workers", "1", "--out",
                          str(tmp_path / "o")], capsys)
    assert status == 1 and err.count("\n") == 1
    assert "all 6 jobs of the sweep failed; the first (set 0, u): ValueError: " in err
    assert os.listdir(tmp_path / "o") == ["summary.csv"]
    assert (tmp_path / "o" / "summary.csv").read_text() == "an earlier summary\n"


def test_a_data_file_with_a_non_numeric_value(study, capsys):
    path = study / "undrained.csv"
    lines = path.read_text().splitlines()
    lines[5] = lines[5].rsplit(",", 1)[0] + ",n/a"
    path.write_text("\n".join(lines) + "\n")
    status, _, err = run(["fit", str(study / "fit.toml")], capsys)
    assert status == 2 and "undrained.csv:6: column 'p_prime' is not numeric: 'n/a'" in err


BROKEN_MODEL = """
import numpy as np
from soilstep import abstract

class Broken(abstract.Elastic):
    state_names = ()

    def __init__(self, M=1.0, **others):
        super().__init__()

    def get_state_variables(self):
        return np.empty(0)

    def set_state_variables(self, state):
        pass

    def compute_D_e(self, sigma_prime, Delta_epsilon):
        raise ValueError("broken on purpose")
"""


@pytest.mark.parametrize("edit, message", [
    # The data run to 10 %, the test to 4.5 %: 5 of the 11 points can be compared.
    (lambda t: t.replace("axial_strain = 0.1,", "axial_strain = 0.045,"),
     r"test undrained: 5 of 11 measured points of q are compared.*less than half"),
    (lambda t: t.replace('model = "mcc"', 'model = "brokenmodel:Broken"'),
     r"every test failed at every one of the \d+ parameter sets.*broken on purpose"),
])
def test_a_fit_that_says_nothing_ends_with_one_line_and_writes_nothing(
        study, capsys, monkeypatch, edit, message):
    (study / "brokenmodel.py").write_text(BROKEN_MODEL)
    monkeypatch.syspath_prepend(str(study))
    (study / "fit.toml").write_text(edit(FIT))
    status, out, err = run(["fit", str(study / "fit.toml"), "--workers", "1"], capsys)
    assert status == 1 and out == ""
    assert err.count("\n") == 1 and re.match(r"soilstep: error: " + message, err), err
    assert not (study / "out").exists()


def test_a_fit_reports_the_points_it_compared(study, capsys):
    # The test stops at 8.5 %: 9 of the 11 measured points are compared.
    (study / "fit.toml").write_text(FIT.replace("axial_strain = 0.1,", "axial_strain = 0.085,"))
    status, out, err = run(["fit", str(study / "fit.toml"), "--workers", "1"], capsys)
    assert status == 0, err
    assert "warning: test undrained: 9 of 11 measured points of q are compared" in out
    report = (study / "out" / "report.txt").read_text()
    assert re.search(r"undrained: q \S+ \(9 of 11 points\), p_prime \S+ \(9 of 11 points\)",
                     report), report


def test_an_unreachable_scheduler_is_named_before_anything_runs(study, capsys):
    status, out, err = run(["fit", str(study / "fit.toml"), "--scheduler", "tcp://127.0.0.1:9",
                            "--connect-timeout", "1"], capsys)
    assert status == 2 and out == ""
    assert "cannot reach the Dask scheduler at 'tcp://127.0.0.1:9'" in err
    assert not (study / "out").exists()


@pytest.mark.parametrize("specs, mode, samples, expected", [
    ({"a": [1, 2], "b": 3.0}, "grid", 0, [{"a": 1.0, "b": 3.0}, {"a": 2.0, "b": 3.0}]),
    ({"a": {"lower": 1.0, "upper": 100.0, "n": 3, "log": True}}, "grid", 0,
     [{"a": 1.0}, {"a": 10.0}, {"a": 100.0}]),
])
def test_sweep_grids(specs, mode, samples, expected):
    sets = sweep_parameter_sets(specs, mode, samples)
    assert [{k: pytest.approx(v) for k, v in s.items()} for s in sets] == expected


def test_random_sweeps_stay_in_range_and_repeat_with_a_seed():
    specs = {"a": {"lower": 1.0, "upper": 100.0, "log": True}, "b": [5.0, 6.0]}
    sets = sweep_parameter_sets(specs, "random", 200, seed=3)
    assert sets == sweep_parameter_sets(specs, "random", 200, seed=3)
    a = np.log10([s["a"] for s in sets])
    assert a.min() >= 0 and a.max() <= 2 and 0.8 < a.mean() < 1.2  # uniform in the logarithm
    assert {s["b"] for s in sets} == {5.0, 6.0}
    with pytest.raises(ConfigError, match="needs samples >= 1"):
        sweep_parameter_sets(specs, "random", 0)


def test_the_example_files_are_valid(tmp_path):
    from soilstep.cli.studies import build_fit

    model, targets, parameters, fixed, *_ = build_fit(os.path.join(EXAMPLE, "fit.toml"))
    assert model is models.ModifiedCamClay
    assert [p.name for p in parameters] == ["lambda_", "kappa", "M", "p_c"]
    assert [t.name for t in targets] == ["drained-200", "drained-100", "undrained-200",
                                         "oedometer"]
    assert all(t.data.n_points == 61 for t in targets[:3])


def test_the_example_data_are_what_the_script_makes(tmp_path):
    script = os.path.join(EXAMPLE, "make_data.py")
    subprocess.run([sys.executable, script, str(tmp_path)], check=True, capture_output=True)
    for name in ("drained-200", "drained-100", "undrained-200", "oedometer"):
        made = (tmp_path / f"{name}.csv").read_text()
        with open(os.path.join(EXAMPLE, "data", f"{name}.csv")) as handle:
            shipped = handle.read()
        assert made == shipped, name


# ---------------------------------------------------------------------------------------------
# Results never lost


def contents(folder):
    return {name: (folder / name).read_bytes() for name in os.listdir(folder)
            if (folder / name).is_file()}


def test_an_interrupted_fit_leaves_the_finished_one_whole(study, capsys, terminal_ctrl_c):
    assert run(["fit", str(study / "fit.toml"), "--workers", "1"], capsys)[0] == 0
    finished = contents(study / "out")
    # The rerun: built to check the file and the start values, one evaluation, then Ctrl-C
    # as the next one builds its model.
    (study / "fit.toml").write_text(FIT.replace('model = "mcc"',
                                                interrupting(study, "ModifiedCamClay", 3)))
    status, _, err = run(["fit", str(study / "fit.toml"), "--workers", "1"], capsys)
    assert status == 130 and contents(study / "out") == finished
    assert sorted(os.listdir(study / "out")) == sorted([*finished, "interrupted"])
    partial = study / "out" / "interrupted"
    assert "interrupted; the best parameter set" in (partial / "report.txt").read_text()
    assert {"report.txt", "parameters.csv", "model-undrained.csv"} <= set(os.listdir(partial))
    assert err.count("\n") == 1 and f"in {partial} " in err


def test_an_interrupted_sweep_leaves_the_complete_summary_whole(tmp_path, capsys,
                                                             terminal_ctrl_c):
    (tmp_path / "s.toml").write_text(SWEEP)
    argv = ["sweep", str(tmp_path / "s.toml"), "--workers", "1", "--out", str(tmp_path / "o")]
    assert run(argv, capsys)[0] == 0
    finished = contents(tmp_path / "o")
    (tmp_path / "s.toml").write_text(SWEEP.replace('model = "von-mises"',
                                                   interrupting(tmp_path, "VonMises", 3)))
    status, _, err = run(argv, capsys)
    assert status == 130 and contents(tmp_path / "o") == finished
    with open(tmp_path / "o" / "interrupted" / "summary.csv") as handle:
        assert [r["status"] for r in csv.DictReader(handle)] == ["ok"] * 3 + ["not run"] * 3
    assert err.count("\n") == 1 and "the summary of the 3 finished jobs is in " in err


@pytest.mark.parametrize("case, message", [
    ("a file in the way", r"fit\.toml: output .*out: it is a file, not a folder$"),
    ("a folder name too long", r"--out .*: cannot write there: File name too long$"),
    # Found at the third file before, when two had been written.
    ("a test name too long", r"cannot write model-n+\.csv there: File name too long$"),
])
def test_an_output_folder_that_cannot_be_written_is_found_before_the_run(study, capsys, case,
                                                                        message):
    extra = []
    if case == "a file in the way":
        (study / "out").write_text("not a folder")
    elif case == "a folder name too long":
        extra = ["--out", str(study / ("o" * 300))]
    else:
        (study / "fit.toml").write_text(FIT.replace("[[tests]]",
                                                    f"[[tests]]\nname = '{'n' * 250}'"))
    before = sorted(os.listdir(study))
    status, out, err = run(["fit", str(study / "fit.toml"), "--workers", "1", *extra], capsys)
    assert (status, out) == (2, "") and err.count("\n") == 1, err
    assert re.search(message, err.strip()), err
    assert sorted(os.listdir(study)) == before


def test_ctrl_c_waits_until_the_files_are_moved_together():
    from soilstep.cli.output import _deferred_interrupt

    moved = []
    with pytest.raises(KeyboardInterrupt):
        with _deferred_interrupt():
            os.kill(os.getpid(), signal.SIGINT)
            moved.append("the rest")
    assert moved == ["the rest"]
