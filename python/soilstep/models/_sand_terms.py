"""The formulas of the Dafalias-Manzari sand model at one stress and state.

Kept apart from the model class so that the yield function, the derivatives, the hooks and
the Jacobian read one set of formulas, and written as plain functions on floats, NumPy arrays
and named tuples so that numba compiles the same text for the compiled twin
(``soilstep.compiled.DafaliasManzari`` registers them with numba; this module does not need
it). Only :func:`matmul` has a second form there, with loops in place of ``@``.

Tensors are 3x3 arrays holding tensor components; the state holds the tensors alpha, z and
alpha_in as their (11, 22, 33, 12, 13, 23) components (not doubled) and then the void ratio e.
"""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np

__all__ = ["SandParameters", "Terms", "sand_parameters", "terms", "tensor", "vector",
           "matmul", "shear_modulus", "critical_void_ratio", "K_over_G", "gradient",
           "flow_direction", "hardening", "doubled", "void_ratio_increment",
           "loading_start_state", "D_e_jacobian", "SQRT_2_3", "P_CUT_OFF", "X_MIN"]

SQRT_2_3 = math.sqrt(2.0 / 3.0)
SQRT_6 = math.sqrt(6.0)
_I = np.eye(3)
# Weights that turn a tensor contraction A:B into a sum over the six stored components.
WEIGHTS = np.array([1.0, 1.0, 1.0, 2.0, 2.0, 2.0])
# Where p′ falls to P_CUT_OFF·p_at or below (liquefaction, or a trial stage of an oversized
# substep), the elasticity, the state parameter and the hardening use p′ = P_CUT_OFF·p_at:
# finite and very soft, so that a trial stage there is rejected by the error control and a
# liquefied element keeps a defined response.
P_CUT_OFF = 1e-6
# Smallest (α − α_in):n in h = b0/((α − α_in):n): at the start of a loading process α_in = α
# and h is infinite. The plastic response is regular there (δλ·h stays finite), so the cut
# off only keeps the numbers finite.
X_MIN = 1e-12
# How the isotropic elastic matrix changes with K and with G (entries of the 6x6 matrix).
_D_BY_K = np.zeros((6, 6))
_D_BY_K[0:3, 0:3] = 1.0
_D_BY_G = np.diag([4.0 / 3.0] * 3 + [1.0] * 3)
_D_BY_G[0:3, 0:3] -= 2.0 / 3.0 * (1.0 - np.eye(3))


def tensor(v: np.ndarray) -> np.ndarray:
    """The symmetric tensor of six stored components (shear entries copied)."""
    return np.array([[v[0], v[3], v[4]], [v[3], v[1], v[5]], [v[4], v[5], v[2]]])


def vector(T: np.ndarray) -> np.ndarray:
    """The six components (11, 22, 33, 12, 13, 23) of a symmetric tensor."""
    return np.array([T[0, 0], T[1, 1], T[2, 2], T[0, 1], T[0, 2], T[1, 2]])


def matmul(A: np.ndarray, B: np.ndarray) -> np.ndarray:
    """The product of two 3x3 tensors (compiled code has its own, without a BLAS call)."""
    return A @ B


class SandParameters(NamedTuple):
    """The constants of the model, as the formulas use them."""

    G0: float
    nu: float
    M: float
    c: float
    lambda_c: float
    e_c0: float
    xi: float
    m: float
    h0: float
    c_h: float
    n_b: float
    A0: float
    n_d: float
    z_max: float
    c_z: float
    p_at: float
    p_min: float
    x_min: float


def sand_parameters(params: np.ndarray) -> SandParameters:
    """The constants from the model's parameters in the order of its ``parameter_names``
    (e0, G0, nu, M, c, lambda_c, e_c0, xi, m, h0, c_h, n_b, A0, n_d, z_max, c_z, p_at)."""
    return SandParameters(params[1], params[2], params[3], params[4], params[5], params[6],
                          params[7], params[8], params[9], params[10], params[11], params[12],
                          params[13], params[14], params[15], params[16],
                          P_CUT_OFF * params[16], X_MIN)


