r"""
Drained triaxial compression of Modified Cam Clay
=================================================

Drained triaxial compression (constant cell pressure) of normally consolidated Modified Cam
Clay with Butterfield's law, against the closed form of the strains along the stress path.

With constant cell pressure :math:`p'_0 = p'_{c0}` the stress path is
:math:`q = 3(p' - p'_0)`, so :math:`\eta = 3(p' - p'_0)/p'`. On the yield surface
:math:`p'_c = p'(1 + \eta^2/M^2)`, which gives the volumetric strain

.. math::

   \varepsilon_v = \lambda \ln\frac{p'}{p'_0} + (\lambda - \kappa)\ln\Bigl(1 + \frac{\eta^2}{M^2}\Bigr),

and the associated flow rule :math:`\mathrm d\varepsilon_q^p/\mathrm d\varepsilon_v^p =
2\eta/(M^2 - \eta^2)` integrates, by partial fractions, to a closed form of the deviatoric
strain (after Peric's solution for this law); the elastic part follows from
:math:`G = 3(1 - 2\nu)p'/(2(1 + \nu)\kappa)`. The axial strain is
:math:`\varepsilon_a = \varepsilon_q + \varepsilon_v/3`.
"""

import matplotlib.pyplot as plt
import numpy as np

from soilstep import element_tests, models

# Butterfield slopes from e-ln p' slopes 0.077 and 0.0066 with e0 = 0.788.
M, lam, kap, nu, e0, p0 = 1.2, 0.077 / 1.788, 0.0066 / 1.788, 0.3, 0.788, 200.0


def closed_form(p):
    """(eps_a, eps_v, q) at mean stress p on the drained path from p0 = p_c0."""
    q = 3.0 * (p - p0)
    eta = q / p
    eps_v = lam * np.log(p / p0) + (lam - kap) * np.log1p(eta**2 / M**2)
    path = (-np.log1p(-eta / M) / (3.0 - M) - np.log1p(eta / M) / (3.0 + M)
            - 6.0 / (M**2 - 9.0) * np.log1p(-eta / 3.0))
    hardening = np.log((M + eta) / (M - eta)) / M - 2.0 / M * np.arctan(eta / M)
    elastic = 2.0 * (1.0 + nu) * kap / (3.0 * (1.0 - 2.0 * nu)) * np.log(p / p0)
    eps_q = (lam - kap) * (path + hardening) + elastic
    return eps_q + eps_v / 3.0, eps_v, q


clay = models.ModifiedCamClay(M=M, lambda_=lam, kappa=kap, nu=nu, p_c=p0, e0=e0)
result = element_tests.triaxial(clay, drained=True, axial_strain=0.15, n_increments=100, p0=p0)

# %%
# The closed form gives the strains at a mean stress; at the axial strains of the test, the
# mean stress is found by bisection between p0 and the critical state p'_f = 3 p0 / (3 - M).


def closed_form_at(eps_a):
    lo, hi = np.full_like(eps_a, p0), np.full_like(eps_a, 3.0 * p0 / (3.0 - M) * (1 - 1e-14))
    for _ in range(100):
        mid = 0.5 * (lo + hi)
        above = closed_form(mid)[0] > eps_a
        lo, hi = np.where(above, lo, mid), np.where(above, mid, hi)
    p = 0.5 * (lo + hi)
    return (p,) + closed_form(p)[1:]


p, eps_v, q = closed_form_at(result.eps_a[1:])
for name, exact, computed in [("p'", p, result.p_prime[1:]), ("q", q, result.q[1:]),
                              ("eps_v", eps_v, result.eps_v[1:])]:
    print(f"largest relative difference in {name:5}: {np.max(np.abs(computed / exact - 1)):.1e}")

# %%
# The differences are of the order of the substep tolerance ``STOL`` (1e-4 by default); the
# test suite runs this path at ``STOL`` = 1e-6 and holds p', q and the volumetric strain to
# 1e-4 of the closed form.

# %%
# The closed form drawn as a curve up to near the critical state p'_f = 3 p0 / (3 - M).
p_line = np.linspace(p0, 3.0 * p0 / (3.0 - M) * 0.999, 300)
line_a, line_v, line_q = closed_form(p_line)
fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(9, 3.8), layout="constrained")
ax1.plot(100 * line_a, line_q, "k-", lw=1, label="closed form")
ax1.plot(100 * result.eps_a[::4], result.q[::4], "o", ms=4, mfc="none", label="soilstep")
ax1.set(xlabel="axial strain [%]", ylabel="q [kPa]", xlim=(0, 15))
ax1.legend()
ax2.plot(100 * line_a, 100 * line_v, "k-", lw=1)
ax2.plot(100 * result.eps_a[::4], 100 * result.eps_v[::4], "o", ms=4, mfc="none")
ax2.set(xlabel="axial strain [%]", ylabel="volumetric strain [%]", xlim=(0, 15))
plt.show()
