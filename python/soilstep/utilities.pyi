"""Model implementation classes."""

import numpy as np
import numpy.typing as npt

_Array = npt.NDArray[np.float64]
_ArrayLike = npt.ArrayLike

class Settings:
    """Tolerances and iteration limits of one model's stress integration."""

    def __init__(self) -> None: ...
    FTOL: float
    """Tolerance on the yield function value (intersection, drift correction); 1e-8."""
    LTOL: float
    """Tolerance of the unload-reload test; 1e-6."""
    STOL: float
    """Tolerance on the relative error of a substep; 1e-4."""
    EPS: float
    """Lower bound of a substep's error measure; 1e-16."""
    DT_MIN: float
    """Smallest substep in pseudo-time; 1e-6."""
    MAXITS_YSI: int
    """Iteration limit of the yield surface intersection; 10."""
    MAXITS_YSC: int
    """Iteration limit of the drift correction; 30."""
    NSUB: int
    """Sub-intervals used to bracket an unload-reload transition; 10."""

class Derivatives:
    """What a model's ``compute_derivatives`` returns.

    Gradients are 3x3 with doubled off-diagonal entries; the plastic change of the state
    variables is ``-delta_lambda * B_s`` and the sum of ``H_s`` enters the plastic multiplier's
    denominator.
    """

    def __init__(self) -> None: ...
    @property
    def df_dsigma_prime(self) -> _Array: ...
    @df_dsigma_prime.setter
    def df_dsigma_prime(self, value: _ArrayLike, /) -> None: ...
    @property
    def dg_dsigma_prime(self) -> _Array: ...
    @dg_dsigma_prime.setter
    def dg_dsigma_prime(self, value: _ArrayLike, /) -> None: ...
    @property
    def H_s(self) -> _Array: ...
    @H_s.setter
    def H_s(self, value: _ArrayLike, /) -> None: ...
    @property
    def B_s(self) -> _Array: ...
    @B_s.setter
    def B_s(self, value: _ArrayLike, /) -> None: ...
