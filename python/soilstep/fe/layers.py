"""Element sets of one body: soil layers, a fill, a structure. Each set has a model, start
stresses and state variables, unit weights and a permeability of its own, and material points
of its own; :class:`SetPoints` gathers them so that the body sees one set of points.

A set is given as a :class:`Material` under its name::

    body = fe.Solid(mesh, {
        "clay": fe.Material(clay_model, elements=lambda c: c[1] > -8.0, unit_weight=17.0,
                            saturated_unit_weight=18.0, stress=fe.ground.Geostatic(K0=0.6)),
        "sand": fe.Material(sand_model, unit_weight=18.0, saturated_unit_weight=20.0,
                            stress=fe.ground.Geostatic(phi=35.0)),
    }, phreatic_level=-1.0)
    body.sets["clay"].points.committed_state      # the clay's own state variables
    body.points.committed_stress                  # the whole body's stresses, (N, 6)
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Optional, Union

import numpy as np
import numpy.typing as npt

from .. import abstract
from ..points import CUT_BACK, MaterialPoints, PointsUpdate

if TYPE_CHECKING:  # pragma: no cover
    from .solid import Solid

__all__ = ["Material", "MaterialSet", "SetPoints", "ElementSelector", "StartStateError"]

#: Which elements a set holds: their indices, a boolean mask with one entry per element, a
#: function of the element centroids (dim, elements) returning such a mask, the name of one
#: of the mesh's subdomains, or None for every element no other set claims.
ElementSelector = Union[None, str, Sequence[int], np.ndarray,
                        Callable[[np.ndarray], np.ndarray]]


def _weight(value: Optional[float], name: str) -> Optional[float]:
    if value is None:
        return None
    value = float(value)
    if not (np.isfinite(value) and value >= 0.0):
        raise ValueError(f"{name} must be finite and not negative, got {value}")
    return value


@dataclass
class Material:
    """One element set of a body: its model and start, and what the soil weighs.

    Parameters
    ----------
    model : Elastic, Elastoplastic or CompiledModel
        The set's soil model (effective stresses).
    elements : ElementSelector
        The set's elements: indices, a boolean mask over the elements, a function of the
        element centroids (dim, elements) returning such a mask, a subdomain name of the
        mesh, or None (the default) for every element that no other set claims.
    stress : array_like (n, 6) or (6,), callable, or a start rule
        Start effective stresses of the set's points: an array, a function of their
        coordinates (dim, n), or a rule such as :class:`soilstep.fe.ground.Geostatic`.
        Default: the model's own stress.
    state : array_like (n, k) or (k,), callable, or a start rule
        Start state variables: an array, a function of the coordinates, or a rule that
        takes the start stress such as :class:`soilstep.fe.ground.CamClayOCR`. Default: the
        model's own.
    unit_weight : float
        kN/m³ above the phreatic level (dry or moist soil); 0 by default: weightless.
    saturated_unit_weight : float, optional
        kN/m³ below the phreatic level; ``unit_weight`` by default.
    permeability : float or (float, float), optional
        Hydraulic conductivity of the set in a :class:`~soilstep.fe.SaturatedSolid` (one
        value, or horizontal and vertical); the body's ``permeability`` by default.
    drained : bool
        In a :class:`~soilstep.fe.SaturatedSolid`, free-draining soil (sand, gravel, a
        fill): its excess pore pressures stay zero. Where it meets the other sets it drains
        them as a drained boundary does: while the body consolidates (in an undrained step
        no water reaches it). It needs no permeability. Otherwise every set holds its pore
        water as the step's drainage says.
    active : bool
        Whether the set is part of the body at the start; a set to be built later (a lift
        of an embankment) starts inactive and is activated by a construction phase.
    """

    model: abstract.Elastic
    elements: ElementSelector = None
    stress: Any = None
    state: Any = None
    unit_weight: float = 0.0
    saturated_unit_weight: Optional[float] = None
    permeability: Union[float, Sequence[float], None] = None
    drained: bool = False
    active: bool = True

    def __post_init__(self) -> None:
        if not isinstance(self.model, abstract.Elastic):
            raise TypeError(f"a Material needs a model derived from Elastic or Elastoplastic "
                            f"(or a compiled model), got {type(self.model).__name__}")
        self.unit_weight = _weight(self.unit_weight, "unit_weight")
        self.saturated_unit_weight = _weight(self.saturated_unit_weight,
                                             "saturated_unit_weight")
        if self.saturated_unit_weight is None:
            self.saturated_unit_weight = self.unit_weight


class MaterialSet:
    """A set of a body as the body holds it: ``name``, ``material``, its ``elements``
    (indices), the indices of its points among the body's (``point_index``), their
    coordinates, its own :class:`~soilstep.points.MaterialPoints` (``points``) and whether
    it is ``active``."""

    def __init__(self, name: str, material: Material, elements: np.ndarray,
                 point_index: np.ndarray, coordinates: np.ndarray) -> None:
        self.name = name
        self.material = material
        self.elements = elements
        self.point_index = point_index
        self.coordinates = coordinates
        self.points: MaterialPoints = None  # type: ignore[assignment]
        self.active = bool(material.active)

    @property
    def model(self) -> abstract.Elastic:
        return self.material.model

    @property
    def n_points(self) -> int:
        return self.point_index.size

    def __repr__(self) -> str:
        return (f"<MaterialSet {self.name!r}: {self.elements.size} elements, "
                f"{self.n_points} points, {'active' if self.active else 'inactive'}>")


def select_elements(mesh, materials: Mapping[str, Material]) -> dict[str, np.ndarray]:
    """The element indices of each set; every element must lie in exactly one set."""
    n = mesh.t.shape[1]
    owner = np.full(n, -1)
    names = list(materials)
    rest = [name for name in names if materials[name].elements is None]
    if len(rest) > 1:
        raise ValueError(f"only one set may take the elements no other set claims "
                         f"(elements=None): {', '.join(rest)}")
    centroids = mesh.p[:, mesh.t].mean(axis=1)
    chosen: dict[str, np.ndarray] = {}
    for k, name in enumerate(names):
        selector = materials[name].elements
        if selector is None:
            continue
        if isinstance(selector, str):
            subdomains = mesh.subdomains or {}
            if selector not in subdomains:
                raise ValueError(f"set {name!r}: the mesh has no subdomain {selector!r} "
                                 f"(it has {', '.join(subdomains) or 'none'})")
            selector = subdomains[selector]
        elif callable(selector):
            selector = selector(centroids)
        index = np.asarray(selector)
        if index.dtype == bool:
            if index.shape != (n,):
                raise ValueError(f"set {name!r}: a mask of shape {index.shape}; one entry per "
                                 f"element, ({n},), expected")
            index = np.flatnonzero(index)
        index = index.astype(np.int64).ravel()
        if ((index < 0) | (index >= n)).any():
            raise ValueError(f"set {name!r}: element indices must lie in 0 to {n - 1}")
        taken = owner[index] >= 0
        if taken.any():
            e = int(index[taken][0])
            raise ValueError(f"element {e} is in two sets: {names[owner[e]]!r} and {name!r}")
        owner[index] = k
        chosen[name] = np.unique(index)
    if rest:
        chosen[rest[0]] = np.flatnonzero(owner < 0)
        owner[owner < 0] = names.index(rest[0])
    missing = np.flatnonzero(owner < 0)
    if missing.size:
        raise ValueError(f"{missing.size} elements are in no set, the first {missing[0]}: "
                         f"give one set elements=None to take the rest")
    for name in names:
        if chosen[name].size == 0:
            raise ValueError(f"set {name!r} has no elements")
    return {name: chosen[name] for name in names}


def _start_values(given, body: "Solid", material_set: MaterialSet, kind: str,
                  stress: Optional[np.ndarray] = None):
    """An array of start values from what a set was given: an array, a function of the
    coordinates, or a rule of :mod:`soilstep.fe.ground`."""
    if given is None:
        return None
    if kind == "stress" and hasattr(given, "start_stress"):
        return given.start_stress(body, material_set)
    if kind == "state" and hasattr(given, "start_state"):
        return given.start_state(body, material_set, stress)
    if callable(given):
        return given(material_set.coordinates)
    return given


def make_sets(body: "Solid", materials: Mapping[str, Material],
              threads: Optional[int]) -> dict[str, MaterialSet]:
    """The body's sets with their points at their start stresses and states."""
    if not materials:
        raise ValueError("give at least one material")
    for name, material in materials.items():
        if not isinstance(name, str) or not name:
            raise TypeError(f"sets are named by strings, got {name!r}")
        if not isinstance(material, Material):
            raise TypeError(f"set {name!r}: a Material expected, got {type(material).__name__}")
    elements = select_elements(body.mesh, materials)
    n_q = body.n_quadrature
    x = body.quadrature_points()
    sets = {}
    for name, material in materials.items():
        index = (elements[name][:, None] * n_q + np.arange(n_q)).ravel()
        sets[name] = MaterialSet(name, material, elements[name], index, x[:, index])
    # Rules of the start stress look at every set (the weight above a point), so all sets
    # exist before any start is worked out.
    body.sets = sets
    body._set_activity()
    for material_set in sets.values():
        material = material_set.material
        stress = _start_values(material.stress, body, material_set, "stress")
        by_stress = hasattr(material.state, "start_state")
        state = None if by_stress else _start_values(material.state, body, material_set,
                                                     "state")
        points = MaterialPoints(material.model, material_set.n_points, stress=stress,
                                state=state, threads=threads)
        if by_stress:
            state = material.state.start_state(body, material_set, points.committed_stress)
            points = MaterialPoints(material.model, material_set.n_points,
                                    stress=points.committed_stress, state=state,
                                    threads=threads)
        material_set.points = points
    return sets


