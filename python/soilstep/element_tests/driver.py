"""The mixed stress/strain control driver: runs a model through a list of steps."""

from __future__ import annotations

import functools
import math
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager

import numpy as np

from .. import abstract
from .._voigt import COMPONENTS, to_tensor, to_voigt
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


# Relative to the stress, a change of the residual too small to update the Jacobian from.
_BROYDEN_FLOOR = 1e-12
# Pieces a kept Jacobian serves before its untaught directions are set from D_ep again.
_REANCHOR = 8


def _max_abs(v: np.ndarray) -> float:
    """Largest |entry|, NaN when one is NaN; for the driver's short vectors Python's max is
    several times faster than numpy's reduction."""
    values = [abs(x) for x in v.tolist()]
    total = sum(values)  # inf or NaN where max would hide them
    return max(values) if math.isfinite(total) else total


# |det| below this fraction of the product of the column lengths counts as singular: the
# columns are then parallel to within about 1e-12 rad, which no stress target survives.
_SINGULAR = 1e-12


def small_solve(J: np.ndarray, r: np.ndarray) -> np.ndarray | None:
    """x with J x = r for the driver's 1x1 to 6x6 systems; None when J is (nearly) singular.

    Closed forms up to 3x3 (the ready tests need 1, 2 or 3 unknowns); Cramer's rule with the
    Hadamard ratio |det| / (|c_0| |c_1| ...) as a scale-free measure of singularity.
    """
    n = r.shape[0]
    if n == 1:
        a = J[0, 0]
        return np.array([r[0] / a]) if a != 0.0 and math.isfinite(a) else None
    if n == 2:
        a, b, c, d = J[0, 0], J[0, 1], J[1, 0], J[1, 1]
        det = a * d - b * c
        scale = math.hypot(a, c) * math.hypot(b, d)
        if not (abs(det) > _SINGULAR * scale and math.isfinite(det)):
            return None
        return np.array([(d * r[0] - b * r[1]) / det, (a * r[1] - c * r[0]) / det])
    if n == 3:
        c0, c1, c2 = J[:, 0], J[:, 1], J[:, 2]
        c12 = np.cross(c1, c2)
        det = float(c0 @ c12)
        scale = float(np.linalg.norm(c0) * np.linalg.norm(c1) * np.linalg.norm(c2))
        if not (abs(det) > _SINGULAR * scale and math.isfinite(det)):
            return None
        return np.array([r @ c12, c0 @ np.cross(r, c2), c0 @ np.cross(c1, r)]) / det
    if not np.all(np.isfinite(J)):
        return None
    sign, logdet = np.linalg.slogdet(J)
    norms = np.linalg.norm(J, axis=0)
    if sign == 0.0 or not np.all(norms > 0.0) or logdet - np.log(norms).sum() < math.log(_SINGULAR):
        return None
    return np.linalg.solve(J, r)


class _Plan:
    """What stays the same over a step: which components are stress-controlled (S) and which
    strain-controlled (K), and the index arrays that pick blocks of a tangent."""

    def __init__(self, step: Step) -> None:
        self.S = np.flatnonzero(step.stress_controlled)
        self.K = np.flatnonzero(~step.stress_controlled)
        self.n = self.S.size
        self.SS = np.ix_(self.S, self.S)
        self.SK = np.ix_(self.S, self.K)


