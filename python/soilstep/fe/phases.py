"""Construction phases: a named sequence of drained, undrained or consolidation phases, each of
which may change the loads and prescribed displacements, activate element sets (an
embankment's lift, a fill) or deactivate them (an excavation), and reset the displacements;
and gravity loading, the start state of ground that is not level.

Each phase takes the body from the state the previous one left (in equilibrium with its loads)
to the state its own changes ask for, in steps: over a phase, the loads go linearly from those
that hold the state at its start to those it asks for, and the prescribed displacements change
by what it gives. A set taken out leaves the forces it exerted on the rest out of balance;
those are released over the phase's steps in the same way::

    stages = fe.phases.Construction(body)
    stages.run([
        fe.phases.Phase("excavate", deactivate=["top"], steps=5),
        fe.phases.Phase("footing", drainage="undrained", loads={"footing": f}, steps=10),
        fe.phases.Phase("wait", drainage="consolidation", time=3e7, steps=20),
    ])
    stages.results["footing"].end.u          # the displacements at the end of a phase
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Optional, Union

import numpy as np
import numpy.typing as npt

from .solid import Solid
from .stepping import DRAINAGE, StepResult, advance, consolidate

__all__ = ["Phase", "PhaseResult", "Snapshot", "Construction", "gravity_loading"]

# Time steps of a consolidation phase given as a number grow by this factor.
_GROWTH = 1.5


def _fractions(steps: Union[int, Sequence[float]], growth: float = 1.0) -> np.ndarray:
    """The ends of a phase's steps as fractions of it: ``steps`` equal steps (growing by
    ``growth``), or the fractions given (increasing, the last 1)."""
    if isinstance(steps, (int, np.integer)) and not isinstance(steps, bool):
        if steps < 1:
            raise ValueError(f"steps must be 1 or more, got {steps}")
        widths = growth ** np.arange(int(steps))
        fractions = np.cumsum(widths) / widths.sum()
        fractions[-1] = 1.0
        return fractions
    fractions = np.asarray(steps, dtype=float).ravel()
    if fractions.size == 0 or not (np.diff(fractions) > 0).all() or fractions[0] <= 0.0 \
            or fractions[-1] != 1.0:
        raise ValueError(f"steps are a number of steps, or fractions of the phase that "
                         f"increase from above 0 to 1, got {np.asarray(steps).tolist()}")
    return fractions


def _names(value: Union[str, Sequence[str]]) -> tuple[str, ...]:
    return (value,) if isinstance(value, str) else tuple(value)


@dataclass
class Phase:
    """One phase of a construction.

    Parameters
    ----------
    name : str
        The phase's name, under which its results are kept.
    drainage : {"drained", "undrained", "consolidation"}
        How the pore water behaves (a :class:`~soilstep.fe.SaturatedSolid`'s; a
        :class:`~soilstep.fe.Solid` has its own behaviour in the first two).
    steps : int or sequence of float
        The number of steps (equal ones; in consolidation growing by 1.5 each), or their ends
        as fractions of the phase, increasing to 1. A step that fails is cut back as in
        :func:`~soilstep.fe.advance`.
    time : float
        The phase's duration, in consolidation (in the time unit of the permeability); the
        loads change linearly with the time.
    activate, deactivate : sequence of str
        Sets that become part of the body at the phase's start (their points start at their
        stress and state, their weight is applied over the phase) or leave it (their
        stiffness and weight go, and the forces they exerted on the rest are released over
        the phase).
    loads : mapping of str to array or None
        Named nodal force vectors the body carries at the end of the phase (of the
        displacement field); None removes a load. Loads not named keep their values; the
        loads the body carries when the construction starts are named ``"initial"``.
    displacements : sequence of (dofs, values)
        Prescribed displacements that change by ``values`` over the phase (new supports, or
        supports moved). The others stay where they are.
    release : dofs, optional
        Prescribed degrees of freedom set free; their reactions are released over the phase.
    reset_displacements : bool
        Set the displacements to zero at the phase's start (they count from there).
    prepare : callable, optional
        ``prepare(body)`` at the phase's start, after the sets' changes: to drain a new
        surface, for one.
    """

    name: str
    drainage: str = "drained"
    steps: Union[int, Sequence[float]] = 1
    time: float = 0.0
    activate: Sequence[str] = ()
    deactivate: Sequence[str] = ()
    loads: Mapping[str, Optional[npt.ArrayLike]] = field(default_factory=dict)
    displacements: Sequence[tuple[npt.ArrayLike, npt.ArrayLike]] = ()
    release: Optional[npt.ArrayLike] = None
    reset_displacements: bool = False
    prepare: Optional[Callable[[Solid], None]] = None

    def __post_init__(self) -> None:
        if self.drainage not in DRAINAGE:
            raise ValueError(f"phase {self.name!r}: drainage must be one of "
                             f"{', '.join(DRAINAGE)}, got {self.drainage!r}")
        consolidating = self.drainage == "consolidation"
        if consolidating != (np.isfinite(self.time) and self.time > 0.0):
            raise ValueError(f"phase {self.name!r}: a {self.drainage} phase needs "
                             f"{'a positive' if consolidating else 'no'} time, got {self.time}")
        self.activate, self.deactivate = _names(self.activate), _names(self.deactivate)
        both = set(self.activate) & set(self.deactivate)
        if both:
            raise ValueError(f"phase {self.name!r} activates and deactivates {sorted(both)}")
        _fractions(self.steps)


@dataclass
class Snapshot:
    """The body's state at the end of a phase (copies)."""

    u: np.ndarray                                 #: displacements
    stress: np.ndarray                            #: effective stresses (N, 6) of the points
    states: dict                                  #: each set's state variables (n, k)
    pore_pressure: np.ndarray                     #: excess pore pressures (N,) at the points
    nodal_pore_pressure: Optional[np.ndarray]     #: excess pore pressures at their nodes
    time: float
    active: tuple                                 #: the names of the active sets

    @classmethod
    def of(cls, body: Solid) -> "Snapshot":
        nodal = getattr(body, "nodal_pore_pressure", None)
        return cls(u=body.u.copy(), stress=np.array(body.points.committed_stress),
                   states={name: np.array(s.points.committed_state)
                           for name, s in body.sets.items()},
                   pore_pressure=np.array(body.pore_pressure),
                   nodal_pore_pressure=None if nodal is None else nodal.copy(),
                   time=float(body.time),
                   active=tuple(name for name, s in body.sets.items() if s.active))


