"""The linear solves of the load steps: the stiffness of the free degrees of freedom against an
out-of-balance force, refused with :class:`SingularStiffnessError` where the stiffness is
singular (a body that is not held) or the numbers are not finite."""

from __future__ import annotations

from typing import Optional

import numpy as np
import scipy.sparse
import scipy.sparse.linalg

__all__ = ["SingularStiffnessError", "solve_free", "solve"]

# A pivot of the factorisation this much smaller than the largest marks a singular stiffness.
# A rigid-body motion that nothing stops leaves a pivot at rounding level (about 1e-15 of the
# largest); a held body's smallest stays far above (about 1e-4 on fine meshes with water a
# thousand times stiffer than the soil).
_PIVOT_RTOL = 1e-10

NOT_HELD = ("the body is not held: the stiffness is singular; prescribe enough displacements "
            "to stop rigid-body motion")


class SingularStiffnessError(RuntimeError):
    """The stiffness of the free degrees of freedom cannot be solved with: it is singular (the
    body is not held against rigid-body motion) or not finite."""


def solve_free(K: scipy.sparse.spmatrix, r: np.ndarray, free: np.ndarray) -> np.ndarray:
    """The solution x of ``K[free, free] x = r[free]``, one entry per free degree of freedom.

    Raises :class:`SingularStiffnessError` where the stiffness or the force has entries that
    are not finite, or the stiffness is singular: SciPy would warn and give meaningless
    numbers instead.
    """
    return solve(K, r, free)


def solve(J: scipy.sparse.spmatrix, r: np.ndarray, free: np.ndarray,
          reduction: Optional[scipy.sparse.spmatrix] = None,
          scale: Optional[np.ndarray] = None) -> np.ndarray:
    """The correction of the free unknowns, x of ``J[free, free] x = r[free]``.

    ``reduction`` P (free, unknowns) ties degrees of freedom: x = P y, solved from
    ``P^T J P y = P^T r``. ``scale`` (one entry per degree of freedom) scales the unknowns and
    their equations alike, ``S J S``, so that fields of other units (displacements and pore
    pressures) meet the factorisation with pivots of one size. Raises
    :class:`SingularStiffnessError` as :func:`solve_free` does.
    """
    free = np.asarray(free)
    if free.size == 0:
        return np.zeros(0)
    A = J[free][:, free]
    b = np.asarray(r, dtype=float)[free]
    if not np.isfinite(A.data).all():
        raise SingularStiffnessError("the stiffness has entries that are not finite")
    if not np.isfinite(b).all():
        raise SingularStiffnessError("the out-of-balance force has entries that are not finite")
    s = None
    if scale is not None:
        s = np.asarray(scale, dtype=float)[free]
        S = scipy.sparse.diags(s)
        A, b = S @ A @ S, s * b
    if reduction is not None:
        A, b = reduction.T @ A @ reduction, reduction.T @ b
    y = _factorised_solve(A.tocsc(), b)
    x = y if reduction is None else reduction @ y
    return x if s is None else s * x


def _factorised_solve(A: scipy.sparse.csc_matrix, b: np.ndarray) -> np.ndarray:
    try:
        factors = scipy.sparse.linalg.splu(A)
    except RuntimeError:  # a pivot exactly zero
        raise SingularStiffnessError(NOT_HELD) from None
    pivots = np.abs(factors.U.diagonal())
    if not pivots.min() > _PIVOT_RTOL * pivots.max():
        raise SingularStiffnessError(NOT_HELD)
    x = factors.solve(b)
    if not np.isfinite(x).all():
        raise SingularStiffnessError(NOT_HELD)
    return x
