"""Ready-made constitutive models, written on ``soilstep.abstract`` as any user model is.

Each class is short on purpose: copy one and change it to start a model of your own.

Conventions shared by every model here:

* effective stress, compression positive; p′ = (σ′11 + σ′22 + σ′33)/3 and
  q = √(3/2 · s:s) with s the deviatoric stress;
* stresses and moduli in any one consistent unit (kPa in the examples); strains are
  dimensionless, volumetric strain εv positive in compression;
* stress tensors are 3x3 arrays; gradients returned in ``Derivatives`` hold doubled
  off-diagonal entries, so that their upper triangle read as (11, 22, 33, 12, 13, 23) is the
  derivative with respect to the six stress-vector components;
* during plastic flow the state changes by −δλ·B_s, so that consistency asks for
  sum(H_s) = Σ_i (∂f/∂state_i)·B_s_i; ``soilstep.check_derivatives`` checks exactly that.

``state_names`` lists each model's state variables in the order of
``get_state_variables()``.
"""

from __future__ import annotations

import math
from collections.abc import Sequence, Sized

import numpy as np
import numpy.typing as npt

from . import abstract, stress, utilities

__all__ = ["LinearElastic", "VonMises", "DruckerPrager", "ModifiedCamClay", "MohrCoulomb"]

_NO_STATE = np.zeros(0)
_IDENTITY = np.eye(3)


def _require(condition: bool, model: str, message: str) -> None:
    # One place for constructor errors, so that every message names the model.
    if not condition:
        raise ValueError(f"{model}: {message}")


def _finite(value: float, name: str, model: str) -> float:
    try:
        value = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{model}: {name} must be a real number, got {value!r}.") from None
    _require(math.isfinite(value), model, f"{name} must be finite, got {value!r}.")
    return value


# set_state_variables takes a sequence or an array (the engine passes an array) and reads it
# by length and index: narrower than the base classes' array-like, hence "ignore[override]".
def _check_state_length(state: Sized, expected: int, model: str) -> None:
    if len(state) != expected:
        raise ValueError(
            f"{model}: {len(state)} state variables given, {expected} expected."
        )


class LinearElastic(abstract.Elastic):
    """Isotropic linear elasticity.

    Δσ′ = D_e·Δε with the constant isotropic stiffness of bulk modulus K and shear modulus
    G: Δp′ = K·Δεv and Δq = 3G·Δεq.

    Parameters
    ----------
    K : float
        Bulk modulus [kPa], > 0.
    G : float
        Shear modulus [kPa], > 0.

    State variables: none.
    """

    state_names: tuple[str, ...] = ()
    parameter_names: tuple[str, ...] = ("K", "G")

    def __init__(self, K: float, G: float) -> None:
        super().__init__()
        name = type(self).__name__
        self.K = _finite(K, "K", name)
        self.G = _finite(G, "G", name)
        _require(self.K > 0.0, name, f"bulk modulus K must be positive, got {self.K!r}.")
        _require(self.G > 0.0, name, f"shear modulus G must be positive, got {self.G!r}.")
        self.set_model_name("Linear elastic")
        self.set_model_type("Elastic")
        self.check_inputs(self.get_model_name(), len(self.parameter_names),
                          len(self.get_state_variables()), 2, len(self.state_names))
        self._D_e = self.compute_isotropic_linear_elastic_matrix(self.K, self.G)

    def compute_D_e(self, sigma_prime: np.ndarray,
                    Delta_epsilon: np.ndarray) -> npt.NDArray[np.float64]:
        """The constant 6x6 isotropic stiffness."""
        return self._D_e

    def get_state_variables(self) -> npt.NDArray[np.float64]:
        """No state variables: an empty array."""
        return _NO_STATE

    def set_state_variables(  # type: ignore[override]
            self, state: Sequence[float] | np.ndarray) -> None:
        """Accept the empty state; ValueError for any other length."""
        _check_state_length(state, 0, type(self).__name__)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(K={self.K!r}, G={self.G!r})"


