r"""
Cyclic liquefaction of Toyoura sand in simple shear
===================================================

Undrained (constant-volume) cyclic simple shear under stress control with the compiled twin
of :class:`soilstep.models.DafaliasManzari` (:class:`soilstep.compiled.DafaliasManzari`),
with the paper's Toyoura sand constants: a medium-dense specimen, e0 = 0.85
(:math:`\psi \approx -0.065`) under a vertical effective stress of 100 kPa, sheared by
:math:`\tau = \pm\mathrm{CSR}\cdot\sigma'_{v0}` until the excess pore pressure ratio
:math:`r_u = 1 - \sigma'_v/\sigma'_{v0}` reaches 0.95
(:func:`~soilstep.element_tests.cyclic_simple_shear_stress`).

Each cycle the sand contracts a little: at constant volume the vertical effective stress falls
cycle by cycle. Once the stress path reaches the phase transformation line, the sand dilates
while the shear stress grows, and contracts the more after each reversal, since the fabric
tensor z, built up while it dilated, enlarges the dilatancy of the contraction that follows:
the stress path takes the butterfly shape and the shear strain grows quickly. The larger the
cyclic stress ratio, the fewer cycles to liquefaction.
"""

import matplotlib.pyplot as plt
import numpy as np

from soilstep import compiled, element_tests

E0, SIGMA_V0, N_QUARTER = 0.85, 100.0, 25


def run(csr, n_cycles=60, strain_limit=0.06, u_ratio_limit=0.95):
    sand = compiled.DafaliasManzari(e0=E0)
    return element_tests.cyclic_simple_shear_stress(
        sand, csr=csr, n_cycles=n_cycles, drained=False, strain_limit=strain_limit,
        u_ratio_limit=u_ratio_limit, n_increments=N_QUARTER, sigma_v0=SIGMA_V0)


csrs = [0.06, 0.08, 0.10, 0.12, 0.15, 0.20]
runs = {csr: run(csr) for csr in csrs}

# %%
# The number of cycles to r_u = 0.95 for each cyclic stress ratio (the cycle in which it
# is reached; a double-amplitude shear strain of 6 % would stop the test too).

print(f"{'CSR':>5} {'cycles':>7} {'r_u max':>8} {'gamma max [%]':>14}")
for csr, result in runs.items():
    u_ratio = 1.0 - result.stress[:, 0] / SIGMA_V0
    print(f"{csr:5.2f} {result.cycles_to_failure:7d} {u_ratio.max():8.3f} "
          f"{100 * np.abs(result.strain[:, 3]).max():14.2f}")

# %%
# One test run on past r_u = 0.95 until the element can no longer carry the cyclic stress
# (CSR 0.12): the stress path, the stress-strain loops and the pore pressure ratio cycle by
# cycle, and the CSR–N curve of all of them.

late = run(0.12, strain_limit=0.1, u_ratio_limit=None, n_cycles=12)
sigma_v, tau, gamma = late.stress[:, 0], late.stress[:, 3], late.strain[:, 3]
fig, axes = plt.subplots(2, 2, figsize=(11, 8), layout="constrained")
ax_path, ax_loops, ax_ru, ax_curve = axes.ravel()
ax_path.plot(sigma_v, tau, lw=0.9)
ax_path.set(xlabel="σ'v [kPa]", ylabel="τ [kPa]", title="stress path (CSR 0.12)",
            xlim=(0.0, 1.05 * SIGMA_V0))
ax_loops.plot(100 * gamma, tau, lw=0.9)
ax_loops.set(xlabel="γ [%]", ylabel="τ [kPa]", title="stress–strain loops (CSR 0.12)")
cycle = np.arange(len(late)) / (4 * N_QUARTER)
ax_ru.plot(cycle, 1.0 - sigma_v / SIGMA_V0, lw=0.9)
ax_ru.axhline(0.95, color="k", ls="--", lw=0.8, label="r_u = 0.95")
ax_ru.set(xlabel="cycles", ylabel="r_u", title="excess pore pressure ratio (CSR 0.12)")
ax_ru.legend()
ax_curve.semilogx([runs[c].cycles_to_failure for c in csrs], csrs, "o-")
ax_curve.set(xlabel="cycles to r_u = 0.95", ylabel="CSR = τ/σ'v0",
             title=f"cyclic resistance, e0 = {E0}, σ'v0 = {SIGMA_V0:.0f} kPa")
ax_curve.grid(True, which="both", lw=0.3)
plt.show()
