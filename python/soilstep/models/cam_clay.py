"""Modified Cam Clay with Butterfield's compression law; shear modulus from nu or constant."""

from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from .. import abstract, stress, utilities
from .lines import StrengthLine, both_sides
from ._common import _check_state_length, _finite, _require

__all__ = ["ModifiedCamClay"]

# Where a trial stage of an oversized substep reaches p′ <= 0, the elastic matrix and the
# derivatives use p′ = P_CUT_OFF·p′c instead: finite, very soft, and rejected by the error
# control. There p′ follows p′c, not the stress.
P_CUT_OFF = 1e-6


class ModifiedCamClay(abstract.Elastoplastic):
    """Modified Cam Clay with Butterfield's compression law.

    ::

        Compression law   ln v is linear in ln p′: slope −λ on the normal compression line,
                          −κ on unloading-reloading lines (v the specific volume), so that
                          dεv^e = κ·dp′/p′ and dεv^p = (λ − κ)·dp′c/p′c.
        Elasticity        K from ``compute_K_Butterfield``: the tangent p′/κ for a zero strain
                          increment and the secant (exp(Δεv/κ) − 1)·p′/Δεv over an elastic
                          increment. The shear modulus is either G = 3K(1 − 2ν)/(2(1 + ν)) for
                          a constant Poisson's ratio ν (``nu``), or a constant G (``G``), as
                          many codes and papers use. With a constant G, Poisson's ratio
                          (3K − 2G)/(6K + 2G) changes with p′ (negative where K < 2G/3), and
                          the elasticity is not derived from an energy function: closed stress
                          cycles can create or dissipate a little energy (Zytynski, Randolph,
                          Nova and Wroth, 1978, Int. J. Numer. Anal. Methods Geomech. 2(1)).
        Yield function    f = ln(p′ + q²/(M²·p′)) − ln p′c, zero on the usual ellipse
                          q² = M²·p′·(p′c − p′) and negative inside it. The logarithmic form is
                          dimensionless, so the absolute tolerance FTOL means the same in any
                          stress unit, and it is nearly linear along elastic paths on which p′
                          grows exponentially (Butterfield's law), so the yield-surface
                          intersection converges in a few iterations even for large increments.
        Flow rule         associated.
        Hardening         dp′c = p′c·dεv^p/(λ − κ) with dεv^p = δλ·tr(∂f/∂σ′), so
                          B_s = [−p′c·tr(∂f/∂σ′)/(λ − κ)] and, as ∂f/∂p′c = −1/p′c,
                          H_s = [tr(∂f/∂σ′)/(λ − κ)].

    Parameters
    ----------
    M : float
        Slope of the critical state line in the p′-q plane [-], > 0.
    lambda_ : float
        Slope of the normal compression line in ln v - ln p′ [-], > kappa.
    kappa : float
        Slope of unloading-reloading lines in ln v - ln p′ [-], > 0.
    nu : float or None
        Poisson's ratio [-], in (−1, 0.5), constant.
    p_c : float
        Initial preconsolidation pressure [kPa], > 0 (required; it has a default only so that
        ``nu`` may be left out when ``G`` is given).
    e0 : float or None
        Initial void ratio [-], > 0; used only by ``compute_void_ratio`` for reporting.
    G : float or None, keyword only
        Constant shear modulus [kPa], > 0. Give exactly one of ``nu`` and ``G``:
        ``ModifiedCamClay(M=1.2, lambda_=0.2, kappa=0.04, G=5000.0, p_c=200.0)``.

    State variables: ``p_c`` [kPa], the preconsolidation pressure. The stress must stay at
    p′ > 0, where the elastic moduli are positive.

    Accuracy: on undrained triaxial paths the integrated p′c and q agree with the
    constant-volume closed form to 1e-5 relative with the default settings, whatever the
    increment size, and the error falls in proportion to STOL (about 5e-9 at STOL = 1e-6).
    """

    state_names: tuple[str, ...] = ("p_c",)
    parameter_names: tuple[str, ...] = ("M", "lambda_", "kappa", "nu", "p_c", "e0")

    def __init__(self, M: float, lambda_: float, kappa: float, nu: float | None = None,
                 p_c: float | None = None, e0: float | None = None, *,
                 G: float | None = None) -> None:
        super().__init__()
        name = type(self).__name__
        if p_c is None:
            raise TypeError(f"{name}: missing the initial preconsolidation pressure p_c.")
        _require((nu is None) != (G is None), name,
                 "give exactly one of nu (a constant Poisson's ratio) and G (a constant "
                 f"shear modulus), got nu={nu!r} and G={G!r}.")
        self.M = _finite(M, "M", name)
        self.lambda_ = _finite(lambda_, "lambda_", name)
        self.kappa = _finite(kappa, "kappa", name)
        self.nu = None if nu is None else _finite(nu, "nu", name)
        self.G = None if G is None else _finite(G, "G", name)
        self.p_c0 = _finite(p_c, "p_c", name)
        self.e0 = None if e0 is None else _finite(e0, "e0", name)
        _require(self.M > 0.0, name, f"critical state slope M must be positive, got {self.M!r}.")
        _require(self.kappa > 0.0, name, f"kappa must be positive, got {self.kappa!r}.")
        _require(self.kappa < self.lambda_, name,
                 f"kappa = {self.kappa!r} must be smaller than lambda_ = {self.lambda_!r}.")
        if self.nu is not None:
            _require(-1.0 < self.nu < 0.5, name,
                     f"Poisson's ratio nu must lie in (-1, 0.5), got {self.nu!r}.")
        else:
            _require(self.G > 0.0, name, f"shear modulus G must be positive, got {self.G!r}.")
            self.parameter_names = ("M", "lambda_", "kappa", "G", "p_c", "e0")
        _require(self.p_c0 > 0.0, name,
                 f"preconsolidation pressure p_c must be positive, got {self.p_c0!r}.")
        _require(self.e0 is None or self.e0 > 0.0, name,
                 f"initial void ratio e0 must be positive, got {self.e0!r}.")
        self.p_c = self.p_c0
        self.set_model_name("Modified Cam Clay")
        self.set_model_type("Elastoplastic")
        self.check_inputs(self.get_model_name(), len(self.parameter_names),
                          len(self.get_state_variables()), 6, len(self.state_names))
        self._inv_M2 = 1.0 / (self.M * self.M)
        self._inv_lambda_kappa = 1.0 / (self.lambda_ - self.kappa)
        # Below this |Δεv| the secant modulus loses more to cancellation in exp(x/κ) − 1
        # than the tangent p′/κ differs from it (both ~1e-8 relative).
        self._K_tol = 1e-8 * self.kappa

    def compute_D_e(self, sigma_prime: np.ndarray,
                    Delta_epsilon: np.ndarray) -> npt.NDArray[np.float64]:
        """Isotropic 6x6 stiffness with Butterfield's bulk modulus over the increment."""
        p = stress.p_prime(sigma_prime)
        if not p > 0.0:
            # Only a trial stage of an oversized substep gets here; a finite, very soft
            # response lets the error control reject that substep and try a smaller one.
            p = P_CUT_OFF * self.p_c
        Delta_epsilon_vol = Delta_epsilon[1, 1] + Delta_epsilon[2, 2] + Delta_epsilon[0, 0]
        K = self.compute_K_Butterfield(p, Delta_epsilon_vol, self.kappa, self._K_tol)
        G = self.G if self.nu is None else self.compute_G_given_K_nu(K, self.nu)
        return self.compute_isotropic_linear_elastic_matrix(K, G)

    def compute_f(self, sigma_prime: np.ndarray, state: np.ndarray) -> float:
        """Yield function ln(p′ + q²/(M²·p′)) − ln p′c; ValueError unless p′ > 0."""
        p, q = stress.p_and_q(sigma_prime)
        if not p > 0.0:
            raise ValueError(
                f"{type(self).__name__}: p' = {p!r} is not positive; the yield function is "
                "defined for p' > 0 only.")
        return math.log(p + q * q * self._inv_M2 / p) - math.log(state[0])

    def compute_derivatives(self, sigma_prime: np.ndarray,
                            state: np.ndarray) -> utilities.Derivatives:
        """Associated gradient of f and the hardening terms of p′c."""
        p_c = state[0]
        p, q = stress.p_and_q(sigma_prime)
        a = stress.dq_dsigma(sigma_prime, q)
        if not p > 0.0:
            p = P_CUT_OFF * p_c  # a trial stage to be rejected, as in compute_D_e
        # With r = q²/(M²p′) and c = 1/(p′ + r):
        # ∂f/∂σ′ = c·(2q/(M²p′)·∂q/∂σ′ + (1 − r/p′)·I/3); ∂q/∂σ′ is deviatoric,
        # so tr(∂f/∂σ′) = c·(1 − r/p′).
        r = q * q * self._inv_M2 / p
        c = 1.0 / (p + r)
        a *= 2.0 * q * self._inv_M2 * c / p
        trace = c * (1.0 - r / p)
        third = trace / 3.0
        a[0, 0] += third
        a[1, 1] += third
        a[2, 2] += third
        hardening = trace * self._inv_lambda_kappa
        derivatives = utilities.Derivatives()
        derivatives.df_dsigma_prime = a
        derivatives.dg_dsigma_prime = a
        derivatives.H_s = np.array([hardening])
        derivatives.B_s = np.array([-p_c * hardening])
        return derivatives

    def compute_derivatives_jacobian(self, sigma_prime: np.ndarray,
                                     state: np.ndarray) -> npt.NDArray[np.float64]:
        """How the gradient and the hardening terms change with the stress and p′c. Rows a, b,
        H, B_s; columns the stress vector and p′c. Where p′ <= 0 it is the derivative of what
        ``compute_derivatives`` returns there, with p′ held at P_CUT_OFF·p′c."""
        p_c = state[0]
        p, q = stress.p_and_q(sigma_prime)
        cut_off = not p > 0.0
        if cut_off:
            p = P_CUT_OFF * p_c  # a trial stage to be rejected, as in compute_derivatives
        gradient = stress.dq_dsigma(sigma_prime, q)
        a0 = np.array([gradient[0, 0], gradient[1, 1], gradient[2, 2], gradient[0, 1],
                       gradient[0, 2], gradient[1, 2]])
        return _cam_clay_jacobian(p, q, a0, p_c, self._inv_M2, self._inv_lambda_kappa, cut_off)

    def compute_D_e_jacobian(self, sigma_prime: np.ndarray,
                             Delta_epsilon: np.ndarray) -> npt.NDArray[np.float64]:
        """How ``compute_D_e`` changes with the stress and the strain increment: a 36 by 12
        array, rows the entries of D_e row by row, columns the stress vector and the strain
        increment vector. Only the bulk modulus moves (G with it where it comes from nu): with
        p′ as K/p′ (nothing where p′ <= 0, where p′ is held at P_CUT_OFF·p′c) and with the
        volumetric strain as the derivative of the secant modulus, whose limit at a zero
        strain the tangent p′/κ is."""
        p = stress.p_prime(sigma_prime)
        cut_off = not p > 0.0
        if cut_off:
            p = P_CUT_OFF * self.p_c
        Delta_epsilon_vol = Delta_epsilon[1, 1] + Delta_epsilon[2, 2] + Delta_epsilon[0, 0]
        K = self.compute_K_Butterfield(p, Delta_epsilon_vol, self.kappa, self._K_tol)
        dK_dp = 0.0 if cut_off else K / p
        dK_dvol = p / (self.kappa * self.kappa) * secant_slope(Delta_epsilon_vol / self.kappa)
        dG_dK = 0.0 if self.nu is None else self.compute_G_given_K_nu(1.0, self.nu)
        dD_dK = (_D_BY_K + dG_dK * _D_BY_G).reshape(36)
        J = np.zeros((36, 12))
        J[:, 0:3] = (dK_dp / 3.0) * dD_dK[:, None]
        J[:, 6:9] = dK_dvol * dD_dK[:, None]
        return J

    def get_state_variables(self) -> npt.NDArray[np.float64]:
        """The state [p_c]."""
        return np.array([self.p_c])

    def set_state_variables(  # type: ignore[override]
            self, state: Sequence[float] | np.ndarray) -> None:
        """Set p_c from a one-entry state."""
        _check_state_length(state, 1, type(self).__name__)
        self.p_c = float(state[0])

    def compute_void_ratio(self, epsilon_vol: float) -> float:
        """Void ratio e = (1 + e0)·exp(−εv) − 1 after a total volumetric strain εv."""
        if self.e0 is None:
            raise ValueError(f"{type(self).__name__}: no initial void ratio e0 was given.")
        return (1.0 + self.e0) * math.exp(-epsilon_vol) - 1.0

    def strength_lines(self) -> list[StrengthLine]:
        """The critical state line q = ±M·p′ (the same M in compression and extension)."""
        return both_sides("critical state line", self.M)

    def __repr__(self) -> str:
        elasticity = f"nu={self.nu!r}" if self.G is None else f"G={self.G!r}"
        return (f"{type(self).__name__}(M={self.M!r}, lambda_={self.lambda_!r}, "
                f"kappa={self.kappa!r}, {elasticity}, p_c={self.p_c0!r}, e0={self.e0!r}) "
                f"[p_c={self.p_c!r}]")


