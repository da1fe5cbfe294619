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
_STRAINS = {"eps_a", "eps_v", "eps_q", "eps_s", "gamma"}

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
    "eps_s": "shear strain εs (%)",
    "e": "void ratio e",
    "delta_u": "excess pore pressure Δu ({unit})",
    "u_ratio": "pore pressure ratio Δu/σ'3c",
    "G_ratio": "G_sec/G0",
    "G_sec": "G_sec ({unit})",
    "cycle": "cycles",
}

# Beside each column drawn as x, the column of total stresses drawn too (undrained tests).
_TOTAL = {"p_prime": "p_total", "sigma_v": "sigma_v_total"}


@dataclass(frozen=True)
class Panel:
    """One panel: the columns on its axes, its title, whether x is drawn on a log scale (of
    its magnitude, with ``magnitude``) and whether y grows downwards (settlement)."""

    x: str
    y: str
    title: str
    log_x: bool = False
    magnitude: bool = False
    down: bool = False


def label(column: str, unit: str = STRESS_UNIT) -> str:
    """The axis label of a column, with the stress unit."""
    return _LABELS.get(column, column).format(unit=unit)


def panels_for(result: ElementTestResult) -> list[Panel]:
    """The panels that suit a result, chosen by ``result.test`` (None: a path given to
    :func:`run`)."""
    return _panels(result.test, set(result.columns()), result.drained is not False)


def _panels(test: str | None, cols: set[str], drained: bool = True) -> list[Panel]:
    """The panels of a kind of test, given the columns of its results and whether any of them
    is drained (undrained results alone get no volume change and no compression panel, which
    would be flat lines, but the excess pore pressure)."""
    cyclic = "cycle" in cols
    undrained = "delta_u" in cols
    compression = "e" if "e" in cols else "eps_v"
    modulus = "G_ratio" in cols
    if test == "triaxial":
        panels = [Panel("p_prime", "q", "Stress path"), Panel("eps_a", "q", "Deviator stress")]
        if drained:
            panels.append(Panel("eps_a", "eps_v", "Volume change (compression +)"))
        if undrained:
            panels.append(Panel("eps_a", "delta_u", "Excess pore pressure"))
        if drained:
            panels.append(Panel("p_prime", compression, "Compression", log_x=True,
                                down=compression != "e"))
        if modulus:
            panels.append(Panel("eps_s", "G_ratio", "Stiffness", log_x=True, magnitude=True))
    elif test == "oedometer":
        panels = [Panel("sigma_v", "eps_a", "Compression curve", down=True),
                  Panel("sigma_v", "e" if "e" in cols else "eps_a", "Compression, log scale",
                        log_x=True, down="e" not in cols)]
    elif test == "isotropic":
        panels = [Panel("p_prime", compression, "Isotropic compression", log_x=True,
                        down=compression != "e")]
    elif test == "simple shear":
        panels = [Panel("gamma", "tau", "Shear stress" if not cyclic else "Loops"),
                  Panel("sigma_v", "tau", "Stress path")]
        if drained:
            panels.append(Panel("gamma", "eps_v", "Volume change (compression +)"))
        if undrained:
            panels.append(Panel("gamma", "delta_u", "Excess pore pressure"))
        if modulus:
            panels.append(Panel("gamma", "G_ratio", "Stiffness", log_x=True, magnitude=True))
    else:
        panels = [Panel("p_prime", "q", "Stress path"),
                  Panel("eps_q", "q", "Deviator stress"),
                  Panel("eps_a", "eps_v", "Volume change (compression +)"),
                  Panel("eps_a", "q", "Deviator against axial strain")]
    if cyclic and "u_ratio" in cols:
        panels.append(Panel("cycle", "u_ratio", "Pore pressure ratio"))
    return panels


def _scaled(column: str, values: Any) -> np.ndarray:
    values = np.asarray(values, dtype=float)
    return 100.0 * values if column in _STRAINS else values