class VonMises(abstract.Elastoplastic):
    """Von Mises plasticity with linear isotropic hardening and linear elasticity.

    Yield function    f = q − k
    Flow rule         associated: ∂g/∂σ′ = ∂f/∂σ′ = ∂q/∂σ′ = 3s/(2q)
    Hardening         dk = H·dεq^p with dεq^p = δλ the plastic deviatoric strain, so
                      B_s = [−H] and H_s = [(∂f/∂k)·B_s] = [H]

    Under proportional deviatoric straining from a hydrostatic state, q = 3G·εq while
    elastic and dq = 3G·H/(3G + H)·dεq once yielding.

    Parameters
    ----------
    K : float
        Bulk modulus [kPa], > 0.
    G : float
        Shear modulus [kPa], > 0.
    q_y : float
        Initial yield stress in q [kPa], > 0; the initial value of k.
    H : float
        Hardening modulus dk/dεq^p [kPa]; 0 for perfect plasticity, negative for
        softening (3G + H must stay positive).

    State variables: ``k`` [kPa], the current yield stress in q.

    Accuracy: proportional straining is integrated exactly (to rounding); on a path that
    turns the stress deviator, the default settings stay within 1e-5 relative of the
    closed form and the error falls in proportion to STOL.
    """

    state_names: tuple[str, ...] = ("k",)
    parameter_names: tuple[str, ...] = ("K", "G", "q_y", "H")

    def __init__(self, K: float, G: float, q_y: float, H: float = 0.0) -> None:
        super().__init__()
        name = type(self).__name__
        self.K = _finite(K, "K", name)
        self.G = _finite(G, "G", name)
        self.q_y = _finite(q_y, "q_y", name)
        self.H = _finite(H, "H", name)
        _require(self.K > 0.0, name, f"bulk modulus K must be positive, got {self.K!r}.")
        _require(self.G > 0.0, name, f"shear modulus G must be positive, got {self.G!r}.")
        _require(self.q_y > 0.0, name, f"yield stress q_y must be positive, got {self.q_y!r}.")
        _require(3.0 * self.G + self.H > 0.0, name,
                 f"softening modulus H = {self.H!r} must exceed -3G = {-3.0 * self.G!r}.")
        self.k = self.q_y
        self.set_model_name("Von Mises")
        self.set_model_type("Elastoplastic")
        self.check_inputs(self.get_model_name(), len(self.parameter_names),
                          len(self.get_state_variables()), 4, len(self.state_names))
        # Constant for the model's life: built once, not per call.
        self._D_e = self.compute_isotropic_linear_elastic_matrix(self.K, self.G)
        self._H_s = np.array([self.H])
        self._B_s = np.array([-self.H])

    def compute_D_e(self, sigma_prime: np.ndarray,
                    Delta_epsilon: np.ndarray) -> npt.NDArray[np.float64]:
        """The constant 6x6 isotropic stiffness."""
        return self._D_e

    def compute_f(self, sigma_prime: np.ndarray, state: np.ndarray) -> float:
        """Yield function f = q − k."""
        return stress.q(sigma_prime) - state[0]

    def compute_derivatives(self, sigma_prime: np.ndarray,
                            state: np.ndarray) -> utilities.Derivatives:
        """Associated gradient 3s/(2q) and the hardening terms H_s = [H], B_s = [−H]."""
        df_dsigma_prime = stress.dq_dsigma(sigma_prime)
        derivatives = utilities.Derivatives()
        derivatives.df_dsigma_prime = df_dsigma_prime
        derivatives.dg_dsigma_prime = df_dsigma_prime
        derivatives.H_s = self._H_s
        derivatives.B_s = self._B_s
        return derivatives

    def get_state_variables(self) -> npt.NDArray[np.float64]:
        """The state [k]."""
        return np.array([self.k])

    def set_state_variables(  # type: ignore[override]
            self, state: Sequence[float] | np.ndarray) -> None:
        """Set k from a one-entry state."""
        _check_state_length(state, 1, type(self).__name__)
        self.k = float(state[0])

    def __repr__(self) -> str:
        return (f"{type(self).__name__}(K={self.K!r}, G={self.G!r}, q_y={self.q_y!r}, "
                f"H={self.H!r}) [k={self.k!r}]")


