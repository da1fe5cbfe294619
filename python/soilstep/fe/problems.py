"""Boundary-value problems with known answers, ready to run: a thick-walled cylinder under
internal pressure, a smooth rigid strip footing, and one element in a triaxial test.

Each builds a :class:`~soilstep.fe.Solid` with its supports and loads for a given model and
reads the quantity the known answer is about. All are displacement controlled: the load
factor of the body is the displacement of the loaded boundary, so that a load that reaches a
limit is followed through it.
"""

from __future__ import annotations

import math
from typing import Optional

import numpy as np

from .. import abstract
from . import meshes
from .solid import Solid

__all__ = ["ThickCylinder", "StripFooting", "TriaxialElement"]


class ThickCylinder:
    """A thick-walled cylinder in plane strain, expanded by a uniform radial displacement of
    its inner face: a quarter of the ring between ``inner`` and ``outer`` with symmetry on the
    axes. The load factor is the radial displacement of the inner face.

    The inner face is moved as the pressure would move it (uniformly outwards, nothing around
    the ring, as symmetry has it), so the pressure this takes is that of the pressure-loaded
    cylinder; :meth:`pressure` reads it from the reactions.
    """

    def __init__(self, model: abstract.Elastic, *, inner: float = 1.0, outer: float = 2.0,
                 n_radial: int = 10, n_angular: int = 8, ratio: float = 1.2,
                 threads: Optional[int] = None) -> None:
        self.inner, self.outer = float(inner), float(outer)
        self.mesh = meshes.ring(inner, outer, n_radial, n_angular, ratio=ratio)
        self.body = body = Solid(self.mesh, model, threads=threads)
        body.prescribe(body.dofs(lambda x: np.abs(x[1]) < 1e-9 * outer, component=1), 0.0)
        body.prescribe(body.dofs(lambda x: np.abs(x[0]) < 1e-9 * outer, component=0), 0.0)
        on_inner = lambda x: np.hypot(x[0], x[1]) < inner * (1 + 1e-9)
        self._dofs = body.dofs(on_inner)
        location = body.dof_locations[:, self._dofs]
        second = np.isin(self._dofs, body.dofs(on_inner, component=1))
        # The outward unit vector's component at each of the inner face's degrees of freedom.
        self._radial = np.where(second, location[1], location[0]) / np.hypot(*location)
        body.prescribe(self._dofs, self._radial)
        # The nodal forces of a unit pressure on the inner face, to read pressures by.
        self._unit = body.traction(on_inner, lambda x, n: -n)[self._dofs] @ self._radial

    def pressure(self, stress: Optional[np.ndarray] = None) -> float:
        """The pressure on the inner face in equilibrium with the points' stresses (the
        current ones by default): the reactions' work on the radial displacement over that of
        a unit pressure."""
        body = self.body
        forces = body.internal_forces(body.points.stress if stress is None else stress)
        return float(forces[self._dofs] @ self._radial / self._unit)

    def lame_pressure(self, displacement: float, E: float, nu: float) -> float:
        """Lamé's pressure for a radial displacement of the inner face, in plane strain:
        u(a) = p a (1 + nu) / E * ((1 - 2 nu) + b^2 / a^2) / (b^2 / a^2 - 1)."""
        ratio = (self.outer / self.inner) ** 2
        return displacement * E * (ratio - 1.0) / (
            self.inner * (1.0 + nu) * ((1.0 - 2.0 * nu) + ratio))

    def limit_pressure(self, yield_stress: float) -> float:
        """The limit pressure of a perfectly plastic von Mises cylinder in plane strain,
        (2 / sqrt 3) sigma_y ln(b / a), with sigma_y the yield stress in q."""
        return 2.0 / math.sqrt(3.0) * yield_stress * math.log(self.outer / self.inner)


