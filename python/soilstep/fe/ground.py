"""The ground's own weight and its start state: unit weights and gravity, the phreatic level and
its hydrostatic pore pressures, the geostatic start of level ground (K0, Jaky's K0, K0 of
overconsolidated soil), start state variables from the overconsolidation ratio, and the check
that the start state is in equilibrium with the loads.

Stresses and pore pressures are compression positive; the vertical axis is the last
coordinate, upwards. Below the phreatic level ``h`` the pore water is hydrostatic,
``u = gamma_w (h - z)``; the total stress of a point is its effective stress plus the pore
pressure on the normal components. In a :class:`~soilstep.fe.SaturatedSolid` the pore
pressure of a point is the hydrostatic one plus the excess pore pressure of its field::

    total = effective + hydrostatic + excess

The hydrostatic part is steady (it drives no flow) and stays as it is; the excess part is the
field that consolidates.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional, Union

import numpy as np
import skfem

if TYPE_CHECKING:  # pragma: no cover
    from .layers import MaterialSet
    from .solid import Solid

__all__ = ["WATER_UNIT_WEIGHT", "Geostatic", "ElasticGravity", "CamClayOCR", "IsotropicOCR", "jaky",
           "k0_overconsolidated", "friction_angle", "vertical_stress", "hydrostatic_pressure",
           "weight_forces", "StartBalance", "StartEquilibriumError", "start_balance"]

#: The unit weight of water, kN/m³.
WATER_UNIT_WEIGHT = 9.81

# Layer boundaries closer than this part of the ground's height are taken as one.
_TOUCH = 1e-9

Profile = Union[float, Callable[[np.ndarray], np.ndarray]]


def jaky(phi: float) -> float:
    """K0 of normally consolidated soil from its friction angle ``phi`` (degrees):
    ``1 - sin phi`` (Jaky, 1944)."""
    return 1.0 - math.sin(math.radians(phi))


def k0_overconsolidated(phi: float, ocr: Union[float, np.ndarray]) -> Union[float, np.ndarray]:
    """K0 of soil unloaded to an overconsolidation ratio ``ocr`` (the vertical
    preconsolidation stress over the vertical effective stress):
    ``(1 - sin phi) OCR^(sin phi)`` (Mayne and Kulhawy, 1982, "K0–OCR relationships in
    soil", J. Geotech. Eng. Div. ASCE 108(GT6), 851–872)."""
    s = math.sin(math.radians(phi))
    k0 = (1.0 - s) * np.asarray(ocr, dtype=float) ** s
    return float(k0) if k0.ndim == 0 else k0


def friction_angle(M: float) -> float:
    """The friction angle (degrees) of the critical-state slope ``M`` in triaxial
    compression: ``sin phi = 3 M / (6 + M)``."""
    return math.degrees(math.asin(3.0 * M / (6.0 + M)))


def _values(given: Profile, x: np.ndarray, name: str) -> np.ndarray:
    """One value per point (n,) of a number or a function of the coordinates (dim, n)."""
    values = given(x) if callable(given) else given
    values = np.broadcast_to(np.asarray(values, dtype=float), x.shape[1:])
    if not np.isfinite(values).all():
        raise ValueError(f"{name} is not finite at some points")
    return values


def hydrostatic_pressure(body: "Solid", z: np.ndarray) -> np.ndarray:
    """The hydrostatic pore pressure at heights ``z``: ``gamma_w (h - z)`` below the body's
    phreatic level ``h``, zero above it and without one."""
    if body.phreatic_level is None:
        return np.zeros(np.shape(z))
    return body.water_unit_weight * np.maximum(body.phreatic_level - np.asarray(z), 0.0)


def _profile(body: "Solid") -> list[tuple[float, float, float, float]]:
    """The layers of level ground, top down: (top, bottom, unit weight, saturated unit
    weight) of each active set, which must lie one under the other."""
    vertical = body.dim - 1
    layers = []
    for s in body.sets.values():
        if not s.active:
            continue
        z = body.mesh.p[vertical, body.mesh.t[:, s.elements]]
        layers.append((float(z.max()), float(z.min()), s.material.unit_weight,
                       s.material.saturated_unit_weight, s.name))
    layers.sort(key=lambda layer: -layer[0])
    height = layers[0][0] - min(layer[1] for layer in layers)
    for upper, lower in zip(layers, layers[1:]):
        if abs(upper[1] - lower[0]) > _TOUCH * height:
            raise ValueError(
                f"a geostatic start needs level ground in horizontal layers, one under the "
                f"other: the sets {upper[4]!r} ({upper[1]:g} to {upper[0]:g}) and "
                f"{lower[4]!r} ({lower[1]:g} to {lower[0]:g}) "
                f"{'overlap' if upper[1] < lower[0] else 'leave a gap'} in height; for other "
                f"ground apply the weight by fe.gravity_loading")
    return [layer[:4] for layer in layers]


def vertical_stress(body: "Solid", z: np.ndarray) -> np.ndarray:
    """The total vertical stress of level ground at heights ``z``: the weight of the soil
    above (each set's unit weight above the phreatic level, its saturated one below), and of
    the water standing above the ground surface where the phreatic level is higher (whose
    pressure on the surface the body must then carry as a load)."""
    z = np.asarray(z, dtype=float)
    layers = _profile(body)
    level = -math.inf if body.phreatic_level is None else body.phreatic_level
    sigma = np.zeros(z.shape)
    for top, bottom, dry, wet in layers:
        low = np.clip(z, bottom, top)
        split = np.clip(level, low, top)  # between the dry part above and the wet below
        sigma += dry * (top - split) + wet * (split - low)
    surface = layers[0][0]
    if level > surface:
        sigma += body.water_unit_weight * (level - surface)
    return sigma


class Geostatic:
    """The geostatic start of level ground: ``sigma'_v`` from the weights above (see
    :func:`vertical_stress`) less the hydrostatic pore pressure, ``sigma'_h = K0 sigma'_v``
    on both horizontal components, no shear.

    Give ``K0``, a number or a function of the points' coordinates (dim, n); or the friction
    angle ``phi`` (degrees): Jaky's ``1 - sin phi`` for normally consolidated soil, and with
    an overconsolidation ratio ``OCR`` (a number or a function of the coordinates) the
    relation of Mayne and Kulhawy (1982), ``K0 = (1 - sin phi) OCR^(sin phi)``.
    ``surcharge`` (kPa) is a uniform pressure on the ground surface, which the body must
    carry as a load too.

    The ground must be level, its active sets horizontal layers one under the other; for
    ground that is not level, :func:`soilstep.fe.gravity_loading` applies the weight.
    """

    def __init__(self, K0: Optional[Profile] = None, *, phi: Optional[float] = None,
                 OCR: Profile = 1.0, surcharge: float = 0.0) -> None:
        if (K0 is None) == (phi is None):
            raise ValueError("give exactly one of K0 and phi")
        if K0 is not None and not (callable(OCR) or OCR == 1.0):
            raise ValueError("a K0 given already holds the overconsolidation; give phi with "
                             "OCR for K0 from the overconsolidation ratio")
        if phi is not None and not 0.0 < phi < 90.0:
            raise ValueError(f"phi must lie between 0 and 90 degrees, got {phi}")
        if not np.isfinite(surcharge):
            raise ValueError(f"surcharge must be finite, got {surcharge}")
        self.K0, self.phi, self.OCR, self.surcharge = K0, phi, OCR, float(surcharge)

    def k0(self, x: np.ndarray) -> np.ndarray:
        """K0 at the points of coordinates ``x`` (dim, n)."""
        if self.K0 is not None:
            k0 = _values(self.K0, x, "K0")
        else:
            ocr = _values(self.OCR, x, "OCR")
            if (ocr < 1.0).any():
                raise ValueError(f"OCR must be 1 or more, got {ocr.min():g}")
            k0 = k0_overconsolidated(self.phi, ocr)
        if (k0 <= 0.0).any():
            raise ValueError(f"K0 must be positive, got {np.min(k0):g}")
        return k0

    def start_stress(self, body: "Solid", material_set: "MaterialSet") -> np.ndarray:
        """The start effective stresses (n, 6) of a set's points."""
        x = material_set.coordinates
        z = x[-1]
        effective = self.surcharge + vertical_stress(body, z) - hydrostatic_pressure(body, z)
        stress = np.zeros((z.size, 6))
        vertical = body.dim - 1
        horizontal = [c for c in range(3) if c != vertical]
        stress[:, vertical] = effective
        stress[:, horizontal] = (self.k0(x) * effective)[:, None]
        return stress


class ElasticGravity:
    """The start of ground that need not be level: the stresses of its weight in a linear
    elastic stand-in of the body, held as ground usually is: its base fixed and its sides
    (the faces of the mesh's bounding box) on rollers.

    The stand-in has one Young's modulus throughout and in each set Poisson's ratio
    ``K0 / (1 + K0)``, with the ``K0`` of the set's rule (0.5 in sets given another start),
    so that under level ground ``sigma'_h = K0 sigma'_v``; its effective stresses, less the
    hydrostatic pore pressures, are the sets' start stresses. They carry the weight and the
    water, and are in equilibrium with them, but where the ground slopes the stand-in's
    stresses may reach beyond what the soil can carry. Loads on the surface are not part of
    it. For models that can start from zero stress, :func:`soilstep.fe.gravity_loading`
    applies the weight to the models themselves instead.
    """

    def __init__(self, K0: float = 0.5) -> None:
        if not 0.0 < K0 < 1.0:
            raise ValueError(f"K0 of an elastic stand-in lies between 0 and 1 (Poisson's ratio "
                             f"K0 / (1 + K0) below 1/2), got {K0}")
        self.K0 = float(K0)

    def start_stress(self, body: "Solid", material_set: "MaterialSet") -> np.ndarray:
        """The start effective stresses (n, 6) of a set's points."""
        if "elastic gravity" not in body._caches:
            body._caches["elastic gravity"] = _elastic_gravity(body)
        return body._caches["elastic gravity"][material_set.point_index]


def _box_supports(body: "Solid") -> np.ndarray:
    """The displacement degrees of freedom that hold ground in a box: all on its base, the
    normal ones on its sides."""
    x = body.mesh.p
    small = _TOUCH * float(np.ptp(x, axis=1).max())
    low, high = x.min(axis=1), x.max(axis=1)
    vertical = body.dim - 1
    held = [body.dofs(lambda y: y[vertical] < low[vertical] + small)]
    for a in range(vertical):
        held.append(body.dofs(lambda y, a=a: (y[a] < low[a] + small) | (y[a] > high[a] - small),
                              component=a))
    return np.unique(np.concatenate(held))


def _elastic_gravity(body: "Solid") -> np.ndarray:
    """The effective stresses (N, 6) of the weight on the elastic stand-in of
    :class:`ElasticGravity`."""
    from .linear import solve

    nu = np.full(body.basis.nelems * body.n_quadrature, 1.0 / 3.0)
    for s in body.sets.values():
        if isinstance(s.material.stress, ElasticGravity):
            nu[s.point_index] = s.material.stress.K0 / (1.0 + s.material.stress.K0)
    K, G = 1.0 / (3.0 * (1.0 - 2.0 * nu)), 1.0 / (2.0 * (1.0 + nu))  # E = 1
    D = np.zeros((nu.size, 6, 6))
    D[:, :3, :3] = (K - 2.0 * G / 3.0)[:, None, None]
    for i in range(3):
        D[:, i, i] += 2.0 * G
        D[:, 3 + i, 3 + i] = G
    if body._active_points is not None:
        D[~body._active_points] = 0.0
    n = body.basis.N
    held = np.zeros(n, dtype=bool)
    held[_box_supports(body)] = True
    held[body.inactive_dofs()] = True
    free = np.flatnonzero(~held)
    r = body.hydrostatic_forces() - body.weight_forces()
    du = np.zeros(n)
    du[free] = -solve(body.stiffness(D, water=False), r, free)
    return np.einsum("nij,nj->ni", D, body.strain(du))


def _state_rows(model, n: int) -> tuple[np.ndarray, int]:
    """The model's own state in n rows, and the column of p_c."""
    names = tuple(getattr(model, "state_names", ()))
    if "p_c" not in names:
        raise ValueError(f"the model {type(model).__name__} has no state variable p_c")
    own = np.asarray(model.get_state_variables(), dtype=float).reshape(1, -1)
    return np.repeat(own, n, axis=0), names.index("p_c")


def _p_and_q(stress: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    s = np.asarray(stress, dtype=float)
    p = s[:, :3].mean(axis=1)
    q = np.sqrt(0.5 * ((s[:, 0] - s[:, 1]) ** 2 + (s[:, 1] - s[:, 2]) ** 2
                       + (s[:, 2] - s[:, 0]) ** 2) + 3.0 * (s[:, 3:] ** 2).sum(axis=1))
    return p, q


class CamClayOCR:
    """Start preconsolidation pressures of Modified Cam Clay from the overconsolidation
    ratio, for a set whose start stress is given (by :class:`Geostatic`, for one).

    OCR is defined on the vertical effective stress: the largest vertical effective stress
    the soil has carried over the present one, ``sigma'_v,max = OCR sigma'_v``. At that
    largest stress the soil was normally consolidated, with ``sigma'_h = K0_nc sigma'_v,max``,
    so ``p'_max = sigma'_v,max (1 + 2 K0_nc) / 3`` and ``q_max = sigma'_v,max |1 - K0_nc|``,
    and the yield surface passes through that stress point:
    ``p_c = p'_max + q_max^2 / (M^2 p'_max)``. Should the start stress itself lie outside
    that surface, ``p_c`` is the one through the start stress (the point starts yielding).

    ``OCR`` is a number or a function of the points' coordinates (dim, n). ``K0_nc`` is by
    default Jaky's, ``1 - sin phi``, with the friction angle of ``M`` in triaxial
    compression, ``sin phi = 3 M / (6 + M)``; ``M`` is by default the set's model's.
    """

    def __init__(self, OCR: Profile = 1.0, *, K0_nc: Optional[float] = None,
                 M: Optional[float] = None) -> None:
        self.OCR, self.K0_nc, self.M = OCR, K0_nc, M

    def preconsolidation(self, stress: np.ndarray, ocr: np.ndarray, M: float,
                         vertical: int = 1) -> np.ndarray:
        """p_c (n,) of the start stresses (n, 6) at the ratios ``ocr`` (n,); ``vertical`` is
        the component of the vertical normal stress (1 in plane strain, 2 in 3D)."""
        k0 = self.K0_nc if self.K0_nc is not None else jaky(friction_angle(M))
        vertical = np.asarray(stress, dtype=float)[:, vertical]
        if not (vertical > 0.0).all():
            raise ValueError("p_c from the OCR needs a vertical effective stress above zero "
                             f"at every point, got {vertical.min():g}")
        largest = ocr * vertical
        p_max = largest * (1.0 + 2.0 * k0) / 3.0
        q_max = largest * abs(1.0 - k0)
        p, q = _p_and_q(stress)
        through_start = p + q**2 / (M**2 * p)
        return np.maximum(p_max + q_max**2 / (M**2 * p_max), through_start)

    def start_state(self, body: "Solid", material_set: "MaterialSet",
                    stress: np.ndarray) -> np.ndarray:
        """The start state variables (n, k) of a set's points: the model's own, with p_c from
        the OCR."""
        model = material_set.model
        M = self.M if self.M is not None else getattr(model, "M", None)
        if M is None:
            raise ValueError(f"set {material_set.name!r}: give M, the model has none")
        ocr = _values(self.OCR, material_set.coordinates, "OCR")
        if (ocr < 1.0).any():
            raise ValueError(f"OCR must be 1 or more, got {ocr.min():g}")
        rows, column = _state_rows(model, ocr.size)
        rows[:, column] = self.preconsolidation(stress, ocr, float(M), body.dim - 1)
        return rows


class IsotropicOCR:
    """Start preconsolidation pressures on the isotropic axis: ``p_c = OCR p'``, with ``p'``
    the mean effective start stress and ``OCR`` (a number or a function of the coordinates)
    an isotropic overconsolidation ratio. For soil consolidated one-dimensionally,
    :class:`CamClayOCR` defines the ratio on the vertical stress instead."""

    def __init__(self, OCR: Profile = 1.0) -> None:
        self.OCR = OCR

    def start_state(self, body: "Solid", material_set: "MaterialSet",
                    stress: np.ndarray) -> np.ndarray:
        ocr = _values(self.OCR, material_set.coordinates, "OCR")
        if (ocr < 1.0).any():
            raise ValueError(f"OCR must be 1 or more, got {ocr.min():g}")
        rows, column = _state_rows(material_set.model, ocr.size)
        rows[:, column] = ocr * np.asarray(stress, dtype=float)[:, :3].mean(axis=1)
        return rows


# --- the loads of the weight and the water -------------------------------------------------

def point_unit_weights(body: "Solid") -> np.ndarray:
    """The unit weight (N,) at each integration point: its set's above the phreatic level,
    its saturated one below; zero in inactive sets."""
    gamma = np.zeros(body.basis.nelems * body.n_quadrature)
    z = body.quadrature_points()[-1]
    level = body.phreatic_level
    for s in body.sets.values():
        if not s.active:
            continue
        wet = np.zeros(s.n_points, dtype=bool) if level is None else z[s.point_index] < level
        gamma[s.point_index] = np.where(wet, s.material.saturated_unit_weight,
                                        s.material.unit_weight)
    return gamma


def weight_forces(body: "Solid") -> np.ndarray:
    """Nodal forces (of the displacement field) of the weight of the body's active sets,
    downwards along the last axis."""
    gamma = point_unit_weights(body).reshape(body.basis.nelems, body.n_quadrature)
    if not gamma.any():
        return np.zeros(body.basis.N)
    vertical = body.dim - 1

    @skfem.LinearForm
    def weight(v, w):
        return -w.gamma * v[vertical]

    return weight.assemble(body.basis, gamma=gamma)


# --- is the start state in equilibrium? ----------------------------------------------------

@dataclass
class StartBalance:
    """How far the start state is from equilibrium with the loads at the free degrees of
    freedom: the norm of the out-of-balance forces relative to the force level (``size``),
    the norm itself and the level, and the largest one: its degree of freedom, component
    (0, 1, 2) and the coordinates of its node."""

    size: float
    norm: float
    level: float
    dof: int
    component: int
    location: tuple[float, ...]
    force: float

    def __str__(self) -> str:
        where = ", ".join(f"{c:.6g}" for c in self.location)
        return (f"the start state is out of balance with the loads by {self.size:.3g} of the "
                f"force level ({self.norm:.4g} kN of {self.level:.4g} kN), largest at "
                f"({where}): {self.force:.4g} kN along axis {self.component}")


class StartEquilibriumError(RuntimeError):
    """The start stresses are not in equilibrium with the loads (the weight, the water
    pressures, the loads applied at the start); ``balance`` says by how much and where."""

    def __init__(self, message: str, balance: StartBalance) -> None:
        super().__init__(message)
        self.balance = balance


def start_balance(body: "Solid") -> StartBalance:
    """The out-of-balance forces of the body's committed state with its loads at its load
    factor, at the free displacement degrees of freedom (held by an active element and not
    prescribed; a tie's summed)."""
    n = body.basis.N
    f_int = body.internal_forces(body.total_stress(body.points.committed_stress))
    f_ext = body.external_forces(body.load_factor)[:n]
    r = f_int - f_ext
    free = np.ones(n, dtype=bool)
    free[body.prescribed_dofs[body.prescribed_dofs < n]] = False
    free[body.inactive_dofs()] = False
    r = np.where(free, r, 0.0)
    for group in body._ties:
        total = r[group].sum()
        r[group] = 0.0
        r[group[0]] = total
    level = max(np.linalg.norm(f_int), np.linalg.norm(f_ext), np.finfo(float).tiny)
    dof = int(np.argmax(np.abs(r)))
    component = next(c for c, index in enumerate(body.basis.split_indices())
                     if dof in set(index.tolist()))
    norm = float(np.linalg.norm(r))
    return StartBalance(size=norm / level, norm=norm, level=float(level), dof=dof,
                        component=component,
                        location=tuple(float(c) for c in body.dof_locations[:, dof]),
                        force=float(r[dof]))


def require_balance(body: "Solid", tol: float) -> StartBalance:
    """Raise :class:`StartEquilibriumError` when the start is out of balance by more than
    ``tol`` of the force level."""
    balance = start_balance(body)
    if balance.size > tol:
        raise StartEquilibriumError(
            f"{balance}. A start stress needs the loads that carry it: the weight of the soil "
            f"(unit weights of the sets, fe.Material(..., unit_weight=...)), the water "
            f"pressures, surcharges on the surface. The first step would move the ground "
            f"by it; to take it anyway set body.start_tolerance = None.", balance)
    return balance


class GroundLoads:
    """What a :class:`~soilstep.fe.Solid` has of the ground: the loads of its weight and of
    its hydrostatic pore pressures, and the check of its start state."""

    def weight_forces(self) -> np.ndarray:
        """Nodal forces of the weight of the active sets (their unit weights; the saturated
        ones below the phreatic level)."""
        if "weight" not in self._caches:
            self._caches["weight"] = weight_forces(self)
        return self._caches["weight"]

    def hydrostatic_forces(self) -> np.ndarray:
        """Nodal forces of the hydrostatic pore pressures of the active sets."""
        if "hydrostatic" not in self._caches:
            pressure = self._on_active(self.hydrostatic_pressure)
            self._caches["hydrostatic"] = self.internal_forces(
                np.outer(pressure, [1.0, 1.0, 1.0, 0.0, 0.0, 0.0]))
        return self._caches["hydrostatic"]

    def check_start(self) -> Optional[StartBalance]:
        """Check, once before the first step, that the start state is in equilibrium with
        the loads at the body's load factor: the internal forces of the start's total
        stresses against the weight and the loads, at the free degrees of freedom. Raises
        :class:`~soilstep.fe.ground.StartEquilibriumError` when they differ by more than
        ``start_tolerance`` of the force level (unless it is None)."""
        if self._start_checked or self.start_tolerance is None:
            return None
        balance = require_balance(self, self.start_tolerance)
        self._start_checked = True
        return balance
