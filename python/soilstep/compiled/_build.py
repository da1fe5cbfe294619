"""Compiling a model's Python functions with numba into the native entry points the engine
calls through function pointers.

Each operation gets a small ``numba.cfunc`` wrapper of a fixed C signature: it views the
engine's buffers as NumPy arrays, calls the user's function (compiled with ``numba.njit``),
checks the shape of what it returned and copies it out. A raised exception becomes a status
code: compiled code cannot carry the exception, so the model runs the Python function again
for it (``CompiledModel._explain``).

The wrappers live in a small generated module per set of functions, written once into the
cache directory, so that numba's cache keeps them between runs. Its name holds a hash of the
functions' names, code and source-file stamps: editing a function's file compiles anew. As
with numba's own cache, a change in a function that the model's functions call from another
file is not seen; clear the cache directory then. Where nothing can be cached (see
``_cache``), everything is compiled in memory.

The user's functions are compiled with bounds checks on their array reads, so that an index
past the end of the parameters or state variables raises IndexError instead of reading
another object's memory; the checks cost a few per cent of a solve.
"""

from __future__ import annotations

import hashlib
import inspect
import os
import re
import sys
import tempfile
import threading
import types as pytypes
from dataclasses import dataclass, field
from typing import Callable, Optional

import numba
from numba import types
from numba.core import errors
from numba.extending import overload

from .. import __version__
from . import helpers
from ._cache import cache_directory, cache_folder, cfunc, damaged_cache, load_module, njit

__all__ = ["CompilationError", "Operations", "compile_operations", "cache_directory"]

# Raise when the wrapper text, the C signatures or the compilation of the user's functions
# change, so old cached wrappers (which hold the functions' code too) are not used.
_TEMPLATE_VERSION = "5"

_F64P = types.CPointer(types.float64)
_I64P = types.CPointer(types.int64)
_N = types.int64
SIGNATURES = {
    "D_e": types.int32(_F64P, _F64P, _F64P, _N, _F64P, _N, _F64P, _I64P),
    "f": types.int32(_F64P, _F64P, _N, _F64P, _N, _F64P),
    "derivatives": types.int32(_F64P, _F64P, _N, _F64P, _N, _F64P, _F64P, _F64P, _F64P, _N,
                               _I64P),
    "elastic_increment": types.int32(_F64P, _F64P, _N, _F64P, _F64P, _N, _F64P, _N, _I64P),
    "jacobian": types.int32(_F64P, _F64P, _N, _F64P, _N, _F64P, _N, _N, _I64P),
    "D_e_jacobian": types.int32(_F64P, _F64P, _F64P, _N, _F64P, _N, _F64P, _I64P),
    "strain_increment": types.int32(_F64P, _F64P, _N, _F64P, _F64P, _N, _F64P, _N, _I64P),
    "loading_start": types.int32(_F64P, _F64P, _N, _F64P, _N, _F64P, _N, _I64P),
}

# The Python name of each operation, the argument types numba sees, and the result asked for.
_MATRIX = types.Array(types.float64, 2, "C")
_VECTOR = types.Array(types.float64, 1, "C")
OPERATIONS = {
    "D_e": ("compute_D_e", (_MATRIX, _MATRIX, _VECTOR, _VECTOR),
            "a 6x6 array or a tuple of 6 rows of 6 floats"),
    "f": ("compute_f", (_MATRIX, _VECTOR, _VECTOR), "a float"),
    "derivatives": ("compute_derivatives", (_MATRIX, _VECTOR, _VECTOR),
                    "a tuple (df_dsigma_prime, dg_dsigma_prime, H_s, B_s) of two 3x3 arrays "
                    "(or tuples of 3 rows of 3 floats) "
                    "and two 1-D arrays or tuples of numbers"),
    "elastic_increment": ("compute_elastic_state_variable_increment",
                          (_MATRIX, _VECTOR, _VECTOR, _VECTOR),
                          "a 1-D array or a tuple of numbers"),
    "jacobian": ("compute_derivatives_jacobian", (_MATRIX, _VECTOR, _VECTOR),
                 "a 2-D array of shape (13 + n, 6 + n), n the number of state variables"),
    "D_e_jacobian": ("compute_D_e_jacobian", (_MATRIX, _MATRIX, _VECTOR, _VECTOR),
                     "a 2-D array of shape (36, 12)"),
    "strain_increment": ("compute_strain_state_variable_increment",
                         (_MATRIX, _VECTOR, _VECTOR, _VECTOR),
                         "a 1-D array or a tuple of numbers"),
    "loading_start": ("compute_loading_start_state", (_MATRIX, _VECTOR, _VECTOR),
                      "a 1-D array or a tuple of numbers"),
}


