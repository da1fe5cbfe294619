"""Output of the command line: output paths checked before a run, files written atomically
after it, folders of several files that replace earlier results only when complete, and the
progress bar."""

from __future__ import annotations

import os
import shutil
import signal
import sys
import threading
import time
import uuid
from contextlib import contextmanager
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
    temporary = os.path.join(folder, _temporary_name(os.path.basename(path)))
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


def _temporary_name(name: str) -> str:
    stem, extension = os.path.splitext(name)
    # The extension stays last: matplotlib chooses the format by it.
    return f".{stem}.{uuid.uuid4().hex[:8]}.tmp{extension}"


def write_outputs(result: Any, args: Any, out: TextIO) -> None:
    """The result's table and figure to the paths of --csv and --plot."""
    if args.csv:
        write_atomically(args.csv, result.to_csv)
        print(f"table: {args.csv}", file=out)
    if args.plot:
        write_atomically(args.plot, result.plot)
        print(f"figure: {args.plot}", file=out)


# ---------------------------------------------------------------------------------------------
# A folder of several files


@contextmanager
def _deferred_interrupt():
    """Hold Ctrl-C back until the block is done (in the main thread; elsewhere there is
    none to hold), so that a few renames are made all or not at all."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught: list[int] = []
    previous = signal.signal(signal.SIGINT, lambda number, frame: caught.append(number))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if caught:
        raise KeyboardInterrupt


class RunFolder:
    """The output folder of a run that writes several files, made and checked before the run.

    The files are written into a hidden folder inside it and moved into place together by
    :meth:`commit` only when all of them are there, so that an earlier run's results stay
    whole until the new ones are complete; other files in the folder are left as they are.
    :meth:`set_aside` instead renames the files of an interrupted run to the subfolder
    ``interrupted``, where they cannot be taken for finished results. Used as a context
    manager, the hidden folder goes away on any other way out, and so does the output folder
    when the run made it and left it empty.

    ``names`` are the files the run may write: each is tried in the hidden folder now, so a
    name the file system refuses (too long, say) is reported before the run, not after the
    first files are written. ``label`` names the setting in messages (``--out``).
    """

    INTERRUPTED = "interrupted"

    def __init__(self, folder: str, names: Sequence[str], label: str) -> None:
        self.folder = os.path.abspath(folder)
        self.names = list(names)
        self.written: list[str] = []
        where = f"{label} {folder}"
        self._made: list[str] = []
        ancestor = self.folder
        while not os.path.isdir(ancestor):
            if os.path.lexists(ancestor):
                what = "it" if ancestor == self.folder else ancestor
                raise UserError(f"{where}: {what} is a file, not a folder")
            self._made.append(ancestor)
            parent = os.path.dirname(ancestor)
            if parent == ancestor:
                break
            ancestor = parent
        in_the_way = [name for name in self.names if os.path.isdir(self.path_of(name))]
        if os.path.lexists(self.path_of(self.INTERRUPTED)) and not os.path.isdir(
                self.path_of(self.INTERRUPTED)):
            in_the_way.append(self.INTERRUPTED)
        if in_the_way:
            raise UserError(f"{where}: {self.path_of(in_the_way[0])} is in the way of the "
                            f"{'folder' if in_the_way[0] == self.INTERRUPTED else 'file'} of "
                            "that name; move it elsewhere")
        self.staging = os.path.join(self.folder, f".soilstep-{uuid.uuid4().hex[:8]}.partial")
        try:
            os.makedirs(self.staging)
        except OSError as error:
            self._remove_made()
            raise UserError(f"{where}: cannot write there: {error.strerror or error}") from None
        for name in self.names:
            # The longer of the two names a file has while written.
            for probe in (name, _temporary_name(name)):
                try:
                    with open(os.path.join(self.staging, probe), "x"):
                        pass
                    os.remove(os.path.join(self.staging, probe))
                except OSError as error:
                    self.discard()
                    raise UserError(f"{where}: cannot write {name} there: "
                                    f"{error.strerror or error}") from None

    def path_of(self, name: str) -> str:
        """Where the file ``name`` ends up."""
        return os.path.join(self.folder, name)

    def __enter__(self) -> RunFolder:
        return self

    def __exit__(self, *exc: object) -> None:
        self.discard()

    def write(self, name: str, write: Callable[[str], Any]) -> None:
        """``write(path)`` on the file ``name`` of the new results (atomically, so that an
        interrupted write leaves no partial file)."""
        write_atomically(os.path.join(self.staging, name), write)
        self.written.append(name)

    def commit(self) -> str:
        """Move the new files into the folder, replacing those of the same names; returns
        the folder."""
        with _deferred_interrupt():
            for name in self.written:
                try:
                    os.replace(os.path.join(self.staging, name), self.path_of(name))
                except OSError as error:
                    raise OutputError(f"cannot move {name} into {self.folder}: "
                                      f"{error.strerror or error}") from None
            self.discard()
        return self.folder

    def set_aside(self) -> str:
        """Rename the new files' folder to ``interrupted`` (replacing an earlier interrupted
        run's); returns its path."""
        target = self.path_of(self.INTERRUPTED)
        with _deferred_interrupt():
            old = None
            if os.path.isdir(target):
                old = os.path.join(self.folder, f".soilstep-{uuid.uuid4().hex[:8]}.old")
                os.rename(target, old)
            try:
                os.rename(self.staging, target)
            except OSError as error:
                if old is not None:
                    os.rename(old, target)
                raise OutputError(f"cannot rename {self.staging} to {target}: "
                                  f"{error.strerror or error}") from None
            if old is not None:
                shutil.rmtree(old, ignore_errors=True)
        return target

    def discard(self) -> None:
        """Remove the new files and the folders made for them."""
        if os.path.isdir(self.staging):
            shutil.rmtree(self.staging, ignore_errors=True)
        self._remove_made()

    def _remove_made(self) -> None:
        for made in self._made:  # deepest first
            try:
                os.rmdir(made)
            except OSError:
                break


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
