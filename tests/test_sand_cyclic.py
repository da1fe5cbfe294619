"""Undrained cyclic simple shear of medium-dense Toyoura sand with the compiled
Dafalias-Manzari model, to liquefaction: the behaviour known from the laboratory (fewer
cycles at a larger cyclic stress ratio, pore pressure rising cycle by cycle, butterfly-shaped
stress paths once the sand dilates in each half cycle)."""

import functools

import numpy as np
import pytest

from soilstep import compiled, element_tests

E0, SIGMA_V0, N_QUARTER = 0.85, 100.0, 25
ROWS_PER_CYCLE = 4 * N_QUARTER


@functools.lru_cache(maxsize=None)
def cyclic(csr, u_ratio_limit=0.95, strain_limit=0.06, n_cycles=60):
    return element_tests.cyclic_simple_shear_stress(
        compiled.DafaliasManzari(e0=E0), csr=csr, n_cycles=n_cycles, drained=False,
        strain_limit=strain_limit, u_ratio_limit=u_ratio_limit, n_increments=N_QUARTER,
        sigma_v0=SIGMA_V0)


CSRS = (0.08, 0.12, 0.2)


def test_fewer_cycles_to_liquefaction_at_a_larger_cyclic_stress_ratio():
    cycles = [cyclic(csr).cycles_to_failure for csr in CSRS]
    for csr in CSRS:
        assert "pore pressure ratio" in cyclic(csr).stopped
    assert all(n is not None for n in cycles)
    assert cycles == sorted(cycles, reverse=True) and len(set(cycles)) == len(cycles)
    assert 1 < cycles[-1] and cycles[0] < 60


@pytest.mark.parametrize("csr", CSRS)
def test_the_pore_pressure_rises_cycle_by_cycle_at_constant_volume(csr):
    result = cyclic(csr)
    # Constant volume: the void ratio keeps its start, and the vertical strain stays zero.
    np.testing.assert_allclose(result.state[:, 18], E0, rtol=1e-12)
    assert np.all(result.strain[:, 0] == 0.0)
    u_ratio = 1.0 - result.stress[:, 0] / SIGMA_V0
    ends = u_ratio[::ROWS_PER_CYCLE]
    assert np.all(np.diff(ends) > 0.0)
    assert u_ratio.max() >= 0.95
    # The shear stress keeps its amplitude: stress control.
    assert np.abs(result.stress[:, 3]).max() == pytest.approx(csr * SIGMA_V0, rel=1e-6)


def _loading_quarters(result):
    """sigma'_v over each quarter cycle in which |tau| grows from zero to its peak."""
    sigma_v = result.stress[:, 0]
    starts = range(0, len(result) - N_QUARTER, 2 * N_QUARTER)
    return [sigma_v[k:k + N_QUARTER + 1] for k in starts]


def test_butterfly_stress_paths_in_the_late_cycles():
    # Run on past the pore pressure ratio of 0.95, until the element can no longer carry
    # the cyclic stress. Early on sigma'_v falls while |tau| grows (contraction). Late, in
    # each loading quarter it falls to a minimum (contraction after the reversal, which the
    # fabric built by the dilation before it enlarges) and climbs again as |tau| reaches its
    # peak (dilation beyond the phase transformation line): loops on both sides of the tau
    # axis, the butterfly.
    result = cyclic(0.12, u_ratio_limit=None, strain_limit=0.1, n_cycles=12)
    assert result.cycles_to_failure >= cyclic(0.12).cycles_to_failure
    quarters = _loading_quarters(result)
    assert int(np.argmin(quarters[0])) == N_QUARTER  # lowest at the peak: no climb
    climbs = []
    for v in quarters[-2:]:
        i = int(np.argmin(v))
        assert 0 < i < N_QUARTER
        climbs.append(v[-1] / v[i])
    assert climbs[0] > 1.05 and climbs[1] > 2.0  # and the more, the lower sigma'_v
    assert min(v.min() for v in quarters[-2:]) < 0.2 * SIGMA_V0
    # The shear strain grows by cycles: the double amplitude of the cycle before the last
    # (the last full one) is several times that of the first.
    gamma = result.strain[:, 3]
    first = np.ptp(gamma[:ROWS_PER_CYCLE + 1])
    late = np.ptp(gamma[(result.cycles_to_failure - 2) * ROWS_PER_CYCLE:
                        (result.cycles_to_failure - 1) * ROWS_PER_CYCLE + 1])
    assert late > 5.0 * first
