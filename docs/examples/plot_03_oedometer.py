r"""
Oedometer test with unloading
=============================

One-dimensional compression of Modified Cam Clay, loaded from 50 to 800 kPa, unloaded to
100 kPa and reloaded to 1600 kPa: :func:`soilstep.element_tests.oedometer` holds the lateral
strains at zero and finds the lateral stresses by Newton iteration.

On the normal compression line the stress ratio settles at a constant value, so
:math:`\ln v` against :math:`\ln\sigma'_v` has the slope :math:`-\lambda` of the compression
law. Unloading is elastic (the preconsolidation pressure stays put): :math:`\ln v` against
:math:`\ln p'` then has the slope :math:`-\kappa`, while the lateral stress falls more slowly
than the vertical one, so the slope against :math:`\ln\sigma'_v` is smaller. The void ratio follows
from the volumetric strain, :math:`e = (1 + e_0)\exp(-\varepsilon_v) - 1`.
"""

import matplotlib.pyplot as plt
import numpy as np

from soilstep import element_tests, models

lam, kap, e0 = 0.077 / 1.788, 0.0066 / 1.788, 0.788
clay = models.ModifiedCamClay(M=1.2, lambda_=lam, kappa=kap, nu=0.3, p_c=50.0, e0=e0)
result = element_tests.oedometer(clay, axial_stress=[800.0, 100.0, 1600.0], n_increments=40,
                                 p0=50.0)

sigma_v = result.stress[:, 0]
v = 1.0 + result.void_ratio
step = result.step

# %%
# Slopes of ln v at the end of loading, during unloading, and on the normal compression line
# again after reloading:
def slope(rows, stress=sigma_v):
    return -np.polyfit(np.log(stress[rows]), np.log(v[rows]), 1)[0]


loading = (step == 1) & (sigma_v > 400)
unloading = step == 2
virgin = (step == 3) & (sigma_v > 1000)
print(f"loading,   against ln sigma_v: {slope(loading):.5f}  (lambda = {lam:.5f})")
print(f"unloading, against ln p':      {slope(unloading, result.p_prime):.5f}  (kappa = {kap:.5f})")
print(f"unloading, against ln sigma_v: {slope(unloading):.5f}")
print(f"reloading, against ln sigma_v: {slope(virgin):.5f}  (lambda)")
print(f"K0 on the normal compression line: {result.stress[loading, 1][-1] / sigma_v[loading][-1]:.3f}")

# %%
# The lab's readouts of the same test: the compression index Cc, read over the normally
# consolidated end of the loading branch that reaches 1600 kPa, and the swelling index Cs
# over the unloading branch. On the normal compression line e falls by
# :math:`\ln 10\,\lambda v` per log cycle of :math:`\sigma'_v`.
indices = result.compression_indices()
low, high = indices.Cc_range
print(f"Cc = {indices.Cc:.4f} from {low:.0f} to {high:.0f} kPa "
      f"(ln 10 lambda v = {np.log(10) * lam * v[indices.Cc_rows[0]]:.4f} at {low:.0f} kPa)")
print(f"Cs = {indices.Cs:.4f} from {indices.Cs_range[0]:.0f} to {indices.Cs_range[1]:.0f} kPa")

# %%
fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(9, 3.8), layout="constrained")
ax1.semilogx(sigma_v, result.void_ratio, ".-", ms=3)
ax1.set(xlabel="vertical stress [kPa]", ylabel="void ratio e")
ax2.plot(result.p_prime, result.q, ".-", ms=3)
ax2.set(xlabel="p' [kPa]", ylabel="q [kPa]")
plt.show()
