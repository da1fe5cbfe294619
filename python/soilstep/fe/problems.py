"""Boundary-value problems with known answers, ready to run: a thick-walled cylinder under
internal pressure, a smooth rigid strip footing, one element in a triaxial test, and the
undrained expansion of a cylindrical cavity (with its semi-analytical solution in Modified Cam
Clay).

Each builds a :class:`~soilstep.fe.Solid` with its supports and loads for a given model and
reads the quantity the known answer is about. All are displacement controlled: the load
factor of the body is the displacement of the loaded boundary, so that a load that reaches a
limit is followed through it.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass
from typing import Optional, Union

import numpy as np
import numpy.typing as npt

from .. import abstract
from . import meshes
from .saturated import SaturatedSolid
from .solid import Solid, StartStateError

__all__ = ["ThickCylinder", "StripFooting", "TriaxialElement", "CylindricalCavity",
           "CavityExpansion", "cavity_expansion_cam_clay"]


# What sets a ready problem's start stress, for a model that refuses it.
_FROM_STRESS = ("give the start stress with stress=: an array (6,) or (N, 6), or a function of "
                "the points' coordinates (by default the model's own, zero for the ready "
                "models)")
_FROM_P0 = "give a start stress the model takes with p0 (isotropic) or stress="


def _solid(problem: str, start: str, mesh, model: abstract.Elastic, *, kind: type = Solid,
           **options) -> Solid:
    """The problem's body (a ``kind``); a start state the model refuses names the argument
    that sets it."""
    try:
        return kind(mesh, model, **options)
    except StartStateError as error:
        raise StartStateError(f"{problem}: {str(error).rstrip('.')}; {start}",
                              error.point) from None


class _RadialFace:
    """The degrees of freedom of a circular face of a ring sector about the origin (of
    :func:`meshes.ring`, ``n_angular`` elements over a quarter), the outward unit vector's
    component at each, and the pressure on the face read from the reactions."""

    def __init__(self, body: Solid, radius: float, n_angular: int) -> None:
        self.body = body
        # The face's facets are chords of the circle; facets are chosen by their midpoints.
        chord = radius * math.cos(math.pi / 4 / n_angular)
        self.on_face = on_face = lambda x: np.abs(np.hypot(x[0], x[1]) - chord) < 1e-9 * radius
        self.dofs = body.dofs(on_face)
        location = body.dof_locations[:, self.dofs]
        second = np.isin(self.dofs, body.dofs(on_face, component=1))
        radial = np.where(second, location[1], location[0]) / np.hypot(*location)
        # On the axes the ring's points lie off by rounding (cos(pi/2) is 6e-17): there the
        # symmetry holds that component at zero, and a face moved radially agrees.
        self.radial = np.where(np.abs(radial) < 1e-9, 0.0, radial)
        # The nodal forces of a unit pressure on the face, to read pressures by.
        self._unit = body.traction(on_face, lambda x, n: -n)[self.dofs] @ self.radial

    def pressure(self, stress: Optional[np.ndarray] = None) -> float:
        """The pressure on the face in equilibrium with the total stresses (the current ones
        by default): the reactions' work on a radial displacement over that of a unit
        pressure."""
        body = self.body
        if stress is None:
            stress = body.total_stress(body.points.stress)
        forces = body.internal_forces(stress)
        return float(forces[self.dofs] @ self.radial / self._unit)


class ThickCylinder:
    """A thick-walled cylinder in plane strain, expanded by a uniform radial displacement of
    its inner face: a quarter of the ring between ``inner`` and ``outer`` with symmetry on the
    axes. The load factor is the radial displacement of the inner face.

    The inner face is moved as the pressure would move it (uniformly outwards, nothing around
    the ring, as symmetry has it), so the pressure this takes is that of the pressure-loaded
    cylinder; :meth:`pressure` reads it from the reactions.

    ``stress`` and ``state`` are the start stresses and state variables of the points, arrays
    or functions of their coordinates, as :class:`~soilstep.fe.Solid` takes them; by default
    the model's own (zero stress for the ready models). The loads that hold a start stress
    in equilibrium are the caller's to add (``body.add_load``).
    """

    def __init__(self, model: abstract.Elastic, *, inner: float = 1.0, outer: float = 2.0,
                 n_radial: int = 10, n_angular: int = 8, ratio: float = 1.2,
                 stress: Union[npt.ArrayLike, Callable, None] = None,
                 state: Union[npt.ArrayLike, Callable, None] = None,
                 threads: Optional[int] = None) -> None:
        self.inner, self.outer = float(inner), float(outer)
        self.mesh = meshes.ring(inner, outer, n_radial, n_angular, ratio=ratio)
        self.body = body = _solid("ThickCylinder", _FROM_STRESS, self.mesh, model,
                                  stress=stress, state=state, threads=threads)
        body.prescribe(body.dofs(lambda x: np.abs(x[1]) < 1e-9 * outer, component=1), 0.0)
        body.prescribe(body.dofs(lambda x: np.abs(x[0]) < 1e-9 * outer, component=0), 0.0)
        self._inner = _RadialFace(body, inner, n_angular)
        body.prescribe(self._inner.dofs, self._inner.radial)

    def pressure(self, stress: Optional[np.ndarray] = None) -> float:
        """The pressure on the inner face in equilibrium with the points' stresses (the
        current ones by default): the reactions' work on the radial displacement over that of
        a unit pressure."""
        return self._inner.pressure(stress)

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
    """A smooth strip footing on a weightless half-space in plane strain: half the footing and
    the soil under and beside it, with symmetry at x = 0, rollers at the far side and a fixed
    base. The footing's half-width is ``half_width``.

    The footing is rigid and pressed down by its settlement, the load factor, unless
    ``pressure`` is given: then the load factor is the fraction of that net pressure (kPa,
    over the footing's width), carried by the rigid footing as a whole (its vertical
    displacements tied) or, with ``rigid=False``, spread uniformly (a flexible footing, such
    as an embankment's or a tank's).

    The mesh grades towards the footing's edge, where the stresses concentrate: ``n_under``
    elements under the footing, ``n_beside`` beside it and ``n_depth`` down, each spacing
    ``ratio`` times the one nearer to the edge (or the surface).

    ``stress`` and ``state`` are the start stresses and state variables of the points, arrays
    or functions of their coordinates, as :class:`~soilstep.fe.Solid` takes them; by default
    the model's own (zero stress for the ready models). ``surcharge`` (kPa) presses on the
    whole ground surface, the footing's part included, at every load factor: the load that
    holds a start stress whose vertical component is that surcharge. Other loads that hold a
    start stress in equilibrium are the caller's to add (``body.add_load``).

    ``saturated=True`` makes the soil a :class:`~soilstep.fe.SaturatedSolid` (displacements
    and pore pressures on mixed elements, ``permeability`` and ``water_bulk_modulus`` as it
    takes them) whose ground surface drains, beside and under the footing. Otherwise a
    ``water_bulk_modulus`` makes the body undrained by a penalty at the points (see
    :class:`~soilstep.fe.Solid`).
    """

    def __init__(self, model: abstract.Elastic, *, half_width: float = 1.0,
                 width: float = 6.0, depth: float = 5.0, n_under: int = 8,
                 n_beside: int = 12, n_depth: int = 12, ratio: float = 1.25,
                 stress: Union[npt.ArrayLike, Callable, None] = None,
                 state: Union[npt.ArrayLike, Callable, None] = None,
                 pressure: Optional[float] = None, rigid: bool = True,
                 surcharge: float = 0.0, saturated: bool = False,
                 permeability: Union[float, tuple[float, float], None] = None,
                 water_bulk_modulus: Optional[float] = None,
                 threads: Optional[int] = None) -> None:
        if pressure is None and not rigid:
            raise ValueError("a flexible footing (rigid=False) is loaded by a pressure: give "
                             "pressure=")
        for name, value in (("pressure", pressure), ("surcharge", surcharge)):
            if value is not None and not np.isfinite(value):
                raise ValueError(f"{name} must be finite, got {value}")
        self.half_width = b = float(half_width)
        self.surcharge = float(surcharge)
        self.pressure = None if pressure is None else float(pressure)
        x = np.concatenate([meshes.graded(b, 0.0, n_under, ratio)[::-1],
                            meshes.graded(b, width, n_beside, ratio)[1:]])
        y = meshes.graded(0.0, -depth, n_depth, ratio)[::-1]
        self.mesh = meshes.rectangle(x, y)
        options = dict(stress=stress, state=state, threads=threads,
                       water_bulk_modulus=water_bulk_modulus)
        if saturated:
            options.update(kind=SaturatedSolid, permeability=permeability)
        elif permeability is not None:
            raise ValueError("a permeability needs saturated=True")
        self.body = body = _solid("StripFooting", _FROM_STRESS, self.mesh, model, **options)
        small = 1e-9 * width
        body.prescribe(body.dofs(lambda p: p[0] < small, component=0), 0.0)
        body.prescribe(body.dofs(lambda p: p[0] > width - small, component=0), 0.0)
        body.prescribe(body.dofs(lambda p: p[1] < -depth + small), 0.0)
        on_surface = lambda p: p[1] > -small  # noqa: E731
        under = lambda p: (p[1] > -small) & (p[0] < b + small)  # noqa: E731
        # Smooth: the footing moves the soil down and leaves it free to move sideways.
        self._footing = body.dofs(under, component=1)
        if self.surcharge:
            body.add_load(body.traction(on_surface, lambda p, n: -self.surcharge * n),
                          proportional=False)
        if pressure is None:
            body.prescribe(self._footing, -1.0)
        else:
            if rigid:
                body.tie(self._footing)
            body.add_load(body.traction(under, lambda p, n: -self.pressure * n))
        if saturated:
            body.drain(on_surface)

    def settlement(self) -> float:
        """The footing's mean settlement (downwards positive)."""
        return float(-self.body.u[self._footing].mean())

    def bearing_pressure(self, stress: Optional[np.ndarray] = None) -> float:
        """The mean pressure under the footing: its reaction over its half-width."""
        body = self.body
        if stress is None:
            stress = body.total_stress(body.points.stress)
        forces = body.internal_forces(stress)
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

    ``stress`` and ``state`` are the start stresses and state variables of the points, arrays
    or functions of their coordinates, as :class:`~soilstep.fe.Solid` takes them; by default
    isotropic at ``p0`` and the model's own state. The cell pressure stays ``p0``.
    """

    def __init__(self, model: abstract.Elastic, *, p0: float,
                 stress: Union[npt.ArrayLike, Callable, None] = None,
                 state: Union[npt.ArrayLike, Callable, None] = None,
                 threads: Optional[int] = None) -> None:
        import skfem

        unit = np.array([0.0, 1.0])
        self.mesh = skfem.MeshHex.init_tensor(unit, unit, unit)
        if stress is None:
            stress = [p0, p0, p0, 0.0, 0.0, 0.0]
        self.body = body = _solid("TriaxialElement", _FROM_P0, self.mesh, model,
                                  element=skfem.ElementHex1(), intorder=2, stress=stress,
                                  state=state, threads=threads)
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


class CylindricalCavity:
    """Undrained expansion of a cylindrical cavity of radius ``radius`` in plane strain: a
    quarter of the ring between ``radius`` and ``outer`` with symmetry on the axes, soil of
    the given model at an isotropic effective stress ``p0``, its pores filled with water of
    bulk modulus ``water_bulk_modulus`` (see :class:`~soilstep.fe.Solid`). The load factor is
    the radial displacement of the cavity wall.

    The outer face carries the total radial stress of an infinite medium that stays elastic
    beyond it: at constant volume the soil around an expanding cylinder moves radially by
    ``u(r) = u_a a / r``, so that an elastic soil of shear modulus G (the model's at the
    start) pushes back with ``p0 + 2 G u_a a / b^2`` at ``r = b``. Choose ``outer`` well
    beyond the plastic zone.

    ``stress`` and ``state`` are the start stresses and state variables of the points, arrays
    or functions of their coordinates, as :class:`~soilstep.fe.Solid` takes them; by default
    isotropic at ``p0`` and the model's own state. The outer face's load counts from ``p0``
    whatever ``stress`` is.
    """

    def __init__(self, model: abstract.Elastic, *, p0: float,
                 water_bulk_modulus: Optional[float] = None, saturated: bool = False,
                 radius: float = 1.0, outer: float = 10.0, n_radial: int = 20,
                 n_angular: int = 6, ratio: float = 1.15,
                 stress: Union[npt.ArrayLike, Callable, None] = None,
                 state: Union[npt.ArrayLike, Callable, None] = None,
                 threads: Optional[int] = None) -> None:
        self.radius, self.outer, self.p0 = float(radius), float(outer), float(p0)
        self.mesh = meshes.ring(radius, outer, n_radial, n_angular, ratio=ratio)
        if stress is None:
            stress = [p0, p0, p0, 0.0, 0.0, 0.0]
        if saturated:
            self.body = body = _solid("CylindricalCavity", _FROM_P0, self.mesh, model,
                                      stress=stress, state=state, kind=SaturatedSolid,
                                      water_bulk_modulus=water_bulk_modulus, threads=threads)
        else:
            if water_bulk_modulus is None:
                raise ValueError("give water_bulk_modulus, or saturated=True for the "
                                 "pore pressures as a field of their own")
            self.body = body = _solid("CylindricalCavity", _FROM_P0, self.mesh, model,
                                      stress=stress, state=state,
                                      water_bulk_modulus=water_bulk_modulus, threads=threads)
        body.prescribe(body.dofs(lambda x: np.abs(x[1]) < 1e-9 * outer, component=1), 0.0)
        body.prescribe(body.dofs(lambda x: np.abs(x[0]) < 1e-9 * outer, component=0), 0.0)
        self._wall = _RadialFace(body, radius, n_angular)
        body.prescribe(self._wall.dofs, self._wall.radial)
        #: The soil's elastic shear modulus at the start, which the outer face's load uses.
        self.G = G = float(body.tangent()[0, 3, 3])
        on_outer = _RadialFace(body, outer, n_angular).on_face
        body.add_load(body.traction(on_outer, lambda x, n: -p0 * n), proportional=False)
        body.add_load(body.traction(on_outer, lambda x, n: -2.0 * G * radius / outer**2 * n))

    def pressure(self) -> float:
        """The total radial stress on the cavity wall, from the reactions (``p0`` at the
        start: the pore pressures count from zero)."""
        return self._wall.pressure()

    def radii(self) -> np.ndarray:
        """Distance of each integration point from the cavity's axis."""
        return np.hypot(*self.body.quadrature_points())


