r"""
A square footing in three dimensions
====================================

A smooth rigid square footing, :math:`B = 2` m wide, is pressed into a layer of undrained
clay, the compiled von Mises model with :math:`c_u = 1` kPa (:math:`q_y = \sqrt 3\,c_u`) and
:math:`E = 1000` kPa, :math:`\nu = 0.3`. A quarter of the footing and of the layer is meshed
(:class:`soilstep.fe.problems3d.SquareFooting`): twenty-node hexahedra, symmetry on the
planes :math:`x = 0` and :math:`y = 0`, rollers on the far sides and a fixed base; the load
factor is the footing's settlement.

The linear solves of a three-dimensional body are where a direct factorisation spends its
time: its fill grows much faster with the mesh than in plane strain. For a body of
displacements alone, soilstep's default solver (``solver="auto"``) turns to conjugate
gradients preconditioned by algebraic multigrid from 2,000 free unknowns on
(:doc:`/boundary-value`, *Linear solvers*). This mesh is coarse, so that the page builds
quickly (3,100 free unknowns: the default takes multigrid here too; it is asked for by name
all the same). The analysis is run with the direct solver too, and the two agree to the
Newton tolerance.
"""

import time

import matplotlib.pyplot as plt
import matplotlib.tri as mtri
import numpy as np

import soilstep
from soilstep import compiled, fe
from soilstep.fe.problems import StripFooting
from soilstep.fe.problems3d import SquareFooting

E, nu, c_u = 1000.0, 0.3, 1.0
K, G = E / (3 * (1 - 2 * nu)), E / (2 * (1 + nu))


def clay():
    model = compiled.VonMises(K=K, G=G, q_y=np.sqrt(3.0) * c_u)
    settings = model.settings
    settings.STOL = 1e-6  # as benchmarks/fe.py --only 3d measures the solvers
    model.settings = settings
    soilstep.set_scheme(model, "RKDP")
    return model


settlements = np.linspace(0.0025, 0.05, 12)
runs = {}
for solver in ("amg", "direct"):
    problem = SquareFooting(clay(), n_under=3, n_beside=4, n_depth=5)
    chosen = fe.linear.make_solver(solver, problem.body)
    curve = [(0.0, 0.0)]
    start = time.perf_counter()
    history = fe.advance(problem.body, settlements, solver=chosen,
                         on_step=lambda body, result: curve.append(
                             (problem.settlement(), problem.bearing_pressure())))
    runs[solver] = dict(problem=problem, solver=chosen, curve=np.array(curve),
                        history=history, wall=time.perf_counter() - start)

amg = runs["amg"]
body = amg["problem"].body
print(f"{body.n_dofs} unknowns ({body.free_dofs.size} free), {body.points.n_points} points")
for name, run in runs.items():
    steps = run["history"]
    print(f"{name:>6}: {len(steps)} steps, {sum(s.iterations for s in steps)} Newton "
          f"iterations, {run['wall']:.1f} s, of which linear solves "
          f"{sum(s.solve_time for s in steps):.1f} s; bearing pressure at the end "
          f"{run['curve'][-1, 1] / c_u:.3f} c_u")
difference = np.abs(amg["curve"][:, 1] - runs["direct"]["curve"][:, 1]).max()
print(f"largest difference of the bearing pressures: {difference:.1e} kPa")
print(f"multigrid: {amg['solver'].builds} hierarchies built, "
      f"{np.mean(amg['solver'].iterations):.0f} Krylov iterations per solve on average")

# %%
# The bearing pressure against the settlement, and the Krylov iterations of each solve: they
# grow as the soil yields under the footing and its tangent softens. The multigrid hierarchy
# is built on the first stiffness and kept, its finest level taking each new tangent; it is
# built again where the iterations have grown by half.

fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4), constrained_layout=True)
left.plot(runs["direct"]["curve"][:, 0], runs["direct"]["curve"][:, 1] / c_u, "-",
          color="0.6", lw=4, label="direct solver")
left.plot(amg["curve"][:, 0], amg["curve"][:, 1] / c_u, "o-", ms=4, color="C0",
          label="multigrid-preconditioned CG")
left.axhline(StripFooting.prandtl(c_u) / c_u, ls="--", color="C3",
             label=r"strip footing, Prandtl $(2+\pi)\,c_u$")
left.axhline(1.2 * StripFooting.prandtl(c_u) / c_u, ls=":", color="C2",
             label="with Skempton's shape factor 1.2")
left.set_xlabel("settlement (m)")
left.set_ylabel(r"bearing pressure / $c_u$")
left.legend(loc="lower right")
right.plot(np.arange(1, len(amg["solver"].iterations) + 1), amg["solver"].iterations, "o-",
           ms=3)
right.set_xlabel("linear solve (predictors and Newton corrections)")
right.set_ylabel("Krylov iterations")
right.set_ylim(bottom=0)

# %%
# The vertical displacement on the symmetry plane :math:`y = 0` at the end, and the points of
# the elements along that plane that are on the yield surface: the mechanism under the
# footing's edge.

problem = amg["problem"]
x = body.dof_locations
vertical = body.basis.split_indices()[2]
on_plane = vertical[np.abs(x[1, vertical]) < 1e-9]
triangles = mtri.Triangulation(x[0, on_plane], x[2, on_plane])
points = body.quadrature_points()
stress = body.points.stress
q = np.sqrt(0.5 * ((stress[:, 0] - stress[:, 1]) ** 2 + (stress[:, 1] - stress[:, 2]) ** 2
                   + (stress[:, 2] - stress[:, 0]) ** 2)
            + 3.0 * (stress[:, 3:] ** 2).sum(axis=1))
first_row = points[1] < np.unique(problem.mesh.p[1])[1]
plastic = first_row & (q > (1 - 1e-6) * np.sqrt(3.0) * c_u)

fig, ax = plt.subplots(figsize=(8, 4.2), constrained_layout=True)
filled = ax.tricontourf(triangles, -body.u[on_plane] * 1e3, levels=14, cmap="viridis")
fig.colorbar(filled, ax=ax, label="settlement (mm)")
ax.plot(points[0, plastic], points[2, plastic], "w.", ms=3, label="plastic points")
ax.plot([0, problem.half_width], [0, 0], "r-", lw=4, label="footing")
ax.set_xlabel("x (m)")
ax.set_ylabel("z (m)")
ax.set_aspect("equal")
ax.legend(loc="lower right")
plt.show()
