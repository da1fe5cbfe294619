r"""
Smooth rigid strip footing on undrained clay
============================================

A smooth rigid strip footing of width :math:`B = 2` pressed into weightless undrained clay,
von Mises with :math:`c_u = \sigma_y/\sqrt 3` (plane strain), until the bearing pressure stops
rising. Prandtl's solution gives the plateau: :math:`q_u = (2 + \pi)\,c_u`.

The mesh is half the problem (symmetry at the footing's centre line), 6 by 5 in units of the
half-width, with 20 by 12 eight-node quadrilaterals graded towards the footing's edge and
reduced integration. The footing pushes the soil down and leaves it free to move sideways
(smooth); the load factor is the settlement and the pressure is read from the reactions. The
compiled von Mises model runs at its own settings (modified Euler, ``STOL = 1e-4``): each
point holds its substep sizes over a step's Newton iterations, so that its stress is a smooth
function of its strain and the iterations converge quadratically to 1e-6 of the force level.
"""

import math

import matplotlib.pyplot as plt
import numpy as np

from soilstep import compiled, fe
from soilstep.fe.problems import StripFooting

E, nu, c_u = 1000.0, 0.3, 1.0
soil = compiled.VonMises(K=E / (3 * (1 - 2 * nu)), G=E / (2 * (1 + nu)), q_y=math.sqrt(3) * c_u)

footing = StripFooting(soil, half_width=1.0, width=6.0, depth=5.0)
settlements, pressures, steps, displacements = [0.0], [0.0], [], [footing.body.u]


def record(body, step):
    settlements.append(body.load_factor)
    pressures.append(footing.bearing_pressure())
    steps.append(step)
    displacements.append(body.u)


history = fe.advance(footing.body, np.linspace(0.002, 0.05, 25), on_step=record)

# %%
material = sum(s.material_time for s in steps)
total = sum(s.total_time for s in steps)
print(f"{footing.body.basis.nelems} elements, {footing.body.points.n_points} points")
print(f"plateau q/c_u = {pressures[-1] / c_u:.3f}; Prandtl 2 + pi = {2 + math.pi:.3f} "
      f"({pressures[-1] / footing.prandtl(c_u) - 1:+.2%})")
print(f"material update: {material / total:.0%} of {total:.1f} s")

# %%
# Newton's iterations of a step on the way to collapse:
for k, residual in enumerate(steps[len(steps) // 3].residuals):
    print(f"iteration {k}: {residual:.2e}")

# %%
fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(10, 3.8), layout="constrained")
ax1.plot(np.array(settlements) / 2.0, np.array(pressures) / c_u, "o-", ms=3,
         label="soilstep with scikit-fem")
ax1.axhline(2 + math.pi, color="k", lw=1, ls="--", label=r"Prandtl $(2+\pi)\,c_u$")
ax1.set(xlabel="settlement / B", ylabel=r"$q / c_u$", ylim=(0, 6), xlim=(0, None))
ax1.legend(loc="lower right")
# The mechanism: how the soil moved in the last step, at the corners of the elements, and
# where it is yielding (q at the yield stress).
mesh, body = footing.mesh, footing.body
du = displacements[-1] - displacements[-2]
dofs = body.basis.nodal_dofs  # (2, nodes): the x and y degrees of freedom of each corner
x = body.quadrature_points()
s = body.points.stress
q = np.sqrt(0.5 * ((s[:, 0] - s[:, 1]) ** 2 + (s[:, 1] - s[:, 2]) ** 2
                   + (s[:, 2] - s[:, 0]) ** 2 + 6 * (s[:, 3:] ** 2).sum(axis=1)))
yielding = q > 0.999 * math.sqrt(3) * c_u
ax2.scatter(x[0, yielding], x[1, yielding], s=4, color="tab:orange", label="yielding")
ax2.quiver(mesh.p[0], mesh.p[1], du[dofs[0]], du[dofs[1]], color="k", width=0.003,
           scale=None)
ax2.plot([0, 1], [0, 0], "r-", lw=4, label="footing")
ax2.set(xlabel="x / (B/2)", ylabel="y / (B/2)", aspect="equal", xlim=(0, 4), ylim=(-2.5, 0.3),
        title="last step's displacement")
ax2.legend(loc="lower right")
plt.show()
