"""The sand calibration study of examples/sand-calibration: h0, n_b and A0 of the
Dafalias-Manzari model, fitted by ``soilstep fit`` to noisy synthetic Toyoura sand tests from
values 25 to 30 % off, come back as the paper's values within two standard errors, and the
fitted curves lie on the noise-free ones, well within the noise put into the data."""

import csv
import importlib.util
import os

import numpy as np
import pytest

from soilstep import cli
from soilstep.cli.studies import build_fit
from soilstep.lab import LabData

EXAMPLE = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "sand-calibration")
STUDY = os.path.join(EXAMPLE, "fit.toml")


def _script():
    found = importlib.util.spec_from_file_location("sand_make_data",
                                                   os.path.join(EXAMPLE, "make_data.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


SCRIPT = _script()


def test_the_study_fits_what_the_script_made_the_data_with():
    model, targets, parameters, fixed, *_ = build_fit(STUDY)
    assert model is SCRIPT.study_model()
    assert [p.name for p in parameters] == list(SCRIPT.FITTED)
    assert fixed == {k: v for k, v in SCRIPT.TRUE.items() if k not in SCRIPT.FITTED}
    for p in parameters:
        assert 0.2 <= abs(p.start / SCRIPT.TRUE[p.name] - 1.0) <= 0.4, p.name
    assert [t.name for t in targets] == list(SCRIPT.TESTS)
    for target, (e0, p0, drained, _) in zip(targets, SCRIPT.TESTS.values()):
        assert target.fixed == {"e0": e0}
        assert (target.test_args["p0"], target.test_args["drained"]) == (p0, drained)
        assert target.test_args["axial_strain"] == SCRIPT.STRAIN
        # Every measured point is a point of the fit's curve.
        assert target.test_args["n_increments"] * SCRIPT.EVERY == SCRIPT.FINE


@pytest.fixture(scope="module")
def noise_free():
    """The noise-free curves of the paper's set at the measured points."""
    return SCRIPT.curves()


def test_the_data_are_what_the_script_makes(tmp_path, noise_free):
    SCRIPT.make(str(tmp_path), noise_free)
    for name in SCRIPT.TESTS:
        with open(os.path.join(EXAMPLE, "data", f"{name}.csv")) as handle:
            assert (tmp_path / f"{name}.csv").read_text() == handle.read(), name


def test_the_fit_recovers_h0_n_b_and_a0_within_two_standard_errors(tmp_path, capsys,
                                                                   noise_free):
    out = tmp_path / "out"
    status = cli.main(["fit", STUDY, "--out", str(out)])
    report = capsys.readouterr().out
    assert status == 0, report
    assert "failed evaluations" not in report and "warning" not in report
    with open(out / "parameters.csv") as handle:
        rows = {row["parameter"]: row for row in csv.DictReader(handle)}
    for name in SCRIPT.FITTED:
        true = SCRIPT.TRUE[name]
        fitted, error = float(rows[name]["fitted"]), float(rows[name]["standard_error"])
        assert abs(fitted - true) < 2.0 * error, (name, fitted, error)
        assert 0.0 < error < 0.01 * true, (name, error)  # identified, not merely consistent

    # At the fitted values the model's curves lie on the noise-free ones to within a third of
    # the 1 % noise, whereas the measured points scatter about them by the full noise: the
    # fit averaged the noise out rather than following it (or stopping above the minimum).
    pooled = []
    for name, (_, _, _, measured) in SCRIPT.TESTS.items():
        data = LabData.from_csv(os.path.join(EXAMPLE, "data", f"{name}.csv"))
        model = np.genfromtxt(out / f"model-{name}.csv", delimiter=",", names=True)
        true = noise_free[name]
        np.testing.assert_allclose(model["eps_a"], true["eps_a"], atol=1e-12)
        for column in measured:
            # Relative to the column's largest magnitude: eps_v passes through zero.
            scale = np.abs(true[column]).max()
            off = np.sqrt(np.mean((model[column] - true[column]) ** 2)) / scale
            assert off < 0.3 * SCRIPT.NOISE, (name, column, off)
            big = np.abs(true[column]) > 0.1 * scale
            pooled.append((data[column][big] - true[column][big]) / true[column][big])
    scatter = np.sqrt(np.mean(np.concatenate(pooled) ** 2))
    assert scatter == pytest.approx(SCRIPT.NOISE, rel=0.1)
