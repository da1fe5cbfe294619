"""Calibration: fit chosen parameters of a model to measured tests, all tests at once.

Each measured test is a :class:`Target`: lab data (a CSV file or :class:`~soilstep.lab.LabData`)
and the element test that reproduces it. :func:`fit` minimises, with
``scipy.optimize.least_squares``, the weighted residuals of every target's columns at the
measured points. The tests of one parameter set run as one batch, and so do the
finite-difference columns of the Jacobian (one parameter set per fitted parameter), on local
processes, any executor or a Dask cluster (see :mod:`soilstep.batch`).

    from soilstep import calibrate, models
    result = calibrate.fit(
        models.ModifiedCamClay,
        [calibrate.Target("drained.csv", "triaxial",
                          dict(drained=True, axial_strain=0.15, n_increments=20, p0=200.0))],
        [calibrate.Parameter("lambda_", 0.03, lower=0.005, upper=0.2),
         calibrate.Parameter("M", 0.85, lower=0.3, upper=2.0)],
        fixed=dict(kappa=0.0037, nu=0.3, p_c=200.0, e0=0.788))
    print(result.report())
    result.plot("fit.png")

Residuals are scaled per target and column by the range of the measured values, so that
stresses and strains count alike, and multiplied by the column's and the target's weights.
A parameter set the model rejects, or a test that cannot be completed, gives each point the
model does not reach a residual of ``penalty`` (ten times a full-range error by default) and
a :class:`CalibrationWarning`; the fit goes on.
"""

from __future__ import annotations

import inspect
import math
import os
import time
import warnings
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Union

import numpy as np

from . import element_tests
from .batch import BatchInterrupted, Runner
from .jobs import Job, TestSpec, ready_test
from .lab import Comparison, LabData, compare

__all__ = ["Parameter", "Target", "fit", "CalibrationResult", "CalibrationWarning",
           "CalibrationInterrupted", "model_parameter_names"]


class CalibrationWarning(UserWarning):
    """A parameter set whose evaluation failed; it counts as a large residual."""


@dataclass
class Parameter:
    """A parameter to fit: its keyword name in the model's constructor, start value, bounds,
    and whether the optimiser works on its logarithm (for a positive parameter spanning
    orders of magnitude)."""

    name: str
    start: float
    lower: float = -math.inf
    upper: float = math.inf
    log: bool = False

    def __post_init__(self) -> None:
        self.start, self.lower, self.upper = (float(self.start), float(self.lower),
                                              float(self.upper))
        if not math.isfinite(self.start):
            raise ValueError(f"parameter {self.name}: start value {self.start} is not finite")
        if not self.lower < self.upper:
            raise ValueError(f"parameter {self.name}: lower bound {self.lower:g} is not below "
                             f"the upper bound {self.upper:g}")
        if not self.lower <= self.start <= self.upper:
            raise ValueError(f"parameter {self.name}: start value {self.start:g} lies outside "
                             f"its bounds [{self.lower:g}, {self.upper:g}]")
        if self.log and not (self.start > 0 and self.lower >= 0):
            raise ValueError(f"parameter {self.name}: a log-scaled parameter needs a positive "
                             "start value and a lower bound of at least 0")
        if not self.log and self.start == 0.0:
            raise ValueError(f"parameter {self.name}: a start value of 0 gives no scale; "
                             "start from a typical magnitude")

    # The optimiser's variable: value / |start|, or ln(value / start); both start at O(1).
    def to_x(self, value: float) -> float:
        if self.log:
            return math.log(value / self.start) if value > 0 else -math.inf
        return value / abs(self.start)

    def from_x(self, x: float) -> float:
        return self.start * math.exp(x) if self.log else x * abs(self.start)

    def dvalue_dx(self, value: float) -> float:
        return value if self.log else abs(self.start)