def K_over_G(P: SandParameters) -> float:
    """K/G = 2(1 + ν)/(3(1 − 2ν))."""
    return 2.0 * (1.0 + P.nu) / (3.0 * (1.0 - 2.0 * P.nu))


def shear_modulus(P: SandParameters, p: float, e: float) -> float:
    """G = G0·p_at·(2.97 − e)²/(1 + e)·√(p′/p_at), p′ cut off at p_min."""
    p = max(p, P.p_min)
    return P.G0 * P.p_at * (2.97 - e) ** 2 / (1.0 + e) * math.sqrt(p / P.p_at)


def critical_void_ratio(P: SandParameters, p: float) -> float:
    """e_c = e_c0 − λc·(p′/p_at)^ξ, p′ cut off at p_min."""
    return P.e_c0 - P.lambda_c * (max(p, P.p_min) / P.p_at) ** P.xi


class Terms(NamedTuple):
    """Everything the model's functions need at one stress and state."""

    p: float          # p′ as the formulas use it: cut off at p_min
    cut_off: bool     # whether p′ <= p_min (then p is p_min and does not follow the stress)
    p_true: float     # p′ of the stress itself
    r: np.ndarray     # stress ratio s/p
    alpha: np.ndarray
    z: np.ndarray
    alpha_in: np.ndarray
    e: float
    rho: float        # ||s − p′α||/p: the distance of r from the cone's axis
    n: np.ndarray     # unit deviatoric normal of the cone
    f: float
    cos3t: float
    g: float
    psi: float
    alpha_b: float    # norms of the bounding and dilatancy back-stress ratios along n
    alpha_d: float
    x: float          # (α − α_in):n cut off at x_min, the denominator of h
    b0: float
    h: float
    A_d: float
    D: float          # dilatancy
    B: float          # the deviatoric flow direction's coefficients
    C: float


def terms(P: SandParameters, sigma: np.ndarray, state: np.ndarray) -> Terms:
    """The model's quantities at a stress (3x3) and a state (19 entries)."""
    p_true = (sigma[0, 0] + sigma[1, 1] + sigma[2, 2]) / 3.0
    cut_off = not p_true > P.p_min
    p = P.p_min if cut_off else p_true
    s = sigma - p_true * _I
    alpha = tensor(state[0:6])
    z = tensor(state[6:12])
    alpha_in = tensor(state[12:18])
    e = float(state[18])
    # f = (||s − p′α|| − √(2/3)·m·p′)/p̄ with p̄ = max(p′, p_min): the cone divided by the
    # pressure, so that f is a stress ratio for any p′ > p_min and stays continuous and
    # positive (outside the cone) below it.
    xi_tensor = s - p_true * alpha
    norm = math.sqrt(float(np.sum(xi_tensor * xi_tensor)))
    n = xi_tensor / norm if norm > 0.0 else np.zeros((3, 3))
    f = (norm - SQRT_2_3 * P.m * p_true) / p
    cos3t = SQRT_6 * float(np.trace(matmul(matmul(n, n), n))) if norm > 0.0 else 1.0
    cos3t = min(1.0, max(-1.0, cos3t))
    g = 2.0 * P.c / ((1.0 + P.c) - (1.0 - P.c) * cos3t)
    psi = e - critical_void_ratio(P, p)
    alpha_b = SQRT_2_3 * (g * P.M * math.exp(-P.n_b * psi) - P.m)
    alpha_d = SQRT_2_3 * (g * P.M * math.exp(P.n_d * psi) - P.m)
    alpha_n = float(np.sum(alpha * n))
    x = max(alpha_n - float(np.sum(alpha_in * n)), P.x_min)
    b0 = P.G0 * P.h0 * (1.0 - P.c_h * e) / math.sqrt(p / P.p_at)
    h = b0 / x
    A_d = P.A0 * (1.0 + max(float(np.sum(z * n)), 0.0))
    D = A_d * (alpha_d - alpha_n)
    k = (1.0 - P.c) / P.c
    B = 1.0 + 1.5 * k * g * cos3t
    C = 3.0 * math.sqrt(1.5) * k * g
    return Terms(p, cut_off, p_true, s / p, alpha, z, alpha_in, e, norm / p, n, f, cos3t, g,
                 psi, alpha_b, alpha_d, x, b0, h, A_d, D, B, C)


