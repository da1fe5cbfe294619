"""The Jacobian of the Dafalias-Manzari model's derivatives, by the chain rule.

Every quantity of ``_sand_terms.terms`` is carried with its gradient with respect to the 25
inputs x = (the stress vector, each shear stress once; the 19 state variables): a scalar's
gradient has shape (25,), a tensor's (3, 3, 25). The rows are those the engine asks for: the
vector forms of a and b (doubled shear entries), the sum of H_s and B_s.

As ``_sand_terms``, plain code that numba compiles for the compiled twin; the tensor products
below (:data:`PRODUCTS`) are ``numpy.einsum`` here and loops there.
"""

from __future__ import annotations

import math

import numpy as np

from ._sand_terms import SQRT_2_3, SQRT_6, SandParameters, Terms, matmul

__all__ = ["derivatives_jacobian", "PRODUCTS"]

N_X = 25
_I = np.eye(3)
_UPPER = (np.array([0, 1, 2, 0, 0, 1]), np.array([0, 1, 2, 1, 2, 2]))
_DOUBLE = np.array([1.0, 1.0, 1.0, 2.0, 2.0, 2.0])


def _tensor_of(offset: int) -> np.ndarray:
    """d T/dx of the symmetric tensor whose six components are x[offset:offset + 6]."""
    d = np.zeros((3, 3, N_X))
    for k, (i, j) in enumerate(zip(*_UPPER)):
        d[i, j, offset + k] = 1.0
        d[j, i, offset + k] = 1.0
    return d


_D_SIGMA = _tensor_of(0)
_D_ALPHA = _tensor_of(6)
_D_Z = _tensor_of(12)
_D_ALPHA_IN = _tensor_of(18)
_D_E = np.zeros(N_X)
_D_E[24] = 1.0
_D_P = np.zeros(N_X)
_D_P[0:3] = 1.0 / 3.0


def outer(A: np.ndarray, v: np.ndarray) -> np.ndarray:
    """The gradient A ⊗ v of a tensor A times a scalar of gradient v, (3, 3, 25)."""
    return np.einsum("ij,k->ijk", A, v)


def contract(A: np.ndarray, dB: np.ndarray) -> np.ndarray:
    """The gradient of A:B for a constant A."""
    return np.einsum("ij,ijk->k", A, dB)


def left(A: np.ndarray, dB: np.ndarray) -> np.ndarray:
    """The gradient of A·B for a constant A."""
    return np.einsum("il,ljk->ijk", A, dB)


def right(dA: np.ndarray, B: np.ndarray) -> np.ndarray:
    """The gradient of A·B for a constant B."""
    return np.einsum("ilk,lj->ijk", dA, B)


def rows(dT: np.ndarray) -> np.ndarray:
    """The six stored components of a tensor's gradient, (6, 25)."""
    return dT[_UPPER]


def doubled_rows(dT: np.ndarray) -> np.ndarray:
    """:func:`rows` with the shear rows doubled: the gradient of a tensor's vector form."""
    return _DOUBLE[:, None] * dT[_UPPER]


#: The tensor products that compiled code forms with loops of its own.
PRODUCTS = (outer, contract, left, right, rows, doubled_rows)