class _Driver:
    def __init__(self, model, rtol, atol, max_iterations, tangent, max_strain_update,
                 max_splits, path_rtol):
        self.model = model
        self.rtol = rtol
        self.atol = atol
        self.max_iterations = max_iterations
        self.tangent = tangent
        self.max_strain_update = max_strain_update
        self.max_splits = max_splits
        self.path_rtol = path_rtol
        self.elastoplastic = isinstance(model, abstract.Elastoplastic)
        self.ftol = model.settings.FTOL if self.elastoplastic else 0.0
        self.solves = 0
        self.splits = 0
        self.budget = 16 * max_iterations  # solves per increment
        self.floor_rtol = rtol  # of the stress reached: a tolerance for tests from zero stress
        # The Jacobian of the stress-controlled stresses with respect to their strains, kept
        # from one increment to the next of a step: on a smooth path it is nearly right.
        self.J: np.ndarray | None = None
        self.J_step: np.ndarray | None = None  # its last Newton step
        self.J_age = 0  # pieces solved with it since its directions were last set afresh
        # (pseudo-time, size, Jacobian) of the last two pieces that taught it by Broyden's
        # update since then, and the pseudo-time and size of the piece being solved (None
        # for the halves of a split piece).
        self.J_track: list[tuple[float, float, np.ndarray]] = []
        self.piece: tuple[float, float] | None = None

    def start_step(self) -> None:
        self.J = self.J_step = None
        self.anchored()

    def anchored(self) -> None:
        """J was set afresh (continuum tangent or differences): no trend spans that."""
        self.J_age = 0
        self.J_track = []

    def drifted(self, J: np.ndarray) -> np.ndarray:
        """The kept Jacobian moved on to the piece being solved along the trend of the last
        two pieces that taught it. Along a hardening path the Jacobian of a piece changes by a
        few per cent from one piece to the next, which costs a Newton iteration at the
        increment's tolerance; the change is steady, so a straight line takes most of it."""
        if len(self.J_track) < 2 or self.piece is None:
            return J
        (t0, h0, J0), (t1, h1, J1) = self.J_track
        t, h = self.piece
        if not (h0 == h1 == h and t0 < t1 < t):
            return J  # a Jacobian of a piece depends on its size: no trend across sizes
        ahead = (t - t1) / (t1 - t0)
        # A line through two points is no guide far beyond them.
        return J + (J1 - J0) * ahead if ahead <= 2.0 else J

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
        T = to_tensor(sigma)
        D = np.array(m.compute_D_e(T, np.zeros((3, 3))), dtype=float)
        if not self.elastoplastic:
            return D
        if m.compute_f(T, state) < -self.ftol:
            return D
        d = m.compute_derivatives(T, state)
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

    def fd_tangent(self, sigma0, state0, deps, sigma, plan):
        """d(sigma_S)/d(deps_S) of the whole increment by forward differences of solve."""
        self.anchored()  # every direction measured afresh
        S = plan.S
        J = np.empty((plan.n, plan.n))
        h = 1e-7 * max(np.abs(deps).max(), 1e-6)
        for j, i in enumerate(S):
            e = deps.copy()
            e[i] += h
            s_h, _ = self.trial(sigma0, state0, e)
            J[:, j] = (s_h[S] - sigma[S]) / h
        return J

    def tangent_guess(self, sigma0, state0, deps_known, plan, target):
        """Unknown strains that meet the target with the continuum tangent at the start."""
        C = self.continuum_tangent(sigma0, state0, deps_known)
        x = small_solve(C[plan.SS], target - sigma0[plan.S] - C[plan.SK] @ deps_known[plan.K])
        return np.zeros(plan.n) if x is None else x

    def newton(self, sigma0, state0, deps_known, plan, target, tol, guess):
        """One piece of an increment by Newton iteration on the unknown strains.

        First iterate: ``guess`` (extrapolated from the pieces before) or else the continuum
        tangent at the start, linearised about zero strain. The Jacobian is the one kept from
        the pieces before, improved by Broyden's rank-one update from every new residual (no
        extra solve); it is started from the continuum tangent D_ep (two Python calls), and
        replaced by forward differences of solve (one solve per unknown) only where the
        residual stops falling fast. Returns (sigma, state, deps, iterations).
        """
        deps = deps_known.copy()
        S = plan.S
        if plan.n == 0:
            sigma, state = self.trial(sigma0, state0, deps)
            return sigma, state, deps, 1
        deps[S] = guess if guess is not None else self.tangent_guess(
            sigma0, state0, deps_known, plan, target)
        use_fd = self.tangent == "fd"
        J = None
        carried = self.J if self.tangent == "auto" else None
        previous = previous_r = previous_u = None
        step_taken = None
        residual = None
        stalls = 0
        learned = False
        for iteration in range(1, self.max_iterations + 1):
            if self.solves >= self.budget:
                # Halving multiplies the work; past this a hard increment fails rather than
                # explore every piece to the full iteration count.
                raise _NotConverged(iteration, residual, f"gave up after {self.solves} solves "
                                    "in this increment", final=True)
            try:
                sigma, state = self.trial(sigma0, state0, deps)
            except (ValueError, RuntimeError) as error:
                # An iterate too far along may take the model where it cannot go; a shorter
                # piece may not.
                raise _NotConverged(iteration, residual, f"the model's solve failed: {error}") \
                    from error
            r = sigma[S] - target
            residual = _max_abs(r)
            if not math.isfinite(residual):
                raise _NotConverged(iteration, residual, "the stress is not finite")
            if J is not None and previous_u is not None and self.tangent == "auto":
                du = deps[S] - previous_u
                y = r - previous_r
                # A change of the residual near rounding (the last steps of a tight
                # tolerance) says nothing of the slope: learning from it fills J with noise.
                if _max_abs(y) > _BROYDEN_FLOOR * _max_abs(sigma):
                    J = J + np.outer(y - J @ du, du) / (du @ du)
                    learned = True
            # The stress level includes the answer: a test from zero stress still gets a scale.
            if residual <= max(tol, self.floor_rtol * _max_abs(sigma)):
                if J is not None:  # kept for the next piece, and for the stray estimate
                    self.J = J
                    self.J_age += 1
                    if step_taken is not None:
                        self.J_step = step_taken
                    if learned and self.piece is not None:
                        self.J_track = (self.J_track + [(*self.piece, J)])[-2:]
                return sigma, state, deps, iteration
            fd_now = use_fd
            if previous is not None and residual > 0.5 * previous:
                stalls += 1
                if stalls >= 3:
                    raise _NotConverged(iteration, residual, "the iteration stalled")
                fd_now = self.tangent != "continuum"
            if fd_now:
                J = self.fd_tangent(sigma0, state0, deps, sigma, plan)
            elif J is None and carried is not None:
                # Broyden's updates taught the kept Jacobian only the directions the Newton
                # steps took; elsewhere (eps_22 - eps_33 in a triaxial test, say) it keeps
                # what it started with, which goes stale as the stiffness changes and, carried
                # on, lets errors there grow. So, every few pieces: the kept Jacobian along the
                # last step's direction, the continuum tangent elsewhere (three model calls).
                if self.J_step is None or self.J_age < _REANCHOR:
                    J = self.drifted(carried)
                else:
                    C = self.continuum_tangent(sigma, state, deps)[plan.SS]
                    d = _unit(self.J_step)

                    def blend(K):
                        return C + np.outer((K - C) @ d, d)

                    # The trend is kept along d, where the Jacobians taught it.
                    track = [(t, h, blend(K)) for t, h, K in self.J_track]
                    self.anchored()
                    self.J_track = track
                    J = self.drifted(blend(carried))
            elif J is None or self.tangent == "continuum":
                J = self.continuum_tangent(sigma, state, deps)[plan.SS]
                self.anchored()
            previous, previous_r, previous_u = residual, r, deps[S].copy()
            du = small_solve(J, r)
            if du is None and not fd_now and self.tangent != "continuum":
                # An updated or continuum tangent may be singular where solve's is not.
                J = self.fd_tangent(sigma0, state0, deps, sigma, plan)
                du = small_solve(J, r)
            if du is None:
                raise _NotConverged(
                    iteration, residual, "the tangent of the stress-controlled components is "
                    "singular", final=True)
            largest = _max_abs(du)
            if largest > self.max_strain_update:
                du *= self.max_strain_update / largest
            deps[S] -= du
            step_taken = du
        raise _NotConverged(self.max_iterations, residual,
                            f"no convergence in {self.max_iterations} iterations")

    def solve_piece(self, sigma0, state0, deps_known, plan, target, tol, guess, depth=0):
        """Returns (sigma, state, strain increment, iterations); the model holds the new state.

        The engine's adaptive substepping makes the stress a piecewise smooth function of the
        strain increment, with small jumps where the number of substeps changes; when a target
        falls in such a jump no strain meets it. And a piece may reach where the model cannot
        go. So a piece that fails is retried as two halves, up to max_splits times.
        """
        try:
            return self.newton(sigma0, state0, deps_known, plan, target, tol, guess)
        except _NotConverged as error:
            if error.final or depth >= self.max_splits:
                raise
        self.splits += 1
        self.J = None  # the Jacobian that led here is suspect
        self.piece = None
        half_target = 0.5 * (sigma0[plan.S] + target)
        half_guess = None if guess is None else 0.5 * guess
        s1, st1, d1, it1 = self.solve_piece(sigma0, state0, 0.5 * deps_known, plan,
                                            half_target, tol, half_guess, depth + 1)
        s2, st2, d2, it2 = self.solve_piece(s1, st1, 0.5 * deps_known, plan, target, tol,
                                            d1[plan.S], depth + 1)
        return s2, st2, d1 + d2, it1 + it2


