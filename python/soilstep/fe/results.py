"""What an analysis gives, read off a body: the fields at the integration points, averaged over
each element and projected to the mesh's vertices, the plastic points, the resultant force on
a boundary, and histories of chosen points over the steps.

Every field is in the units of the analysis (kN, m, kPa) and the soil convention (stresses
and pore pressures compression positive). Stresses are effective; the total stress is the
effective stress plus the pore pressure on the normal components. Stress vectors are in the
order 11, 22, 33, 12, 13, 23 (in plane strain 33 is the out-of-plane stress, 13 and 23 are
zero). :data:`FIELDS` lists the fields with their units.

The points are read through the small functions at the top of this module, so that a body
whose elements are split into sets of their own points is read in one place.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt
import scipy.sparse
import skfem

from .. import abstract
from .solid import Solid

__all__ = ["FIELDS", "plastic", "p_and_q", "point_fields", "element_fields", "nodal_fields",
           "project", "vertex_displacements", "vertex_pore_pressures", "reaction", "History",
           "HISTORY_KINDS"]

#: The fields of :func:`point_fields`, :func:`element_fields` and :func:`nodal_fields`, with
#: their units and what they hold. State variables are named ``state_`` and the model's name
#: of each (``state_p_c``), or its index where the model names none; their units are the
#: model's. In a body of several sets, a state variable is NaN at the points of the sets whose
#: models have none of that name.
FIELDS = {
    "displacement": ("m", "displacement vector (at the vertices only)"),
    "pore_pressure": ("kPa", "excess pore pressure, compression positive (where the body "
                             "holds water)"),
    "stress": ("kPa", "effective stress, compression positive, 11, 22, 33, 12, 13, 23"),
    "p_prime": ("kPa", "mean effective stress p′ = (σ′11 + σ′22 + σ′33) / 3"),
    "q": ("kPa", "deviatoric stress q = √(3 J2)"),
    "plastic": ("-", "1 at a point on (or beyond) its yield surface, 0 inside it; the "
                     "element mean and the vertex value are the fraction of plastic points"),
}

# Linear meshes whose vertices carry the nodal fields, and the linear element on each.
_LINEAR = {skfem.MeshQuad1: skfem.ElementQuad1, skfem.MeshTri1: skfem.ElementTriP1,
           skfem.MeshHex1: skfem.ElementHex1, skfem.MeshTet1: skfem.ElementTetP1}


# --- what the body holds: read in one place ------------------------------------------------

def _stress(body: Solid) -> np.ndarray:
    """(N, 6) effective stresses of the converged state, in the order of the points."""
    return np.asarray(body.points.committed_stress)


def _names(points) -> list[str]:
    """A field name for each state variable of a set's points: the model's names, or
    indices."""
    n = points.n_state
    names = tuple(getattr(points.model, "state_names", ()) or ())
    if len(names) != n:
        names = tuple(str(i) for i in range(n))
    return [f"state_{name}" for name in names]


def _states(body: Solid) -> dict[str, np.ndarray]:
    """Each state variable of the converged state over all points (N,), by field name; NaN
    at the points of a set whose model has no variable of that name (and of inactive
    sets)."""
    n = body.basis.nelems * body.n_quadrature
    fields: dict[str, np.ndarray] = {}
    for s in body.sets.values():
        for column, name in enumerate(_names(s.points)):
            values = fields.setdefault(name, np.full(n, np.nan))
            if s.active:
                values[s.point_index] = s.points.committed_state[:, column]
    return fields


def _set_of(body: Solid, point: int):
    """The set that holds a point."""
    return next(s for s in body.sets.values() if point in set(s.point_index.tolist()))


def _coordinates(body: Solid) -> np.ndarray:
    """(dim, N) coordinates of the integration points."""
    return body.quadrature_points()


def _weights(body: Solid) -> np.ndarray:
    """(elements, points of an element) integration weights times the Jacobians: each
    point's volume (area in plane strain, per metre)."""
    return np.asarray(body.basis.dx)


def _displacement(body: Solid) -> np.ndarray:
    """The displacement degrees of freedom, m."""
    return np.asarray(body.u)


def _nodal_pore_pressure(body: Solid) -> Optional[np.ndarray]:
    """The pore-pressure field's nodal values of a saturated body, kPa; None otherwise."""
    values = getattr(body, "nodal_pore_pressure", None)
    return None if values is None else np.asarray(values)


