"""How a batch calls a job and how the job and its outcome travel.

A job's outcome is its value, or whatever it raised (``KeyboardInterrupt`` and
``SystemExit`` included) carried as a :class:`Failure`, or :class:`TimedOut` when a time
limit stopped it. Jobs and outcomes are pickled with cloudpickle: a class or function that
the receiving process can import by module and name travels by reference, as with pickle,
and one it cannot (defined in a notebook, in ``python -c`` or standard input, inside a
function, or loaded from a file path) travels by value.
"""

from __future__ import annotations

import ctypes
import pickle
import threading
from collections.abc import Callable, Sequence
from typing import Any

from ._pickling import dumps

__all__ = ["Failure", "TimedOut", "guarded", "execute", "pack", "dump", "load"]


class Failure:
    """An exception raised by a job, in a form that survives pickling: some exception classes
    (those whose __init__ takes more than the message) cannot be rebuilt by pickle."""

    def __init__(self, error: BaseException) -> None:
        self.cls = type(error)
        self.args = error.args
        self.attributes = dict(getattr(error, "__dict__", {}))
        try:
            dumps((self.cls, self.args, self.attributes))
        except Exception:
            self.cls, self.args, self.attributes = RuntimeError, (
                f"{type(error).__name__}: {error}",), {}

    def rebuild(self) -> BaseException:
        error = self.cls.__new__(self.cls)
        error.args = self.args
        error.__dict__.update(self.attributes)
        return error


class TimedOut:
    """The outcome of a job stopped at its time limit; the batch names the job and the limit."""


class _Stop(BaseException):
    """Raised in a job's thread at its time limit. Not an Exception, so that a model's own
    ``except Exception`` cannot swallow it."""


# PyThreadState_SetAsyncExc raises an exception in another thread at its next bytecode; our
# own prototypes, so that the shared ctypes.pythonapi entry keeps its settings.
_raise_in = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_ulong, ctypes.py_object)(
    ("PyThreadState_SetAsyncExc", ctypes.pythonapi))
_clear_in = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p)(
    ("PyThreadState_SetAsyncExc", ctypes.pythonapi))


class _Stopper:
    """Raises _Stop in the thread that made it once ``seconds`` have passed, unless finished."""

    def __init__(self, seconds: float) -> None:
        self.thread = threading.get_ident()
        self.lock = threading.Lock()
        self.finished = False
        self.fired = False
        self.timer = threading.Timer(seconds, self._fire)
        self.timer.daemon = True

    def _fire(self) -> None:
        with self.lock:
            if not self.finished:
                self.fired = True
                _raise_in(self.thread, _Stop)

    def finish(self) -> None:
        with self.lock:
            self.finished = True
        self.timer.cancel()

    def clear(self) -> None:
        _clear_in(self.thread, None)


def guarded(function: Callable[[Any], Any], item: Any, time_limit: float | None = None,
            user_interrupt: Callable[[], bool] | None = None) -> Any:
    """``function(item)``; a :class:`Failure` for anything it raises, :class:`TimedOut` when
    it ran over ``time_limit`` seconds (it is stopped at its next Python bytecode, so a job
    inside native code stops when that returns).

    A ``KeyboardInterrupt`` for which ``user_interrupt()`` is true came from the user's
    Ctrl-C, not from the job: it is raised again.
    """
    stopper = _Stopper(time_limit) if time_limit is not None else None
    value: Any = None
    error: BaseException | None = None
    try:
        try:
            if stopper is not None:
                stopper.timer.start()
            value = function(item)
        finally:
            if stopper is not None:
                stopper.finish()
    except BaseException as caught:  # no call in here: a pending stop must land inside the try
        error = caught
    if stopper is not None and stopper.fired:
        try:
            stopper.clear()  # a stop set but not raised yet: raised on entering, or cleared
        except _Stop:
            pass
        return TimedOut()
    if error is None:
        return value
    if isinstance(error, KeyboardInterrupt) and user_interrupt is not None and user_interrupt():
        raise error
    return Failure(error)


def dump(outcome: Any) -> bytes:
    """A job's outcome as bytes; an outcome that cannot be pickled becomes a Failure saying so."""
    try:
        return dumps(outcome)
    except Exception as error:
        return dumps(Failure(RuntimeError(
            f"the job's result, a {type(outcome).__name__}, cannot be sent back: {error}")))


def load(data: bytes) -> Any:
    """The outcome that :func:`dump` or :func:`execute` made."""
    return pickle.loads(data)


def execute(payload: bytes, time_limit: float | None = None,
            started: Callable[[], None] | None = None) -> bytes:
    """Run a job packed by :func:`pack` (in a worker) and return its outcome packed;
    ``started()`` is called once the job is unpacked, when its time starts to count."""
    try:
        function, item = pickle.loads(payload)
    except Exception as error:  # a module the worker cannot import, for one
        return dump(Failure(error))
    if started is not None:
        started()
    return dump(guarded(function, item, time_limit))


def pack(function: Callable[[Any], Any], items: Sequence[Any],
         name: Callable[[int, Any], str]) -> list[bytes]:
    """Each ``(function, item)`` as bytes; TypeError naming the function or the job
    (``name(i, item)``) that cannot be pickled."""
    try:
        dumps(function)
    except Exception as error:
        raise TypeError(f"{getattr(function, '__name__', function)!r} cannot be sent to a "
                        f"worker: {error}") from None
    packed = []
    for i, item in enumerate(items):
        try:
            packed.append(dumps((function, item)))
        except Exception as error:
            raise TypeError(f"{name(i, item)} cannot be sent to a worker: {error}") from None
    return packed
