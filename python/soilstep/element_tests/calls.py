"""Counting the calls of a model's Python methods (:func:`count_calls`)."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from contextlib import contextmanager

from .. import abstract

__all__ = ["MODEL_METHODS", "count_calls", "python_methods", "total_calls"]

# Python methods a model may define; the engine calls them on the instance, so instance
# attributes wrapping them see every call the engine makes.
MODEL_METHODS = (
    "compute_D_e",
    "compute_f",
    "compute_derivatives",
    "compute_elastic_state_variable_increment",
    "compute_strain_state_variable_increment",
    "compute_loading_start_state",
    "get_state_variables",
    "set_state_variables",
)


def python_methods(model: abstract.Model) -> list[str]:
    """The names in MODEL_METHODS that the model's class defines in Python."""
    names = []
    for name in MODEL_METHODS:
        attr = getattr(type(model), name, None)
        # Methods left to the C++ base are builtins; the engine does not call Python for them.
        if attr is not None and hasattr(attr, "__code__"):
            names.append(name)
    return names


@contextmanager
def count_calls(model: abstract.Model,
                clock: Callable[[], float] | None = None) -> Iterator[dict[str, float]]:
    """Count the calls of the model's Python methods while the block runs.

    Yields a dict, method name to number of calls, updated live. With ``clock`` (for example
    ``time.perf_counter``) the dict also holds, under ``"time"``, the seconds spent inside the
    methods. Wraps the methods as instance attributes and removes the wrappers on exit.
    """
    counts: dict[str, float] = {"time": 0.0}
    installed: list[str] = []
    for name in python_methods(model):
        if name in vars(model):
            continue  # already wrapped by an outer block (or set by the user): leave it
        bound = getattr(model, name)
        counts[name] = 0

        if clock is None:
            def wrapper(*args, _bound=bound, _name=name):
                counts[_name] += 1
                return _bound(*args)
        else:
            def wrapper(*args, _bound=bound, _name=name):
                counts[_name] += 1
                start = clock()
                try:
                    return _bound(*args)
                finally:
                    counts["time"] += clock() - start
        setattr(model, name, wrapper)
        installed.append(name)
    try:
        yield counts
    finally:
        for name in installed:
            try:
                delattr(model, name)
            except AttributeError:
                pass


def total_calls(counts: dict[str, float]) -> int:
    """All calls in a dict of :func:`count_calls`."""
    return int(sum(v for k, v in counts.items() if k != "time"))
