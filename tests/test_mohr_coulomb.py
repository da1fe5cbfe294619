"""MohrCoulomb against the closed-form triaxial failure stresses and dilatancy of Mohr-Coulomb."""

import math

import numpy as np
import pytest

from soilstep import check_derivatives, element_tests, models, stress

K, G = 2.0e4, 1.0e4
MATERIALS = [(20.0, 0.0), (30.0, 0.0), (40.0, 0.0), (30.0, 15.0), (0.0, 25.0)]
IDS = [f"phi={phi:g} c={c:g}" for phi, c in MATERIALS]


def isochoric(model, p0, axial_strain, n):
    """Strain-controlled isochoric triaxial path from p′ = p0; returns the final stress."""
    model.set_sigma_prime_tilde(np.array([p0, p0, p0, 0.0, 0.0, 0.0]))
    for _ in range(n):
        model.set_Delta_epsilon_tilde(np.array([1.0, -0.5, -0.5, 0.0, 0.0, 0.0])
                                      * axial_strain / n)
        model.solve()
    return model.get_sigma_prime_tilde()


@pytest.mark.parametrize("phi, c", MATERIALS, ids=IDS)
@pytest.mark.parametrize("compression", [True, False], ids=["compression", "extension"])
def test_failure_at_constant_p_is_the_closed_form(phi, c, compression):
    # With ψ = 0 the plastic flow is isochoric, so an isochoric strain path keeps p′ = p0
    # and q stops at q_f = 6 sin φ·p′/(3 ∓ sin φ) + k·(1 or e) (Mohr-Coulomb in p′-q terms).
    p0 = 100.0
    s = math.sin(math.radians(phi))
    k = 6.0 * c * math.cos(math.radians(phi)) / (3.0 - s)
    if compression:
        q_f = 6.0 * s * p0 / (3.0 - s) + k
    else:
        q_f = 6.0 * s * p0 / (3.0 + s) + k * (3.0 - s) / (3.0 + s)
    model = models.MohrCoulomb(K, G, phi, c, psi=0.0)
    sigma = isochoric(model, p0, 0.05 if compression else -0.05, 20)
    assert sum(sigma[:3]) / 3.0 == pytest.approx(p0, rel=1e-12)
    assert abs(sigma[0] - sigma[1]) == pytest.approx(q_f, rel=1e-6)
    assert sigma[1] == pytest.approx(sigma[2], abs=1e-9 * p0)


def principal_ratio_failure(sigma_3, phi, c):
    """Mohr's circle touching τ = c + σ tan φ: σ1 = σ3 N + 2c√N, N = (1 + sin φ)/(1 − sin φ)."""
    s = math.sin(math.radians(phi))
    N = (1.0 + s) / (1.0 - s)
    return sigma_3 * N + 2.0 * c * math.sqrt(N)


@pytest.mark.parametrize("phi, c", MATERIALS, ids=IDS)
@pytest.mark.parametrize("psi_fraction", [0.0, 0.5, None], ids=["psi=0", "psi=phi/2", "associated"])
def test_drained_triaxial_failure_and_dilatancy(phi, c, psi_fraction):
    # Constant cell pressure. Compression: σ3 = cell pressure, σ1 at failure from Mohr's
    # circle; extension: σ1 = cell pressure, σ3 (axial) likewise. At failure the stress is
    # constant, so strains are plastic: dεv/dεa = −2 sin ψ/(1 − sin ψ) in compression and
    # 2 sin ψ/(1 + sin ψ) in extension (εa < 0), the classical Mohr-Coulomb flow rule.
    cell = 100.0
    psi = None if psi_fraction is None else psi_fraction * phi
    psi_value = phi if psi is None else psi
    sin_psi = math.sin(math.radians(psi_value))
    for compression in (True, False):
        model = models.MohrCoulomb(K, G, phi, c, psi)
        result = element_tests.triaxial(model, drained=True, compression=compression,
                                        axial_strain=0.05, n_increments=50, p0=cell)
        axial = result.stress[-1][0]
        if compression:
            expected = principal_ratio_failure(cell, phi, c)
            slope = -2.0 * sin_psi / (1.0 - sin_psi)
        else:
            # σ1 = cell = σ3·N + 2c√N, solved for the axial σ3.
            expected = (cell - principal_ratio_failure(0.0, phi, c)) / \
                principal_ratio_failure(1.0, phi, 0.0)
            slope = 2.0 * sin_psi / (1.0 + sin_psi)
        assert axial == pytest.approx(expected, rel=1e-6)
        strain = result.strain
        d_eps_v = np.sum(strain[-1, :3] - strain[-2, :3])
        d_eps_a = strain[-1, 0] - strain[-2, 0]
        assert d_eps_v / d_eps_a == pytest.approx(slope, rel=1e-6, abs=1e-9)


STRESSES = {
    "general": [150.0, 80.0, 60.0, 20.0, -10.0, 5.0],
    "compression meridian": [300.0, 100.0, 100.0, 0.0, 0.0, 0.0],
    "extension meridian": [60.0, 120.0, 120.0, 0.0, 0.0, 0.0],
    "near compression": [300.0, 100.0 + 1e-5, 100.0 - 1e-5, 0.0, 0.0, 0.0],
    "near extension": [60.0, 120.0 + 1e-3, 120.0, 0.0, 0.0, 1e-3],
    "shear": [100.0, 100.0, 100.0, 0.0, 40.0, -30.0],
    "tension side": [30.0, -5.0, 10.0, 12.0, 3.0, -4.0],
}


