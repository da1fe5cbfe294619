"""Figures of element-test results, with panels chosen by the kind of test and measured data
drawn over the model's curves (needs matplotlib: ``pip install 'soilstep[plot]'``)."""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from .results import ElementTestResult

__all__ = ["plot_results", "panels_for", "Panel", "STRESS_UNIT"]

# The stress unit of every label; the framework itself has none, the ready tests and the
# demo are in kPa.
STRESS_UNIT = "kPa"

# Columns that are strains: stored as fractions, drawn in percent.
_STRAINS = {"eps_a", "eps_v", "eps_q", "gamma"}

# Axis label of each column; "{unit}" is the stress unit.
_LABELS = {
    "p_prime": "p' ({unit})",
    "q": "q ({unit})",
    "sigma_v": "σ'v ({unit})",
    "tau": "τ ({unit})",
    "eps_a": "axial strain εa (%)",
    "eps_v": "volumetric strain εv (%)",
    "eps_q": "deviatoric strain εq (%)",
    "gamma": "shear strain γ (%)",
    "e": "void ratio e",
    "u_ratio": "excess pore pressure ratio",
    "cycle": "cycles",
}


@dataclass(frozen=True)
class Panel:
    """One panel: the columns on its axes, whether x is drawn on a log scale, and its title."""

    x: str
    y: str
    title: str
    log_x: bool = False


def label(column: str, unit: str = STRESS_UNIT) -> str:
    """The axis label of a column, with the stress unit."""
    return _LABELS.get(column, column).format(unit=unit)


def panels_for(result: ElementTestResult) -> list[Panel]:
    """The panels that suit a result, chosen by ``result.test`` (None: a path given to
    :func:`run`)."""
    return _panels(result.test, set(result.columns()))


def _panels(test: str | None, cols: set[str]) -> list[Panel]:
    cyclic = "cycle" in cols
    compression = "e" if "e" in cols else "eps_v"
    if test == "triaxial":
        panels = [Panel("p_prime", "q", "Stress path"),
                  Panel("eps_a", "q", "Deviator stress"),
                  Panel("eps_a", "eps_v", "Volume change (compression +)"),
                  Panel("p_prime", compression, "Compression", log_x=True)]
    elif test == "oedometer":
        panels = [Panel("sigma_v", "eps_a", "Compression curve"),
                  Panel("sigma_v", "e" if "e" in cols else "eps_a", "Compression, log scale",
                        log_x=True)]
    elif test == "isotropic":
        panels = [Panel("p_prime", compression, "Isotropic compression", log_x=True)]
    elif test == "simple shear":
        panels = [Panel("gamma", "tau", "Shear stress" if not cyclic else "Loops"),
                  Panel("sigma_v", "tau", "Stress path"),
                  Panel("gamma", "sigma_v", "Vertical stress")]
    else:
        panels = [Panel("p_prime", "q", "Stress path"),
                  Panel("eps_q", "q", "Deviator stress"),
                  Panel("eps_a", "eps_v", "Volume change (compression +)"),
                  Panel("eps_a", "q", "Deviator against axial strain")]
    if cyclic and "u_ratio" in cols:
        panels.append(Panel("cycle", "u_ratio", "Excess pore pressure"))
    return panels


def _scaled(column: str, values: Any) -> np.ndarray:
    values = np.asarray(values, dtype=float)
    return 100.0 * values if column in _STRAINS else values


def _readable_log_ticks(ax, values: np.ndarray) -> None:
    """A log axis with a few plainly written ticks: over less than a decade the default marks
    every minor tick with a label of its own, and they overlap."""
    from matplotlib import ticker

    positive = values[np.isfinite(values) & (values > 0)]
    if positive.size == 0:
        return
    ax.set_xscale("log")
    low, high = float(positive.min()), float(positive.max())
    if high / low < 10.0:
        ax.xaxis.set_major_locator(ticker.MaxNLocator(nbins=4, steps=[1, 2, 2.5, 5, 10]))
    else:
        ax.xaxis.set_major_locator(ticker.LogLocator(subs=(1.0, 2.0, 5.0)))
    ax.xaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: f"{v:g}"))
    ax.xaxis.set_minor_formatter(ticker.NullFormatter())


def _labs(lab, n: int) -> list[Mapping[str, Any] | None]:
    """One measured mapping (or None) per result: one mapping goes with the first result."""
    if lab is None:
        return [None] * n
    if isinstance(lab, Mapping):
        return [lab] + [None] * (n - 1)
    labs = list(lab)
    if len(labs) != n:
        raise ValueError(f"lab: give one mapping, or one per result ({n}), got {len(labs)}")
    for item in labs:
        if item is not None and not isinstance(item, Mapping):
            raise TypeError(f"lab: expected a mapping of column name to values, got "
                            f"{type(item).__name__}")
    return labs