class StripFooting:
    """A smooth rigid strip footing on a weightless half-space in plane strain: half the
    footing and the soil under and beside it, with symmetry at x = 0, rollers at the far
    side and a fixed base. The footing's half-width is ``half_width``; the load factor is its
    settlement (downwards).

    The mesh grades towards the footing's edge, where the stresses concentrate: ``n_under``
    elements under the footing, ``n_beside`` beside it and ``n_depth`` down, each spacing
    ``ratio`` times the one nearer to the edge (or the surface).
    """

    def __init__(self, model: abstract.Elastic, *, half_width: float = 1.0,
                 width: float = 6.0, depth: float = 5.0, n_under: int = 8,
                 n_beside: int = 12, n_depth: int = 12, ratio: float = 1.25,
                 threads: Optional[int] = None) -> None:
        self.half_width = b = float(half_width)
        x = np.concatenate([meshes.graded(b, 0.0, n_under, ratio)[::-1],
                            meshes.graded(b, width, n_beside, ratio)[1:]])
        y = meshes.graded(0.0, -depth, n_depth, ratio)[::-1]
        self.mesh = meshes.rectangle(x, y)
        self.body = body = Solid(self.mesh, model, threads=threads)
        small = 1e-9 * width
        body.prescribe(body.dofs(lambda p: p[0] < small, component=0), 0.0)
        body.prescribe(body.dofs(lambda p: p[0] > width - small, component=0), 0.0)
        body.prescribe(body.dofs(lambda p: p[1] < -depth + small), 0.0)
        # Smooth: the footing moves the soil down and leaves it free to move sideways.
        self._footing = body.dofs(lambda p: (p[1] > -small) & (p[0] < b + small), component=1)
        body.prescribe(self._footing, -1.0)

    def bearing_pressure(self, stress: Optional[np.ndarray] = None) -> float:
        """The mean pressure under the footing: its reaction over its half-width."""
        body = self.body
        forces = body.internal_forces(body.points.stress if stress is None else stress)
        return float(-forces[self._footing].sum() / self.half_width)

    @staticmethod
    def prandtl(c_u: float) -> float:
        """Prandtl's bearing capacity of a smooth strip on weightless undrained soil,
        (2 + pi) c_u."""
        return (2.0 + math.pi) * c_u


class TriaxialElement:
    """One hexahedral element, a unit cube, in a drained triaxial test: isotropic start at
    ``p0``, the cell pressure ``p0`` on the two outer lateral faces, symmetry on the three
    faces through the origin, and the axial (x, component 11) face moved towards the others.
    The load factor is the axial strain (compression positive), as in
    :func:`soilstep.element_tests.triaxial`.

    Every integration point of the element takes the same strain, so each is the soil of an
    element test whose lateral stress is held by equilibrium with the cell pressure.
    """

    def __init__(self, model: abstract.Elastic, *, p0: float,
                 threads: Optional[int] = None) -> None:
        import skfem

        unit = np.array([0.0, 1.0])
        self.mesh = skfem.MeshHex.init_tensor(unit, unit, unit)
        self.body = body = Solid(self.mesh, model, element=skfem.ElementHex1(), intorder=2,
                                 stress=[p0, p0, p0, 0.0, 0.0, 0.0], threads=threads)
        for c in range(3):
            body.prescribe(body.dofs(lambda x, c=c: x[c] < 1e-9, component=c), 0.0)
        body.prescribe(body.dofs(lambda x: x[0] > 1.0 - 1e-9, component=0), -1.0)
        for c in (1, 2):
            body.add_load(body.traction(lambda x, c=c: x[c] > 1.0 - 1e-9, lambda x, n: -p0 * n),
                          proportional=False)

    def readings(self) -> dict[str, float]:
        """Axial and volumetric strain, p′ and q of the element (its first point; all are
        alike)."""
        body = self.body
        s = body.points.stress[0]
        strain = body.strain(body.u)[0]
        q = math.sqrt(0.5 * ((s[0] - s[1]) ** 2 + (s[1] - s[2]) ** 2 + (s[2] - s[0]) ** 2
                             + 6.0 * (s[3] ** 2 + s[4] ** 2 + s[5] ** 2)))
        return {"eps_a": float(strain[0]), "eps_v": float(strain[:3].sum()),
                "p_prime": float(s[:3].mean()), "q": q}