class StartStateError(ValueError):
    """The model cannot take a zero strain increment from the start stress and state of a
    point; ``point`` is its index."""

    def __init__(self, message: str, point: int) -> None:
        super().__init__(message)
        self.point = point


def start_tangents(points: MaterialPoints, coordinates: np.ndarray,
                   index: Optional[np.ndarray] = None, label: str = "") -> np.ndarray:
    """The elastic tangents (n, 6, 6) of a zero strain increment from the points' committed
    state. The first point that the model cannot take it from raises
    :class:`StartStateError`, named by its index among the body's points (``index`` maps
    the points' own to the body's) and its coordinates."""
    update = points.integrate(np.zeros((points.n_points, 6)), tangent="elastic")
    points.revert()
    if update.ok:
        not_finite = ~np.isfinite(update.tangent).all(axis=(1, 2))
        if not not_finite.any():
            return update.tangent
        point, message = int(np.flatnonzero(not_finite)[0]), "its tangent is not finite"
    else:
        point = int(update.failed[0])
        message = update.messages[point]
    where = ", ".join(f"{c:.6g}" for c in coordinates[:, point])
    number = point if index is None else int(index[point])
    raise StartStateError(
        f"the model cannot start from the stress and state of point {number}{label} at "
        f"({where}), stress {points.committed_stress[point].tolist()}, state "
        f"{points.committed_state[point].tolist()}: {message}", number)


