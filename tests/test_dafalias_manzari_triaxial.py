"""Triaxial compression of Toyoura sand with the Dafalias-Manzari model, loose and dense,
drained and undrained, as in the paper's figures: each test ends on the critical state that
the closed forms of the critical state line give, loose sand liquefies undrained and dense
sand passes the phase transformation on the dilatancy surface.

The tests run the compiled twin, some twenty times faster; it integrates the same formulas
(tests/test_compiled_dafalias_manzari.py holds the two together), and one test runs the
Python model through the same checks."""

import functools

import numpy as np
import pytest

from soilstep import compiled, element_tests, models

M, N_D, N_B = 1.25, 3.5, 1.1
E_C0, LAMBDA_C, XI, P_AT = 0.934, 0.019, 0.7, 101.0


def critical_pressure(e):
    """p′ on the critical state line at the void ratio e: e_c0 − λc (p′/p_at)^ξ = e."""
    return P_AT * ((E_C0 - e) / LAMBDA_C) ** (1.0 / XI)


def critical_void_ratio(p):
    return E_C0 - LAMBDA_C * (p / P_AT) ** XI


# Each test runs once for every test that reads it (the results are only read).
@functools.lru_cache(maxsize=None)
def triaxial(e0, p0, drained, axial_strain=0.3, n_increments=300,
             model_class=compiled.DafaliasManzari):
    model = model_class(e0=e0)
    result = element_tests.triaxial(model, drained=drained, axial_strain=axial_strain,
                                    n_increments=n_increments, p0=p0)
    e = result.state[:, 18]
    return model, result, e, e - critical_void_ratio(result.p_prime)


def assert_on_critical_state(result, psi):
    assert result.eps_q[-1] >= 0.3
    assert abs(psi[-1]) < 0.005
    assert result.q[-1] / result.p_prime[-1] == pytest.approx(M, rel=0.01)


@pytest.mark.parametrize("e0, p0, model_class", [
    (0.907, 1000.0, compiled.DafaliasManzari), (0.907, 2000.0, compiled.DafaliasManzari),
    (0.735, 100.0, compiled.DafaliasManzari), (0.735, 1000.0, compiled.DafaliasManzari),
    pytest.param(0.735, 100.0, models.DafaliasManzari, id="0.735-100.0-Python model")])
def test_undrained_ends_at_the_critical_pressure_of_its_void_ratio(e0, p0, model_class):
    _, result, e, psi = triaxial(e0, p0, drained=False, model_class=model_class)
    assert_on_critical_state(result, psi)
    np.testing.assert_allclose(e, e0, rtol=1e-12)  # constant volume
    assert result.p_prime[-1] == pytest.approx(critical_pressure(e0), rel=0.02)


@pytest.mark.parametrize("p0", [1000.0, 2000.0])
def test_loose_sand_liquefies_undrained(p0):
    # Flow liquefaction: q passes a peak and falls to less than half of it while p′ drops to
    # the critical pressure, a small fraction of p0, with no phase transformation on the way.
    _, result, _, _ = triaxial(0.907, p0, drained=False)
    assert result.q[-1] < 0.55 * result.q.max()
    assert result.p_prime[-1] < 0.2 * p0
    assert np.all(np.diff(result.p_prime) < 0.0)


@pytest.mark.parametrize("e0, p0", [(0.735, 100.0), (0.735, 1000.0), (0.833, 1000.0)])
def test_phase_transformation_on_the_dilatancy_surface(e0, p0):
    # Undrained, p′ turns from falling to rising where the plastic volume change is zero, so
    # D = 0: the stress ratio q/p′ crosses the dilatancy surface's M·exp(n_d ψ) there.
    _, result, _, psi = triaxial(e0, p0, drained=False, axial_strain=0.03)
    p, q = result.p_prime, result.q
    i = int(np.argmin(p))
    assert 0 < i < len(p) - 1 and p[-1] > p[i]
    distance = q / p - M * np.exp(N_D * psi)
    assert distance[i - 1] < 0.0 < distance[i + 1]


def drained_critical_state(p0):
    """p′ and e of the drained critical state under the cell pressure p0: q = M p′ on the
    path q = 3(p′ − p0)."""
    p = 3.0 * p0 / (3.0 - M)
    return p, critical_void_ratio(p)


# Dense sand approaches the critical state more slowly than loose sand: it needs 45 % axial
# strain to come within ψ = 0.005 of it.
@pytest.mark.parametrize("e0, p0, axial_strain", [(0.917, 100.0, 0.32), (0.831, 100.0, 0.45)])
def test_drained_ends_on_the_critical_state_line(e0, p0, axial_strain):
    _, result, e, psi = triaxial(e0, p0, drained=True, axial_strain=axial_strain)
    assert_on_critical_state(result, psi)
    p_cs, e_cs = drained_critical_state(p0)
    assert result.p_prime[-1] == pytest.approx(p_cs, rel=0.01)
    assert e[-1] == pytest.approx(e_cs, abs=0.005)
    # The void ratio followed the strain, e = (1 + e0) exp(−εv) − 1, to the substeps' error
    # (the plastic stages combine its exact increments from their own states).
    np.testing.assert_allclose(e, (1.0 + e0) * np.exp(-result.eps_v) - 1.0, rtol=1e-6)
    # Loose sand compacts to e_cs (below e0), dense sand dilates to it.
    assert np.sign(result.eps_v[-1]) == np.sign(e0 - e_cs)


def test_drained_dense_sand_peaks_on_the_bounding_surface():
    # Drained under a constant cell pressure q peaks where K_p = 0, α on the bounding
    # surface: the stress ratio crosses M·exp(−n_b ψ) between the rows around the peak.
    _, result, _, psi = triaxial(0.831, 100.0, drained=True, axial_strain=0.45)
    i = int(np.argmax(result.q))
    assert 0 < i < len(result.q) - 1
    distance = result.q / result.p_prime - M * np.exp(-N_B * psi)
    assert distance[i - 1] < 0.0 < distance[i + 1]
    assert result.q[i] / result.p_prime[i] > 1.05 * M