class CompilationError(TypeError):
    """numba cannot compile one of a model's functions; the message names it and says why."""


# --- what the wrappers use to check and copy results (typed when numba compiles them) ------

def store_matrix(result, out, rows, cols, info):  # pragma: no cover - compiled only
    raise NotImplementedError


def _tuple_rows(t: types.Type) -> bool:
    """A tuple of rows, each a tuple of numbers of one type: a matrix held in registers."""
    return (isinstance(t, types.UniTuple) and isinstance(t.dtype, types.UniTuple)
            and isinstance(t.dtype.dtype, types.Number))


_row_stores: dict[tuple[int, int], Callable] = {}


def _rows_store(rows: int, cols: int) -> Callable:
    """store_matrix for a tuple of ``rows`` rows of ``cols`` entries, written out entry by
    entry: constant indices take each entry straight from its register, where a loop's would
    pick it out of the tuple anew at every step."""
    if (rows, cols) not in _row_stores:
        lines = ["def impl(result, out, rows, cols, info):",
                 f"    if rows != {rows} or cols != {cols}:",
                 f"        info[1] = {rows}",
                 f"        info[2] = {cols}",
                 "        return 2"]
        for i in range(rows):
            lines.append(f"    row = result[{i}]")
            lines += [f"    out[{i + j * rows}] = row[{j}]" for j in range(cols)]
        lines.append("    return 0")
        namespace: dict = {}
        exec("\n".join(lines), namespace)
        _row_stores[(rows, cols)] = namespace["impl"]
    return _row_stores[(rows, cols)]


@overload(store_matrix)
def _store_matrix(result, out, rows, cols, info):
    # Column by column, Eigen's own order: the engine reads the matrix where it lies.
    if _tuple_rows(result):
        return _rows_store(result.count, result.dtype.count)
    if not (isinstance(result, types.Array) and result.ndim == 2):
        raise errors.TypingError(f"the result is {result}; a two-dimensional array or a tuple "
                                 "of rows, each a tuple of floats, is expected")

    def impl(result, out, rows, cols, info):
        if result.shape[0] != rows or result.shape[1] != cols:
            info[1] = result.shape[0]
            info[2] = result.shape[1]
            return 2
        for j in range(cols):
            for i in range(rows):
                out[i + j * rows] = result[i, j]
        return 0
    return impl


def store_vector(result, out, capacity):  # pragma: no cover - compiled only
    raise NotImplementedError


@overload(store_vector)
def _store_vector(result, out, capacity):
    if isinstance(result, types.Array) and result.ndim == 1 or (
            isinstance(result, (types.List, types.UniTuple))
            and isinstance(result.dtype, types.Number)):
        def impl(result, out, capacity):
            n = len(result)
            for i in range(min(n, capacity)):
                out[i] = result[i]
            return n
        return impl
    if isinstance(result, types.Tuple) and len(result) == 0:
        return lambda result, out, capacity: 0
    raise errors.TypingError(f"{result} is not a one-dimensional array of numbers")


def as_float(result):  # pragma: no cover - compiled only
    raise NotImplementedError


@overload(as_float)
def _as_float(result):
    if isinstance(result, (types.Float, types.Integer, types.Boolean)):
        return lambda result: float(result)
    raise errors.TypingError(f"the result is {result}; a float is expected")


def unpack_derivatives(result):  # pragma: no cover - compiled only
    raise NotImplementedError


@overload(unpack_derivatives)
def _unpack_derivatives(result):
    if not (isinstance(result, types.BaseTuple) and len(result) == 4):
        raise errors.TypingError(
            f"the result is {result}; a tuple (df_dsigma_prime, dg_dsigma_prime, H_s, B_s) is "
            "expected")
    return lambda result: result


# --- the wrapper text: one function per operation, made a cfunc by compile_operations ------

_HEADER = '''\
# Generated by soilstep.compiled: native entry points of one model's functions.
from numba import carray
from soilstep.compiled._build import (as_float, store_matrix, store_vector,
                                      unpack_derivatives, registered)

_user = registered({key!r})
'''

