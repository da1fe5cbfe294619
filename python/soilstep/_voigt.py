"""Vector (11, 22, 33, 12, 13, 23) and symmetric-tensor forms, as the engine converts them:
shear entries are copied unchanged both ways, and only the upper triangle is read."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

COMPONENTS = ("11", "22", "33", "12", "13", "23")
INDICES = ((0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2))


def to_tensor(v: Sequence[float] | np.ndarray) -> npt.NDArray[np.float64]:
    """Symmetric 3x3 array of a 6-component vector."""
    return np.array([[v[0], v[3], v[4]], [v[3], v[1], v[5]], [v[4], v[5], v[2]]], dtype=float)


def to_voigt(T: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """6-component vector of the upper triangle of a 3x3 array."""
    T = np.asarray(T, dtype=float)
    return np.array([T[0, 0], T[1, 1], T[2, 2], T[0, 1], T[0, 2], T[1, 2]])
