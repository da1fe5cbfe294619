"""Stress and elasticity formulas for compiled model functions.

The same formulas as the methods of ``soilstep.abstract.Model`` and ``Elastic`` (same
operations in the same order, so results agree to the last bit), as numba functions that a
model's compiled functions can call. They are ordinary functions from Python too.
Stresses are 3x3 arrays, compression positive; gradients hold doubled off-diagonal entries.

Those whose names end in ``_rows`` give a matrix as a tuple of row tuples instead of an array:
numba keeps a tuple in registers, where an array is allocated and freed at every call (which
costs more than the arithmetic of a model's function). A compiled model function may return
such tuples wherever it returns a matrix.
"""

from __future__ import annotations

import math

import numpy as np
from ._cache import njit

__all__ = ["p_prime", "q", "s", "dq_dsigma_prime", "dq_dsigma_prime_at",
           "dq_dsigma_prime_rows", "q_hessian", "q_hessian_rows", "add_q_hessian",
           "Delta_epsilon_vol", "K_Butterfield", "G_given_K_nu", "isotropic_D_e",
           "isotropic_D_e_rows", "to_voigt", "to_tensor"]

ONE_THIRD = 1.0 / 3.0


@njit
def p_prime(sigma_prime: np.ndarray) -> float:
    """Mean effective stress (σ′11 + σ′22 + σ′33)/3."""
    return (sigma_prime[1, 1] + sigma_prime[2, 2] + sigma_prime[0, 0]) * ONE_THIRD


@njit
def q(sigma_prime: np.ndarray) -> float:
    """Deviatoric stress q = √(3/2 s:s), read from the upper triangle."""
    d12 = sigma_prime[1, 1] - sigma_prime[2, 2]
    d01 = sigma_prime[0, 0] - sigma_prime[1, 1]
    d20 = sigma_prime[2, 2] - sigma_prime[0, 0]
    shear = (sigma_prime[0, 1] * sigma_prime[0, 1] + sigma_prime[0, 2] * sigma_prime[0, 2]
             + sigma_prime[1, 2] * sigma_prime[1, 2])
    return math.sqrt(0.5 * (d12 * d12 + d01 * d01 + d20 * d20 + 6.0 * shear))


@njit
def s(sigma_prime: np.ndarray, p: float) -> np.ndarray:
    """Deviatoric stress tensor σ′ − p·I."""
    result = sigma_prime.copy()
    for i in range(3):
        result[i, i] = sigma_prime[i, i] - p
    return result


@njit
def dq_dsigma_prime(sigma_prime: np.ndarray, s: np.ndarray, q: float) -> np.ndarray:
    """Gradient 3s/(2q) of q with doubled off-diagonal entries; zero when q is zero."""
    result = np.zeros((3, 3))
    if q == 0.0:
        return result
    f = 3.0 / (2.0 * q)
    for i in range(3):
        for j in range(3):
            result[i, j] = f * s[i, i] if i == j else 2.0 * f * sigma_prime[i, j]
    return result


@njit
def dq_dsigma_prime_at(sigma_prime: np.ndarray, p: float, q: float) -> np.ndarray:
    """``dq_dsigma_prime(sigma_prime, s(sigma_prime, p), q)``, the same values without the
    deviator as an array of its own."""
    result = np.zeros((3, 3))
    if q == 0.0:
        return result
    f = 3.0 / (2.0 * q)
    for i in range(3):
        for j in range(3):
            result[i, j] = f * (sigma_prime[i, i] - p) if i == j else 2.0 * f * sigma_prime[i, j]
    return result


@njit
def dq_dsigma_prime_rows(sigma_prime: np.ndarray, p: float, q: float, scale: float = 1.0,
                         diagonal: float = 0.0) -> tuple:
    """``scale`` times ``dq_dsigma_prime_at(sigma_prime, p, q)`` plus ``diagonal`` on the
    diagonal, as a tuple of three rows (each entry the array form's value times ``scale``, then
    plus ``diagonal``: the same figures as scaling and shifting the array)."""
    f = 0.0 if q == 0.0 else 3.0 / (2.0 * q)
    g = 2.0 * f
    return ((f * (sigma_prime[0, 0] - p) * scale + diagonal, g * sigma_prime[0, 1] * scale,
             g * sigma_prime[0, 2] * scale),
            (g * sigma_prime[1, 0] * scale, f * (sigma_prime[1, 1] - p) * scale + diagonal,
             g * sigma_prime[1, 2] * scale),
            (g * sigma_prime[2, 0] * scale, g * sigma_prime[2, 1] * scale,
             f * (sigma_prime[2, 2] - p) * scale + diagonal))


