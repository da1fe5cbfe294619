"""Many material points of one model: stresses, state variables and tangents."""

from typing import Optional

import numpy as np
import numpy.typing as npt

from .abstract import Elastic

_Array = npt.NDArray[np.float64]

def update_points(model: Elastic, sigma_prime_tilde: _Array, state: _Array,
                  Delta_epsilon_tilde: _Array, tangent: Optional[str], threads: int,
                  components: Optional[list[int]] = None,
                  fixed_substeps: bool = False,
                  held_substeps: Optional[tuple[npt.NDArray[np.int64], _Array]] = None,
                  ) -> tuple[_Array, _Array, Optional[_Array], npt.NDArray[np.int32],
                             list[Optional[str]], tuple[npt.NDArray[np.int64], _Array], int]: ...