@functools.lru_cache(maxsize=256)
def _lagrange(t: tuple[float, ...], m: int) -> np.ndarray:
    """Weights (one row per point 1/m, 2/m, ... 1) of the values at the nodes ``t`` in the
    interpolating polynomial; the nodes repeat from increment to increment, hence the cache."""
    at = [i / m for i in range(1, m + 1)]
    W = np.ones((m, len(t)))
    for i, x in enumerate(at):
        for j, tj in enumerate(t):
            for k, tk in enumerate(t):
                if k != j:
                    W[i, j] *= (x - tk) / (tj - tk)
    W.flags.writeable = False
    return W


@functools.lru_cache(maxsize=64)
def _lagrange_second(t: tuple[float, ...], x: float) -> np.ndarray:
    """Weights of the second derivative at ``x`` of the polynomial through four nodes ``t``."""
    w = np.empty(len(t))
    for j, tj in enumerate(t):
        others = [tk for k, tk in enumerate(t) if k != j]
        denominator = math.prod(tj - tk for tk in others)
        # (x - a)(x - b)(x - c)'' = 2 ((x - a) + (x - b) + (x - c))
        w[j] = 2.0 * sum(x - tk for tk in others) / denominator
    w.flags.writeable = False
    return w


class _History:
    """Unknown strains of the pieces taken so far in a step, per unit of pseudo-time, for the
    first iterate of the next piece and the estimate of how far a straight piece strays."""

    def __init__(self) -> None:
        self.t: list[float] = []   # pseudo-time (in increments) at the middle of each piece
        self.h: list[float] = []   # size of each piece
        self.rate: list[np.ndarray] = []
        self.last: np.ndarray | None = None  # strain increment of the last piece
        # Pseudo-times (in increments) and unknown strains accumulated since the start of the
        # step at the last four increment ends: points on the path met to tol, unlike the
        # ends of inner pieces.
        self.end_t: list[float] = []
        self.end_u: list[np.ndarray] = []
        self.total: np.ndarray | None = None

    @property
    def n_ends(self) -> int:
        return len(self.end_t)

    def end(self, t, u):
        self.total = u.copy() if self.total is None else self.total + u
        self.end_t.append(float(t))
        self.end_u.append(self.total)
        if len(self.end_t) > 4:
            del self.end_t[0], self.end_u[0]

    def _nodes(self):
        last = self.end_t[-1]
        return tuple(x - last for x in self.end_t), np.array(self.end_u)

    def curvature(self):
        """Second derivative of the unknown strains in the middle of the next increment, from
        the cubic through the four ends."""
        t, Y = self._nodes()
        return _lagrange_second(t, 0.5) @ Y

    def ahead(self, m):
        """Unknown strains from the last end to the ends of m equal pieces of the next
        increment, by the same cubic."""
        t, Y = self._nodes()
        return _lagrange(t, m) @ Y - Y[-1]

    def add(self, t_mid, h, u, d=None):
        self.t.append(t_mid)
        self.h.append(h)
        self.rate.append(u / h)
        self.last = d
        if len(self.t) > 3:
            del self.t[0], self.h[0], self.rate[0]

    def predict(self, t_mid, h):
        if not self.t:
            return None
        if len(self.t) == 1:
            return self.rate[-1] * h
        if len(self.t) == 2:
            (t0, t1), (r0, r1) = self.t[-2:], self.rate[-2:]
            return (r1 + (r1 - r0) * (t_mid - t1) / (t1 - t0)) * h
        # The quadratic through the last three rates.
        (t0, t1, t2), (r0, r1, r2) = self.t, self.rate
        l0 = (t_mid - t1) * (t_mid - t2) / ((t0 - t1) * (t0 - t2))
        l1 = (t_mid - t0) * (t_mid - t2) / ((t1 - t0) * (t1 - t2))
        l2 = (t_mid - t0) * (t_mid - t1) / ((t2 - t0) * (t2 - t1))
        return (l0 * r0 + l1 * r1 + l2 * r2) * h