# How the isotropic elastic matrix changes with K and with G.
_D_BY_K = np.zeros((6, 6))
_D_BY_K[0:3, 0:3] = 1.0
_D_BY_G = np.diag([4.0 / 3.0] * 3 + [1.0] * 3)
_D_BY_G[0:3, 0:3] -= 2.0 / 3.0 * (1.0 - np.eye(3))


def secant_slope(u: float) -> float:
    """(u·eᵘ − eᵘ + 1)/u²: the derivative of Butterfield's secant modulus (eᵘ − 1)·p′/Δεv,
    u = Δεv/κ, with respect to Δεv, in units of p′/κ². A series near u = 0, where the closed
    form cancels (its limit is 1/2)."""
    if abs(u) < 1e-2:
        return 0.5 + u * (1.0 / 3.0 + u * (1.0 / 8.0 + u * (1.0 / 30.0 + u * (1.0 / 144.0
                                                                               + u / 840.0))))
    e = math.exp(u)
    return (u * e - e + 1.0) / (u * u)


_M = np.array([1.0, 1.0, 1.0, 0.0, 0.0, 0.0])
# The deviatoric projector of the stress vector, shear entries 2: q times the Hessian of q is
# 1.5 P − a0 a0ᵀ, a0 = ∂q/∂σ′.
_P = np.diag([1.0, 1.0, 1.0, 2.0, 2.0, 2.0]) - np.outer(_M, _M) / 3.0