_WRAPPERS = {
    "D_e": '''
_D_e = _user["D_e"]


def D_e(sigma, strain, state, n, params, m, out, info):
    try:
        result = _D_e(carray(sigma, (3, 3)), carray(strain, (3, 3)), carray(state, (n,)),
                      carray(params, (m,)))
    except Exception:
        return 1
    return store_matrix(result, carray(out, (36,)), 6, 6, carray(info, (4,)))
''',
    "f": '''
_f = _user["f"]


def f(sigma, state, n, params, m, out):
    try:
        out[0] = as_float(_f(carray(sigma, (3, 3)), carray(state, (n,)), carray(params, (m,))))
    except Exception:
        return 1
    return 0
''',
    "derivatives": '''
_derivatives = _user["derivatives"]


def derivatives(sigma, state, n, params, m, df, dg, H_s, B_s, capacity, info):
    try:
        result = unpack_derivatives(
            _derivatives(carray(sigma, (3, 3)), carray(state, (n,)), carray(params, (m,))))
    except Exception:
        return 1
    flags = carray(info, (4,))
    if store_matrix(result[0], carray(df, (9,)), 3, 3, flags) != 0:
        flags[0] = 0
        return 2
    if store_matrix(result[1], carray(dg, (9,)), 3, 3, flags) != 0:
        flags[0] = 1
        return 2
    flags[0] = store_vector(result[2], carray(H_s, (capacity,)), capacity)
    flags[1] = store_vector(result[3], carray(B_s, (capacity,)), capacity)
    return 0
''',
    "elastic_increment": '''
_elastic_increment = _user["elastic_increment"]


def elastic_increment(sigma, state, n, strain, params, m, out, capacity, info):
    try:
        result = _elastic_increment(carray(sigma, (3, 3)), carray(state, (n,)),
                                    carray(strain, (6,)), carray(params, (m,)))
    except Exception:
        return 1
    carray(info, (4,))[0] = store_vector(result, carray(out, (capacity,)), capacity)
    return 0
''',
    "jacobian": '''
_jacobian = _user["jacobian"]


def jacobian(sigma, state, n, params, m, out, rows, columns, info):
    try:
        result = _jacobian(carray(sigma, (3, 3)), carray(state, (n,)), carray(params, (m,)))
    except Exception:
        return 1
    return store_matrix(result, carray(out, (rows * columns,)), rows, columns, carray(info, (4,)))
''',
    "D_e_jacobian": '''
_D_e_jacobian = _user["D_e_jacobian"]


def D_e_jacobian(sigma, strain, state, n, params, m, out, info):
    try:
        result = _D_e_jacobian(carray(sigma, (3, 3)), carray(strain, (3, 3)), carray(state, (n,)),
                               carray(params, (m,)))
    except Exception:
        return 1
    return store_matrix(result, carray(out, (432,)), 36, 12, carray(info, (4,)))
''',
    "strain_increment": '''
_strain_increment = _user["strain_increment"]


def strain_increment(sigma, state, n, strain, params, m, out, capacity, info):
    try:
        result = _strain_increment(carray(sigma, (3, 3)), carray(state, (n,)),
                                   carray(strain, (6,)), carray(params, (m,)))
    except Exception:
        return 1
    carray(info, (4,))[0] = store_vector(result, carray(out, (capacity,)), capacity)
    return 0
''',
    "loading_start": '''
_loading_start = _user["loading_start"]


def loading_start(sigma, state, n, params, m, out, capacity, info):
    try:
        result = _loading_start(carray(sigma, (3, 3)), carray(state, (n,)), carray(params, (m,)))
    except Exception:
        return 1
    carray(info, (4,))[0] = store_vector(result, carray(out, (capacity,)), capacity)
    return 0
''',
}

_registry: dict[str, dict[str, object]] = {}
_lock = threading.Lock()


def registered(key: str) -> dict[str, object]:
    """The jitted functions a generated module wraps (registered just before its import)."""
    return _registry[key]


@dataclass(frozen=True)
class Operations:
    """A model's compiled operations: the native entry points and what they came from."""

    functions: dict[str, Callable]     #: the user's functions, by operation
    python: dict[str, Callable]        #: their pure Python forms, for explaining failures
    addresses: dict[str, int]          #: entry-point addresses; 0 for an absent operation
    cfuncs: dict[str, object]          #: keeps the compiled code alive
    cached: bool                       #: whether the wrappers live in numba's cache
    #: (parameter count, state count) pairs the functions were probed with (see _model)
    probed: set = field(default_factory=set, compare=False, repr=False)

    def address(self, operation: str) -> int:
        return self.addresses.get(operation, 0)


