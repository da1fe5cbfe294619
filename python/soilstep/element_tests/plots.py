"""Figures of element-test results (needs matplotlib: ``pip install 'soilstep[plot]'``)."""

from __future__ import annotations

import os
from collections.abc import Sequence

import numpy as np

from .results import ElementTestResult

__all__ = ["plot_results"]


def plot_results(results: Sequence[ElementTestResult], path: str | os.PathLike[str],
                 labels: Sequence[str] | None = None,
                 title: str | None = None) -> str | os.PathLike[str]:
    """Draw one or more results on the usual four panels and save the figure to ``path``."""
    try:
        from matplotlib.figure import Figure
        from matplotlib.backends.backend_agg import FigureCanvasAgg
    except ImportError as error:
        raise ImportError(
            "plotting needs matplotlib; install it with: pip install 'soilstep[plot]'") from error
    labels = labels or [r.name for r in results]
    fig = Figure(figsize=(10, 8), layout="constrained")
    FigureCanvasAgg(fig)
    ax = fig.subplots(2, 2)
    for result, label in zip(results, labels):
        ax[0, 0].plot(result.p_prime, result.q, label=label)
        ax[0, 1].plot(100 * result.eps_a, result.q, label=label)
        ax[1, 0].plot(100 * result.eps_a, 100 * result.eps_v, label=label)
        positive = result.p_prime > 0
        void_ratio = result.void_ratio  # None exactly when e0 is None
        if void_ratio is not None:
            ax[1, 1].plot(result.p_prime[positive], void_ratio[positive], label=label)
        else:
            ax[1, 1].plot(result.p_prime[positive], np.exp(-result.eps_v[positive]), label=label)
    ax[0, 0].set(xlabel="p' (kPa)", ylabel="q (kPa)", title="Stress path")
    ax[0, 1].set(xlabel="axial strain (%)", ylabel="q (kPa)", title="Deviator stress")
    ax[1, 0].set(xlabel="axial strain (%)", ylabel="volumetric strain (%)",
                 title="Volume change (compression +)")
    have_e = all(r.e0 is not None for r in results)
    ax[1, 1].set(xlabel="p' (kPa, log scale)", ylabel="void ratio e" if have_e else "v / v0",
                 title="Compression")
    if any((r.p_prime > 0).any() for r in results):
        ax[1, 1].set_xscale("log")
    for a in ax.flat:
        a.grid(True, alpha=0.3)
    if len(results) > 1 or labels[0]:
        ax[0, 0].legend()
    if title:
        fig.suptitle(title)
    fig.savefig(path, dpi=100)
    return path