@dataclass
class CavityExpansion:
    """The undrained cylindrical cavity expansion of :func:`cavity_expansion_cam_clay` at a
    list of wall strains ``u_a / a``, each the strain at the radius where ``u_a a / r^2``
    equals it."""

    #: The wall strains u_a / a (the radial strain, compression positive, at the wall).
    strain: np.ndarray
    #: Cavity pressure over the in-situ stress: total radial stress at the wall minus p0.
    pressure: np.ndarray
    #: Effective radial, hoop and axial stresses at the wall, (n, 3).
    stress: np.ndarray
    #: Excess pore pressure at the wall.
    pore_pressure: np.ndarray
    #: Preconsolidation pressure at the wall.
    p_c: np.ndarray


def cavity_expansion_cam_clay(strain: npt.ArrayLike, *, M: float, lambda_: float,
                              kappa: float, p0: float, p_c: float,
                              nu: Optional[float] = None,
                              G: Optional[float] = None) -> CavityExpansion:
    """Semi-analytical solution, in small strains, of the undrained expansion of a cylindrical
    cavity in Modified Cam Clay (Butterfield's compression law, as
    :class:`soilstep.models.ModifiedCamClay`), from an isotropic effective stress ``p0`` and a
    preconsolidation pressure ``p_c`` from ``p0`` (normally consolidated) to ``2 p0``
    (hardening throughout).

    The method of the published solutions (Collins and Yu, 1996; Chen and Abousleiman,
    2012) with small-strain kinematics: at constant volume every point at radius r is
    strained radially by ``s = u_a a / r^2`` and in the hoop direction by ``-s``, so the
    stresses of a point follow from the model's rate equations along that strain path alone.
    They are integrated here in closed form while elastic and by SciPy's ODE solver once
    plastic (with the continuum elastoplastic matrix, independently of soilstep's engine).
    Radial equilibrium, ``dσr/dr + (σr − σθ)/r = 0``, then gives the cavity pressure as
    ``∫ (σr − σθ)(s) / (2 s) ds`` from 0 to the wall strain.
    """
    from scipy.integrate import solve_ivp

    if (nu is None) == (G is None):
        raise ValueError("give exactly one of nu and G")
    if not 0.0 < p0 <= p_c <= 2.0 * p0:
        raise ValueError(f"p_c must lie in [p0, 2 p0] for a hardening response, got "
                         f"p0 = {p0}, p_c = {p_c}")
    strain = np.atleast_1d(np.asarray(strain, dtype=float))

    def moduli(p: float) -> tuple[float, float]:
        K = p / kappa
        return K, (G if G is not None else 3.0 * K * (1.0 - 2.0 * nu) / (2.0 * (1.0 + nu)))

    _, G0 = moduli(p0)
    # Elastic until q = 2 sqrt(3) G s reaches the yield surface q^2 = M^2 p0 (p_c - p0).
    s_yield = M * math.sqrt(p0 * (p_c - p0)) / (2.0 * math.sqrt(3.0) * G0)
    path = np.array([1.0, -1.0, 0.0])

    def rates(s, y):
        sigma, pc = y[:3], y[3]
        p = sigma.mean()
        K, g = moduli(p)
        D = (K - 2.0 * g / 3.0) * np.ones((3, 3)) + 2.0 * g * np.eye(3)
        n = 3.0 * (sigma - p) + M**2 * (2.0 * p - pc) / 3.0  # gradient of q^2 - M^2 p (p_c - p)
        Dn = D @ n
        hardening = M**2 * p * pc * n.sum() / (lambda_ - kappa)
        multiplier = (Dn @ path) / (n @ Dn + hardening)
        return [*(D @ path - multiplier * Dn), pc * multiplier * n.sum() / (lambda_ - kappa),
                (sigma[0] - sigma[1]) / (2.0 * s)]

    out = np.empty((strain.size, 6))
    elastic = strain <= s_yield
    s = strain[elastic]
    out[elastic] = np.column_stack([p0 + 2 * G0 * s, p0 - 2 * G0 * s, np.full_like(s, p0),
                                    np.full_like(s, p_c), 2 * G0 * s, s])
    if not elastic.all():
        # Normally consolidated, the soil yields at once, but its first response from the
        # vertex of the ellipse is elastic: the pressure's integrand starts at 2 G, and the
        # integration starts just beyond its 0/0 at s = 0.
        s_start = max(s_yield, 1e-12)
        start = [p0 + 2 * G0 * s_start, p0 - 2 * G0 * s_start, p0, p_c, 2 * G0 * s_start]
        solution = solve_ivp(rates, (s_start, strain.max()), start, method="LSODA",
                             rtol=1e-10, atol=1e-10 * p0, dense_output=True)
        y = solution.sol(strain[~elastic])
        out[~elastic] = np.column_stack([y[0], y[1], y[2], y[3], y[4], strain[~elastic]])
    pressure = out[:, 4]
    return CavityExpansion(strain=strain, pressure=pressure, stress=out[:, :3],
                           pore_pressure=p0 + pressure - out[:, 0], p_c=out[:, 3])
