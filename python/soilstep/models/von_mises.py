"""von Mises plasticity with linear isotropic hardening."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from .. import abstract, stress, utilities
from .lines import StrengthLine, both_sides
from ._common import _check_state_length, _finite, _require

__all__ = ["VonMises"]


class VonMises(abstract.Elastoplastic):
    """Von Mises plasticity with linear isotropic hardening and linear elasticity.

    ::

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

    def compute_derivatives_jacobian(self, sigma_prime: np.ndarray,
                                     state: np.ndarray) -> npt.NDArray[np.float64]:
        """How the gradients change with the stress (the Hessian of q); the hardening terms
        are constant. Rows a, b, H, B_s; columns the stress vector and k."""
        J = np.zeros((14, 7))
        J[0:6, 0:6] = J[6:12, 0:6] = stress.q_hessian(sigma_prime)
        return J

    def get_state_variables(self) -> npt.NDArray[np.float64]:
        """The state [k]."""
        return np.array([self.k])

    def set_state_variables(  # type: ignore[override]
            self, state: Sequence[float] | np.ndarray) -> None:
        """Set k from a one-entry state."""
        _check_state_length(state, 1, type(self).__name__)
        self.k = float(state[0])

    def strength_lines(self) -> list[StrengthLine]:
        """q = ±q_y: the failure line without hardening, else the initial yield line."""
        return both_sides("failure line" if self.H == 0.0 else "initial yield line", 0.0,
                          self.q_y)

    def __repr__(self) -> str:
        return (f"{type(self).__name__}(K={self.K!r}, G={self.G!r}, q_y={self.q_y!r}, "
                f"H={self.H!r}) [k={self.k!r}]")
