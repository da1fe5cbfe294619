"""The element-test driver: mixed stress and strain control of one material point."""

from typing import Any, Callable, Optional

import numpy as np
import numpy.typing as npt

from .abstract import Elastic, Elastoplastic

_Array = npt.NDArray[np.float64]

def run_steps(model: Elastic, controlled: npt.NDArray[np.bool_], strain: _Array,
              target: _Array, n_increments: npt.NDArray[np.int32], sigma: _Array,
              state: _Array, rtol: float, atol: float, max_iterations: int, tangent: str,
              path_rtol: Optional[float], max_turn: Optional[float], max_subincrements: int,
              max_strain_update: float, max_splits: int,
              each: Optional[Callable[..., bool]] = None
              ) -> tuple[Optional[dict[str, np.ndarray]], bool, Optional[dict[str, Any]]]: ...
def small_solve(J: _Array, r: _Array) -> Optional[_Array]: ...
def max_abs(v: _Array) -> float: ...
def yield_value(model: Elastoplastic, sigma: _Array, state: _Array) -> float: ...