def _holds_water(body: Solid) -> bool:
    return _nodal_pore_pressure(body) is not None or body.water_bulk_modulus is not None


def _point_pore_pressure(body: Solid) -> np.ndarray:
    """(N,) excess pore pressures at the integration points."""
    return np.asarray(body.pore_pressure)


def _linear_basis(body: Solid) -> skfem.CellBasis:
    """The linear element on the body's mesh, at the body's integration points: its nodes
    are the mesh's vertices."""
    mesh = body.mesh
    element = _LINEAR.get(type(mesh))
    if element is None:
        raise TypeError(f"fields are written at the vertices of linear quadrilateral, "
                        f"triangular, hexahedral or tetrahedral meshes, not a "
                        f"{type(mesh).__name__}")
    return skfem.CellBasis(mesh, element(), quadrature=body.basis.quadrature)


def vertex_displacements(body: Solid) -> np.ndarray:
    """(vertices, dim) displacements at the mesh's vertices, m: the values of the
    displacement field's vertex nodes."""
    basis = body.basis
    if basis.nodal_dofs.shape[0] != body.dim:
        raise TypeError(f"the displacement element ({type(basis.elem).__name__}) has no "
                        f"value at each vertex to read")
    return _displacement(body)[basis.nodal_dofs].T


def vertex_pore_pressures(body: Solid) -> Optional[np.ndarray]:
    """(vertices,) excess pore pressures at the mesh's vertices, kPa: the nodal field of a
    saturated body (the vertices are the linear pressure element's nodes), the projection
    of the points' pore pressures in a body undrained by a penalty, None in a drained one."""
    nodal = _nodal_pore_pressure(body)
    if nodal is not None:
        return nodal[body.pressure_basis.nodal_dofs[0]]
    if body.water_bulk_modulus is not None:
        return project(body, _point_pore_pressure(body))
    return None


# --- fields at the points, per element and at the vertices --------------------------------

def p_and_q(stress: npt.ArrayLike) -> tuple[np.ndarray, np.ndarray]:
    """Mean effective stress p′ and deviatoric stress q of stress vectors (..., 6)."""
    s = np.asarray(stress, dtype=float)
    p = s[..., :3].mean(axis=-1)
    q = np.sqrt(0.5 * ((s[..., 0] - s[..., 1]) ** 2 + (s[..., 1] - s[..., 2]) ** 2
                       + (s[..., 2] - s[..., 0]) ** 2)
                + 3.0 * (s[..., 3] ** 2 + s[..., 4] ** 2 + s[..., 5] ** 2))
    return p, q


def plastic(body: Solid) -> np.ndarray:
    """(N,) True at the points on their yield surface: the model's yield function at the
    point's stress and state is not below ``-FTOL``, the tolerance within which the
    integration counts a stress as on the surface. A point that yielded and then unloaded
    inside the surface is not plastic; a point whose yield function cannot be evaluated there
    (it raises ValueError or gives NaN) counts as plastic. A model with no yield function
    (purely elastic) has none."""
    marks = np.zeros(body.basis.nelems * body.n_quadrature, dtype=bool)
    for s in body.sets.values():
        if s.active and isinstance(s.points.model, abstract.Elastoplastic):
            marks[s.point_index] = _plastic(s.points.model, s.points.committed_stress,
                                            s.points.committed_state)
    return marks


def _plastic(model: abstract.Elastoplastic, stress: np.ndarray,
             state: np.ndarray) -> np.ndarray:
    """(n,) the marks of :func:`plastic` of points of one model."""
    marks = np.zeros(stress.shape[0], dtype=bool)
    tolerance = model.settings.FTOL
    tensors = np.empty((stress.shape[0], 3, 3))
    for a, (i, j) in enumerate(((0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2))):
        tensors[:, i, j] = tensors[:, j, i] = stress[:, a]
    for point in range(stress.shape[0]):
        try:
            f = model.compute_f(tensors[point], state[point])
        except (ValueError, ArithmeticError):
            f = math.nan
        marks[point] = not f < -tolerance
    return marks


