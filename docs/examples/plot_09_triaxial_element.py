r"""
One element in a drained triaxial test
======================================

A single hexahedral element of compiled Modified Cam Clay in a drained triaxial test: the cell
pressure acts on two faces, symmetry holds on the three faces through the origin and the
fourth face is moved (:class:`soilstep.fe.problems.TriaxialElement`). Every integration point
takes the same strain, so the element must give what :func:`soilstep.element_tests.triaxial`
gives for the same increments.

Both integrate each increment along a straight strain path here. The element test can also
split increments to follow the stress path more closely (its ``path_rtol``, on by default);
the element does not, so the comparison switches that off.
"""

import matplotlib.pyplot as plt
import numpy as np

from soilstep import compiled, element_tests, fe
from soilstep.fe.problems import TriaxialElement

clay = dict(M=1.2, lambda_=0.077 / 1.788, kappa=0.0066 / 1.788, nu=0.3, p_c=200.0, e0=0.788)
p0, strain, n = 200.0, 0.15, 60

element = TriaxialElement(compiled.ModifiedCamClay(**clay), p0=p0)
readings = []
history = fe.advance(element.body, np.arange(1, n + 1) * (strain / n), tol=1e-12,
                     on_step=lambda body, step: readings.append(element.readings()))
fe_result = {k: np.array([r[k] for r in readings]) for k in readings[0]}

test = element_tests.triaxial(compiled.ModifiedCamClay(**clay), drained=True,
                              axial_strain=strain, n_increments=n, p0=p0, path_rtol=None,
                              rtol=1e-12)

# %%
for name in ("q", "p_prime", "eps_v"):
    expected = getattr(test, name)[1:]
    error = np.abs(fe_result[name] - expected).max() / np.abs(expected).max()
    print(f"{name}: largest difference {error:.1e} of its largest value")

# %%
fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(9, 3.6), layout="constrained")
ax1.plot(100 * test.eps_a, test.q, "k-", lw=1, label="element test")
ax1.plot(100 * fe_result["eps_a"][::3], fe_result["q"][::3], "o", ms=4, mfc="none",
         label="one element")
ax1.set(xlabel="axial strain [%]", ylabel="q [kPa]")
ax1.legend()
ax2.plot(100 * test.eps_a, 100 * test.eps_v, "k-", lw=1)
ax2.plot(100 * fe_result["eps_a"][::3], 100 * fe_result["eps_v"][::3], "o", ms=4, mfc="none")
ax2.set(xlabel="axial strain [%]", ylabel="volumetric strain [%]")
plt.show()
