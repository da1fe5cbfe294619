"""The mixed-control driver's own pieces: refused options, the small solves, the start check,
the unreachable-target message, the stop hook and the bounded work of a hard increment."""

import numpy as np
import pytest

from conftest import VonMisesModel
from soilstep import element_tests as et
from soilstep import models
from soilstep.element_tests.driver import _max_abs, small_solve


def VonMises(q_y):
    return VonMisesModel(k=q_y)


def isotropic(model, p):
    model.set_sigma_prime_tilde(np.array([p, p, p, 0.0, 0.0, 0.0]))
    return model


@pytest.mark.parametrize("option, value, message", [
    ("rtol", -1e-8, "rtol must be zero or more"),
    ("rtol", float("nan"), "rtol must be zero or more"),
    ("max_iterations", 0, "max_iterations must be positive"),
    ("max_iterations", 2.5, "max_iterations must be a whole number"),
    ("tangent", "secant", "tangent must be 'auto', 'continuum' or 'fd'"),
    ("path_rtol", 0.0, "path_rtol must be positive"),
    ("max_turn", 0.0, "max_turn must be positive"),      # a zero turn limit looped for ever
    ("max_turn", -0.1, "max_turn must be positive"),
    ("max_subincrements", 0, "max_subincrements must be positive"),
    ("max_strain_update", float("inf"), "max_strain_update must be positive"),
    ("max_splits", -1, "max_splits must be zero or more"),
])
def test_options_that_cannot_work_are_refused(option, value, message):
    model = isotropic(VonMises(q_y=100.0), 100.0)
    with pytest.raises(ValueError, match=message):
        et.triaxial(model, n_increments=2, **{option: value})
    assert model.get_sigma_prime_tilde() == pytest.approx([100.0] * 3 + [0.0] * 3)


def test_both_tolerances_zero_are_refused():
    with pytest.raises(ValueError, match="rtol and atol are both zero"):
        et.triaxial(isotropic(VonMises(q_y=100.0), 100.0), n_increments=2, rtol=0.0)


@pytest.mark.parametrize("n", [1, 2, 3, 4, 6])
def test_small_solve_agrees_with_a_dense_solve(n):
    rng = np.random.default_rng(n)
    J = rng.normal(size=(n, n)) * np.logspace(0, 4, n)  # columns of very different scales
    r = rng.normal(size=n)
    np.testing.assert_allclose(small_solve(J, r), np.linalg.solve(J, r), rtol=1e-10)


@pytest.mark.parametrize("values, expected", [
    ([1.0, -3.0, 2.0], 3.0),
    ([np.nan, 1.0], np.nan),   # Python's max keeps the first of incomparable values...
    ([1.0, np.nan], np.nan),   # ...and hides a NaN that comes later
    ([1.0, -np.inf], np.inf),
])
def test_largest_magnitude_does_not_hide_a_nan(values, expected):
    # The driver tells a diverged iterate by a residual that is not finite.
    assert _max_abs(np.array(values)) == pytest.approx(expected, nan_ok=True)


@pytest.mark.parametrize("J", [
    np.zeros((1, 1)),
    np.array([[1.0, 2.0], [2.0, 4.0]]),
    np.array([[1e6, 1e6 * (1 + 1e-14)], [1.0, 1.0]]),                  # parallel to 1e-14
    np.array([[1.0, 0.0, 1.0], [0.0, 1.0, 1.0], [1.0, 1.0, 2.0]]),
    np.array([[np.nan, 0.0], [0.0, 1.0]]),
    np.diag([1.0, 1.0, 1.0, 1.0, 0.0]),
])
def test_small_solve_reports_a_singular_system(J):
    assert small_solve(J, np.ones(J.shape[0])) is None


def test_start_outside_the_surface_names_f_and_the_fix():
    model = isotropic(models.ModifiedCamClay(M=1.2, lambda_=0.2, kappa=0.04, nu=0.3, p_c=200.0),
                      300.0)
    with pytest.raises(et.ElementTestError) as caught:
        et.triaxial(model, n_increments=2)
    message = str(caught.value)
    assert "the start stress" in message and "outside the yield surface" in message
    assert "f = " in message and "> FTOL" in message
    assert "over-consolidation ratio below 1" in message and "p_c = 200" in message
    # Refused before any increment: the model was not pulled onto the surface.
    assert model.p_prime == pytest.approx(300.0)
    assert len(caught.value.result) == 1


@pytest.mark.parametrize("make, p0, target", [
    (lambda: VonMises(q_y=100.0), 100.0, 300.0),
    (lambda: models.ModifiedCamClay(M=1.2, lambda_=0.2, kappa=0.04, nu=0.3, p_c=200.0), 200.0, 900.0),
    (lambda: models.MohrCoulomb(2.0e4, 1.0e4, 30.0, 0.0), 100.0, 400.0),
], ids=["von-mises", "modified-cam-clay", "mohr-coulomb"])
def test_a_target_beyond_the_strength_says_so(make, p0, target):
    model = isotropic(make(), p0)
    steps = [et.Step(20, stress={"11": target, "22": p0, "33": p0},
                     strain={"12": 0.0, "13": 0.0, "23": 0.0})]
    with pytest.raises(et.ElementTestError) as caught:
        et.run(model, steps, name="loading")
    message = str(caught.value)
    assert "beyond what the model can carry" in message
    # The increment's target, the stress reached and where on the path.
    assert "loading: step 1 of 1, increment " in message
    assert "the stress target sigma_11 = " in message and "cannot be reached from" in message
    assert "\n" not in message
    # Bounded work: the failing increment gave up within the solve budget.
    assert len(caught.value.result) > 1


def test_stop_ends_the_run_and_says_why():
    model = isotropic(VonMises(q_y=100.0), 100.0)
    seen = []

    def stop(result):
        seen.append(len(result))
        return "q reached 10" if result.q[-1] >= 10.0 else None

    result = et.triaxial(model, axial_strain=0.01, n_increments=50, stop=stop)
    assert result.stopped == "q reached 10"
    assert result.q[-1] >= 10.0 > result.q[-2] and len(result) < 51
    assert seen == list(range(2, len(result) + 1))
    assert et.triaxial(isotropic(VonMises(q_y=100.0), 100.0), n_increments=3).stopped is None


def test_pieces_retaken_near_the_end_of_an_increment_end():
    # Drained extension of Mohr-Coulomb: at failure the stray estimate asks for smaller pieces
    # where the rule against slivers gave the old size back, and the increment never ended.
    model = models.MohrCoulomb(2.0e4, 1.0e4, 30.0, 0.0, 0.0)
    model.set_sigma_prime_tilde(np.array([100.0, 100.0, 100.0, 0.0, 0.0, 0.0]))
    result = et.triaxial(model, drained=True, compression=False, axial_strain=0.05,
                         n_increments=50, max_turn=0.05)
    assert len(result) == 51
    assert result.solves.max() <= 16 * 25
    assert result.stress[-1, 1:3] == pytest.approx([100.0, 100.0], rel=1e-8)


def test_a_drained_cam_clay_test_costs_about_three_solves_per_increment():
    # The demo's drained test: Newton on the radial strains with the kept Jacobian and
    # extrapolated first iterates. Counts, not times: the speed itself is a benchmark.
    from soilstep.cli import DEMO_P0, DEMO_PARAMETERS
    result = et.triaxial(models.ModifiedCamClay(**DEMO_PARAMETERS), drained=True,
                         axial_strain=0.15, n_increments=300, p0=DEMO_P0)
    solves = result.solves[1:]
    assert solves.mean() <= 3.5
    assert solves.max() <= 15
