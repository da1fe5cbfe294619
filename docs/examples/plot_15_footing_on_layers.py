r"""
A footing on a clay layer over sand: from the ground's weight to consolidation
===============================================================================

The analysis a geotechnical engineer runs first with a calibrated clay: a strip footing,
2 m wide, on 6 m of lightly overconsolidated clay over dense sand, the water table 1 m below
the ground. The ground starts geostatic, from its own weight: the vertical effective stress
is the weight above less the hydrostatic pore pressure, the horizontal one
:math:`K_0 = (1 - \sin\varphi')\,\mathrm{OCR}^{\sin\varphi'}` times it, and the clay's
preconsolidation pressure follows from an OCR that falls with depth (a crust near the
surface). The start is checked for equilibrium before anything moves. Then two phases:

1. the footing is loaded quickly, *undrained*, to a net 50 kPa;
2. the clay *consolidates*: its excess pore pressures drain to the ground surface and into
   the free-draining sand, and the footing settles further.

The clay is the compiled Modified Cam Clay on a saturated body (quadratic displacements,
linear pore pressures), the sand a compiled Drucker–Prager that drains freely. Every step is
written for ParaView (a PVD index of VTU files) and the footing's settlement is recorded.
"""

import os
import tempfile

import matplotlib.pyplot as plt
import numpy as np

from soilstep import compiled, fe

clay = compiled.ModifiedCamClay(M=1.2, lambda_=0.2, kappa=0.04, nu=0.3, p_c=100.0)
sand = compiled.DruckerPrager(K=40000.0, G=20000.0, M=1.4, k=0.0)
phi = fe.ground.friction_angle(clay.M)                           # 30 degrees from M
ocr = lambda x: 1.0 + 40.0 / (8.0 * np.maximum(-x[1], 0.1))      # noqa: E731

# Elements thin near the drained surface, where the pore pressures change fastest; the clay's
# base at -6 m is a grid line.
depths = np.concatenate([np.linspace(-12.0, -6.0, 4)[:-1],
                         fe.meshes.graded(0.0, -6.0, 10, 1.2)[::-1]])
mesh = fe.meshes.rectangle(fe.meshes.graded(0.0, 12.0, 12, 1.15), depths)
body = fe.SaturatedSolid(mesh, {
    "clay": fe.Material(clay, elements=lambda c: c[1] > -6.0, unit_weight=17.0,
                        saturated_unit_weight=18.0, permeability=1e-9,
                        stress=fe.ground.Geostatic(phi=phi, OCR=ocr),
                        state=fe.ground.CamClayOCR(ocr)),
    "sand": fe.Material(sand, unit_weight=19.0, saturated_unit_weight=20.0, drained=True,
                        stress=fe.ground.Geostatic(phi=35.0)),
}, phreatic_level=-1.0)
body.prescribe(body.dofs(lambda x: (x[0] < 1e-9) | (x[0] > 12.0 - 1e-9), component=0), 0.0)
body.prescribe(body.dofs(lambda x: x[1] < -12.0 + 1e-9), 0.0)
body.drain(lambda x: x[1] > -1e-9)
print(body.check_start())

# %%
# The phases, with a writer and a history as the steps' callbacks:
under = lambda x: (x[1] > -1e-9) & (x[0] < 1.0 + 1e-9)          # noqa: E731
footing = body.dofs(under, component=1)
folder = tempfile.mkdtemp(prefix="soilstep-footing-")
writer = fe.output.Writer(body, os.path.join(folder, "footing.pvd"))
history = fe.results.History(body, {"settlement": ("u", (0.0, 0.0), 1)})
pressures = [0.0]


def bearing(body, step):
    """The net pressure on the footing: it grows while loading and then stays."""
    pressures.append(50.0 * body.load_factor if body.time == 0.0 else 50.0)


snapshots = {}
day = 86400.0




def snapshot(body, step):
    for t in (1 * day, 10 * day, 100 * day):
        if t not in snapshots and body.time >= t:
            snapshots[t] = body.nodal_pore_pressure.copy()

stages = fe.Construction(body)
stages.run([
    fe.Phase("footing", drainage="undrained", steps=5,
             loads={"footing": body.traction(under, lambda x, n: -50.0 * n)}),
    fe.Phase("consolidation", drainage="consolidation", time=3000 * day, steps=30),
], on_step=[writer, history, bearing, snapshot], progress=False)
writer.close()

for name, result in stages.results.items():
    print(f"{name}: settlement {-result.end.u[footing].mean() * 1000:.1f} mm, largest excess "
          f"pore pressure {result.end.nodal_pore_pressure.max():.1f} kPa")
print("written:", ", ".join(sorted(os.listdir(folder))[:4]), "...",
      f"({len(os.listdir(folder))} files)")

# %%
# The bearing pressure against the settlement, the settlement against time, and the excess
# pore pressures at three times:
settlement = -1000 * np.asarray(history["settlement"])
times = np.asarray(history.time)
loading = times == 0.0
fig = plt.figure(figsize=(10, 7), layout="constrained")
top, bottom = fig.subfigures(2, 1)
left, right = top.subplots(1, 2)
left.plot(settlement[loading], pressures[:loading.sum()], "o-", ms=3, label="undrained")
last = np.flatnonzero(loading)[-1]
left.plot(settlement[last:], [50.0] * (settlement.size - last), "-", color="C1",
          label="consolidating")
left.set(xlabel="settlement under the footing's centre [mm]", ylabel="net bearing pressure [kPa]",
         xlim=(0, None), ylim=(0, None))
left.legend(loc="lower right")
right.semilogx(times[~loading] / day, settlement[~loading], "-", color="C1")
right.axhline(settlement[last], color="C0", ls="--", lw=1, label="at the end of loading")
right.set(xlabel="time [days]", ylabel="settlement [mm]")
right.legend(loc="lower left")
right.invert_yaxis()
axes = bottom.subplots(1, 3, sharey=True)
levels = np.linspace(0.0, 50.0, 11)
for ax, (t, p) in zip(axes, sorted(snapshots.items())):
    filled = fe.plots.contour(body, p[:mesh.p.shape[1]], ax=ax, levels=levels, extend="both")
    ax.set(title=f"t = {t / day:g} d", xlim=(0, 8), ylim=(-8, 0), aspect="equal",
           xlabel="x [m]")
axes[0].set_ylabel("y [m]")
bottom.colorbar(filled, ax=axes, label="excess pore pressure [kPa]", shrink=0.8)
plt.show()
