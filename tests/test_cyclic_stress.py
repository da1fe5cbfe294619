"""Cyclic tests under stress control: a cyclic stress ratio, drained or constant volume, and
the count of cycles to a double-amplitude strain or a pore pressure ratio."""

import math

import numpy as np
import pytest

from conftest import BackstressModel, LinearElasticModel, VonMisesModel
from soilstep import element_tests as et, utilities
from soilstep.stress import to_vector as components

K_E, G_E = 1000.0, 600.0


class ContractiveCone(BackstressModel):
    """A narrow cone q_bar = sqrt(3/2 xi:xi) <= m p' around a backstress alpha (xi = s - alpha)
    with Armstrong-Frederick hardening and a plastic flow that compacts at the rate beta: at
    constant volume every plastic step lowers p', so cycles of one stress amplitude end in
    large strains once the backstress and the shrinking cone can no longer carry it."""

    def __init__(self, K=2e4, G=1e4, m=0.1, C=4400.0, gamma=200.0, beta=0.015):
        super().__init__(K, G)
        self.m, self.C, self.gamma, self.beta = m, C, gamma, beta

    def compute_f(self, sigma_prime, state):
        xi = self._xi(sigma_prime, state)
        return math.sqrt(1.5 * np.sum(xi * xi)) - self.m * np.trace(sigma_prime) / 3

    def compute_derivatives(self, sigma_prime, state):
        xi = self._xi(sigma_prime, state)
        q_bar = math.sqrt(1.5 * np.sum(xi * xi))
        n = 1.5 * xi / q_bar
        double = 2.0 - np.eye(3)
        d_alpha = components(2.0 / 3.0 * self.C * n) - self.gamma * np.asarray(state)
        d = utilities.Derivatives()
        d.df_dsigma_prime = (n - self.m / 3 * np.eye(3)) * double
        d.dg_dsigma_prime = (n + self.beta / 3 * np.eye(3)) * double
        d.B_s = -d_alpha
        d.H_s = -components(n) * np.array([1, 1, 1, 2, 2, 2]) * d.B_s
        return d


def test_constant_volume_simple_shear_reaches_its_strain_limit_and_counts_the_cycles():
    result = et.cyclic_simple_shear_stress(ContractiveCone(), csr=0.15, n_cycles=40,
                                           n_increments=6, p0=100.0)
    rows_per_cycle = 24
    assert result.stopped.startswith("double-amplitude strain")
    n_f = result.cycles_to_failure
    assert isinstance(n_f, int) and 3 <= n_f < 40
    assert n_f == math.ceil((len(result) - 1) / rows_per_cycle)
    gamma = result.columns()["gamma"]
    # Below the limit over every full cycle before the last, at or beyond it at the end.
    for end in range(1, len(result) - 1):
        window = gamma[max(0, end - rows_per_cycle):end + 1]
        assert window.max() - window.min() < 0.05
    last = gamma[-1 - rows_per_cycle:]
    assert last.max() - last.min() >= 0.05
    # Constant volume: the vertical stress falls cycle by cycle; the shear stress keeps the
    # cyclic ratio until the end.
    cols = result.columns()
    assert np.all(np.abs(result.strain[:, :3]) < 1e-12)
    ends = cols["u_ratio"][rows_per_cycle::rows_per_cycle]
    assert np.all(np.diff(ends) > 0) and ends[0] > 0
    assert np.abs(cols["tau"]).max() == pytest.approx(15.0, rel=1e-6)
    assert cols["cycle"][-1] == pytest.approx((len(result) - 1) / rows_per_cycle)


def test_a_pore_pressure_ratio_stops_the_test_sooner():
    by_strain = et.cyclic_simple_shear_stress(ContractiveCone(), csr=0.15, n_cycles=40,
                                              n_increments=6, p0=100.0)
    by_u = et.cyclic_simple_shear_stress(ContractiveCone(), csr=0.15, n_cycles=40,
                                         n_increments=6, p0=100.0, u_ratio_limit=0.3)
    assert by_u.stopped.startswith("pore pressure ratio")
    assert by_u.columns()["u_ratio"][-1] >= 0.3 > by_u.columns()["u_ratio"][-2]
    assert by_u.cycles_to_failure < by_strain.cycles_to_failure


def test_drained_elastic_cycles_run_to_the_end():
    """Elastic, constant vertical stress from a K0 start: gamma = tau / G, tau cycles about
    the start's zero with amplitude csr sigma_v0; no criterion is met."""
    result = et.cyclic_simple_shear_stress(LinearElasticModel(K_E, G_E), csr=0.2, n_cycles=2,
                                           drained=True, n_increments=3, sigma_v0=50.0, K0=0.5)
    assert result.stopped is None and result.cycles_to_failure is None
    assert len(result) == 1 + 2 * 12
    cols = result.columns()
    np.testing.assert_allclose(cols["tau"][[3, 9, 12]], [10.0, -10.0, 0.0], atol=1e-9)
    np.testing.assert_allclose(cols["gamma"], cols["tau"] / G_E, atol=1e-12)
    np.testing.assert_allclose(cols["sigma_v"], 50.0, rtol=1e-10)
    assert "u_ratio" not in cols