def _describe(function: Callable) -> str:
    module = getattr(function, "__module__", None) or "?"
    return f"{module}.{getattr(function, '__qualname__', repr(function))}"


def _python_form(function: Callable) -> Callable:
    return getattr(function, "py_func", function)


def _cacheable(function: Callable) -> bool:
    # numba caches only functions of an imported module's source file; closures hold values
    # it cannot key, and code run with exec has no module to find its globals in again.
    py = _python_form(function)
    code = getattr(py, "__code__", None)
    return (code is not None and code.co_filename.endswith(".py")
            and os.path.isfile(code.co_filename)
            and getattr(py, "__module__", None) in sys.modules
            and getattr(py, "__closure__", None) is None)


def _fingerprint(functions: dict[str, Callable]) -> str:
    digest = hashlib.sha256()
    for part in (_TEMPLATE_VERSION, __version__, numba.__version__, sys.version):
        digest.update(part.encode())
    for operation in sorted(functions):
        py = _python_form(functions[operation])
        code = py.__code__
        stat = os.stat(code.co_filename)
        for part in (operation, py.__module__, py.__qualname__, code.co_filename,
                     str(stat.st_mtime_ns), str(stat.st_size)):
            digest.update(part.encode())
        digest.update(code.co_code)
    return digest.hexdigest()[:24]


def _jit(operation: str, function: Callable) -> Callable:
    """The user's function as a numba dispatcher, compiled now for the engine's argument types
    so that an error names the function itself."""
    if not callable(function):
        raise TypeError(f"{OPERATIONS[operation][0]} must be a function, got {function!r}")
    if isinstance(function, numba.core.dispatcher.Dispatcher):
        dispatcher = function
    elif _cacheable(function):
        dispatcher = njit(_bounds_checked(function), boundscheck=True)
    else:
        dispatcher = numba.njit(boundscheck=True)(function)
    name, argument_types, expected = OPERATIONS[operation]
    try:
        dispatcher.compile(argument_types)
    except errors.NumbaError as error:
        reason = _reason(error)
        hint = _helper_hint(reason)
        raise CompilationError(f"numba cannot compile {name} ({_describe(function)}): {reason}"
                               + (f"; {hint}" if hint else "")) from None
    except Exception as error:  # anything else comes from reading numba's cache
        folders = [cache_folder(dispatcher), cache_folder(helpers.p_prime)]
        if not any(folders):
            raise
        raise damaged_cache(error, f"{name} ({_describe(function)})", folders) from error
    returned = dispatcher.overloads[tuple(argument_types)].signature.return_type
    if not _RESULT_CHECKS[operation](returned):
        raise CompilationError(
            f"{name} ({_describe(function)}) returns {returned}; {expected} is expected.")
    return dispatcher


def _bounds_checked(function: Callable) -> Callable:
    """The function under a name of its own for numba's cache, which does not tell code
    compiled with bounds checks from code of the same function compiled without them."""
    copy = pytypes.FunctionType(function.__code__, function.__globals__, function.__name__,
                                function.__defaults__, function.__closure__)
    copy.__kwdefaults__ = function.__kwdefaults__
    copy.__qualname__ = f"{function.__qualname__}.bounds_checked"
    return copy


def _is_vector(t: types.Type) -> bool:
    if isinstance(t, types.Array):
        return t.ndim == 1
    if isinstance(t, (types.List, types.UniTuple)):
        return isinstance(t.dtype, types.Number)
    return isinstance(t, types.Tuple) and len(t) == 0


def _is_matrix(t: types.Type) -> bool:
    return isinstance(t, types.Array) and t.ndim == 2 or _tuple_rows(t)


# What each function may return, by numba type; the sizes are checked on every call.
_RESULT_CHECKS = {
    "D_e": _is_matrix,
    "f": lambda t: isinstance(t, (types.Float, types.Integer, types.Boolean)),
    "derivatives": lambda t: (isinstance(t, types.BaseTuple) and len(t) == 4
                              and _is_matrix(t[0]) and _is_matrix(t[1])
                              and _is_vector(t[2]) and _is_vector(t[3])),
    "elastic_increment": _is_vector,
    "jacobian": _is_matrix,
    "D_e_jacobian": _is_matrix,
    "strain_increment": _is_vector,
    "loading_start": _is_vector,
}


