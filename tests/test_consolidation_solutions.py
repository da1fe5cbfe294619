"""Closed-form consolidation solutions: Terzaghi's layer against its series summed by brute
force, the classical approximation and textbook time factors; Mandel's problem against a fine
one-dimensional Galerkin solution of the same poroelastic equations (solved exactly in time
by its modes), its undrained and drained elastic limits and the Mandel–Cryer rise."""

import math

import numpy as np
import pytest
from scipy import integrate, linalg
from scipy.optimize import brentq, minimize_scalar

from soilstep.fe import consolidation_solutions as cs

# --- Terzaghi -----------------------------------------------------------------------------


def series(Z, T, terms=20000):
    M = np.pi * (2 * np.arange(terms) + 1) / 2
    u = np.sum(2 / M * np.sin(M * np.asarray(Z)[:, None]) * np.exp(-M**2 * T), axis=1)
    return u, 1 - np.sum(2 / M**2 * np.exp(-M**2 * T))


@pytest.mark.parametrize("T", [1e-4, 1e-3, 0.02, 0.0999999, 0.1, 0.5, 2.0])
def test_terzaghi_against_the_series_summed_by_brute_force(T):
    # Early times take the image form, late ones a short series: both against 20000 terms.
    z = np.linspace(0.0, 2.0, 41) * 3.0
    u, U = series(z / 3.0, T)
    assert np.allclose(cs.terzaghi_pore_pressure(z, T, H_dr=3.0), u, rtol=0, atol=1e-10)
    assert cs.terzaghi_degree(T) == pytest.approx(U, abs=1e-12)


def test_terzaghi_at_the_start_and_on_the_drained_faces():
    z = np.array([0.0, 0.01, 0.5, 1.0, 1.5, 1.99, 2.0])
    T = np.array([[0.0], [1e-6], [0.05], [0.3]])
    u = cs.terzaghi_pore_pressure(z, T)
    assert u.shape == (4, 7)
    assert np.array_equal(u[0], [0, 1, 1, 1, 1, 1, 0])
    assert np.allclose(u[:, [0, -1]], 0.0, atol=1e-12)
    # Drained at both faces: symmetric about the middle of the layer, 2 H_dr thick.
    assert np.allclose(u, u[:, ::-1], atol=1e-12)
    assert np.array_equal(cs.terzaghi_degree([0.0, 0.0]), [0.0, 0.0])


@pytest.mark.parametrize("T", [1e-5, 0.01, 0.0999999, 0.1, 0.4, 1.5])
def test_terzaghi_depth_average_is_one_less_the_degree(T):
    average, _ = integrate.quad(lambda z: float(cs.terzaghi_pore_pressure(z, T, H_dr=2.0)),
                                0.0, 2.0, epsabs=1e-12, points=[min(1.0, 10 * math.sqrt(T))])
    assert average / 2.0 == pytest.approx(1 - cs.terzaghi_degree(T), abs=1e-8)


def test_terzaghi_degree_against_the_classical_forms():
    T = np.linspace(1e-6, 0.2864, 400)  # U up to 0.6
    U = cs.terzaghi_degree(T)
    approx = np.sqrt(4 * T / np.pi)
    # sqrt(4 T / pi) is 1e-3 off at U = 0.52 and 0.4 % off at U = 0.6.
    assert np.all(np.abs(U - approx)[U <= 0.5] < 1e-3)
    assert np.all(np.abs(U - approx) < 0.01 * U)
    assert U[-1] == pytest.approx(0.6, abs=1e-3)
    for degree, textbook in [(0.5, 0.197), (0.9, 0.848)]:
        assert brentq(lambda t: cs.terzaghi_degree(t) - degree, 1e-3, 5) == pytest.approx(
            textbook, abs=5e-4)


@pytest.mark.parametrize("call", [
    lambda: cs.terzaghi_pore_pressure(-0.1, 0.1),
    lambda: cs.terzaghi_pore_pressure(2.1, 0.1, H_dr=1.0),
    lambda: cs.terzaghi_pore_pressure(0.5, -1e-3),
    lambda: cs.terzaghi_degree([0.1, -1.0]),
    lambda: cs.mandel_pore_pressure(1.01, 0.1, a=1.0, force=1.0, nu=0.2),
    lambda: cs.mandel_pore_pressure(0.0, 1e-12, a=1.0, force=1.0, nu=0.2),
    lambda: cs.mandel_pore_pressure(0.0, 0.1, a=1.0, force=1.0, nu=0.3, nu_u=0.3),
    lambda: cs.mandel_pore_pressure(0.0, 0.1, a=1.0, force=1.0, nu=0.2, B=1.2),
    lambda: cs.mandel_settlement(-0.1, a=1.0, b=1.0, force=1.0, G=1.0, nu=0.2),
])
def test_out_of_range_arguments_are_refused(call):
    with pytest.raises(ValueError):
        call()


