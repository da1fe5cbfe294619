"""Stress invariants, their gradients and the tensor/vector conversions, for model authors.

NumPy only; every function takes one symmetric 3x3 array (the ``sigma_prime`` that the
engine passes to a model's methods) and works in the framework's conventions:

* effective stress, **compression positive**; p′ = tr(σ′)/3, s = σ′ − p′·I,
  J2 = s:s/2, J3 = det(s), q = √(3·J2);
* the **Lode angle** θ ∈ [−π/6, π/6] is defined by
  sin 3θ = (3√3/2)·J3/J2^(3/2), so that θ = +π/6 in triaxial compression
  (σ′1 > σ′2 = σ′3: one principal stress larger than the two equal others),
  θ = −π/6 in triaxial extension (σ′1 = σ′2 > σ′3) and θ = 0 in shear
  (σ′2 = (σ′1 + σ′3)/2);
* on the isotropic axis (s = 0 exactly) q = J2 = J3 = 0 and the Lode angle is undefined:
  ``lode_angle`` returns 0 there and every gradient of q and θ is the zero matrix.

Gradient forms. The engine reads a gradient (``Derivatives.df_dsigma_prime`` and
``dg_dsigma_prime``) through its upper triangle as the six derivatives with respect to the
stress-vector components (11, 22, 33, 12, 13, 23). A shear component of the vector moves both
σ′ij and σ′ji, so the engine's form of a gradient is the tensor derivative with **doubled
off-diagonal entries**. ``dq_dsigma``, ``dJ2_dsigma``, ``dJ3_dsigma`` and ``dlode_dsigma``
return that engine form; sums and scalar multiples of engine-form gradients (and multiples of
the identity, whose off-diagonal entries are zero) are again in engine form, so a yield
function's gradient is built from them by the chain rule without any further factor. Use
``engine_gradient`` on a tensor derivative you compute yourself.

Vectors. Stress vectors hold the tensor's components; strain vectors hold **engineering**
shear strains γij = 2εij. ``to_vector`` and ``to_tensor`` convert either, by ``kind``.
"""

from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

__all__ = [
    "COMPONENTS",
    "INDICES",
    "p_prime",
    "q",
    "p_and_q",
    "s",
    "J2",
    "J3",
    "lode_angle",
    "dq_dsigma",
    "q_hessian",
    "dJ2_dsigma",
    "dJ3_dsigma",
    "dlode_dsigma",
    "lode_angle_and_gradient",
    "engine_gradient",
    "to_vector",
    "to_tensor",
]

#: Names of the six vector components, in the framework's order.
COMPONENTS = ("11", "22", "33", "12", "13", "23")
#: The tensor entry (row, column) of each vector component.
INDICES = ((0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2))

_SQRT6 = math.sqrt(6.0)
_ONE_THIRD = 1.0 / 3.0
# Below this cos 3θ the stress is on the triaxial compression or extension meridian to
# rounding, where θ has a kink and the direction of its gradient is rounding noise.
_MERIDIAN_TOLERANCE = 1e-12
_ZERO = ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0), (0.0, 0.0, 0.0))

Tensor = npt.NDArray[np.float64]


def _entries(sigma):
    # Python floats of the upper triangle: scalar arithmetic on them is several times
    # faster than on NumPy scalars, which matters in methods called many times a step.
    (a, b, c), (_, d, e), (_, _, f) = np.asarray(sigma, dtype=float).tolist()
    return a, d, f, b, c, e


def _deviator(sigma):
    a, d, f, b, c, e = _entries(sigma)
    p = (d + f + a) * _ONE_THIRD
    return a - p, d - p, f - p, b, c, e


def _matrix(s11, s22, s33, s12, s13, s23):
    return np.array([[s11, s12, s13], [s12, s22, s23], [s13, s23, s33]])


def p_prime(sigma: npt.ArrayLike) -> float:
    """Mean effective stress p′ = (σ′11 + σ′22 + σ′33)/3.

    Parameters
    ----------
    sigma : (3, 3) array_like
        Symmetric effective stress tensor, compression positive.

    Returns
    -------
    float
    """
    a, d, f = _entries(sigma)[:3]
    return (d + f + a) * _ONE_THIRD