def derivatives_jacobian(P: SandParameters, t: Terms, c_z: float, z_max: float,
                         m: float) -> np.ndarray:
    """The (32, 25) Jacobian at the quantities ``t`` (see the module docstring)."""
    n, alpha, z, alpha_in = t.n, t.alpha, t.z, t.alpha_in
    dp_true = _D_P
    dp = np.zeros(N_X) if t.cut_off else _D_P.copy()
    # ξ = s − p′α, its norm and n = ξ/||ξ||.
    d_xi = _D_SIGMA - outer(_I, dp_true) - outer(alpha, dp_true) - t.p_true * _D_ALPHA
    norm = t.rho * t.p
    if norm > 0.0:
        d_norm = contract(n, d_xi)
        dn = (d_xi - outer(n, d_norm)) / norm
    else:
        d_norm = np.zeros(N_X)
        dn = np.zeros((3, 3, N_X))
    # a = (n − (n:α + τ)/3·I)/p̄.
    alpha_n = float(np.sum(alpha * n))
    d_alpha_n = contract(alpha, dn) + contract(n, _D_ALPHA)
    if t.cut_off:
        tau, d_tau = SQRT_2_3 * m, np.zeros(N_X)
    else:
        tau = t.rho
        d_tau = d_norm / t.p - t.rho * dp / t.p
    a = (n - (alpha_n + tau) / 3.0 * _I) / t.p
    da = (dn - outer(_I, (d_alpha_n + d_tau) / 3.0)) / t.p - outer(a, dp / t.p)
    # The Lode angle and g(θ, c).
    if norm > 0.0 and abs(t.cos3t) < 1.0:
        d_cos3t = 3.0 * SQRT_6 * contract(matmul(n, n), dn)
    else:
        d_cos3t = np.zeros(N_X)
    d_g = t.g * t.g * (1.0 - P.c) / (2.0 * P.c) * d_cos3t
    # ψ and the surfaces.
    d_psi = _D_E + P.lambda_c * P.xi * (t.p / P.p_at) ** (P.xi - 1.0) / P.p_at * dp
    exp_b = math.exp(-P.n_b * t.psi)
    exp_d = math.exp(P.n_d * t.psi)
    d_alpha_b = SQRT_2_3 * P.M * exp_b * (d_g - t.g * P.n_b * d_psi)
    d_alpha_d = SQRT_2_3 * P.M * exp_d * (d_g + t.g * P.n_d * d_psi)
    # h = b0/x.
    alpha_in_n = float(np.sum(alpha_in * n))
    if alpha_n - alpha_in_n > P.x_min:
        d_x = d_alpha_n - contract(alpha_in, dn) - contract(n, _D_ALPHA_IN)
    else:
        d_x = np.zeros(N_X)
    root = math.sqrt(t.p / P.p_at)
    d_b0 = P.G0 * P.h0 * (-P.c_h * _D_E / root
                          - 0.5 * (1.0 - P.c_h * t.e) / root ** 3 * dp / P.p_at)
    d_h = d_b0 / t.x - t.h * d_x / t.x
    # Dilatancy.
    z_n = float(np.sum(z * n))
    d_A_d = P.A0 * (contract(z, dn) + contract(n, _D_Z)) if z_n > 0.0 else np.zeros(N_X)
    d_D = d_A_d * (t.alpha_d - alpha_n) + t.A_d * (d_alpha_d - d_alpha_n)
    # R = B n − C (n² − I/3) + D/3 I.
    k = (1.0 - P.c) / P.c
    d_B = 1.5 * k * (d_g * t.cos3t + t.g * d_cos3t)
    d_C = 3.0 * math.sqrt(1.5) * k * d_g
    d_nn = right(dn, n) + left(n, dn)
    dR = (outer(n, d_B) + t.B * dn - outer(matmul(n, n) - _I / 3.0, d_C) - t.C * d_nn
          + outer(_I, d_D / 3.0))
    # B_s of α: −(2/3)·h·(α_b n − α); of z: c_z·(−D)·(z_max n + z) where D < 0.
    distance = t.alpha_b * n - alpha
    d_distance = outer(n, d_alpha_b) + t.alpha_b * dn - _D_ALPHA
    d_B_alpha = -(2.0 / 3.0) * (outer(distance, d_h) + t.h * d_distance)
    d_B_z = np.zeros((3, 3, N_X))
    if t.D < 0.0:
        d_B_z = c_z * (-outer(z_max * n + z, d_D) - t.D * (z_max * dn + _D_Z))
    # H = (p′/p̄)·(2/3)·h·(α_b − α:n).
    ratio = t.p_true / t.p
    d_ratio = dp_true / t.p if t.cut_off else np.zeros(N_X)
    gap = t.alpha_b - alpha_n
    d_H = (2.0 / 3.0) * (d_ratio * t.h * gap
                         + ratio * (d_h * gap + t.h * (d_alpha_b - d_alpha_n)))
    J = np.zeros((32, N_X))
    J[0:6] = doubled_rows(da)
    J[6:12] = doubled_rows(dR)
    J[12] = d_H
    J[13:19] = rows(d_B_alpha)
    J[19:25] = rows(d_B_z)
    return J

