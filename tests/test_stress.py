"""soilstep.stress against principal-stress formulas, finite differences and the engine."""

import math

import numpy as np
import pytest

from soilstep import _voigt, abstract, stress

RNG = np.random.default_rng(14)


def random_rotation():
    Q, R = np.linalg.qr(RNG.normal(size=(3, 3)))
    return Q * np.sign(np.diag(R))


def rotated(principal):
    Q = random_rotation()
    sigma = Q @ np.diag(principal) @ Q.T
    return 0.5 * (sigma + sigma.T)


def random_stresses(n=20):
    out = []
    for _ in range(n):
        A = RNG.normal(scale=50.0, size=(3, 3))
        out.append(0.5 * (A + A.T) + RNG.uniform(0.0, 200.0) * np.eye(3))
    return out


def lode_from_principal(principal):
    """θ from sorted principal stresses: tan θ = −(2σ2 − σ1 − σ3)/(√3(σ1 − σ3))."""
    s1, s2, s3 = sorted(principal, reverse=True)
    return -math.atan((2.0 * s2 - s1 - s3) / (math.sqrt(3.0) * (s1 - s3)))


def vector_gradient(function, sigma, h=1e-5):
    """Central differences with respect to the six stress-vector components."""
    g = np.empty(6)
    for n, (i, j) in enumerate(stress.INDICES):
        plus, minus = sigma.copy(), sigma.copy()
        plus[i, j] += h
        minus[i, j] -= h
        if i != j:
            plus[j, i] += h
            minus[j, i] -= h
        g[n] = (function(plus) - function(minus)) / (2.0 * h)
    return g


def upper(T):
    return np.array([T[i, j] for i, j in stress.INDICES])


# ---------------------------------------------------------------- invariants

@pytest.mark.parametrize("principal", [(300.0, 100.0, 100.0), (60.0, 120.0, 120.0),
                                       (150.0, 100.0, 50.0), (-20.0, 35.0, 10.0),
                                       (1e5, 1e5 + 3.0, 1e5 - 1.0)])
def test_invariants_of_a_rotated_principal_stress(principal):
    sigma = rotated(principal)
    s1, s2, s3 = principal
    p = sum(principal) / 3.0
    dev = np.array(principal) - p
    scale = max(map(abs, principal))
    assert stress.p_prime(sigma) == pytest.approx(p, abs=1e-13 * scale)
    assert stress.J2(sigma) == pytest.approx(0.5 * dev @ dev, rel=1e-9, abs=1e-12 * scale**2)
    assert stress.J3(sigma) == pytest.approx(np.prod(dev), rel=1e-8, abs=1e-11 * scale**3)
    q = math.sqrt(0.5 * ((s1 - s2) ** 2 + (s2 - s3) ** 2 + (s3 - s1) ** 2))
    assert stress.q(sigma) == pytest.approx(q, rel=1e-9)
    assert stress.lode_angle(sigma) == pytest.approx(lode_from_principal(principal), abs=1e-9)
    np.testing.assert_allclose(stress.s(sigma), sigma - p * np.eye(3), atol=1e-12 * scale)
    np.testing.assert_array_equal(stress.s(sigma, stress.p_prime(sigma)), stress.s(sigma))


@pytest.mark.parametrize("principal, theta", [
    ((300.0, 100.0, 100.0), math.pi / 6),    # triaxial compression
    ((100.0, 300.0, 100.0), math.pi / 6),    # ... whichever axis is the large one
    ((60.0, 120.0, 120.0), -math.pi / 6),    # triaxial extension
    ((150.0, 100.0, 50.0), 0.0),             # shear
])
def test_lode_angle_convention(principal, theta):
    assert stress.lode_angle(np.diag(principal)) == pytest.approx(theta, abs=1e-15)
    assert stress.J3(np.diag(principal)) * theta >= 0.0  # J3 > 0 in compression


@pytest.mark.parametrize("delta", [1e-4, 1e-7, 1e-10, 1e-13])
@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_lode_angle_keeps_its_digits_near_the_meridians(delta, sign):
    # σ2 and σ3 split by δ about the compression (sign +1) or extension meridian; arcsin
    # of sin 3θ would lose half the digits here.
    principal = (100.0 + sign * 100.0, 100.0 + delta, 100.0 - delta)
    expected = lode_from_principal(principal)
    assert stress.lode_angle(np.diag(principal)) == pytest.approx(expected, abs=4e-15)


def test_q_and_its_gradient_are_the_engines_to_the_last_bit():
    model = abstract.Model()
    for sigma in random_stresses():
        q = stress.q(sigma)
        assert q == model.compute_q(sigma)
        engine = model.compute_dq_dsigma_prime(sigma, model.compute_s(sigma, stress.p_prime(sigma)), q)
        np.testing.assert_array_equal(stress.dq_dsigma(sigma), engine)
        np.testing.assert_array_equal(stress.dq_dsigma(sigma, q), engine)
        assert stress.p_prime(sigma) == model.compute_p_prime(sigma)


# ---------------------------------------------------------------- gradients

GRADIENTS = [(stress.q, stress.dq_dsigma), (stress.J2, stress.dJ2_dsigma),
             (lambda S: stress.lode_angle_and_gradient(S)[0],
              lambda S: stress.lode_angle_and_gradient(S)[1]),
             (stress.J3, stress.dJ3_dsigma), (stress.lode_angle, stress.dlode_dsigma)]


