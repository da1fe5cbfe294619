"""The mixed stress/strain control driver: runs a model through a list of steps.

The increments run in native code (``soilstep._element_tests``) for every kind of model: a
compiled model's run calls no Python at all, a Python model's methods are called through the
engine as its solves call them. This module checks the options, starts the record and turns a
failed increment into an :class:`ElementTestError`.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable
from typing import Any

import numpy as np

from .. import abstract
from .._compiled import CompiledElastoplastic
from .._element_tests import max_abs as _max_abs
from .._element_tests import run_steps, small_solve, yield_value
from .._voigt import COMPONENTS
from .calls import MODEL_METHODS, count_calls, python_methods, total_calls
from .paths import Step
from .results import ElementTestResult

__all__ = ["ElementTestError", "run", "count_calls", "MODEL_METHODS", "small_solve"]


class ElementTestError(RuntimeError):
    """An increment could not be completed.

    Attributes: ``step`` and ``increment`` (1-based), ``n_increments`` of the step,
    ``residual`` (largest stress residual of the last iterate, or None when the model's solve
    itself failed), ``tolerance``, and ``result``, the test up to the last converged increment.
    The model is left at that last converged state.
    """

    def __init__(self, message: str, step: int, increment: int, n_increments: int,
                 residual: float | None = None, tolerance: float | None = None,
                 result: ElementTestResult | None = None) -> None:
        super().__init__(message)
        self.step = step
        self.increment = increment
        self.n_increments = n_increments
        self.residual = residual
        self.tolerance = tolerance
        self.result = result


def _state_names(model, n):
    names = getattr(model, "state_names", None)
    if names is not None and len(names) == n:
        return tuple(str(x) for x in names)
    return tuple(f"state_{i + 1}" for i in range(n))


def _check_options(rtol, atol, max_iterations, tangent, path_rtol, max_turn, max_subincrements,
                   max_strain_update, max_splits):
    def positive(name, value, integer=False, zero=False):
        if integer:
            if isinstance(value, bool) or int(value) != value:
                raise ValueError(f"{name} must be a whole number, got {value!r}")
            value = int(value)
        else:
            value = float(value)
        if not (math.isfinite(value) and (value >= 0 if zero else value > 0)):
            limit = "zero or more" if zero else "positive"
            raise ValueError(f"{name} must be {limit}, got {value!r}")
        return value

    if tangent not in ("auto", "continuum", "fd"):
        raise ValueError(f"tangent must be 'auto', 'continuum' or 'fd', got {tangent!r}")
    rtol, atol = positive("rtol", rtol, zero=True), positive("atol", atol, zero=True)
    if rtol == 0.0 and atol == 0.0:
        raise ValueError("rtol and atol are both zero: no stress can be met exactly")
    return dict(
        rtol=rtol, atol=atol, tangent=tangent,
        max_iterations=positive("max_iterations", max_iterations, integer=True),
        path_rtol=None if path_rtol is None else positive("path_rtol", path_rtol),
        max_turn=None if max_turn is None else positive("max_turn", max_turn),
        max_subincrements=positive("max_subincrements", max_subincrements, integer=True),
        max_strain_update=positive("max_strain_update", max_strain_update),
        max_splits=positive("max_splits", max_splits, integer=True, zero=True))


def check_start(model: abstract.Elastic, sigma: np.ndarray, state: np.ndarray, name: str,
                result: ElementTestResult | None = None) -> None:
    """Raise :class:`ElementTestError` when an elastoplastic model's start state lies outside
    its yield surface (the first increment would pull it onto the surface without a strain) or
    where its yield function cannot be evaluated."""
    if not isinstance(model, abstract.Elastoplastic):
        return
    where = f"{name}: the start stress {np.array2string(sigma, precision=6, separator=', ')}"
    try:
        f0 = float(yield_value(model, sigma, state))
    except (ValueError, ArithmeticError) as error:
        raise ElementTestError(
            f"{where} is not a state the model accepts ({error}); give a start stress "
            "(p0, or sigma0) the model can carry", 0, 0, 0, result=result) from None
    ftol = model.settings.FTOL
    if not f0 <= ftol:
        names = _state_names(model, state.size)
        held = ", ".join(f"{n} = {v:.6g}" for n, v in zip(names, state))
        fix = ("lower the start stress or raise the state variables that size the surface "
               f"({held})" if held else "lower the start stress")
        raise ElementTestError(
            f"{where} lies outside the yield surface: f = {f0:.6g} > FTOL = {ftol:g} (an "
            f"over-consolidation ratio below 1); {fix} so that f <= 0", 0, 0, 0,
            result=result)


def run(model: abstract.Elastic, steps: Iterable[Step], *, rtol: float = 1e-8,
        atol: float = 0.0, max_iterations: int = 25, tangent: str = "auto",
        path_rtol: float | None = 2e-5, max_turn: float | None = None,
        max_subincrements: int = 64, max_strain_update: float = 0.05, max_splits: int = 6,
        progress: Callable[[int, int], None] | None = None,
        stop: Callable[[ElementTestResult], str | None] | None = None,
        name: str = "test") -> ElementTestResult:
    """Run ``model`` through ``steps`` (a list of :class:`Step`) from its current stress and state.

    Within each increment the strains of the stress-controlled components are found by Newton
    iteration until every target stress is met to ``rtol`` times the stress level (the largest
    stress component at the start or the target of the increment) plus ``atol``, in at most
    ``max_iterations`` iterations. ``tangent``: ``"auto"`` (default) keeps the Jacobian from
    one increment to the next, moves it along its trend from piece to piece, improves it by
    Broyden's updates from the residuals already computed, sets the directions those do not
    reach from D_ep every few pieces and replaces it by forward differences of ``solve`` only
    where the residual stops falling fast; ``"continuum"`` uses the model's elastoplastic
    tangent D_ep in every iteration; ``"fd"`` forward differences of ``solve`` in every
    iteration (one solve per unknown). A Newton update is limited to ``max_strain_update`` in
    each component. An increment that does not converge is retried as two halves, at most
    ``max_splits`` levels deep (its result is still recorded as one row).

    The engine takes each increment along a straight line in strain space, whereas a
    mixed-control path (constant cell pressure, say) is curved there; where it bends, as at
    the start of shearing, a straight increment strays from the prescribed stress path between
    its ends. The driver estimates that stray from the change of the unknown strains between
    consecutive pieces (midpoint deviation of a chord, J du / 8) and takes an increment as
    several equal pieces (up to ``max_subincrements``) where it exceeds ``path_rtol`` times
    the stress level; None turns this off. ``max_turn`` (radians, off by default) also limits
    the turn of the strain-increment direction between pieces. Purely strain-controlled steps
    are exact straight paths and need neither.

    ``progress(done, total)`` is called after each increment. ``stop(result)`` too; when it
    returns a reason (a non-empty string), the run ends there and ``result.stopped`` holds it.

    Returns an :class:`ElementTestResult`. A failed increment raises :class:`ElementTestError`
    and leaves the model at the last converged state.
    """
    options = _check_options(rtol, atol, max_iterations, tangent, path_rtol, max_turn,
                             max_subincrements, max_strain_update, max_splits)
    steps = list(steps)
    for s in steps:
        if not isinstance(s, Step):
            raise TypeError(f"steps must be Step objects, got {type(s).__name__}")
    sigma = np.array(model.get_sigma_prime_tilde(), dtype=float).reshape(6)
    state = np.array(model.get_state_variables(), dtype=float).reshape(-1)
    e0 = getattr(model, "e0", None)
    result = ElementTestResult(name, _state_names(model, state.size),
                               None if e0 is None else float(e0))
    result._append(0, np.zeros(6), sigma, model.p_prime, model.q, state, 0, 0, 0)
    check_start(model, sigma, state, name, result)
    tables = _step_tables(steps)
    with count_calls(model) as counts:
        each = None
        if progress is not None or stop is not None or _calls_python(model):
            each = _Rows(result, counts, int(tables[3].sum()), progress, stop)
        rows, _, failure = run_steps(model, *tables, sigma, state, **options, each=each)
    if rows is not None:
        result._extend(rows)
    if failure is not None:
        raise _failure(failure, name, len(steps), result) from failure["cause"]
    return result


def _calls_python(model: abstract.Elastic) -> bool:
    """Whether the engine calls Python methods of the model (a compiled model's never)."""
    return bool(python_methods(model)) and not isinstance(model, CompiledElastoplastic)


def _step_tables(steps: list[Step]) -> tuple[np.ndarray, ...]:
    """The steps as the native run takes them: which components are stress-controlled, the
    strain increments and target stresses (one row of six per step) and the increments."""
    n = len(steps)
    controlled = np.array([s.stress_controlled for s in steps], dtype=bool).reshape(n, 6)
    strain = np.array([s.strain_increment for s in steps], dtype=float).reshape(n, 6)
    target = np.array([s.stress_target for s in steps], dtype=float).reshape(n, 6)
    increments = np.array([s.n_increments for s in steps], dtype=np.int32)
    return controlled, strain, target, increments


class _Rows:
    """Takes each converged increment as the run reaches it: appends it to the record with the
    calls of the model's Python methods it took, reports progress and asks the stop hook.
    Returns True to end the run."""

    def __init__(self, result: ElementTestResult, counts: dict[str, float], total: int,
                 progress: Callable[[int, int], None] | None,
                 stop: Callable[[ElementTestResult], str | None] | None) -> None:
        self.result, self.counts, self.total = result, counts, total
        self.progress, self.stop = progress, stop
        self.done = 0
        self.calls_before = total_calls(counts)

    def __call__(self, step: int, strain: np.ndarray, sigma: np.ndarray, p_prime: float,
                 q: float, state: np.ndarray, iterations: int, solves: int) -> bool:
        self.result._append(step, strain, sigma, p_prime, q, state, iterations, solves,
                            total_calls(self.counts) - self.calls_before)
        self.done += 1
        if self.progress is not None:
            self.progress(self.done, self.total)
        if self.stop is not None:
            reason = self.stop(self.result)
            if reason:
                self.result.stopped = str(reason)
                return True
        # Calls the hooks make are not the next increment's.
        self.calls_before = total_calls(self.counts)
        return False


def _failure(failure: dict[str, Any], name: str, n_steps: int,
             result: ElementTestResult) -> ElementTestError:
    k, n, n_increments = failure["step"], failure["increment"], failure["n_increments"]
    tol = failure["tolerance"]
    where = f"{name}: step {k} of {n_steps}, increment {n} of {n_increments}"
    if not failure["not_converged"]:
        return ElementTestError(f"{where}: the model's solve failed: {failure['message']}", k,
                                n, n_increments, None, tol, result)
    residual = failure["residual"]
    text = "n/a" if residual is None else f"{residual:.3g}"
    S, sigma = failure["stress_controlled"], failure["sigma"]
    wanted = ", ".join(f"sigma_{COMPONENTS[i]} = {t:.6g}" for i, t in zip(S, failure["target"]))
    reached = ", ".join(f"{sigma[i]:.6g}" for i in S)
    return ElementTestError(
        f"{where}: the stress target {wanted} cannot be reached from {reached}: it is beyond "
        f"what the model can carry on this path, or the increments are too large "
        f"({failure['reason']}; stress residual {text}, tolerance {tol:.3g}, after "
        f"{failure['iterations']} iterations)", k, n, n_increments, residual, tol, result)
