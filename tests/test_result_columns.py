"""The columns of an element-test result under the names measured data use."""

import numpy as np
import pytest

from conftest import CamClayModel, LinearElasticModel, VonMisesModel
from soilstep import element_tests as et
from soilstep.lab import LabData, compare, model_columns

K_E, G_E = 1000.0, 600.0


def test_extension_gives_a_negative_q_equal_to_the_axial_minus_radial_stress():
    result = et.triaxial(LinearElasticModel(K_E, G_E), p0=100.0, compression=False,
                         axial_strain=0.01, n_increments=4)
    cols = result.columns()
    stress = result.stress
    assert np.all(cols["q"][1:] < 0.0)
    np.testing.assert_allclose(cols["q"], stress[:, 0] - stress[:, 2], rtol=1e-12, atol=1e-12)


def test_cyclic_undrained_triaxial_q_swings_both_ways_and_cycles_count():
    """Perfectly plastic von Mises, undrained, from a K0 start: q runs between -k and +k;
    no volume change and no plastic volume change keep p', so under a constant cell pressure
    the excess pore pressure is the total mean stress change, delta_u = (q - q_0)/3."""
    model = VonMisesModel(K=K_E, G=G_E, k=100.0)
    result = et.cyclic_triaxial(model, amplitude=0.1, n_cycles=2, drained=False,
                                n_increments=5, sigma_v0=150.0, K0=0.5)
    cols = result.columns()
    assert cols["cycle"][0] == 0.0 and cols["cycle"][20] == 1.0 and cols["cycle"][-1] == 2.0
    assert cols["q"].min() == pytest.approx(-100.0, rel=1e-8)
    assert cols["q"].max() == pytest.approx(100.0, rel=1e-8)
    np.testing.assert_allclose(cols["p_prime"], 100.0, rtol=1e-12)
    np.testing.assert_allclose(cols["delta_u"], (cols["q"] - 75.0) / 3.0, atol=1e-9)
    np.testing.assert_allclose(cols["u_ratio"], cols["delta_u"] / 75.0, rtol=1e-12)


def test_undrained_cam_clay_pore_pressure_is_the_total_minus_the_effective_mean_stress():
    """Constant cell pressure: the total mean stress rises by q/3, so delta_u = q/3 - (p' - p'_0)
    and u_ratio = delta_u / sigma'_3c with sigma'_3c = 200 (an isotropic start)."""
    model = CamClayModel(M=1.2, lambda_=0.043, kappa=0.0037, nu=0.3, p_c=200.0, e0=0.788)
    result = et.triaxial(model, drained=False, axial_strain=0.05, n_increments=20, p0=200.0)
    cols = result.columns()
    p, q = result.p_prime, result.q
    du = q / 3.0 - (p - 200.0)
    assert cols["u_ratio"][0] == 0.0 and 0.1 < cols["u_ratio"][-1] < 0.9
    np.testing.assert_allclose(cols["delta_u"], du, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(cols["u_ratio"], du / 200.0, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(cols["p_total"], 200.0 + q / 3.0, rtol=1e-9)
    assert cols["e"][0] == pytest.approx(0.788) and "cycle" not in cols


@pytest.mark.parametrize(
    "make, present, absent",
    [
        (lambda m: et.simple_shear(m, shear_strain=0.01, drained=False, n_increments=3, p0=80.0),
         {"tau", "gamma", "sigma_v", "u_ratio"}, {"cycle"}),
        (lambda m: et.simple_shear(m, shear_strain=0.01, n_increments=3, p0=80.0),
         {"tau", "gamma", "sigma_v"}, {"u_ratio", "cycle"}),
        (lambda m: et.cyclic_simple_shear(m, amplitude=0.01, n_cycles=1, n_increments=2,
                                          p0=80.0),
         {"tau", "gamma", "sigma_v", "cycle"}, {"u_ratio"}),
        (lambda m: et.oedometer(m, axial_stress=100.0, n_increments=2, sigma_v0=50.0),
         {"sigma_v"}, {"tau", "gamma", "u_ratio", "cycle"}),
        (lambda m: et.triaxial(m, axial_strain=0.01, n_increments=2, p0=50.0),
         set(), {"tau", "gamma", "sigma_v", "u_ratio", "cycle"}),
        (lambda m: et.run(m, [et.Step(2, strain={c: 0.001 for c in et.COMPONENTS})]),
         set(), {"tau", "gamma", "sigma_v", "u_ratio", "cycle"}),
    ],
    ids=["cv-simple-shear", "simple-shear", "cyclic-simple-shear", "oedometer", "triaxial", "run"],
)
def test_columns_present_where_meaningful(make, present, absent):
    result = make(LinearElasticModel(K_E, G_E))
    cols = result.columns()
    assert present <= set(cols) and not absent & set(cols)
    stress, strain = result.stress, result.strain
    for name, values in (("tau", stress[:, 3]), ("gamma", strain[:, 3]),
                         ("sigma_v", stress[:, 0])):
        if name in cols:
            np.testing.assert_array_equal(cols[name], values)
    assert all(v.shape == (len(result),) for v in cols.values())


def test_constant_volume_simple_shear_u_ratio_and_lab_comparison(tmp_path):
    """Elastic, constant volume: sigma_v stays, tau = G gamma; the result written as lab data
    and read back compares with itself to zero residual in every common column."""
    result = et.simple_shear(LinearElasticModel(K_E, G_E), shear_strain=0.02, drained=False,
                             n_increments=4, sigma_v0=100.0, K0=0.5)
    cols = result.columns()
    np.testing.assert_allclose(cols["tau"], G_E * cols["gamma"], rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(cols["u_ratio"], 0.0, atol=1e-12)
    assert model_columns(result)["tau"] is not None
    measured = LabData({k: cols[k] for k in ("gamma", "tau", "sigma_v", "u_ratio")})
    path = tmp_path / "measured.csv"
    measured.to_csv(path)
    comparison = compare(LabData.from_csv(path), result)
    assert comparison.x == "gamma"
    assert set(comparison.residuals) == {"tau", "sigma_v", "u_ratio"}
    for r in comparison.residuals.values():
        assert np.nanmax(np.abs(r)) < 1e-6


def test_csv_carries_the_new_columns(tmp_path):
    result = et.cyclic_simple_shear(LinearElasticModel(K_E, G_E), amplitude=0.01, n_cycles=1,
                                    drained=False, n_increments=2, p0=80.0)
    path = tmp_path / "out.csv"
    result.to_csv(path)
    data = LabData.from_csv(path, strain_unit="fraction")
    for name in ("tau", "gamma", "sigma_v", "u_ratio", "cycle", "q"):
        np.testing.assert_allclose(data[name], result.columns()[name], rtol=1e-11, atol=1e-12)