def _readable_log_ticks(ax, values: np.ndarray, start: float | None = None) -> None:
    """A log axis with a few plainly written ticks, one of them the start value (the start
    stress, where the test began): over less than a decade the default marks every minor
    tick with a label of its own, and they overlap."""
    from matplotlib import ticker

    positive = values[np.isfinite(values) & (values > 0)]
    if positive.size == 0:
        return
    ax.set_xscale("log")
    low, high = float(positive.min()), float(positive.max())
    if high / low < 10.0:
        nice = ticker.MaxNLocator(nbins=4, steps=[1, 2, 2.5, 5, 10]).tick_values(low, high)
    else:
        nice = ticker.LogLocator(subs=(1.0, 2.0, 5.0)).tick_values(low, high)
    ticks = [float(t) for t in nice if t > 0]
    if start is not None and np.isfinite(start) and start > 0:
        # A nice tick close to the start would print over it.
        room = 0.12 * max(np.log10(high / low), 0.1)
        ticks = [t for t in ticks if abs(np.log10(t / start)) > room] + [float(start)]
    ax.xaxis.set_major_locator(ticker.FixedLocator(sorted(ticks)))
    ax.xaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: f"{v:.4g}"))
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
    # The panels of the results' kind when all are of one kind, for the columns they have.
    same = all(r.test == results[0].test for r in results)
    columns_of = set().union(*(r.columns() for r in results))
    panels = (_panels(results[0].test, columns_of, any(r.drained is not False for r in results))
              if same else _panels(None, set()))
    rows, columns = (1, len(panels)) if len(panels) <= 3 else (2, (len(panels) + 1) // 2)
    fig = Figure(figsize=(4.6 * columns, 4.0 * rows), layout="constrained")
    FigureCanvasAgg(fig)
    axes = list(fig.subplots(rows, columns, squeeze=False).flat)
    for ax in axes[len(panels):]:  # a grid place left over
        fig.delaxes(ax)
    for ax, panel in zip(axes, panels):
        shown_x = []
        starts = []
        total_named = False
        for result, name, data in zip(results, labels, measured):
            cols = result.columns()
            if panel.x in cols and panel.y in cols:
                x, y = _drawn(panel, cols[panel.x], cols[panel.y])
                ax.plot(x, y, label=name)
                shown_x.append(x)
                starts.append(_scaled(panel.x, cols[panel.x])[0])
                total = _TOTAL.get(panel.x)
                if total in cols and not panel.log_x:
                    x, y = _drawn(panel, cols[total], cols[panel.y])
                    ax.plot(x, y, ":", color=ax.get_lines()[-1].get_color(),
                            label="_" if total_named else "total stress path")
                    shown_x.append(x)
                    total_named = True
            if data is not None and panel.x in data and panel.y in data:
                x, y = _drawn(panel, data[panel.x], data[panel.y])
                ax.plot(x, y, "o", markersize=4, fillstyle="none",
                        label=f"{getattr(data, 'name', None) or 'measured'}")
                shown_x.append(x)
        if panel.x == "p_prime" and panel.y == "q" and not panel.log_x:
            _strength_lines(ax, results, shown_x)
        if panel.x == "sigma_v" and panel.log_x:
            _index_lines(ax, results)
        ax.set(xlabel=label(panel.x, unit), ylabel=label(panel.y, unit), title=panel.title)
        if panel.log_x and shown_x:
            _readable_log_ticks(ax, np.concatenate(shown_x),
                                None if panel.magnitude or not starts else starts[0])
        if panel.down:
            ax.invert_yaxis()
        ax.grid(True, alpha=0.3)
    _legend(fig, axes[:len(panels)])
    if title:
        fig.suptitle(title)
    return fig


# Legend entries longer than this go below the panels, where they do not hide the curves.
_LONG_LABEL = 40


def _legend(fig, axes) -> None:
    """One legend for the figure: every named line of every panel once, in the first panel,
    or below the panels when an entry is long."""
    entries: dict[str, Any] = {}
    for ax in axes:
        for handle, text in zip(*ax.get_legend_handles_labels()):
            entries.setdefault(text, handle)
    if not entries:
        return
    if max(len(text) for text in entries) > _LONG_LABEL:
        fig.legend(list(entries.values()), list(entries), loc="outside lower center",
                   ncols=min(2, len(entries)), fontsize="small")
    else:
        axes[0].legend(list(entries.values()), list(entries), fontsize="small")


def _drawn(panel: Panel, x: Any, y: Any) -> tuple[np.ndarray, np.ndarray]:
    """The points of a panel: strains in percent; on a log axis only x > 0 (of |x| with
    ``magnitude``)."""
    x, y = _scaled(panel.x, x), _scaled(panel.y, y)
    if panel.magnitude:
        x = np.abs(x)
    if panel.log_x:
        keep = x > 0
        x, y = x[keep], y[keep]
    return x, y


def _equation(line: Any) -> str:
    text = f"q = {line.slope:.3g} p'"
    if line.intercept:
        text += f" {'+' if line.intercept > 0 else '−'} {abs(line.intercept):.3g}"
    return text.replace("-", "−")


def _strength_lines(ax, results: Sequence[ElementTestResult], shown_x: list[np.ndarray]) -> None:
    """The lines the results' models declare, each once, labelled with its equation: the
    compression lines, and the extension lines where a result reaches q < 0, over the p'
    range drawn."""
    drawn_q = [r.q for r in results if len(r)]
    if not drawn_q or not shown_x:
        return
    q = np.concatenate(drawn_q)
    sides = {"compression": True, "extension": float(np.nanmin(q)) < 0.0}
    p = np.concatenate(shown_x)
    p_range = np.array([min(0.0, float(np.nanmin(p))), float(np.nanmax(p)) * 1.05])
    seen = set()
    for result in results:
        for line in result.strength_lines:
            key = (line.label, line.slope, line.intercept, line.side)
            if key in seen or not sides[line.side]:
                continue
            seen.add(key)
            ax.plot(p_range, line.q(p_range), "--" if line.side == "compression" else "-.",
                    color="0.35", linewidth=0.9, label=f"{line.label}: {_equation(line)}")


def _index_lines(ax, results: Sequence[ElementTestResult]) -> None:
    """The secants an oedometer's compression and swelling indices are read over, named with
    their values and σ'v ranges."""
    for result in results:
        indices = result.compression_indices()
        if indices is None:
            continue
        column = result.void_ratio if not indices.strain_based else 100.0 * result.eps_a
        sigma = result.stress[:, 0]
        names = ("CR", "SR") if indices.strain_based else ("Cc", "Cs")
        for name, value, span, style in ((names[0], indices.Cc, indices.Cc_rows, "--"),
                                         (names[1], indices.Cs, indices.Cs_rows, ":")):
            if value is None or span is None:
                continue
            ends = sigma[list(span)]
            ax.plot(ends, column[list(span)], style, color="0.2", linewidth=1.2,
                    label=f"{name} = {value:.3g} (σ'v {ends.min():.4g}–{ends.max():.4g})")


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