def _state_names(model, n):
    names = getattr(model, "state_names", None)
    if names is not None and len(names) == n:
        return tuple(str(x) for x in names)
    return tuple(f"state_{i + 1}" for i in range(n))


def _check_options(rtol, atol, max_iterations, tangent, path_rtol, max_turn, max_subincrements,
                   max_strain_update, max_splits):
    def positive(name, value, integer=False, zero=False):
        if integer:
            if isinstance(value, bool) or int(value) != value:
                raise ValueError(f"{name} must be a whole number, got {value!r}")
            value = int(value)
        else:
            value = float(value)
        if not (math.isfinite(value) and (value >= 0 if zero else value > 0)):
            limit = "zero or more" if zero else "positive"
            raise ValueError(f"{name} must be {limit}, got {value!r}")
        return value

    if tangent not in ("auto", "continuum", "fd"):
        raise ValueError(f"tangent must be 'auto', 'continuum' or 'fd', got {tangent!r}")
    rtol, atol = positive("rtol", rtol, zero=True), positive("atol", atol, zero=True)
    if rtol == 0.0 and atol == 0.0:
        raise ValueError("rtol and atol are both zero: no stress can be met exactly")
    return dict(
        rtol=rtol, atol=atol, tangent=tangent,
        max_iterations=positive("max_iterations", max_iterations, integer=True),
        path_rtol=None if path_rtol is None else positive("path_rtol", path_rtol),
        max_turn=None if max_turn is None else positive("max_turn", max_turn),
        max_subincrements=positive("max_subincrements", max_subincrements, integer=True),
        max_strain_update=positive("max_strain_update", max_strain_update),
        max_splits=positive("max_splits", max_splits, integer=True, zero=True))