class DruckerPrager(abstract.Elastoplastic):
    """Drucker-Prager perfect plasticity (a circular cone about the hydrostatic axis).

    Yield function    f = q − M·p′ − k
    Plastic potential g = q − M_g·p′ (associated, M_g = M, when ``M_g`` is None), so
                      ∂g/∂σ′ = 3s/(2q) − (M_g/3)·I and the plastic volumetric strain rate
                      is −M_g·δλ (dilation for M_g > 0)
    Hardening         none: the cone is fixed and the model has no state variables.

    The gradient is undefined at the apex (q = 0); ``compute_derivatives`` raises
    ``ValueError`` there, which also ends a ``solve`` that reaches the apex.

    Parameters
    ----------
    K : float
        Bulk modulus [kPa], > 0.
    G : float
        Shear modulus [kPa], > 0.
    M : float
        Slope of the yield cone in the p′-q plane [-], >= 0.
    k : float
        Intercept in q at p′ = 0 [kPa], >= 0 (0 for a cohesionless material); the apex is at
        p′ = −k/M.
    M_g : float or None
        Slope of the plastic potential [-], >= 0; None for associated flow.

    State variables: none.
    """

    state_names: tuple[str, ...] = ()
    parameter_names: tuple[str, ...] = ("K", "G", "M", "k", "M_g")

    # q at or below this fraction of the stress scale |p′| + k + G counts as the apex: the
    # direction 3s/(2q) of a rounding-level deviator means nothing. G is in the scale
    # because near p′ = 0 (k = 0) the stress alone has no size to compare with.
    APEX_TOLERANCE: float = 1e-12

    def __init__(self, K: float, G: float, M: float, k: float, M_g: float | None = None) -> None:
        super().__init__()
        name = type(self).__name__
        self.K = _finite(K, "K", name)
        self.G = _finite(G, "G", name)
        self.M = _finite(M, "M", name)
        self.k = _finite(k, "k", name)
        self.M_g = self.M if M_g is None else _finite(M_g, "M_g", name)
        self.associated = M_g is None
        _require(self.K > 0.0, name, f"bulk modulus K must be positive, got {self.K!r}.")
        _require(self.G > 0.0, name, f"shear modulus G must be positive, got {self.G!r}.")
        _require(self.M >= 0.0, name, f"slope M must not be negative, got {self.M!r}.")
        _require(self.k >= 0.0, name, f"intercept k must not be negative, got {self.k!r}.")
        _require(self.M_g >= 0.0, name, f"slope M_g must not be negative, got {self.M_g!r}.")
        _require(self.M > 0.0 or self.k > 0.0, name,
                 "M and k are both zero: the material has no strength.")
        self.set_model_name("Drucker-Prager")
        self.set_model_type("Elastoplastic")
        self.check_inputs(self.get_model_name(), len(self.parameter_names),
                          len(self.get_state_variables()), 5, len(self.state_names))
        self._D_e = self.compute_isotropic_linear_elastic_matrix(self.K, self.G)
        self._M_third = self.M / 3.0
        self._M_g_third = self.M_g / 3.0

    def compute_D_e(self, sigma_prime: np.ndarray,
                    Delta_epsilon: np.ndarray) -> npt.NDArray[np.float64]:
        """The constant 6x6 isotropic stiffness."""
        return self._D_e

    def compute_f(self, sigma_prime: np.ndarray, state: np.ndarray) -> float:
        """Yield function f = q − M·p′ − k."""
        p, q = stress.p_and_q(sigma_prime)
        return q - self.M * p - self.k

    def compute_g(self, sigma_prime: np.ndarray, state: np.ndarray) -> float:
        """Plastic potential (up to a constant); used by ``check_derivatives``."""
        p, q = stress.p_and_q(sigma_prime)
        return q - self.M_g * p

    def compute_derivatives(self, sigma_prime: np.ndarray,
                            state: np.ndarray) -> utilities.Derivatives:
        """Gradients of f and g (no hardening terms); ValueError at the apex."""
        p, q = stress.p_and_q(sigma_prime)
        if q <= self.APEX_TOLERANCE * (abs(p) + self.k + self.G):
            raise ValueError(
                f"{type(self).__name__}: stress at the apex of the yield cone (p' = {p:.6g}, "
                f"q = {q:.3g}), where the yield function has no gradient; the material "
                "cannot carry this stress path (isotropic tension to p' = -k/M).")
        dq = stress.dq_dsigma(sigma_prime, q)
        derivatives = utilities.Derivatives()
        derivatives.df_dsigma_prime = dq - self._M_third * _IDENTITY
        derivatives.dg_dsigma_prime = (derivatives.df_dsigma_prime if self.associated
                                       else dq - self._M_g_third * _IDENTITY)
        derivatives.H_s = _NO_STATE
        derivatives.B_s = _NO_STATE
        return derivatives

    def get_state_variables(self) -> npt.NDArray[np.float64]:
        """No state variables: an empty array."""
        return _NO_STATE

    def set_state_variables(  # type: ignore[override]
            self, state: Sequence[float] | np.ndarray) -> None:
        """Accept the empty state; ValueError for any other length."""
        _check_state_length(state, 0, type(self).__name__)

    def __repr__(self) -> str:
        M_g = "None" if self.associated else repr(self.M_g)
        return (f"{type(self).__name__}(K={self.K!r}, G={self.G!r}, M={self.M!r}, "
                f"k={self.k!r}, M_g={M_g})")


