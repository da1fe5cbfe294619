"""A compiled model class of the user's own, as docs/compiled.md writes it: a file beside the
user's work, run by the command line and by the study files of soilstep fit, with its class
or a factory function; and the checks of the class's functions."""

import csv
import pickle
import re
import shlex
from pathlib import Path

import numpy as np
import pytest

from soilstep import _pickling, cli, compiled, element_tests, models
from soilstep.cli.modelargs import load_model_class
from soilstep.lab import LabData, model_columns

PAGE = Path(__file__).resolve().parents[1] / "docs" / "compiled.md"
TEXT = PAGE.read_text(encoding="utf-8")
MODEL_FILE = next(block for block in re.findall(r"```python\n(.*?)```", TEXT, re.S)
                  if block.startswith("# hardening_von_mises.py\n"))
COMMANDS = [command for block in re.findall(r"```bash\n(.*?)```", TEXT, re.S)
            for command in re.sub(r"\\\n\s*", "", block).splitlines()
            if command.startswith("soilstep ")]
TRUE = {"K": 1e4, "G": 5e3, "q_y": 100.0, "H": 500.0}


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """The page's model file in a folder of the user's, the working directory."""
    (tmp_path / "hardening_von_mises.py").write_text(MODEL_FILE, encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def run(argv, capsys):
    status = cli.main(argv)
    captured = capsys.readouterr()
    assert status == 0, captured.err
    assert captured.err == ""
    return captured.out


def q_column(path):
    with open(path, newline="") as handle:
        return np.array([float(row["q"]) for row in csv.DictReader(handle)])


def test_the_pages_commands_run_and_give_the_ready_models_results(folder, capsys):
    assert len(COMMANDS) == 2
    for command in COMMANDS:
        run(shlex.split(command)[1:], capsys)
    # The class and the factory against the ready (Python) von Mises with the same moduli.
    E, nu = 12000.0, 0.2
    same = {"hardening_von_mises.py:HardeningVonMises": ("K=1e4", "G=5e3", "H=500"),
            "von-mises": ("K=1e4", "G=5e3", "H=500"),
            "hardening_von_mises.py:from_E_nu": (f"E={E}", f"nu={nu}"),
            "von-mises ": (f"K={E / (3 * (1 - 2 * nu))!r}", f"G={E / (2 * (1 + nu))!r}")}
    q = {}
    for model, params in same.items():
        argv = ["triaxial", "--model", model.strip(), "--param", "q_y=100", "--p0", "100",
                "--axial-strain", "0.02", "--csv", "t.csv"]
        for param in params:
            argv += ["--param", param]
        run(argv, capsys)
        q[model] = q_column(folder / "t.csv")
    np.testing.assert_allclose(q["hardening_von_mises.py:HardeningVonMises"], q["von-mises"],
                               rtol=1e-12)
    np.testing.assert_allclose(q["hardening_von_mises.py:from_E_nu"], q["von-mises "],
                               rtol=1e-12)


FIT = """
model = "hardening_von_mises.py:{name}"
output = "fit-output"

[fixed]
{fixed}

[parameters.q_y]
start = 70.0
lower = 10.0
upper = 1000.0

[parameters.H]
start = 200.0
lower = 1.0
upper = 1e5
log = true

[[tests]]
data = "drained.csv"
test = "triaxial"
columns = ["q"]
args = {{ drained = true, axial_strain = 0.03, n_increments = 30, p0 = 100.0 }}
"""


@pytest.mark.parametrize("name, fixed, workers", [
    ("HardeningVonMises", "K = 1e4\nG = 5e3", 1),
    ("HardeningVonMises", "K = 1e4\nG = 5e3", 2),
    ("from_E_nu", "E = 12000.0\nnu = 0.2", 1),
], ids=["class", "class-2-workers", "factory"])
def test_fit_finds_the_parameters_of_data_made_by_the_ready_model(name, fixed, workers,
                                                                  folder, capsys):
    moduli = ({"K": 1e4, "G": 5e3} if name == "HardeningVonMises"
              else {"K": 12000.0 / 1.8, "G": 12000.0 / 2.4})
    made = element_tests.triaxial(models.VonMises(q_y=100.0, H=500.0, **moduli), drained=True,
                                  axial_strain=0.03, n_increments=30, p0=100.0)
    columns = model_columns(made)
    LabData({"eps_a": columns["eps_a"], "q": columns["q"]}).to_csv(folder / "drained.csv")
    (folder / "fit.toml").write_text(FIT.format(name=name, fixed=fixed), encoding="utf-8")
    run(["fit", "fit.toml", "--workers", str(workers)], capsys)
    with open(folder / "fit-output" / "parameters.csv", newline="") as handle:
        fitted = {row["parameter"]: float(row["fitted"]) for row in csv.DictReader(handle)}
    assert fitted == pytest.approx({"q_y": 100.0, "H": 500.0}, rel=1e-5)


SWEEP = """
model = "hardening_von_mises.py:HardeningVonMises"
output = "sweep-output"
[fixed]
K = 1e4
G = 5e3
[parameters]
q_y = [50.0, 100.0]
H = [0.0, 500.0]
[[tests]]
name = "u"
args = { drained = false, axial_strain = 0.02, n_increments = 10, p0 = 100.0 }
"""


def test_sweep_on_two_workers_gives_the_ready_models_results(folder, capsys):
    (folder / "sweep.toml").write_text(SWEEP, encoding="utf-8")
    run(["sweep", "sweep.toml", "--workers", "2"], capsys)
    with open(folder / "sweep-output" / "summary.csv", newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert len(rows) == 4 and all(row["status"] == "ok" for row in rows)
    for row in rows:
        q_y, H = float(row["q_y"]), float(row["H"])
        ready = element_tests.triaxial(models.VonMises(K=1e4, G=5e3, q_y=q_y, H=H),
                                       drained=False, axial_strain=0.02, n_increments=10,
                                       p0=100.0)
        assert float(row["final_q"]) == pytest.approx(ready.q[-1], rel=1e-9)  # as written


@pytest.mark.parametrize("name, params", [
    ("HardeningVonMises", TRUE), ("from_E_nu", {"E": 12000.0, "nu": 0.2, "q_y": 100.0})])
def test_copies_sent_by_value_share_the_compiled_functions(name, params, folder):
    """A batch's worker receives a file's class or factory with every job, its functions new
    objects each time: they are compiled once, not once per job."""
    made = load_model_class(f"hardening_von_mises.py:{name}")
    first = made(**params)
    copy = pickle.loads(_pickling.dumps(made))
    assert copy(**params).operations is first.operations


def d_e(sigma_prime, Delta_epsilon, state, params):
    return np.eye(6)


@pytest.mark.parametrize("functions, message", [
    ({"compute_D_e": d_e, "compute_f": d_e}, "Own.functions has no compute_derivatives; "
     "compute_D_e, compute_f, compute_derivatives are required."),
    ({"compute_D_e": d_e, "compute_f": d_e, "compute_derivatives": d_e, "compute_g": d_e},
     "Own.functions: unknown method 'compute_g'; the functions are compute_D_e, compute_f, "
     "compute_derivatives, compute_elastic_state_variable_increment, "
     "compute_derivatives_jacobian, compute_D_e_jacobian, "
     "compute_strain_state_variable_increment, compute_loading_start_state."),
    ({"compute_D_e": d_e, "compute_f": 1.0, "compute_derivatives": d_e},
     "Own.functions['compute_f'] must be a function, got 1.0."),
    ([d_e, d_e, d_e], "Own.functions must be a dict of the model's functions by the methods "
     "they compute (compute_D_e, compute_f, compute_derivatives, ...), got list."),
])
def test_a_class_with_wrong_functions_is_refused_where_it_is_defined(functions, message):
    with pytest.raises(TypeError) as info:
        type("Own", (compiled.CompiledModel,), {"functions": functions})
    assert str(info.value) == message


def test_a_class_without_functions_or_with_positional_parameters_is_told_what_to_pass():
    with pytest.raises(TypeError, match="Bare: no functions to compile; declare them in the "
                                        "class attribute functions, or give operations."):
        type("Bare", (compiled.CompiledModel,), {})(params=[1.0])
    with pytest.raises(TypeError, match="VonMises: operations must come from "
                                        "compile_operations, got list; a class with functions "
                                        "passes params= and state= by keyword."):
        compiled.CompiledModel.__init__(compiled.VonMises.__new__(compiled.VonMises),
                                        [1e4, 5e3, 100.0, 0.0], [100.0])
