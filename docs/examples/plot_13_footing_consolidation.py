r"""
A strip footing on clay: undrained loading, then consolidation
==============================================================

A rigid strip footing, :math:`B = 2` m wide, is built quickly on overconsolidated clay: the
load comes on before the water can leave, so the clay first responds undrained, and the
excess pore pressures under the footing then drain to the ground surface while the footing
settles further. The clay is the compiled Modified Cam Clay at an isotropic
:math:`p'_0 = 100` kPa held by a surcharge of as much, with :math:`p'_c = 2 p'_0`, a shear
modulus of 1150 kPa and a hydraulic conductivity of :math:`10^{-8}` m/s; the footing carries a
net 60 kPa.

The body is a :class:`soilstep.fe.SaturatedSolid` (quadratic displacements and linear pore
pressures); the footing's vertical displacements are tied, so it stays rigid under its load,
and the ground surface drains. Three analyses run side by side: the coupled one (undrained
loading, then consolidation by :func:`soilstep.fe.consolidate`), and an undrained and a
drained analysis of the same load. Within the yield surface the clay's response does not
depend on the path, so consolidation must end at the drained settlement.
"""

import matplotlib.pyplot as plt
import numpy as np

import soilstep
from soilstep import compiled, fe
from soilstep.fe import plots
from soilstep.fe.problems import StripFooting

p0, load = 100.0, 60.0  # kPa


def clay():
    model = compiled.ModifiedCamClay(M=1.0, lambda_=0.2, kappa=0.04, G=1150.0, p_c=2 * p0)
    settings = model.settings
    settings.STOL = 1e-6
    model.settings = settings
    soilstep.set_scheme(model, "RKDP")
    return model


def footing(**options):
    return StripFooting(clay(), half_width=1.0, width=6.0, depth=5.0, n_under=6, n_beside=8,
                        n_depth=8, stress=[p0, p0, p0, 0, 0, 0], surcharge=p0, pressure=load,
                        saturated=True, **options)


coupled = footing(permeability=1e-8)
undrained, drained = footing(), footing()
loads = np.linspace(0.1, 1.0, 5)
fe.advance(coupled.body, loads)
fe.advance(undrained.body, loads)
fe.advance(drained.body, loads, drainage="drained")
largest = coupled.body.nodal_pore_pressure.max()

day = 86400.0
snapshots = {0.1 * day: None, 1 * day: None, 10 * day: None}
times = np.union1d(fe.time_steps(3000 * day, 0.001 * day, 1.2), list(snapshots))
curve = [(0.0, coupled.settlement())]


def record(body, step):
    curve.append((body.time, coupled.settlement()))
    if body.time in snapshots:
        # The excess pore pressures at the mesh's vertices, to draw later.
        snapshots[body.time] = fe.results.vertex_pore_pressures(body)


history = fe.consolidate(coupled.body, times, on_step=record)

# %%
# The immediate settlement is the undrained analysis's, the final one the drained analysis's:
print(f"immediate settlement {1e3 * curve[0][1]:.2f} mm (undrained analysis "
      f"{1e3 * undrained.settlement():.2f} mm)")
print(f"after {times[-1] / day:.0f} days {1e3 * coupled.settlement():.2f} mm (drained analysis "
      f"{1e3 * drained.settlement():.2f} mm, {coupled.settlement() / drained.settlement() - 1:+.2%})")
print(f"largest excess pore pressure {largest:.1f} kPa at once, "
      f"{np.abs(coupled.body.nodal_pore_pressure).max():.2e} kPa at the end; "
      f"{len(history)} time steps, {sum(s.iterations for s in history)} Newton corrections")

# %%
# Settlement against time, and the excess pore pressures at three times:
t, s = np.array(curve).T
fig = plt.figure(figsize=(10, 6.5), layout="constrained")
top, bottom = fig.subfigures(2, 1, height_ratios=[1, 1.1])
ax = top.subplots()
ax.semilogx(t[1:] / day, 1e3 * s[1:], "-", label="consolidating")
ax.axhline(1e3 * undrained.settlement(), color="C1", ls="--", lw=1, label="undrained analysis")
ax.axhline(1e3 * drained.settlement(), color="C2", ls="--", lw=1, label="drained analysis")
ax.set(xlabel="time [days]", ylabel="settlement of the footing [mm]")
ax.invert_yaxis()
ax.legend(loc="lower left")

levels = np.arange(-10.0, largest + 10.0, 10.0)
axes = bottom.subplots(1, 3, sharey=True)
for ax, (time, p) in zip(axes, snapshots.items()):
    filled = plots.contour(coupled.body, p, ax=ax, levels=levels, cmap="viridis",
                           extend="both")
    ax.plot([0, 1], [0, 0], "k-", lw=4)
    ax.set(title=f"t = {time / day:g} d", xlabel="x [m]", aspect="equal", xlim=(0, 4),
           ylim=(-4, 0.2))
axes[0].set_ylabel("y [m]")
bottom.colorbar(filled, ax=axes, label="excess pore pressure [kPa]", shrink=0.8)
plt.show()
