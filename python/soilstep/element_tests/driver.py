"""The mixed stress/strain control driver: runs a model through a list of steps."""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager

import numpy as np

from .. import abstract
from .._voigt import to_tensor, to_voigt
from .paths import Step
from .results import ElementTestResult

__all__ = ["ElementTestError", "run", "count_calls", "MODEL_METHODS"]

# Python methods a model may define; the engine calls them on the instance, so instance
# attributes wrapping them see every call the engine makes.
MODEL_METHODS = (
    "compute_D_e",
    "compute_f",
    "compute_derivatives",
    "compute_elastic_state_variable_increment",
    "get_state_variables",
    "set_state_variables",
)


class ElementTestError(RuntimeError):
    """An increment could not be completed.

    Attributes: ``step`` and ``increment`` (1-based), ``n_increments`` of the step,
    ``residual`` (largest stress residual of the last iterate, or None when the model's solve
    itself failed), ``tolerance``, and ``result``, the test up to the last converged increment.
    The model is left at that last converged state.
    """

    def __init__(self, message: str, step: int, increment: int, n_increments: int,
                 residual: float | None = None, tolerance: float | None = None,
                 result: ElementTestResult | None = None) -> None:
        super().__init__(message)
        self.step = step
        self.increment = increment
        self.n_increments = n_increments
        self.residual = residual
        self.tolerance = tolerance
        self.result = result



def _python_methods(model):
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
    for name in _python_methods(model):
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


def _total_calls(counts):
    return sum(v for k, v in counts.items() if k != "time")


class _NotConverged(Exception):
    def __init__(self, iterations, residual, reason, final=False):
        super().__init__(reason)
        self.iterations = iterations
        self.residual = residual
        self.reason = reason
        self.final = final  # splitting the increment cannot help


