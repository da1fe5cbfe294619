"""Boundary-value problems: soil models in finite-element analyses with scikit-fem.

scikit-fem assembles; soilstep integrates the points. A :class:`Solid` is a body of one model
on a scikit-fem mesh (plane strain in two dimensions): its integration points are
:class:`soilstep.points.MaterialPoints`, whose stresses and tangents give the internal forces
and the stiffness matrix. :func:`step` takes one load step by Newton iterations with the
points' tangent (the consistent tangent by default, for quadratic convergence, with each
point's substep sizes held over a step's iterations so that it converges at the model's own
tolerance); :func:`advance`
takes a sequence of load steps and cuts a step back (revert, halve, go on) where a point
fails or the iterations do not converge. A body whose pores hold water
(``water_bulk_modulus``) is analysed undrained, in effective stresses with excess pore
pressures::

    import numpy as np
    from soilstep import compiled, fe

    mesh = fe.meshes.rectangle(np.linspace(0, 1, 11), np.linspace(0, 1, 11))
    body = fe.Solid(mesh, compiled.VonMises(K=1e5, G=5e4, q_y=100.0))
    body.prescribe(body.dofs(lambda x: x[1] == 0.0), 0.0)             # fixed base
    body.prescribe(body.dofs(lambda x: x[1] == 1.0, component=1), -1e-3)  # pressed down
    history = fe.advance(body, np.linspace(0.1, 1.0, 10))

A body may hold several element sets, each a :class:`Material` with its own model, start
state and unit weights (:mod:`soilstep.fe.layers`); :mod:`soilstep.fe.ground` gives the
weight, the water table and the start state of the ground (geostatic, from the OCR), which the
first step checks for equilibrium (:class:`StartEquilibriumError`); :mod:`soilstep.fe.phases`
runs construction phases that dig, build, load and consolidate.

A body that nothing holds against rigid-body motion raises :class:`SingularStiffnessError`
at its first step; a start state the model refuses raises :class:`StartStateError` when the
body is made. The ready problems with known answers are in :mod:`soilstep.fe.problems`, the
meshes of their shapes in :mod:`soilstep.fe.meshes`. What an analysis gives is read off the
body by :mod:`soilstep.fe.results` (fields, reactions, histories of points), written for
post-processors by :mod:`soilstep.fe.output` and drawn by :mod:`soilstep.fe.plots`;
three-dimensional ones in :mod:`soilstep.fe.problems3d`. The linear solves are
:mod:`soilstep.fe.linear`'s: a direct factorisation, or algebraic multigrid for large
three-dimensional bodies (``solver=``).

Needs the ``fe`` extra (``pip install 'soilstep[fe]'``), which brings scikit-fem and meshio.
"""

try:
    import skfem  # noqa: F401
except ImportError as error:  # an optional dependency
    raise ImportError("soilstep.fe needs scikit-fem: pip install 'soilstep[fe]'") from error

from . import (ground, layers, linear, meshes, output, plots, problems, problems3d,
               results)
from .ground import StartEquilibriumError
from .layers import Material
from .linear import SingularStiffnessError
from . import phases
from .phases import Construction, Phase, gravity_loading
from .saturated import WATER_UNIT_WEIGHT, SaturatedSolid
from .solid import Solid, StartStateError
from .stepping import (DRAINAGE, LoadSteppingError, StepResult, advance, consolidate, step,
                       time_steps)

__all__ = ["Solid", "SaturatedSolid", "Material", "WATER_UNIT_WEIGHT", "StepResult",
           "LoadSteppingError", "SingularStiffnessError", "StartStateError",
           "StartEquilibriumError", "DRAINAGE", "step", "advance", "consolidate", "time_steps",
           "Phase", "Construction", "gravity_loading", "ground", "layers", "phases", "linear",
           "meshes", "problems", "problems3d", "results", "output", "plots"]
