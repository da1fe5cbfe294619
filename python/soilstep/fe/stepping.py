"""Load steps of a :class:`~soilstep.fe.Solid`: Newton iterations on the displacements with the
points' tangent, and cut-back (revert, halve, go on) where a point fails or the iterations do
not converge."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Optional

import numpy as np

from .linear import SingularStiffnessError, solve_free
from .solid import Solid

__all__ = ["StepResult", "LoadSteppingError", "step", "advance"]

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
    #: Seconds spent integrating the points and in the rest (assembly, linear solves).
    material_time: float = 0.0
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


def step(body: Solid, load_factor: float, *, tangent: str = "consistent", tol: float = 1e-6,
         max_iterations: int = 25, clock: Optional[Callable[[], float]] = None) -> StepResult:
    """Take the body from its committed load factor to ``load_factor`` by Newton iterations.

    Each iteration integrates every point from its committed state over the strain of the
    whole step so far, assembles the out-of-balance force and the stiffness from the points'
    stresses and tangents, and corrects the free displacements. The step converges when the
    out-of-balance force at the free degrees of freedom is below ``tol`` times the force level
    (the largest of the internal, external and reaction forces). A converged step is committed
    (displacements, points, load factor); a failed one leaves the body as it was.

    The tolerance cannot usefully be much tighter than the points' own (their ``STOL``): where
    a point's substeps change from one iteration to the next, its stress changes by about that
    much, and the out-of-balance force stops falling there. Iterations that stop falling (no
    halving of the out-of-balance force over five of them) end the step as not converged.

    Raises :class:`SingularStiffnessError` when the stiffness of the converged state is
    singular (the body is not held); a tangent that is singular in an iteration fails the step
    instead, as a smaller step may pass.
    """
    import time

    _check_load_factor(load_factor)
    _check_iterations(tol, max_iterations)
    clock = clock or time.perf_counter
    start = clock()
    result = StepResult(load_factor=float(load_factor), converged=False)
    prescribed, free = body.prescribed_dofs, body.free_dofs
    du = np.zeros(body.basis.N)
    du[prescribed] = (load_factor - body.load_factor) * body.prescribed_values()
    f_ext = body.external_forces(load_factor)
    # Predictor: the free displacements that the stiffness of the converged state gives for
    # the prescribed displacements and the change of the loads, so that the first iteration
    # does not strain the elements at the supports alone.
    K = body.stiffness(body.tangent())
    r = body.internal_forces(body.total_stress(body.points.committed_stress)) - f_ext + K @ du
    du[free] = -solve_free(K, r, free)
    for iteration in range(max_iterations + 1):
        t0 = clock()
        strain = body.strain(du)
        update = body.points.integrate(strain, tangent=tangent,
                                       components=body.tangent_components)
        result.material_time += clock() - t0
        if not update.ok:
            body.points.revert()
            result.reason = update.first_failure()
            result.cut_back = update.load_factor
            break
        f_int = body.internal_forces(body.total_stress(update.stress, strain))
        r = f_int - f_ext
        level = max(np.linalg.norm(f_int), np.linalg.norm(f_ext), np.finfo(float).tiny)
        residual = float(np.linalg.norm(r[free]) / level)
        result.residuals.append(residual)
        if residual <= tol:
            body.points.commit()
            body.pore_pressure = body.trial_pore_pressure(strain)
            body._converged_tangent = update.tangent
            body.u = body.u + du
            body.load_factor = float(load_factor)
            result.converged = True
            break
        stalled = iteration >= _STALL and residual > 0.5 * result.residuals[-1 - _STALL]
        if iteration == max_iterations or stalled or not np.isfinite(residual):
            body.points.revert()
            result.reason = (f"no convergence in {iteration} iterations: out-of-balance force "
                             f"{residual:.3g} of the force level, tolerance {tol:g}")
            result.cut_back = 0.5
            break
        K = body.stiffness(update.tangent)
        try:
            du[free] -= solve_free(K, r, free)
        except SingularStiffnessError:
            # The predictor's stiffness was solved with, so the body is held: the points'
            # tangents of this trial state have lost their stiffness, which a smaller step
            # may not.
            body.points.revert()
            result.reason = (f"iteration {iteration + 1}: the stiffness of the points' "
                             f"tangents is singular or not finite")
            result.cut_back = 0.5
            break
    result.total_time = clock() - start
    return result


def advance(body: Solid, load_factors: Sequence[float], *, tangent: str = "consistent",
            tol: float = 1e-6, max_iterations: int = 25, max_cuts: int = 8,
            on_step: Optional[Callable[[Solid, StepResult], None]] = None) -> list[StepResult]:
    """Take the body through the load factors in turn, each as one load step where it
    converges; a step that fails is reverted and taken again in smaller parts (the factor the
    step suggests, at most ``max_cuts`` times in a row), and the parts are then grown back
    towards the step asked for.

    ``on_step(body, result)`` is called after each converged step. Returns every step tried,
    the failed ones included; raises :class:`LoadSteppingError` when a step fails after
    ``max_cuts`` cuts, and :class:`SingularStiffnessError` at once when the body is not held.
    """
    _check_iterations(tol, max_iterations)
    if isinstance(max_cuts, bool) or not isinstance(max_cuts, (int, np.integer)) \
            or max_cuts < 0:
        raise ValueError(f"max_cuts must be a whole number, 0 or more, got {max_cuts!r}")
    load_factors = [float(target) for target in load_factors]
    for target in load_factors:
        _check_load_factor(target)
    history: list[StepResult] = []
    for target in load_factors:
        size = target - body.load_factor
        cuts = 0
        while body.load_factor != target:
            remaining = target - body.load_factor
            trial = target if abs(size) >= abs(remaining) else body.load_factor + size
            result = step(body, trial, tangent=tangent, tol=tol, max_iterations=max_iterations)
            history.append(result)
            if result.converged:
                cuts = 0
                if on_step is not None:
                    on_step(body, result)
                # Grow a cut step back towards the step asked for.
                size = min(abs(2.0 * size), abs(target - body.load_factor)) * np.sign(remaining)
                continue
            cuts += 1
            if cuts > max_cuts:
                raise LoadSteppingError(
                    f"the load step to load factor {target:g} failed at a step of "
                    f"{abs(trial - body.load_factor):.3g} after {max_cuts} cuts: {result.reason}",
                    history)
            size = (trial - body.load_factor) * result.cut_back
    return history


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