# --- Mandel -------------------------------------------------------------------------------

G = 3000.0  # kPa


def poroelastic(nu, nu_u, B):
    """Biot's coefficient, 1 / M and the drained bulk modulus from G, nu, nu_u and B."""
    K = 2 * G * (1 + nu) / (3 * (1 - 2 * nu))
    compliance_u = 3 * (1 - 2 * nu_u) / (2 * G * (1 + nu_u))  # 1 / K_u, 0 if incompressible
    alpha = 3 * (nu_u - nu) / (B * (1 - 2 * nu) * (1 + nu_u))
    return alpha, alpha**2 * compliance_u / (1 - K * compliance_u), K


def galerkin_mandel(nu, nu_u, B, k, a, force, n=400):
    """Mandel's block by linear elements across its half-width, exact in time.

    Total sigma_xx vanishes everywhere (free sides, smooth plates) and the plates keep the
    vertical strain e uniform, so with lam = K - 2G/3 (tension positive):
    sigma_yy = 4G(lam+G)/(lam+2G) e - 2G alpha/(lam+2G) p, its mean being -force / (2a), and
    the fluid content (alpha² / (lam+2G) + 1/M) p + 2G alpha / (lam+2G) e changes by
    Darcy's flow k / gamma_w p''. Returns the initial pore pressure and a function of time
    giving the pore pressures at the nodes and the settlement of a plate over the half-height.
    """
    alpha, inverse_M, K = poroelastic(nu, nu_u, B)
    lam, q, mobility = K - 2 * G / 3, force / (2 * a), k / cs.GAMMA_W
    storage = alpha**2 / (lam + 2 * G) + inverse_M
    coupling = G * alpha**2 / ((lam + 2 * G) * (lam + G))
    h = a / n  # nodes 0..n-1 free (the centre a symmetry line), node n drained
    stiffness = (np.diag(np.r_[1.0, np.full(n - 1, 2.0)]) - np.eye(n, k=1) - np.eye(n, k=-1)) / h
    mass = (np.diag(np.r_[2.0, np.full(n - 1, 4.0)]) + np.eye(n, k=1) + np.eye(n, k=-1)) * h / 6
    weights = np.r_[h / 2, np.full(n - 1, h)]  # the integral of p: p_mean = weights @ p / a
    capacity = storage * mass + coupling * np.outer(weights, weights) / a
    rates, modes = linalg.eigh(mobility * stiffness, capacity)
    # Undrained at once: no change of fluid content under a uniform pressure.
    p0 = alpha * q / (2 * (lam + G) * (storage + coupling))
    # Projected (by the capacity) from the uniform p0 on the whole width, not interpolated:
    # the last element's drop to 0 at the side would lose fluid of order h.
    amplitudes = modes.T @ ((storage + coupling) * p0 * weights)

    def state(t):
        p = modes @ (amplitudes * np.exp(-rates * t))
        settlement = (q * (lam + 2 * G) - 2 * G * alpha * (weights @ p) / a) / (4 * G * (lam + G))
        return np.r_[p, 0.0], settlement

    return p0, state


MATERIALS = [(0.2, 0.5, 1.0), (0.25, 0.4, 0.8), (0.0, 0.3, 0.6), (-0.5, 0.45, 0.9)]


@pytest.mark.parametrize("nu, nu_u, B", MATERIALS)
def test_mandel_against_a_fine_galerkin_solution(nu, nu_u, B):
    k, a, force = 1e-7, 2.0, 120.0
    p0, state = galerkin_mandel(nu, nu_u, B, k, a, force)
    assert cs.mandel_initial_pore_pressure(force, a, nu_u, B) == pytest.approx(p0, rel=1e-12)
    c = cs.mandel_consolidation_coefficient(k, G, nu, nu_u, B)
    x = np.linspace(0.0, a, 401)
    for tau in [0.01, 0.05, 0.1, 0.3, 1.0]:
        p, settlement = state(tau * a**2 / c)
        closed = cs.mandel_pore_pressure(x, tau, a=a, force=force, nu=nu, nu_u=nu_u, B=B)
        assert np.allclose(closed, p, rtol=0, atol=2e-5 * p0)
        assert cs.mandel_settlement(tau, a=a, b=1.0, force=force, G=G, nu=nu,
                                    nu_u=nu_u) == pytest.approx(settlement, rel=2e-6)