def _frozen(array: np.ndarray) -> np.ndarray:
    array.flags.writeable = False
    return array


class SetPoints:
    """The material points of all the sets of a body, presented as one set of N points in
    the body's order: :meth:`integrate` takes the (N, 6) strain increments of all points and
    gives their stresses (N, 6), tangents (N, 6, 6), status and messages; :meth:`commit` and
    :meth:`revert` act on every active set.

    The points of an inactive set are not integrated: their stresses and tangents are zero
    here, so that they add nothing to the body's forces and stiffness (the set's own points
    keep their stresses). State variables differ in number from set to set: :attr:`state`
    is (N, the largest number), each row padded with NaN; a set's own are
    ``body.sets[name].points.state``.
    """

    def __init__(self, sets: Mapping[str, MaterialSet], n_points: int) -> None:
        self.sets = dict(sets)
        self._n = int(n_points)
        self._n_state = max(s.points.n_state for s in self.sets.values())
        self._gather_committed()
        self._stress, self._state = self._committed_stress, self._committed_state

    @property
    def n_points(self) -> int:
        return self._n

    @property
    def n_state(self) -> int:
        """The largest number of state variables of a set."""
        return self._n_state

    @property
    def model(self) -> abstract.Elastic:
        raise AttributeError("the body has several models: each set's is "
                             "body.sets[name].points.model")

    @property
    def stress(self) -> np.ndarray:
        return self._stress

    @property
    def state(self) -> np.ndarray:
        return self._state

    @property
    def committed_stress(self) -> np.ndarray:
        return self._committed_stress

    @property
    def committed_state(self) -> np.ndarray:
        return self._committed_state

    def _gather(self, stress_of, state_of) -> tuple[np.ndarray, np.ndarray]:
        stress = np.zeros((self._n, 6))
        state = np.full((self._n, self._n_state), np.nan)
        for s in self.sets.values():
            if s.active:
                stress[s.point_index] = stress_of(s.points)
            values = state_of(s.points)
            state[s.point_index, :values.shape[1]] = values
        return _frozen(stress), _frozen(state)

    def _gather_committed(self) -> None:
        self._committed_stress, self._committed_state = self._gather(
            lambda p: p.committed_stress, lambda p: p.committed_state)

    def refresh(self) -> None:
        """Gather the committed state again (after a set was activated or deactivated)."""
        self._gather_committed()
        self._stress, self._state = self._committed_stress, self._committed_state

    def integrate(self, strain_increments: npt.ArrayLike,
                  tangent: Optional[str] = "consistent", *,
                  components: Optional[Sequence[int]] = None,
                  substeps: str = "choose") -> PointsUpdate:
        """Integrate the active sets' points from their committed states, as
        :meth:`MaterialPoints.integrate <soilstep.points.MaterialPoints.integrate>` does."""
        strain = np.asarray(strain_increments, dtype=float)
        if strain.shape != (self._n, 6):
            raise ValueError(f"strain_increments has shape {strain.shape}; ({self._n}, 6) "
                             f"is expected.")
        tangents = None if tangent is None else np.zeros((self._n, 6, 6))
        status = np.zeros(self._n, dtype=np.int8)
        messages: list = [None] * self._n
        factor = 1.0
        renewed = 0
        updates = {}
        for s in self.sets.values():
            if not s.active:
                continue
            update = s.points.integrate(strain[s.point_index], tangent, components=components,
                                        substeps=substeps)
            updates[s.name] = update
            if tangents is not None:
                tangents[s.point_index] = update.tangent
            status[s.point_index] = update.status
            for i in update.failed.tolist():
                messages[s.point_index[i]] = update.messages[i]
            factor = min(factor, update.load_factor)
            renewed += update.substeps_renewed
        self._stress, self._state = self._gather(lambda p: p.stress, lambda p: p.state)
        return PointsUpdate(self._stress, self._state,
                            None if tangents is None else _frozen(tangents), status, messages,
                            CUT_BACK if status.any() else factor, renewed)

    def commit(self) -> None:
        for s in self.sets.values():
            if s.active:
                s.points.commit()
        self._committed_stress, self._committed_state = self._stress, self._state

    def revert(self) -> None:
        for s in self.sets.values():
            if s.active:
                s.points.revert()
        self._stress, self._state = self._committed_stress, self._committed_state

    def __repr__(self) -> str:
        names = ", ".join(f"{s.name} ({s.n_points})" for s in self.sets.values())
        return f"<SetPoints: {self._n} points in the sets {names}>"


