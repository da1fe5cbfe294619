"""Which functions compile alike, and the operations compiled from them in this process:
every model whose functions compile alike shares one set of native entry points."""

from __future__ import annotations

import sys
import types
from collections.abc import Callable, Hashable, Mapping
from typing import Any, Optional

import numba

from ._build import Operations, compile_operations

__all__ = ["KEYS", "operations_of", "check_functions"]

# The Python name of each operation and the key the compiled operations use.
KEYS = {"compute_D_e": "D_e", "compute_f": "f", "compute_derivatives": "derivatives",
        "compute_elastic_state_variable_increment": "elastic_increment",
        "compute_derivatives_jacobian": "jacobian", "compute_D_e_jacobian": "D_e_jacobian",
        "compute_strain_state_variable_increment": "strain_increment",
        "compute_loading_start_state": "loading_start"}

# Operations already compiled in this process, by what the functions they came from are.
_compiled: dict[tuple, Operations] = {}

# Global values that a compiled function freezes, compared by value.
_VALUES = (int, float, complex, bool, str, bytes, type(None))


def _global_names(code: types.CodeType) -> set[str]:
    names = set(code.co_names)
    for constant in code.co_consts:
        if isinstance(constant, types.CodeType):
            names |= _global_names(constant)
    return names


def _same_code(function: Callable, seen: Optional[set[int]] = None) -> Hashable:
    """What makes two functions compile alike, so that they share their compiled operations.

    A function that its module holds under its name is itself. A copy of a function
    (as a batch's worker receives with every job a class or factory that travels by value,
    with new function objects each time) is its code, its defaults and the values of the
    globals it reads: numbers and text by value, modules by name, functions alike in turn.
    Anything else it reads (an array, an object, a closure) keeps it to itself.
    """
    dispatcher = isinstance(function, numba.core.dispatcher.Dispatcher)
    python = function.py_func if dispatcher else function
    code = getattr(python, "__code__", None)
    if code is None or getattr(python, "__closure__", None) is not None:
        return function
    if _importable(function):
        return function
    seen = set() if seen is None else seen
    if id(python) in seen:  # functions that call each other
        return ("calls", python.__qualname__)
    seen.add(id(python))
    values = []
    for name in sorted(_global_names(code)):
        if name not in python.__globals__:
            continue  # an attribute's name, or a builtin
        value = python.__globals__[name]
        if isinstance(value, _VALUES):
            values.append((name, type(value), value))
        elif isinstance(value, types.ModuleType):
            values.append((name, "module", value.__name__))
        elif isinstance(value, (types.FunctionType, numba.core.dispatcher.Dispatcher)):
            alike = _same_code(value, seen)
            if alike is value and not _importable(value):
                return function
            values.append((name, alike))
        else:
            return function
    defaults = (python.__defaults__, tuple(sorted((python.__kwdefaults__ or {}).items())))
    options = tuple(sorted(function.targetoptions.items())) if dispatcher else None
    key = (python.__module__, python.__qualname__, code, tuple(values), defaults, options)
    try:
        hash(key)
    except TypeError:  # a default or an option of no value
        return function
    return key


def _importable(function: Callable) -> bool:
    """Whether ``function`` is what its module (already imported) holds under its name."""
    python = getattr(function, "py_func", function)
    found: Any = sys.modules.get(getattr(python, "__module__", None) or "")
    for part in getattr(python, "__qualname__", "<").split("."):
        if found is None or part.startswith("<"):
            return False
        found = getattr(found, part, None)
    return found is function


def operations_of(functions: dict[str, Callable]) -> Operations:
    """The compiled operations of ``functions`` (by key: D_e, f, derivatives, ...), compiled
    once in this process for all functions that compile alike."""
    ops = ("D_e", "f", "derivatives", "elastic_increment", "jacobian", "D_e_jacobian",
           "strain_increment", "loading_start")
    key = tuple(_same_code(functions[op]) if op in functions else None for op in ops)
    if key not in _compiled:
        _compiled[key] = compile_operations(*(functions.get(op) for op in ops))
    return _compiled[key]


def check_functions(functions: Any, owner: str) -> None:
    """TypeError naming what is wrong with a class's ``functions``."""
    required = ("compute_D_e", "compute_f", "compute_derivatives")
    if not isinstance(functions, Mapping):
        raise TypeError(f"{owner}.functions must be a dict of the model's functions by the "
                        f"methods they compute ({', '.join(required)}, ...), got "
                        f"{type(functions).__name__}.")
    for name, function in functions.items():
        if name not in KEYS:
            raise TypeError(f"{owner}.functions: unknown method {name!r}; the functions are "
                            f"{', '.join(KEYS)}.")
        if not callable(function):
            raise TypeError(f"{owner}.functions[{name!r}] must be a function, got "
                            f"{function!r}.")
    missing = [name for name in required if name not in functions]
    if missing:
        raise TypeError(f"{owner}.functions has no {', '.join(missing)}; {', '.join(required)} "
                        "are required.")
