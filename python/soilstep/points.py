"""Material points for finite-element codes: the stresses, state variables and tangents of
many integration points of one model, with the last converged state kept aside.

A finite-element code asks the same of its material at every global iteration: here are the
strain increments of the load step so far; give me the stresses, the state variables and
the tangent; keep the last converged state so that I can go back to it; and tell me when the
step was too large. :class:`MaterialPoints` does that for N points of one model::

    from soilstep import compiled, points

    soil = compiled.VonMises(K=1e5, G=5e4, q_y=100.0)
    mp = points.MaterialPoints(soil, 1000)            # all at the model's stress and state
    update = mp.integrate(strain_increments)          # (N, 6), from the committed state
    update.stress, update.tangent                     # (N, 6), (N, 6, 6)
    if update.ok:
        mp.commit()                                   # the step converged
    else:
        mp.revert()                                   # cut the step back: update.load_factor

Every :meth:`MaterialPoints.integrate` starts from the committed state, so the increments are
those of the whole load step, as Newton iterations of a finite-element code give them. A
compiled model runs on several threads without the interpreter; any other model runs point
after point on one copy of the model object, in a native loop.
"""

from __future__ import annotations

import numbers
import os
import threading
from dataclasses import dataclass
from collections.abc import Iterable, Sequence
from typing import Optional

import numpy as np
import numpy.typing as npt

from . import abstract
from ._points import update_points as _update_points

__all__ = ["MaterialPoints", "PointsUpdate", "TANGENTS", "SUBSTEPS"]

#: The tangent operators a point can give: the elastic matrix at the end of the increment,
#: the elastoplastic matrix at the end state (elastic where the increment ends elastic), and
#: the derivative of the integrated stress with respect to the strain increment.
TANGENTS = ("elastic", "continuum", "consistent")
#: How :meth:`MaterialPoints.integrate` sizes the points' substeps.
SUBSTEPS = ("choose", "start", "hold")

#: What :attr:`PointsUpdate.load_factor` suggests when a point failed.
CUT_BACK = 0.5

# The most threads the native loop takes (a C int).
_MAX_THREADS = 2**31 - 1


@dataclass(frozen=True)
class PointsUpdate:
    """The outcome of :meth:`MaterialPoints.integrate`, one row or entry per point."""

    stress: np.ndarray                #: (N, 6) stresses at the end of the increment
    state: np.ndarray                 #: (N, n) state variables at the end of the increment
    tangent: Optional[np.ndarray]     #: (N, 6, 6) tangents, or None when none was asked for
    status: np.ndarray                #: (N,) 0 where the point was integrated, 1 where it failed
    messages: list                    #: per point None, or "ExceptionType: message"
    #: 1 when every point was integrated; below 1 (the factor to cut the load step by) when one
    #: failed.
    load_factor: float
    #: Points asked to hold their substep sizes (``substeps="hold"``) whose held sizes could not
    #: serve, so that they chose theirs afresh; see :meth:`MaterialPoints.integrate`.
    substeps_renewed: int = 0

    @property
    def ok(self) -> bool:
        """True when every point was integrated."""
        return not self.status.any()

    @property
    def failed(self) -> np.ndarray:
        """Indices of the points that could not be integrated."""
        return np.flatnonzero(self.status)

    def first_failure(self) -> Optional[str]:
        """The message of the first point that failed, with its index; None when none did."""
        failed = self.failed
        if failed.size == 0:
            return None
        return f"point {failed[0]}: {self.messages[failed[0]]}"


def _rows(values: npt.ArrayLike, name: str, N: int, columns: int) -> np.ndarray:
    """A C-contiguous float table of exactly (N, columns) with finite entries."""
    try:
        table = np.array(values, dtype=float, order="C")
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be an array of numbers") from None
    if table.shape != (N, columns):
        raise ValueError(f"{name} has shape {table.shape}; ({N}, {columns}) is expected.")
    bad = ~np.isfinite(table).all(axis=1)
    if bad.any():
        row = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{name}[{row}] is not finite: {table[row].tolist()}")
    return table


def _components(components: object) -> list[int]:
    """The strain components as sorted indices; each must be a whole number from 0 to 5 (a
    fraction is not rounded, nor a string read, nor True taken for 1)."""
    if isinstance(components, (str, bytes)) or not isinstance(components, Iterable):
        raise TypeError(f"components must be a sequence of strain components (0 to 5), got "
                        f"{components!r}")
    values = (np.ravel(components).tolist() if isinstance(components, np.ndarray)
              else list(components))
    indices = set()
    for value in values:
        if isinstance(value, np.generic):
            value = value.item()
        whole = (isinstance(value, numbers.Integral) and not isinstance(value, bool)) or (
            isinstance(value, float) and value.is_integer())
        if not whole or not 0 <= value <= 5:
            raise ValueError(f"Strain components are numbered 0 to 5 (11, 22, 33, 12, 13, 23); "
                             f"got {value!r}.")
        indices.add(int(value))
    return sorted(indices)