@njit
def q_hessian(sigma_prime: np.ndarray, p: float, q: float) -> np.ndarray:
    """Second derivatives of q with respect to the stress vector (11, 22, 33, 12, 13, 23,
    each shear stress counted once), a 6x6 array: (3/(2q)) P - a aᵀ / q, with a the vector
    form of ``dq_dsigma_prime`` and P the deviatoric projector (shear entries 2). Zero when q
    is zero, where q has a cone's vertex."""
    H = np.zeros((6, 6))
    if q == 0.0:
        return H
    f = 3.0 / (2.0 * q)
    a = np.empty(6)
    for i in range(3):
        a[i] = f * (sigma_prime[i, i] - p)
    a[3] = 2.0 * f * sigma_prime[0, 1]
    a[4] = 2.0 * f * sigma_prime[0, 2]
    a[5] = 2.0 * f * sigma_prime[1, 2]
    for i in range(3):
        for j in range(3):
            H[i, j] = f * ((1.0 if i == j else 0.0) - ONE_THIRD)
        H[i + 3, i + 3] = 2.0 * f
    for i in range(6):
        for j in range(6):
            H[i, j] -= a[i] * a[j] / q
    return H


@njit
def q_hessian_rows(sigma_prime: np.ndarray, p: float, q: float) -> tuple:
    """:func:`q_hessian` as a tuple of six rows (the entries of ``add_q_hessian`` with scale 1:
    the projector's term and then the gradient's)."""
    if q == 0.0:
        zero = (0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
        return (zero, zero, zero, zero, zero, zero)
    f = 3.0 / (2.0 * q)
    a = (f * (sigma_prime[0, 0] - p), f * (sigma_prime[1, 1] - p), f * (sigma_prime[2, 2] - p),
         2.0 * f * sigma_prime[0, 1], 2.0 * f * sigma_prime[0, 2], 2.0 * f * sigma_prime[1, 2])
    d, o, s = f * (1.0 - ONE_THIRD), f * (0.0 - ONE_THIRD), f * 2.0
    return ((d - a[0] * a[0] / q, o - a[0] * a[1] / q, o - a[0] * a[2] / q,
             0.0 - a[0] * a[3] / q, 0.0 - a[0] * a[4] / q, 0.0 - a[0] * a[5] / q),
            (o - a[1] * a[0] / q, d - a[1] * a[1] / q, o - a[1] * a[2] / q,
             0.0 - a[1] * a[3] / q, 0.0 - a[1] * a[4] / q, 0.0 - a[1] * a[5] / q),
            (o - a[2] * a[0] / q, o - a[2] * a[1] / q, d - a[2] * a[2] / q,
             0.0 - a[2] * a[3] / q, 0.0 - a[2] * a[4] / q, 0.0 - a[2] * a[5] / q),
            (0.0 - a[3] * a[0] / q, 0.0 - a[3] * a[1] / q, 0.0 - a[3] * a[2] / q,
             s - a[3] * a[3] / q, 0.0 - a[3] * a[4] / q, 0.0 - a[3] * a[5] / q),
            (0.0 - a[4] * a[0] / q, 0.0 - a[4] * a[1] / q, 0.0 - a[4] * a[2] / q,
             0.0 - a[4] * a[3] / q, s - a[4] * a[4] / q, 0.0 - a[4] * a[5] / q),
            (0.0 - a[5] * a[0] / q, 0.0 - a[5] * a[1] / q, 0.0 - a[5] * a[2] / q,
             0.0 - a[5] * a[3] / q, 0.0 - a[5] * a[4] / q, s - a[5] * a[5] / q))


@njit
def add_q_hessian(out: np.ndarray, row: int, sigma_prime: np.ndarray, p: float, q: float,
                  scale: float) -> None:
    """Add ``scale`` times :func:`q_hessian` to the 6x6 block of ``out`` that starts at
    ``(row, 0)``, without arrays of its own (compute_derivatives_jacobian runs per stage)."""
    if q == 0.0:
        return
    f = 3.0 / (2.0 * q)
    s00, s11, s22 = sigma_prime[0, 0] - p, sigma_prime[1, 1] - p, sigma_prime[2, 2] - p
    a0, a1, a2 = f * s00, f * s11, f * s22
    a3, a4, a5 = 2.0 * f * sigma_prime[0, 1], 2.0 * f * sigma_prime[0, 2], 2.0 * f * sigma_prime[1, 2]
    a = (a0, a1, a2, a3, a4, a5)
    for i in range(6):
        for j in range(6):
            projector = 0.0
            if i < 3 and j < 3:
                projector = (1.0 if i == j else 0.0) - ONE_THIRD
            elif i == j:
                projector = 2.0
            out[row + i, j] += scale * (f * projector - a[i] * a[j] / q)


@njit
def Delta_epsilon_vol(Delta_epsilon: np.ndarray) -> float:
    """Volumetric strain of a strain-increment tensor."""
    return Delta_epsilon[1, 1] + Delta_epsilon[2, 2] + Delta_epsilon[0, 0]


@njit
def K_Butterfield(p: float, Delta_epsilon_vol: float, kappa: float, tol: float) -> float:
    """Secant bulk modulus of Butterfield's law over Delta_epsilon_vol; the tangent p/κ when
    the magnitude of Delta_epsilon_vol is not above ``tol``."""
    if abs(Delta_epsilon_vol) > tol and Delta_epsilon_vol != 0.0:
        return (math.exp(Delta_epsilon_vol / kappa) - 1.0) * (p / Delta_epsilon_vol)
    return p / kappa


@njit
def G_given_K_nu(K: float, nu: float) -> float:
    """Shear modulus from the bulk modulus and Poisson's ratio."""
    return ((1.0 - (nu + nu)) * 3.0 * K) / ((nu + 1.0) + (nu + 1.0))


@njit
def isotropic_D_e(K: float, G: float) -> np.ndarray:
    """Isotropic linear elastic 6x6 matrix; ValueError unless K > 0 and G > 0."""
    if not (K > 0.0 and G > 0.0):
        raise ValueError("Invalid elastic parameters.")
    D = np.zeros((6, 6))
    four_thirds = 4.0 / 3.0
    two_thirds = 2.0 / 3.0
    for i in range(3):
        for j in range(3):
            D[i, j] = G * four_thirds + K if i == j else K - G * two_thirds
        D[i + 3, i + 3] = G
    return D


@njit
def isotropic_D_e_rows(K: float, G: float) -> tuple:
    """``isotropic_D_e(K, G)`` as a tuple of six rows; ValueError unless K > 0 and G > 0."""
    if not (K > 0.0 and G > 0.0):
        raise ValueError("Invalid elastic parameters.")
    a = G * (4.0 / 3.0) + K
    b = K - G * (2.0 / 3.0)
    return ((a, b, b, 0.0, 0.0, 0.0), (b, a, b, 0.0, 0.0, 0.0), (b, b, a, 0.0, 0.0, 0.0),
            (0.0, 0.0, 0.0, G, 0.0, 0.0), (0.0, 0.0, 0.0, 0.0, G, 0.0),
            (0.0, 0.0, 0.0, 0.0, 0.0, G))


@njit
def to_voigt(tensor: np.ndarray) -> np.ndarray:
    """Components (11, 22, 33, 12, 13, 23) of a 3x3 tensor."""
    return np.array([tensor[0, 0], tensor[1, 1], tensor[2, 2], tensor[0, 1], tensor[0, 2],
                     tensor[1, 2]])


@njit
def to_tensor(vector: np.ndarray) -> np.ndarray:
    """Symmetric 3x3 tensor of a vector (11, 22, 33, 12, 13, 23)."""
    t = np.empty((3, 3))
    t[0, 0], t[1, 1], t[2, 2] = vector[0], vector[1], vector[2]
    t[0, 1] = t[1, 0] = vector[3]
    t[0, 2] = t[2, 0] = vector[4]
    t[1, 2] = t[2, 1] = vector[5]
    return t