class _Driver:
    def __init__(self, model, rtol, atol, max_iterations, tangent, max_strain_update, max_splits):
        if tangent not in ("auto", "continuum", "fd"):
            raise ValueError(f"tangent must be 'auto', 'continuum' or 'fd', got {tangent!r}")
        self.model = model
        self.rtol = float(rtol)
        self.atol = float(atol)
        self.max_iterations = int(max_iterations)
        self.tangent = tangent
        self.max_strain_update = float(max_strain_update)
        self.max_splits = int(max_splits)
        self.elastoplastic = isinstance(model, abstract.Elastoplastic)
        self.ftol = model.settings.FTOL if self.elastoplastic else 0.0
        self.solves = 0
        self.splits = 0

    def trial(self, sigma0, state0, deps):
        """Stress and state after the increment deps from (sigma0, state0); the model keeps them."""
        m = self.model
        m.set_sigma_prime_tilde(sigma0)
        m.set_state_variables(state0.copy())
        m.set_Delta_epsilon_tilde(deps)
        self.solves += 1
        m.solve()
        return (np.array(m.get_sigma_prime_tilde(), dtype=float).reshape(6),
                np.array(m.get_state_variables(), dtype=float).reshape(-1))

    def restore(self, sigma0, state0):
        self.model.set_sigma_prime_tilde(sigma0)
        self.model.set_state_variables(state0.copy())

    def continuum_tangent(self, sigma, state, deps):
        """D_ep at (sigma, state) for loading along deps; D_e when the point is elastic."""
        m = self.model
        S = to_tensor(sigma)
        D = np.array(m.compute_D_e(S, np.zeros((3, 3))), dtype=float)
        if not self.elastoplastic:
            return D
        if m.compute_f(S, state) < -self.ftol:
            return D
        d = m.compute_derivatives(S, state)
        a = to_voigt(d.df_dsigma_prime)
        b = to_voigt(d.dg_dsigma_prime)
        H = float(np.sum(d.H_s))
        aD = a @ D
        if aD @ deps <= 0.0:
            return D  # unloading from the surface
        denominator = aD @ b + H
        if not denominator > 0.0 or not math.isfinite(denominator):
            return D
        return D - np.outer(D @ b, aD) / denominator

    def fd_tangent(self, sigma0, state0, deps, sigma, S):
        """Rows S, columns S of d(sigma)/d(deps): forward differences, one solve per column."""
        J = np.zeros((len(S), len(S)))
        h = 1e-7 * max(np.abs(deps).max(), 1e-6)
        for j, i in enumerate(S):
            e = deps.copy()
            e[i] += h
            s_h, _ = self.trial(sigma0, state0, e)
            J[:, j] = (s_h[S] - sigma[S]) / h
        return J

    def solve_increment(self, sigma0, state0, deps_known, S, target, tol, C0, guess, depth=0):
        """Returns (sigma, state, strain increment, iterations); the model holds the new state.

        The engine's adaptive substepping makes the stress a piecewise smooth function of the
        strain increment, with small jumps where the number of substeps changes; when a target
        falls in such a jump no strain meets it, so an increment whose iteration stalls is
        retried as two halves (whose jumps lie elsewhere), up to max_splits times.
        """
        try:
            return self.newton(sigma0, state0, deps_known, S, target, tol, C0, guess)
        except _NotConverged as error:
            if error.final or depth >= self.max_splits:
                raise
        self.splits += 1
        half_target = 0.5 * (sigma0[S] + target)
        half_guess = None if guess is None else 0.5 * guess
        s1, st1, d1, it1 = self.solve_increment(sigma0, state0, 0.5 * deps_known, S,
                                                half_target, tol, C0, half_guess, depth + 1)
        s2, st2, d2, it2 = self.solve_increment(s1, st1, 0.5 * deps_known, S, target, tol, C0,
                                                d1[S], depth + 1)
        return s2, st2, d1 + d2, it1 + it2

    def path_increment(self, sigma0, state0, deps_known, S, target, tol, C0, guess, m):
        """The increment as m equal sub-increments; returns (sigma, state, pieces, iterations)."""
        sigma, state = sigma0, state0
        pieces = []
        iterations = 0
        start = sigma0[S]
        for j in range(1, m + 1):
            sub_target = target if j == m else start + (target - start) * (j / m)
            sigma, state, d, its = self.solve_increment(sigma, state, deps_known / m, S,
                                                        sub_target, tol, C0, guess)
            pieces.append(d)
            iterations += its
            guess = d[S]
        return sigma, state, pieces, iterations

    def newton(self, sigma0, state0, deps_known, S, target, tol, C0, guess):
        """One increment by Newton iteration on the unknown strains S.

        First iterate: ``guess`` (the unknown strains of the previous increment of the step,
        usually close to the answer) or else the tangent ``C0`` at the start, linearised about
        zero strain. Then Newton steps with the continuum tangent D_ep (two Python calls instead
        of a full solve per unknown), improved by Broyden's rank-one updates from the residuals
        already computed (no extra solve); finite differences of solve take over when the
        residual stops falling fast.
        """
        deps = deps_known.copy()
        if len(S) == 0:
            sigma, state = self.trial(sigma0, state0, deps)
            return sigma, state, deps, 1
        K = np.setdiff1d(np.arange(6), S)
        if guess is not None:
            deps[S] = guess
        else:
            rhs = target - sigma0[S] - C0[np.ix_(S, K)] @ deps[K]
            deps[S] = self.linear_solve(C0[np.ix_(S, S)], rhs, 0, None)
        use_fd = self.tangent == "fd"
        J = None
        previous = previous_r = previous_u = None
        residual = None
        stalls = 0
        for iteration in range(1, self.max_iterations + 1):
            sigma, state = self.trial(sigma0, state0, deps)
            r = sigma[S] - target
            residual = float(np.abs(r).max())
            if not math.isfinite(residual):
                raise _NotConverged(iteration, residual, "the stress is not finite")
            # The stress level includes the answer: a test from zero stress still gets a scale.
            if residual <= max(tol, self.rtol * np.abs(sigma).max()):
                return sigma, state, deps, iteration
            if previous is not None and residual > 0.5 * previous:
                stalls += 1
                if self.tangent == "auto":
                    use_fd = True
                if stalls >= 3:
                    raise _NotConverged(iteration, residual, "the iteration stalled")
            if use_fd:
                J = self.fd_tangent(sigma0, state0, deps, sigma, S)
            elif J is None or self.tangent == "continuum":
                J = self.continuum_tangent(sigma, state, deps)[np.ix_(S, S)]
            else:
                du = deps[S] - previous_u
                J = J + np.outer(r - previous_r - J @ du, du) / (du @ du)
            previous, previous_r, previous_u = residual, r, deps[S].copy()
            try:
                du = self.linear_solve(J, r, iteration, residual)
            except _NotConverged:
                if use_fd:
                    raise
                use_fd = True  # an updated or continuum tangent may be singular where solve's is not
                J = self.fd_tangent(sigma0, state0, deps, sigma, S)
                du = self.linear_solve(J, r, iteration, residual)
            largest = np.abs(du).max()
            if largest > self.max_strain_update:
                du *= self.max_strain_update / largest
            deps[S] -= du
        raise _NotConverged(self.max_iterations, residual,
                            f"no convergence in {self.max_iterations} iterations")

    @staticmethod
    def linear_solve(J, r, iteration, residual):
        if not np.all(np.isfinite(J)) or np.linalg.cond(J) > 1e12:
            raise _NotConverged(
                iteration, residual,
                "the tangent of the stress-controlled components is singular (is the stress "
                "target beyond the strength of the model?)", final=True)
        return np.linalg.solve(J, r)


