r"""
Mandel's problem: the pore pressure that rises before it falls
===============================================================

A long block of soil, :math:`2a` wide, is squeezed in plane strain between rigid, smooth,
impermeable plates by a force applied at once; its sides are free and drain. At once the water
takes a uniform pressure :math:`p_0`. The sides then drain and soften, the load moves towards
the still undrained core, and the pore pressure at the centre first *rises* above
:math:`p_0` before it dissipates: the Mandel–Cryer effect, which no uncoupled (Terzaghi-type)
analysis can show. Mandel's closed form (1953, as written by Abousleiman et al., 1996)
gives it for incompressible grains and water (:math:`B = 1`, :math:`\nu_u = 1/2`); with
:math:`\nu = 0.2` the centre's pressure peaks at about 1.1 :math:`p_0`.

A quarter of the block (:math:`a = b = 1` m) is meshed with 16 by 4 mixed quadrilaterals
(quadratic displacements, linear pore pressures), graded towards the drained side; the top
plate's vertical displacements are tied into one (:meth:`soilstep.fe.Solid.tie`), so it stays
rigid and carries the force as a whole.
"""

import matplotlib.pyplot as plt
import numpy as np

from soilstep import fe, models
from soilstep.fe import consolidation_solutions as solutions
from soilstep.fe.consolidation_problems import MandelBlock

E, nu, force = 1.0e4, 0.2, 200.0  # kPa, -, kN/m
G = E / (2 * (1 + nu))
block = MandelBlock(models.LinearElastic(K=E / (3 * (1 - 2 * nu)), G=G), a=1.0, b=1.0,
                    force=force)
fe.advance(block.body, [1.0])  # the force, undrained
p0 = solutions.mandel_initial_pore_pressure(force, block.a)
print(f"at once: centre {block.centre_pressure():.3f} kPa, closed form {p0:.3f} kPa")

curve = [(0.0, block.centre_pressure(), block.settlement())]
fe.consolidate(block.body, fe.time_steps(block.time(2.0), block.time(1e-4), 1.05),
               on_step=lambda body, step: curve.append(
                   (block.tau(), block.centre_pressure(), block.settlement())))
tau, p, settlement = np.array(curve).T

# %%
# The centre's pore pressure against the closed form, and its peak:
exact = solutions.mandel_pore_pressure(0.0, tau[1:], a=block.a, force=force, nu=nu)
print(f"largest difference {np.abs(p[1:] - exact).max() / p0:.2%} of p0; peak "
      f"{p.max() / p0:.3f} p0 at c t / a² = {tau[p.argmax()]:.3f}")

taus = np.logspace(-4, np.log10(2.0), 300)
settled = dict(a=block.a, b=block.b, force=force, G=G, nu=nu)
fig, (left, right) = plt.subplots(1, 2, figsize=(9, 3.8), layout="constrained")
left.semilogx(taus, solutions.mandel_pore_pressure(0.0, taus, a=block.a, force=force, nu=nu)
              / p0, "k-", lw=1, label="Mandel's closed form")
left.semilogx(tau[1:], p[1:] / p0, ".", ms=4, label="soilstep with scikit-fem")
left.axhline(1.0, color="0.6", lw=0.8, ls=":")
left.set(xlabel="time $c t / a^2$", ylabel="pore pressure at the centre $p/p_0$")
left.legend(loc="lower left")
right.semilogx(taus, 1e3 * solutions.mandel_settlement(taus, **settled), "k-", lw=1,
               label="closed form")
right.semilogx(tau[1:], 1e3 * settlement[1:], ".", ms=4, label="soilstep with scikit-fem")
right.set(xlabel="time $c t / a^2$", ylabel="plate settlement [mm]")
right.legend(loc="upper left")
plt.show()
