"""ModifiedCamClay with a constant shear modulus G (instead of a constant Poisson's ratio)."""

import math

import numpy as np
import pytest

from soilstep import element_tests, models

M, LAMBDA, KAPPA, G = 1.2, 0.2, 0.04, 3000.0


def clay(p_c):
    return models.ModifiedCamClay(M=M, lambda_=LAMBDA, kappa=KAPPA, G=G, p_c=p_c)


def gauss_legendre(function, a, b, pieces=40, order=12):
    x, w = np.polynomial.legendre.leggauss(order)
    edges = np.linspace(a, b, pieces + 1)
    total = 0.0
    for lo, hi in zip(edges[:-1], edges[1:]):
        total += 0.5 * (hi - lo) * np.sum(w * function(0.5 * (hi - lo) * x + 0.5 * (hi + lo)))
    return total


def drained_oracle(p, p0, p_c0):
    """Axial and volumetric strain at p′ = p on the drained path q = 3(p′ − p0).

    Independent of the engine: on the yield surface p′c = p′ + q²/(M²p′) is known along the
    path, so εv = κ ln(p′/p0) + (λ − κ) ln(p′c/p′c0) in closed form, and the plastic shear
    strain is the integral of dεv^p·∂f/∂q / ∂f/∂p′ = dεv^p·2qp′/(M²p′² − q²); the elastic
    shear strain is q/(3G). εa = εq + εv/3.
    """
    def q_of(x):
        return 3.0 * (x - p0)

    def p_c_of(x):
        return x + q_of(x) ** 2 / (M * M * x)

    def dp_c(x):
        return 1.0 + 9.0 / (M * M) * (2.0 * (x - p0) / x - (x - p0) ** 2 / x**2)

    # First yield: (M² + 9)p² − (M²p_c0 + 18p0)p + 9p0² = 0, the root at p >= p0.
    a, b, c = M * M + 9.0, -(M * M * p_c0 + 18.0 * p0), 9.0 * p0 * p0
    p_y = (-b + math.sqrt(b * b - 4.0 * a * c)) / (2.0 * a)
    eps_v = KAPPA * math.log(p / p0)
    eps_q = q_of(p) / (3.0 * G)
    if p > p_y:
        eps_v += (LAMBDA - KAPPA) * math.log(p_c_of(p) / p_c0)
        eps_q += gauss_legendre(
            lambda x: (LAMBDA - KAPPA) * dp_c(x) / p_c_of(x)
            * 2.0 * q_of(x) * x / (M * M * x * x - q_of(x) ** 2), p_y, p)
    return eps_q + eps_v / 3.0, eps_v


@pytest.mark.parametrize("p_c0", [100.0, 150.0], ids=["normally consolidated", "overconsolidated"])
def test_drained_triaxial_matches_the_closed_form_path(p_c0):
    # Default settings. Compared as the error in p′ at the computed axial strain
    # (the strain error over the slope dεa/dp′), which stays meaningful where the strain
    # grows fast towards the critical state.
    p0 = 100.0
    result = element_tests.triaxial(clay(p_c0), drained=True, axial_strain=0.2,
                                    n_increments=100, p0=p0)
    compared = 0
    for strain, p, q in zip(result.strain, result.p_prime, result.q):
        if q > 0.95 * M * p:
            break  # the strain tends to infinity at the critical state
        eps_a, eps_v = drained_oracle(p, p0, p_c0)
        h = 1e-4 * p
        slope = (drained_oracle(p + h, p0, p_c0)[0] - drained_oracle(p - h, p0, p_c0)[0]) / (2 * h)
        assert abs(strain[0] - eps_a) / slope <= 1e-5 * p
        assert strain[0] + strain[1] + strain[2] == pytest.approx(eps_v, rel=1e-5, abs=1e-9)
        # q - 3(p' - p0) = 3(p0 - sigma_33): the cell stress, met to 1e-8 of the stress level.
        assert q == pytest.approx(3.0 * (p - p0), abs=3e-8 * (p + 2.0 * q / 3.0))
        compared += 1
    assert compared > 50


def test_shear_stiffness_is_constant_and_bulk_stiffness_follows_p():
    model = clay(400.0)
    for p in (50.0, 200.0):
        D = model.compute_D_e(p * np.eye(3), np.zeros((3, 3)))
        assert D[3, 3] == G
        assert (D[0, 0] + 2.0 * D[0, 1]) / 3.0 == pytest.approx(p / KAPPA, rel=1e-14)


def test_nu_form_is_unchanged_when_G_is_left_out():
    by_position = models.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0)
    by_name = models.ModifiedCamClay(M=1.2, lambda_=0.2, kappa=0.04, nu=0.3, p_c=200.0)
    for model in (by_position, by_name):
        assert (model.nu, model.G) == (0.3, None)
        assert model.parameter_names == ("M", "lambda_", "kappa", "nu", "p_c", "e0")
    model = clay(200.0)
    assert (model.nu, model.G) == (None, G)
    assert model.parameter_names == ("M", "lambda_", "kappa", "G", "p_c", "e0")
    assert repr(model) == ("ModifiedCamClay(M=1.2, lambda_=0.2, kappa=0.04, G=3000.0, "
                           "p_c=200.0, e0=None) [p_c=200.0]")


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(nu=0.3, G=3000.0, p_c=200.0), ValueError, "exactly one of nu .* and G"),
    (dict(p_c=200.0), ValueError, "exactly one of nu .* and G"),
    (dict(G=0.0, p_c=200.0), ValueError, "shear modulus G must be positive"),
    (dict(G=float("inf"), p_c=200.0), ValueError, "G must be finite"),
    (dict(G=3000.0), TypeError, "missing .* p_c"),
])
def test_invalid_elasticity_is_rejected(kwargs, error, match):
    with pytest.raises(error, match=match):
        models.ModifiedCamClay(M=1.2, lambda_=0.2, kappa=0.04, **kwargs)