@dataclass
class PhaseResult:
    """A phase run: the phase, every step tried (as :func:`~soilstep.fe.advance` returns
    them) and the state at its end."""

    phase: Phase
    history: list[StepResult]
    end: Snapshot

    @property
    def name(self) -> str:
        return self.phase.name


def _held(body: Solid) -> None:
    """Hold every prescribed degree of freedom where it is."""
    for dof in body._prescribed:
        body._prescribed[dof] = 0.0


def _from_balance(body: Solid, loads: np.ndarray) -> None:
    """Loads that go from those holding the committed state (load factor 0) to ``loads``
    plus the weight (load factor 1)."""
    balance = body.internal_forces(body.total_stress(body.points.committed_stress))
    body.constant_load = balance - body.weight_forces()
    body.reference_load = loads - body.constant_load
    body.load_factor = 0.0


class Construction:
    """Phases of a construction run on a body, one after the other; ``results`` keeps each
    one's :class:`PhaseResult` by name, in order.

    The body's start state is checked for equilibrium with its loads (see
    :meth:`Solid.check_start <soilstep.fe.Solid.check_start>`) before the first phase. Over
    each phase the body's load factor goes from 0 to 1: the phase's loads and displacements
    are the changes over it.
    """

    def __init__(self, body: Solid) -> None:
        self.body = body
        #: The named loads the body carries (nodal forces of the displacement field), from
        #: the first phase on.
        self.loads: dict[str, np.ndarray] = {}
        self.results: dict[str, PhaseResult] = {}

    def run(self, phases: Union[Phase, Sequence[Phase]], *, tangent: str = "consistent",
            tol: float = 1e-6, max_iterations: int = 25, max_cuts: int = 8,
            on_step: Union[Callable[[Solid, StepResult], None], Sequence, None] = None,
            progress: Optional[bool] = None) -> list[PhaseResult]:
        """Run the phases in turn; the step options are :func:`~soilstep.fe.advance`'s (a
        progress bar of each phase is labelled with its name)."""
        phases = [phases] if isinstance(phases, Phase) else list(phases)
        names = [p.name for p in phases]
        repeated = {n for n in names if names.count(n) > 1 or n in self.results}
        if repeated:
            raise ValueError(f"phase names must be new and differ: {sorted(repeated)}")
        body = self.body
        body.check_start()
        if not self.results:
            self.loads["initial"] = (body.external_forces(body.load_factor)[:body.basis.N]
                                     - body.weight_forces())
        done = []
        for phase in phases:
            self._start(phase)
            options = dict(tangent=tangent, tol=tol, max_iterations=max_iterations,
                           max_cuts=max_cuts, on_step=on_step, progress=progress,
                           label=phase.name)
            if phase.drainage == "consolidation":
                fractions = _fractions(phase.steps, _GROWTH)
                history = consolidate(body, body.time + phase.time * fractions,
                                      load_factors=fractions, **options)
            else:
                history = advance(body, _fractions(phase.steps), drainage=phase.drainage,
                                  **options)
            result = PhaseResult(phase, history, Snapshot.of(body))
            self.results[phase.name] = result
            done.append(result)
        return done

    def _start(self, phase: Phase) -> None:
        """Make a phase's changes and set the loads and displacements of its steps."""
        body = self.body
        n = body.basis.N
        for name in (*phase.activate, *phase.deactivate):
            if name not in body.sets:
                raise ValueError(f"phase {phase.name!r}: no set {name!r}; the sets are "
                                 f"{', '.join(body.sets)}")
        if phase.drainage == "consolidation" and not hasattr(body, "nodal_pore_pressure"):
            raise ValueError(f"phase {phase.name!r}: a Solid has no pore-pressure field to "
                             f"consolidate: use SaturatedSolid")
        for name in phase.activate:
            if body.sets[name].active:
                raise ValueError(f"phase {phase.name!r}: set {name!r} is active already")
        for name in phase.deactivate:
            if not body.sets[name].active:
                raise ValueError(f"phase {phase.name!r}: set {name!r} is not active")
        loads = {}
        for name, force in phase.loads.items():
            if force is not None:
                force = np.asarray(force, dtype=float)
                if force.shape != (n,) or not np.isfinite(force).all():
                    raise ValueError(f"phase {phase.name!r}: load {name!r} must be a finite "
                                     f"vector of shape ({n},), got shape {force.shape}")
            loads[name] = force
        changes = []
        for dofs, values in phase.displacements:
            dofs = body._dof_indices(dofs)
            values = np.broadcast_to(np.asarray(values, dtype=float), dofs.shape)
            if not np.isfinite(values).all():
                raise ValueError(f"phase {phase.name!r}: displacements must be finite")
            changes.append((dofs, values))
        released = [] if phase.release is None else body._dof_indices(phase.release).tolist()

        if phase.reset_displacements:
            body.u = np.zeros_like(body.u)
        for name in phase.deactivate:
            body.set_active(name, False)
        for name in phase.activate:
            body.set_active(name, True)
        if phase.prepare is not None:
            phase.prepare(body)
        for name, force in loads.items():
            if force is None:
                self.loads.pop(name, None)
            else:
                self.loads[name] = force
        _held(body)
        for dof in released:
            body._prescribed.pop(dof, None)
        for dofs, values in changes:
            body._prescribed.update(zip(dofs.tolist(), values.tolist()))
        total = sum(self.loads.values(), np.zeros(n))
        _from_balance(body, total)