def q(sigma: npt.ArrayLike) -> float:
    """Deviatoric stress q = √(3·J2) = √(3/2 · s:s), >= 0.

    Computed from differences of the normal stresses (as the engine's ``compute_q``, with
    the same result to the last bit), so a large p′ does not cost digits of a small q.

    Parameters
    ----------
    sigma : (3, 3) array_like
        Symmetric effective stress tensor.

    Returns
    -------
    float
    """
    a, d, f, b, c, e = _entries(sigma)
    d12, d01, d20 = d - f, a - d, f - a
    return math.sqrt(0.5 * (d12 * d12 + d01 * d01 + d20 * d20 + 6.0 * (b * b + c * c + e * e)))


def p_and_q(sigma: npt.ArrayLike) -> tuple[float, float]:
    """(p′, q) at once, each equal to the results of ``p_prime`` and ``q``; cheaper than
    the two calls in a method that runs many times a step."""
    a, d, f, b, c, e = _entries(sigma)
    d12, d01, d20 = d - f, a - d, f - a
    return ((d + f + a) * _ONE_THIRD,
            math.sqrt(0.5 * (d12 * d12 + d01 * d01 + d20 * d20 + 6.0 * (b * b + c * c + e * e))))


def s(sigma: npt.ArrayLike, p: float | None = None) -> Tensor:
    """Deviatoric stress tensor s = σ′ − p′·I.

    Parameters
    ----------
    sigma : (3, 3) array_like
        Symmetric effective stress tensor.
    p : float, optional
        p′ when already known (saves recomputing it).

    Returns
    -------
    (3, 3) ndarray
        A new array (a tensor, not a gradient: off-diagonal entries as in ``sigma``).
    """
    if p is None:
        return _matrix(*_deviator(sigma))
    a, d, f, b, c, e = _entries(sigma)
    return _matrix(a - p, d - p, f - p, b, c, e)


def J2(sigma: npt.ArrayLike) -> float:
    """Second invariant of the deviator, J2 = s:s/2 = q²/3, >= 0."""
    x, y, z, b, c, e = _deviator(sigma)
    return 0.5 * (x * x + y * y + z * z) + b * b + c * c + e * e


def J3(sigma: npt.ArrayLike) -> float:
    """Third invariant of the deviator, J3 = det(s); positive in triaxial compression."""
    x, y, z, b, c, e = _deviator(sigma)
    return x * (y * z - e * e) - b * (b * z - e * c) + c * (b * e - y * c)


def _lode_parts(sigma):
    """θ and the engine-form gradient of θ (or None at the isotropic axis)."""
    x, y, z, b, c, e = _deviator(sigma)
    two_J2 = x * x + y * y + z * z + 2.0 * (b * b + c * c + e * e)
    if two_J2 == 0.0:
        return 0.0, None
    # Work with the unit deviator n = s/|s|, |s| = √(2·J2): its invariants are of order
    # one whatever the stress level. Then sin 3θ = 3√6·det(n), and the part of dev(n²)
    # normal to n, t = n² − I/3 − 3·det(n)·n, has |t| = cos 3θ/√6 and points along dθ/dσ′.
    # θ from atan2 of the two keeps full precision near the meridians, where arcsin
    # would lose half the digits.
    norm = math.sqrt(two_J2)
    x, y, z, b, c, e = x / norm, y / norm, z / norm, b / norm, c / norm, e / norm
    det = x * (y * z - e * e) - b * (b * z - e * c) + c * (b * e - y * c)
    t11 = x * x + b * b + c * c - _ONE_THIRD - 3.0 * det * x
    t22 = b * b + y * y + e * e - _ONE_THIRD - 3.0 * det * y
    t33 = c * c + e * e + z * z - _ONE_THIRD - 3.0 * det * z
    t12 = x * b + b * y + c * e - 3.0 * det * b
    t13 = x * c + b * e + c * z - 3.0 * det * c
    t23 = b * c + y * e + e * z - 3.0 * det * e
    t_norm = math.sqrt(t11 * t11 + t22 * t22 + t33 * t33
                       + 2.0 * (t12 * t12 + t13 * t13 + t23 * t23))
    theta = math.atan2(3.0 * det, t_norm) * _ONE_THIRD
    if _SQRT6 * t_norm <= _MERIDIAN_TOLERANCE:
        return theta, None
    # dθ/dσ′ = t/(|t|·|s|): θ is an angle in the deviatoric plane at radius |s|.
    k = 1.0 / (t_norm * norm)
    k2 = 2.0 * k
    return theta, ((t11 * k, t12 * k2, t13 * k2),
                   (t12 * k2, t22 * k, t23 * k2),
                   (t13 * k2, t23 * k2, t33 * k))