@dataclass
class Target:
    """One measured test and the element test that reproduces it.

    Parameters
    ----------
    data : LabData, mapping or path
        The measurement, or a lab CSV file to read (see :mod:`soilstep.lab`).
    test : str, callable or sequence of Step
        The test, as for :class:`soilstep.jobs.Job`.
    test_args : mapping
        Its keyword arguments (``p0``, ``drained``, ``n_increments``, ...).
    columns : mapping or sequence of str, optional
        Columns to fit with their weights (``{"q": 1.0, "eps_v": 0.5}``) or names (weight 1);
        default every measured column the test's result has, except x and cycle.
    weight : float
        Weight of this test against the others.
    x : str, optional
        Independent variable (default eps_a, or gamma for simple-shear data).
    name : str, optional
        Name in reports (default the data's name).
    strain_unit : str, optional
        Strain unit of the file when ``data`` is a path and the file does not say it.
    stress : array-like of 6, optional
        Start stress of the test (a ready test's ``p0`` overrides it).
    """

    data: Union[LabData, Mapping[str, Any], str, os.PathLike]
    test: TestSpec = "triaxial"
    test_args: Mapping[str, Any] = field(default_factory=dict)
    columns: Union[Mapping[str, float], Sequence[str], None] = None
    weight: float = 1.0
    x: Union[str, None] = None
    name: Union[str, None] = None
    strain_unit: Union[str, None] = None
    stress: Union[Sequence[float], None] = None

    def __post_init__(self) -> None:
        if isinstance(self.data, (str, os.PathLike)):
            self.data = LabData.from_csv(self.data, strain_unit=self.strain_unit)
        elif not isinstance(self.data, LabData):
            self.data = LabData(self.data, name=self.name)
        self.name = self.name or self.data.name or "test"
        self.weight = float(self.weight)
        if not self.weight > 0:
            raise ValueError(f"test {self.name}: weight must be positive, got {self.weight}")
        if self.columns is not None:
            if isinstance(self.columns, Mapping):
                self.columns = {str(k): float(v) for k, v in self.columns.items()}
            else:
                self.columns = {str(k): 1.0 for k in self.columns}
            self.data.require(*self.columns)
            for column, w in self.columns.items():
                if not w >= 0:
                    raise ValueError(f"test {self.name}: weight of column {column} must not "
                                     f"be negative, got {w}")
        if self.x is not None:
            self.data.require(self.x)
        self.test_args = dict(self.test_args)
        if isinstance(self.test, str):
            ready_test(self.test)

    def job(self, model: Any, params: Mapping[str, float],
            settings: Mapping[str, Any] | None) -> Job:
        return Job(model, params, test=self.test, test_args=self.test_args, settings=settings,
                   stress=self.stress, name=self.name)