@pytest.mark.parametrize("nu, nu_u, B", MATERIALS + [(0.499, 0.5, 1.0), (-0.9, 0.5, 1.0)])
def test_mandel_limits_are_elastic_undrained_then_drained(nu, nu_u, B):
    a, b, force = 0.5, 1.5, 60.0
    q, p0 = force / (2 * a), cs.mandel_initial_pore_pressure(force, a, nu_u, B)
    x = np.array([0.0, 0.3, 0.45, 0.5])
    # Undrained at once and at t = 0+ (every root's term in the sum): p0 inside, 0 at the side.
    assert np.array_equal(cs.mandel_pore_pressure(x, 0.0, a=a, force=force, nu=nu,
                                                  nu_u=nu_u, B=B), [p0, p0, p0, 0.0])
    early = cs.mandel_pore_pressure(x[:2], 1e-8, a=a, force=force, nu=nu, nu_u=nu_u, B=B)
    assert np.allclose(early, p0, rtol=1e-3)
    # Away from the sides' boundary layer (about sqrt(c t) wide) the rise is uniform, so the
    # modes, oscillating across, must sum to one value: about 20000 of them here.
    assert early[0] == pytest.approx(early[1], rel=1e-12)
    late = cs.mandel_pore_pressure(x, 100.0, a=a, force=force, nu=nu, nu_u=nu_u, B=B)
    assert np.allclose(late, 0.0, atol=1e-12 * p0)
    # Plane strain, free sides, uniform vertical stress q: strain (1 - nu²) q / E.
    E, E_u = 2 * G * (1 + nu), 2 * G * (1 + nu_u)
    settlement = cs.mandel_settlement([0.0, 1e-8, 100.0], a=a, b=b, force=force, G=G, nu=nu,
                                      nu_u=nu_u)
    undrained, drained = b * q * (1 - nu_u**2) / E_u, b * q * (1 - nu**2) / E
    assert settlement == pytest.approx([undrained, undrained, drained], rel=1e-3)


def test_mandel_cryer_rise_at_the_centre():
    def centre(tau):
        p = cs.mandel_pore_pressure(0.0, tau, a=1.0, force=4.0, nu=0.2)
        return float(p) / cs.mandel_initial_pore_pressure(4.0, 1.0)

    peak = minimize_scalar(lambda tau: -centre(tau), bounds=(1e-3, 0.5), method="bounded")
    # About 1.10 near c t / a² = 0.05; this solution peaks at 1.1069 at 0.0716.
    assert -peak.fun == pytest.approx(1.107, abs=1e-3)
    assert peak.x == pytest.approx(0.0716, abs=2e-3)
    assert centre(0.05) == pytest.approx(1.10, abs=2e-3)


@pytest.mark.parametrize("nu, nu_u, B", MATERIALS)
def test_mandel_coefficient_of_consolidation_is_the_oedometric_one(nu, nu_u, B):
    # c = (k / gamma_w) / (1/M + alpha² / (K + 4G/3)), the storage under uniaxial strain.
    alpha, inverse_M, K = poroelastic(nu, nu_u, B)
    expected = 1e-8 / 9.81 / (inverse_M + alpha**2 / (K + 4 * G / 3))
    assert cs.mandel_consolidation_coefficient(1e-8, G, nu, nu_u, B) == pytest.approx(expected)


def test_mandel_coefficient_of_consolidation_incompressible_is_terzaghis():
    nu = 0.3
    E_oed = 2 * G * (1 - nu) / (1 - 2 * nu)
    assert cs.mandel_consolidation_coefficient(1e-8, G, nu) == pytest.approx(
        cs.consolidation_coefficient(1e-8, E_oed))
    assert cs.consolidation_coefficient(1e-8, 1e4) == pytest.approx(1e-4 / 9.81)
    assert cs.time_factor(1e-6, [0.0, 3600.0], 2.0) == pytest.approx([0.0, 9e-4])
