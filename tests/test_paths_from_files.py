"""Test paths read from CSV tables and built from functions of pseudo-time."""

import numpy as np
import pytest

from soilstep import element_tests, models

K, G = 8000.0, 3000.0
E = 9 * K * G / (3 * K + G)
NU = (3 * K - 2 * G) / (2 * (3 * K + G))


def uniaxial_csv(tmp_path):
    # Uniaxial stress: axial strain in two rows of different increments, lateral stresses held.
    path = tmp_path / "uniaxial.csv"
    path.write_text("# strains as fractions\n"
                    "time,eps_11,sigma_22,sigma_33,increments\n"
                    "1.0,0.001,0,0,3\n"
                    "2.0,0.0025,0,0,2\n")
    return element_tests.read_path(path)


def uniaxial_function(tmp_path):
    return element_tests.path_from_function(
        lambda t: {"eps_11": 0.0025 * t, "sigma_22": 0.0, "sigma_33": 0.0}, 5)


@pytest.mark.parametrize("make, rows", [(uniaxial_csv, 1 + 3 + 2), (uniaxial_function, 1 + 5)])
def test_uniaxial_stress_path_of_an_elastic_model(make, rows, tmp_path):
    # Closed form: sigma_11 = E eps_11, eps_22 = eps_33 = -nu eps_11, shear held at zero.
    result = element_tests.run(models.LinearElastic(K=K, G=G), make(tmp_path))
    assert len(result) == rows
    assert result.stress[-1, 0] == pytest.approx(E * 0.0025, rel=1e-9)
    assert result.strain[-1, 1:3] == pytest.approx([-NU * 0.0025] * 2, rel=1e-7)
    assert np.abs(result.stress[:, 1:]).max() < 1e-6
    assert np.all(result.strain[:, 3:] == 0.0)


def test_function_values_at_the_first_time_are_the_start():
    # The strain sampled at t = 0 is an offset: only differences are applied; stresses are
    # targets at the end of each step.
    steps = element_tests.path_from_function(
        lambda t: {"eps_11": 0.01 + 0.02 * t, "eps_22": 0.0, "sigma_33": 50.0 * t,
                   "eps_12": 0.004 * t}, 2, n_increments=4)
    assert [s.n_increments for s in steps] == [4, 4]
    assert [s.strain_increment[0] for s in steps] == pytest.approx([0.01, 0.01])
    assert [s.stress_target[2] for s in steps] == pytest.approx([25.0, 50.0])
    assert all(s.stress_controlled.tolist() == [False, False, True, False, False, False]
               for s in steps)
    assert [s.strain_increment[3] for s in steps] == pytest.approx([0.002, 0.002])


def test_a_csv_path_replays_a_drained_triaxial_test(tmp_path):
    params = dict(M=1.2, lambda_=0.043, kappa=0.0037, nu=0.3, p_c=200.0)
    original = element_tests.triaxial(models.ModifiedCamClay(**params), drained=True,
                                      axial_strain=0.05, n_increments=50, p0=150.0)
    # The measured columns a lab would log: axial strain and the two cell stresses.
    lines = ["eps_11,sigma_22,sigma_33"] + [
        f"{e:.17g},{s22:.17g},{s33:.17g}" for e, s22, s33 in
        zip(original.eps_a[1:], original.stress[1:, 1], original.stress[1:, 2])]
    (tmp_path / "measured.csv").write_text("\n".join(lines) + "\n")
    model = models.ModifiedCamClay(**params)
    model.set_sigma_prime_tilde([150.0] * 3 + [0.0] * 3)
    replay = element_tests.run(model, element_tests.read_path(tmp_path / "measured.csv"))
    assert len(replay) == len(original)
    # Same rows, one step each instead of one step of 50 increments: the driver takes the
    # curved path within an increment to its own accuracy (1e-4), not to rounding.
    assert replay.q == pytest.approx(original.q, rel=1e-4, abs=1e-6)
    assert replay.eps_v == pytest.approx(original.eps_v, rel=1e-4, abs=1e-8)
    # The cell stresses of the table are met to the driver's tolerance, 1e-8 of the stress level.
    level = np.abs(replay.stress).max(axis=1, keepdims=True)
    assert np.all(np.abs(replay.stress[:, 1:3] - 150.0) <= 2e-8 * level)


@pytest.mark.parametrize(
    "text, message",
    [
        ("eps_11,sigma_22\n0.1,0\n", "no column for the normal component(s) 33"),
        ("eps_11,sigma_22,sigma_33,eps_1\n0.1,0,0,0\n", "'eps_1' names no component"),
        ("eps_11,sigma_22,sigma_33,eps_22\n0.1,0,0,0\n",
         "component 22 is controlled by both sigma_22 and eps_22"),
        ("eps_11,sigma_22,sigma_33\n0.1,0,0\n0.2,x,0\n",
         "p.csv:3: column 'sigma_22' is not a number"),
        ("eps_11,sigma_22,sigma_33\n0.1,0\n", "p.csv:2: 2 values, but the header names 3"),
        ("eps_11,sigma_22,sigma_33,increments\n0.1,0,0,2.5\n", "p.csv:2: increments must be a "
         "positive whole number"),
        ("eps_11,sigma_22,sigma_33\n", "no rows"),
    ],
)
def test_faulty_tables_are_refused_with_file_and_line(text, message, tmp_path):
    path = tmp_path / "p.csv"
    path.write_text(text)
    with pytest.raises(ValueError) as caught:
        element_tests.read_path(path)
    assert message in str(caught.value)


def test_a_function_that_changes_its_controls_is_refused():
    with pytest.raises(ValueError, match="same controls at every time"):
        element_tests.path_from_function(
            lambda t: {"eps_11": t, "sigma_22": 0.0, ("sigma_33" if t < 0.5 else "eps_33"): 0.0},
            2)
