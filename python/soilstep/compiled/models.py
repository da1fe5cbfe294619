"""Compiled twins of the ready models of ``soilstep.models``.

Each class takes the same parameters as its Python twin, checks them the same way and gives
the same results (the same formulas in the same order); the operations are the module-level
functions below, named in each class's ``functions`` and compiled by numba, each taking the
parameters as an array in the order of the class's ``parameter_names``. Read them as examples
of compiled model functions. The functions that the integration calls at every stage return
their matrices as tuples of rows and H_s and B_s as tuples, and keep no deviator of their own:
numba allocates and frees every array, at a cost many times that of the arithmetic of a call.
"""

from __future__ import annotations

import math
from typing import Optional

from numba.extending import overload

from .. import models as _python
from ._model import CompiledModel
from ._cache import njit
from .helpers import (Delta_epsilon_vol, G_given_K_nu, K_Butterfield, dq_dsigma_prime_rows,
                      isotropic_D_e_rows, p_prime, q, q_hessian_rows)

__all__ = ["VonMises", "DruckerPrager", "ModifiedCamClay"]

_APEX_TOLERANCE = _python.DruckerPrager.APEX_TOLERANCE
_P_CUT_OFF = _python.cam_clay.P_CUT_OFF
secant_slope = njit(_python.cam_clay.secant_slope)


def _message(text: str, *values: float) -> str:
    """An error message with values, in Python; compiled code has only the fixed text."""
    return text.format(*values)


@overload(_message)
def _message_compiled(text, *values):
    return lambda text, *values: text


# --- von Mises: params (K, G, q_y, H), state (k,) ------------------------------------------

def von_mises_D_e(sigma_prime, Delta_epsilon, state, params):
    return isotropic_D_e_rows(params[0], params[1])


def von_mises_f(sigma_prime, state, params):
    return q(sigma_prime) - state[0]


def von_mises_derivatives(sigma_prime, state, params):
    a = dq_dsigma_prime_rows(sigma_prime, p_prime(sigma_prime), q(sigma_prime))
    return a, a, (params[3],), (-params[3],)


