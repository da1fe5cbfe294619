r"""
Terzaghi's one-dimensional consolidation
========================================

A layer of linear elastic soil, :math:`H = 2` m thick on a rigid impermeable base, is loaded
at once by :math:`q = 100` kPa over its whole surface and drains through its top. At once the
water takes the whole load (it cannot leave in no time, and it is incompressible here); then
it flows out to the surface and the load passes to the skeleton. Terzaghi's series solution
gives the excess pore pressure against depth and the time factor
:math:`T_v = c_v t / H^2`, with :math:`c_v = k E_{oed} / \gamma_w`:

.. math::

   \frac{u}{u_0} = \sum_{m=0}^{\infty} \frac{2}{M}\,\sin\frac{M z}{H}\,e^{-M^2 T_v},
   \qquad M = \frac{\pi}{2}(2m + 1).

The body is a :class:`soilstep.fe.SaturatedSolid`: nine-node quadrilaterals for the
displacements and four-node ones for the pore pressures, one column of 20, held sideways. The
time steps start at :math:`T_v = 10^{-4}` and grow by 5 % each, backward Euler.
"""

import matplotlib.pyplot as plt
import numpy as np

from soilstep import fe, models
from soilstep.fe import consolidation_solutions as solutions
from soilstep.fe.consolidation_problems import TerzaghiLayer

E, nu = 1.0e4, 0.3  # kPa
soil = models.LinearElastic(K=E / (3 * (1 - 2 * nu)), G=E / (2 * (1 + nu)))
layer = TerzaghiLayer(soil, height=2.0, load=100.0, permeability=1e-8, n=20)
print(f"c_v = {layer.c_v:.3e} m²/s; T_v = 1 after {layer.time(1.0) / 86400:.1f} days")

fe.advance(layer.body, [1.0])  # the load, undrained
T_v = [0.05, 0.2, 0.5, 1.0]
times = np.union1d(fe.time_steps(layer.time(1.0), layer.time(1e-4), 1.05), layer.time(T_v))
isochrones, degree = {}, [(0.0, 0.0)]


def record(body, step):
    T = layer.time_factor()
    degree.append((T, layer.degree()))
    if np.isclose(T, T_v, rtol=1e-9).any():
        isochrones[T] = layer.isochrone()


history = fe.consolidate(layer.body, times, on_step=record)
print(f"{len(history)} time steps; Newton corrections after the predictors: "
      f"{sum(s.iterations for s in history)} (the layer is linear)")

# %%
# The isochrones and the degree of consolidation against the series solution:
for T, (depth, u) in isochrones.items():
    exact = solutions.terzaghi_pore_pressure(depth, T, H_dr=layer.height)
    U = dict(degree)[T]
    print(f"T_v = {T:4.2f}: largest error {np.abs(u - exact).max():.4f} u0; "
          f"U = {U:.4f} (series {solutions.terzaghi_degree(T):.4f})")

fig, (left, right) = plt.subplots(1, 2, figsize=(9, 4), layout="constrained")
z = np.linspace(0, layer.height, 101)
for T, (depth, u) in isochrones.items():
    line, = left.plot(solutions.terzaghi_pore_pressure(z, T, H_dr=layer.height), z, "-", lw=1)
    left.plot(u, depth, "o", ms=3, color=line.get_color(), label=f"$T_v$ = {T:g}")
left.set(xlabel="excess pore pressure $u/u_0$", ylabel="depth $z$ [m]", xlim=(0, 1.05))
left.invert_yaxis()
left.legend(title="lines: series", loc="lower left")
T, U = np.array(degree).T
Ts = np.logspace(-4, 0, 200)
right.semilogx(Ts, solutions.terzaghi_degree(Ts), "k-", lw=1, label="series")
right.semilogx(T[1:], U[1:], ".", ms=3, label="soilstep with scikit-fem")
right.set(xlabel="time factor $T_v$", ylabel="degree of consolidation $U$", ylim=(1, 0))
right.legend(loc="lower left")
plt.show()
