"""Load steps of a :class:`~soilstep.fe.Solid`: Newton iterations on the displacements with the
points' tangent, and cut-back (revert, halve, go on) where a point fails or the iterations do
not converge."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Optional, Union

import numpy as np

from .linear import LinearSolver, SingularStiffnessError, make_solver, solve
from .progress import StepProgress
from .solid import Solid

__all__ = ["StepResult", "LoadSteppingError", "DRAINAGE", "step", "advance", "consolidate",
           "time_steps"]

# Iterations over which the out-of-balance force must at least halve.
_STALL = 5


@dataclass
class StepResult:
    """One load step tried: from the committed load factor to ``load_factor``."""

    load_factor: float
    converged: bool
    #: Norm of the out-of-balance force at the free degrees of freedom relative to the force
    #: level, before each iteration's correction (the last one is the converged residual).
    residuals: list[float] = field(default_factory=list)
    #: Why the step failed: the first point that could not be integrated, or no convergence.
    reason: Optional[str] = None
    #: Factor to cut the step by when it failed (the points' suggestion, or 1/2).
    cut_back: float = 1.0
    #: Seconds spent integrating the points, in the linear solves, and in all of the step
    #: (the rest is assembly).
    material_time: float = 0.0
    solve_time: float = 0.0
    total_time: float = 0.0

    @property
    def iterations(self) -> int:
        """Newton corrections made."""
        return max(len(self.residuals) - 1, 0)


class LoadSteppingError(RuntimeError):
    """A load step could not be completed even at the smallest step size; ``history`` holds
    the steps tried, the failed ones included."""

    def __init__(self, message: str, history: list[StepResult]) -> None:
        super().__init__(message)
        self.history = history


#: How the pore water behaves over a step: no excess pore pressure changes (drained), no
#: water flows (undrained), or it flows by Darcy's law over the step's time (consolidation).
DRAINAGE = ("drained", "undrained", "consolidation")


def step(body: Solid, load_factor: float, *, dt: float = 0.0, drainage: Optional[str] = None,
         theta: float = 1.0, tangent: str = "consistent", tol: float = 1e-6,
         max_iterations: int = 25, clock: Optional[Callable[[], float]] = None,
         solver: Union[str, LinearSolver, None] = None, substeps: str = "hold") -> StepResult:
    """Take the body from its committed state to ``load_factor`` (and, in consolidation, over
    the time ``dt``) by Newton iterations.

    Each iteration integrates every point from its committed state over the strain of the
    whole step so far, assembles the out-of-balance vector and its Jacobian from the points'
    stresses and tangents (and the water's matrices in a saturated body), and corrects the
    free unknowns. The step converges when the out-of-balance forces at the free degrees of
    freedom are below ``tol`` times the force level (the largest of the internal, external
    and reaction forces; the water's volume balance likewise against its volume level). A
    converged step is committed (displacements, pore pressures, points, load factor, time);
    a failed one leaves the body as it was.

    ``drainage`` is one of :data:`DRAINAGE`: by default ``"consolidation"`` when ``dt`` is
    positive, otherwise ``"undrained"`` for a saturated body (and the body's own behaviour
    for a :class:`Solid`). ``theta`` weights the flow between the start (0) and the end (1,
    backward Euler, the default) of a consolidation step.

    With ``substeps="hold"`` (the default), after the first iteration every point holds the
    substep sizes it chose there, while their error stays below twice its model's ``STOL``
    (see :meth:`MaterialPoints.integrate <soilstep.points.MaterialPoints.integrate>`), so the
    integrated stresses are smooth functions of the strains and the consistent tangent gives
    quadratic convergence whatever the model's ``STOL``. With ``substeps="choose"`` the points
    choose their sizes afresh in every iteration, so that each converged stress is exactly a
    plain solve of its increment; the tolerance then cannot usefully be much tighter than the
    points' own, since a point's stress moves by about its ``STOL`` wherever its choice changes
    between iterations, and the out-of-balance force stops falling there. Iterations that
    stop falling (no halving of the out-of-balance force over five of them) end the step as
    not converged.

    ``solver`` solves the linear systems: a name of :data:`soilstep.fe.linear.SOLVERS`
    (``"auto"`` by default: :func:`soilstep.fe.linear.choose` picks by the body's kind and
    size) or a :class:`~soilstep.fe.linear.LinearSolver`, which keeps what it learns from one
    system to the next (an ordering, a multigrid hierarchy).

    Raises :class:`SingularStiffnessError` when the stiffness of the converged state is
    singular (the body is not held); a tangent that is singular in an iteration fails the step
    instead, as a smaller step may pass. Before the body's first step, raises
    :class:`~soilstep.fe.ground.StartEquilibriumError` when its start state is out of balance
    with its loads (see :meth:`Solid.check_start <soilstep.fe.Solid.check_start>`).
    """
    import time

    _check_load_factor(load_factor)
    _check_iterations(tol, max_iterations)
    _check_substeps(substeps)
    if drainage is None:
        drainage = "consolidation" if dt > 0.0 else "undrained"
    if drainage not in DRAINAGE:
        raise ValueError(f"drainage must be one of {', '.join(DRAINAGE)}, got {drainage!r}")
    if (drainage == "consolidation") != (dt > 0.0):
        raise ValueError(f"a {drainage} step needs {'a positive' if drainage == 'consolidation' else 'no'} "
                         f"time step, got dt = {dt}")
    if not 0.5 <= theta <= 1.0:
        raise ValueError(f"theta must lie in [0.5, 1] for a stable time integration, got {theta}")
    # A start out of balance with the loads would move the ground in this step: refused.
    body.check_start()
    clock = clock or time.perf_counter
    start = clock()
    solver = make_solver(solver, body, tol)
    result = StepResult(load_factor=float(load_factor), converged=False)
    prescribed, increments = body.constraints(load_factor, drainage)
    free = np.ones(body.n_dofs, dtype=bool)
    free[prescribed] = False
    free = np.flatnonzero(free)
    dx = np.zeros(body.n_dofs)
    dx[prescribed] = increments
    # Predictor: the free unknowns that the Jacobian of the converged state gives for the
    # prescribed increments and the change of the loads, so that the first iteration does not
    # strain the elements at the supports alone.
    n_u = body.basis.N
    zero = np.zeros((body.points.n_points, 6))
    J = body.jacobian(body.tangent(), dt, theta)
    r, _ = body.residual(np.zeros(body.n_dofs), body.points.committed_stress, zero,
                         load_factor, dt, theta)
    r = r + J @ dx
    reduction = body.reduction(free)
    t0 = clock()
    dx[free] = -solve(J, r, free, reduction, body.unknown_scale(J), solver)
    result.solve_time += clock() - t0
    # The points choose their substep sizes in the first iteration and hold them in the later
    # ones, so that each point's stress is a smooth function of its strain, whose derivative
    # the tangent is, and the iterations converge at the model's own STOL.
    sizes = "start" if substeps == "hold" else "choose"
    for iteration in range(max_iterations + 1):
        t0 = clock()
        strain = body.strain(dx[:n_u])
        update = body.points.integrate(strain, tangent=tangent,
                                       components=body.tangent_components, substeps=sizes)
        result.material_time += clock() - t0
        if not update.ok:
            body.points.revert()
            result.reason = update.first_failure()
            result.cut_back = update.load_factor
            break
        r, levels = body.residual(dx, update.stress, strain, load_factor, dt, theta)
        unbalanced = r[free] / levels[free]
        if reduction is not None:
            unbalanced = reduction.T @ unbalanced
        residual = float(np.linalg.norm(unbalanced))
        result.residuals.append(residual)
        if residual <= tol:
            body.commit_step(dx, strain, load_factor, dt)
            body._converged_tangent = update.tangent
            result.converged = True
            break
        stalled = iteration >= _STALL and residual > 0.5 * result.residuals[-1 - _STALL]
        if iteration == max_iterations or stalled or not np.isfinite(residual):
            body.points.revert()
            result.reason = (f"no convergence in {iteration} iterations: out-of-balance force "
                             f"{residual:.3g} of the force level, tolerance {tol:g}")
            result.cut_back = 0.5
            break
        J = body.jacobian(update.tangent, dt, theta)
        try:
            t0 = clock()
            dx[free] -= solve(J, r, free, reduction, body.unknown_scale(J), solver)
            result.solve_time += clock() - t0
            sizes = substeps
        except SingularStiffnessError:
            # The predictor's Jacobian was solved with, so the body is held: the points'
            # tangents of this trial state have lost their stiffness, which a smaller step
            # may not.
            body.points.revert()
            result.reason = (f"iteration {iteration + 1}: the stiffness of the points' "
                             f"tangents is singular or not finite")
            result.cut_back = 0.5
            break
    result.total_time = clock() - start
    return result


def advance(body: Solid, load_factors: Sequence[float], *, drainage: Optional[str] = None,
            tangent: str = "consistent", tol: float = 1e-6, max_iterations: int = 25,
            max_cuts: int = 8,
            on_step: Union[Callable[[Solid, StepResult], None], Sequence, None] = None,
            progress: Optional[bool] = None, label: str = "load steps",
            solver: Union[str, LinearSolver, None] = None,
            substeps: str = "hold") -> list[StepResult]:
    """Take the body through the load factors in turn, each as one load step where it
    converges; a step that fails is reverted and taken again in smaller parts (the factor the
    step suggests, at most ``max_cuts`` times in a row), and the parts are then grown back
    towards the step asked for. No time passes: a saturated body is loaded ``"undrained"``
    unless ``drainage="drained"``.

    ``on_step(body, result)`` is called after each converged step (a list of such functions:
    each in turn). ``progress`` shows a bar
    (True), none (False), or one where someone watches, a terminal or a notebook (None);
    ``label`` names the bar. ``solver`` and ``substeps`` are as for :func:`step`, one solver
    for all the steps. Returns every step tried, the failed ones included; raises
    :class:`LoadSteppingError` when a step fails after ``max_cuts`` cuts, and
    :class:`SingularStiffnessError` at once when the body is not held.
    """
    targets = [(float(target), None) for target in load_factors]
    return _march(body, targets, drainage=drainage, theta=1.0, tangent=tangent, tol=tol,
                  max_iterations=max_iterations, max_cuts=max_cuts, on_step=on_step,
                  progress=progress, label=label, solver=solver, substeps=substeps)


def consolidate(body: Solid, times: Sequence[float], *,
                load_factors: Optional[Sequence[float]] = None, theta: float = 1.0,
                tangent: str = "consistent", tol: float = 1e-6, max_iterations: int = 25,
                max_cuts: int = 8,
                on_step: Union[Callable[[Solid, StepResult], None], Sequence, None] = None,
                progress: Optional[bool] = None, label: str = "consolidation",
                solver: Union[str, LinearSolver, None] = None, substeps: str = "hold"
                ) -> list[StepResult]:
    """Let a saturated body consolidate: time steps to each of ``times`` (absolute times, in
    the time unit of the permeability), the water flowing to the drained boundaries by
    Darcy's law. The load factor stays as it is, or follows ``load_factors`` (one per time: a
    load applied over time, as a construction).

    Time steps share :func:`advance`'s Newton iterations, revert and cut-back: a time step
    that fails is taken again in parts. ``theta`` weights the flow between the start and the
    end of each step (1: backward Euler). ``on_step``, ``progress``, ``label``, ``solver`` and
    ``substeps`` as for :func:`advance`.
    """
    times = [float(t) for t in times]
    if load_factors is None:
        load_factors = [body.load_factor] * len(times)
    if len(load_factors) != len(times):
        raise ValueError(f"{len(load_factors)} load factors for {len(times)} times")
    previous = body.time
    for t in times:
        if not (np.isfinite(t) and t > previous):
            raise ValueError(f"the times must be finite and increase from the body's time "
                             f"{body.time:g}, got {t:g} after {previous:g}")
        previous = t
    targets = [(float(lf), t) for lf, t in zip(load_factors, times)]
    return _march(body, targets, drainage="consolidation", theta=theta, tangent=tangent,
                  tol=tol, max_iterations=max_iterations, max_cuts=max_cuts, on_step=on_step,
                  progress=progress, label=label, solver=solver, substeps=substeps)


def time_steps(end: float, first: float, growth: float = 1.5,
               start: float = 0.0) -> np.ndarray:
    """Times from ``start`` to ``end`` whose steps start at ``first`` and grow by ``growth``
    (the last one is cut to end at ``end``): consolidation is fast at first and slow later."""
    if not (0.0 < first and start < end and growth >= 1.0):
        raise ValueError(f"need 0 < first, start < end and growth >= 1, got first={first}, "
                         f"start={start}, end={end}, growth={growth}")
    times, t, dt = [], start, first
    while t + dt < end * (1.0 - 1e-12):
        t += dt
        times.append(t)
        dt *= growth
    times.append(end)
    return np.array(times)


def _march(body: Solid, targets: list, *, drainage, theta, tangent, tol, max_iterations,
           max_cuts, on_step, progress=None, label="steps", solver=None,
           substeps="hold") -> list[StepResult]:
    """Steps to each target (load factor, time or None), cut back and grown again."""
    _check_iterations(tol, max_iterations)
    _check_substeps(substeps)
    # One solver for every step, so that what it learns carries over.
    solver = make_solver(solver, body, tol)
    if isinstance(max_cuts, bool) or not isinstance(max_cuts, (int, np.integer)) \
            or max_cuts < 0:
        raise ValueError(f"max_cuts must be a whole number, 0 or more, got {max_cuts!r}")
    for target, _ in targets:
        _check_load_factor(target)
    history: list[StepResult] = []
    bar = StepProgress(progress, len(targets), label)
    try:
        for number, (target, end) in enumerate(targets):
            _march_to(body, target, end, number, history, bar, drainage=drainage, theta=theta,
                      tangent=tangent, tol=tol, max_iterations=max_iterations,
                      max_cuts=max_cuts, on_step=on_step, solver=solver, substeps=substeps)
    finally:
        bar.close()
    return history


def _march_to(body: Solid, target: float, end: Optional[float], number: int,
              history: list[StepResult], bar: StepProgress, *, drainage, theta, tangent, tol,
              max_iterations, max_cuts, on_step, solver=None, substeps="hold") -> None:
    """Steps to one target (load factor, and time or None), cut back and grown again."""
    timed = end is not None
    span = (target - body.load_factor, (end - body.time) if timed else 0.0)
    fraction, size, cuts = 0.0, 1.0, 0
    start = (body.load_factor, body.time if timed else 0.0)
    while fraction < 1.0:
        trial = min(1.0, fraction + size)
        load_factor = target if trial == 1.0 else start[0] + trial * span[0]
        dt = (trial - fraction) * span[1]
        result = step(body, load_factor, dt=dt, drainage=drainage, theta=theta,
                      tangent=tangent, tol=tol, max_iterations=max_iterations, solver=solver,
                      substeps=substeps)
        history.append(result)
        where = (f"t = {body.time:.4g}" if timed else f"load factor {body.load_factor:.4g}")
        bar.update(number + (trial if result.converged else fraction), where,
                   result.iterations, result.converged)
        if result.converged:
            fraction, cuts = trial, 0
            if timed and trial == 1.0:
                body.time = end  # exactly, not as a sum of parts
            for call in _callbacks(on_step):
                call(body, result)
            # Grow a cut step back towards the step asked for.
            size = min(2.0 * size, 1.0 - fraction) if fraction < 1.0 else size
            continue
        cuts += 1
        if cuts > max_cuts:
            what = f"time {end:g}" if timed else f"load factor {target:g}"
            raise LoadSteppingError(
                f"the step to {what} failed at a step of {trial - fraction:.3g} of it "
                f"after {max_cuts} cuts: {result.reason}", history)
        size = (trial - fraction) * result.cut_back


def _callbacks(on_step) -> list:
    """``on_step`` as a list: none, one function, or several (a writer and a history, say)."""
    if on_step is None:
        return []
    return list(on_step) if isinstance(on_step, (list, tuple)) else [on_step]


#: How :func:`step` sizes the points' substeps over its Newton iterations.
SUBSTEPS = ("hold", "choose")


def _check_substeps(substeps: str) -> None:
    if substeps not in SUBSTEPS:
        raise ValueError(f"substeps must be one of {', '.join(SUBSTEPS)}, got {substeps!r}")


def _check_load_factor(load_factor: float) -> None:
    if not np.isfinite(load_factor):
        raise ValueError(f"the load factor must be finite, got {load_factor}")


def _check_iterations(tol: float, max_iterations: int) -> None:
    """Refuse settings under which no step could converge or fail for a reason."""
    if not 0.0 < tol < np.inf:
        raise ValueError(f"tol must be positive and finite, got {tol!r}")
    if isinstance(max_iterations, bool) or not isinstance(max_iterations, (int, np.integer)) \
            or max_iterations < 1:
        raise ValueError(f"max_iterations must be a whole number, 1 or more, got "
                         f"{max_iterations!r}")
