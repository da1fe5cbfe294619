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


def _table(values: npt.ArrayLike, what: str, columns: int, rows: Optional[int]) -> np.ndarray:
    table = np.ascontiguousarray(values, dtype=float)
    if table.ndim != 2 or table.shape[1] != columns or (rows is not None and
                                                        table.shape[0] != rows):
        expected = f"({'N' if rows is None else rows}, {columns})"
        raise ValueError(f"{what} has shape {table.shape}; {expected} is expected.")
    return table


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
        State variables at the start, n those of the model.
    Delta_epsilon_tilde : array_like, shape (N, 6)
        Strain increments (engineering shear strains).
    params : array_like, shape (m,) or (N, m), optional
        Parameters for all points, or one row per point; the model's own when omitted.
    threads : int, optional
        Number of threads; default the number of processors.

    Returns
    -------
    PointsResult
        New stresses and states; a point that cannot be integrated keeps its own stress and
        state, is marked in ``ok`` and has its error in ``errors``; the others go on.
    """
    if not isinstance(model, CompiledModel):
        raise TypeError(f"solve_points needs a compiled model, got {type(model).__name__}")
    sigma = _table(sigma_prime_tilde, "sigma_prime_tilde", 6, None)
    N = sigma.shape[0]
    n = len(model.get_state_variables())
    state_table = _table(np.reshape(state, (N, n)) if np.size(state) == N * n else state,
                         "state", n, N)
    strain = _table(Delta_epsilon_tilde, "Delta_epsilon_tilde", 6, N)
    m = len(model.params)
    if params is None:
        table = np.zeros((0, m))
    elif np.ndim(params) == 1:
        table = np.ascontiguousarray(np.broadcast_to(np.asarray(params, float), (N, m)))
    else:
        table = _table(params, "params", m, N)
    if threads is None:
        threads = os.cpu_count() or 1
    if int(threads) < 1:
        raise ValueError(f"threads must be at least 1, got {threads}")
    new_sigma, new_state, failed, errors = _solve_points(model, sigma, state_table, strain,
                                                         table, int(threads))
    return PointsResult(np.asarray(new_sigma).reshape(N, 6), np.asarray(new_state).reshape(N, n),
                        np.asarray(failed) == 0, list(errors))