class LayeredBody:
    """What a :class:`~soilstep.fe.Solid` has of its sets: which are active, and the start
    tangents of their points."""

    def set_active(self, name: str, active: bool = True) -> None:
        """Make a set part of the body (an embankment's lift, a fill: its points start at
        their stress and state, its weight acts) or take it out (an excavation: its
        stiffness, stresses and weight leave the body). Degrees of freedom that no active
        element holds are held where they are. The forces this puts out of balance are the
        caller's to apply gradually: :class:`~soilstep.fe.phases.Construction` does."""
        if name not in self.sets:
            raise ValueError(f"no set {name!r}; the sets are {', '.join(self.sets)}")
        if not isinstance(self.points, SetPoints):
            raise ValueError("a body of one model has one set, always active: give the body "
                             "its sets as Materials")
        chosen = self.sets[name]
        if chosen.active == bool(active):
            return
        tangent = None
        if active:
            tangent = start_tangents(chosen.points, chosen.coordinates, chosen.point_index,
                                     f" (set {name!r})")
        chosen.active = bool(active)
        self.points.refresh()
        self._set_activity()
        if self._converged_tangent is not None:
            converged = np.array(self._converged_tangent)
            converged[chosen.point_index] = 0.0 if tangent is None else tangent
            self._converged_tangent = converged

    def _set_activity(self) -> None:
        """Masks of the active points and elements, and the caches that follow them."""
        elements = np.zeros(self.basis.nelems, dtype=bool)
        for s in self.sets.values():
            elements[s.elements] = s.active
        self.active_elements = elements
        points = np.repeat(elements, self.n_quadrature)
        self._active_points = None if points.all() else points
        self._caches.clear()

    def _on_active(self, values: np.ndarray) -> np.ndarray:
        """Point values (N,), zero at the points of inactive sets."""
        return values if self._active_points is None else \
            np.where(self._active_points, values, 0.0)

    def inactive_dofs(self) -> np.ndarray:
        """Displacement degrees of freedom that no active element holds (held in steps, left
        out of the equilibrium check)."""
        if "inactive" not in self._caches:
            held = np.zeros(self.basis.N, dtype=bool)
            held[self.basis.element_dofs[:, self.active_elements].ravel()] = True
            self._caches["inactive"] = np.flatnonzero(~held)
        return self._caches["inactive"]

    def _start_tangent(self) -> np.ndarray:
        """The elastic tangents of a zero strain increment from the start state (zero for
        inactive sets); the first point that the model cannot take it from is named."""
        if not isinstance(self.points, SetPoints):
            return start_tangents(self.points, self.quadrature_points())
        tangent = np.zeros((self.points.n_points, 6, 6))
        for s in self.sets.values():
            if s.active:
                tangent[s.point_index] = start_tangents(s.points, s.coordinates,
                                                        s.point_index, f" (set {s.name!r})")
        return tangent

