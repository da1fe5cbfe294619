"""The compiled twin of the Dafalias-Manzari sand model: the same functions as the Python
model at single states, the same increments along triaxial element tests, derivatives and
Jacobians that the differences confirm, and a consistent tangent that is the derivative of
its integration."""

import copy
import pickle

import numpy as np
import pytest

import soilstep
from soilstep import compiled, element_tests, models

from test_dafalias_manzari import TOYOURA, _states, stress_and_state


def both(e0=0.8):
    return models.DafaliasManzari(e0=e0), compiled.DafaliasManzari(e0=e0)


def _outputs(model, sigma, state):
    """Everything the engine asks of the model at one stress and state."""
    S = soilstep.stress.to_tensor(sigma)
    model.set_state_variables(state)
    d = model.compute_derivatives(S, state)
    strain = np.array([0.01, -0.002, 0.003, 0.04, -0.01, 0.02])
    return {"f": np.array([model.compute_f(S, state)]),
            "D_e": np.asarray(model.compute_D_e(S, np.zeros((3, 3)))),
            "a": d.df_dsigma_prime, "b": d.dg_dsigma_prime, "H_s": d.H_s, "B_s": d.B_s,
            "Jacobian": np.asarray(model.compute_derivatives_jacobian(S, state)),
            "D_e Jacobian": np.asarray(model.compute_D_e_jacobian(S, np.zeros((3, 3)))),
            "strain increment": model.compute_strain_state_variable_increment(S, state, strain),
            "loading start": model.compute_loading_start_state(S, state)}


@pytest.mark.parametrize("p, n, alpha, z, alpha_in, e, offset", _states())
def test_the_functions_are_the_python_models(p, n, alpha, z, alpha_in, e, offset):
    # The same formulas: only the order of the sums in the tensor products differs, so each
    # result agrees to a few units in the last place of its largest entry.
    sigma, state = stress_and_state(p, n, alpha, z, alpha_in, e, offset)
    python, twin = both()
    expected, got = _outputs(python, sigma, state), _outputs(twin, sigma, state)
    for name, value in expected.items():
        scale = max(np.max(np.abs(value)), 1e-300)
        # f is a difference of two stress ratios: measured against the cone's radius.
        scale = max(scale, 0.01) if name == "f" else scale
        np.testing.assert_allclose(got[name], value, rtol=0, atol=1e-14 * scale, err_msg=name)


@pytest.mark.parametrize("p, n, alpha, z, alpha_in, e, offset", _states())
def test_derivatives_and_jacobians_agree_with_differences(p, n, alpha, z, alpha_in, e, offset):
    sigma, state = stress_and_state(p, n, alpha, z, alpha_in, e, offset)
    twin = compiled.DafaliasManzari(e0=0.8)
    report = soilstep.check_derivatives(twin, sigma, state)
    assert report, str(report)
    twin.set_state_variables(state)
    report = soilstep.check_D_e_jacobian(twin, sigma)
    assert report.verdict == "PASS", str(report)
    if z is None or np.any(z):
        # Without fabric A_d = A0 (1 + <z:n>) has its kink at the point itself (see the
        # Python model's tests).
        report = soilstep.check_derivatives_jacobian(twin, sigma, state)
        assert report.verdict == "PASS", str(report)


def test_the_twin_has_the_python_models_face():
    python = models.DafaliasManzari(e0=0.83, h0=6.0, c_z=500.0)
    twin = compiled.DafaliasManzari(e0=0.83, h0=6.0, c_z=500.0)
    assert twin.parameter_names == python.parameter_names
    assert twin.state_names == python.state_names
    assert {k: getattr(twin, k) for k in TOYOURA} == {k: getattr(python, k) for k in TOYOURA}
    np.testing.assert_array_equal(twin.state_variable_scales, python.state_variable_scales)
    np.testing.assert_array_equal(twin.get_state_variables(), python.get_state_variables())
    assert twin.e0 == 0.83
    assert twin.strength_lines() == python.strength_lines()
    p = np.array([5.0, 101.0, 800.0])
    np.testing.assert_array_equal(twin.critical_void_ratio(p), python.critical_void_ratio(p))
    assert twin.state_parameter(150.0, 0.8) == python.state_parameter(150.0, 0.8)
    # A copy and a pickle carry the state and give the same increment.
    twin.set_sigma_prime_tilde([100.0, 100.0, 100.0, 0.0, 0.0, 0.0])
    increments = []
    for model in (twin, copy.deepcopy(twin), pickle.loads(pickle.dumps(twin))):
        model.set_Delta_epsilon_tilde([0.001, -0.0005, -0.0005, 0.0, 0.0, 0.0])
        model.solve()
        increments.append(np.r_[model.get_sigma_prime_tilde(), model.get_state_variables()])
    np.testing.assert_array_equal(increments[1], increments[0])
    np.testing.assert_array_equal(increments[2], increments[0])


@pytest.mark.parametrize("change, message", [(dict(e0=-0.1), "e0 must be positive"),
                                             (dict(c=1.2), "extension over compression")])
def test_the_inputs_are_checked_as_the_python_model_checks_them(change, message):
    with pytest.raises(ValueError, match=message):
        compiled.DafaliasManzari(**{"e0": 0.8, **change})


