"""One strain increment at many material points, on several threads."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Optional

import numpy as np
import numpy.typing as npt

from .._compiled import solve_points as _solve_points
from ._model import CompiledModel

__all__ = ["PointsResult", "solve_points"]


@dataclass
class PointsResult:
    """What :func:`solve_points` gives, one row or entry per point."""

    sigma_prime_tilde: np.ndarray  #: (N, 6) stresses after the increment
    state: np.ndarray              #: (N, n) state variables after the increment
    ok: np.ndarray                 #: (N,) True where the point was integrated
    errors: list                   #: per point None, or "ExceptionType: message"

    @property
    def n_failed(self) -> int:
        """Number of points that could not be integrated."""
        return int(np.count_nonzero(~self.ok))


def _table(values: npt.ArrayLike, what: str, shapes: tuple[tuple[Optional[int], ...], ...],
           shown: str) -> np.ndarray:
    """The values as a C-contiguous float array of one of ``shapes`` (None for any length);
    nothing is reshaped or broadcast, so a transposed or short table is refused."""
    table = np.ascontiguousarray(values, dtype=float)
    for shape in shapes:
        if table.ndim == len(shape) and all(e is None or e == g
                                            for e, g in zip(shape, table.shape)):
            return table
    raise ValueError(f"{what} has shape {table.shape}; {shown} is expected.")


def solve_points(model: CompiledModel, sigma_prime_tilde: npt.ArrayLike, state: npt.ArrayLike,
                 Delta_epsilon_tilde: npt.ArrayLike, params: Optional[npt.ArrayLike] = None,
                 *, threads: Optional[int] = None) -> PointsResult:
    """Integrate one strain increment at each of N material points.

    Point i starts from ``sigma_prime_tilde[i]`` and ``state[i]`` and takes the increment
    ``Delta_epsilon_tilde[i]``, with the model's functions, settings and scheme; its result is
    exactly what ``model.solve()`` gives from that point. The points are shared among
    ``threads`` native threads, each with a model object of its own, with the GIL released;
    ``model`` itself is not changed.

    Parameters
    ----------
    model : CompiledModel
        The compiled model whose operations, parameters and settings are used.
    sigma_prime_tilde : array_like, shape (N, 6)
        Stresses at the start of the increment.
    state : array_like, shape (N, n)
        State variables at the start, n those of the model (shape (N, 0) for none).
    Delta_epsilon_tilde : array_like, shape (N, 6)
        Strain increments (engineering shear strains).
    params : array_like, shape (m,) or (N, m), optional
        Parameters for all points, or one row per point, m those of the model; the model's
        own when omitted.
    threads : int, optional
        Number of threads; default the number of processors.

    Returns
    -------
    PointsResult
        New stresses and states; a point that cannot be integrated keeps its own stress and
        state, is marked in ``ok`` and has its error in ``errors``; the others go on.

    Raises
    ------
    ValueError
        A table of another shape than the one above (nothing is reshaped or broadcast, so a
        transposed table is refused), naming the table, its shape and the one expected.
    RuntimeError
        Another thread is solving ``model``.
    """
    if not isinstance(model, CompiledModel):
        raise TypeError(f"solve_points needs a compiled model, got {type(model).__name__}")
    sigma = _table(sigma_prime_tilde, "sigma_prime_tilde", ((None, 6),), "(N, 6)")
    N = sigma.shape[0]
    n = len(model.get_state_variables())
    state_table = _table(state, "state", ((N, n),), f"({N}, {n})")
    strain = _table(Delta_epsilon_tilde, "Delta_epsilon_tilde", ((N, 6),), f"({N}, 6)")
    m = len(model.params)
    if params is None:
        table = np.zeros((0, m))
    else:
        table = _table(params, "params", ((m,), (N, m)), f"({m},) or ({N}, {m})")
        if table.ndim == 1:
            table = np.ascontiguousarray(np.broadcast_to(table, (N, m)))
    if threads is None:
        threads = os.cpu_count() or 1
    if int(threads) < 1:
        raise ValueError(f"threads must be at least 1, got {threads}")
    new_sigma, new_state, failed, errors = _solve_points(model, sigma, state_table, strain,
                                                         table, int(threads))
    return PointsResult(np.asarray(new_sigma).reshape(N, 6), np.asarray(new_state).reshape(N, n),
                        np.asarray(failed) == 0, list(errors))
