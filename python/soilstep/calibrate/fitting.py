"""The least-squares problem over element tests, its Jacobian as one batch, and fit()."""

from __future__ import annotations

import math
import time
import warnings
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np

from .. import element_tests
from ..batch import BatchInterrupted, Runner
from ..lab import Comparison, compare, model_columns
from .inputs import (CalibrationWarning, FitWarning, Parameter, Target, _as_parameters,
                     check_targets)
from .result import CalibrationError, CalibrationInterrupted, CalibrationResult

# Shares of a target's measured points below which its comparison is refused or warned about.
REFUSED_SHARE = 0.5
WARNED_SHARE = 0.9


class _Problem:
    def __init__(self, model, targets, parameters, fixed, settings, runner, diff_step, penalty,
                 progress):
        self.model = model
        self.targets = targets
        self.parameters = parameters
        self.fixed = dict(fixed)
        self.settings = settings
        self.runner = runner
        self.diff_step = diff_step
        self.penalty = penalty
        self.progress = progress
        self.evaluations = 0
        self.test_runs = 0
        self.cache: dict[bytes, tuple[np.ndarray, list[Any]]] = {}
        self.used: dict[bytes, np.ndarray] = {}  # residuals that are not penalties
        self.completed = [False] * len(targets)  # each target's test completed once
        self.first_error: list[Exception | None] = [None] * len(targets)
        self.cost_estimate = [1.0] * len(targets)  # relative run time of each target's test
        self.best: tuple[float, np.ndarray, list[Any]] | None = None
        self.first: list[Any] | None = None
        self.lower = np.array([p.to_x(p.lower) if (p.lower > 0 or not p.log) else -np.inf
                               for p in parameters])
        self.upper = np.array([p.to_x(p.upper) for p in parameters])

    def values(self, x: np.ndarray) -> dict[str, float]:
        return {p.name: p.from_x(float(v)) for p, v in zip(self.parameters, x)}

    def run_sets(self, xs: list[np.ndarray]) -> list[tuple[np.ndarray, list[Any]]]:
        """Residual vectors and results of several parameter sets, all tests in one batch."""
        todo = [x for x in xs if x.tobytes() not in self.cache]
        jobs, where = [], []
        for i, x in enumerate(todo):
            params = {**self.fixed, **self.values(x)}
            for k, target in enumerate(self.targets):
                jobs.append(target.job(self.model, params, self.settings))
                where.append((i, k))
        # Longest tests first, so that the last job on a worker is a short one.
        order = sorted(range(len(jobs)), key=lambda j: -self.cost_estimate[where[j][1]])
        if jobs:
            results = self.runner.run([jobs[j] for j in order], progress=self.progress,
                                      label="fit")
            by_set: list[list[Any]] = [[None] * len(self.targets) for _ in todo]
            for j, result in zip(order, results):
                i, k = where[j]
                by_set[i][k] = result
                if isinstance(result, element_tests.ElementTestResult):
                    self.cost_estimate[k] = float(np.sum(result.model_calls)) or 1.0
            self.test_runs += len(jobs)
            for x, results_of_set in zip(todo, by_set):
                self.evaluations += 1
                r, used = self.residual_vector(x, results_of_set)
                self.cache[x.tobytes()] = (r, results_of_set)
                self.used[x.tobytes()] = used
                if self.first is None:
                    self.first = results_of_set
                cost = 0.5 * float(r @ r)
                if self.best is None or cost < self.best[0]:
                    self.best = (cost, x.copy(), results_of_set)
        return [self.cache[x.tobytes()] for x in xs]

    def residual_vector(self, x, results) -> tuple[np.ndarray, np.ndarray]:
        """The weighted residuals of a parameter set (penalties where the model gave no value)
        and which of them are not penalties."""
        parts = []
        for k, (target, result) in enumerate(zip(self.targets, results)):
            comparison = self.comparison(target, result)
            if isinstance(result, Exception):
                if self.first_error[k] is None:
                    self.first_error[k] = result
            elif not self.completed[k]:
                self.completed[k] = True
                self.check_points(target, result, comparison)
            if comparison is None:
                size = target.data.n_points * len(self.columns_of(target, None))
                parts.append(np.full(size, np.nan))
                self.warn(x, target, result, "every point")
                continue
            for column, weight in self.columns_of(target, comparison).items():
                measured = comparison.measured[column]
                span = float(np.ptp(measured)) or float(np.abs(measured).max()) or 1.0
                parts.append(comparison.residuals[column] * (target.weight * weight / span))
            if isinstance(result, Exception):
                missing = sum(int(np.isnan(comparison.residuals[c]).sum())
                              for c in self.columns_of(target, comparison))
                self.warn(x, target, result, f"{missing} points it did not reach")
        r = np.concatenate(parts)
        used = np.isfinite(r)
        r[~used] = self.penalty
        return r, used

    def check_points(self, target, result, comparison: Comparison) -> None:
        """FitWarning when the model's curve reaches less than 90 % of the measured points
        of a column, CalibrationError when less than half."""
        n = comparison.n_points
        used = comparison.used()
        column = min(self.columns_of(target, comparison), key=lambda c: used[c])
        share = used[column] / n
        if share >= WARNED_SHARE:
            return
        x, measured = comparison.x, comparison.x_values
        model = model_columns(result)[x]
        message = (f"test {target.name}: {used[column]} of {n} measured points of {column} "
                   f"are compared, the others lie where the model gives no value (measured {x} "
                   f"runs {measured.min():g} to {measured.max():g}, the model's "
                   f"{model.min():g} to {model.max():g})")
        if share < REFUSED_SHARE:
            raise CalibrationError(f"{message}; less than half of them is no fit: check the "
                                   "data's strain unit and the test's range")
        warnings.warn(message, FitWarning, stacklevel=2)

    def columns_of(self, target, comparison) -> dict[str, float]:
        if target.columns is not None:
            return target.columns
        if comparison is not None:
            return {c: 1.0 for c in comparison.residuals}
        return {c: 1.0 for c in target.data if c not in (target.x or "eps_a", "cycle")}

    def comparison(self, target, result) -> Comparison | None:
        if isinstance(result, element_tests.ElementTestError) and result.result is not None \
                and len(result.result) > 1:
            result = result.result
        if isinstance(result, Exception):
            return None
        columns = list(target.columns) if target.columns is not None else None
        return compare(target.data, result, x=target.x, columns=columns)

    def warn(self, x, target, error, what):
        values = ", ".join(f"{k} = {v:.6g}" for k, v in self.values(x).items())
        warnings.warn(f"{target.name} at {values}: {type(error).__name__}: {error}; "
                      f"{what} counts as a residual of {self.penalty:g}",
                      CalibrationWarning, stacklevel=4)

    # -- least_squares callbacks

    def fun(self, x: np.ndarray) -> np.ndarray:
        return self.run_sets([np.array(x, dtype=float)])[0][0]

    def steps(self, x: np.ndarray) -> np.ndarray:
        h = self.diff_step * np.maximum(1.0, np.abs(x))
        # Step inward where a bound is nearer than the step.
        return np.where(x + h > self.upper, -h, h)

    def jac(self, x: np.ndarray) -> np.ndarray:
        x = np.array(x, dtype=float)
        h = self.steps(x)
        shifted = []
        for j in range(x.size):
            xj = x.copy()
            xj[j] += h[j]
            shifted.append(xj)
        outcomes = self.run_sets([x] + shifted)
        r0 = outcomes[0][0]
        # A failed point says nothing about the slope: where the step forward fails and the
        # start does not, the column is taken from a step backward.
        retry = [j for j, (_, results) in enumerate(outcomes[1:])
                 if _failed(results) and not _failed(outcomes[0][1])]
        if retry:
            backward = []
            for j in retry:
                xj = x.copy()
                xj[j] -= h[j]
                backward.append(xj)
                h[j] = -h[j]
            for j, outcome in zip(retry, self.run_sets(backward)):
                outcomes[1 + j] = outcome
        return np.column_stack([(r - r0) / h[j] for j, (r, _) in enumerate(outcomes[1:])])