def _cam_clay_jacobian(p: float, q: float, a0: np.ndarray, p_c: float, inv_M2: float,
                       inv_lambda_kappa: float, cut_off: bool = False) -> npt.NDArray[np.float64]:
    """The Jacobian of Modified Cam Clay's derivatives. With r = q²/(M²p′), c = 1/(p′ + r),
    A = 2qc/(M²p′) and T = c(1 − r/p′), the gradient is a = A ∂q/∂σ′ + (T/3) m, H = T/(λ − κ)
    and B_s = −p′c H; each of A and T is a function of p′ and q, whose own gradients are m/3
    and ∂q/∂σ′. A ∂q/∂σ′ is (c/(M²p′)) ∂q²/∂σ′, smooth through the isotropic axis, so its
    derivative A ∂²q/∂σ′² is written (A/q)(1.5 P − a0 a0ᵀ), whose value at q = 0 (a0 = 0) is
    the limit. With ``cut_off`` p′ is P_CUT_OFF·p′c: it moves with p′c and not with the
    stress."""
    r = q * q * inv_M2 / p
    c = 1.0 / (p + r)
    A_over_q = 2.0 * inv_M2 * c / p
    A = A_over_q * q
    T = c * (1.0 - r / p)
    r_p, r_q = -r / p, 2.0 * q * inv_M2 / p
    c_p, c_q = -c * c * (1.0 + r_p), -c * c * r_q
    A_p = 2.0 * q * inv_M2 * (c_p / p - c / (p * p))
    A_q = A_over_q + 2.0 * q * inv_M2 * c_q / p
    T_p = c_p * (1.0 - r / p) + 2.0 * c * r / (p * p)
    T_q = c_q * (1.0 - r / p) - c * r_q / p
    # How p′ moves with the stress (m/3) and with p′c.
    dp_dsigma = 0.0 if cut_off else 1.0
    dp_dp_c = P_CUT_OFF if cut_off else 0.0
    grad_A = A_p * dp_dsigma * _M / 3.0 + A_q * a0
    grad_T = T_p * dp_dsigma * _M / 3.0 + T_q * a0
    J = np.zeros((14, 7))
    J[0:6, 0:6] = (A_over_q * (1.5 * _P - np.outer(a0, a0)) + np.outer(a0, grad_A)
                   + np.outer(_M / 3.0, grad_T))
    J[0:6, 6] = dp_dp_c * (A_p * a0 + T_p * _M / 3.0)
    J[6:12] = J[0:6]
    J[12, 0:6] = grad_T * inv_lambda_kappa
    J[12, 6] = dp_dp_c * T_p * inv_lambda_kappa
    J[13, 0:6] = -p_c * J[12, 0:6]
    J[13, 6] = -T * inv_lambda_kappa - p_c * J[12, 6]
    return J