def point_fields(body: Solid) -> dict[str, np.ndarray]:
    """The fields at the integration points, one row per point in the order of
    ``body.quadrature_points()``: ``stress`` (N, 6), ``p_prime``, ``q``, each state variable,
    ``plastic`` (0 or 1) and, where the body holds water, ``pore_pressure``."""
    stress = _stress(body)
    p, q = p_and_q(stress)
    fields = {"stress": stress.copy(), "p_prime": p, "q": q}
    fields.update(_states(body))
    fields["plastic"] = plastic(body).astype(float)
    if _holds_water(body):
        fields["pore_pressure"] = _point_pore_pressure(body).copy()
    return fields


def _by_element(body: Solid, values: np.ndarray) -> np.ndarray:
    """Point values (N, ...) as (elements, points of an element, ...)."""
    return values.reshape((body.basis.nelems, -1) + values.shape[1:])


def element_fields(body: Solid,
                   points: Optional[Mapping[str, np.ndarray]] = None) -> dict[str, np.ndarray]:
    """The fields of :func:`point_fields` (or the given ``points``, fields already read there)
    averaged over each element, weighted by the points' volumes: one row per element of the
    mesh (``plastic`` is the plastic fraction)."""
    weights = _weights(body)
    volume = weights.sum(axis=1)
    points = point_fields(body) if points is None else points
    return {name: np.einsum("eq,eq...->e...", weights, _by_element(body, values))
            / volume.reshape((-1,) + (1,) * (values.ndim - 1))
            for name, values in points.items()}


def project(body: Solid, values: npt.ArrayLike) -> np.ndarray:
    """Values at the integration points (N, ...) carried to the mesh's vertices (vertices,
    ...): each vertex takes the mean of the points around it, weighted by the linear shape
    function of the vertex times the points' volumes. This is the projection onto the linear
    field with a lumped mass matrix: a uniform field is kept exactly, and no value leaves
    the range of the points' values (a consistent projection would overshoot at the jumps of
    a plastic zone)."""
    values = np.asarray(values, dtype=float)
    n_points = body.basis.nelems * body.n_quadrature
    if values.shape[:1] != (n_points,):
        raise ValueError(f"values of shape {values.shape}; one row per integration point, "
                         f"({n_points}, ...), expected")
    linear = _linear_basis(body)
    weights = _weights(body)
    # W[vertex, point]: the vertex's shape function at the point times the point's volume.
    shapes = np.array([np.asarray(shape) for (shape,) in linear.basis])  # (corners, e, q)
    rows = np.broadcast_to(linear.element_dofs[:, :, None], shapes.shape)
    columns = np.broadcast_to(np.arange(n_points).reshape(1, *weights.shape), shapes.shape)
    vertices = body.mesh.p.shape[1]
    W = scipy.sparse.csr_matrix(((shapes * weights).ravel(), (rows.ravel(), columns.ravel())),
                                shape=(vertices, n_points))
    mass = np.asarray(W.sum(axis=1)).ravel()
    total = W @ values.reshape(n_points, -1)
    return (total / mass[:, None]).reshape((vertices,) + values.shape[1:])


def nodal_fields(body: Solid,
                 points: Optional[Mapping[str, np.ndarray]] = None) -> dict[str, np.ndarray]:
    """The fields at the mesh's vertices: ``displacement`` (vertices, dim) and, where the
    body holds water, ``pore_pressure`` (both the nodal fields' own values, see
    :func:`vertex_displacements` and :func:`vertex_pore_pressures`), and the other fields of
    :func:`point_fields` (or of the given ``points``) projected from the points
    (:func:`project`)."""
    fields = {"displacement": vertex_displacements(body)}
    pore_pressure = vertex_pore_pressures(body)
    if pore_pressure is not None:
        fields["pore_pressure"] = pore_pressure
    points = dict(point_fields(body) if points is None else points)
    points.pop("pore_pressure", None)
    names = list(points)
    # One projection of all the point fields side by side.
    columns = [points[name].reshape(points[name].shape[0], -1) for name in names]
    projected = project(body, np.hstack(columns))
    start = 0
    for name, column in zip(names, columns):
        width = column.shape[1]
        values = projected[:, start:start + width]
        fields[name] = values if points[name].ndim > 1 else values[:, 0]
        start += width
    return fields


# --- resultant forces -----------------------------------------------------------------------

