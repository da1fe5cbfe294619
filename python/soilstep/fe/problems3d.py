"""Three-dimensional boundary-value problems, ready to run: a smooth rigid square footing.

Like the problems of :mod:`soilstep.fe.problems`, each builds a :class:`~soilstep.fe.Solid`
with its supports and loads for a given model and reads the quantity its answer is about; the
load factor is the displacement of the loaded boundary.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Optional, Union

import numpy as np
import numpy.typing as npt
import skfem

from .. import abstract
from . import meshes
from .problems import _FROM_STRESS, _solid

__all__ = ["SquareFooting"]


class SquareFooting:
    """A smooth rigid square footing on a weightless layer: a quarter of the footing and of
    the soil under and beside it, with symmetry on the planes x = 0 and y = 0, rollers on the
    far sides and a fixed base. The footing's half-width is ``half_width`` (its side
    ``2 * half_width``); the ground surface is at z = 0.

    The footing is pressed down by its settlement, the load factor. The mesh is of
    twenty-node hexahedra (:class:`~soilstep.fe.Solid`'s default on a hexahedral mesh),
    graded towards the footing's edge in plan and towards the surface in depth: ``n_under``
    elements under the footing and ``n_beside`` beside it along each horizontal axis,
    ``n_depth`` down, each spacing ``ratio`` times the one nearer to the edge (or the
    surface). The default mesh has 10 × 10 × 8 = 800 elements and 12,111 unknowns.

    ``stress`` and ``state`` are the start stresses and state variables of the points, arrays
    or functions of their coordinates, as :class:`~soilstep.fe.Solid` takes them; by default
    the model's own (zero stress for the ready models). ``body`` is the
    :class:`~soilstep.fe.Solid`.
    """

    def __init__(self, model: abstract.Elastic, *, half_width: float = 1.0,
                 width: float = 5.0, depth: float = 5.0, n_under: int = 4,
                 n_beside: int = 6, n_depth: int = 8, ratio: float = 1.25,
                 stress: Union[npt.ArrayLike, Callable, None] = None,
                 state: Union[npt.ArrayLike, Callable, None] = None,
                 threads: Optional[int] = None) -> None:
        if not 0.0 < half_width < width:
            raise ValueError(f"need 0 < half_width < width, got {half_width} and {width}")
        self.half_width = b = float(half_width)
        plan = np.concatenate([meshes.graded(b, 0.0, n_under, ratio)[::-1],
                               meshes.graded(b, width, n_beside, ratio)[1:]])
        z = meshes.graded(0.0, -depth, n_depth, ratio)[::-1]
        self.mesh = skfem.MeshHex.init_tensor(plan, plan, z)
        self.body = body = _solid("SquareFooting", _FROM_STRESS, self.mesh, model,
                                  stress=stress, state=state, threads=threads)
        small = 1e-9 * width
        for c in (0, 1):
            body.prescribe(body.dofs(lambda p, c=c: p[c] < small, component=c), 0.0)
            body.prescribe(body.dofs(lambda p, c=c: p[c] > width - small, component=c), 0.0)
        body.prescribe(body.dofs(lambda p: p[2] < -depth + small), 0.0)
        under = lambda p: ((p[2] > -small) & (p[0] < b + small)  # noqa: E731
                           & (p[1] < b + small))
        # Smooth: the footing moves the soil down and leaves it free to move sideways.
        self._footing = body.dofs(under, component=2)
        body.prescribe(self._footing, -1.0)

    def settlement(self) -> float:
        """The footing's settlement (downwards positive)."""
        return float(-self.body.u[self._footing].mean())

    def bearing_pressure(self, stress: Optional[np.ndarray] = None) -> float:
        """The mean pressure under the footing: the reaction of its quarter over the quarter's
        area."""
        body = self.body
        if stress is None:
            stress = body.total_stress(body.points.stress)
        forces = body.internal_forces(stress)
        return float(-forces[self._footing].sum() / self.half_width**2)
