"""Multi-stage ready tests: consolidation then shear in one record, and the constant-p' test."""

import math

import numpy as np
import pytest

from conftest import LinearElasticModel
from soilstep import element_tests as et
from soilstep import models

LAMBDA, KAPPA = 0.2, 0.04


def clay(p_c=100.0):
    return models.ModifiedCamClay(M=1.2, lambda_=LAMBDA, kappa=KAPPA, nu=0.3, p_c=p_c, e0=0.8)


def test_isotropic_consolidation_to_an_ocr_then_undrained_shear():
    """Butterfield's law: loading along the normal compression line from p'_0 = p_c = 100 to
    ocr p = 400 strains eps_v = lambda ln 4, unloading to p = 200 takes back kappa ln 2, and
    p_c ends at 400. The shear's readouts count from where it starts."""
    result = et.consolidated(clay(), "triaxial", p=200.0, ocr=2.0, n_consolidation=20,
                             p0=100.0, drained=False, axial_strain=0.05, n_increments=25)
    start = result.shear_start
    assert result.stages == ("consolidation", "unloading", "shear") and start == 40
    cols = result.columns()
    assert list(np.unique(cols["stage"], return_counts=True)[1]) == [1, 20, 20, 25]
    assert cols["eps_v"][start] == pytest.approx(LAMBDA * math.log(4) - KAPPA * math.log(2),
                                                 rel=1e-4)
    assert cols["p_c"][start] == pytest.approx(400.0, rel=1e-4)
    np.testing.assert_allclose(cols["eps_v"][start:], cols["eps_v"][start], rtol=1e-12)
    np.testing.assert_array_equal(cols["delta_u"][:start + 1], 0.0)
    np.testing.assert_array_equal(cols["eps_s"][:start + 1], 0.0)
    q = cols["q"][start:]
    du = q / 3.0 - (cols["p_prime"][start:] - 200.0)
    np.testing.assert_allclose(cols["delta_u"][start:], du, atol=1e-8)
    np.testing.assert_allclose(cols["u_ratio"][start:], du / 200.0, atol=1e-10)
    assert result.G0 == pytest.approx(3 * (200.0 / KAPPA) * 0.4 / 2.6, rel=1e-9)


def test_k0_consolidated_undrained_triaxial_of_an_elastic_soil():
    """One-dimensional loading of an elastic soil adds nu/(1 - nu) of the vertical stress
    to the horizontal ones: from 50 kPa all round to sigma'_v = 250, sigma'_h = 50 + 200 K0
    with K0 = 3/7 (nu = 0.3). Undrained, p' then stays and du = (q - q_c)/3; sigma'_3c is
    sigma'_h."""
    K, G = 1000.0, 1000.0 * 3 * 0.4 / 2.6  # nu = 0.3
    result = et.k0_consolidated_triaxial(LinearElasticModel(K, G), sigma_vc=250.0, p0=50.0,
                                         axial_strain=0.01, n_increments=5,
                                         n_consolidation=10)
    cols = result.columns()
    start = result.shear_start
    sigma_h = 50.0 + 200.0 * 3.0 / 7.0
    assert cols["sigma_22"][start] == pytest.approx(sigma_h, rel=1e-9)
    assert cols["eps_22"][start] == 0.0 and cols["eps_11"][start] > 0.0
    q_c = 250.0 - sigma_h
    np.testing.assert_allclose(cols["delta_u"][start:], (cols["q"][start:] - q_c) / 3.0,
                               atol=1e-9)
    assert cols["u_ratio"][-1] == pytest.approx(cols["delta_u"][-1] / sigma_h, rel=1e-12)
    assert result.name == ("triaxial undrained compression, consolidated along K0 to "
                           "sigma'_v = 250")


def test_constant_p_triaxial_of_cam_clay():
    """At constant p' the elastic volume change is nil and the plastic one follows the
    hardening: p_c = p' + q^2/(M^2 p') on the surface, eps_v = (lambda - kappa) ln(p_c/p_c0)."""
    result = et.triaxial_constant_p(clay(200.0), q=[120.0, 200.0], n_increments=40, p0=200.0)
    cols = result.columns()
    np.testing.assert_allclose(cols["p_prime"], 200.0, rtol=1e-7)
    assert cols["q"][[40, 80]] == pytest.approx([120.0, 200.0], rel=1e-9)
    p_c = 200.0 + cols["q"] ** 2 / (1.44 * 200.0)
    np.testing.assert_allclose(cols["p_c"], p_c, rtol=1e-6)
    np.testing.assert_allclose(cols["eps_v"], (LAMBDA - KAPPA) * np.log(p_c / 200.0),
                               rtol=1e-5, atol=1e-8)


def test_constant_p_of_an_elastic_soil_after_consolidation_in_extension():
    K, G = 1000.0, 600.0
    result = et.consolidated(LinearElasticModel(K, G), et.triaxial_constant_p, p=150.0,
                             q=-60.0, n_increments=3, n_consolidation=2, p0=100.0)
    cols = result.columns()
    start = result.shear_start
    assert cols["eps_v"][-1] == pytest.approx(50.0 / K, rel=1e-9)
    assert cols["eps_s"][-1] == pytest.approx(-60.0 / (3 * G), rel=1e-9)
    assert "delta_u" not in cols and cols["stage"][start + 1] == 2


@pytest.mark.parametrize("arguments, message", [
    (dict(shear="oedometer", p=100.0), "shear: unknown test 'oedometer'; use one of triaxial"),
    (dict(p=100.0, sigma_v=100.0), "give one consolidation stress"),
    (dict(), "give one consolidation stress"),
    (dict(p=-1.0), "p must be a positive stress"),
    (dict(p=100.0, ocr=0.5), "ocr must be a number of at least 1"),
    (dict(p=100.0, p0=50.0, sigma_v0=50.0), "give one start stress"),
    (dict(sigma_v=100.0, K0=0.5, drained=False, stress0=[1, 1, 1, 0, 0, 0]),
     "K0 goes with p0 or sigma_v0"),
])
def test_consolidated_refuses_what_it_cannot_run(arguments, message):
    with pytest.raises(ValueError, match=message):
        et.consolidated(LinearElasticModel(), **arguments)


def test_a_failed_shear_keeps_the_consolidation_in_its_record():
    """Von Mises without hardening cannot carry a constant-p' q beyond q_y."""
    model = models.VonMises(K=1e4, G=5e3, q_y=50.0)
    with pytest.raises(et.ElementTestError) as failed:
        et.consolidated(model, "triaxial_constant_p", p=100.0, q=80.0, n_increments=4,
                        n_consolidation=3, p0=50.0)
    record = failed.value.result
    assert record.stages == ("consolidation", "shear") and record.shear_start == 3
    assert len(record) >= 4 and record.p_prime[3] == pytest.approx(100.0)
