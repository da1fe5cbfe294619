"""Pickling and copying of models: a model travels to another process in its current state.

The base classes are native, so Python's default pickling cannot see their stress or
settings. This module gives ``abstract.Model`` (and so every Python model derived from
``Elastic`` or ``Elastoplastic``) ``__reduce_ex__``, ``__getstate__``, ``__setstate__`` and
``copy()``. A model is rebuilt without calling its own ``__init__``: the native base is
initialised, then the instance ``__dict__`` (parameters and whatever the model keeps),
model name and type, stress, state variables and, for elastoplastic models, every
integration setting (the scheme included) are restored.

With pickle, a model class travels by reference: it must be defined at the top level of a
module that the receiving process can import (not inside a function, and not in an
interactive session whose ``__main__`` the worker cannot import). :func:`dumps` pickles with
cloudpickle instead, which sends such a class by value, and classes the receiver can import
by reference as pickle does.
"""

from __future__ import annotations

import copy as _copy
import copyreg
import io
import pickle
from typing import Any, TypeVar

import cloudpickle
import numpy as np

from . import abstract, utilities
from .schemes import get_scheme, set_scheme

_M = TypeVar("_M", bound=abstract.Model)

# The native classes, nearest first: the one whose __init__ a rebuilt instance needs.
_NATIVE_BASES = (abstract.Elastoplastic, abstract.Elastic, abstract.Model)

# Settings fields exposed as properties of the record; the scheme (solver and method) is
# not among them and travels through get_scheme/set_scheme.
_SETTINGS_FIELDS = tuple(name for name, value in vars(utilities.Settings).items()
                         if isinstance(value, property))


def _native_base(cls: type) -> type:
    for base in _NATIVE_BASES:
        if issubclass(cls, base):
            return base
    raise TypeError(f"{cls.__name__} is not a soilstep model")  # pragma: no cover


def _getstate(self: abstract.Model) -> dict[str, Any]:
    """Everything needed to rebuild the model in its current state."""
    state: dict[str, Any] = {
        "dict": dict(self.__dict__),
        "name": self.get_model_name(),
        "type": self.get_model_type(),
        "stress": np.array(self.get_sigma_prime_tilde(), dtype=float),
        "state_variables": np.array(self.get_state_variables(), dtype=float).reshape(-1),
    }
    if isinstance(self, abstract.Elastoplastic):
        settings = self.settings
        state["settings"] = {name: getattr(settings, name) for name in _SETTINGS_FIELDS}
        state["scheme"] = get_scheme(self)
    return state


def _setstate(self: abstract.Model, state: dict[str, Any]) -> None:
    """Initialise the native base, then restore what ``__getstate__`` recorded."""
    _native_base(type(self)).__init__(self)
    self.__dict__.update(state["dict"])
    self.set_model_name(state["name"])
    self.set_model_type(state["type"])
    self.set_sigma_prime_tilde(state["stress"])
    # After the __dict__: a model's set_state_variables may rely on its attributes.
    self.set_state_variables(np.array(state["state_variables"], dtype=float))
    if "settings" in state:
        settings = self.settings
        for name, value in state["settings"].items():
            setattr(settings, name, value)
        self.settings = settings
        set_scheme(self, state["scheme"])


def _reduce_ex(self: abstract.Model, protocol: int) -> tuple[Any, ...]:
    # cls.__new__ gives an instance whose native part is not built yet; __setstate__ builds it.
    return copyreg.__newobj__, (type(self),), self.__getstate__()


def _rebuild(self: _M, state: dict[str, Any]) -> _M:
    new = type(self).__new__(type(self))
    new.__setstate__(state)
    return new


def _shallow_copy(self: _M) -> _M:
    # Native stress, state and settings are always copied; attribute values are shared.
    return _rebuild(self, self.__getstate__())


def _deepcopy(self: _M, memo: dict[int, Any]) -> _M:
    new = _rebuild(self, _copy.deepcopy(self.__getstate__(), memo))
    memo[id(self)] = new
    return new


def _copy_model(self: _M) -> _M:
    """An independent copy of the model in its current state.

    Stress, state variables, integration settings and every attribute of the instance are
    copied (deeply); solving the copy leaves the original unchanged, and the other way round.
    """
    return _copy.deepcopy(self)


# The metaclass of the native classes lives in no importable module, so cloudpickle would
# rebuild it by value as a plain type, which then cannot be the metaclass of a model class
# sent by value. It is sent as "the type of abstract.Model" instead.
_NATIVE_METACLASS = type(abstract.Model)


class _Pickler(cloudpickle.Pickler):
    def reducer_override(self, obj: Any) -> Any:
        if obj is _NATIVE_METACLASS:
            return type, (abstract.Model,)
        return super().reducer_override(obj)


def dumps(obj: Any) -> bytes:
    """``obj`` pickled with cloudpickle: what the receiver cannot import by name (a model
    class defined in a notebook, in ``python -c`` or loaded from a file path) goes by value.
    ``pickle.loads`` reads it back wherever soilstep and cloudpickle are installed."""
    buffer = io.BytesIO()
    _Pickler(buffer, protocol=pickle.HIGHEST_PROTOCOL).dump(obj)
    return buffer.getvalue()


def install() -> None:
    """Give the native model base class the pickling protocol and ``copy()``."""
    cls = abstract.Model
    cls.__getstate__ = _getstate  # type: ignore[method-assign]
    cls.__setstate__ = _setstate  # type: ignore[attr-defined]
    cls.__reduce_ex__ = _reduce_ex  # type: ignore[method-assign,assignment]
    cls.__copy__ = _shallow_copy  # type: ignore[attr-defined]
    cls.__deepcopy__ = _deepcopy  # type: ignore[attr-defined]
    cls.copy = _copy_model  # type: ignore[attr-defined]