def _unit(v):
    norm = np.linalg.norm(v)
    return v / norm if norm > 0.0 else v


def _largest_turn(direction, parts):
    """Largest change of the unit strain-increment direction between consecutive pieces."""
    units = ([direction] if direction is not None else []) + [_unit(p) for p in parts]
    return max((float(np.linalg.norm(b - a)) for a, b in zip(units, units[1:])), default=0.0)


def _state_names(model, n):
    names = getattr(model, "state_names", None)
    if names is not None and len(names) == n:
        return tuple(str(x) for x in names)
    return tuple(f"state_{i + 1}" for i in range(n))


def run(model: abstract.Elastic, steps: Iterable[Step], *, rtol: float = 1e-8,
        atol: float = 0.0, max_iterations: int = 25, tangent: str = "auto",
        max_turn: float = 0.002, max_subincrements: int = 64,
        max_strain_update: float = 0.05, max_splits: int = 6,
        progress: Callable[[int, int], None] | None = None,
        name: str = "test") -> ElementTestResult:
    """Run ``model`` through ``steps`` (a list of :class:`Step`) from its current stress and state.

    Within each increment the strains of the stress-controlled components are found by Newton
    iteration until every target stress is met to ``rtol`` times the stress level (the largest
    stress component at the start or the target of the increment) plus ``atol``, in at most
    ``max_iterations`` iterations. ``tangent``: ``"continuum"`` uses the model's elastoplastic
    tangent D_ep (from compute_D_e and compute_derivatives); ``"fd"`` forward differences of
    ``solve`` (one full solve per unknown component); ``"auto"`` (default) starts from the
    continuum tangent, improves it by Broyden updates and switches to differences when the
    residual stops falling fast. A Newton update is limited to ``max_strain_update`` in each
    component. An increment that does not converge is retried as two halves, at most
    ``max_splits`` levels deep (its result is still recorded as one row).

    The engine takes each increment along a straight line in strain space, whereas a
    mixed-control path (constant cell pressure, say) is curved there; where it bends sharply,
    as at the start of shearing, a single straight increment misses the prescribed stress path
    between its ends. So an increment with stress-controlled components is taken as several
    equal sub-increments, as many (up to ``max_subincrements``) as keep the direction of the
    strain increment turning by at most ``max_turn`` (radians) from one sub-increment to the
    next; their number is predicted from the previous increment, and an increment that turned
    more than twice as much is redone with more. Purely strain-controlled steps are exact
    straight paths and need none.
    ``progress(done, total)`` is called after each increment.

    Returns an :class:`ElementTestResult`. A failed increment raises :class:`ElementTestError`
    and leaves the model at the last converged state.
    """
    steps = list(steps)
    for s in steps:
        if not isinstance(s, Step):
            raise TypeError(f"steps must be Step objects, got {type(s).__name__}")
    sigma = np.array(model.get_sigma_prime_tilde(), dtype=float).reshape(6)
    state = np.array(model.get_state_variables(), dtype=float).reshape(-1)
    e0 = getattr(model, "e0", None)
    result = ElementTestResult(name, _state_names(model, state.size),
                               None if e0 is None else float(e0))
    result._append(0, np.zeros(6), sigma, model.p_prime, model.q, state, 0, 0, 0)
    if isinstance(model, abstract.Elastoplastic):
        # compute_f is supplied by the subclass, so the base class's stub does not declare it.
        f0 = model.compute_f(to_tensor(sigma), state)
        if f0 > model.settings.FTOL:
            raise ElementTestError(
                f"{name}: the initial stress {sigma.tolist()} lies outside the yield surface "
                f"(f = {f0:.6g} > FTOL = {model.settings.FTOL:g})", 0, 0, 0, result=result)
    total = sum(s.n_increments for s in steps)
    done = 0
    strain = np.zeros(6)
    driver = _Driver(model, rtol, atol, max_iterations, tangent, max_strain_update, max_splits)
    max_turn = float(max_turn)
    max_subincrements = max(1, int(max_subincrements))
    with count_calls(model) as counts:
        C = None
        for k, step in enumerate(steps, start=1):
            S = np.flatnonzero(step.stress_controlled)
            sigma_start = sigma.copy()
            deps_known = np.where(step.stress_controlled, 0.0,
                                  step.strain_increment / step.n_increments)
            guess = None
            direction = None
            m = min(2, max_subincrements) if S.size else 1
            for n in range(1, step.n_increments + 1):
                if n == step.n_increments:
                    target = step.stress_target[S].copy()
                else:
                    fraction = n / step.n_increments
                    target = sigma_start[S] + (step.stress_target[S] - sigma_start[S]) * fraction
                level = max(np.abs(sigma).max(), np.abs(target).max() if S.size else 0.0)
                tol = driver.rtol * level + driver.atol
                calls_before = _total_calls(counts)
                driver.solves = 0
                iterations = 0
                try:
                    if C is None and S.size:
                        C = driver.continuum_tangent(sigma, state, np.zeros(6))
                    while True:
                        sigma_new, state_new, parts, its = driver.path_increment(
                            sigma, state, deps_known, S, target, tol, C, guess, m)
                        iterations += its
                        turn = _largest_turn(direction, parts) if S.size else 0.0
                        needed = math.ceil(m * turn / max_turn) if max_turn > 0 else 1
                        if turn > 2.0 * max_turn and m < max_subincrements:
                            m = min(max_subincrements, needed)
                            driver.restore(sigma, state)
                            continue
                        break
                except Exception as error:
                    driver.restore(sigma, state)
                    where = (f"{name}: step {k} of {len(steps)}, "
                             f"increment {n} of {step.n_increments}")
                    if isinstance(error, _NotConverged):
                        residual = error.residual
                        text = "n/a" if residual is None else f"{residual:.3g}"
                        message = (f"{where}: {error.reason}; stress residual {text} "
                                   f"(tolerance {tol:.3g}) after {error.iterations} iterations")
                    else:
                        residual = None
                        message = f"{where}: the model's solve failed: {error}"
                    raise ElementTestError(message, k, n, step.n_increments, residual, tol,
                                           result) from error
                deps = np.sum(parts, axis=0)
                strain = strain + deps
                sigma, state = sigma_new, state_new
                if S.size:
                    guess = parts[-1][S] * (m / max(1, min(max_subincrements, max(needed, m // 2))))
                    direction = _unit(parts[-1])
                    m = min(max_subincrements, max(1, needed, m // 2))
                result._append(k, strain, sigma, model.p_prime, model.q, state, iterations,
                               driver.solves, _total_calls(counts) - calls_before)
                if S.size:
                    # The tangent at the new state along the increment just taken predicts the
                    # first increment of the next step.
                    C = driver.continuum_tangent(sigma, state, deps)
                done += 1
                if progress is not None:
                    progress(done, total)
    return result