def model_parameter_names(model: Any) -> tuple[list[str], list[str], bool]:
    """(keyword names, required names, takes **kwargs) of a model class or factory."""
    try:
        signature = inspect.signature(model)
    except (TypeError, ValueError):
        return [], [], True
    params = [p for p in signature.parameters.values()
              if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
    names = [p.name for p in params]
    required = [p.name for p in params if p.default is p.empty]
    return names, required, any(p.kind == p.VAR_KEYWORD for p in signature.parameters.values())


class CalibrationInterrupted(KeyboardInterrupt):
    """Ctrl-C during a fit; ``result`` is a :class:`CalibrationResult` at the best parameter
    set evaluated so far (without standard errors)."""

    def __init__(self, result: CalibrationResult) -> None:
        super().__init__(f"fit interrupted after {result.evaluations} parameter sets")
        self.result = result


@dataclass
class CalibrationResult:
    """What a fit found.

    Attributes
    ----------
    parameters : dict
        Fitted values by name.
    start : dict
        Start values by name.
    standard_errors : dict
        Standard error of each fitted value, from the Jacobian at the solution and the
        residual variance (NaN where they cannot be had).
    correlation : ndarray
        Correlation matrix of the fitted values, in the order of ``names``.
    names : list of str
        Fitted parameters in order.
    fixed : dict
        The parameters held fixed.
    comparisons : list of Comparison
        Model against measurement for each target at the fitted values.
    results, start_results : list
        Each target's element test (or its exception) at the fitted and the start values.
    evaluations : int
        Parameter sets evaluated; ``test_runs`` is the number of element tests run.
    cost : float
        Half the sum of squared weighted residuals at the solution.
    """

    names: list[str]
    parameters: dict[str, float]
    start: dict[str, float]
    standard_errors: dict[str, float]
    correlation: np.ndarray
    fixed: dict[str, Any]
    targets: list[Target]
    comparisons: list[Comparison | None]
    results: list[Any]
    start_results: list[Any]
    evaluations: int
    test_runs: int
    cost: float
    success: bool
    message: str
    wall_time: float
    where: str
    model_name: str
    interrupted: bool = False

    @property
    def residuals(self) -> dict[str, dict[str, float]]:
        """Root mean square residual (model − measured, in the column's unit) per test and
        column."""
        return {t.name: (c.rms() if c is not None else {})
                for t, c in zip(self.targets, self.comparisons)}

    def report(self) -> str:
        """A text report: parameters, standard errors, correlations and residuals."""
        points = sum(t.data.n_points for t in self.targets)
        lines = [f"Fit of {self.model_name} to {len(self.targets)} tests ({points} points): "
                 f"{self.evaluations} parameter sets, {self.test_runs} model evaluations, "
                 f"{self.wall_time:.1f} s on {self.where}"
                 + (" (interrupted)" if self.interrupted else ""),
                 f"optimiser: {self.message}", ""]
        lines.append(f"{'parameter':<12} {'start':>12} {'fitted':>12} {'std. error':>12}")
        for n in self.names:
            se = self.standard_errors.get(n, math.nan)
            rel = f" ({100 * se / abs(self.parameters[n]):.2g} %)" if (
                math.isfinite(se) and self.parameters[n]) else ""
            lines.append(f"{n:<12} {self.start[n]:>12.6g} {self.parameters[n]:>12.6g} "
                         f"{se:>12.3g}{rel}")
        if self.fixed:
            lines.append("fixed: " + ", ".join(f"{k} = {v:g}" if isinstance(v, float) else
                                               f"{k} = {v}" for k, v in self.fixed.items()))
        if len(self.names) > 1 and np.all(np.isfinite(self.correlation)):
            lines += ["", "correlation", " " * 12 + "".join(f"{n:>10}" for n in self.names)]
            for n, row in zip(self.names, self.correlation):
                lines.append(f"{n:<12}" + "".join(f"{v:>10.3f}" for v in row))
        lines += ["", "residual rms per test and column (model - measured)"]
        for target, result in zip(self.targets, self.results):
            rms = self.residuals[target.name]
            if isinstance(result, Exception):
                lines.append(f"  {target.name}: failed: {result}")
            else:
                lines.append(f"  {target.name}: " + ", ".join(
                    f"{c} {v:.4g}" for c, v in rms.items()))
        return "\n".join(lines)

    def plot(self, path: str | os.PathLike[str]) -> str | os.PathLike[str]:
        """Measured points over the model's curves at the start and fitted values: one row
        per test, one panel per fitted column (needs matplotlib)."""
        try:
            from matplotlib.backends.backend_agg import FigureCanvasAgg
            from matplotlib.figure import Figure
        except ImportError as error:
            raise ImportError("plotting needs matplotlib; install it with: "
                              "pip install 'soilstep[plot]'") from error
        from .lab import model_columns

        rows = [(t, c) for t, c in zip(self.targets, self.comparisons)]
        ncols = max(1, max(len(c.residuals) if c is not None else 1 for _, c in rows))
        fig = Figure(figsize=(4.0 * ncols, 3.2 * len(rows)), layout="constrained")
        FigureCanvasAgg(fig)
        axes = np.atleast_2d(fig.subplots(len(rows), ncols, squeeze=False))
        scale = {"eps_a": 100.0, "eps_v": 100.0, "gamma": 100.0}
        unit = {"eps_a": "%", "eps_v": "%", "gamma": "%", "q": "kPa", "p_prime": "kPa",
                "tau": "kPa", "sigma_v": "kPa"}
        for r, ((target, comparison), fitted, started) in enumerate(
                zip(rows, self.results, self.start_results)):
            if comparison is None:
                axes[r, 0].set_title(f"{target.name}: failed")
                continue
            x = comparison.x
            for k, column in enumerate(comparison.residuals):
                ax = axes[r, k]
                sx, sy = scale.get(x, 1.0), scale.get(column, 1.0)
                ax.plot(sx * comparison.x_values, sy * comparison.measured[column], "o",
                        ms=3, color="k", label="measured")
                for result, style, label in ((started, "--", "start"), (fitted, "-", "fitted")):
                    if isinstance(result, Exception) or result is None:
                        continue
                    cols = model_columns(result)
                    ax.plot(sx * cols[x], sy * cols[column], style, label=label)
                ax.set(xlabel=f"{x} ({unit.get(x, '-')})",
                       ylabel=f"{column} ({unit.get(column, '-')})", title=target.name)
                ax.grid(True, alpha=0.3)
                if r == 0 and k == 0:
                    ax.legend()
            for k in range(len(comparison.residuals), ncols):
                axes[r, k].set_visible(False)
        fig.suptitle(f"{self.model_name}: " + ", ".join(
            f"{n} = {self.parameters[n]:.4g}" for n in self.names))
        fig.savefig(path, dpi=90)
        return path


# ---------------------------------------------------------------------------------------------
# The problem least_squares sees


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
                r = self.residual_vector(x, results_of_set)
                self.cache[x.tobytes()] = (r, results_of_set)
                if self.first is None:
                    self.first = results_of_set
                cost = 0.5 * float(r @ r)
                if self.best is None or cost < self.best[0]:
                    self.best = (cost, x.copy(), results_of_set)
        return [self.cache[x.tobytes()] for x in xs]

    def residual_vector(self, x, results) -> np.ndarray:
        parts = []
        for target, result in zip(self.targets, results):
            comparison = self.comparison(target, result)
            if comparison is None:
                size = target.data.n_points * len(self.columns_of(target, None))
                parts.append(np.full(size, self.penalty))
                self.warn(x, target, result, "every point")
                continue
            missing = 0
            for column, weight in self.columns_of(target, comparison).items():
                measured = comparison.measured[column]
                span = float(np.ptp(measured)) or float(np.abs(measured).max()) or 1.0
                r = comparison.residuals[column] * (target.weight * weight / span)
                bad = ~np.isfinite(r)
                missing += int(bad.sum())
                r[bad] = self.penalty
                parts.append(r)
            if isinstance(result, Exception):
                self.warn(x, target, result, f"{missing} points it did not reach")
        return np.concatenate(parts)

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


def _as_parameters(parameters) -> list[Parameter]:
    if isinstance(parameters, Mapping):
        out = []
        for name, spec in parameters.items():
            if isinstance(spec, Parameter):
                out.append(spec)
            elif isinstance(spec, Mapping):
                out.append(Parameter(name, **spec))
            else:
                out.append(Parameter(name, spec))
        return out
    return [p if isinstance(p, Parameter) else Parameter(*p) for p in parameters]


def check_parameters(model: Any, fitted: Sequence[str], fixed: Mapping[str, Any]) -> None:
    """ValueError naming a parameter the model does not take, one given twice, or one the
    model needs that is neither fitted nor fixed."""
    names, required, takes_any = model_parameter_names(model)
    label = getattr(model, "__name__", "the model")
    seen = set()
    for name in list(fitted) + list(fixed):
        if name in seen:
            raise ValueError(f"parameter {name} is both fitted and fixed" if name in fixed
                             else f"parameter {name} is fitted twice")
        seen.add(name)
        if names and name not in names and not takes_any:
            raise ValueError(f"unknown parameter {name!r}: {label} takes "
                             f"{', '.join(names)}")
    missing = [n for n in required if n not in seen]
    if missing:
        raise ValueError(f"{label} needs a value for {', '.join(missing)}: fit it or fix it")


def check_start(model: Any, values: Mapping[str, Any]) -> None:
    """ValueError when the model cannot be built from the start values (a parameter its
    constructor requires after all, or a value it rejects), before any job runs."""
    label = getattr(model, "__name__", "the model")
    try:
        model(**values)
    except (TypeError, ValueError) as error:
        raise ValueError(f"{label} cannot be built from the start values: {error}") from None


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
        Values of the model's other parameters.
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
    check_parameters(model, [p.name for p in params], fixed)
    check_start(model, {**fixed, **{p.name: p.start for p in params}})
    targets = list(targets)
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
        J = solution.jac
        finite = np.isfinite(r)
        m, n = int(finite.sum()), x.size
        se, corr = _uncertainty(J, r, m, n, [p.dvalue_dx(p.from_x(v)) for p, v in zip(params, x)])
        comparisons = [problem.comparison(t, res) for t, res in zip(targets, results)]
        return CalibrationResult(
            names=[p.name for p in params], parameters=problem.values(x),
            start={p.name: p.start for p in params},
            standard_errors={p.name: float(s) for p, s in zip(params, se)},
            correlation=corr, fixed=fixed, targets=targets, comparisons=comparisons,
            results=results, start_results=problem.first or results,
            evaluations=problem.evaluations, test_runs=problem.test_runs,
            cost=float(solution.cost), success=bool(solution.success),
            message=str(solution.message), wall_time=time.perf_counter() - started,
            where=_where(runner), model_name=getattr(model, "__name__", str(model)))
    finally:
        if own:
            runner.close()


def _where(runner: Runner) -> str:
    return (runner.where if runner.in_process or "Dask" in runner.where
            else f"{runner.where} ({runner.workers} workers)")


def _uncertainty(J, r, m, n, dvalue_dx):
    """Standard errors and correlations of the values from the Jacobian in the optimiser's
    variables and the residual variance."""
    nan = np.full(n, np.nan)
    if m <= n or not np.all(np.isfinite(J)):
        return nan, np.full((n, n), np.nan)
    s2 = float(r @ r) / (m - n)
    cov_x = s2 * np.linalg.pinv(J.T @ J)
    d = np.asarray(dvalue_dx, dtype=float)
    cov = cov_x * np.outer(d, d)
    se = np.sqrt(np.clip(np.diag(cov), 0.0, None))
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
