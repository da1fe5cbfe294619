r"""
Thick-walled cylinder under internal pressure
=============================================

A thick-walled cylinder of perfectly plastic von Mises material, inner radius :math:`a = 1`,
outer radius :math:`b = 2`, in plane strain, expanded from inside until it cannot carry more
pressure: scikit-fem assembles, the compiled model's material points give the stresses and
the consistent tangent (:mod:`soilstep.fe`).

Two known answers. While the cylinder is elastic, Lamé's solution relates the inner pressure
to the inner radial displacement (plane strain):

.. math::

   u(a) = \frac{p\,a\,(1 + \nu)}{E}\,\frac{(1 - 2\nu) + b^2/a^2}{b^2/a^2 - 1}.

Once it is plastic throughout, the pressure reaches its limit
:math:`p_\mathrm{lim} = (2/\sqrt 3)\,\sigma_y \ln(b/a)`, with :math:`\sigma_y` the yield
stress in :math:`q`.

The mesh is a quarter of the ring, 10 eight-node quadrilaterals across and 8 around, with
reduced (2 by 2) integration; the inner face is moved outwards uniformly (the load factor is
its displacement) and the pressure is read from the reactions.
"""

import matplotlib.pyplot as plt
import numpy as np

from soilstep import compiled, fe
from soilstep.fe.problems import ThickCylinder

E, nu, sigma_y = 1000.0, 0.3, 1.0
soil = compiled.VonMises(K=E / (3 * (1 - 2 * nu)), G=E / (2 * (1 + nu)), q_y=sigma_y)
cylinder = ThickCylinder(soil, inner=1.0, outer=2.0, n_radial=10, n_angular=8)

displacements, pressures, steps = [0.0], [0.0], []


def record(body, step):
    displacements.append(body.load_factor)
    pressures.append(cylinder.pressure())
    steps.append(step)


history = fe.advance(cylinder.body, np.linspace(0.0005, 0.006, 12), on_step=record)

# %%
# The elastic step against Lamé, and the end against the limit pressure:
lame = cylinder.lame_pressure(displacements[1], E, nu)
limit = cylinder.limit_pressure(sigma_y)
print(f"first step: p = {pressures[1]:.5f}, Lamé {lame:.5f} ({pressures[1] / lame - 1:+.2%})")
print(f"last step:  p = {pressures[-1]:.5f}, limit {limit:.5f} ({pressures[-1] / limit - 1:+.2%})")

# %%
# Newton's iterations of the first plastic step: the out-of-balance force, relative to the
# force level, falls quadratically with the consistent tangent (each about the square of the
# one before).
first_plastic = next(s for s in steps if s.iterations >= 2)
for k, residual in enumerate(first_plastic.residuals):
    print(f"iteration {k}: {residual:.2e}")

# %%
fig, ax = plt.subplots(figsize=(5.5, 3.8), layout="constrained")
u = np.linspace(0.0, displacements[-1], 50)
ax.plot(u, [cylinder.lame_pressure(x, E, nu) for x in u], "k:", lw=1, label="Lamé (elastic)")
ax.axhline(limit, color="k", lw=1, ls="--", label=r"$p_\mathrm{lim}$")
ax.plot(displacements, pressures, "o-", ms=4, label="soilstep with scikit-fem")
ax.set(xlabel="inner radial displacement u(a)", ylabel="pressure p",
       ylim=(0, 1.2 * limit), xlim=(0, None))
ax.legend(loc="lower right")
plt.show()
