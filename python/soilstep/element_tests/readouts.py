"""Lab readouts of an element test's record: excess pore pressure, secant shear modulus, and
the compression and swelling indices of an oedometer test.

The excess pore pressure Δu of an undrained (constant-volume) test is the change of the total
mean stress minus the change of p′, with the total stresses on the path a laboratory applies:

- triaxial: the cell pressure is constant, so the total radial stress stays and the total
  axial stress changes by Δq; the total mean stress changes by Δq/3 and
  Δu = Δq/3 − Δp′ = −Δσ′r (σ′r the mean of σ′22 and σ′33);
- simple shear: the total vertical stress is constant (the load a truly undrained specimen
  would carry), so Δu = −Δσ′v, the change a constant-volume device reads as pore pressure.

Δu is counted from the start of the shear stage (the rows before it, a drained
consolidation, hold 0). The pore pressure ratio is Δu/σ′3c, with σ′3c the effective cell
pressure (σ′r) at the start of shear in a triaxial test and the vertical effective stress
σ′vc there in simple shear.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

__all__ = ["CompressionIndices", "compression_indices", "excess_pore_pressure",
           "consolidation_level", "triaxial_shear_strain", "secant_shear_modulus",
           "NC_SLOPE_SHARE"]


def consolidation_level(stress: np.ndarray, test: str | None, start: int) -> float | None:
    """σ′3c: the radial effective stress (triaxial) or the vertical one (simple shear) at the
    row ``start`` where shearing begins; None for another test."""
    if test == "triaxial":
        return float(stress[start, 1:3].mean())
    if test == "simple shear":
        return float(stress[start, 0])
    return None


def excess_pore_pressure(stress: np.ndarray, test: str | None, start: int) -> np.ndarray | None:
    """Δu of an undrained test's rows (0 before ``start``), under the total stress path of the
    test (see the module's description); None for a test with no such path."""
    if test == "triaxial":
        level = stress[:, 1:3].mean(axis=1)
    elif test == "simple shear":
        level = stress[:, 0]
    else:
        return None
    du = level[start] - level
    du[:start] = 0.0
    return du


def triaxial_shear_strain(strain: np.ndarray, start: int) -> np.ndarray:
    """ε_s = 2/3·(εa − εr) accrued since the row ``start`` (0 before it), signed: negative in
    extension. εr is the mean of ε22 and ε33."""
    measure = 2.0 / 3.0 * (strain[:, 0] - strain[:, 1:3].mean(axis=1))
    eps_s = measure - measure[start]
    eps_s[:start] = 0.0
    return eps_s


def secant_shear_modulus(tau: np.ndarray, gamma: np.ndarray, start: int,
                         G0: float) -> np.ndarray:
    """Δτ/Δγ from the row ``start``: the secant shear modulus. ``tau`` and ``gamma`` are a
    shear stress and the engineering shear strain it works on (q/3 and ε_s in a triaxial
    test, so that G_sec = Δq/(3·Δε_s)). Where no shear strain has accrued yet (the start and
    the rows before it) the secant has no value of its own and G0, its small-strain limit,
    stands in."""
    d_gamma = gamma - gamma[start]
    d_tau = tau - tau[start]
    G = np.full(tau.shape, float(G0))
    moved = np.arange(tau.size) > start
    moved &= d_gamma != 0.0
    G[moved] = d_tau[moved] / d_gamma[moved]
    return G


# The normally consolidated part of a loading branch: the rows at its end whose slope
# -de/dlog10(sigma'v) is at least this share of the slope of its last increment. The slope
# of a normal compression line changes slowly (by the specific volume, in a model linear in
# ln v - ln p'); at the preconsolidation stress it falls to the recompression slope, several
# times smaller.
NC_SLOPE_SHARE = 0.8


@dataclass(frozen=True)
class CompressionIndices:
    """Slopes of an oedometer test in e–log10 σ′v, as read from its branches.

    ``Cc`` (compression index) is −Δe/Δlog10 σ′v over the normally consolidated part of the
    loading branch: the increments at the end of the branch that reaches the largest σ′v, back
    to the first whose slope is below ``NC_SLOPE_SHARE`` (80 %) of the slope of the branch's
    last increment; the secant between the first and the last row of that part. ``Cs`` (swelling
    index) is the secant over the whole first unloading branch, from its largest to its
    smallest σ′v (σ′v > 0). None where the test has no such branch. ``Cc_rows`` and
    ``Cs_rows`` are the rows (first, last) of each secant, ``Cc_range`` and ``Cs_range`` their
    σ′v. With strains in place of void ratios
    (no e0) the same slopes of εa are the compression and swelling ratios: ``strain_based``
    says which.
    """

    Cc: float | None
    Cs: float | None
    Cc_range: tuple[float, float] | None
    Cs_range: tuple[float, float] | None
    Cc_rows: tuple[int, int] | None = None
    Cs_rows: tuple[int, int] | None = None
    strain_based: bool = False


def _runs(values: np.ndarray) -> list[np.ndarray]:
    """Index arrays of the monotonic runs of ``values``; each run starts at the last row of
    the one before (the turning point belongs to both)."""
    n = values.size
    runs, start, direction = [], 0, 0
    for i in range(1, n):
        step = np.sign(values[i] - values[i - 1])
        if step == 0:
            continue
        if direction == 0:
            direction = step
        elif step != direction:
            runs.append(np.arange(start, i))
            start, direction = i - 1, step
    runs.append(np.arange(start, n))
    return [r for r in runs if r.size >= 2]


def _secant(sigma: np.ndarray, e: np.ndarray, a: int, b: int) -> float:
    return float(-(e[b] - e[a]) / (math.log10(sigma[b]) - math.log10(sigma[a])))


def compression_indices(sigma_v: np.ndarray, e: np.ndarray,
                        strain_based: bool = False) -> CompressionIndices:
    """Cc and Cs of an oedometer test from its vertical effective stresses and void ratios (or
    axial strains with the sign of a void ratio change: −εa); see :class:`CompressionIndices`
    for the points read."""
    sigma_v = np.asarray(sigma_v, dtype=float)
    e = np.asarray(e, dtype=float)
    runs = [r[sigma_v[r] > 0.0] for r in _runs(sigma_v)]
    runs = [r for r in runs if r.size >= 2]
    loading = [r for r in runs if sigma_v[r[-1]] > sigma_v[r[0]]]
    unloading = [r for r in runs if sigma_v[r[-1]] < sigma_v[r[0]]]
    Cc = Cs = None
    Cc_range = Cs_range = Cc_rows = Cs_rows = None
    if loading:
        branch = max(loading, key=lambda r: sigma_v[r[-1]])
        s, v = sigma_v[branch], e[branch]
        slopes = -np.diff(v) / np.diff(np.log10(s))
        first = len(slopes) - 1
        while first > 0 and slopes[first - 1] >= NC_SLOPE_SHARE * slopes[-1]:
            first -= 1
        Cc = _secant(s, v, first, len(s) - 1)
        Cc_range = (float(s[first]), float(s[-1]))
        Cc_rows = (int(branch[first]), int(branch[-1]))
    if unloading:
        branch = unloading[0]
        Cs = _secant(sigma_v, e, branch[0], branch[-1])
        Cs_range = (float(sigma_v[branch[0]]), float(sigma_v[branch[-1]]))
        Cs_rows = (int(branch[0]), int(branch[-1]))
    return CompressionIndices(Cc, Cs, Cc_range, Cs_range, Cc_rows, Cs_rows, strain_based)
