"""A body of one soil model meshed with scikit-fem: strains at the integration points, internal
forces and the stiffness matrix, from scikit-fem's elements, quadrature and numbering and what
the material points give."""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping
from typing import Optional, Union

import numpy as np
import numpy.typing as npt
import scipy.sparse

from .. import abstract
from . import ground
from .ground import WATER_UNIT_WEIGHT
from .layers import LayeredBody, Material, SetPoints, StartStateError, make_sets

import skfem

__all__ = ["Solid", "StartStateError"]

# Vector positions (11, 22, 33, 12, 13, 23) of the strain and stress components a mesh of
# each dimension carries; in two dimensions the body is in plane strain.
_IN_PLANE = {2: (0, 1, 3), 3: (0, 1, 2, 3, 4, 5)}
# The strain components a consistent tangent needs the columns of: in plane strain the
# out-of-plane strains stay zero.
_TANGENT_COMPONENTS = {2: (0, 1, 3), 3: None}
# The tensor entries (i, j) of each of those components.
_ENTRIES = {2: ((0, 0), (1, 1), (0, 1)),
            3: ((0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2))}


def _check_traction(t: np.ndarray, x: np.ndarray) -> None:
    """Refuse a traction (dim, ...) that is not finite at some of the facet points x."""
    not_finite = ~np.isfinite(t).all(axis=0)
    if not_finite.any():
        at = np.argwhere(not_finite)[0]
        point = x[(slice(None), *at)]
        raise ValueError(f"the traction is not finite at ({', '.join(f'{c:.6g}' for c in point)})"
                         f": {t[(slice(None), *at)].tolist()}")


def _default_element(mesh: skfem.Mesh) -> tuple[skfem.Element, int]:
    """Quadratic elements that do not lock under plastic flow at constant volume: 8-node
    quadrilaterals and 20-node hexahedra with reduced (2 by 2) integration, 6-node triangles
    and 10-node tetrahedra with the rule exact for their stiffness."""
    if isinstance(mesh, skfem.MeshQuad):
        return skfem.ElementQuadS2(), 3
    if isinstance(mesh, skfem.MeshTri):
        return skfem.ElementTriP2(), 2
    if isinstance(mesh, skfem.MeshHex):
        return skfem.ElementHexS2(), 3
    if isinstance(mesh, skfem.MeshTet):
        return skfem.ElementTetP2(), 2
    raise TypeError(f"no default element for a {type(mesh).__name__}; give element and intorder")


