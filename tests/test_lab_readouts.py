"""Lab readouts of element tests: excess pore pressure under the test's total stress path,
the secant shear modulus against shear strain, and the oedometer's compression indices."""

import math

import numpy as np
import pytest

from conftest import LinearElasticModel, VonMisesModel
from soilstep import element_tests as et
from soilstep import models
from soilstep.element_tests.readouts import compression_indices
from soilstep.lab import LabData

K_E, G_E = 1000.0, 600.0


@pytest.mark.parametrize("compression", [True, False])
def test_undrained_triaxial_pore_pressure_takes_the_total_mean_stress_change(compression):
    """Elastic at constant volume: p' stays, so with the cell pressure held the whole change
    of the total mean stress, (q - q_0)/3, is excess pore pressure; sigma'_3c is the radial
    start stress (60 kPa)."""
    result = et.triaxial(LinearElasticModel(K_E, G_E), drained=False, compression=compression,
                         axial_strain=0.01, n_increments=4, sigma_v0=120.0, K0=0.5)
    cols = result.columns()
    q0 = 60.0
    np.testing.assert_allclose(cols["delta_u"], (cols["q"] - q0) / 3.0, atol=1e-9)
    np.testing.assert_allclose(cols["u_ratio"], cols["delta_u"] / 60.0, rtol=1e-12)
    # The total stress path: p rises by (q - q0)/3 from p'_0 = 80.
    np.testing.assert_allclose(cols["p_total"], 80.0 + (cols["q"] - q0) / 3.0, rtol=1e-12)
    assert np.sign(cols["delta_u"][-1]) == (1 if compression else -1)


def test_constant_volume_simple_shear_reads_the_fall_of_the_vertical_stress():
    clay = models.ModifiedCamClay(M=1.2, lambda_=0.2, kappa=0.04, nu=0.3, p_c=200.0)
    result = et.simple_shear(clay, drained=False, shear_strain=0.05, n_increments=20,
                             sigma_v0=200.0, K0=0.6)
    cols = result.columns()
    np.testing.assert_allclose(cols["delta_u"], 200.0 - cols["sigma_v"], rtol=1e-12)
    np.testing.assert_allclose(cols["sigma_v_total"], 200.0, rtol=1e-12)
    np.testing.assert_allclose(cols["u_ratio"], cols["delta_u"] / 200.0, rtol=1e-12)
    assert cols["delta_u"][-1] > 20.0
    assert "delta_u" not in et.simple_shear(clay, shear_strain=0.01, n_increments=2).columns()


@pytest.mark.parametrize("test", ["triaxial", "simple shear"])
@pytest.mark.parametrize("drained", [True, False])
def test_secant_modulus_of_perfect_plasticity(test, drained):
    """Von Mises without hardening from an isotropic start: elastic (G_sec = G) until q = q_y,
    then q stays, so G_sec/G = q_y / (3 G eps_s) beyond; in simple shear tau_y = q_y/sqrt(3)
    and G_sec/G = tau_y / (G gamma). No volume change either way, so drained or not alike."""
    q_y = 30.0
    model = VonMisesModel(K=K_E, G=G_E, k=q_y)
    if test == "triaxial":
        result = et.triaxial(model, drained=drained, axial_strain=0.1, n_increments=50, p0=100.0)
        strain, yield_ratio = result.columns()["eps_s"], q_y / (3.0 * G_E)
    else:
        result = et.simple_shear(model, drained=drained, shear_strain=0.1, n_increments=50,
                                 p0=100.0)
        strain, yield_ratio = result.columns()["gamma"], q_y / math.sqrt(3.0) / G_E
    cols = result.columns()
    assert result.G0 == pytest.approx(G_E, rel=1e-12)
    expected = np.where(strain > yield_ratio, yield_ratio / np.maximum(strain, 1e-300), 1.0)
    np.testing.assert_allclose(cols["G_ratio"], expected, rtol=1e-8)
    np.testing.assert_allclose(cols["G_sec"], G_E * expected, rtol=1e-8)


