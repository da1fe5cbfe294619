"""Check a model's ``compute_derivatives_jacobian`` against central differences of its own
``compute_derivatives``.

The consistent tangent trusts the Jacobian as it trusts the derivatives: a wrong entry gives a
wrong tangent, and a finite-element analysis then converges slowly or not at all, with no
error. The Jacobian's rows are the stacked terms (the six entries of ``df_dsigma_prime`` and
of ``dg_dsigma_prime`` as the engine reads them, the sum of ``H_s``, the entries of ``B_s``);
its columns the stress vector (11, 22, 33, 12, 13, 23, each shear stress counted once) and
the state variables.

The tangent asks for the Jacobian wherever the integration evaluated the derivatives, which
includes the trial stages of substeps that the error control rejects. Where a model replaces
a quantity there to keep its terms finite (a cut-off: Modified Cam Clay holds p′ at a small
positive value where a trial stage reaches p′ <= 0), the Jacobian must be the derivative of
what ``compute_derivatives`` returns, zero where it holds a quantity constant; check at such
stresses too. Within a step of the edge of a cut-off the terms jump, and no difference can
check a derivative there: the report says NOT SMOOTH rather than FAIL.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from .._voigt import COMPONENTS, to_tensor, to_voigt
from .derivatives import _Differences

__all__ = ["check_derivatives_jacobian", "check_D_e_jacobian", "JacobianReport"]

# A difference of terms that the model computes to a few units of rounding cannot resolve a
# derivative below this many machine epsilons of the term over the step: at a cut-off such a
# term can be large (Modified Cam Clay's B_s ~ p′c/p′) while it hardly changes with the stress.
_ROUNDING = 16.0 * np.finfo(float).eps


@dataclass(frozen=True)
class JacobianReport:
    """Outcome of :func:`check_derivatives_jacobian`: ``passed``; ``error``, the largest
    difference beyond rounding relative to the largest entry of its row; ``where``, the row
    and column names of that entry; ``analytic`` and ``numeric``, the two Jacobians;
    ``smooth``, False when every entry that disagrees lies where the terms jump or kink within
    the step (the edge of a cut-off, the isotropic axis of a function of q), so that the
    differences could not check it (then ``passed`` is False too, and ``verdict`` says
    NOT SMOOTH rather than FAIL)."""

    passed: bool
    error: float
    where: tuple[str, str]
    analytic: npt.NDArray[np.float64]
    numeric: npt.NDArray[np.float64]
    smooth: bool = True
    #: The model method checked.
    method: str = "compute_derivatives_jacobian"

    @property
    def verdict(self) -> str:
        """"PASS", "FAIL" or "NOT SMOOTH"."""
        if self.passed:
            return "PASS"
        return "FAIL" if self.smooth else "NOT SMOOTH"

    def __str__(self) -> str:
        row, column = self.where
        text = (f"{self.method}: {self.verdict}, largest relative difference "
                f"{self.error:.2e} at d {row} / d {column}")
        if not self.smooth:
            text += (": the terms jump or kink within the step of this point, where no "
                     "difference can check a derivative; check at a point nearby")
        return text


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
        factor cannot show. Any stress at which the model gives its derivatives, including
        those where it cuts a quantity off (Modified Cam Clay at p′ <= 0).
    state : sequence of floats, optional
        State variables; the model's current ones when None.
    rtol : float
        Largest difference accepted, relative to the largest entry of the row, beyond what
        the rounding of the terms leaves in their differences.
    step : float
        Relative step of the differences (the largest stress component's, and each state
        variable's magnitude or 1). Each is also taken with half the step and from both
        sides, so that a jump or kink of the terms within the step shows as NOT SMOOTH.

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
    names = ([f"a{c}" for c in COMPONENTS] + [f"b{c}" for c in COMPONENTS] + ["H"]
             + [f"B_s[{j}]" for j in range(n)])
    columns = [f"sigma{c}" for c in COMPONENTS] + [f"state[{j}]" for j in range(n)]
    return _compare(J, lambda x: _terms(model, x[:6], x[6:]), point, step * scale, rtol,
                    names, columns, "compute_derivatives_jacobian")


def _compare(J: np.ndarray, terms, point: np.ndarray, steps: np.ndarray, rtol: float,
             names: list[str], columns: list[str], method: str) -> JacobianReport:
    """A Jacobian against central differences of ``terms`` about ``point``."""

    def evaluate(k, delta):
        x = point.copy()
        if k is not None:
            x[k] += delta
        return terms(x)

    differences = _Differences(evaluate, steps)
    # Rows are the terms, columns the variables.
    numeric = differences.numeric.T
    rounding = _ROUNDING * differences.size.T / steps
    with np.errstate(invalid="ignore"):
        tolerance = rtol * np.abs(numeric).max(axis=1, keepdims=True) + rounding
    kinked = differences.kinked(tolerance.T).T
    # Each row is measured against its largest entry where the terms are smooth: a jump
    # within the step says nothing of the size of the derivatives.
    smooth_part = np.where(kinked, 0.0, np.abs(numeric))
    rows = np.where(kinked.all(axis=1, keepdims=True), np.abs(numeric),
                    smooth_part).max(axis=1, keepdims=True)
    rows = np.maximum(np.nan_to_num(rows, nan=0.0), 1e-300)
    with np.errstate(invalid="ignore", over="ignore"):
        relative = np.maximum(np.abs(J - numeric) - rounding, 0.0) / rows
    relative = np.where(np.isfinite(relative), relative, np.inf)
    bad = relative > rtol
    # Judged where the terms are smooth; only when every disagreement lies where they are not
    # is the point NOT SMOOTH.
    smooth = not (bad.any() and kinked[bad].all())
    judged = np.where(kinked, 0.0, relative) if smooth else relative
    i, k = np.unravel_index(int(np.argmax(judged)), judged.shape)
    error = float(judged[i, k])
    return JacobianReport(error <= rtol, error, (names[i], columns[k]), J, numeric, smooth,
                          method)


def check_D_e_jacobian(model, sigma_prime_tilde: npt.ArrayLike,
                       Delta_epsilon_tilde: npt.ArrayLike | None = None, *, rtol: float = 1e-5,
                       step: float = 1e-6) -> JacobianReport:
    """Compare a model's ``compute_D_e_jacobian`` with central differences of its
    ``compute_D_e``, at one stress and strain increment.

    The Jacobian's rows are the 36 entries of the elastic matrix, row by row; its columns the
    stress vector (11, 22, 33, 12, 13, 23, each shear stress counted once) and the strain
    increment vector (engineering shear strains), as ``compute_D_e`` receives them in tensor
    form.

    Parameters
    ----------
    model : soilstep.abstract.Elastoplastic or soilstep.compiled.CompiledModel
        A model that gives the Jacobian; only ``compute_D_e`` and ``compute_D_e_jacobian``
        are called, so the elastic matrix is that of the model's current state variables.
    sigma_prime_tilde : sequence of 6 floats
        Effective stress (compression positive); any at which the model gives its elastic
        matrix, including those where it cuts a quantity off.
    Delta_epsilon_tilde : sequence of 6 floats, optional
        Strain increment (engineering shear strains); zero by default, the elastic matrix of
        the plastic stages.
    rtol : float
        Largest difference accepted, relative to the largest entry of the row, beyond what
        the rounding of the terms leaves in their differences.
    step : float
        Relative step of the differences: of the largest stress component, and of the largest
        strain component but not below 1 (a strain step of ``step`` itself, where a secant
        modulus's own rounding would swamp a smaller one). Each is also taken with half the
        step and from both sides, so that a jump within the step shows as NOT SMOOTH.

    Returns
    -------
    JacobianReport
    """
    sigma = np.asarray(sigma_prime_tilde, dtype=float).reshape(6)
    strain = (np.zeros(6) if Delta_epsilon_tilde is None
              else np.asarray(Delta_epsilon_tilde, dtype=float).reshape(6))
    method = getattr(model, "compute_D_e_jacobian", None)
    # The engine's tensor of a strain increment holds the engineering shear strains as they
    # are, as the stress's tensor holds its shear stresses.
    J = None if method is None else method(to_tensor(sigma), to_tensor(strain))
    if J is None:
        raise ValueError(f"{type(model).__name__} gives no compute_D_e_jacobian")
    J = np.asarray(J, dtype=float)
    if J.shape != (36, 12):
        raise ValueError(f"compute_D_e_jacobian returned shape {J.shape}; (36, 12) is "
                         "expected.")
    point = np.concatenate([sigma, strain])
    steps = step * np.concatenate([np.full(6, max(np.abs(sigma).max(), 1e-12)),
                                   np.full(6, max(np.abs(strain).max(), 1.0))])

    def terms(x):
        return np.asarray(model.compute_D_e(to_tensor(x[:6]), to_tensor(x[6:])),
                          dtype=float).reshape(36)

    names = [f"D_e[{i},{j}]" for i in range(6) for j in range(6)]
    columns = ([f"sigma{c}" for c in COMPONENTS]
               + [f"Delta_epsilon{c}" for c in COMPONENTS])
    return _compare(J, terms, point, steps, rtol, names, columns, "compute_D_e_jacobian")