class Solid(LayeredBody, ground.GroundLoads):
    """One body of one model, or of several element sets of their own models: the
    displacement field, the material points at its integration points and the loads and
    supports of a load factor.

    Parameters
    ----------
    mesh : skfem.Mesh
        A two-dimensional mesh (plane strain) or a three-dimensional one.
    model : Elastic, Elastoplastic or CompiledModel, or a mapping of names to Material
        The soil model; a compiled model integrates the points on several threads. Or the
        element sets of the body by name (layers, a fill, a structure), each a
        :class:`~soilstep.fe.Material` with its model, elements, start stress and state and
        unit weights: each set keeps its own points (``body.sets[name].points``), and
        ``body.points`` gathers them in the body's order.
    element : skfem.Element, optional
        The scalar element of each displacement component, with ``intorder`` the quadrature
        order. By default, quadratic elements that do not lock under plastic flow at constant
        volume: 8-node quadrilaterals and 20-node hexahedra with reduced (2 × 2 or 2 × 2 × 2)
        integration, 6-node triangles and 10-node tetrahedra with the rule exact for their
        stiffness.
    stress : array_like (N, 6) or (6,), or callable, optional
        Start stresses (soil convention: compression positive), or a function of the
        coordinates of the integration points, shape (dim, N), returning (N, 6) or (6,).
        Default: the model's own stress (zero for the ready models).
    state : array_like (N, n) or (n,), or callable, optional
        Start state variables, or a function of the coordinates as for ``stress``; the
        model's own by default.
    threads : int, optional
        Threads of a compiled model's points.
    water_bulk_modulus : float, optional
        Undrained analysis: the pores are filled with water of this bulk modulus, which
        takes the volume change of every point as excess pore pressure,
        ``pore_pressure += water_bulk_modulus * strain_vol`` (compression positive). The
        model's stresses are then effective stresses; forces and stiffness come from the
        total stresses. A large value (a hundred to a thousand times the soil's bulk
        modulus) makes the body nearly incompressible, which the default elements carry
        without locking. Default: drained, no pore pressure.
    phreatic_level : float, optional
        The height of the water table: below it the pore water is hydrostatic,
        ``u = water_unit_weight * (phreatic_level - z)`` (:attr:`hydrostatic_pressure`),
        the soil weighs its saturated unit weight, and the total stress is the effective
        stress plus the pore pressure. Default: no water.
    water_unit_weight : float
        kN/m³, 9.81 by default.
    start_tolerance : float or None
        How far out of balance with the loads the start state may be, relative to the force
        level: the first step checks it (:meth:`check_start`) and raises
        :class:`~soilstep.fe.ground.StartEquilibriumError` beyond it, naming the size and
        where the out-of-balance force is largest. None: no check.

    Raises
    ------
    StartStateError
        Where the model cannot take a zero strain increment from the start stress and state
        of a point (Modified Cam Clay at zero stress, for one): the first such point, its
        coordinates and the model's message.

    Notes
    -----
    Strains and stresses follow the soil convention, compression positive: the strain of a
    point is minus the symmetric displacement gradient. Loads are given as nodal force vectors
    (``constant`` and ``reference`` at load factor 1); supports as degrees of freedom whose
    displacement is the load factor times a given value. The weight of the sets (their unit
    weights) is a load at every load factor: the start stresses must carry it.
    """

    def __init__(self, mesh: skfem.Mesh,
                 model: Union[abstract.Elastic, Mapping[str, Material]], *,
                 element: Optional[skfem.Element] = None, intorder: Optional[int] = None,
                 stress: Union[npt.ArrayLike, Callable, None] = None,
                 state: Union[npt.ArrayLike, Callable, None] = None,
                 threads: Optional[int] = None,
                 water_bulk_modulus: Optional[float] = None,
                 phreatic_level: Optional[float] = None,
                 water_unit_weight: float = WATER_UNIT_WEIGHT,
                 start_tolerance: Optional[float] = 1e-3) -> None:
        if water_bulk_modulus is not None and not 0.0 < water_bulk_modulus < math.inf:
            raise ValueError(f"water_bulk_modulus must be positive and finite, got "
                             f"{water_bulk_modulus}")
        if phreatic_level is not None and not np.isfinite(phreatic_level):
            raise ValueError(f"phreatic_level must be finite, got {phreatic_level}")
        if not (np.isfinite(water_unit_weight) and water_unit_weight > 0.0):
            raise ValueError(f"water_unit_weight must be positive, got {water_unit_weight}")
        if start_tolerance is not None and not 0.0 < start_tolerance < math.inf:
            raise ValueError(f"start_tolerance must be positive and finite, or None, got "
                             f"{start_tolerance}")
        if element is None:
            element, default_order = _default_element(mesh)
            intorder = default_order if intorder is None else intorder
        self.dim = mesh.dim()
        if self.dim not in _IN_PLANE:
            raise ValueError(f"a {self.dim}-dimensional mesh; 2 (plane strain) or 3 expected")
        self.mesh = mesh
        self.intorder = intorder
        self.basis = skfem.Basis(mesh, skfem.ElementVector(element), intorder=intorder)
        self.n_quadrature = self.basis.X.shape[-1]
        N = self.basis.nelems * self.n_quadrature
        self.phreatic_level = None if phreatic_level is None else float(phreatic_level)
        self.water_unit_weight = float(water_unit_weight)
        self.start_tolerance = start_tolerance
        self._start_checked = False
        self._active_points: Optional[np.ndarray] = None  # None: every set is active
        self._caches: dict = {}
        #: Hydrostatic pore pressures (N,) at the integration points, kPa, compression
        #: positive: steady, from the phreatic level.
        self.hydrostatic_pressure = ground.hydrostatic_pressure(self,
                                                                self.quadrature_points()[-1])
        self.water_bulk_modulus = (None if water_bulk_modulus is None
                                   else float(water_bulk_modulus))
        #: Excess pore pressures (N,) of the committed state, compression positive; zero in a
        #: drained body.
        self.pore_pressure = np.zeros(N)
        self.u = np.zeros(self.basis.N)
        self.load_factor = 0.0
        #: The time of the committed state (it passes only while a saturated body
        #: consolidates).
        self.time = 0.0
        self.constant_load = np.zeros(self.basis.N)
        self.reference_load = np.zeros(self.basis.N)
        self._prescribed: dict[int, float] = {}
        self._ties: list[np.ndarray] = []
        self._converged_tangent: Optional[np.ndarray] = None
        self._shape_function_strains()
        # The sets come last: rules of their start stresses use the body's forms.
        if isinstance(model, Mapping):
            if stress is not None or state is not None:
                raise ValueError("a body of several sets takes the start stress and state of "
                                 "each in its Material")
            #: The element sets by name (:class:`~soilstep.fe.layers.MaterialSet`).
            self.sets = make_sets(self, model, threads)
            self.points = SetPoints(self.sets, N)
        else:
            # One set of every element, whose points are the body's.
            self.sets = make_sets(self, {"soil": Material(model, stress=stress, state=state)},
                                  threads)
            self.points = self.sets["soil"].points
        # A start state the model refuses is refused here, where it is given, rather than as
        # NaN tangents in the first step's stiffness; the tangents are those the first step
        # needs.
        self.tangent()

    # --- geometry -----------------------------------------------------------------------

    def quadrature_points(self) -> np.ndarray:
        """Coordinates (dim, N) of the integration points, in the order of the points."""
        x = self.basis.mapping.F(self.basis.X)  # (dim, elements, points)
        return x.reshape(self.dim, -1)

    def dofs(self, where: Callable[[np.ndarray], np.ndarray],
             component: Optional[int] = None) -> np.ndarray:
        """Degrees of freedom on the boundary facets whose points satisfy ``where(x)``, of
        one displacement component (0, 1, 2) or of all."""
        view = self.basis.get_dofs(where)
        if component is None:
            return view.all()
        return view.all([f"u^{component + 1}"])

    @property
    def dof_locations(self) -> np.ndarray:
        """Coordinates (dim, ndofs) of the degrees of freedom."""
        return self.basis.doflocs

    # --- supports and loads --------------------------------------------------------------

    def prescribe(self, dofs: npt.ArrayLike, values: npt.ArrayLike = 0.0) -> None:
        """Displacement of ``dofs`` at load factor 1 (zero: fixed); it is the load factor times
        this value.

        ``dofs`` are indices of degrees of freedom, or a boolean mask with one entry per
        degree of freedom that selects them (``body.dof_locations[1] == 0.0``). ``values``
        is one value, or one per degree of freedom selected. A degree of freedom prescribed
        again keeps its value; a different value is refused.
        """
        dofs = self._dof_indices(dofs)
        try:
            values = np.broadcast_to(np.asarray(values, dtype=float), dofs.shape)
        except ValueError:
            raise ValueError(f"{np.shape(values)} values for {dofs.size} degrees of freedom"
                             ) from None
        not_finite = ~np.isfinite(values)
        if not_finite.any():
            i = int(np.flatnonzero(not_finite)[0])
            raise ValueError(f"the value prescribed to dof {dofs[i]} is not finite: {values[i]}")
        added: dict[int, float] = {}
        for dof, value in zip(dofs.tolist(), values.tolist()):
            before = added.get(dof, self._prescribed.get(dof))
            if before is not None and before != value:
                raise ValueError(f"dof {dof} is prescribed twice with different values: "
                                 f"{before} and {value}")
            added[dof] = value
        self._prescribed.update(added)

    def _dof_indices(self, dofs: npt.ArrayLike) -> np.ndarray:
        """Indices (int64) of degrees of freedom given as indices or as a boolean mask; a
        negative, fractional or out-of-range one is refused, named."""
        n = self.basis.N
        if not isinstance(dofs, np.ndarray):
            # NumPy would read a True among indices as dof 1.
            kinds = {isinstance(d, (bool, np.bool_))
                     for d in np.asarray(dofs, dtype=object).ravel()}
            if len(kinds) == 2:
                raise TypeError("dofs are booleans mixed with indices; give indices, or a "
                                f"boolean mask with one entry per degree of freedom ({n},)")
        dofs = np.asarray(dofs)
        if dofs.dtype == bool:
            if dofs.shape != (n,):
                raise ValueError(f"a boolean mask of shape {dofs.shape}; one entry per degree "
                                 f"of freedom, ({n},), expected")
            return np.flatnonzero(dofs)
        dofs = dofs.ravel()
        if dofs.size == 0:
            return dofs.astype(np.int64)
        if not np.issubdtype(dofs.dtype, np.number) or np.iscomplexobj(dofs):
            raise TypeError(f"dofs must be indices or a boolean mask, got {dofs.dtype} values")
        fractional = dofs != np.round(dofs)
        if fractional.any():
            raise ValueError(f"dof {dofs[fractional][0]} is not a whole number")
        outside = (dofs < 0) | (dofs >= n)
        if outside.any():
            raise ValueError(f"dof {dofs[outside][0]} is outside 0 to {n - 1}")
        return dofs.astype(np.int64)

    def tie(self, dofs: npt.ArrayLike) -> None:
        """Make ``dofs`` (indices, or a boolean mask as for :meth:`prescribe`) move together:
        one unknown for all of them, as under a rigid smooth plate. The forces on them balance as a whole (a load on any of them is a load
        on the group)."""
        dofs = np.unique(self._dof_indices(dofs))
        if dofs.size < 2:
            raise ValueError("a tie needs at least two degrees of freedom")
        tied = set(np.concatenate(self._ties).tolist()) if self._ties else set()
        if tied & set(dofs.tolist()):
            raise ValueError("a degree of freedom can be in one tie only")
        self._ties.append(dofs)

    def reduction(self, free: np.ndarray) -> Optional[scipy.sparse.csr_matrix]:
        """The matrix P (free, unknowns) that gives the free degrees of freedom from the
        unknowns of a step: one per tie, one for each other free one; None without ties."""
        if not self._ties:
            return None
        column = np.full(self.n_dofs, -1, dtype=np.int64)
        column[free] = 0
        for group in self._ties:
            if (column[group] < 0).any():
                raise ValueError("a tied degree of freedom is also prescribed")
        n = 0
        for group in self._ties:
            column[group] = n
            n += 1
        single = np.flatnonzero(column == 0)
        single = single[~np.isin(single, np.concatenate(self._ties))]
        column[single] = n + np.arange(single.size)
        return scipy.sparse.csr_matrix(
            (np.ones(free.size), (np.arange(free.size), column[free])),
            shape=(free.size, n + single.size))

    def add_load(self, force: npt.ArrayLike, *, proportional: bool = True) -> None:
        """Add a nodal force vector: proportional to the load factor, or ``constant``."""
        force = np.asarray(force, dtype=float)
        if force.shape != (self.basis.N,):
            raise ValueError(f"a force vector of shape {force.shape}; ({self.basis.N},) expected")
        not_finite = ~np.isfinite(force)
        if not_finite.any():
            dof = int(np.flatnonzero(not_finite)[0])
            raise ValueError(f"the force at dof {dof} is not finite: {force[dof]}")
        if proportional:
            self.reference_load += force
        else:
            self.constant_load += force

    def traction(self, where: Callable[[np.ndarray], np.ndarray],
                 traction: Callable[[np.ndarray, np.ndarray], np.ndarray]) -> np.ndarray:
        """Nodal forces of a traction on the boundary facets where ``where(x)`` holds.
        ``traction(x, n)`` gives the traction vector (dim, ...) from the coordinates and the
        outward normal (in the mechanics convention: a pressure p is ``-p * n``); a traction
        that is not finite somewhere is refused, naming where."""
        facets = self.mesh.facets_satisfying(where)
        if len(facets) == 0:
            raise ValueError("no boundary facet satisfies the condition")
        # Exact for quadratic shape functions times a quadratic traction.
        facet_basis = skfem.FacetBasis(self.mesh, self.basis.elem, facets=facets, intorder=4)

        @skfem.LinearForm
        def work(v, w):
            given = traction(w.x, w.n)
            t = np.array([np.broadcast_to(np.asarray(given[i], dtype=float), w.x.shape[1:])
                          for i in range(self.dim)])
            _check_traction(t, w.x)
            return sum(t[i] * v[i] for i in range(self.dim))

        return work.assemble(facet_basis)

    @property
    def prescribed_dofs(self) -> np.ndarray:
        return np.fromiter(self._prescribed, dtype=np.int64, count=len(self._prescribed))

    @property
    def free_dofs(self) -> np.ndarray:
        free = np.ones(self.n_dofs, dtype=bool)
        free[self.prescribed_dofs] = False
        return np.flatnonzero(free)

    def prescribed_values(self) -> np.ndarray:
        """The displacements of the prescribed degrees of freedom at load factor 1."""
        return np.fromiter(self._prescribed.values(), dtype=float, count=len(self._prescribed))

    def external_forces(self, load_factor: float) -> np.ndarray:
        """The loads at ``load_factor``: the constant ones, the reference ones times the load
        factor, and the weight of the active sets."""
        return self.constant_load + load_factor * self.reference_load + self.weight_forces()

    # --- what a step needs: the formulation's constraints, residual and Jacobian ----------

    @property
    def n_dofs(self) -> int:
        """The number of degrees of freedom of the body's fields."""
        return self.basis.N

    def constraints(self, load_factor: float, drainage: str) -> tuple[np.ndarray, np.ndarray]:
        """The prescribed degrees of freedom of a step to ``load_factor`` and their increments
        over the step; those that no active element holds do not move."""
        dofs = self.prescribed_dofs
        increments = (load_factor - self.load_factor) * self.prescribed_values()
        held = self.inactive_dofs()
        if held.size:
            held = held[~np.isin(held, dofs)]
            dofs, increments = np.concatenate([dofs, held]), np.concatenate(
                [increments, np.zeros(held.size)])
        return dofs, increments

    def residual(self, dx: np.ndarray, stress: np.ndarray, strain: np.ndarray,
                 load_factor: float, dt: float, theta: float) -> tuple[np.ndarray, np.ndarray]:
        """The out-of-balance forces of a trial increment ``dx`` whose points have the
        stresses ``stress`` after the strains ``strain``, and the force level each is measured
        against (the largest of the internal and external forces)."""
        f_int = self.internal_forces(self.total_stress(stress, strain))
        f_ext = self.external_forces(load_factor)
        level = max(np.linalg.norm(f_int), np.linalg.norm(f_ext), np.finfo(float).tiny)
        return f_int - f_ext, np.full(f_int.size, level)

    def jacobian(self, tangent: np.ndarray, dt: float, theta: float) -> scipy.sparse.csr_matrix:
        """The derivative of :meth:`residual` with respect to the increments."""
        if dt > 0.0:
            raise ValueError("a Solid has no pore-pressure field to consolidate: use "
                             "SaturatedSolid")
        return self.stiffness(tangent)

    def unknown_scale(self, jacobian: scipy.sparse.spmatrix) -> Optional[np.ndarray]:
        """Scales of the unknowns for the linear solve; the displacements need none."""
        return None

    def commit_step(self, dx: np.ndarray, strain: np.ndarray, load_factor: float,
                    dt: float) -> None:
        """Make a converged step the committed state."""
        self.points.commit()
        self.pore_pressure = self.trial_pore_pressure(strain)
        self.u = self.u + dx
        self.load_factor = float(load_factor)

    # --- what the points need and give ---------------------------------------------------

    @property
    def tangent_components(self) -> Optional[tuple[int, ...]]:
        """The strain components whose tangent columns the stiffness uses: the in-plane ones
        in plane strain, all in three dimensions (None)."""
        return _TANGENT_COMPONENTS[self.dim]

    def tangent(self) -> np.ndarray:
        """(N, 6, 6) tangents of the converged state: those of the last converged iteration,
        or the elastic matrices at the start."""
        if self._converged_tangent is None:
            self._converged_tangent = self._start_tangent()
        return self._converged_tangent

    def total_stress(self, effective: np.ndarray,
                     strain: Optional[np.ndarray] = None) -> np.ndarray:
        """Total stresses (N, 6) from the points' effective stresses and the pore pressures
        (hydrostatic and excess): the committed ones, plus those of the strain increments
        ``strain`` (N, 6) in an undrained body. Without water the effective stresses
        themselves."""
        pressure = self._on_active(self.trial_pore_pressure(strain) + self.hydrostatic_pressure)
        if self.water_bulk_modulus is None and not pressure.any():
            return effective
        total = np.array(effective, dtype=float)
        total[:, :3] += pressure[:, None]
        return total

    def trial_pore_pressure(self, strain: Optional[np.ndarray] = None) -> np.ndarray:
        """Excess pore pressures (N,) after the strain increments ``strain`` (N, 6) from the
        committed state (none at the points of inactive sets)."""
        if self.water_bulk_modulus is None or strain is None:
            return self.pore_pressure
        return self._on_active(self.pore_pressure
                               + self.water_bulk_modulus * strain[:, :3].sum(axis=1))

    def strain(self, du: np.ndarray) -> np.ndarray:
        """(N, 6) strain increments of the points (compression positive, engineering shear)
        from a displacement increment."""
        local = du[self.basis.element_dofs]  # (dofs of an element, elements)
        strain = np.zeros((6, self.basis.nelems, self.n_quadrature))
        strain[list(_IN_PLANE[self.dim])] = -np.einsum("aieq,ie->aeq", self._B, local)
        return strain.reshape(6, -1).T

    def internal_forces(self, stress: np.ndarray) -> np.ndarray:
        """Nodal forces that the stresses (N, 6), compression positive, exert on the body."""
        sigma = -stress[:, list(_IN_PLANE[self.dim])].T.reshape(
            -1, self.basis.nelems, self.n_quadrature)
        local = np.einsum("aieq,aeq,eq->ie", self._B, sigma, self.basis.dx)
        return np.bincount(self.basis.element_dofs.ravel(), weights=local.ravel(),
                           minlength=self.basis.N)

    def stiffness(self, tangent: np.ndarray, water: bool = True) -> scipy.sparse.csr_matrix:
        """Stiffness matrix from the tangents (N, 6, 6) of the points (of their effective
        stresses: an undrained body adds the water's stiffness, unless ``water`` is False)."""
        keep = list(_IN_PLANE[self.dim])
        D = tangent[:, keep][:, :, keep]  # (N, m, m)
        if self.water_bulk_modulus is not None and water:
            normal = sum(component < 3 for component in keep)  # they come first
            D = D.copy()
            D[:, :normal, :normal] += self.water_bulk_modulus
            if self._active_points is not None:
                D[~self._active_points] = 0.0
        D = np.moveaxis(D, 0, -1).reshape(len(keep), len(keep), self.basis.nelems,
                                          self.n_quadrature)
        DB = np.einsum("abeq,bjeq->ajeq", D, self._B)
        local = np.einsum("aieq,ajeq,eq->eij", self._B, DB, self.basis.dx)
        n = self.basis.N
        return scipy.sparse.coo_matrix((local.ravel(), (self._rows, self._columns)),
                                       shape=(n, n)).tocsr()

    def _shape_function_strains(self) -> None:
        # The engineering strains (tension positive) of each shape function at each point:
        # B[a, i, e, q] for strain component a, the element's degree of freedom i, element e
        # and point q. The element matrices and vectors are contractions of B with the points'
        # tangents and stresses, in one step for all elements.
        entries = _ENTRIES[self.dim]
        B = np.empty((len(entries), len(self.basis.basis), self.basis.nelems,
                      self.n_quadrature))
        for i, (field,) in enumerate(self.basis.basis):
            g = field.grad
            for a, (k, l) in enumerate(entries):
                B[a, i] = g[k, k] if k == l else g[k, l] + g[l, k]
        self._B = B
        dofs = self.basis.element_dofs.T  # (elements, dofs of an element)
        self._rows = np.repeat(dofs[:, :, None], dofs.shape[1], axis=2).ravel()
        self._columns = np.repeat(dofs[:, None, :], dofs.shape[1], axis=1).ravel()
