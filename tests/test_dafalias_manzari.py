"""The Dafalias-Manzari sand model: its formulas at one stress, its derivatives, and the hooks
through which the void ratio follows the strain and a new loading process starts."""

import math

import numpy as np
import pytest

import soilstep
from soilstep import models
from soilstep.models._sand_terms import vector

SQRT_2_3 = math.sqrt(2.0 / 3.0)
# The paper's Toyoura sand set is the default.
TOYOURA = dict(G0=125.0, nu=0.05, M=1.25, c=0.712, lambda_c=0.019, e_c0=0.934, xi=0.7,
               m=0.01, h0=7.05, c_h=0.968, n_b=1.1, A0=0.704, n_d=3.5, z_max=4.0, c_z=600.0,
               p_at=101.0)


def deviator(T):
    T = np.asarray(T, dtype=float)
    return T - np.trace(T) / 3.0 * np.eye(3)


def unit(T):
    return T / np.linalg.norm(T)


def lode_direction(theta):
    """A unit deviatoric tensor with principal axes rotated off the coordinate axes, whose
    cos 3θ is cos(3·theta): theta 0 is triaxial compression, π/3 extension."""
    principal = np.diag([math.cos(theta), math.cos(theta - 2 * math.pi / 3),
                         math.cos(theta + 2 * math.pi / 3)]) * SQRT_2_3
    c, s = math.cos(0.4), math.sin(0.4)
    Q = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]]) @ \
        np.array([[1.0, 0.0, 0.0], [0.0, math.cos(0.3), -math.sin(0.3)],
                  [0.0, math.sin(0.3), math.cos(0.3)]])
    return Q @ principal @ Q.T


def stress_and_state(p, n, alpha, z=None, alpha_in=None, e=0.8, offset=1.0):
    """A stress at distance offset·√(2/3)·m from the back-stress ratio along n (on the cone
    for offset 1) and the state holding alpha, z, alpha_in and e."""
    r = alpha + offset * SQRT_2_3 * 0.01 * n
    sigma = p * (np.eye(3) + r)
    state = np.zeros(19)
    state[0:6] = vector(alpha)
    state[6:12] = vector(np.zeros((3, 3)) if z is None else z)
    state[12:18] = vector(np.zeros((3, 3)) if alpha_in is None else alpha_in)
    state[18] = e
    return soilstep.stress.to_vector(sigma), state


@pytest.fixture
def model():
    return models.DafaliasManzari(e0=0.8)


def test_elastic_moduli_from_pressure_and_stored_void_ratio(model):
    # G = G0 p_at (2.97 − e)²/(1 + e) (p′/p_at)^½ with the stored e, whatever the state the
    # engine's stress comes with; K from nu.
    model.set_state_variables(np.r_[np.zeros(18), 0.7])
    D = model.compute_D_e(np.diag([400.0, 200.0, 150.0]), np.zeros((3, 3)))
    G = 125.0 * 101.0 * 2.27 ** 2 / 1.7 * math.sqrt(250.0 / 101.0)
    K = 2.0 * 1.05 / (3.0 * 0.9) * G
    assert D[3, 3] == pytest.approx(G, rel=1e-12)
    assert D[0, 1] == pytest.approx(K - 2.0 * G / 3.0, rel=1e-12)


@pytest.mark.parametrize("theta, g", [(0.0, 1.0), (math.pi / 3, 0.712)])
def test_surfaces_in_compression_and_extension(model, theta, g):
    # On the critical state line (ψ = 0) with α = α^c along n, the bounding and dilatancy
    # surfaces meet the critical one: no hardening and no dilatancy, and the stress ratio q/p′
    # is g·M, M in compression and c·M in extension.
    p = 200.0
    e = model.critical_void_ratio(p)
    n = lode_direction(theta)
    alpha = SQRT_2_3 * (g * 1.25 - 0.01) * n
    sigma, state = stress_and_state(p, n, alpha, e=e)
    d = model.compute_derivatives(soilstep.stress.to_tensor(sigma), state)
    assert model.compute_f(soilstep.stress.to_tensor(sigma), state) == pytest.approx(0.0,
                                                                                    abs=1e-14)
    assert np.sum(d.H_s) == pytest.approx(0.0, abs=1e-9)
    assert np.trace(d.dg_dsigma_prime) == pytest.approx(0.0, abs=1e-12)  # D = 0
    assert soilstep.stress.q(soilstep.stress.to_tensor(sigma)) / p == pytest.approx(g * 1.25)


def test_flow_direction_in_triaxial_compression(model):
    # In triaxial compression cos 3θ = 1 and g = 1, so R = B n − C(n² − I/3) + D/3 I reduces
    # to the paper's triaxial form: its deviatoric part is √(3/2)·n (dε_q^p = L).
    n = unit(deviator(np.diag([2.0, -1.0, -1.0])))
    alpha = 0.3 * n
    sigma, state = stress_and_state(100.0, n, alpha, e=0.85)
    d = model.compute_derivatives(soilstep.stress.to_tensor(sigma), state)
    R = d.dg_dsigma_prime
    psi = model.state_parameter(100.0, 0.85)
    alpha_d = SQRT_2_3 * (1.25 * math.exp(3.5 * psi) - 0.01)
    D = 0.704 * (alpha_d - 0.3)
    assert np.trace(R) == pytest.approx(D, rel=1e-12)
    assert R[0, 0] - R[1, 1] == pytest.approx(math.sqrt(1.5), rel=1e-12)
    assert R[1, 1] == pytest.approx(R[2, 2], rel=1e-12)