def _unit(v):
    norm = np.linalg.norm(v)
    return v / norm if norm > 0.0 else v


def check_start(model: abstract.Elastic, sigma: np.ndarray, state: np.ndarray, name: str,
                result: ElementTestResult | None = None) -> None:
    """Raise :class:`ElementTestError` when an elastoplastic model's start state lies outside
    its yield surface (the first increment would pull it onto the surface without a strain) or
    where its yield function cannot be evaluated."""
    if not isinstance(model, abstract.Elastoplastic):
        return
    where = f"{name}: the start stress {np.array2string(sigma, precision=6, separator=', ')}"
    try:
        # compute_f is supplied by the subclass, so the base class's stub does not declare it.
        f0 = float(model.compute_f(to_tensor(sigma), state))
    except (ValueError, ArithmeticError) as error:
        raise ElementTestError(
            f"{where} is not a state the model accepts ({error}); give a start stress "
            "(p0, or sigma0) the model can carry", 0, 0, 0, result=result) from None
    ftol = model.settings.FTOL
    if not f0 <= ftol:
        names = _state_names(model, state.size)
        held = ", ".join(f"{n} = {v:.6g}" for n, v in zip(names, state))
        fix = ("lower the start stress or raise the state variables that size the surface "
               f"({held})" if held else "lower the start stress")
        raise ElementTestError(
            f"{where} lies outside the yield surface: f = {f0:.6g} > FTOL = {ftol:g} (an "
            f"over-consolidation ratio below 1); {fix} so that f <= 0", 0, 0, 0,
            result=result)


