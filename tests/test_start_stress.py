"""Start stresses of the ready element tests: p0 or sigma_v0 with K0, or six components."""

import numpy as np
import pytest

from conftest import LinearElasticModel
from soilstep import element_tests as et

K_E, G_E = 1000.0, 600.0

# Every ready test with small, quick arguments; the start keywords are added per case.
READY = {
    "triaxial": lambda m, **k: et.triaxial(m, axial_strain=0.001, n_increments=2, **k),
    "cyclic_triaxial": lambda m, **k: et.cyclic_triaxial(m, amplitude=0.001, n_cycles=1,
                                                         n_increments=1, **k),
    "oedometer": lambda m, **k: et.oedometer(m, axial_stress=120.0, n_increments=2, **k),
    "isotropic_compression": lambda m, **k: et.isotropic_compression(m, p=120.0,
                                                                     n_increments=2, **k),
    "simple_shear": lambda m, **k: et.simple_shear(m, shear_strain=0.001, n_increments=2, **k),
    "cyclic_simple_shear": lambda m, **k: et.cyclic_simple_shear(m, amplitude=0.001, n_cycles=1,
                                                                 n_increments=1, **k),
}


@pytest.mark.parametrize("name", list(READY))
@pytest.mark.parametrize(
    "keywords, first",
    [
        # p0 = 100, K0 = 0.5: sigma_v = 300 / 2 = 150, sigma_h = 75; the mean is p0 again.
        ({"p0": 100.0, "K0": 0.5}, [150.0, 75.0, 75.0, 0, 0, 0]),
        ({"sigma_v0": 80.0, "K0": 0.6}, [80.0, 48.0, 48.0, 0, 0, 0]),
        ({"sigma_v0": 80.0}, [80.0, 80.0, 80.0, 0, 0, 0]),
        ({"p0": 90.0}, [90.0, 90.0, 90.0, 0, 0, 0]),
        ({"stress0": [100.0, 60.0, 50.0, 5.0, 0.0, -2.0]}, [100.0, 60.0, 50.0, 5.0, 0.0, -2.0]),
    ],
    ids=["p0-K0", "sigma_v0-K0", "sigma_v0", "p0", "stress0"],
)
def test_every_ready_test_starts_from_the_given_stress(name, keywords, first):
    result = READY[name](LinearElasticModel(K_E, G_E), **keywords)
    assert result.stress[0] == pytest.approx(first, rel=1e-14)
    assert result.p_prime[0] == pytest.approx(sum(first[:3]) / 3, rel=1e-14)


def test_no_start_keyword_keeps_the_model_stress():
    model = LinearElasticModel(K_E, G_E)
    model.set_sigma_prime_tilde(np.array([70.0, 40.0, 40.0, 0.0, 0.0, 0.0]))
    result = et.triaxial(model, axial_strain=0.001, n_increments=2)
    assert result.stress[0] == pytest.approx([70, 40, 40, 0, 0, 0])


def test_drained_triaxial_from_a_K0_start_holds_the_cell_stress():
    """Elastic, from sigma_v0 = 100 and K0 = 0.5: radial stresses stay 50, and the axial stress
    rises by E eps_a (Young's modulus of K and G)."""
    E = 9 * K_E * G_E / (3 * K_E + G_E)
    result = et.triaxial(LinearElasticModel(K_E, G_E), sigma_v0=100.0, K0=0.5,
                         axial_strain=0.002, n_increments=4)
    assert result.stress[:, 1:3] == pytest.approx(np.full((5, 2), 50.0), rel=1e-10)
    assert result.stress[-1, 0] == pytest.approx(100.0 + E * 0.002, rel=1e-8)


@pytest.mark.parametrize(
    "keywords, message",
    [
        ({"p0": 100.0, "sigma_v0": 100.0}, "not p0 and sigma_v0"),
        ({"p0": 100.0, "stress0": [1, 1, 1, 0, 0, 0]}, "not p0 and stress0"),
        ({"sigma_v0": 100.0, "stress0": [1, 1, 1, 0, 0, 0]}, "not sigma_v0 and stress0"),
        ({"stress0": [1, 1, 1, 0, 0, 0], "K0": 0.5}, "K0 goes with p0 or sigma_v0"),
        ({"p0": 100.0, "K0": 0.0}, "K0 must be a positive number"),
        ({"sigma_v0": 100.0, "K0": float("nan")}, "K0 must be a positive number"),
        ({"stress0": [1, 1, 1, 0, 0]}, "six finite components"),
        ({"stress0": [1, 1, float("inf"), 0, 0, 0]}, "six finite components"),
        ({"p0": float("nan")}, "must be finite"),
    ],
)
def test_start_keywords_that_cannot_work_are_refused(keywords, message):
    with pytest.raises(ValueError, match=message):
        et.start_stress(**keywords)
    model = LinearElasticModel(K_E, G_E)
    with pytest.raises(ValueError, match=message):
        et.oedometer(model, axial_stress=10.0, n_increments=1, **keywords)
    # Refused before anything is set on the model.
    assert np.all(np.asarray(model.get_sigma_prime_tilde()) == 0.0)
