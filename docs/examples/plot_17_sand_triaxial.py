r"""
Loose and dense Toyoura sand in triaxial compression
====================================================

One set of parameters of :class:`soilstep.models.DafaliasManzari` (Dafalias and Manzari,
2004, with their Toyoura sand constants) for sand at any density and pressure: undrained
and drained triaxial compression of loose and dense specimens at several confining
pressures, as in the paper's figures, each to at least 30 % shear strain (dense sand drained
to 45 % axial strain: it approaches the critical state more slowly). The tests run the
compiled twin, :class:`soilstep.compiled.DafaliasManzari`: the same formulas, some twenty
times faster.

The state parameter :math:`\psi = e - e_c(p')`, with the critical state line
:math:`e_c = e_{c0} - \lambda_c (p'/p_{at})^\xi`, decides the response. Undrained, a loose
specimen (:math:`\psi > 0`) contracts: p′ falls, q passes a peak and drops to a small
fraction of it (static liquefaction), until the path meets the critical state line at the
p′ where :math:`e_c(p') = e_0`. A dense one (:math:`\psi < 0`) contracts only until its
stress ratio reaches the dilatancy surface, :math:`q/p' = M e^{n_d\psi}` (phase
transformation), and then dilates, p′ climbing to the same critical state line. Drained,
loose sand compacts and dense sand peaks at the bounding surface
:math:`q/p' = M e^{-n_b\psi}` and dilates; both end on the critical state line at
:math:`p' = 3\sigma'_3/(3 - M)`.
"""

import matplotlib.pyplot as plt
import numpy as np

from soilstep import compiled, element_tests

undrained = [(0.907, 1000.0), (0.907, 2000.0), (0.833, 1000.0), (0.735, 100.0),
             (0.735, 1000.0), (0.735, 2000.0)]
drained = [(0.917, 100.0, 0.32), (0.831, 100.0, 0.45), (0.886, 500.0, 0.32),
           (0.810, 500.0, 0.45)]


def run(e0, p0, is_drained, axial_strain=0.3):
    sand = compiled.DafaliasManzari(e0=e0)
    result = element_tests.triaxial(sand, drained=is_drained, axial_strain=axial_strain,
                                    n_increments=300, p0=p0)
    return sand, result


runs = {("undrained", e0, p0): run(e0, p0, False) for e0, p0 in undrained}
runs.update({("drained", e0, p0): run(e0, p0, True, strain) for e0, p0, strain in drained})

# %%
# Every test ends on the critical state: the shear strain, the state parameter and the
# stress ratio at the end (M = 1.25).

print(f"{'test':<10} {'e0':>6} {'p0 [kPa]':>9} {'eps_q':>6} {'p_end [kPa]':>12} "
      f"{'psi_end':>9} {'q/p_end':>8}")
for (kind, e0, p0), (sand, result) in runs.items():
    p, q, e = result.p_prime[-1], result.q[-1], result.state[-1, -1]
    print(f"{kind:<10} {e0:6.3f} {p0:9.0f} {result.eps_q[-1]:6.3f} {p:12.1f} "
          f"{sand.state_parameter(p, e):9.5f} {q / p:8.4f}")

# %%
# Stress paths, deviator stress and the e–log p′ plane, with the critical state line as the
# model declares it (``strength_lines()`` in the p′–q plane, ``critical_void_ratio`` in the
# e–p′ plane).

sand = next(iter(runs.values()))[0]
line = next(x for x in sand.strength_lines() if x.side == "compression")
fig, axes = plt.subplots(2, 3, figsize=(13, 7.5), layout="constrained")
for row, kind in enumerate(("undrained", "drained")):
    ax_path, ax_q, ax_e = axes[row]
    p_max = 0.0
    for (k, e0, p0), (_, result) in runs.items():
        if k != kind:
            continue
        label = f"e0 = {e0:.3f}, p'0 = {p0:.0f} kPa"
        (curve,) = ax_path.plot(result.p_prime, result.q, lw=1.2, label=label)
        ax_q.plot(100 * result.eps_a, result.q, lw=1.2, color=curve.get_color())
        ax_e.plot(result.p_prime, result.state[:, -1], lw=1.2, color=curve.get_color())
        p_max = max(p_max, result.p_prime.max())
    p_line = np.array([0.0, 1.05 * p_max])
    ax_path.plot(p_line, line.q(p_line), "k--", lw=0.9, label=f"{line.label}: q = {line.slope} p'")
    p_log = np.geomspace(10.0, 4000.0, 100)
    ax_e.plot(p_log, sand.critical_void_ratio(p_log), "k--", lw=0.9, label="critical state line")
    ax_path.set(xlabel="p' [kPa]", ylabel="q [kPa]", title=f"{kind}: stress paths")
    ax_q.set(xlabel="axial strain [%]", ylabel="q [kPa]", title=f"{kind}: deviator stress")
    ax_e.set(xscale="log", xlabel="p' [kPa]", ylabel="void ratio e", title=f"{kind}: e–log p'")
    ax_path.legend(fontsize=7)
    ax_e.legend(fontsize=7)
plt.show()