def reaction(body: Solid, where: Optional[Callable[[np.ndarray], np.ndarray]] = None, *,
             dofs: Optional[npt.ArrayLike] = None) -> np.ndarray:
    """The resultant force (dim,) that the supports and loads on a boundary exert on the
    body, in kN (kN per metre in plane strain; a symmetric half or quarter carries its part
    only), along the axes: a footing pressed down is pushed up by the soil, and the soil
    down by it, so its vertical component is negative.

    It is the sum of the internal forces of the converged total stresses, less the nodal
    forces of the soil's weight, at the boundary's displacement degrees of freedom: those on
    the boundary facets where ``where(x)`` holds, or the given ``dofs`` (indices, or a
    boolean mask over the displacements). In equilibrium it equals the support reactions
    there plus the loads applied there.
    """
    if (where is None) == (dofs is None):
        raise ValueError("give where or dofs, not both")
    if where is not None:
        chosen = body.dofs(where)
        if chosen.size == 0:
            raise ValueError("no boundary facet satisfies the condition")
    else:
        try:
            chosen = np.unique(body._dof_indices(dofs))
        except ValueError as error:
            raise ValueError(f"{error} (the displacement degrees of freedom)") from None
    forces = body.internal_forces(body.total_stress(_stress(body))) - body.weight_forces()
    return np.array([forces[np.intersect1d(chosen, component)].sum()
                     for component in body.basis.split_indices()])


# --- histories ------------------------------------------------------------------------------

#: The kinds of quantity a :class:`History` records, and what follows each.
HISTORY_KINDS = {
    "u": "location, component (0, 1, 2) or None for the vector: the displacement there, m",
    "pore_pressure": "location: the excess pore pressure there, kPa",
    "stress": "location, component (0 to 5, 'p_prime' or 'q'): the effective stress at the "
              "integration point nearest to the location, kPa",
    "state": "location, name or index: the state variable at the nearest integration point",
    "reaction": "where, component or None: the resultant force on a boundary (reaction())",
}


