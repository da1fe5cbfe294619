r"""
Undrained triaxial compression of Modified Cam Clay
===================================================

Undrained (constant-volume) triaxial compression of normally consolidated Modified Cam Clay,
integrated by the engine through :func:`soilstep.element_tests.triaxial`, against the closed
form of the effective stress path.

At constant volume the elastic volumetric strain cancels the plastic one, so with Butterfield's
law :math:`\kappa\,\mathrm dp'/p' = -(\lambda - \kappa)\,\mathrm dp'_c/p'_c`, that is
:math:`p'_c = p'_{c0}\,(p'_0/p')^{\kappa/(\lambda-\kappa)}`. On the yield surface
:math:`p'_c = p'(1 + \eta^2/M^2)` with :math:`\eta = q/p'`; for a normally consolidated start
(:math:`p'_{c0} = p'_0`) both give

.. math::

   \frac{p'}{p'_0} = \left(\frac{M^2}{M^2 + \eta^2}\right)^{\Lambda},
   \qquad \Lambda = \frac{\lambda - \kappa}{\lambda},

which ends at the critical state :math:`\eta = M`, :math:`p'_f = p'_0\,2^{-\Lambda}`.
"""

import matplotlib.pyplot as plt
import numpy as np

from soilstep import element_tests, models

M, lam, kap, nu, p0 = 1.2, 0.2, 0.04, 0.3, 200.0
clay = models.ModifiedCamClay(M=M, lambda_=lam, kappa=kap, nu=nu, p_c=p0)
result = element_tests.triaxial(clay, drained=False, axial_strain=0.10, n_increments=100, p0=p0)

# %%
# The closed form at the stress ratios the engine reached:
Lambda = (lam - kap) / lam
eta = result.q / result.p_prime
p_exact = p0 * (M**2 / (M**2 + eta**2)) ** Lambda
error = np.max(np.abs(result.p_prime / p_exact - 1.0))
print(f"largest relative error of p' along the path: {error:.1e}")
print(f"end: p' = {result.p_prime[-1]:.2f} kPa, critical state p'_f = {p0 * 2**-Lambda:.2f} kPa")

# %%
# The stress path and the stress-strain curve. The path heads for the critical state line
# q = M p' and ends on it.
eta_line = np.linspace(0.0, M * 0.9999, 200)
fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(9, 3.8), layout="constrained")
ax1.plot(p0 * (M**2 / (M**2 + eta_line**2)) ** Lambda,
         eta_line * p0 * (M**2 / (M**2 + eta_line**2)) ** Lambda, "k-", lw=1,
         label="closed form")
ax1.plot(result.p_prime[::4], result.q[::4], "o", ms=4, mfc="none", label="soilstep")
ax1.plot([0, p0], [0, M * p0], "k:", lw=1, label="CSL, q = Mp'")
ax1.set(xlabel="p' [kPa]", ylabel="q [kPa]", xlim=(0, 1.05 * p0), ylim=(0, None))
ax1.legend()
ax2.plot(100 * result.eps_a, result.q)
ax2.set(xlabel="axial strain [%]", ylabel="q [kPa]")
plt.show()
