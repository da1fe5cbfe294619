"""Output of the command line: output paths checked before a run, files written atomically
after it, and the progress bar."""

from __future__ import annotations

import os
import sys
import time
import uuid
from collections.abc import Callable, Sequence
from typing import Any, TextIO

from .modelargs import UserError


class OutputError(Exception):
    """A file could not be written after the run; the message names the path."""


# ---------------------------------------------------------------------------------------------
# Checks before the run


def _existing_ancestor(folder: str) -> str:
    while not os.path.exists(folder):
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    return folder


def check_folder(folder: str, option: str, given: str | None = None) -> None:
    """A folder that exists and is writable, or that can be made in one that is; ``given``
    is the path the user gave, for the message."""
    given = given or folder
    folder = os.path.abspath(folder)
    ancestor = _existing_ancestor(folder)
    if not os.path.isdir(ancestor):
        raise UserError(f"{option} {given}: {ancestor} is not a folder")
    if not os.access(ancestor, os.W_OK | os.X_OK):
        raise UserError(f"{option} {given}: cannot write in {ancestor}")


def check_file(path: str, option: str, extensions: Sequence[str]) -> None:
    """A file name with one of the extensions, in a folder that check_folder accepts."""
    extension = os.path.splitext(path)[1].lower()
    if extension not in extensions:
        raise UserError(f"{option} {path}: expected a file name ending in "
                        f"{', '.join(extensions)}")
    if os.path.isdir(path):
        raise UserError(f"{option} {path}: is a folder")
    check_folder(os.path.dirname(os.path.abspath(path)), option, path)


def figure_extensions() -> list[str]:
    """File extensions matplotlib can save to; UserError when it is not installed."""
    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        raise UserError("--plot needs matplotlib; install it with: "
                        "pip install 'soilstep[plot]'") from None
    return sorted("." + kind for kind in FigureCanvasBase.get_supported_filetypes())


def check_outputs(args: Any) -> None:
    """Check ``args.csv`` and ``args.plot`` (where given) before a run."""
    if getattr(args, "csv", None):
        check_file(args.csv, "--csv", [".csv"])
    if getattr(args, "plot", None):
        check_file(args.plot, "--plot", figure_extensions())


# ---------------------------------------------------------------------------------------------
# Writing


def write_atomically(path: str, write: Callable[[str], Any]) -> str:
    """Call ``write(temporary)`` on a temporary file beside ``path`` and rename it to ``path``,
    so that a failed or interrupted write leaves no partial file (nor a folder made for it).
    OutputError naming the path when the file cannot be written."""
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    made = []
    stem, extension = os.path.splitext(os.path.basename(path))
    # The extension stays last: matplotlib chooses the format by it.
    temporary = os.path.join(folder, f".{stem}.{uuid.uuid4().hex[:8]}.tmp{extension}")
    try:
        ancestor = folder
        while not os.path.isdir(ancestor):
            made.append(ancestor)
            ancestor = os.path.dirname(ancestor)
        os.makedirs(folder, exist_ok=True)
        write(temporary)
        os.replace(temporary, path)
    except BaseException as error:
        if os.path.exists(temporary):
            os.remove(temporary)
        for made_folder in made:  # deepest first
            try:
                os.rmdir(made_folder)
            except OSError:
                break
        if isinstance(error, OSError):
            raise OutputError(f"cannot write {path}: {error.strerror or error}") from None
        raise
    return path


def write_outputs(result: Any, args: Any, out: TextIO) -> None:
    """The result's table and figure to the paths of --csv and --plot."""
    if args.csv:
        write_atomically(args.csv, result.to_csv)
        print(f"table: {args.csv}", file=out)
    if args.plot:
        write_atomically(args.plot, result.plot)
        print(f"figure: {args.plot}", file=out)


# ---------------------------------------------------------------------------------------------
# Progress


class ProgressBar:
    """A progress bar with the rate and the time left on standard error: drawn only on a
    terminal, and only once a run has taken more than ``delay`` seconds. Called as
    ``bar(done, total)``, the driver's progress callback."""

    def __init__(self, label: str, stream: TextIO | None = None, delay: float = 0.5) -> None:
        self.label = label
        self.stream = stream or sys.stderr
        self.delay = delay
        self.started = time.monotonic()
        self.bar: Any = None

    def __call__(self, done: int, total: int) -> None:
        if self.bar is None:
            # Made at the first report, when the total is known; the delay counts from the start.
            from tqdm import tqdm

            waited = time.monotonic() - self.started
            self.bar = tqdm(total=total, desc=self.label, unit="inc", file=self.stream,
                            disable=None, delay=max(0.0, self.delay - waited), leave=False,
                            dynamic_ncols=True)
        elif self.bar.total != total:
            self.bar.total = total
        self.bar.update(done - self.bar.n)
        if done >= total:
            self.bar.refresh()  # the last figures, whatever the refresh interval

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def run_with_progress(label: str, function: Callable[..., Any], *args: Any,
                      **kwargs: Any) -> Any:
    """``function(*args, progress=bar, **kwargs)`` with a ProgressBar."""
    bar = ProgressBar(label)
    try:
        return function(*args, progress=bar, **kwargs)
    finally:
        bar.close()
