"""Check a model's ``compute_derivatives_jacobian`` against central differences of its own
``compute_derivatives``.

The consistent tangent trusts the Jacobian as it trusts the derivatives: a wrong entry gives a
wrong tangent, and a finite-element analysis then converges slowly or not at all, with no
error. The Jacobian's rows are the stacked terms (the six entries of ``df_dsigma_prime`` and
of ``dg_dsigma_prime`` as the engine reads them, the sum of ``H_s``, the entries of ``B_s``);
its columns the stress vector (11, 22, 33, 12, 13, 23, each shear stress counted once) and
the state variables.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from .._voigt import COMPONENTS, to_tensor, to_voigt

__all__ = ["check_derivatives_jacobian", "JacobianReport"]


@dataclass(frozen=True)
class JacobianReport:
    """Outcome of :func:`check_derivatives_jacobian`: ``passed``; ``error``, the largest
    difference relative to the largest entry of its row; ``where``, the row and column
    names of that entry; ``analytic`` and ``numeric``, the two Jacobians."""

    passed: bool
    error: float
    where: tuple[str, str]
    analytic: npt.NDArray[np.float64]
    numeric: npt.NDArray[np.float64]

    def __str__(self) -> str:
        verdict = "PASS" if self.passed else "FAIL"
        row, column = self.where
        return (f"compute_derivatives_jacobian: {verdict}, largest relative difference "
                f"{self.error:.2e} at d {row} / d {column}")


def _terms(model, sigma: np.ndarray, state: np.ndarray) -> np.ndarray:
    d = model.compute_derivatives(to_tensor(sigma), state)
    return np.concatenate([to_voigt(np.asarray(d.df_dsigma_prime)),
                           to_voigt(np.asarray(d.dg_dsigma_prime)),
                           [np.sum(d.H_s)], np.asarray(d.B_s, dtype=float).reshape(-1)])


def check_derivatives_jacobian(model, sigma_prime_tilde: npt.ArrayLike,
                               state: npt.ArrayLike | None = None, *, rtol: float = 1e-5,
                               step: float = 1e-6) -> JacobianReport:
    """Compare a model's ``compute_derivatives_jacobian`` with central differences of its
    ``compute_derivatives``, at one stress and state.

    Parameters
    ----------
    model : soilstep.abstract.Elastoplastic or soilstep.compiled.CompiledModel
        A model that gives the Jacobian; only its ``compute_*`` methods and
        ``get_state_variables`` are called.
    sigma_prime_tilde : sequence of 6 floats
        Effective stress (compression positive); give shear components, or a wrong shear
        factor cannot show.
    state : sequence of floats, optional
        State variables; the model's current ones when None.
    rtol : float
        Largest difference accepted, relative to the largest entry of the row.
    step : float
        Relative step of the differences.

    Returns
    -------
    JacobianReport
    """
    sigma = np.asarray(sigma_prime_tilde, dtype=float).reshape(6)
    state = np.asarray(model.get_state_variables() if state is None else state,
                       dtype=float).reshape(-1)
    n = state.size
    method = getattr(model, "compute_derivatives_jacobian", None)
    J = None if method is None else method(to_tensor(sigma), state)
    if J is None:
        raise ValueError(f"{type(model).__name__} gives no compute_derivatives_jacobian")
    J = np.asarray(J, dtype=float)
    if J.shape != (13 + n, 6 + n):
        raise ValueError(f"compute_derivatives_jacobian returned shape {J.shape}; "
                         f"({13 + n}, {6 + n}) is expected.")
    point = np.concatenate([sigma, state])
    scale = np.concatenate([np.full(6, max(np.abs(sigma).max(), 1e-12)),
                            np.maximum(np.abs(state), 1.0)])
    numeric = np.empty_like(J)
    for k in range(6 + n):
        h = step * scale[k]
        up, down = point.copy(), point.copy()
        up[k] += h
        down[k] -= h
        numeric[:, k] = (_terms(model, up[:6], up[6:]) - _terms(model, down[:6], down[6:])) / (
            up[k] - down[k])
    rows = np.maximum(np.abs(numeric).max(axis=1, keepdims=True), 1e-300)
    relative = np.abs(J - numeric) / rows
    i, k = np.unravel_index(int(np.argmax(relative)), relative.shape)
    names = ([f"a{c}" for c in COMPONENTS] + [f"b{c}" for c in COMPONENTS] + ["H"]
             + [f"B_s[{j}]" for j in range(n)])
    columns = [f"sigma{c}" for c in COMPONENTS] + [f"state[{j}]" for j in range(n)]
    error = float(relative[i, k])
    return JacobianReport(error <= rtol, error, (names[i], columns[k]), J, numeric)