def _states():
    """Stresses and states on (and off) the cone over the Lode angles, dense and loose, with
    and without fabric, at the start of a loading process and after a reversal."""
    cases = []
    rng = np.random.default_rng(7)
    for theta in (0.05, 0.4, 0.8, 1.0):
        n = lode_direction(theta)
        for e, z_scale, offset in ((0.70, 0.0, 1.0), (0.90, 0.0, 1.0), (0.75, 1.5, 1.0),
                                   (0.80, 0.5, 1.3), (0.80, 0.5, 0.6)):
            alpha = 0.25 * unit(deviator(rng.normal(size=(3, 3)) + 3.0 * n)) * 1.1
            z = z_scale * unit(deviator(rng.normal(size=(3, 3)) + n + n.T))
            cases.append(pytest.param(150.0, n, alpha, z, alpha - 0.05 * n, e, offset,
                                      id=f"theta={theta}-e={e}-z={z_scale}-f{offset}"))
    # A reversal: α_in lies ahead of α along n, (α − α_in):n < 0.
    n = lode_direction(math.pi / 3 - 0.1)
    cases.append(pytest.param(80.0, n, -0.1 * n, 0.3 * lode_direction(0.5), 0.2 * n, 0.8, 1.0,
                              id="reversal"))
    # Liquefied: p′ below the cut-off, where p′ no longer follows the stress.
    alpha = 0.3 * lode_direction(0.2)
    cases.append(pytest.param(1e-5, lode_direction(0.3), alpha, None, 0.5 * alpha, 0.9, 1.0,
                              id="p below the cut-off"))
    return cases


@pytest.mark.parametrize("p, n, alpha, z, alpha_in, e, offset", _states())
def test_derivatives(model, p, n, alpha, z, alpha_in, e, offset):
    sigma, state = stress_and_state(p, n, alpha, z, alpha_in, e, offset)
    report = soilstep.check_derivatives(model, sigma, state)
    assert report, str(report)


@pytest.mark.parametrize("p, n, alpha, z, alpha_in, e, offset",
                         [case for case in _states() if "z=0.0" not in case.id])
def test_jacobians(model, p, n, alpha, z, alpha_in, e, offset):
    # Without fabric (z = 0) A_d = A0 (1 + <z:n>) has its kink at the point itself, where no
    # difference can check the Jacobian; those states are left out.
    sigma, state = stress_and_state(p, n, alpha, z, alpha_in, e, offset)
    report = soilstep.check_derivatives_jacobian(model, sigma, state)
    assert report.verdict == "PASS", str(report)
    model.set_state_variables(state)
    report = soilstep.check_D_e_jacobian(model, sigma)
    assert report.verdict == "PASS", str(report)


def test_void_ratio_follows_the_strain(model):
    state = np.r_[np.zeros(18), 0.8]
    increment = model.compute_strain_state_variable_increment(
        np.eye(3) * 100.0, state, np.array([0.01, -0.002, 0.003, 0.04, 0.0, 0.0]))
    assert increment[18] == pytest.approx(1.8 * (math.exp(-0.011) - 1.0), rel=1e-14)
    assert not np.any(increment[:18])


@pytest.mark.parametrize("alpha_in_along_n, renewed", [(-0.1, False), (0.2, True)])
def test_a_new_loading_process_renews_alpha_in(model, alpha_in_along_n, renewed):
    n = lode_direction(0.2)
    alpha = 0.1 * n + 0.05 * lode_direction(1.0)
    sigma, state = stress_and_state(100.0, n, alpha, alpha_in=alpha_in_along_n * n)
    start = model.compute_loading_start_state(soilstep.stress.to_tensor(sigma), state)
    expected = state.copy()
    if renewed:
        expected[12:18] = state[0:6]
    np.testing.assert_array_equal(start, expected)


@pytest.mark.parametrize("p", [0.0, -5.0])
def test_liquefied_stress_stays_finite_and_outside_the_cone(model, p):
    sigma = np.diag([p + 1.0, p - 0.5, p - 0.5])
    state = model.get_state_variables()
    assert model.compute_f(sigma, state) > 0.0
    d = model.compute_derivatives(sigma, state)
    D_e = model.compute_D_e(sigma, np.zeros((3, 3)))
    for value in (d.df_dsigma_prime, d.dg_dsigma_prime, d.H_s, d.B_s, D_e):
        assert np.all(np.isfinite(value))
    assert D_e[3, 3] > 0.0


def test_critical_state_line_and_state_parameter(model):
    assert model.critical_void_ratio(101.0) == pytest.approx(0.934 - 0.019)
    assert model.state_parameter(101.0 * 2.0 ** (1 / 0.7), 0.9) == pytest.approx(
        0.9 - (0.934 - 0.038))
    lines = {line.side: line.slope for line in model.strength_lines()}
    assert lines == {"compression": 1.25, "extension": pytest.approx(-0.712 * 1.25)}


def test_the_defaults_are_the_papers_toyoura_sand():
    model = models.DafaliasManzari(e0=0.8)
    assert {k: getattr(model, k) for k in TOYOURA} == TOYOURA
    assert model.e0 == 0.8
    assert model.get_state_variables().tolist() == [0.0] * 18 + [0.8]


@pytest.mark.parametrize("change, message", [
    (dict(e0=-0.1), "e0 must be positive"),
    (dict(nu=0.5), "nu must lie"),
    (dict(c=1.2), "extension over compression"),
    (dict(m=1.0), "must be smaller than c"),
    (dict(c_h=1.3), r"must be positive \(the hardening\)"),
    (dict(A0=-1.0), "A0 must not be negative"),
])
def test_inputs_are_checked(change, message):
    with pytest.raises(ValueError, match=message):
        models.DafaliasManzari(**{"e0": 0.8, **change})
