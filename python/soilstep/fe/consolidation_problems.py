"""Consolidation problems with known answers, ready to run on a
:class:`~soilstep.fe.SaturatedSolid`: Terzaghi's one-dimensional consolidation of a layer and
Mandel's problem. Their closed forms are in :mod:`soilstep.fe.consolidation_solutions`.

Each builds the body with its supports, loads and drained boundaries for a given model, reads
the quantities the closed form is about, and converts the closed form's dimensionless time to
the body's time. Loads are applied at load factor 1 (undrained, by
:func:`~soilstep.fe.advance`), then the body consolidates (:func:`~soilstep.fe.consolidate`).
"""

from __future__ import annotations

from typing import Optional

import numpy as np

from .. import abstract
from . import meshes
from .saturated import WATER_UNIT_WEIGHT, SaturatedSolid

__all__ = ["TerzaghiLayer", "MandelBlock"]


def _oedometric_modulus(body: SaturatedSolid) -> float:
    """The constrained modulus of the skeleton at the start, from the points' elastic
    matrix (of the vertical strain on the vertical stress)."""
    vertical = body.dim - 1
    return float(body.tangent()[0, vertical, vertical])


class TerzaghiLayer:
    """A layer of soil ``height`` thick on a rigid impermeable base, draining at its top, under
    a vertical load ``load`` (kPa) applied at once over the whole surface: one column of
    ``n`` quadrilaterals in plane strain, held laterally, ``ratio`` grading the elements
    towards the drained top where the pore pressure changes fastest.

    The load factor is the fraction of the load; the pore pressures at once after loading are
    the load itself (incompressible water), and they drain through the top.
    """

    def __init__(self, model: abstract.Elastic, *, height: float = 1.0, load: float = 100.0,
                 permeability: float = 1e-8, n: int = 20, ratio: float = 1.0,
                 water_unit_weight: float = WATER_UNIT_WEIGHT,
                 threads: Optional[int] = None) -> None:
        self.height, self.load = float(height), float(load)
        width = self.height / n
        depths = meshes.graded(0.0, self.height, n, ratio)
        self.mesh = meshes.rectangle([0.0, width], -depths[::-1])
        self.body = body = SaturatedSolid(self.mesh, model, permeability=permeability,
                                          water_unit_weight=water_unit_weight,
                                          threads=threads)
        small = 1e-9 * self.height
        body.prescribe(body.dofs(lambda x: x[0] < small, component=0), 0.0)
        body.prescribe(body.dofs(lambda x: x[0] > width - small, component=0), 0.0)
        body.prescribe(body.dofs(lambda x: x[1] < -self.height + small), 0.0)
        on_top = lambda x: x[1] > -small  # noqa: E731
        body.add_load(body.traction(on_top, lambda x, n: -self.load * n))
        body.drain(on_top)
        self._top = body.dofs(on_top, component=1)
        #: The skeleton's constrained modulus and the coefficient of consolidation.
        self.E_oed = _oedometric_modulus(body)
        self.c_v = permeability * self.E_oed / water_unit_weight
        self._column = np.flatnonzero(np.abs(body.pressure_locations[0]) < small)
        self._column = self._column[np.argsort(-body.pressure_locations[1, self._column])]

    def time(self, T_v) -> np.ndarray:
        """The body's time of the time factors ``T_v = c_v t / H²``."""
        return np.asarray(T_v, dtype=float) * self.height**2 / self.c_v

    def time_factor(self) -> float:
        """The body's time as a time factor."""
        return self.body.time * self.c_v / self.height**2

    def isochrone(self) -> tuple[np.ndarray, np.ndarray]:
        """Depths below the top and the excess pore pressures over the load there, now."""
        body = self.body
        depth = -body.pressure_locations[1, self._column]
        return depth, body.nodal_pore_pressure[self._column] / self.load

    def settlement(self) -> float:
        """The settlement of the surface (downwards positive)."""
        return float(-self.body.u[self._top].mean())

    def degree(self) -> float:
        """The degree of consolidation from the settlement: its part of the final settlement
        ``load H / E_oed`` of a linear elastic skeleton (none is immediate)."""
        return self.settlement() * self.E_oed / (self.load * self.height)


class MandelBlock:
    """Mandel's problem: a block ``2 a`` wide and ``2 b`` high, squeezed in plane strain
    between rigid, smooth, impermeable plates by a vertical force ``force`` (kN per metre of
    the block) applied at once; its sides are free and drained. A quarter of it is meshed,
    ``nx`` by ``ny`` quadrilaterals (graded by ``ratio`` towards the drained side), with
    symmetry on the axes; the top plate's vertical displacements are tied into one.
    """

    def __init__(self, model: abstract.Elastic, *, a: float = 1.0, b: float = 1.0,
                 force: float = 200.0, permeability: float = 1e-8, nx: int = 16,
                 ny: int = 4, ratio: float = 0.9,
                 water_unit_weight: float = WATER_UNIT_WEIGHT,
                 threads: Optional[int] = None) -> None:
        self.a, self.b, self.force = float(a), float(b), float(force)
        self.mesh = meshes.rectangle(meshes.graded(0.0, a, nx, ratio), np.linspace(0, b, ny + 1))
        self.body = body = SaturatedSolid(self.mesh, model, permeability=permeability,
                                          water_unit_weight=water_unit_weight,
                                          threads=threads)
        small = 1e-9 * max(a, b)
        body.prescribe(body.dofs(lambda x: x[0] < small, component=0), 0.0)
        body.prescribe(body.dofs(lambda x: x[1] < small, component=1), 0.0)
        on_plate = lambda x: x[1] > self.b - small  # noqa: E731
        self._plate = body.dofs(on_plate, component=1)
        body.tie(self._plate)
        # Half the force on the quarter's half of the plate.
        body.add_load(body.traction(on_plate, lambda x, n: -self.force / (2 * self.a) * n))
        body.drain(lambda x: x[0] > self.a - small)
        self.c = permeability * _oedometric_modulus(body) / water_unit_weight
        locations = body.pressure_locations
        self._centre = int(np.flatnonzero((np.abs(locations[0]) < small)
                                          & (np.abs(locations[1]) < small))[0])

    def time(self, tau) -> np.ndarray:
        """The body's time of the dimensionless times ``tau = c t / a²`` (incompressible
        constituents: ``c = k E_oed / gamma_w``)."""
        return np.asarray(tau, dtype=float) * self.a**2 / self.c

    def tau(self) -> float:
        """The body's time as ``c t / a²``."""
        return self.body.time * self.c / self.a**2

    def centre_pressure(self) -> float:
        """The excess pore pressure at the block's centre."""
        return float(self.body.nodal_pore_pressure[self._centre])

    def settlement(self) -> float:
        """The top plate's settlement relative to the mid-plane (downwards positive)."""
        return float(-self.body.u[self._plate[0]])