def figure(results: Sequence[ElementTestResult], *, lab: Any = None,
           labels: Sequence[str] | None = None, title: str | None = None,
           unit: str = STRESS_UNIT) -> Any:
    """The matplotlib Figure of :func:`plot_results`, not saved."""
    try:
        from matplotlib.figure import Figure
        from matplotlib.backends.backend_agg import FigureCanvasAgg
    except ImportError as error:
        raise ImportError(
            "plotting needs matplotlib; install it with: pip install 'soilstep[plot]'") from error
    results = list(results)
    if not results:
        raise ValueError("plot_results needs at least one result")
    labels = list(labels) if labels is not None else [r.name for r in results]
    measured = _labs(lab, len(results))
    # The panels of the first result's kind when all results are of that kind.
    same = all(r.test == results[0].test for r in results)
    panels = panels_for(results[0]) if same else _panels(None, set())
    rows, columns = (1, len(panels)) if len(panels) <= 3 else (2, (len(panels) + 1) // 2)
    fig = Figure(figsize=(4.6 * columns, 4.0 * rows), layout="constrained")
    FigureCanvasAgg(fig)
    axes = list(fig.subplots(rows, columns, squeeze=False).flat)
    for ax in axes[len(panels):]:  # a grid place left over
        fig.delaxes(ax)
    for ax, panel in zip(axes, panels):
        shown_x = []
        for result, name, data in zip(results, labels, measured):
            cols = result.columns()
            if panel.x in cols and panel.y in cols:
                x, y = _scaled(panel.x, cols[panel.x]), _scaled(panel.y, cols[panel.y])
                if panel.log_x:
                    keep = x > 0
                    x, y = x[keep], y[keep]
                line, = ax.plot(x, y, label=name)
                shown_x.append(x)
                if panel.x == "p_prime" and panel.y == "q" and result.M is not None:
                    _critical_state_line(ax, result.M, cols, line.get_color())
            if data is not None and panel.x in data and panel.y in data:
                x, y = _scaled(panel.x, data[panel.x]), _scaled(panel.y, data[panel.y])
                ax.plot(x, y, "o", markersize=4, fillstyle="none",
                        label=f"{getattr(data, 'name', None) or 'measured'}")
                shown_x.append(x)
        ax.set(xlabel=label(panel.x, unit), ylabel=label(panel.y, unit), title=panel.title)
        if panel.log_x and shown_x:
            _readable_log_ticks(ax, np.concatenate(shown_x))
        ax.grid(True, alpha=0.3)
    first = axes[0]
    if any(labels) or any(data is not None for data in measured):
        first.legend(fontsize="small")
    if title:
        fig.suptitle(title)
    return fig


def _critical_state_line(ax, M: float, cols: Mapping[str, np.ndarray], color: str) -> None:
    """q = M p' (and -M p' where the test goes into extension) over the p' range drawn."""
    p_high = float(np.nanmax(cols["p_prime"])) * 1.05
    p = np.array([0.0, p_high])
    ax.plot(p, M * p, "--", color=color, linewidth=0.8, label="_critical state line")
    if float(np.nanmin(cols["q"])) < 0.0:
        ax.plot(p, -M * p, "--", color=color, linewidth=0.8, label="_critical state line")


def plot_results(results: Sequence[ElementTestResult], path: str | os.PathLike[str] | None = None,
                 *, lab: Any = None, labels: Sequence[str] | None = None,
                 title: str | None = None, unit: str = STRESS_UNIT) -> Any:
    """Draw one or more results on the panels that suit their test.

    Parameters
    ----------
    results : sequence of ElementTestResult
        Drawn together; the panels are those of their kind of test (see :func:`panels_for`)
        when they are all of one kind, else the generic ones.
    path : str or path-like, optional
        Image file to save to (the format follows the extension). Without it the Figure is
        returned unsaved.
    lab : mapping of str to array-like, or a sequence of them (one per result), optional
        Measured columns (for example :class:`soilstep.lab.LabData`), strains as fractions,
        stresses in ``unit``; drawn as markers on every panel whose two columns it has.
    labels : sequence of str, optional
        Legend entries, default the results' names.
    title : str, optional
        Figure title.
    unit : str
        Stress unit in the axis labels.

    Returns
    -------
    ``path`` when given, else the matplotlib Figure.
    """
    fig = figure(results, lab=lab, labels=labels, title=title, unit=unit)
    if path is None:
        return fig
    fig.savefig(path, dpi=100)
    return path