class ModifiedCamClay(abstract.Elastoplastic):
    """Modified Cam Clay with Butterfield's compression law.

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
            p = 1e-6 * self.p_c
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
            p = 1e-6 * p_c  # a trial stage to be rejected, as in compute_D_e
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

    def __repr__(self) -> str:
        elasticity = f"nu={self.nu!r}" if self.G is None else f"G={self.G!r}"
        return (f"{type(self).__name__}(M={self.M!r}, lambda_={self.lambda_!r}, "
                f"kappa={self.kappa!r}, {elasticity}, p_c={self.p_c0!r}, e0={self.e0!r}) "
                f"[p_c={self.p_c!r}]")


def _elliptic_section(theta: float, e: float) -> tuple[float, float]:
    """R(θ) and dR/dθ of the elliptic deviatoric section of eccentricity e in [0.5, 1].

    R = r(θ + π/6, e) with Willam and Warnke's elliptic function
    r(ω, e) = (4(1 − e²)cos²ω + (2e − 1)²) /
              (2(1 − e²)cos ω + (2e − 1)·√(4(1 − e²)cos²ω + 5e² − 4e)),
    which is 1/e at ω = 0 (triaxial extension, θ = −π/6) and 1 at ω = π/3 (triaxial
    compression, θ = π/6), with dr/dω = 0 at both: the section q = q_c/R(θ) is smooth
    and convex for 0.5 < e <= 1.
    """
    omega = theta + math.pi / 6.0
    u, v = math.cos(omega), math.sin(omega)
    a, b = 1.0 - e * e, 2.0 * e - 1.0
    root = math.sqrt(4.0 * a * u * u + 5.0 * e * e - 4.0 * e)
    numerator = 4.0 * a * u * u + b * b
    denominator = 2.0 * a * u + b * root
    d_numerator = -8.0 * a * u * v
    d_denominator = -2.0 * a * v - b * 4.0 * a * u * v / root
    return (numerator / denominator,
            (d_numerator * denominator - numerator * d_denominator) / (denominator * denominator))


class MohrCoulomb(abstract.Elastoplastic):
    """Mohr-Coulomb perfect plasticity with a smooth deviatoric section; linear elasticity.

    Yield function    f = q·R(θ; e) − M·p′ − k, with
                      M = 6 sin φ/(3 − sin φ), k = 6 c cos φ/(3 − sin φ),
                      e = (3 − sin φ)/(3 + sin φ)
    Plastic potential g = q·R(θ; e_g) − M_g·p′, the same form with the dilation angle ψ:
                      M_g = 6 sin ψ/(3 − sin ψ), e_g = (3 − sin ψ)/(3 + sin ψ)
    Hardening         none: no state variables.

    θ is the Lode angle of ``soilstep.stress`` (+π/6 in triaxial compression, −π/6 in
    extension). R(θ; e) is the elliptic function of Willam and Warnke (1975, "Constitutive
    model for the triaxial behaviour of concrete", IABSE Proceedings 19, 1-30), in the form
    written out by Menétrey and Willam (1995, "Triaxial failure criterion for concrete and
    its generalization", ACI Structural Journal 92(3), 311-318), measured here from the
    extension meridian: R = 1 in triaxial compression and 1/e in triaxial extension, so the
    section passes exactly through the six corners of the Mohr-Coulomb hexagon and is
    smooth and convex between them (0.5 < e <= 1 for every φ < 90°). Hence the drained
    failure stresses are those of Mohr-Coulomb in both triaxial compression and extension:

        q_f = 6 sin φ·p′/(3 − sin φ) + k       (compression)
        q_f = 6 sin φ·p′/(3 + sin φ) + e·k     (extension)

    that is σ′1 = σ′3·(1 + sin φ)/(1 − sin φ) + 2c·cos φ/(1 − sin φ), and the plastic
    dilatancy dεv^p/dε1^p = −2 sin ψ/(1 − sin ψ) in compression. ψ = 0 gives the circular
    potential g = q: isochoric plastic flow. Between the corners the convex section lies
    outside the hexagon's straight edges: at intermediate Lode angles (plane strain, say)
    the strength exceeds Mohr-Coulomb's, by up to 11 % in q at φ = 30° (15 % as φ → 0,
    where the section becomes the circle through the corners of the Tresca hexagon, 6 % at
    φ = 50°).

    The apex p′ = −c·cot φ (q = 0) is the surface's only corner: ``compute_derivatives``
    raises ``ValueError`` there, which also ends a ``solve`` that reaches it. On the rest of
    the isotropic axis the surface is not reached, and the defined gradient
    −(M/3)·I (the q-terms taken as zero, as in ``soilstep.stress``) is returned.

    Parameters
    ----------
    K : float
        Bulk modulus [kPa], > 0.
    G : float
        Shear modulus [kPa], > 0.
    phi : float
        Friction angle φ [degrees], in [0, 90).
    c : float
        Cohesion [kPa], >= 0; c > 0 is needed when φ = 0 (a Tresca-like material with a
        circular section).
    psi : float or None
        Dilation angle ψ [degrees], in [0, φ]; None for associated flow (ψ = φ).

    State variables: none.
    """

    state_names: tuple[str, ...] = ()
    parameter_names: tuple[str, ...] = ("K", "G", "phi", "c", "psi")

    # q at or below this fraction of the stress scale |p′| + k + G counts as zero, as in
    # DruckerPrager.
    APEX_TOLERANCE: float = 1e-12

    def __init__(self, K: float, G: float, phi: float, c: float = 0.0,
                 psi: float | None = None) -> None:
        super().__init__()
        name = type(self).__name__
        self.K = _finite(K, "K", name)
        self.G = _finite(G, "G", name)
        self.phi = _finite(phi, "phi", name)
        self.c = _finite(c, "c", name)
        self.psi = self.phi if psi is None else _finite(psi, "psi", name)
        self.associated = psi is None
        _require(self.K > 0.0, name, f"bulk modulus K must be positive, got {self.K!r}.")
        _require(self.G > 0.0, name, f"shear modulus G must be positive, got {self.G!r}.")
        _require(0.0 <= self.phi < 90.0, name,
                 f"friction angle phi must lie in [0, 90) degrees, got {self.phi!r}.")
        _require(self.c >= 0.0, name, f"cohesion c must not be negative, got {self.c!r}.")
        _require(self.phi > 0.0 or self.c > 0.0, name,
                 "phi and c are both zero: the material has no strength.")
        _require(0.0 <= self.psi <= self.phi, name,
                 f"dilation angle psi must lie in [0, phi = {self.phi!r}] degrees, "
                 f"got {self.psi!r}.")
        self.set_model_name("Mohr-Coulomb")
        self.set_model_type("Elastoplastic")
        self.check_inputs(self.get_model_name(), len(self.parameter_names),
                          len(self.get_state_variables()), 5, len(self.state_names))
        self._D_e = self.compute_isotropic_linear_elastic_matrix(self.K, self.G)
        sin_phi, sin_psi = math.sin(math.radians(self.phi)), math.sin(math.radians(self.psi))
        self.M = 6.0 * sin_phi / (3.0 - sin_phi)
        self.k = 6.0 * self.c * math.cos(math.radians(self.phi)) / (3.0 - sin_phi)
        self.e = (3.0 - sin_phi) / (3.0 + sin_phi)
        self.M_g = 6.0 * sin_psi / (3.0 - sin_psi)
        self.e_g = (3.0 - sin_psi) / (3.0 + sin_psi)

    def compute_D_e(self, sigma_prime: np.ndarray,
                    Delta_epsilon: np.ndarray) -> npt.NDArray[np.float64]:
        """The constant 6x6 isotropic stiffness."""
        return self._D_e

    def compute_f(self, sigma_prime: np.ndarray, state: np.ndarray) -> float:
        """Yield function f = q·R(θ; e) − M·p′ − k."""
        p, q = stress.p_and_q(sigma_prime)
        R = _elliptic_section(stress.lode_angle(sigma_prime), self.e)[0] if q > 0.0 else 1.0
        return q * R - self.M * p - self.k

    def compute_g(self, sigma_prime: np.ndarray, state: np.ndarray) -> float:
        """Plastic potential g = q·R(θ; e_g) − M_g·p′; used by ``check_derivatives``."""
        p, q = stress.p_and_q(sigma_prime)
        R = _elliptic_section(stress.lode_angle(sigma_prime), self.e_g)[0] if q > 0.0 else 1.0
        return q * R - self.M_g * p

    def compute_derivatives(self, sigma_prime: np.ndarray,
                            state: np.ndarray) -> utilities.Derivatives:
        """∂f/∂σ′ = R·∂q/∂σ′ + q·(dR/dθ)·∂θ/∂σ′ − (M/3)·I, and ∂g/∂σ′ alike."""
        p, q = stress.p_and_q(sigma_prime)
        scale = abs(p) + self.k + self.G
        if q <= self.APEX_TOLERANCE * scale and self.M * p + self.k <= self.APEX_TOLERANCE * scale:
            raise ValueError(
                f"{type(self).__name__}: stress at the apex of the yield surface (p' = {p:.6g}, "
                f"q = {q:.3g}), where the yield function has no gradient; the material "
                "cannot carry this stress path (isotropic tension to p' = -c*cot(phi)).")
        dq = stress.dq_dsigma(sigma_prime, q)
        theta, dtheta = stress.lode_angle_and_gradient(sigma_prime)
        dtheta *= q
        R, dR = _elliptic_section(theta, self.e)
        a = R * dq + dR * dtheta
        third = self.M / 3.0
        a[0, 0] -= third
        a[1, 1] -= third
        a[2, 2] -= third
        if self.associated:
            b = a
        else:
            R, dR = _elliptic_section(theta, self.e_g)
            b = R * dq + dR * dtheta
            third = self.M_g / 3.0
            b[0, 0] -= third
            b[1, 1] -= third
            b[2, 2] -= third
        derivatives = utilities.Derivatives()
        derivatives.df_dsigma_prime = a
        derivatives.dg_dsigma_prime = b
        derivatives.H_s = _NO_STATE
        derivatives.B_s = _NO_STATE
        return derivatives

    def get_state_variables(self) -> npt.NDArray[np.float64]:
        """No state variables: an empty array."""
        return _NO_STATE

    def set_state_variables(  # type: ignore[override]
            self, state: Sequence[float] | np.ndarray) -> None:
        """Accept the empty state; ValueError for any other length."""
        _check_state_length(state, 0, type(self).__name__)

    def __repr__(self) -> str:
        psi = "None" if self.associated else repr(self.psi)
        return (f"{type(self).__name__}(K={self.K!r}, G={self.G!r}, phi={self.phi!r}, "
                f"c={self.c!r}, psi={psi})")