def _frozen(array: np.ndarray) -> np.ndarray:
    array.flags.writeable = False
    return array


class MaterialPoints:
    """N integration points of one model, held as arrays.

    Parameters
    ----------
    model : Elastic, Elastoplastic or CompiledModel
        The model, with its parameters and settings. The points use a copy of it, so the
        object passed in is left alone.
    n_points : int, optional
        The number of points; taken from ``stress`` or ``state`` when one is given.
    stress : array_like, shape (N, 6) or (6,), optional
        Start stresses (effective, compression positive; 11, 22, 33, 12, 13, 23); a single
        row is given to every point. Default: the model's current stress.
    state : array_like, shape (N, n) or (n,), optional
        Start state variables; a single row is given to every point. Default: the model's.
    threads : int, optional
        Threads for a compiled model (default: the number of processors), at most 2147483647;
        more than the processors, or than one per 16 points, gain nothing. A Python model
        always runs on the calling thread.

    The start values are the committed state. :meth:`integrate` gives the trial state of a
    load step; :meth:`commit` makes it the committed state and :meth:`revert` goes back to
    the committed state. The arrays that the properties return are read-only.

    One object may be shared by threads: their :meth:`integrate` calls are taken one at a
    time, each from the committed state, and each gets its own rows. While the points of a
    Python model are integrated, another thread's call of a method of :attr:`model` that reads
    or changes the model raises RuntimeError (its plain Python attributes are not guarded:
    leave the model alone meanwhile).
    """

    def __init__(self, model: abstract.Elastic, n_points: Optional[int] = None, *,
                 stress: Optional[npt.ArrayLike] = None,
                 state: Optional[npt.ArrayLike] = None,
                 threads: Optional[int] = None) -> None:
        if not isinstance(model, abstract.Elastic):
            raise TypeError(f"MaterialPoints needs a model derived from Elastic or "
                            f"Elastoplastic (or a compiled model), got {type(model).__name__}")
        self._model = model.copy()
        n = len(np.atleast_1d(np.asarray(self._model.get_state_variables(), dtype=float)))
        sizes = {np.shape(v)[0] for v in (stress, state)
                 if v is not None and np.ndim(v) == 2}
        if n_points is None:
            if len(sizes) != 1:
                raise ValueError("give n_points, or stress or state with one row per point")
            n_points = sizes.pop()
        if isinstance(n_points, bool) or not isinstance(n_points, (int, np.integer)) \
                or n_points < 1:
            raise ValueError(f"n_points must be a positive whole number, got {n_points!r}")
        N = int(n_points)
        if stress is None:
            stress = self._model.get_sigma_prime_tilde()
        if state is None:
            state = np.asarray(self._model.get_state_variables(), dtype=float).reshape(n)
        stress = np.asarray(stress, dtype=float)
        state = np.asarray(state, dtype=float)
        if stress.ndim == 1:
            stress = np.broadcast_to(stress, (N,) + stress.shape)
        if state.ndim == 1:
            state = np.broadcast_to(state, (N,) + state.shape)
        self._n_state = n
        self._stress = _frozen(_rows(stress, "stress", N, 6))
        self._state = _frozen(_rows(state, "state", N, n))
        self._committed_stress = self._stress
        self._committed_state = self._state
        self._tangent: Optional[np.ndarray] = None
        if threads is None:
            threads = os.cpu_count() or 1
        if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) \
                or threads < 1:
            raise ValueError(f"threads must be a positive whole number, got {threads!r}")
        if threads > _MAX_THREADS:
            raise ValueError(f"threads must be at most {_MAX_THREADS}, got {threads!r}")
        self._threads = int(threads)
        # Calls of integrate are taken one at a time: a Python model's points run on the one
        # model object, and the rows of each call are its own only if no other call sets,
        # solves or reads that object meanwhile. The thread integrating is kept so that a
        # call from one of the model's own methods is refused instead of waiting for itself.
        self._lock = threading.Lock()
        self._integrating: Optional[int] = None
        # The substep sizes each point took in the last integrate: (N + 1 offsets, sizes).
        self._substeps: Optional[tuple[np.ndarray, np.ndarray]] = None

    @property
    def model(self) -> abstract.Elastic:
        """The model object the points run on (a copy of the one given)."""
        return self._model

    @property
    def n_points(self) -> int:
        return self._stress.shape[0]

    @property
    def n_state(self) -> int:
        """The number of state variables of each point."""
        return self._n_state

    @property
    def stress(self) -> np.ndarray:
        """(N, 6) stresses of the last increment integrated, or the committed ones."""
        return self._stress

    @property
    def state(self) -> np.ndarray:
        """(N, n) state variables of the last increment integrated, or the committed ones."""
        return self._state

    @property
    def committed_stress(self) -> np.ndarray:
        """(N, 6) stresses at the last converged state."""
        return self._committed_stress

    @property
    def committed_state(self) -> np.ndarray:
        """(N, n) state variables at the last converged state."""
        return self._committed_state

    def integrate(self, strain_increments: npt.ArrayLike,
                  tangent: Optional[str] = "consistent", *,
                  components: Optional[Sequence[int]] = None,
                  substeps: str = "choose") -> PointsUpdate:
        """Integrate each point's strain increment from the committed state.

        Parameters
        ----------
        strain_increments : array_like, shape (N, 6)
            The strain increment of each point since the committed state (engineering shear
            strains).
        tangent : {"consistent", "continuum", "elastic"} or None
            The tangent operator to return with the stresses, or None for none.
        components : sequence of int, optional
            The strain components (whole numbers 0 to 5: 11, 22, 33, 12, 13, 23) whose
            columns of the consistent tangent are formed; the other columns are NaN. Where
            only three strain components change, as the in-plane ones of plane strain (0, 1,
            3), forming only theirs costs about half. All six by default.
        substeps : {"choose", "start", "hold"}
            How each point sizes the substeps of its plastic part. ``"choose"`` (the default):
            by the error control, as a plain solve; the consistent tangent is the derivative of
            that solve, the step-size rule's choices included. ``"start"``: chosen the same way,
            with the tangent of those sizes held fixed. ``"hold"``: the sizes the point took in
            the last call here, while each substep's error measure stays below twice the
            model's ``STOL``; a point where one does not, or whose drift correction then fails,
            chooses its sizes afresh (``substeps_renewed`` counts them), and so does a point
            with none (elastic last time). With ``"start"`` and ``"hold"`` the tangent is that
            of the sizes taken, held fixed. Held sizes make each point's stress a smooth
            function of its strain increment, whose derivative the tangent is, so that the
            Newton iterations of a load step (``"start"``, then ``"hold"``) converge
            quadratically at the model's own ``STOL``: sizes chosen afresh at every iteration
            move the stresses by about ``STOL`` wherever the choice changes.

        Returns
        -------
        PointsUpdate
            Stresses, state variables, tangents and the status of each point. A point that
            failed keeps its committed stress and state (its tangent is NaN), and
            ``load_factor`` is below 1. A point fails where its increment cannot be
            integrated, where the model raises, or where its stress, its state variables or
            the formed columns of its tangent are not finite. The stresses and states become
            this object's :attr:`stress` and :attr:`state` until the next :meth:`commit` or
            :meth:`revert`.

        Raises
        ------
        RuntimeError
            When called from one of the model's own methods while these points integrate, or
            when another thread is solving :attr:`model` (a call of ``mp.model.solve()``,
            say); never a failed point for either.
        """
        if tangent is not None and tangent not in TANGENTS:
            raise ValueError(f"tangent must be one of {', '.join(TANGENTS)} or None, "
                             f"got {tangent!r}")
        if substeps not in SUBSTEPS:
            raise ValueError(f"substeps must be one of {', '.join(SUBSTEPS)}, got {substeps!r}")
        strain = _rows(strain_increments, "strain_increments", self.n_points, 6)
        if components is not None:
            components = _components(components)
        me = threading.get_ident()
        if self._integrating == me:
            raise RuntimeError("integrate was called from one of the model's own methods while "
                               "its points were integrating; a model's methods must not "
                               "integrate their own points.")
        with self._lock:
            self._integrating = me
            try:
                held = self._substeps if substeps == "hold" else None
                stress, state, tangents, failed, messages, taken, renewed = _update_points(
                    self._model, self._committed_stress, self._committed_state, strain,
                    tangent, self._threads, components, substeps != "choose", held)
                self._substeps = taken
                status = np.asarray(failed, dtype=np.int8)
                self._stress = _frozen(np.asarray(stress).reshape(self.n_points, 6))
                self._state = _frozen(np.asarray(state).reshape(self.n_points, self._n_state))
                self._tangent = None if tangents is None else _frozen(np.asarray(tangents))
                return PointsUpdate(self._stress, self._state, self._tangent, status,
                                    list(messages), CUT_BACK if status.any() else 1.0,
                                    int(renewed))
            finally:
                self._integrating = None

    def commit(self) -> None:
        """Make the last increment integrated the converged state (the arrays are shared, not
        copied)."""
        self._committed_stress = self._stress
        self._committed_state = self._state

    def revert(self) -> None:
        """Go back to the converged state: :attr:`stress` and :attr:`state` are the committed
        arrays again."""
        self._stress = self._committed_stress
        self._state = self._committed_state
        self._tangent = None

    def __getstate__(self) -> dict:
        # A lock neither pickles nor copies: a copy gets a lock of its own.
        state = self.__dict__.copy()
        del state["_lock"], state["_integrating"]
        return state

    def __setstate__(self, state: dict) -> None:
        self.__dict__.update(state)
        self._lock = threading.Lock()
        self._integrating = None

    def __repr__(self) -> str:
        return (f"<MaterialPoints: {self.n_points} points of {self._model.get_model_name()}, "
                f"{self._n_state} state variables>")
