"""Saturated soil as two fields: the displacements and the pore pressures, on mixed elements,
for undrained analyses and coupled consolidation (Biot, small strains).

The soil skeleton carries effective stresses at the integration points, as in a
:class:`~soilstep.fe.Solid`; the pore water is a field of its own, with its values at the nodes
of an element one order lower than the displacements' (Taylor–Hood pairs). Its equations are
the balance of the water's volume: what the skeleton's volume change squeezes out, less what the
water's own compressibility stores, flows away by Darcy's law.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import Optional, Sequence, Union

import numpy as np
import numpy.typing as npt
import scipy.sparse
import skfem
from skfem.helpers import div

from .. import abstract
from .ground import WATER_UNIT_WEIGHT
from .layers import Material
from .solid import Solid

__all__ = ["SaturatedSolid", "WATER_UNIT_WEIGHT"]


def _mixed_elements(mesh: skfem.Mesh) -> tuple[skfem.Element, skfem.Element, int]:
    """Quadratic displacements with linear pore pressures, each pair stable for incompressible
    flow (a Taylor–Hood pair), with the quadrature exact for the elastic stiffness."""
    if isinstance(mesh, skfem.MeshQuad):
        return skfem.ElementQuad2(), skfem.ElementQuad1(), 4
    if isinstance(mesh, skfem.MeshTri):
        return skfem.ElementTriP2(), skfem.ElementTriP1(), 2
    if isinstance(mesh, skfem.MeshHex):
        return skfem.ElementHex2(), skfem.ElementHex1(), 4
    if isinstance(mesh, skfem.MeshTet):
        return skfem.ElementTetP2(), skfem.ElementTetP1(), 2
    raise TypeError(f"no mixed elements for a {type(mesh).__name__}; give element, "
                    f"pressure_element and intorder")


def _conductivity(permeability, dim: int) -> Optional[np.ndarray]:
    """The hydraulic conductivity along each axis: one value (isotropic) or a horizontal and a
    vertical one (the vertical axis is the last coordinate)."""
    if permeability is None:
        return None
    values = np.atleast_1d(np.asarray(permeability, dtype=float))
    if values.shape == (1,):
        values = np.repeat(values, dim)
    elif values.shape == (2,):
        values = np.array([values[0]] * (dim - 1) + [values[1]])
    else:
        raise ValueError(f"permeability is one value or (horizontal, vertical), got "
                         f"{np.asarray(permeability).tolist()}")
    if not (np.isfinite(values).all() and (values >= 0.0).all()):
        raise ValueError(f"permeability must be finite and not negative, got {values.tolist()}")
    return values


class SaturatedSolid(Solid):
    """A body of saturated soil: displacements and excess pore pressures as two fields.

    The displacements are quadratic and the pore pressures linear on each element (9- and
    4-node quadrilaterals, 6- and 3-node triangles, 27- and 8-node hexahedra, 10- and 4-node
    tetrahedra), with full integration. The effective stresses are the points' (the model's
    own); the total stress is the effective stress plus the pore pressure on its normal
    components, both compression positive: ``sigma = sigma' + p m``.

    Parameters
    ----------
    mesh : skfem.Mesh
        A two-dimensional mesh (plane strain) or a three-dimensional one.
    model : Elastic, Elastoplastic or CompiledModel
        The soil skeleton's model (effective stresses).
    permeability : float or (float, float), optional
        Hydraulic conductivity ``k`` in length per time (m/s with lengths in m gives times in
        s; m/day gives days): one value, or the horizontal and the vertical one (the vertical
        axis is the last coordinate). Needed for consolidation; an undrained or drained body
        needs none.
    water_bulk_modulus : float, optional
        The pore water's bulk modulus over the porosity, ``K_w / n`` in kPa: the storage of
        the pores is its inverse. Default: incompressible water (and grains), the usual
        assumption for saturated clay.
    water_unit_weight : float
        kN/m³, 9.81 by default; Darcy's law is ``v = -(k / gamma_w) grad p``.
    stress, state, threads, phreatic_level, start_tolerance
        As for :class:`~soilstep.fe.Solid`: start effective stresses and state variables, or
        the element sets as :class:`~soilstep.fe.Material` (each with its permeability, or
        the body's), the water table and the check of the start.

    The excess pore pressures are :attr:`nodal_pore_pressure` (at the nodes of their field)
    and :attr:`pore_pressure` (at the integration points). Every boundary is impermeable
    unless :meth:`drain` says it drains. With a phreatic level, the pore pressure of a point
    is the hydrostatic one (steady: it drives no flow) plus the excess one, and the total
    stress is the effective stress plus both.
    """

    def __init__(self, mesh: skfem.Mesh,
                 model: Union[abstract.Elastic, Mapping[str, Material]], *,
                 permeability: Union[float, Sequence[float], None] = None,
                 water_bulk_modulus: Optional[float] = None,
                 water_unit_weight: float = WATER_UNIT_WEIGHT,
                 element: Optional[skfem.Element] = None,
                 pressure_element: Optional[skfem.Element] = None,
                 intorder: Optional[int] = None,
                 stress: Union[npt.ArrayLike, Callable, None] = None,
                 state: Optional[npt.ArrayLike] = None,
                 threads: Optional[int] = None,
                 phreatic_level: Optional[float] = None,
                 start_tolerance: Optional[float] = 1e-3) -> None:
        if (element is None) != (pressure_element is None):
            raise ValueError("give both element and pressure_element, or neither")
        if element is None:
            element, pressure_element, default_order = _mixed_elements(mesh)
            intorder = default_order if intorder is None else intorder
        if water_bulk_modulus is not None and not (np.isfinite(water_bulk_modulus)
                                                   and water_bulk_modulus > 0.0):
            raise ValueError(f"water_bulk_modulus must be positive and finite, got "
                             f"{water_bulk_modulus}; leave it out for incompressible water")
        self._given_permeability = permeability
        super().__init__(mesh, model, element=element, intorder=intorder, stress=stress,
                         state=state, threads=threads, phreatic_level=phreatic_level,
                         water_unit_weight=water_unit_weight, start_tolerance=start_tolerance)
        self.pressure_basis = skfem.Basis(mesh, pressure_element,
                                          quadrature=self.basis.quadrature)
        self.water_bulk_modulus_of_pores = water_bulk_modulus
        self.conductivity = _conductivity(permeability, self.dim)
        #: Excess pore pressures at the nodes of their field, kPa, compression positive.
        self.nodal_pore_pressure = np.zeros(self.pressure_basis.N)
        self._drained: dict[int, float] = {}
        self._assemble_water_matrices()

    # --- the water's matrices, fixed by the mesh and the active sets ---------------------

    def _set_activity(self) -> None:
        super()._set_activity()
        if hasattr(self, "pressure_basis"):
            self._assemble_water_matrices()

    def _conductivities(self) -> tuple[Optional[np.ndarray], Optional[str]]:
        """The conductivity (dim, elements, points) of each element's set (its own, or the
        body's), or None and the name of an active set that has none (and is not
        free-draining)."""
        k = np.zeros((self.dim, self.basis.nelems, self.n_quadrature))
        for s in self.sets.values():
            given = s.material.permeability
            values = _conductivity(self._given_permeability if given is None else given,
                                   self.dim)
            if values is None:
                # A free-draining set holds no excess pore pressure to flow.
                if s.active and not s.material.drained:
                    return None, s.name
                continue
            k[:, s.elements] = values[:, None, None]
        return k, None

    def _assemble_water_matrices(self) -> None:
        u, p = self.basis, self.pressure_basis
        # Inactive elements and free-draining ones hold no excess pore water: their terms are
        # left out.
        wet = self.active_elements.copy()
        for s in self.sets.values():
            if s.material.drained:
                wet[s.elements] = False
        self._wet_points = np.repeat(wet, self.n_quadrature)
        active = np.repeat(wet[:, None].astype(float), self.n_quadrature, axis=1)

        @skfem.BilinearForm
        def volume_change(v, q, w):
            return w.active * div(v) * q

        @skfem.BilinearForm
        def mass(r, q, w):
            return w.active * r * q

        # C[i, j]: the volume that the displacement i opens at the pressure node j, so that
        # C p are the nodal forces of the pore pressures p on the skeleton.
        self._C = volume_change.assemble(u, p, active=active).T.tocsr()
        self._M = mass.assemble(p, active=active).tocsr()
        self._H = None
        k, self._without_permeability = self._conductivities()
        if k is not None:
            k = k * active / self.water_unit_weight

            @skfem.BilinearForm
            def flow(r, q, w):
                return sum(w.k[i] * r.grad[i] * q.grad[i] for i in range(self.dim))

            self._H = flow.assemble(p, k=k).tocsr()
        held = np.zeros(p.N, dtype=bool)
        held[p.element_dofs[:, self.active_elements].ravel()] = True
        self._inactive_pressures = np.flatnonzero(~held)
        draining, holding = np.zeros(p.N, dtype=bool), np.zeros(p.N, dtype=bool)
        for s in self.sets.values():
            if s.active:
                nodes = p.element_dofs[:, s.elements].ravel()
                (draining if s.material.drained else holding)[nodes] = True
        # Nodes of free-draining sets alone, and with the nodes they share with the others.
        self._draining_pressures = (np.flatnonzero(draining & ~holding),
                                    np.flatnonzero(draining))

    @property
    def storage(self) -> float:
        """The storage of the pores per unit pressure, ``n / K_w`` (0: incompressible)."""
        K = self.water_bulk_modulus_of_pores
        return 0.0 if K is None else 1.0 / K

    # --- degrees of freedom --------------------------------------------------------------

    @property
    def n_dofs(self) -> int:
        """Displacements first, then the pore pressures."""
        return self.basis.N + self.pressure_basis.N

    def pressure_dofs(self, where: Callable[[np.ndarray], np.ndarray]) -> np.ndarray:
        """The pore-pressure degrees of freedom (numbered after the displacements) on the
        boundary facets whose points satisfy ``where(x)``."""
        return self.basis.N + self.pressure_basis.get_dofs(where).all()

    @property
    def pressure_locations(self) -> np.ndarray:
        """Coordinates (dim, n) of the pore-pressure nodes."""
        return self.pressure_basis.doflocs

    def drain(self, where: Callable[[np.ndarray], np.ndarray], pressure: float = 0.0) -> None:
        """Let the boundary facets where ``where(x)`` holds drain: their excess pore pressure is
        held at ``pressure`` (kPa) while the body consolidates. An undrained step ignores it:
        no water flows then."""
        if not np.isfinite(pressure):
            raise ValueError(f"the pressure of a drained boundary must be finite, got {pressure}")
        dofs = self.pressure_basis.get_dofs(where).all()
        if len(dofs) == 0:
            raise ValueError("no boundary facet satisfies the condition")
        for dof in dofs.tolist():
            self._drained[dof] = float(pressure)

    def external_forces(self, load_factor: float) -> np.ndarray:
        forces = np.zeros(self.n_dofs)
        forces[:self.basis.N] = super().external_forces(load_factor)
        return forces

    # --- what the step needs -------------------------------------------------------------

    def constraints(self, load_factor: float, drainage: str) -> tuple[np.ndarray, np.ndarray]:
        """The prescribed degrees of freedom of a step to ``load_factor`` and their increments:
        the supports, and the pore pressures that cannot change (all of them in a drained
        step) or are held by a drained boundary (in consolidation)."""
        dofs, increments = super().constraints(load_factor, drainage)
        nu = self.basis.N
        if drainage == "drained":
            p_dofs = np.arange(self.pressure_basis.N)
            p_increments = np.zeros(self.pressure_basis.N)
        elif drainage == "consolidation" and self._drained:
            p_dofs = np.fromiter(self._drained, dtype=np.int64, count=len(self._drained))
            held = np.fromiter(self._drained.values(), dtype=float, count=len(self._drained))
            p_increments = held - self.nodal_pore_pressure[p_dofs]
        else:
            p_dofs, p_increments = np.zeros(0, dtype=np.int64), np.zeros(0)
        # Free-draining sets hold no excess pore pressure; where they meet the other sets they
        # drain them as a drained boundary does, while the body consolidates (a drained step
        # holds all as they are). Pore pressures that no active element holds stay as they
        # are.
        draining = {"drained": np.zeros(0, dtype=np.int64),
                    "undrained": self._draining_pressures[0],
                    "consolidation": self._draining_pressures[1]}[drainage]
        keep = ~np.isin(p_dofs, draining)
        p_dofs = np.concatenate([p_dofs[keep], draining])
        p_increments = np.concatenate([p_increments[keep], -self.nodal_pore_pressure[draining]])
        idle = self._inactive_pressures[~np.isin(self._inactive_pressures, p_dofs)]
        return (np.concatenate([dofs, nu + p_dofs, nu + idle]),
                np.concatenate([increments, p_increments, np.zeros(idle.size)]))

    def split(self, dx: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        return dx[:self.basis.N], dx[self.basis.N:]

    def point_pressures(self, nodal: np.ndarray) -> np.ndarray:
        """The pore pressures (N,) at the integration points of a nodal field (zero in
        inactive and free-draining sets)."""
        values = np.asarray(self.pressure_basis.interpolate(nodal)).reshape(-1)
        return np.where(self._wet_points, values, 0.0)

    def residual(self, dx: np.ndarray, stress: np.ndarray, strain: np.ndarray,
                 load_factor: float, dt: float, theta: float) -> tuple[np.ndarray, np.ndarray]:
        """The out-of-balance vector of a trial increment ``dx`` (displacements, then pore
        pressures) with the points' effective stresses ``stress``, and the level each entry is
        measured against: the force level for the forces, the volume level for the water."""
        du, dp = self.split(dx)
        p = self.nodal_pore_pressure + dp
        f_skeleton = self.internal_forces(stress) + self.hydrostatic_forces()
        f_water = self._C @ p
        f_ext = super().external_forces(load_factor)
        r_u = f_skeleton - f_water - f_ext
        # The water's volume balance: what the skeleton's compression squeezes out, less what
        # the pores store, less what flows out over the step.
        squeezed = -(self._C.T @ du)
        stored = self.storage * (self._M @ dp)
        r_p = squeezed - stored
        volumes = [abs(self._C).T @ np.abs(du), np.abs(stored)]
        if dt > 0.0:
            flowed = dt * (self._H @ (self.nodal_pore_pressure + theta * dp))
            r_p -= flowed
            volumes.append(np.abs(flowed))
        tiny = np.finfo(float).tiny
        force_level = max(np.linalg.norm(f_skeleton), np.linalg.norm(f_water),
                          np.linalg.norm(f_ext), tiny)
        volume_level = max(max(np.linalg.norm(v) for v in volumes), tiny)
        levels = np.concatenate([np.full(r_u.size, force_level),
                                 np.full(r_p.size, volume_level)])
        return np.concatenate([r_u, r_p]), levels

    def jacobian(self, tangent: np.ndarray, dt: float, theta: float) -> scipy.sparse.csr_matrix:
        """The derivative of :meth:`residual` with respect to the increments: the skeleton's
        stiffness, the coupling, and the storage and flow matrices (symmetric, indefinite)."""
        K = self.stiffness(tangent)
        water = self.storage * self._M
        if dt > 0.0:
            if self._H is None:
                where = ("" if set(self.sets) == {"soil"}
                         else f" (set {self._without_permeability!r} has none)")
                raise ValueError(f"consolidation needs the soil's permeability{where}: give "
                                 f"SaturatedSolid(..., permeability=k)")
            water = water + (theta * dt) * self._H
        return scipy.sparse.bmat([[K, -self._C], [-self._C.T, -water]], format="csr")

    def unknown_scale(self, jacobian: scipy.sparse.spmatrix) -> np.ndarray:
        """Scales of the unknowns for the linear solve: 1 for the displacements, and for each
        pore pressure one that brings its equation's pivot (the Schur complement of the
        skeleton's stiffness, about ``sum C_ij^2 / K_ii``) to the size of the stiffness's."""
        nu = self.basis.N
        stiffness = np.abs(jacobian.diagonal()[:nu])
        typical = float(np.median(stiffness[stiffness > 0])) if (stiffness > 0).any() else 1.0
        C2 = self._C.multiply(self._C)
        schur = C2.T @ (1.0 / np.where(stiffness > 0, stiffness, typical))
        pivot = np.maximum(schur, np.abs(jacobian.diagonal()[nu:]))
        p_scale = np.sqrt(typical / np.where(pivot > 0, pivot, typical))
        return np.concatenate([np.ones(nu), p_scale])

    def commit_step(self, dx: np.ndarray, strain: np.ndarray, load_factor: float,
                    dt: float) -> None:
        du, dp = self.split(dx)
        super().commit_step(du, strain, load_factor, dt)
        self.nodal_pore_pressure = self.nodal_pore_pressure + dp
        self.pore_pressure = self.point_pressures(self.nodal_pore_pressure)
        self.time += dt