def run(model: abstract.Elastic, steps: Iterable[Step], *, rtol: float = 1e-8,
        atol: float = 0.0, max_iterations: int = 25, tangent: str = "auto",
        path_rtol: float | None = 2e-5, max_turn: float | None = None,
        max_subincrements: int = 64, max_strain_update: float = 0.05, max_splits: int = 6,
        progress: Callable[[int, int], None] | None = None,
        stop: Callable[[ElementTestResult], str | None] | None = None,
        name: str = "test") -> ElementTestResult:
    """Run ``model`` through ``steps`` (a list of :class:`Step`) from its current stress and state.

    Within each increment the strains of the stress-controlled components are found by Newton
    iteration until every target stress is met to ``rtol`` times the stress level (the largest
    stress component at the start or the target of the increment) plus ``atol``, in at most
    ``max_iterations`` iterations. ``tangent``: ``"auto"`` (default) keeps the Jacobian from
    one increment to the next, moves it along its trend from piece to piece, improves it by
    Broyden's updates from the residuals already computed, sets the directions those do not
    reach from D_ep every few pieces and replaces it by forward differences of ``solve`` only
    where the residual stops falling fast; ``"continuum"`` uses the model's elastoplastic
    tangent D_ep in every iteration; ``"fd"`` forward differences of ``solve`` in every
    iteration (one solve per unknown). A Newton update is limited to ``max_strain_update`` in
    each component. An increment that does not converge is retried as two halves, at most
    ``max_splits`` levels deep (its result is still recorded as one row).

    The engine takes each increment along a straight line in strain space, whereas a
    mixed-control path (constant cell pressure, say) is curved there; where it bends, as at
    the start of shearing, a straight increment strays from the prescribed stress path between
    its ends. The driver estimates that stray from the change of the unknown strains between
    consecutive pieces (midpoint deviation of a chord, J du / 8) and takes an increment as
    several equal pieces (up to ``max_subincrements``) where it exceeds ``path_rtol`` times
    the stress level; None turns this off. ``max_turn`` (radians, off by default) also limits
    the turn of the strain-increment direction between pieces. Purely strain-controlled steps
    are exact straight paths and need neither.

    ``progress(done, total)`` is called after each increment. ``stop(result)`` too; when it
    returns a reason (a non-empty string), the run ends there and ``result.stopped`` holds it.

    Returns an :class:`ElementTestResult`. A failed increment raises :class:`ElementTestError`
    and leaves the model at the last converged state.
    """
    options = _check_options(rtol, atol, max_iterations, tangent, path_rtol, max_turn,
                             max_subincrements, max_strain_update, max_splits)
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
    check_start(model, sigma, state, name, result)
    total = sum(s.n_increments for s in steps)
    done = 0
    strain = np.zeros(6)
    driver = _Driver(model, options["rtol"], options["atol"], options["max_iterations"],
                     options["tangent"], options["max_strain_update"], options["max_splits"],
                     options["path_rtol"])
    path_rtol, max_turn = options["path_rtol"], options["max_turn"]
    max_m = options["max_subincrements"]
    with count_calls(model) as counts:
        for k, step in enumerate(steps, start=1):
            plan = _Plan(step)
            S = plan.S
            sigma_start = sigma.copy()
            deps_known = np.where(step.stress_controlled, 0.0,
                                  step.strain_increment / step.n_increments)
            history = _History()
            driver.start_step()
            size = 1.0 / 8  # of the next piece, in increments
            for n in range(1, step.n_increments + 1):
                path0 = sigma_start[S] + (step.stress_target[S] - sigma_start[S]) * (
                    (n - 1) / step.n_increments)
                if n == step.n_increments:
                    path1 = step.stress_target[S].copy()
                else:
                    path1 = sigma_start[S] + (step.stress_target[S] - sigma_start[S]) * (
                        n / step.n_increments)
                level = max(_max_abs(sigma), _max_abs(path1) if plan.n else 0.0)
                tol = driver.rtol * level + driver.atol
                driver.floor_rtol = driver.rtol
                if n >= step.n_increments - 1 and plan.n:
                    # A step's end is a value the user wrote (400 kPa, say) and where a
                    # comparison with a measurement meets the end of the range: met closer,
                    # for about one more solve per step. The increment before it too, so the
                    # last increment's strain (a slope at failure, say) is not the difference
                    # of two ends met to different tolerances.
                    tol = max(1e-3 * tol, 1e-14 * level)
                    driver.floor_rtol = max(1e-3 * driver.rtol, 1e-14)
                calls_before = _total_calls(counts)
                driver.solves = 0
                try:
                    sigma_new, state_new, deps, iterations, size = _increment(
                        driver, plan, history, sigma, state, deps_known, path0, path1, n - 1,
                        tol, None if path_rtol is None else path_rtol * level, max_turn,
                        size, max_m)
                except Exception as error:
                    driver.restore(sigma, state)
                    raise _failure(error, name, k, len(steps), n, step, plan, sigma, path1,
                                   tol, result) from error
                strain = strain + deps
                if plan.n:
                    history.end(n, deps[S])
                sigma, state = sigma_new, state_new
                result._append(k, strain, sigma, model.p_prime, model.q, state, iterations,
                               driver.solves, _total_calls(counts) - calls_before)
                done += 1
                if progress is not None:
                    progress(done, total)
                if stop is not None:
                    reason = stop(result)
                    if reason:
                        result.stopped = str(reason)
                        return result
    return result


