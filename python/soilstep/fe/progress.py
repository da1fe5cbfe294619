"""A progress bar for long analyses: the phase, the load factor or time reached, the Newton
iterations of the last step and the steps cut back, failed attempts included."""

from __future__ import annotations

import sys
from typing import Optional

__all__ = ["StepProgress"]


def _interactive() -> bool:
    """A terminal or a notebook, where a bar is read; not a log file or a CI job."""
    if hasattr(sys.stderr, "isatty") and sys.stderr.isatty():
        return True
    return "ipykernel" in sys.modules


class StepProgress:
    """The bar of one :func:`~soilstep.fe.advance` or :func:`~soilstep.fe.consolidate`: it
    runs over the steps asked for, in fractions of a step where a step is cut back.

    ``progress``: True for a bar, False for none, None (the default) for a bar where someone
    watches (a terminal or a notebook).
    """

    def __init__(self, progress: Optional[bool], total: int, label: str) -> None:
        if progress is not None and not isinstance(progress, bool):
            raise TypeError(f"progress must be True, False or None, got {progress!r}")
        self.bar = None
        self.failed = 0
        show = _interactive() if progress is None else progress
        if show and total:
            from tqdm.auto import tqdm

            self.bar = tqdm(total=total, desc=label, unit="step", dynamic_ncols=True,
                            bar_format="{l_bar}{bar}| {n:.2f}/{total} steps "
                                       "[{elapsed}<{remaining}{postfix}]")

    def update(self, done: float, where: str, iterations: int, converged: bool) -> None:
        """``done`` steps of the total are finished (a fraction while one is cut back)."""
        if not converged:
            self.failed += 1
        if self.bar is None:
            return
        self.bar.set_postfix_str(f"{where}, {iterations} iterations, "
                                 f"{self.failed} cut back", refresh=False)
        self.bar.update(done - self.bar.n)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