_ESCAPE_CODES = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


def _reason(error: Exception) -> str:
    # numba's message names its pipeline stage, then the reason, then where it was found:
    # keep the reason.
    # Some numba releases highlight parts of the message with terminal escape codes, which
    # would break the message's one line and the search for a helper's name.
    kept = []
    for line in _ESCAPE_CODES.sub("", str(error)).strip().splitlines():
        line = line.strip()
        if not line or line.startswith("Failed in "):
            continue
        if line.startswith(("During:", "File ")) and kept:
            break
        kept.append(line)
    return " ".join(kept) if kept else type(error).__name__


# How numba names a call of an ordinary Python function: by its global name, or as an
# attribute of a module.
_UNTYPED_FUNCTION = re.compile(
    r"Untyped global name '(\w+)': Cannot determine Numba type of <class 'function'>")
_MODULE_ATTRIBUTE = re.compile(r"Unknown attribute '(\w+)' of type Module\(<module '([\w.]+)'")


def _helper_hint(reason: str) -> str:
    """How to mend a call of an ordinary Python function, which compiled code cannot make; ''
    for any other reason."""
    found = _UNTYPED_FUNCTION.search(reason)
    if found:
        name = found.group(1)
    else:
        found = _MODULE_ATTRIBUTE.search(reason)
        module = sys.modules.get(found.group(2)) if found else None
        if module is None or not inspect.isfunction(getattr(module, found.group(1), None)):
            return ""
        name = f"{found.group(2)}.{found.group(1)}"
    short = name.rpartition(".")[2]
    twin = (f"soilstep.compiled.helpers.{short}" if callable(getattr(helpers, short, None))
            else "the formulas of soilstep.compiled.helpers")
    if name.startswith("soilstep."):
        return f"{name} is a Python formula, which compiled code cannot call: use {twin}"
    return (f"{name} is an ordinary Python function, which compiled code cannot call: decorate "
            f"it with @numba.njit, or use {twin}")


def _writable(directory: str) -> bool:
    try:
        os.makedirs(directory, exist_ok=True)
        tempfile.TemporaryFile(dir=directory).close()
    except OSError:
        return False
    return True


def compile_operations(D_e: Callable, f: Callable, derivatives: Callable,
                       elastic_increment: Optional[Callable] = None,
                       jacobian: Optional[Callable] = None,
                       D_e_jacobian: Optional[Callable] = None,
                       strain_increment: Optional[Callable] = None,
                       loading_start: Optional[Callable] = None) -> Operations:
    """Compile a model's functions into native entry points (see ``soilstep.compiled``)."""
    functions = {"D_e": D_e, "f": f, "derivatives": derivatives}
    if elastic_increment is not None:
        functions["elastic_increment"] = elastic_increment
    if jacobian is not None:
        functions["jacobian"] = jacobian
    if D_e_jacobian is not None:
        functions["D_e_jacobian"] = D_e_jacobian
    if strain_increment is not None:
        functions["strain_increment"] = strain_increment
    if loading_start is not None:
        functions["loading_start"] = loading_start
    with _lock:
        jitted = {operation: _jit(operation, function)
                  for operation, function in functions.items()}
        cached = (all(_cacheable(function) for function in functions.values())
                  and _writable(cache_directory()))
        key = _fingerprint(functions) if cached else f"{id(jitted)}_{len(_registry)}"
        source = _HEADER.format(key=key) + "".join(_WRAPPERS[op] for op in functions)
        _registry[key] = jitted
        module = load_module(f"soilstep_compiled_{key}", source, cached)
        cfuncs = {}
        for operation in functions:
            name = OPERATIONS[operation][0]
            try:
                cfuncs[operation] = cfunc(SIGNATURES[operation], getattr(module, operation),
                                          cached)
            except errors.NumbaError as error:
                raise CompilationError(
                    f"numba cannot compile {name} ({_describe(functions[operation])}) for the "
                    f"engine: {_reason(error)}; {name} must return "
                    f"{OPERATIONS[operation][2]}.") from None
            except Exception as error:  # anything else comes from reading numba's cache
                if not cached:
                    raise
                raise damaged_cache(error, f"the engine's entry point of {name}",
                                    [cache_directory()]) from error
    return Operations(functions=functions,
                      python={op: _python_form(fn) for op, fn in functions.items()},
                      addresses={op: cfunc.address for op, cfunc in cfuncs.items()},
                      cfuncs=cfuncs, cached=cached)
