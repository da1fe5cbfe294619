"""What a fit found: values, uncertainties, residuals per test, report and overlay figure."""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..lab import Comparison
from .inputs import Target


class CalibrationInterrupted(KeyboardInterrupt):
    """Ctrl-C during a fit; ``result`` is a :class:`CalibrationResult` at the best parameter
    set evaluated so far (without standard errors)."""

    def __init__(self, result: CalibrationResult) -> None:
        best = ", ".join(f"{name} = {value:.6g}" for name, value in result.parameters.items())
        super().__init__(f"fit interrupted after {result.evaluations} parameter sets; the best "
                         f"so far ({best}) is in this exception's result.parameters, and "
                         "result.report() describes it")
        self.result = result


class CalibrationError(RuntimeError):
    """A fit that cannot give a meaningful result: a test that compares less than half of its
    measured points, or one that failed at every parameter set. ``result`` holds what the fit
    found when it got that far (None when it stopped before the optimiser ran)."""

    def __init__(self, message: str, result: CalibrationResult | None = None) -> None:
        super().__init__(message)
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
    def points(self) -> dict[str, dict[str, tuple[int, int]]]:
        """(points compared, points measured) per test and column at the fitted values."""
        return {t.name: ({c: (u, comparison.n_points) for c, u in comparison.used().items()}
                         if comparison is not None else {})
                for t, comparison in zip(self.targets, self.comparisons)}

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
        lines += ["", "residual rms per test and column (model - measured), and the measured "
                      "points compared"]
        for target, result in zip(self.targets, self.results):
            rms, points = self.residuals[target.name], self.points[target.name]
            columns = ", ".join(f"{c} {v:.4g} ({points[c][0]} of {points[c][1]} points)"
                                for c, v in rms.items())
            label = target.name
            if target.fixed:
                label += " (" + ", ".join(f"{k} = {v:g}" for k, v in target.fixed.items()) + ")"
            if isinstance(result, Exception):
                lines.append(f"  {label}: failed: {result}"
                             + (f"; before it failed: {columns}" if columns else ""))
            else:
                lines.append(f"  {label}: {columns}")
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
        from ..lab import model_columns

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
