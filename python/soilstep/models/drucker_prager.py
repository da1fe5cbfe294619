"""Drucker-Prager perfect plasticity: a cone about the hydrostatic axis, associated or not."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from .. import abstract, stress, utilities
from .lines import StrengthLine, both_sides
from ._common import _IDENTITY, _NO_STATE, _check_state_length, _finite, _require

__all__ = ["DruckerPrager"]


class DruckerPrager(abstract.Elastoplastic):
    """Drucker-Prager perfect plasticity (a circular cone about the hydrostatic axis).

    ::

        Yield function    f = q − M·p′ − k
        Plastic potential g = q − M_g·p′ (associated, M_g = M, when M_g is None), so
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

    def compute_derivatives_jacobian(self, sigma_prime: np.ndarray,
                                     state: np.ndarray) -> npt.NDArray[np.float64]:
        """How the gradients change with the stress: the Hessian of q for both (the p′ terms
        are linear). Rows a, b, H; columns the stress vector."""
        J = np.zeros((13, 6))
        J[0:6] = J[6:12] = stress.q_hessian(sigma_prime)
        return J

    def get_state_variables(self) -> npt.NDArray[np.float64]:
        """No state variables: an empty array."""
        return _NO_STATE

    def set_state_variables(  # type: ignore[override]
            self, state: Sequence[float] | np.ndarray) -> None:
        """Accept the empty state; ValueError for any other length."""
        _check_state_length(state, 0, type(self).__name__)

    def strength_lines(self) -> list[StrengthLine]:
        """The failure line q = ±(M·p′ + k): the cone has the same q in compression and
        extension."""
        return both_sides("failure line", self.M, self.k)

    def __repr__(self) -> str:
        M_g = "None" if self.associated else repr(self.M_g)
        return (f"{type(self).__name__}(K={self.K!r}, G={self.G!r}, M={self.M!r}, "
                f"k={self.k!r}, M_g={M_g})")
