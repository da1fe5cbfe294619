"""Choice of the explicit substepping scheme that integrates a model's plastic increments.

Two schemes are built in:

``"ModifiedEuler"`` (the default)
    Second order, two evaluations of the model per substep. Cheapest per substep; the right
    choice at the default tolerance (``STOL`` = 1e-4) and for quick element tests.
``"RKDP"``
    Runge-Kutta-Dormand-Prince, fifth order with an embedded fourth-order error estimate, six
    evaluations per substep. It takes far longer substeps at tight tolerances: at
    ``STOL`` = 1e-8 an undrained Modified Cam Clay path needs 10 to 30 times fewer calls of the
    model's methods than modified Euler, while at the default ``STOL`` = 1e-4 the two cost
    about the same. It pays whenever accuracy matters (reference solutions, calibration, long
    cyclic paths).

The scheme is part of the model's native settings record: it is kept by copies of
``model.settings`` read from the model and assigned back, but a ``Settings()`` made in Python
always carries the default.
"""

from __future__ import annotations

from typing import Literal

from . import abstract
from ._schemes import get_method, set_method

__all__ = ["SCHEMES", "set_scheme", "get_scheme"]

#: Names of the explicit schemes, for :func:`set_scheme`.
SCHEMES: tuple[str, ...] = ("ModifiedEuler", "RKDP")

Scheme = Literal["ModifiedEuler", "RKDP"]


def _check_model(model: object) -> None:
    if not isinstance(model, abstract.Elastoplastic):
        raise TypeError(
            f"Only elastoplastic models integrate with a substepping scheme; got "
            f"{type(model).__name__}.")


def set_scheme(model: abstract.Elastoplastic, method: Scheme) -> None:
    """Choose the explicit scheme for the model's next increments.

    Parameters
    ----------
    model
        An elastoplastic model (a subclass of ``abstract.Elastoplastic``).
    method
        ``"ModifiedEuler"`` or ``"RKDP"``.

    Raises
    ------
    ValueError
        For any other name (the comparison is exact, case included).
    TypeError
        If ``model`` is not an elastoplastic model.
    """
    _check_model(model)
    if method not in SCHEMES:
        raise ValueError(f"Unknown scheme {method!r}; choose one of {', '.join(SCHEMES)}.")
    set_method(model, method)


def get_scheme(model: abstract.Elastoplastic) -> str:
    """The name of the explicit scheme the model uses (``"ModifiedEuler"`` by default)."""
    _check_model(model)
    return get_method(model)