def lode_angle(sigma: npt.ArrayLike) -> float:
    """Lode angle θ in radians, in [−π/6, π/6], from sin 3θ = (3√3/2)·J3/J2^(3/2).

    θ = +π/6 in triaxial compression (σ′1 > σ′2 = σ′3), −π/6 in triaxial extension
    (σ′1 = σ′2 > σ′3), 0 in shear; 0 by definition on the isotropic axis (s = 0).
    Accurate to rounding everywhere, including near the meridians θ = ±π/6.

    Parameters
    ----------
    sigma : (3, 3) array_like
        Symmetric effective stress tensor, compression positive.

    Returns
    -------
    float
    """
    return _lode_parts(sigma)[0]


def dq_dsigma(sigma: npt.ArrayLike, q_value: float | None = None) -> Tensor:
    """Gradient of q, ∂q/∂σ′ = 3s/(2q), in the engine's form (doubled off-diagonals).

    Equal, to the last bit, to the engine's ``compute_dq_dsigma_prime``. The zero matrix
    on the isotropic axis (q = 0), where q has a cone's vertex and no gradient.

    Parameters
    ----------
    sigma : (3, 3) array_like
        Symmetric effective stress tensor.
    q_value : float, optional
        q when already known.

    Returns
    -------
    (3, 3) ndarray
        Engine form: entry (i, j), i ≠ j, is 2·∂q/∂σ′ij, so that the upper triangle read as
        (11, 22, 33, 12, 13, 23) is the derivative with respect to the stress vector.
    """
    a, d, f, b, c, e = _entries(sigma)
    if q_value is None:
        d12, d01, d20 = d - f, a - d, f - a
        q_value = math.sqrt(0.5 * (d12 * d12 + d01 * d01 + d20 * d20
                                   + 6.0 * (b * b + c * c + e * e)))
    if q_value == 0.0:
        return np.array(_ZERO)
    p = (d + f + a) * _ONE_THIRD
    k = 3.0 / (2.0 * q_value)
    k2 = 2.0 * k
    return _matrix(k * (a - p), k * (d - p), k * (f - p), k2 * b, k2 * c, k2 * e)


