"""Lines a model declares in the p′–q plane: its critical state line or its failure lines.

A model may define the optional method ``strength_lines()``, returning a sequence of
:class:`StrengthLine`. The plots of element tests draw and label each line on the q–p′
panel (the compression lines always, the extension lines where a test reaches q < 0); a
model without the method gets no line, so nothing is drawn that is not the model's
own. Every ready model defines it::

    class MyModel(abstract.Elastoplastic):
        def strength_lines(self):
            return [StrengthLine("failure line", slope=self.M, intercept=self.k)]
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

__all__ = ["StrengthLine", "strength_lines_of"]

_SIDES = ("compression", "extension")


@dataclass(frozen=True)
class StrengthLine:
    """The line ``q = slope·p′ + intercept`` in the p′–q plane (q signed: negative in
    triaxial extension), named in the legend by ``label``.

    Parameters
    ----------
    label : str
        What the line is, as the legend shows it ("critical state line", "compression
        meridian").
    slope : float
        dq/dp′ [-]; negative for an extension line.
    intercept : float
        q at p′ = 0 [stress unit]; negative for an extension line of a cohesive model.
    side : str
        ``"compression"`` or ``"extension"`` (drawn only where a test reaches q < 0).
    """

    label: str
    slope: float
    intercept: float = 0.0
    side: str = "compression"

    def __post_init__(self) -> None:
        if not isinstance(self.label, str) or not self.label:
            raise ValueError(f"StrengthLine: label must be a non-empty text, got {self.label!r}")
        for name in ("slope", "intercept"):
            value = getattr(self, name)
            if (isinstance(value, bool) or not isinstance(value, (int, float))
                    or not math.isfinite(value)):
                raise ValueError(f"StrengthLine {self.label!r}: {name} must be a finite number, "
                                 f"got {value!r}")
        if self.side not in _SIDES:
            raise ValueError(f"StrengthLine {self.label!r}: side must be 'compression' or "
                             f"'extension', got {self.side!r}")

    def q(self, p_prime: Any) -> Any:
        """q on the line at ``p_prime`` (a number or an array)."""
        return self.slope * p_prime + self.intercept


def strength_lines_of(model: Any) -> tuple[StrengthLine, ...]:
    """The lines a model declares through ``strength_lines()``; none for a model without the
    method. TypeError naming the model when the method returns anything but StrengthLines."""
    method = getattr(model, "strength_lines", None)
    if method is None:
        return ()
    lines = method()
    if not isinstance(lines, Sequence) or not all(isinstance(x, StrengthLine) for x in lines):
        raise TypeError(f"{type(model).__name__}.strength_lines() must return a list of "
                        f"soilstep.models.StrengthLine, got {lines!r}")
    return tuple(lines)



def both_sides(label: str, slope: float, intercept: float = 0.0) -> list[StrengthLine]:
    """A line of a model whose strength is the same in triaxial compression and extension:
    ``q = slope·p′ + intercept`` and its mirror ``q = −(slope·p′ + intercept)``."""
    return [StrengthLine(label, slope, intercept, "compression"),
            StrengthLine(label, -slope, -intercept, "extension")]
