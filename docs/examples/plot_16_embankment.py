r"""
An embankment built in lifts on soft clay, consolidating between the lifts
==========================================================================

An embankment 3 m high is built on 8 m of soft, lightly overconsolidated clay in three lifts
of 1 m, each placed quickly (undrained) and followed by 60 days of consolidation. The clay
drains at the ground surface, into the embankment's free-draining fill, and into sand at its
base. Each lift raises the excess pore pressures in the clay; each pause lets part of them
go, so that the clay gains strength before the next lift: the staged construction of
embankments on soft ground.

Half the embankment is meshed (symmetry at its centre line): the crest is 6 m wide, the
slopes 1 in 2, stepped on the mesh's grid. The elements of the fill are sets that start
inactive and come in lift by lift: their weight comes on over the lift's steps. The clay is
the compiled Modified Cam Clay with a geostatic start (the water table at the surface) and
its preconsolidation pressure from an OCR of 1.3 below a crust near the surface; the fill is linear elastic, as what matters
here is its weight.
"""

import matplotlib.pyplot as plt
import numpy as np

from soilstep import compiled, fe, models

clay = compiled.ModifiedCamClay(M=1.0, lambda_=0.25, kappa=0.05, nu=0.3, p_c=50.0)
fill = models.LinearElastic(K=20000.0, G=10000.0)     # the fill's weight is what matters here
phi = fe.ground.friction_angle(clay.M)
ocr = lambda x: 1.3 + 10.0 / np.maximum(-x[1], 0.1)      # noqa: E731  a crust near the top

x = np.concatenate([np.linspace(0.0, 3.0, 4)[:-1], np.linspace(3.0, 9.0, 7)[:-1],
                    fe.meshes.graded(9.0, 25.0, 7, 1.3)])
y = np.concatenate([fe.meshes.graded(-8.0, 0.0, 8, 0.85), [1.0, 2.0, 3.0]])
mesh = fe.meshes.rectangle(x, y)
crest, slope = 3.0, 2.0                                 # half-width of the crest, run per rise


def lift(k):
    """The fill elements of lift k (1, 2, 3): between k - 1 and k m, inside the slope."""
    return lambda c: (c[1] > k - 1) & (c[1] < k) & (c[0] < crest + slope * (3.0 - c[1]))


lifts = {f"lift {k}": fe.Material(fill, elements=lift(k), unit_weight=20.0, drained=True,
                                  active=False) for k in (1, 2, 3)}
body = fe.SaturatedSolid(mesh, {
    "clay": fe.Material(clay, elements=lambda c: c[1] < 0.0, unit_weight=16.0,
                        saturated_unit_weight=16.0, permeability=1e-8,
                        stress=fe.ground.Geostatic(phi=phi, OCR=ocr),
                        state=fe.ground.CamClayOCR(ocr)),
    **lifts,
    "air": fe.Material(fill, elements=None, active=False),
}, phreatic_level=0.0)
body.prescribe(body.dofs(lambda x: (x[0] < 1e-9) | (x[0] > 25.0 - 1e-9), component=0), 0.0)
body.prescribe(body.dofs(lambda x: x[1] < -8.0 + 1e-9), 0.0)
body.drain(lambda x: np.abs(x[1]) < 1e-9)              # the ground surface
body.drain(lambda x: x[1] < -8.0 + 1e-9)               # sand at the base
print(body.check_start())

# %%
# Three lifts, each undrained, then 60 days of consolidation; then a long pause:
centre = (0.0, 0.0)
history = fe.results.History(body, {"settlement": ("u", centre, 1)})
day = 86400.0
phases = []
for k in (1, 2, 3):
    phases += [fe.Phase(f"lift {k}", drainage="undrained", steps=4, activate=[f"lift {k}"]),
               fe.Phase(f"pause {k}", drainage="consolidation", time=60 * day, steps=12)]
phases.append(fe.Phase("long term", drainage="consolidation", time=3000 * day, steps=20))
vertex = int(np.flatnonzero((mesh.p[0] == 0.0) & (mesh.p[1] == 0.0))[0])
under_centre = body.basis.nodal_dofs[1, vertex]          # the vertical displacement there
stages = fe.Construction(body)
stages.run(phases, on_step=history, progress=False)
for name, result in stages.results.items():
    print(f"{name:>9}: settlement {-1000 * result.end.u[under_centre]:6.1f} mm, "
          f"largest excess pore pressure {result.end.nodal_pore_pressure.max():5.1f} kPa")

# %%
# The settlement under the crest's centre against time, and the excess pore pressures in the
# clay at the end of each lift:
t = np.asarray(history.time) / day
s = -1000 * np.asarray(history["settlement"])
fig = plt.figure(figsize=(10, 6.5), layout="constrained")
top, bottom = fig.subfigures(2, 1, height_ratios=[1, 1.1])
ax = top.subplots()
ax.plot(t, s, "-")
ax.set(xlabel="time [days]", ylabel="settlement under the crest [mm]", xlim=(0, 400))
ax.invert_yaxis()
for k in (1, 2, 3):
    ax.axvline(60 * (k - 1), color="0.7", lw=0.8, ls=":")
axes = bottom.subplots(1, 3, sharey=True)
levels = np.linspace(0.0, 40.0, 9)
for ax, k in zip(axes, (1, 2, 3)):
    p = stages.results[f"lift {k}"].end.nodal_pore_pressure
    filled = fe.plots.contour(body, p[:mesh.p.shape[1]], ax=ax, levels=levels, extend="both")
    ax.set(title=f"after lift {k}", xlim=(0, 16), ylim=(-8, 0), aspect="equal", xlabel="x [m]")
axes[0].set_ylabel("y [m]")
bottom.colorbar(filled, ax=axes, label="excess pore pressure [kPa]", shrink=0.8)
plt.show()