def _failed(results: list[Any]) -> bool:
    return any(isinstance(r, Exception) for r in results)


def fit(model: type | Callable[..., Any], targets: Sequence[Target],
        parameters: Sequence[Parameter] | Mapping[str, Any], *,
        fixed: Mapping[str, Any] | None = None, settings: Mapping[str, Any] | None = None,
        executor: Any = None, workers: int | None = None, runner: Runner | None = None,
        diff_step: float = 1e-3, penalty: float = 10.0, max_evaluations: int | None = None,
        ftol: float = 1e-6, xtol: float = 1e-6, gtol: float = 1e-8,
        progress: Any = False) -> CalibrationResult:
    """Fit ``parameters`` of ``model`` to every target at once.

    Parameters
    ----------
    model : class or callable
        The model class (or a picklable factory) called with the fixed and fitted values.
    targets : sequence of Target
        The measured tests.
    parameters : sequence of Parameter, or mapping
        What to fit: :class:`Parameter` objects, or ``{name: start}`` /
        ``{name: {"start": ..., "lower": ..., "upper": ..., "log": ...}}``.
    fixed : mapping, optional
        Values of the model's other parameters (a target's own ``fixed`` values go over them
        in its test).
    settings : mapping, optional
        Integration settings of every run (``{"STOL": 1e-5}``).
    executor, workers, runner
        Where the tests run (see :class:`soilstep.batch.Runner`); a ``runner`` is used as it
        is and left open.
    diff_step : float
        Finite-difference step of the Jacobian, relative to each value (log-scaled
        parameters: in the logarithm). Larger than rounding, because the integrated tests
        change in steps as the substepping adapts.
    penalty : float
        Residual of a point the model cannot reach (a failed evaluation).
    max_evaluations : int, optional
        Most residual evaluations of the optimiser (its ``max_nfev``).
    ftol, xtol, gtol : float
        Tolerances of ``scipy.optimize.least_squares``.
    progress : bool or callable
        Progress of each batch (see :meth:`soilstep.batch.Runner.map`).

    Returns
    -------
    CalibrationResult

    Ctrl-C raises :class:`CalibrationInterrupted` holding the best parameter set so far.
    """
    from scipy.optimize import least_squares

    params = _as_parameters(parameters)
    if not params:
        raise ValueError("no parameter to fit")
    fixed = dict(fixed or {})
    targets = list(targets)
    check_targets(model, {p.name: p.start for p in params}, fixed, targets)
    if not targets:
        raise ValueError("no test to fit to")
    names = [t.name for t in targets]
    for name in names:
        if names.count(name) > 1:
            raise ValueError(f"two tests are named {name!r}; give each a name")
    own = runner is None
    if own:
        runner = Runner(executor, workers=workers)
    problem = _Problem(model, targets, params, fixed, settings, runner, float(diff_step),
                       float(penalty), progress)
    x0 = np.array([p.to_x(p.start) for p in params])
    started = time.perf_counter()
    try:
        try:
            solution = least_squares(
                problem.fun, x0, jac=problem.jac, bounds=(problem.lower, problem.upper),
                method="trf", x_scale=1.0, ftol=ftol, xtol=xtol, gtol=gtol,
                max_nfev=max_evaluations)
        except (KeyboardInterrupt, BatchInterrupted):
            result = _partial(problem, model, params, fixed, targets, started, runner)
            raise CalibrationInterrupted(result) from None
        x = solution.x
        r, results = problem.run_sets([x])[0]
        used = problem.used[x.tobytes()]
        # Penalties are no measurements: the residual variance is that of the compared points.
        se, corr = _uncertainty(solution.jac[used], r[used], [p.name for p in params],
                                [p.dvalue_dx(p.from_x(v)) for p, v in zip(params, x)])
        comparisons = [problem.comparison(t, res) for t, res in zip(targets, results)]
        result = CalibrationResult(
            names=[p.name for p in params], parameters=problem.values(x),
            start={p.name: p.start for p in params},
            standard_errors={p.name: float(s) for p, s in zip(params, se)},
            correlation=corr, fixed=fixed, targets=targets, comparisons=comparisons,
            results=results, start_results=problem.first or results,
            evaluations=problem.evaluations, test_runs=problem.test_runs,
            cost=float(solution.cost), success=bool(solution.success),
            message=str(solution.message), wall_time=time.perf_counter() - started,
            where=_where(runner), model_name=getattr(model, "__name__", str(model)))
        _check_failures(problem, result)
        return result
    finally:
        if own:
            runner.close()


