r"""
Undrained expansion of a cylindrical cavity in Modified Cam Clay
================================================================

A cylindrical cavity of radius :math:`a = 1` in lightly overconsolidated clay (isotropic
:math:`p'_0 = 100` kPa, :math:`p'_c = 150` kPa) is expanded quickly enough for the water to
stay in the pores: the undrained expansion of a pressuremeter or of a driven pile's shaft. The
soil is the compiled Modified Cam Clay on a saturated body
(:class:`soilstep.fe.SaturatedSolid`): the displacements and the excess pore pressures are
two fields, the water is incompressible, and no water flows, so the soil keeps its volume and
the water takes the excess pore pressure.

The known answer is semi-analytical (:func:`soilstep.fe.problems.cavity_expansion_cam_clay`):
at constant volume the soil at radius :math:`r` is strained by :math:`s = u_a a / r^2`
radially and :math:`-s` around, whatever its stiffness, so the stresses of a point follow from
the model's rate equations along that path alone, and radial equilibrium gives the cavity
pressure,

.. math::

   p - p_0 = \int_a^\infty \frac{\sigma_r - \sigma_\theta}{r}\,dr
           = \int_0^{u_a/a} \frac{(\sigma_r - \sigma_\theta)(s)}{2 s}\,ds.

This is the method of Collins and Yu (1996) and Chen and Abousleiman (2012) in small strains,
as soilstep's finite elements are; the rate equations are integrated by SciPy, apart from
soilstep's engine.

The mesh is a quarter of the ring from :math:`a` to :math:`10 a`, 30 quadrilaterals across
(graded towards the cavity) and 6 around, quadratic in the displacements and linear in the
pore pressures. The outer face carries the pressure of the elastic soil beyond it.
"""

import matplotlib.pyplot as plt
import numpy as np

from soilstep import compiled, fe
from soilstep.fe.problems import CylindricalCavity, cavity_expansion_cam_clay

clay = dict(M=1.2, lambda_=0.2, kappa=0.04, nu=0.25, p_c=150.0)
p0 = 100.0
cavity = CylindricalCavity(compiled.ModifiedCamClay(**clay), p0=p0, saturated=True,
                           n_radial=30, ratio=1.12)
at_wall = np.abs(np.hypot(*cavity.body.pressure_locations) - cavity.radius) < 1e-9

wall, pressures, wall_pore_pressures = [0.0], [0.0], [0.0]


def record(body, step):
    wall.append(body.load_factor / cavity.radius)
    pressures.append(cavity.pressure() - p0)
    wall_pore_pressures.append(body.nodal_pore_pressure[at_wall].mean())


fe.advance(cavity.body, np.linspace(0.005, 0.1, 20), on_step=record)
known = cavity_expansion_cam_clay(wall, p0=p0, **clay)
curve = cavity_expansion_cam_clay(np.linspace(0.0, wall[-1], 201), p0=p0, **clay)

# %%
# The cavity pressure against the semi-analytical one, at a few wall strains:
for k in (2, 4, 10, 20):
    print(f"u_a/a = {wall[k]:.3f}: p - p0 = {pressures[k]:7.2f} kPa, semi-analytical "
          f"{known.pressure[k]:7.2f} ({pressures[k] / known.pressure[k] - 1:+.2%}); pore "
          f"pressure at the wall {wall_pore_pressures[k]:6.2f} kPa, semi-analytical "
          f"{known.pore_pressure[k]:6.2f} ({wall_pore_pressures[k] - known.pore_pressure[k]:+.2f})")

# %%
# The excess pore pressure at the nodes of its field at the end, against the radius:
radii = np.hypot(*cavity.body.pressure_locations)
order = np.argsort(radii)
strain_there = wall[-1] * (cavity.radius / radii[order]) ** 2  # u_a a / r^2
around = cavity_expansion_cam_clay(strain_there, p0=p0, **clay)

fig, (left, right) = plt.subplots(1, 2, figsize=(9, 3.8), layout="constrained")
left.plot(curve.strain, curve.pressure, "k-", lw=1, label="semi-analytical")
left.plot(wall, pressures, "o", ms=4, label="soilstep with scikit-fem")
left.set(xlabel="wall strain $u_a/a$", ylabel="cavity pressure $p - p_0$ [kPa]",
         xlim=(0, None), ylim=(0, None))
left.legend(loc="lower right")
right.plot(radii[order], around.pore_pressure, "k-", lw=1, label="semi-analytical")
right.plot(radii[order], cavity.body.nodal_pore_pressure[order], ".", ms=3,
           label="nodes of the pore pressure field")
right.set(xlabel="radius r / a", ylabel="excess pore pressure [kPa]", xscale="log")
right.legend(loc="upper right")
plt.show()