def q_hessian(sigma: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Second derivatives of q with respect to the stress vector (11, 22, 33, 12, 13, 23, each
    shear stress counted once): the 6x6 matrix (3/(2q)) P − a aᵀ/q, with a the vector form of
    :func:`dq_dsigma` (the upper triangle of the engine's form) and P the deviatoric projector
    with shear entries 2: what ``compute_derivatives_jacobian`` needs of q.
    Zero on the isotropic axis (q = 0), where q has a cone's vertex.
    """
    gradient = dq_dsigma(sigma)
    q_value = q(sigma)
    if q_value == 0.0:
        return np.zeros((6, 6))
    a = np.array([gradient[0, 0], gradient[1, 1], gradient[2, 2], gradient[0, 1],
                  gradient[0, 2], gradient[1, 2]])
    P = np.zeros((6, 6))
    P[:3, :3] = np.eye(3) - _ONE_THIRD
    P[3:, 3:] = 2.0 * np.eye(3)
    return 1.5 / q_value * P - np.outer(a, a) / q_value


def dJ2_dsigma(sigma: npt.ArrayLike) -> Tensor:
    """Gradient of J2, ∂J2/∂σ′ = s, in the engine's form (doubled off-diagonals)."""
    x, y, z, b, c, e = _deviator(sigma)
    return _matrix(x, y, z, 2.0 * b, 2.0 * c, 2.0 * e)


def dJ3_dsigma(sigma: npt.ArrayLike) -> Tensor:
    """Gradient of J3, ∂J3/∂σ′ = s·s − (2/3)·J2·I, in the engine's form (doubled
    off-diagonals). Defined everywhere (zero on the isotropic axis).

    Parameters
    ----------
    sigma : (3, 3) array_like
        Symmetric effective stress tensor.

    Returns
    -------
    (3, 3) ndarray
        Engine form, as ``dq_dsigma``.
    """
    x, y, z, b, c, e = _deviator(sigma)
    t11 = x * x + b * b + c * c
    t22 = b * b + y * y + e * e
    t33 = c * c + e * e + z * z
    third_trace = (t11 + t22 + t33) * _ONE_THIRD  # (2/3)·J2
    return _matrix(t11 - third_trace, t22 - third_trace, t33 - third_trace,
                   2.0 * (x * b + b * y + c * e), 2.0 * (x * c + b * e + c * z),
                   2.0 * (b * c + y * e + e * z))


def dlode_dsigma(sigma: npt.ArrayLike) -> Tensor:
    """Gradient of the Lode angle, ∂θ/∂σ′, in the engine's form (doubled off-diagonals).

    Equal to (√3/(2·cos 3θ·J2^(3/2)))·(∂J3/∂σ′ − (3/2)·(J3/J2)·s), computed in a form that
    stays accurate near the meridians: a tensor in the deviatoric plane, normal to s, of
    size 1/‖s‖ (‖s‖ = √(2·J2)). θ itself has a kink on the triaxial compression and
    extension meridians (θ = ±π/6), where its two one-sided gradients are mirror images;
    there (cos 3θ below 1e-12) and on the isotropic axis the zero matrix is returned. A
    yield function g(θ) that is smooth in the deviatoric plane has dg/dθ = 0 on the
    meridians, so the product (dg/dθ)·∂θ/∂σ′ is continuous through them.

    Parameters
    ----------
    sigma : (3, 3) array_like
        Symmetric effective stress tensor, compression positive.

    Returns
    -------
    (3, 3) ndarray
        Engine form, as ``dq_dsigma``.
    """
    gradient = _lode_parts(sigma)[1]
    return np.array(_ZERO if gradient is None else gradient)


def lode_angle_and_gradient(sigma: npt.ArrayLike) -> tuple[float, Tensor]:
    """(``lode_angle(sigma)``, ``dlode_dsigma(sigma)``) from one computation of the
    deviator, for methods that need both."""
    theta, gradient = _lode_parts(sigma)
    return theta, np.array(_ZERO if gradient is None else gradient)


def engine_gradient(T: npt.ArrayLike) -> Tensor:
    """The engine's form of a tensor derivative ∂f/∂σ′: off-diagonal entries doubled.

    Parameters
    ----------
    T : (3, 3) array_like
        Symmetric tensor derivative (entry (i, j) = ∂f/∂σ′ij with σ′ij and σ′ji treated as
        one variable split evenly, the usual tensor calculus result).

    Returns
    -------
    (3, 3) ndarray
        A new array whose upper triangle read as (11, 22, 33, 12, 13, 23) is the derivative
        of f with respect to the six stress-vector components.
    """
    a, d, f, b, c, e = _entries(T)
    return _matrix(a, d, f, 2.0 * b, 2.0 * c, 2.0 * e)


def _check_kind(kind):
    if kind not in ("stress", "strain"):
        raise ValueError(f"kind must be 'stress' or 'strain', got {kind!r}.")
    return 0.5 if kind == "strain" else 1.0


def to_tensor(v: Sequence[float] | npt.ArrayLike, kind: str = "stress") -> Tensor:
    """Symmetric 3x3 tensor of a 6-component vector (11, 22, 33, 12, 13, 23).

    Parameters
    ----------
    v : sequence of 6 floats
        The vector.
    kind : {"stress", "strain"}
        ``"stress"``: shear components are tensor entries and are copied (σ′12 = v[3]); this
        is also how the engine builds every tensor it passes to a model, the strain increment
        of ``compute_D_e`` included. ``"strain"``: shear components are engineering strains
        γ = 2ε, halved into the tensor (ε12 = v[3]/2).

    Returns
    -------
    (3, 3) ndarray
    """
    factor = _check_kind(kind)
    v = np.asarray(v, dtype=float).reshape(-1)
    if v.shape != (6,):
        raise ValueError(f"a vector has 6 components (11, 22, 33, 12, 13, 23), got {v.size}.")
    a, d, f, b, c, e = v.tolist()
    return _matrix(a, d, f, factor * b, factor * c, factor * e)


def to_vector(T: npt.ArrayLike, kind: str = "stress") -> npt.NDArray[np.float64]:
    """6-component vector (11, 22, 33, 12, 13, 23) of a 3x3 tensor; only the upper triangle
    is read.

    Parameters
    ----------
    T : (3, 3) array_like
        The tensor.
    kind : {"stress", "strain"}
        ``"stress"``: the shear entries are copied. ``"strain"``: they are doubled into
        engineering shear strains (γ12 = 2·ε12). A tensor derivative ∂f/∂σ′ becomes the
        engine's gradient vector with ``kind="strain"``: gradients pair with stresses as
        strains do.

    Returns
    -------
    (6,) ndarray
    """
    factor = 1.0 / _check_kind(kind)
    T = np.asarray(T, dtype=float)
    if T.shape != (3, 3):
        raise ValueError(f"a tensor is a 3x3 array, got shape {T.shape}.")
    a, d, f, b, c, e = _entries(T)
    return np.array([a, d, f, factor * b, factor * c, factor * e])