def _where(runner: Runner) -> str:
    return (runner.where if runner.in_process or "Dask" in runner.where
            else f"{runner.where} ({runner.workers} workers)")


def _check_failures(problem: _Problem, result: CalibrationResult) -> None:
    """CalibrationError when a test failed at every parameter set: the fit never saw it."""
    failed = [k for k, done in enumerate(problem.completed) if not done]
    if not failed:
        return
    k = failed[0]
    error = problem.first_error[k]
    which = ("every test" if len(failed) == len(problem.targets)
             else f"test {problem.targets[k].name}")
    raise CalibrationError(
        f"{which} failed at every one of the {problem.evaluations} parameter sets, so the fit "
        f"says nothing; the first error (test {problem.targets[k].name}): "
        f"{type(error).__name__}: {error}", result)


def _uncertainty(J, r, names, dvalue_dx):
    """Standard errors and correlations of the values from the Jacobian in the optimiser's
    variables and the residual variance; NaN, with a FitWarning, for a parameter whose
    column of the Jacobian is zero (the residuals do not depend on it)."""
    m, n = J.shape
    nan = np.full(n, np.nan)
    if m <= n or not np.all(np.isfinite(J)):
        return nan, np.full((n, n), np.nan)
    zero = ~np.any(J != 0.0, axis=0)
    for name in np.asarray(names, dtype=object)[zero]:
        warnings.warn(f"parameter {name}: the residuals do not change with it at the fitted "
                      "values (a zero column of the Jacobian), so its standard error is NaN; "
                      "check that the fitted columns depend on it", FitWarning, stacklevel=3)
    s2 = float(r @ r) / (m - n + int(zero.sum()))  # a spare parameter takes no freedom
    cov_x = s2 * np.linalg.pinv(J.T @ J)
    d = np.asarray(dvalue_dx, dtype=float)
    cov = cov_x * np.outer(d, d)
    se = np.sqrt(np.clip(np.diag(cov), 0.0, None))
    se[zero] = np.nan
    with np.errstate(invalid="ignore", divide="ignore"):
        corr = cov / np.outer(se, se)
    return se, corr


def _partial(problem, model, params, fixed, targets, started, runner) -> CalibrationResult:
    n = len(params)
    if problem.best is None:
        x, results = np.array([p.to_x(p.start) for p in params]), [None] * len(targets)
    else:
        _, x, results = problem.best
    comparisons = [problem.comparison(t, res) if res is not None else None
                   for t, res in zip(targets, results)]
    return CalibrationResult(
        names=[p.name for p in params], parameters=problem.values(x),
        start={p.name: p.start for p in params},
        standard_errors={p.name: math.nan for p in params},
        correlation=np.full((n, n), np.nan), fixed=fixed, targets=targets,
        comparisons=comparisons, results=results,
        start_results=problem.first or results, evaluations=problem.evaluations,
        test_runs=problem.test_runs,
        cost=problem.best[0] if problem.best else math.nan, success=False,
        message="interrupted; the best parameter set evaluated so far",
        wall_time=time.perf_counter() - started, where=_where(runner),
        model_name=getattr(model, "__name__", str(model)), interrupted=True)