def _increment(driver, plan, history, sigma, state, deps_known, path0, path1, t0, tol,
               path_tol, max_turn, size, max_pieces):
    """One increment as one or more pieces; returns (sigma, state, strain increment,
    iterations, size of the next piece).

    A piece is a straight strain increment; its stray from the prescribed path (the midpoint
    deviation of a chord, J u'' h^2 / 8, with u'' from the unknown strains of this piece and
    the one before) sets the size of the next piece as an error estimate sets an ODE step; a
    piece that strays more than four times path_tol is taken again, smaller. Pieces inside
    the increment meet their targets to path_tol, the increment's end to tol.
    """
    S = plan.S
    if (plan.n and path_tol is not None and max_turn is None and history.n_ends >= 4
            and driver.J is not None):
        return _balanced(driver, plan, history, sigma, state, deps_known, path0, path1, tol,
                         path_tol, max_pieces)
    if path_tol is not None and history.n_ends < 4:
        # No balanced pieces yet: chords that end on the path, whose error is of one sign.
        path_tol = 0.5 * path_tol
    if plan.n == 0 or (path_tol is None and max_turn is None):
        guess = history.predict(t0 + 0.5, 1.0) if plan.n else None
        driver.piece = (t0 + 0.5, 1.0)
        sigma, state, d, its = driver.solve_piece(sigma, state, deps_known, plan, path1, tol,
                                                  guess)
        if plan.n:
            history.add(t0 + 0.5, 1.0, d[S])
        return sigma, state, d, its, 1.0
    smallest = 1.0 / max_pieces
    tau = 0.0
    off = None  # strain that would bring the start of the piece back onto the path
    total = np.zeros(6)
    iterations = 0
    def piece(size, tau):
        h = min(max(size, smallest), 1.0 - tau)
        return 1.0 - tau if 1.0 - tau - h < 0.25 * h else h  # no sliver left at the end

    retakes = 0
    while tau < 1.0:
        h = piece(size, tau)
        end = tau + h
        last = end >= 1.0
        t_mid = t0 + tau + 0.5 * h
        piece_target = path1 if last else path0 + (path1 - path0) * end
        guess = history.predict(t_mid, h)
        if guess is not None and off is not None:
            # The piece before ended off the path by up to path_tol: aim back onto it.
            guess = guess - off
        first = (driver.tangent_guess(sigma, state, deps_known * h, plan, piece_target)
                 if guess is None else None)
        piece_tol = tol if last else max(tol, path_tol or 0.0)
        driver.piece = (t_mid, h)
        s_new, st_new, d, its = driver.solve_piece(sigma, state, deps_known * h, plan,
                                                   piece_target, piece_tol, guess)
        iterations += its
        # The unknown strains of a piece that had started and ended on the path: what the
        # history extrapolates. Off-path ends left in would be amplified by the extrapolation
        # (a mode such as eps_22 - eps_33 in a triaxial test would grow from piece to piece).
        u = d[S].copy()
        off_end = None
        if not last and driver.J is not None:
            off_end = small_solve(driver.J, s_new[S] - piece_target)
        if off_end is not None:
            u -= off_end
        if off is not None:
            u += off
        ratio = 0.0
        if path_tol and driver.J is not None:
            if history.rate:
                curvature = (u / h - history.rate[-1]) / (0.5 * (h + history.h[-1]))
                stray = float(np.abs(driver.J @ curvature).max()) * h * h / 8.0
            else:
                # Chord against the tangent at its start: u'' h^2 / 2.
                stray = float(np.abs(driver.J @ (u - first)).max()) / 4.0
            ratio = stray / path_tol
        if max_turn is not None and history.rate:
            turn = float(np.linalg.norm(_unit(d) - _unit(history.last)))
            ratio = max(ratio, (turn / max_turn) ** 2)
        if ratio > 4.0 and h > smallest * (1.0 + 1e-9):
            smaller = max(smallest, h * max(0.1, 0.9 / math.sqrt(ratio)))
            # Only when the piece really shrinks: the sliver rule may give h back.
            if piece(smaller, tau) < h and retakes < 2 * max_pieces:
                retakes += 1
                size = smaller
                continue  # taken again, smaller; the next trial sets the model's state
        history.add(t_mid, h, u, d)
        off = off_end
        sigma, state = s_new, st_new
        total += d
        tau = end
        grow = 2.0 if ratio <= 0.2025 else 0.9 / math.sqrt(ratio)
        size = min(1.0, max(h, size if last else h) * grow)
    return sigma, state, total, iterations, size



