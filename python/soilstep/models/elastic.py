"""Linear isotropic elasticity: the smallest model, and the template for elastic ones."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from .. import abstract
from ._common import _NO_STATE, _check_state_length, _finite, _require

__all__ = ["LinearElastic"]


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