def test_small_strain_modulus_of_cam_clay_is_its_elastic_one_at_the_start():
    """G0 = 3 K (1 - 2 nu) / (2 (1 + nu)) with K = p'_0 / kappa; an overconsolidated start is
    elastic at first, so the modulus falls from 1 only once the test yields."""
    clay = models.ModifiedCamClay(M=1.2, lambda_=0.2, kappa=0.04, nu=0.3, p_c=120.0)
    result = et.triaxial(clay, drained=False, axial_strain=0.05, n_increments=100, p0=100.0)
    K = 100.0 / 0.04
    assert result.G0 == pytest.approx(3 * K * 0.4 / 2.6, rel=1e-12)
    ratio = result.columns()["G_ratio"]
    assert ratio[1] == pytest.approx(1.0, rel=1e-6)
    assert np.all(np.diff(ratio) <= 1e-9) and ratio[-1] < 0.6
    assert "G_ratio" not in et.cyclic_triaxial(clay, amplitude=0.001, n_cycles=1,
                                               n_increments=2).columns()


def e_log_curve():
    """A measured-looking oedometer curve: recompression with slope 0.03 from 50 to 200 kPa,
    the normal compression line with slope 0.4 to 800 kPa, unloading with slope 0.06 to 100
    kPa (slopes of e against log10 sigma'_v)."""
    load = np.geomspace(50.0, 800.0, 25)  # 200 kPa is a row: every factor 2 is 6 rows
    e = np.where(load <= 200.0, 1.2 - 0.03 * np.log10(load / 50.0),
                 1.2 - 0.03 * np.log10(4.0) - 0.4 * np.log10(load / 200.0))
    unload = np.geomspace(800.0, 100.0, 10)[1:]
    e_unload = e[-1] + 0.06 * np.log10(800.0 / unload)
    return np.concatenate([load, unload]), np.concatenate([e, e_unload])


def test_compression_and_swelling_indices_read_from_their_branches():
    sigma_v, e = e_log_curve()
    indices = compression_indices(sigma_v, e)
    assert indices.Cc == pytest.approx(0.4, rel=1e-12)
    assert indices.Cs == pytest.approx(0.06, rel=1e-12)
    assert indices.Cc_range == pytest.approx((200.0, 800.0))
    assert indices.Cs_range == pytest.approx((800.0, 100.0))
    loading_only = compression_indices(sigma_v[:25], e[:25])
    assert loading_only.Cc == pytest.approx(0.4) and loading_only.Cs is None


def test_oedometer_compression_index_of_cam_clay():
    """On the normal compression line ln v falls by lambda per unit of ln sigma'_v (p' in
    proportion to it once K0 settles), so the secant over the range read is
    (v1 - v2) / log10(s2 / s1) with v2 = v1 (s2 / s1)^-lambda; without e0 the strain
    eps_a = -ln(v / v0) gives the compression ratio lambda ln 10."""
    clay = models.ModifiedCamClay(M=1.2, lambda_=0.2, kappa=0.04, nu=0.3, p_c=200.0, e0=0.8)
    result = et.oedometer(clay, axial_stress=[800.0, 100.0], n_increments=50, sigma_v0=100.0,
                          K0=0.7)
    indices = result.compression_indices()
    s1, s2 = indices.Cc_range
    assert 200.0 < s1 < 300.0 and s2 == pytest.approx(800.0)
    v1 = 1.0 + result.void_ratio[indices.Cc_rows[0]]
    expected = v1 * (1.0 - (s2 / s1) ** -0.2) / math.log10(s2 / s1)
    assert indices.Cc == pytest.approx(expected, rel=2e-3)
    assert 0.0 < indices.Cs < indices.Cc / 5 and indices.Cs_range == pytest.approx((800, 100))
    no_e0 = et.oedometer(models.ModifiedCamClay(M=1.2, lambda_=0.2, kappa=0.04, nu=0.3,
                                                p_c=200.0),
                         axial_stress=[800.0, 100.0], n_increments=50, sigma_v0=100.0, K0=0.7)
    strain_based = no_e0.compression_indices()
    assert strain_based.strain_based
    assert strain_based.Cc == pytest.approx(0.2 * math.log(10.0), rel=2e-3)


def test_csv_of_an_undrained_test_reads_back_as_lab_data(tmp_path):
    result = et.triaxial(VonMisesModel(K=K_E, G=G_E, k=30.0), drained=False, axial_strain=0.05,
                         n_increments=10, p0=100.0)
    path = tmp_path / "undrained.csv"
    result.to_csv(path)
    data = LabData.from_csv(path, strain_unit="fraction")
    for name in ("delta_u", "u_ratio", "p_total", "eps_s", "G_sec", "G_ratio"):
        np.testing.assert_allclose(data[name], result.columns()[name], rtol=1e-11, atol=1e-12)
