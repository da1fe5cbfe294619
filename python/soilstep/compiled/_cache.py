"""Where compiled code is kept between runs, and what happens when it cannot be.

numba keeps a compiled function next to its source file (``__pycache__``) or, where that
folder is not writable, in its own folder in the user's cache; soilstep keeps the generated
wrapper modules and their compiled code in :func:`cache_directory`. Where no folder is
writable (a read-only home and site-packages), functions are compiled anew in each process.
A cache file that cannot be read (a run stopped while writing it, a full disk) stops the
compilation with :class:`CacheError`, which names the folders to clear.
"""

from __future__ import annotations

import os
import sys
import tempfile
import types as pytypes
from collections.abc import Iterable
from typing import Any, Callable

import numba

__all__ = ["CacheError", "cache_directory", "njit", "cfunc", "cache_folder", "damaged_cache",
           "load_module"]


class CacheError(RuntimeError):
    """numba's cache of compiled code cannot be read; the message names the folders to clear."""


def cache_directory() -> str:
    """Where the generated wrapper modules and their numba cache go: ``SOILSTEP_CACHE_DIR``,
    else ``$XDG_CACHE_HOME/soilstep`` (``~/.cache/soilstep``)."""
    path = os.environ.get("SOILSTEP_CACHE_DIR")
    if not path:
        base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"),
                                                                 ".cache")
        path = os.path.join(base, "soilstep")
    return os.path.join(path, "compiled")


def _no_cache_folder(error: RuntimeError) -> bool:
    # numba's "cannot cache function 'name': no locator available for file '...'".
    return "cannot cache" in str(error)


def njit(function: Callable, **options: Any) -> Callable:
    """``numba.njit(cache=True)``, or without the cache where numba finds no writable folder
    for it."""
    try:
        return numba.njit(cache=True, **options)(function)
    except RuntimeError as error:
        if not _no_cache_folder(error):
            raise
    return numba.njit(**options)(function)


def cfunc(signature: Any, function: Callable, cache: bool) -> Any:
    """``numba.cfunc(signature, cache=cache)``, without the cache where numba finds no writable
    folder for it."""
    if cache:
        try:
            return numba.cfunc(signature, cache=True)(function)
        except RuntimeError as error:
            if not _no_cache_folder(error):
                raise
    return numba.cfunc(signature)(function)


def cache_folder(dispatcher: Any) -> str | None:
    """The folder numba keeps a dispatcher's compiled code in; None when it keeps none."""
    stats = getattr(dispatcher, "stats", None)
    return getattr(stats, "cache_path", None)


def damaged_cache(error: Exception, what: str, folders: Iterable[str | None]) -> CacheError:
    """The error for a cache file that cannot be read while compiling ``what``."""
    kept = list(dict.fromkeys(f for f in folders if f))
    which = (f"the folder {kept[0]}, which holds" if len(kept) == 1 else
             f"the folders {', '.join(kept[:-1])} and {kept[-1]}, which hold")
    return CacheError(
        f"numba's cache of compiled code cannot be read while compiling {what} "
        f"({type(error).__name__}: {error}): a cache file is damaged, perhaps by a run stopped "
        f"while writing it. Delete {which} cached code only, and run again.")


def load_module(name: str, source: str, cached: bool) -> pytypes.ModuleType:
    """A generated module of the given source; written into the cache directory when
    ``cached``, so that numba's cache can keep the functions it defines."""
    module = pytypes.ModuleType(name)
    filename = f"<soilstep.compiled {name}>"
    if cached:
        filename = os.path.join(cache_directory(), f"{name}.py")
        _write_once(filename, source)
        module.__file__ = filename
    # Compiled from the text in hand rather than imported, so that a damaged file or byte
    # code in the cache directory is never run.
    exec(compile(source, filename, "exec"), module.__dict__)
    if cached:
        # numba's cache finds a function's globals again by importing its module by name.
        sys.modules[name] = module
    return module


def _write_once(path: str, source: str) -> None:
    try:
        with open(path, encoding="utf-8") as file:
            if file.read() == source:
                return
    except (OSError, UnicodeDecodeError):
        pass
    # Written atomically, and written again when damaged: numba's cache of the functions in
    # it is keyed by the file, so the text must be exactly the generated one.
    os.makedirs(os.path.dirname(path), exist_ok=True)
    handle, temporary = tempfile.mkstemp(dir=os.path.dirname(path), suffix=".tmp")
    with os.fdopen(handle, "w", encoding="utf-8") as file:
        file.write(source)
    os.replace(temporary, path)
