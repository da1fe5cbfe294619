"""Vector (11, 22, 33, 12, 13, 23) and symmetric-tensor forms, as the engine converts them:
shear entries are copied unchanged both ways, and only the upper triangle is read.

Kept for the modules that import it; the public home is ``soilstep.stress``."""

from __future__ import annotations

from .stress import COMPONENTS, INDICES, to_tensor
from .stress import to_vector as to_voigt

__all__ = ["COMPONENTS", "INDICES", "to_tensor", "to_voigt"]
