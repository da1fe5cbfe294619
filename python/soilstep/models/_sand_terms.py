"""The stress-ratio quantities of the Dafalias-Manzari sand model at one stress and state.

Kept apart from the model class so that the yield function, the derivatives, the hooks and
the Jacobian read one set of formulas. Tensors are 3x3 arrays holding tensor components;
the state holds the tensors alpha, z and alpha_in as their (11, 22, 33, 12, 13, 23)
components (not doubled) and then the void ratio e.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

__all__ = ["SandParameters", "Terms", "terms", "tensor", "vector", "SQRT_2_3"]

SQRT_2_3 = math.sqrt(2.0 / 3.0)
SQRT_6 = math.sqrt(6.0)
_I = np.eye(3)
_UPPER = (np.array([0, 1, 2, 0, 0, 1]), np.array([0, 1, 2, 1, 2, 2]))
# Weights that turn a tensor contraction A:B into a sum over the six stored components.
WEIGHTS = np.array([1.0, 1.0, 1.0, 2.0, 2.0, 2.0])


def tensor(v: np.ndarray) -> np.ndarray:
    """The symmetric tensor of six stored components (shear entries copied)."""
    a, b, c, d, e, f = v
    return np.array([[a, d, e], [d, b, f], [e, f, c]])


def vector(T: np.ndarray) -> np.ndarray:
    """The six components (11, 22, 33, 12, 13, 23) of a symmetric tensor."""
    return T[_UPPER]


@dataclass(frozen=True)
class SandParameters:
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

    @property
    def K_over_G(self) -> float:
        """K/G = 2(1 + ν)/(3(1 − 2ν))."""
        return 2.0 * (1.0 + self.nu) / (3.0 * (1.0 - 2.0 * self.nu))

    def shear_modulus(self, p: float, e: float) -> float:
        """G = G0·p_at·(2.97 − e)²/(1 + e)·√(p′/p_at), p′ cut off at p_min."""
        p = max(p, self.p_min)
        return self.G0 * self.p_at * (2.97 - e) ** 2 / (1.0 + e) * math.sqrt(p / self.p_at)

    def critical_void_ratio(self, p: float) -> float:
        """e_c = e_c0 − λc·(p′/p_at)^ξ, p′ cut off at p_min."""
        return self.e_c0 - self.lambda_c * (max(p, self.p_min) / self.p_at) ** self.xi


@dataclass
class Terms:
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
    cos3t = SQRT_6 * float(np.trace(n @ n @ n)) if norm > 0.0 else 1.0
    cos3t = min(1.0, max(-1.0, cos3t))
    g = 2.0 * P.c / ((1.0 + P.c) - (1.0 - P.c) * cos3t)
    psi = e - P.critical_void_ratio(p)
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