def _solve(model, sigma, state, strain):
    model.set_sigma_prime_tilde(sigma)
    model.set_state_variables(state)
    model.set_Delta_epsilon_tilde(strain)
    model.solve()
    return np.r_[model.get_sigma_prime_tilde(), model.get_state_variables()]


# Loose and dense, drained and undrained, through the peak, the phase transformation and
# into flow: 100 increments to 10 % axial strain.
TRIAXIAL = [(0.907, 1000.0, False), (0.735, 100.0, False), (0.917, 100.0, True),
            (0.831, 100.0, True)]


@pytest.mark.parametrize("e0, p0, drained", TRIAXIAL)
def test_the_increments_of_a_triaxial_test_are_the_python_models(e0, p0, drained):
    # Each increment of the twin's test solved again from its start by both models: they
    # agree to 1e-12 but where the increment itself magnifies rounding. An axisymmetric
    # stress on the narrow cone is unstable to a difference of σ′22 and σ′33 while the
    # explicit substeps are long: a difference of a few units in the last place grows until
    # the error control shortens the substeps, to the integration's tolerance. There the
    # Python model, started 1e-13 off, moves as far from itself.
    result = element_tests.triaxial(compiled.DafaliasManzari(e0=e0), drained=drained,
                                    axial_strain=0.1, n_increments=100, p0=p0)
    python, twin = both(e0)
    magnified = 0
    for k in range(1, len(result)):
        sigma, state = result.stress[k - 1], result.state[k - 1]
        strain = result.strain[k] - result.strain[k - 1]
        expected = _solve(python, sigma, state, strain)
        scale = np.abs(expected).max()
        difference = np.abs(_solve(twin, sigma, state, strain) - expected).max() / scale
        if difference <= 1e-12:
            continue
        magnified += 1
        assert difference < 1e-3
        nudged = sigma * (1.0 + 1e-13 * np.array([0.0, 0.0, 1.0, 0.0, 0.0, 0.0]))
        itself = np.abs(_solve(python, nudged, state, strain) - expected).max() / scale
        assert itself > 1e-3 * difference, (k, difference, itself)
    assert magnified <= 3


@pytest.mark.parametrize("e0, p0, drained", TRIAXIAL[:2])
def test_whole_triaxial_tests_agree_to_the_integrations_tolerance(e0, p0, drained):
    python, twin = both(e0)
    expected, got = (element_tests.triaxial(model, drained=drained, axial_strain=0.05,
                                            n_increments=50, p0=p0) for model in (python, twin))
    scale = np.abs(expected.stress).max()
    np.testing.assert_allclose(got.stress, expected.stress, rtol=0, atol=1e-4 * scale)
    np.testing.assert_allclose(got.state[:, 18], expected.state[:, 18], rtol=1e-10)


def _start_of(kind):
    """A start stress and state with history: a dense drained triaxial test to 2 %, then
    (reversal) part of the way back, where α_in is renewed."""
    twin = compiled.DafaliasManzari(e0=0.8)
    element_tests.triaxial(twin, drained=True, axial_strain=0.02, n_increments=40, p0=200.0)
    if kind == "after a reversal":
        element_tests.triaxial(twin, drained=True, compression=False, axial_strain=0.002,
                               n_increments=10)
    return (np.array(twin.get_sigma_prime_tilde()), np.array(twin.get_state_variables()))


# The increment from the unloaded start back into axial compression crosses the narrow cone
# and starts a new loading process there (α_in renewed, h = b0/x_min at its first stage): its
# tangent holds to 4e-5 of the differences, the Python model's the same to 1e-8, so the
# limit is the integration's, not the twin's; elsewhere it holds to 5e-9.
@pytest.mark.parametrize("kind, increment, tolerance", [
    ("loading", [2e-4, -1e-4, -1e-4, 0.0, 0.0, 0.0], 1e-7),
    ("loading", [1e-4, -3e-5, -4e-5, 2e-4, 5e-5, -1e-4], 1e-7),
    ("after a reversal", [2e-4, -1e-4, -1e-4, 0.0, 0.0, 0.0], 1e-4),
    ("after a reversal", [1e-4, -3e-5, -4e-5, 2e-4, 5e-5, -1e-4], 1e-7),
], ids=["loading-axial", "loading-skew", "reloading-axial", "after a reversal-skew"])
def test_the_consistent_tangent_is_the_derivative_of_the_integration(kind, increment,
                                                                      tolerance):
    sigma, state = _start_of(kind)
    increment = np.array(increment)
    tangents = []
    for model in both():
        model.set_sigma_prime_tilde(sigma)
        model.set_state_variables(state)
        model.set_Delta_epsilon_tilde(increment)
        tangents.append(model.solve_with_tangent("consistent"))
    python, tangent = tangents
    twin = compiled.DafaliasManzari(e0=0.8)
    h = 1e-9
    differences = np.empty((6, 6))
    for j in range(6):
        step = np.zeros(6)
        step[j] = h
        differences[:, j] = (_solve(twin, sigma, state, increment + step)[:6]
                             - _solve(twin, sigma, state, increment - step)[:6]) / (2 * h)
    scale = np.abs(differences).max()
    np.testing.assert_allclose(tangent, differences, rtol=0, atol=tolerance * scale)
    np.testing.assert_allclose(python, tangent, rtol=0, atol=1e-8 * scale)
