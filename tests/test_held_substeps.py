"""Substep sizes held over the Newton iterations of a load step: the held integration, its
tangent, when held sizes are chosen afresh, and what holding them does for a footing at the
model's own settings."""

import math

import numpy as np
import pytest

import soilstep
from soilstep import compiled, fe, models
from soilstep.fe.problems import StripFooting
from soilstep.points import MaterialPoints

E, NU = 1000.0, 0.3
K, G = E / (3 * (1 - 2 * NU)), E / (2 * (1 + NU))
# A stress whose deviator is scaled onto the yield surface q = q_y = sqrt(3).
_DEVIATOR = np.array([0.4333, -0.0667, -0.3667, 0.4, 0.0, 0.0])
_Q = math.sqrt(1.5 * (_DEVIATOR[:3] @ _DEVIATOR[:3] + 2 * _DEVIATOR[3:] @ _DEVIATOR[3:]))
START = list(np.array([0.5, 0.5, 0.5, 0, 0, 0]) + _DEVIATOR * (math.sqrt(3.0) / _Q))


def von_mises(kind, scheme="ModifiedEuler", H=0.0):
    model = (compiled.VonMises if kind == "compiled" else models.VonMises)(
        K=K, G=G, q_y=math.sqrt(3.0), H=H)
    soilstep.set_scheme(model, scheme)
    return model


def plastic_increment(scale=2e-3, seed=1):
    """A strain increment that loads START plastically: along its deviator, turned a little."""
    s = np.array(START) - np.mean(START[:3]) * np.array([1, 1, 1, 0, 0, 0])
    turn = np.random.default_rng(seed).normal(size=6) * 0.3
    return (s * [1, 1, 1, 2, 2, 2] / np.linalg.norm(s) + turn).reshape(1, 6) * scale


def void_ratio_clay(scheme):
    """Normally consolidated clay whose void ratio follows the strain."""
    from test_strain_state import VoidRatioCamClay
    model = VoidRatioCamClay(p_c=100.0)
    soilstep.set_scheme(model, scheme)
    return model


@pytest.mark.parametrize("kind", ["compiled", "python", "void ratio"])
@pytest.mark.parametrize("scheme", ["ModifiedEuler", "RKDP"])
def test_held_tangent_is_the_derivative_of_the_held_integration(kind, scheme):
    if kind == "void ratio":
        points = MaterialPoints(void_ratio_clay(scheme), 1, stress=[100, 100, 100, 0, 0, 0])
        de = np.array([[0.02, 0.004, 0.004, 0.003, 0.0, 0.0]])
    else:
        points = MaterialPoints(von_mises(kind, scheme, H=50.0), 1, stress=START)
        de = plastic_increment(1e-2)
    points.integrate(de, substeps="start")
    sizes = points._substeps
    assert len(sizes[1]) > 1  # several substeps, so that holding them matters
    held = points.integrate(de, substeps="hold")
    h = 1e-7
    differences = np.zeros((6, 6))
    for j in range(6):
        columns = []
        for sign in (1.0, -1.0):
            points._substeps = sizes
            trial = de.copy()
            trial[0, j] += sign * h
            columns.append(points.integrate(trial, tangent=None, substeps="hold").stress[0])
        differences[:, j] = (columns[0] - columns[1]) / (2 * h)
    scale = np.abs(differences).max()
    assert np.abs(held.tangent[0] - differences).max() <= 1e-7 * scale
    # The first iteration's tangent ("start") is already that of its sizes held.
    points._substeps = None
    started = points.integrate(de, substeps="start")
    assert np.abs(started.tangent[0] - differences).max() <= 1e-7 * scale


def test_sizes_that_miss_the_band_are_chosen_afresh_as_a_plain_solve():
    points = MaterialPoints(von_mises("compiled"), 2, stress=START)
    small = np.vstack([plastic_increment(1e-5), plastic_increment(1e-5, seed=2)])
    points.integrate(small, substeps="start")
    assert points._substeps[1].size == 2  # one substep each for the small increments
    large = 1000.0 * small
    held = points.integrate(large, substeps="hold")
    assert held.substeps_renewed == 2
    plain = points.integrate(large, substeps="choose")
    np.testing.assert_array_equal(held.stress, plain.stress)
    # Sizes that fit are kept: the same increment again renews nothing.
    again = points.integrate(large, substeps="hold")
    assert again.substeps_renewed == 0
    np.testing.assert_array_equal(again.stress, plain.stress)


def test_points_without_sizes_choose_their_own():
    points = MaterialPoints(von_mises("compiled"), 1, stress=[0.1, 0, 0, 0, 0, 0])
    elastic = points.integrate(np.full((1, 6), 1e-6), substeps="start")
    assert points._substeps[1].size == 0
    de = plastic_increment()
    held = points.integrate(de, substeps="hold")
    plain = points.integrate(de, substeps="choose")
    assert elastic.ok and held.substeps_renewed == 0
    np.testing.assert_array_equal(held.stress, plain.stress)


def test_compiled_and_python_models_hold_alike():
    de = plastic_increment(1e-2)
    results = []
    for kind in ("compiled", "python"):
        points = MaterialPoints(von_mises(kind, H=50.0), 1, stress=START)
        points.integrate(de, substeps="start")
        results.append(points.integrate(1.01 * de, substeps="hold"))
    np.testing.assert_allclose(results[0].stress, results[1].stress, rtol=1e-12)
    np.testing.assert_allclose(results[0].tangent, results[1].tangent, rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("where, value", [("integrate", "fixed"), ("step", "start")])
def test_substeps_are_named(where, value):
    if where == "integrate":
        points = MaterialPoints(von_mises("compiled"), 1, stress=START)
        with pytest.raises(ValueError, match="substeps must be one of choose, start, hold"):
            points.integrate(plastic_increment(), substeps=value)
    else:
        problem = StripFooting(von_mises("compiled"), n_under=2, n_beside=2, n_depth=2)
        with pytest.raises(ValueError, match="substeps must be one of hold, choose"):
            fe.step(problem.body, 0.001, substeps=value)


def test_footing_at_the_models_defaults_converges_as_tuned():
    """The strip footing to collapse with the model's defaults (modified Euler, STOL 1e-4):
    no step is cut back, every step ends quadratically, and the bearing pressures follow those
    of the tuned settings (RKDP, STOL 1e-6) to 0.2 %."""
    factors = np.linspace(0.002, 0.05, 25)
    runs = {}
    for name, scheme, stol in (("defaults", "ModifiedEuler", None), ("tuned", "RKDP", 1e-6)):
        soil = von_mises("compiled", scheme)
        if stol is not None:
            settings = soil.settings
            settings.STOL = stol
            soil.settings = settings
        problem = StripFooting(soil)
        pressures = []
        steps = fe.advance(problem.body, factors, progress=False,
                           on_step=lambda body, step: pressures.append(problem.bearing_pressure()))
        runs[name] = steps, np.array(pressures)
    steps, pressures = runs["defaults"]
    assert len(steps) == len(factors) and all(s.converged for s in steps)
    for s in steps:
        if s.iterations >= 2:  # the last correction squares the one before, near enough
            assert s.residuals[-1] <= 10.0 * s.residuals[-2] ** 1.5
    np.testing.assert_allclose(pressures, runs["tuned"][1], rtol=2e-3)
    plain = fe.advance(StripFooting(von_mises("compiled")).body, factors, progress=False,
                       substeps="choose")
    assert sum(s.iterations for s in steps) < sum(s.iterations for s in plain)
