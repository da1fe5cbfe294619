"""Checks and constants shared by the ready models."""

from __future__ import annotations

import math
from collections.abc import Sized

import numpy as np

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