def test_drained_triaxial_under_stress_control():
    """Elastic: q swings 2 csr p'_0 about the K0 start's q_0 with the cell pressure held, and
    the axial strain is (q - q_0) / E; von Mises with k below the peak cannot carry it."""
    E = 9 * K_E * G_E / (3 * K_E + G_E)
    result = et.cyclic_triaxial_stress(LinearElasticModel(K_E, G_E), csr=0.1, n_cycles=1,
                                       drained=True, n_increments=4, sigma_v0=60.0, K0=0.5)
    cols = result.columns()
    q0, p_0 = 30.0, 40.0
    assert cols["q"][[4, 12, 16]] == pytest.approx([q0 + 8.0, q0 - 8.0, q0], rel=1e-9)
    np.testing.assert_allclose(cols["eps_a"], (cols["q"] - q0) / E, atol=1e-12)
    np.testing.assert_allclose(result.stress[:, 1:3], 30.0, rtol=1e-10)
    assert result.cycles_to_failure is None and p_0 == pytest.approx(result.p_prime[0])
    weak = et.cyclic_triaxial_stress(VonMisesModel(K=K_E, G=G_E, k=35.0), csr=0.1, n_cycles=3,
                                     drained=True, n_increments=4, sigma_v0=60.0, K0=0.5)
    assert weak.stopped.startswith(("the cyclic stress could not be carried",
                                    "double-amplitude strain"))
    assert weak.cycles_to_failure == 1


def test_undrained_elastic_triaxial_under_stress_control():
    """No volume change: eps_a = (q - q_0) / (3 G) and p' stays put, so the pore pressure takes
    the total mean stress change (q - q_0) / 3 of a constant cell pressure."""
    result = et.cyclic_triaxial_stress(LinearElasticModel(K_E, G_E), csr=0.1, n_cycles=1,
                                       n_increments=4, sigma_v0=60.0, K0=0.5)
    cols = result.columns()
    assert cols["q"][[4, 12, 16]] == pytest.approx([38.0, 22.0, 30.0], rel=1e-9)
    np.testing.assert_allclose(cols["eps_a"], (cols["q"] - 30.0) / (3 * G_E), atol=1e-12)
    np.testing.assert_allclose(cols["eps_v"], 0.0, atol=1e-15)
    np.testing.assert_allclose(cols["delta_u"], (cols["q"] - 30.0) / 3.0, atol=1e-9)
    np.testing.assert_allclose(cols["u_ratio"], cols["delta_u"] / 30.0, rtol=1e-12)
    assert result.stopped is None and result.name.endswith("(undrained)")


@pytest.mark.parametrize(
    "csr, u_ratio_limit, reason",
    [(0.1, 0.4, "pore pressure ratio"), (0.13, None, "the cyclic stress could not be carried")],
)
def test_undrained_triaxial_counts_cycles_to_a_pore_pressure_ratio_or_flow(csr, u_ratio_limit,
                                                                           reason):
    result = et.cyclic_triaxial_stress(ContractiveCone(), csr=csr, n_cycles=40, n_increments=6,
                                       p0=100.0, u_ratio_limit=u_ratio_limit)
    assert result.stopped.startswith(reason)
    assert 2 <= result.cycles_to_failure == math.ceil((len(result) - 1) / 24) < 40
    cols = result.columns()
    np.testing.assert_allclose(cols["eps_v"], 0.0, atol=1e-12)
    # Every increment meets its q: the quarter-cycle ends are q_0 +- 2 csr p'_0.
    rows = np.arange(6, len(result), 6)
    expected = np.tile([20 * csr / 0.1, 0.0, -20 * csr / 0.1, 0.0], len(rows))[:len(rows)]
    np.testing.assert_allclose(cols["q"][rows], expected, atol=1e-6)
    ends = cols["u_ratio"][24::24]
    assert np.all(np.diff(ends) > 0)


@pytest.mark.parametrize(
    "keywords, message",
    [
        ({"csr": 0.0}, "csr must be a positive number"),
        ({"csr": float("nan")}, "csr must be a positive number"),
        ({"n_cycles": 0}, "n_cycles must be a positive whole number"),
        ({"n_cycles": 1.5}, "n_cycles must be a positive whole number"),
        ({"n_increments": 0}, "n_increments must be a positive whole number"),
        ({"strain_limit": -0.01}, "strain_limit must be a positive number"),
        ({"u_ratio_limit": 1.5}, r"u_ratio_limit must be in \(0, 1\]"),
        ({"u_ratio_limit": 0.5, "drained": True}, "u_ratio_limit needs an undrained"),
        ({"p0": None}, "needs a positive vertical start stress"),
    ],
)
def test_options_that_cannot_work_are_refused(keywords, message):
    arguments = {"csr": 0.1, "n_cycles": 2, "p0": 100.0, **keywords}
    with pytest.raises(ValueError, match=message):
        et.cyclic_simple_shear_stress(LinearElasticModel(K_E, G_E), **arguments)