def doubled(T: np.ndarray) -> np.ndarray:
    """A tensor derivative in the engine's form: off-diagonal entries doubled."""
    return T * (2.0 - _I)


def gradient(t: Terms, m: float) -> np.ndarray:
    """∂f/∂σ′ as a tensor: (n − (n:α + τ)/3·I)/p̄, τ = ||r − α|| where f is a stress
    ratio and √(2/3)·m below the cut-off, where p̄ no longer follows the stress."""
    tau = SQRT_2_3 * m if t.cut_off else t.rho
    return (t.n - (float(np.sum(t.n * t.alpha)) + tau) / 3.0 * _I) / t.p


def flow_direction(t: Terms) -> np.ndarray:
    """R = B·n − C·(n² − I/3) + (D/3)·I."""
    return t.B * t.n - t.C * (matmul(t.n, t.n) - _I / 3.0) + (t.D / 3.0) * _I


def hardening(t: Terms, c_z: float, z_max: float) -> tuple[np.ndarray, np.ndarray]:
    """H_s and B_s: α moves by (2/3)·h·(α^b − α) per unit δλ, z by −c_z⟨−D⟩(z_max n + z);
    H_s holds (∂f/∂state_i)·B_s_i, with ∂f/∂α = −(p′/p̄)·n."""
    B_s = np.zeros(19)
    B_s[0:6] = vector(-(2.0 / 3.0) * t.h * (t.alpha_b * t.n - t.alpha))
    if t.D < 0.0:
        B_s[6:12] = vector(c_z * (-t.D) * (z_max * t.n + t.z))
    H_s = np.zeros(19)
    H_s[0:6] = -(t.p_true / t.p) * WEIGHTS * vector(t.n) * B_s[0:6]
    return H_s, B_s


def void_ratio_increment(e: float, Delta_epsilon_tilde: np.ndarray) -> np.ndarray:
    """The state's change that follows the strain: Δe = (1 + e)·(exp(−Δε_v) − 1), exact over
    the increment; nothing else follows the strain."""
    increment = np.zeros(19)
    Delta_epsilon_vol = Delta_epsilon_tilde[0] + Delta_epsilon_tilde[1] + Delta_epsilon_tilde[2]
    increment[18] = (1.0 + e) * math.expm1(-Delta_epsilon_vol)
    return increment


def loading_start_state(t: Terms, state: np.ndarray) -> np.ndarray:
    """The state a plastic part starts from: α_in becomes α where (α − α_in):n < 0 (a new
    loading process), else the state as it is."""
    start = state.copy()
    if float(np.sum((t.alpha - t.alpha_in) * t.n)) < 0.0:
        start[12:18] = state[0:6]
    return start


def D_e_jacobian(P: SandParameters, p: float, e: float) -> np.ndarray:
    """How the elastic matrix at p′ and e changes with the stress (36 by 12, rows the entries
    of D_e row by row): only through p′, as G ∝ √p′ (nothing below the cut-off); not with the
    strain increment."""
    J = np.zeros((36, 12))
    if p > P.p_min:
        dG_dp = 0.5 * shear_modulus(P, p, e) / p
        dD_dG = (K_over_G(P) * _D_BY_K + _D_BY_G).reshape(36)
        J[:, 0:3] = (dG_dp / 3.0) * dD_dG[:, None]
    return J