# --- gravity loading ---------------------------------------------------------------------

def gravity_loading(body: Solid, steps: Union[int, Sequence[float]] = 1,
                    **options) -> list[StepResult]:
    """The start state of ground that is not level, from the sets' own models: the weight of
    the active sets and the water (and the loads the body carries) applied from the start
    stresses (zero, as a rule) in ``steps`` drained load steps, with the body's supports;
    ``options`` as for :func:`~soilstep.fe.advance`, whose steps are returned. The soil
    yields where it must.

    The displacements are then set to zero and the load factor to 0: the body starts from
    the stresses of its weight, in equilibrium with it. It comes before the body's first
    step. For models that cannot start from zero stress (Modified Cam Clay), give the sets
    :class:`~soilstep.fe.ground.ElasticGravity` starts instead.
    """
    if body.load_factor != 0.0 or body.u.any() or body._start_checked:
        raise ValueError("gravity loading makes the start state: it comes before any step")
    n = body.basis.N
    constant, reference = body.constant_load, body.reference_load
    prescribed = dict(body._prescribed)
    loads = body.external_forces(0.0)[:n] - body.weight_forces()
    _held(body)
    _from_balance(body, loads)
    body._start_checked = True  # the start without its weight is the point
    try:
        history = advance(body, _fractions(steps), drainage="drained",
                          **{"label": "gravity loading", **options})
    finally:
        body._start_checked = False
        body._prescribed = prescribed
        body.constant_load, body.reference_load = constant, reference
    body.u = np.zeros_like(body.u)
    body.load_factor = 0.0
    return history