# Weight of the junction offsets of a balanced increment. Zero mean deviation from the path
# (weight 1) is what a constant sensitivity of the end state would ask; against the closed-form
# drained Cam Clay paths twice that left a tenth of the error, so the measured weight is used.
_BALANCE = 2.0
# A balanced increment is taken as more than two pieces only where one chord would stray more
# than this many times the path tolerance (the balance already cancels the leading error).
_BALANCED_STRAY = 4.0


def _balanced(driver, plan, history, sigma, state, deps_known, path0, path1, tol, path_tol,
              max_pieces):
    """One increment of a smooth stretch as m >= 2 equal pieces whose inner ends are set off
    the path so that the deviations of the straight pieces from it cancel on average.

    A straight piece of pseudo-time h strays from a curved path by J u'' s (h - s) / 2 at s,
    on one side, so chords that end on the path build up an error of one sign (second order).
    Inner ends moved by c = -m/(m-1) J u'' h^2 / 12 (times _BALANCE) cancel its mean over the
    increment; the increment's own end stays on the path to tol. u'' and the first iterate of
    every piece come from the cubic through the last increment ends (clean points on the path),
    so each inner piece costs one solve and the last one usually two.
    Returns (sigma, state, strain increment, iterations, piece size).
    """
    S = plan.S
    J = driver.J
    t0 = history.end_t[-1]  # the start of this increment
    curvature = history.curvature()
    Ju = J @ curvature
    stray = _max_abs(Ju) / 8.0  # of one chord over the whole increment
    m = max(2, min(max_pieces, math.ceil(math.sqrt(stray / (_BALANCED_STRAY * path_tol)))))
    h = 1.0 / m
    U = history.ahead(m)
    c = -_BALANCE * (m / (m - 1.0)) * Ju * h * h / 12.0
    dc = small_solve(J, c)
    if dc is None:
        dc = np.zeros(plan.n)
    done = np.zeros(plan.n)
    total = np.zeros(6)
    iterations = 0
    for i in range(1, m + 1):
        if i == m:
            target, guess, piece_tol = path1, U[i - 1] - done, tol
        else:
            target = path0 + (path1 - path0) * (i * h) + c
            guess, piece_tol = U[i - 1] + dc - done, max(tol, path_tol)
        driver.piece = (t0 + (i - 0.5) * h, h)
        sigma, state, d, its = driver.solve_piece(sigma, state, deps_known * h, plan, target,
                                                  piece_tol, guess)
        iterations += its
        done += d[S]
        total += d
    return sigma, state, total, iterations, h


def _failure(error, name, k, n_steps, n, step, plan, sigma, target, tol, result):
    where = f"{name}: step {k} of {n_steps}, increment {n} of {step.n_increments}"
    if not isinstance(error, _NotConverged):
        return ElementTestError(f"{where}: the model's solve failed: {error}", k, n,
                                step.n_increments, None, tol, result)
    residual = error.residual
    text = "n/a" if residual is None else f"{residual:.3g}"
    wanted = ", ".join(f"sigma_{COMPONENTS[i]} = {t:.6g}" for i, t in zip(plan.S, target))
    reached = ", ".join(f"{sigma[i]:.6g}" for i in plan.S)
    return ElementTestError(
        f"{where}: the stress target {wanted} cannot be reached from {reached}: it is beyond "
        f"what the model can carry on this path, or the increments are too large "
        f"({error.reason}; stress residual {text}, tolerance {tol:.3g}, after "
        f"{error.iterations} iterations)", k, n, step.n_increments, residual, tol, result)