@pytest.mark.parametrize("function, gradient", GRADIENTS, ids=lambda f: f.__name__)
def test_gradients_are_derivatives_with_respect_to_the_vector(function, gradient):
    for sigma in random_stresses(10):
        numeric = vector_gradient(function, sigma)
        analytic = gradient(sigma)
        np.testing.assert_array_equal(analytic, analytic.T)
        scale = np.max(np.abs(numeric))
        np.testing.assert_allclose(upper(analytic), numeric, atol=1e-7 * scale)


@pytest.mark.parametrize("delta", [1e-3, 1e-6, 1e-9])
def test_lode_gradient_near_the_meridian_is_a_unit_direction_over_the_radius(delta):
    # The stress's own rounding (1e-14 of 300) fixes its direction from the meridian only to
    # about 1e-14·300/δ: that is the accuracy any formula can reach.
    sigma = rotated((300.0, 100.0 + delta, 100.0 - delta))
    tolerance = 1e-12 * 300.0 / delta
    G = stress.dlode_dsigma(sigma)
    true_tensor = G * np.where(np.eye(3) == 1.0, 1.0, 0.5)
    dev = stress.s(sigma)
    size = np.linalg.norm(true_tensor)
    assert abs(np.trace(true_tensor)) < tolerance * size
    assert abs(np.sum(true_tensor * dev)) < tolerance * size * np.linalg.norm(dev)  # normal to s
    assert size * np.linalg.norm(dev) == pytest.approx(1.0, rel=1e-9)
    # ...and θ grows along it (towards the meridian θ = π/6).
    step = 1e-3 * delta * np.linalg.norm(dev) * true_tensor / np.linalg.norm(true_tensor)
    assert stress.lode_angle(sigma + step) > stress.lode_angle(sigma)


@pytest.mark.parametrize("sigma", [np.diag([300.0, 100.0, 100.0]), np.diag([60.0, 120.0, 120.0]),
                                   100.0 * np.eye(3), np.zeros((3, 3))],
                         ids=["compression meridian", "extension meridian", "isotropic", "zero"])
def test_defined_values_where_the_lode_angle_has_no_gradient(sigma):
    np.testing.assert_array_equal(stress.dlode_dsigma(sigma), np.zeros((3, 3)))
    if np.all(stress.s(sigma) == 0.0):
        assert stress.lode_angle(sigma) == 0.0
        assert stress.q(sigma) == stress.J2(sigma) == stress.J3(sigma) == 0.0
        np.testing.assert_array_equal(stress.dq_dsigma(sigma), np.zeros((3, 3)))
        np.testing.assert_array_equal(stress.dJ3_dsigma(sigma), np.zeros((3, 3)))


def test_engine_gradient_doubles_the_off_diagonal_entries():
    T = np.array([[1.0, 2.0, 3.0], [2.0, 4.0, 5.0], [3.0, 5.0, 6.0]])
    np.testing.assert_array_equal(stress.engine_gradient(T),
                                  [[1.0, 4.0, 6.0], [4.0, 4.0, 10.0], [6.0, 10.0, 6.0]])
    # A tensor derivative and a strain-like vector: the same doubling.
    np.testing.assert_array_equal(upper(stress.engine_gradient(T)), stress.to_vector(T, "strain"))


# ---------------------------------------------------------------- vectors and tensors

def test_strain_vectors_carry_engineering_shear_strains():
    eps = np.array([[1e-3, 2e-3, 0.0], [2e-3, -5e-4, 3e-4], [0.0, 3e-4, 0.0]])
    np.testing.assert_array_equal(stress.to_vector(eps, kind="strain"),
                                  [1e-3, -5e-4, 0.0, 4e-3, 0.0, 6e-4])
    np.testing.assert_array_equal(stress.to_tensor(stress.to_vector(eps, "strain"), "strain"), eps)
    np.testing.assert_array_equal(stress.to_vector(eps), [1e-3, -5e-4, 0.0, 2e-3, 0.0, 3e-4])


def test_stress_and_strain_vectors_give_the_work_of_the_tensors():
    for sigma, eps in zip(random_stresses(5), random_stresses(5)):
        work = np.sum(sigma * eps)  # σ:ε
        assert stress.to_vector(sigma) @ stress.to_vector(eps, kind="strain") == \
            pytest.approx(work, rel=1e-12)
        np.testing.assert_array_equal(stress.to_tensor(stress.to_vector(sigma)), sigma)


def test_only_the_upper_triangle_is_read():
    T = np.array([[1.0, 2.0, 3.0], [9.0, 4.0, 5.0], [9.0, 9.0, 6.0]])
    np.testing.assert_array_equal(stress.to_vector(T), [1.0, 4.0, 6.0, 2.0, 3.0, 5.0])


@pytest.mark.parametrize("call, match", [
    (lambda: stress.to_vector(np.eye(3), kind="engineering"), "kind must be"),
    (lambda: stress.to_tensor(np.zeros(6), kind="Strain"), "kind must be"),
    (lambda: stress.to_tensor([1.0, 2.0, 3.0]), "6 components"),
    (lambda: stress.to_vector(np.zeros(6)), "3x3"),
])
def test_bad_conversions_are_value_errors(call, match):
    with pytest.raises(ValueError, match=match):
        call()


def test_private_voigt_module_still_converts_as_the_engine_does():
    v = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    np.testing.assert_array_equal(_voigt.to_voigt(_voigt.to_tensor(v)), v)
    assert _voigt.COMPONENTS == stress.COMPONENTS