class History:
    """Chosen quantities recorded at every converged step, for curves over an analysis.

    Parameters
    ----------
    body : Solid or SaturatedSolid
    quantities : mapping of name to a tuple or a callable
        What to record, under a name of one's own. A tuple is a kind of
        :data:`HISTORY_KINDS` and its arguments::

            History(body, {
                "settlement": ("u", (0.0, 0.0), 1),          # vertical displacement at (0, 0)
                "u_centre": ("pore_pressure", (0.0, -2.0)),  # excess pore pressure there
                "q_edge": ("stress", (1.0, -0.5), "q"),      # q at the nearest point
                "p_c": ("state", (1.0, -0.5), "p_c"),
                "force": ("reaction", lambda x: x[1] == 0.0, 1),
            })

        Displacements and the pore pressures of a saturated body are interpolated at the
        location by their fields' shape functions; stresses and state variables are those of
        the nearest integration point (and so is the pore pressure of a body undrained by a
        penalty). A callable ``f(body)`` records whatever it returns.
    start : bool
        Record the body's state now, before any step, as the first entry (the start of a
        load–settlement curve).

    Pass it as ``on_step`` to :func:`~soilstep.fe.advance` or :func:`~soilstep.fe.consolidate`
    (``history(body, result)`` records one entry), then read ``history["settlement"]``,
    ``history.load_factor`` and ``history.time``: arrays with one entry per record.
    """

    def __init__(self, body: Solid, quantities: Mapping[str, Union[tuple, Callable]], *,
                 start: bool = True) -> None:
        self.body = body
        self._read: dict[str, Callable[[Solid], Any]] = {
            name: self._reader(name, quantity) for name, quantity in quantities.items()}
        self._records: dict[str, list] = {name: [] for name in self._read}
        self._load_factor: list[float] = []
        self._time: list[float] = []
        if start:
            self()

    def __call__(self, body: Optional[Solid] = None, result: Any = None) -> None:
        """Record the body's converged state (``body`` and ``result`` as ``on_step`` passes
        them)."""
        if body is not None and body is not self.body:
            raise ValueError("this history records another body")
        for name, read in self._read.items():
            self._records[name].append(read(self.body))
        self._load_factor.append(self.body.load_factor)
        self._time.append(self.body.time)

    def __getitem__(self, name: str) -> np.ndarray:
        return np.asarray(self._records[name])

    def __len__(self) -> int:
        return len(self._load_factor)

    def keys(self):
        return self._records.keys()

    @property
    def load_factor(self) -> np.ndarray:
        """The load factor of each record."""
        return np.asarray(self._load_factor)

    @property
    def time(self) -> np.ndarray:
        """The body's time of each record."""
        return np.asarray(self._time)

    # --- one reader per quantity, its locations found once --------------------------------

    def _reader(self, name: str, quantity) -> Callable[[Solid], Any]:
        if callable(quantity):
            return quantity
        if not isinstance(quantity, tuple) or not quantity or quantity[0] not in HISTORY_KINDS:
            raise ValueError(f"{name}: a tuple whose first entry is one of "
                             f"{', '.join(HISTORY_KINDS)}, or a function of the body, "
                             f"expected; got {quantity!r}")
        kind, *arguments = quantity
        try:
            return getattr(self, f"_read_{kind}")(*arguments)
        except TypeError as error:
            raise TypeError(f"{name}: {kind} takes {HISTORY_KINDS[kind]}; {error}") from None
        except ValueError as error:
            raise ValueError(f"{name}: {error}") from None

    def _location(self, location) -> np.ndarray:
        x = np.asarray(location, dtype=float).reshape(-1)
        if x.shape != (self.body.dim,):
            raise ValueError(f"a location of {x.size} coordinates in a {self.body.dim}-"
                             f"dimensional body")
        return x

    def _nearest_point(self, location) -> int:
        x = self._location(location)
        return int(np.argmin(((_coordinates(self.body) - x[:, None]) ** 2).sum(axis=0)))

    def _read_u(self, location, component: Optional[int] = None):
        if component is not None and component not in range(self.body.dim):
            raise ValueError(f"component {component!r} of a {self.body.dim}-dimensional "
                             f"displacement")
        # One row per component of the vector at the location.
        probe = self.body.basis.probes(self._location(location)[:, None]).tocsr()
        if component is not None:
            probe = probe[component:component + 1]
        if component is None:
            return lambda body: probe @ _displacement(body)
        return lambda body: float((probe @ _displacement(body))[0])

    def _read_pore_pressure(self, location):
        body = self.body
        if _nodal_pore_pressure(body) is not None:
            probe = body.pressure_basis.probes(self._location(location)[:, None]).tocsr()
            return lambda body: float((probe @ _nodal_pore_pressure(body))[0])
        if body.water_bulk_modulus is None:
            raise ValueError("a drained body has no pore pressures")
        point = self._nearest_point(location)
        return lambda body: float(_point_pore_pressure(body)[point])

    def _read_stress(self, location, component):
        point = self._nearest_point(location)
        if component in ("p_prime", "q"):
            which = 0 if component == "p_prime" else 1
            return lambda body: float(p_and_q(_stress(body)[point])[which])
        if component not in range(6):
            raise ValueError(f"a stress component is 0 to 5 (11, 22, 33, 12, 13, 23), "
                             f"'p_prime' or 'q'; got {component!r}")
        return lambda body: float(_stress(body)[point, component])

    def _read_state(self, location, variable):
        point = self._nearest_point(location)
        held = _set_of(self.body, point)
        names = [name[len("state_"):] for name in _names(held.points)]
        if isinstance(variable, str):
            if variable not in names:
                raise ValueError(f"no state variable {variable!r}; the model's are "
                                 f"{', '.join(names) or 'none'}")
            variable = names.index(variable)
        if variable not in range(len(names)):
            raise ValueError(f"state variable {variable!r} of {len(names)}")
        own = int(np.flatnonzero(held.point_index == point)[0])
        return lambda body: float(body.sets[held.name].points.committed_state[own, variable])

    def _read_reaction(self, where, component: Optional[int] = None):
        if component is not None and component not in range(self.body.dim):
            raise ValueError(f"component {component!r} of a {self.body.dim}-dimensional "
                             f"force")
        dofs = self.body.dofs(where)
        if dofs.size == 0:
            raise ValueError("no boundary facet satisfies the condition")
        if component is None:
            return lambda body: reaction(body, dofs=dofs)
        return lambda body: float(reaction(body, dofs=dofs)[component])
