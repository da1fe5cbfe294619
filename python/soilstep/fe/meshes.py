"""Structured meshes of quadrilaterals for the shapes geotechnical benchmarks use: a graded
rectangle (a footing on a half-space) and a ring sector (a cylinder or a cavity)."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt
import skfem

__all__ = ["graded", "rectangle", "ring"]


def graded(start: float, end: float, n: int, ratio: float = 1.0) -> np.ndarray:
    """``n + 1`` coordinates from ``start`` to ``end`` whose spacings grow by ``ratio`` from
    ``start`` on (``ratio`` < 1: they shrink)."""
    if n < 1:
        raise ValueError(f"n must be at least 1, got {n}")
    if not ratio > 0.0:
        raise ValueError(f"ratio must be positive, got {ratio}")
    widths = float(ratio) ** np.arange(n)
    points = np.concatenate([[0.0], np.cumsum(widths / widths.sum())])
    points[-1] = 1.0
    return start + (end - start) * points


def rectangle(x: npt.ArrayLike, y: npt.ArrayLike) -> skfem.MeshQuad:
    """The quadrilaterals between the grid lines at the coordinates ``x`` and ``y``."""
    return skfem.MeshQuad.init_tensor(np.asarray(x, dtype=float), np.asarray(y, dtype=float))


def ring(inner: float, outer: float, n_radial: int, n_angular: int, *,
         angle: float = np.pi / 2, ratio: float = 1.0) -> skfem.MeshQuad:
    """A sector of a ring between the radii ``inner`` and ``outer`` and the angles 0 and
    ``angle``, with ``n_radial`` elements across (spacings growing by ``ratio`` outwards) and
    ``n_angular`` around."""
    if not 0.0 < inner < outer:
        raise ValueError(f"the radii must satisfy 0 < inner < outer, got {inner}, {outer}")
    r = graded(inner, outer, n_radial, ratio)
    theta = np.linspace(0.0, angle, n_angular + 1)
    R, T = np.meshgrid(r, theta, indexing="ij")
    points = np.vstack([(R * np.cos(T)).ravel(), (R * np.sin(T)).ravel()])
    index = np.arange(R.size).reshape(R.shape)
    # Counter-clockwise corners of each element.
    elements = np.vstack([index[:-1, :-1].ravel(), index[1:, :-1].ravel(),
                          index[1:, 1:].ravel(), index[:-1, 1:].ravel()])
    return skfem.MeshQuad(points, elements)