@pytest.mark.parametrize("stress_name", list(STRESSES))
@pytest.mark.parametrize("phi, c, psi", [(30.0, 5.0, None), (35.0, 0.0, 10.0), (0.0, 20.0, 0.0)])
def test_derivatives_pass_away_from_the_apex(stress_name, phi, c, psi):
    report = check_derivatives(models.MohrCoulomb(K, G, phi, c, psi), STRESSES[stress_name])
    assert report, str(report)
    assert report["dg_dsigma_prime"].passed is True


def yield_q(model, p, theta):
    """q at which f = 0 on the ray of Lode angle θ from p′ (bisection on the model's f)."""
    # Sorted principal deviator of unit q at Lode angle θ (θ = π/6: (2/3, −1/3, −1/3)).
    unit = np.diag([2.0 / 3.0 * math.cos(theta - math.pi / 6.0 + shift)
                    for shift in (0.0, 2.0 * math.pi / 3.0, -2.0 * math.pi / 3.0)])
    assert stress.q(unit) == pytest.approx(1.0, rel=1e-14)
    assert stress.lode_angle(p * np.eye(3) + unit) == pytest.approx(theta, abs=1e-12)
    lo, hi = 0.0, 10.0 * p
    for _ in range(100):
        mid = 0.5 * (lo + hi)
        if model.compute_f(p * np.eye(3) + mid * unit, np.zeros(0)) < 0.0:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi), unit


def section(model, p, omegas):
    """Points of the yield section at p′ in the deviatoric plane, at polar angles ω (from the
    shear direction), with the excess of q over the Mohr-Coulomb hexagon at each."""
    s = math.sin(math.radians(model.phi))
    points, excess = [], []
    for omega in omegas:
        # The section is symmetric about each meridian: fold ω into θ in [−π/6, π/6].
        theta = omega
        if omega > math.pi / 6.0:
            theta = math.pi / 3.0 - omega
        elif omega < -math.pi / 6.0:
            theta = -math.pi / 3.0 - omega
        q_f, unit = yield_q(model, p, theta)
        s1, s3 = unit[0, 0], unit[2, 2]
        # Mohr-Coulomb: σ1 − σ3 = (σ1 + σ3)·sin φ, i.e. q(s1 − s3) = (2p + q(s1 + s3))·sin φ.
        excess.append(q_f / (2.0 * p * s / ((s1 - s3) - (s1 + s3) * s)) - 1.0)
        points.append(q_f * np.array([math.cos(omega), math.sin(omega)]))
    edges = np.diff(np.array(points), axis=0)
    turns = [math.atan2(u[0] * v[1] - u[1] * v[0], u @ v) for u, v in zip(edges[:-1], edges[1:])]
    return np.array(excess), np.array(turns)


@pytest.mark.parametrize("phi", [10.0, 30.0, 50.0])
def test_section_is_convex_smooth_and_touches_the_hexagon_at_its_corners(phi):
    model = models.MohrCoulomb(K, G, phi)
    excess, turns = section(model, 100.0, np.linspace(-math.pi / 6.0, math.pi / 6.0, 61))
    assert excess[0] == pytest.approx(0.0, abs=1e-12)    # extension corner
    assert excess[-1] == pytest.approx(0.0, abs=1e-12)   # compression corner
    # Convex and through the corners, the section bulges outside the hexagon's edges, at
    # most as far as the circle through the corners of a Tresca hexagon (1/cos 30° − 1).
    assert np.all(excess > -1e-12) and np.max(excess) < 1.0 / math.cos(math.pi / 6.0) - 1.0
    assert np.all(turns > 0.0)
    # Across each meridian the turn between neighbouring chords shrinks with their length
    # in proportion (a corner would keep it): smooth.
    for meridian in (-math.pi / 6.0, math.pi / 6.0):
        wide = section(model, 100.0, meridian + np.array([-1.0, 0.0, 1.0]) * 1e-3)[1][0]
        narrow = section(model, 100.0, meridian + np.array([-1.0, 0.0, 1.0]) * 2.5e-4)[1][0]
        assert narrow / wide == pytest.approx(0.25, rel=0.1)


def test_apex_is_a_clear_error_and_the_isotropic_axis_elsewhere_is_not():
    model = models.MohrCoulomb(K, G, 30.0, 10.0)
    apex = -10.0 / math.tan(math.radians(30.0))
    with pytest.raises(ValueError, match="apex"):
        model.compute_derivatives(apex * np.eye(3), np.zeros(0))
    d = model.compute_derivatives(100.0 * np.eye(3), np.zeros(0))
    np.testing.assert_allclose(d.df_dsigma_prime, -model.M / 3.0 * np.eye(3), rtol=1e-15)


def test_repr_and_parameters():
    assert repr(models.MohrCoulomb(K, G, 30.0)) == \
        "MohrCoulomb(K=20000.0, G=10000.0, phi=30.0, c=0.0, psi=None)"
    assert repr(models.MohrCoulomb(K, G, 30.0, 5.0, 10.0)).endswith("c=5.0, psi=10.0)")
    model = models.MohrCoulomb(K, G, 30.0)
    assert model.M == pytest.approx(1.2, rel=1e-15)   # 6·0.5/2.5
    assert model.e == pytest.approx(5.0 / 7.0, rel=1e-15)
    assert model.get_model_name() == "Mohr-Coulomb" and model.state_names == ()


@pytest.mark.parametrize("args, match", [
    ((K, G, 90.0), "friction angle phi"),
    ((K, G, -1.0), "friction angle phi"),
    ((K, G, 30.0, -1.0), "cohesion c"),
    ((K, G, 0.0, 0.0), "no strength"),
    ((K, G, 30.0, 0.0, 31.0), "dilation angle psi"),
    ((K, G, 30.0, 0.0, -1.0), "dilation angle psi"),
    ((K, 0.0, 30.0), "shear modulus G"),
])
def test_invalid_parameters(args, match):
    with pytest.raises(ValueError, match=match):
        models.MohrCoulomb(*args)