def von_mises_jacobian(sigma_prime, state, params):
    # a and b by the stress are the Hessian of q; nothing moves with k, nor H and B_s.
    h = q_hessian_rows(sigma_prime, p_prime(sigma_prime), q(sigma_prime))
    zero = (0.0,)
    rows = (h[0] + zero, h[1] + zero, h[2] + zero, h[3] + zero, h[4] + zero, h[5] + zero)
    nothing = (0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    return rows + rows + (nothing, nothing)


# --- Drucker-Prager: params (K, G, M, k, M_g), no state -------------------------------------

def drucker_prager_D_e(sigma_prime, Delta_epsilon, state, params):
    return isotropic_D_e_rows(params[0], params[1])


def drucker_prager_f(sigma_prime, state, params):
    return q(sigma_prime) - params[2] * p_prime(sigma_prime) - params[3]


def drucker_prager_derivatives(sigma_prime, state, params):
    G, M, k, M_g = params[1], params[2], params[3], params[4]
    p = p_prime(sigma_prime)
    q_value = q(sigma_prime)
    if q_value <= _APEX_TOLERANCE * (abs(p) + k + G):
        raise ValueError(_message(
            "DruckerPrager: stress at the apex of the yield cone (p' = {:.6g}, q = {:.3g}), "
            "where the yield function has no gradient; the material cannot carry this stress "
            "path (isotropic tension to p' = -k/M).", p, q_value))
    # dq/dsigma' - (M/3) I, and the same with M_g.
    df = dq_dsigma_prime_rows(sigma_prime, p, q_value, 1.0, -(M / 3.0))
    dg = df if M_g == M else dq_dsigma_prime_rows(sigma_prime, p, q_value, 1.0, -(M_g / 3.0))
    return df, dg, (), ()


def drucker_prager_jacobian(sigma_prime, state, params):
    # df and dg differ by multiples of the identity: both change as the Hessian of q.
    h = q_hessian_rows(sigma_prime, p_prime(sigma_prime), q(sigma_prime))
    return h + h + ((0.0, 0.0, 0.0, 0.0, 0.0, 0.0),)


# --- Modified Cam Clay: params (M, lambda_, kappa, nu, p_c, G), state (p_c,) ----------------
# G > 0 is a constant shear modulus; G = 0 takes it from Poisson's ratio nu.

def modified_cam_clay_D_e(sigma_prime, Delta_epsilon, state, params):
    kappa, nu, G = params[2], params[3], params[5]
    p = p_prime(sigma_prime)
    if not p > 0.0:
        # Only a trial stage of an oversized substep gets here; a finite, very soft response
        # lets the error control reject that substep and try a smaller one.
        p = _P_CUT_OFF * state[0]
    K = K_Butterfield(p, Delta_epsilon_vol(Delta_epsilon), kappa, 1e-8 * kappa)
    return isotropic_D_e_rows(K, G if G > 0.0 else G_given_K_nu(K, nu))


def modified_cam_clay_D_e_jacobian(sigma_prime, Delta_epsilon, state, params):
    # The twin's formulas (see soilstep.models.cam_clay): only K moves, and G with it where it
    # comes from nu; with p' as K/p' (not where p' is cut off) and with the volumetric strain
    # as the secant modulus's derivative.
    kappa, nu, G = params[2], params[3], params[5]
    p = p_prime(sigma_prime)
    cut_off = not p > 0.0
    if cut_off:
        p = _P_CUT_OFF * state[0]
    Delta_vol = Delta_epsilon_vol(Delta_epsilon)
    K = K_Butterfield(p, Delta_vol, kappa, 1e-8 * kappa)
    dK_dp = 0.0 if cut_off else K / p
    dK_dvol = p / (kappa * kappa) * secant_slope(Delta_vol / kappa)
    dG_dK = 0.0 if G > 0.0 else G_given_K_nu(1.0, nu)
    # Entry (i, j) of D_e moves with K by d on the diagonal of the normal block, o off it and
    # dG_dK on the shear diagonal; each such row is that factor times (dK/dsigma, dK/dstrain).
    s, v = dK_dp / 3.0, dK_dvol
    d = _D_e_row(1.0 + dG_dK * (4.0 / 3.0), s, v)
    o = _D_e_row(1.0 + dG_dK * (-2.0 / 3.0), s, v)
    g = _D_e_row(dG_dK, s, v)
    z = _D_e_row(0.0, s, v)
    return (d, o, o, z, z, z, o, d, o, z, z, z, o, o, d, z, z, z,
            z, z, z, g, z, z, z, z, z, z, g, z, z, z, z, z, z, g)


@njit
def _D_e_row(factor, dK_dsigma, dK_dvol):
    a, b = dK_dsigma * factor, dK_dvol * factor
    return (a, a, a, 0.0, 0.0, 0.0, b, b, b, 0.0, 0.0, 0.0)


def modified_cam_clay_f(sigma_prime, state, params):
    M = params[0]
    p = p_prime(sigma_prime)
    if not p > 0.0:
        raise ValueError(_message(
            "ModifiedCamClay: p' = {!r} is not positive; the yield function is defined for "
            "p' > 0 only.", p))
    q_value = q(sigma_prime)
    return math.log(p + q_value * q_value * (1.0 / (M * M)) / p) - math.log(state[0])


def modified_cam_clay_derivatives(sigma_prime, state, params):
    inv_M2 = 1.0 / (params[0] * params[0])
    p_c = state[0]
    p_sigma = p_prime(sigma_prime)
    q_value = q(sigma_prime)
    p = p_sigma
    if not p > 0.0:
        p = _P_CUT_OFF * p_c  # a trial stage to be rejected, as in compute_D_e
    r = q_value * q_value * inv_M2 / p
    c = 1.0 / (p + r)
    trace = c * (1.0 - r / p)
    third = trace / 3.0
    # The gradient of q at the stress's own p', times 2q c/(M² p'), plus a third of the trace.
    a = dq_dsigma_prime_rows(sigma_prime, p_sigma, q_value, 2.0 * q_value * inv_M2 * c / p,
                             third)
    hardening = trace * (1.0 / (params[1] - params[2]))
    # Tuples for H_s and B_s: no arrays to allocate on every call.
    return a, a, (hardening,), (-p_c * hardening,)


def modified_cam_clay_jacobian(sigma_prime, state, params):
    # The twin's formulas (see soilstep.models.cam_clay): a = A dq/dsigma + (T/3) m with
    # A and T functions of p' and q, and A d2q/dsigma2 = (A/q)(1.5 P - a0 a0^T), smooth
    # through q = 0; where p' <= 0, p' is _P_CUT_OFF * p_c and moves with p_c, not with the
    # stress.
    inv_M2 = 1.0 / (params[0] * params[0])
    inv_lambda_kappa = 1.0 / (params[1] - params[2])
    p_c = state[0]
    p = p_prime(sigma_prime)
    q_value = q(sigma_prime)
    gradient = dq_dsigma_prime_rows(sigma_prime, p, q_value)
    dp_dsigma, dp_dp_c = 1.0, 0.0
    if not p > 0.0:
        p = _P_CUT_OFF * p_c
        dp_dsigma, dp_dp_c = 0.0, _P_CUT_OFF
    a0 = (gradient[0][0], gradient[1][1], gradient[2][2], gradient[0][1], gradient[0][2],
          gradient[1][2])
    r = q_value * q_value * inv_M2 / p
    c = 1.0 / (p + r)
    A_over_q = 2.0 * inv_M2 * c / p
    T = c * (1.0 - r / p)
    r_p, r_q = -r / p, 2.0 * q_value * inv_M2 / p
    c_p, c_q = -c * c * (1.0 + r_p), -c * c * r_q
    A_p = 2.0 * q_value * inv_M2 * (c_p / p - c / (p * p))
    A_q = A_over_q + 2.0 * q_value * inv_M2 * c_q / p
    T_p = c_p * (1.0 - r / p) + 2.0 * c * r / (p * p)
    T_q = c_q * (1.0 - r / p) - c * r_q / p
    terms = (a0, A_over_q, A_p * dp_dsigma, A_q, T_p * dp_dsigma, T_q)
    rows = (_cam_clay_row(0, terms, dp_dp_c * (A_p * a0[0] + T_p * (1.0 / 3.0))),
            _cam_clay_row(1, terms, dp_dp_c * (A_p * a0[1] + T_p * (1.0 / 3.0))),
            _cam_clay_row(2, terms, dp_dp_c * (A_p * a0[2] + T_p * (1.0 / 3.0))),
            _cam_clay_row(3, terms, dp_dp_c * (A_p * a0[3] + T_p * 0.0)),
            _cam_clay_row(4, terms, dp_dp_c * (A_p * a0[4] + T_p * 0.0)),
            _cam_clay_row(5, terms, dp_dp_c * (A_p * a0[5] + T_p * 0.0)))
    # H = T/(lambda - kappa) and B_s = -p_c H.
    H = (_grad_T(0, terms) * inv_lambda_kappa, _grad_T(1, terms) * inv_lambda_kappa,
         _grad_T(2, terms) * inv_lambda_kappa, _grad_T(3, terms) * inv_lambda_kappa,
         _grad_T(4, terms) * inv_lambda_kappa, _grad_T(5, terms) * inv_lambda_kappa,
         dp_dp_c * T_p * inv_lambda_kappa)
    B = (-p_c * H[0], -p_c * H[1], -p_c * H[2], -p_c * H[3], -p_c * H[4], -p_c * H[5],
         -T * inv_lambda_kappa - p_c * H[6])
    return rows + rows + (H, B)


@njit
def _cam_clay_entry(i, j, terms):
    # Entry (i, j) of a's Jacobian by the stress; the terms' A_p and T_p carry dp'/dsigma.
    a0, A_over_q, A_p, A_q, T_p, T_q = terms
    m_i = 1.0 / 3.0 if i < 3 else 0.0
    m_j = 1.0 / 3.0 if j < 3 else 0.0
    if i < 3 and j < 3:
        projector = (1.0 if i == j else 0.0) - 1.0 / 3.0
    else:
        projector = 2.0 if i == j else 0.0
    return (A_over_q * (1.5 * projector - a0[i] * a0[j]) + a0[i] * (A_p * m_j + A_q * a0[j])
            + m_i * (T_p * m_j + T_q * a0[j]))


@njit
def _cam_clay_row(i, terms, by_p_c):
    return (_cam_clay_entry(i, 0, terms), _cam_clay_entry(i, 1, terms),
            _cam_clay_entry(i, 2, terms), _cam_clay_entry(i, 3, terms),
            _cam_clay_entry(i, 4, terms), _cam_clay_entry(i, 5, terms), by_p_c)


@njit
def _grad_T(i, terms):
    a0, T_p, T_q = terms[0], terms[4], terms[5]
    return T_p * (1.0 / 3.0 if i < 3 else 0.0) + T_q * a0[i]


class VonMises(CompiledModel):
    """Compiled twin of :class:`soilstep.models.VonMises` (same parameters and results).

    State variables: ``k`` [kPa], the current yield stress in q.
    """

    functions = {"compute_D_e": von_mises_D_e, "compute_f": von_mises_f,
                 "compute_derivatives": von_mises_derivatives,
                 "compute_derivatives_jacobian": von_mises_jacobian}
    state_names = ("k",)
    parameter_names = ("K", "G", "q_y", "H")

    # The same lines as the Python model's, from the same attributes.
    strength_lines = _python.VonMises.strength_lines

    def __init__(self, K: float, G: float, q_y: float, H: float = 0.0) -> None:
        twin = _python.VonMises(K, G, q_y, H)  # the same checks and messages
        super().__init__(params=[twin.K, twin.G, twin.q_y, twin.H], state=[twin.k])
        self.K, self.G, self.q_y, self.H = twin.K, twin.G, twin.q_y, twin.H
        self.set_model_name(twin.get_model_name())

    @property
    def k(self) -> float:
        """The current yield stress in q."""
        return float(self.get_state_variables()[0])


class DruckerPrager(CompiledModel):
    """Compiled twin of :class:`soilstep.models.DruckerPrager` (same parameters and results).

    State variables: none. ``compute_derivatives`` raises ``ValueError`` at the apex.
    """

    functions = {"compute_D_e": drucker_prager_D_e, "compute_f": drucker_prager_f,
                 "compute_derivatives": drucker_prager_derivatives,
                 "compute_derivatives_jacobian": drucker_prager_jacobian}
    state_names = ()
    parameter_names = ("K", "G", "M", "k", "M_g")

    # The same lines as the Python model's, from the same attributes.
    strength_lines = _python.DruckerPrager.strength_lines

    def __init__(self, K: float, G: float, M: float, k: float,
                 M_g: Optional[float] = None) -> None:
        twin = _python.DruckerPrager(K, G, M, k, M_g)
        super().__init__(params=[twin.K, twin.G, twin.M, twin.k, twin.M_g])
        self.K, self.G, self.M, self.k, self.M_g = twin.K, twin.G, twin.M, twin.k, twin.M_g
        self.associated = twin.associated
        self.set_model_name(twin.get_model_name())


class ModifiedCamClay(CompiledModel):
    """Compiled twin of :class:`soilstep.models.ModifiedCamClay` (same parameters and results,
    with Poisson's ratio ``nu`` or a constant shear modulus ``G``).

    State variables: ``p_c`` [kPa], the preconsolidation pressure. In ``params`` an absent
    ``nu`` or ``G`` is 0.
    """

    functions = {"compute_D_e": modified_cam_clay_D_e, "compute_f": modified_cam_clay_f,
                 "compute_derivatives": modified_cam_clay_derivatives,
                 "compute_derivatives_jacobian": modified_cam_clay_jacobian,
                 "compute_D_e_jacobian": modified_cam_clay_D_e_jacobian}
    state_names = ("p_c",)
    parameter_names = ("M", "lambda_", "kappa", "nu", "p_c", "G")

    # The same lines as the Python model's, from the same attributes.
    strength_lines = _python.ModifiedCamClay.strength_lines

    def __init__(self, M: float, lambda_: float, kappa: float, nu: Optional[float] = None,
                 p_c: Optional[float] = None, e0: Optional[float] = None, *,
                 G: Optional[float] = None) -> None:
        twin = _python.ModifiedCamClay(M, lambda_, kappa, nu, p_c, e0, G=G)
        super().__init__(params=[twin.M, twin.lambda_, twin.kappa, twin.nu or 0.0, twin.p_c0,
                                 twin.G or 0.0], state=[twin.p_c0])
        self.M, self.lambda_, self.kappa = twin.M, twin.lambda_, twin.kappa
        self.nu, self.G, self.p_c0, self.e0 = twin.nu, twin.G, twin.p_c0, twin.e0
        self.set_model_name(twin.get_model_name())

    @property
    def p_c(self) -> float:
        """The current preconsolidation pressure."""
        return float(self.get_state_variables()[0])

    def compute_void_ratio(self, epsilon_vol: float) -> float:
        """Void ratio e = (1 + e0)·exp(−εv) − 1 after a total volumetric strain εv."""
        twin_method = _python.ModifiedCamClay.compute_void_ratio
        return twin_method(self, epsilon_vol)  # type: ignore[arg-type]
