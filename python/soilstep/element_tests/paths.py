"""Test paths: a :class:`Step` controls each of the six components by a strain increment or a
target stress."""

from __future__ import annotations

import math
from collections.abc import Mapping

import numpy as np

from .._voigt import COMPONENTS

__all__ = ["COMPONENTS", "Step"]

SHEAR = ("12", "13", "23")


def component_index(key):
    if isinstance(key, (int, np.integer)) and 0 <= int(key) < 6:
        return int(key)
    text = str(key)
    for prefix in ("sigma_", "eps_"):
        if text.startswith(prefix):
            text = text[len(prefix):]
    if text in COMPONENTS:
        return COMPONENTS.index(text)
    raise ValueError(f"unknown component {key!r}; use one of {', '.join(COMPONENTS)} or 0 to 5")


class Step:
    """One stage of a test path.

    ``strain`` maps components to the strain increment applied over the whole step; ``stress``
    maps components to the stress reached at the end of the step (reached linearly from the
    stress at the start of the step). Every component must be controlled exactly once.
    Components are named ``"11"``, ``"22"``, ``"33"``, ``"12"``, ``"13"``, ``"23"`` (or
    ``"eps_11"``/``"sigma_11"`` and so on, or the indices 0 to 5). Shear strains are
    engineering strains.
    """

    def __init__(self, n_increments: int,
                 strain: Mapping[str, float] | Mapping[int, float] | None = None,
                 stress: Mapping[str, float] | Mapping[int, float] | None = None,
                 name: str | None = None) -> None:
        n = int(n_increments)
        if n < 1 or n != n_increments:
            raise ValueError(f"n_increments must be a positive integer, got {n_increments!r}")
        self.n_increments = n
        self.name = name
        self.strain_increment = np.zeros(6)
        self.stress_target = np.zeros(6)
        self.stress_controlled = np.zeros(6, dtype=bool)
        seen = set()
        for mapping, is_stress in ((strain or {}, False), (stress or {}, True)):
            for key, value in mapping.items():
                i = component_index(key)
                if i in seen:
                    raise ValueError(f"component {COMPONENTS[i]} is controlled twice")
                seen.add(i)
                value = float(value)
                if not math.isfinite(value):
                    raise ValueError(f"component {COMPONENTS[i]}: {value} is not finite")
                if is_stress:
                    self.stress_target[i] = value
                    self.stress_controlled[i] = True
                else:
                    self.strain_increment[i] = value
        missing = [COMPONENTS[i] for i in range(6) if i not in seen]
        if missing:
            raise ValueError(
                f"components {', '.join(missing)} are not controlled; give each a strain "
                "increment or a target stress")

    def __repr__(self) -> str:
        parts = []
        for i, c in enumerate(COMPONENTS):
            if self.stress_controlled[i]:
                parts.append(f"sigma_{c}->{self.stress_target[i]:g}")
            else:
                parts.append(f"d_eps_{c}={self.strain_increment[i]:g}")
        return f"Step({self.n_increments}, {', '.join(parts)})"

