"""Element tests: run a model through laboratory test paths with mixed stress/strain control.

A test is a list of :class:`Step` objects. Each step controls every one of the six components
(11, 22, 33, 12, 13, 23) either by a strain increment or by a target stress, and is split into
``n_increments`` equal increments. Within an increment the strain of every stress-controlled
component is unknown; it is found by Newton iteration on the stress residual, each residual
being one call of the model's ``solve`` from the last converged state.

Conventions are the framework's: effective stress, compression positive, engineering shear
strains (gamma = 2 epsilon) in strain vectors. Component 11 is the axial (vertical) direction of
the ready tests.

    from soilstep import element_tests
    result = element_tests.triaxial(model, drained=True, axial_strain=0.15, n_increments=300)
    result.to_csv("drained.csv")
    result.plot("drained.png")      # needs matplotlib: pip install 'soilstep[plot]'
"""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from contextlib import contextmanager
from typing import Any

import numpy as np
import numpy.typing as npt

from . import abstract
from ._voigt import COMPONENTS, to_tensor, to_voigt

__all__ = [
    "COMPONENTS",
    "Step",
    "ElementTestError",
    "ElementTestResult",
    "run",
    "triaxial",
    "cyclic_triaxial",
    "oedometer",
    "isotropic_compression",
    "simple_shear",
    "cyclic_simple_shear",
    "plot_results",
]

_SHEAR = ("12", "13", "23")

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


def _component_index(key):
    if isinstance(key, (int, np.integer)) and 0 <= int(key) < 6:
        return int(key)
    text = str(key)
    for prefix in ("sigma_", "eps_"):
        if text.startswith(prefix):
            text = text[len(prefix):]
    if text in COMPONENTS:
        return COMPONENTS.index(text)
    raise ValueError(f"unknown component {key!r}; use one of {', '.join(COMPONENTS)} or 0 to 5")


class Step:
    """One stage of a test path.

    ``strain`` maps components to the strain increment applied over the whole step; ``stress``
    maps components to the stress reached at the end of the step (reached linearly from the
    stress at the start of the step). Every component must be controlled exactly once.
    Components are named ``"11"``, ``"22"``, ``"33"``, ``"12"``, ``"13"``, ``"23"`` (or
    ``"eps_11"``/``"sigma_11"`` and so on, or the indices 0 to 5). Shear strains are
    engineering strains.
    """

    def __init__(self, n_increments: int,
                 strain: Mapping[str, float] | Mapping[int, float] | None = None,
                 stress: Mapping[str, float] | Mapping[int, float] | None = None,
                 name: str | None = None) -> None:
        n = int(n_increments)
        if n < 1 or n != n_increments:
            raise ValueError(f"n_increments must be a positive integer, got {n_increments!r}")
        self.n_increments = n
        self.name = name
        self.strain_increment = np.zeros(6)
        self.stress_target = np.zeros(6)
        self.stress_controlled = np.zeros(6, dtype=bool)
        seen = set()
        for mapping, is_stress in ((strain or {}, False), (stress or {}, True)):
            for key, value in mapping.items():
                i = _component_index(key)
                if i in seen:
                    raise ValueError(f"component {COMPONENTS[i]} is controlled twice")
                seen.add(i)
                value = float(value)
                if not math.isfinite(value):
                    raise ValueError(f"component {COMPONENTS[i]}: {value} is not finite")
                if is_stress:
                    self.stress_target[i] = value
                    self.stress_controlled[i] = True
                else:
                    self.strain_increment[i] = value
        missing = [COMPONENTS[i] for i in range(6) if i not in seen]
        if missing:
            raise ValueError(
                f"components {', '.join(missing)} are not controlled; give each a strain "
                "increment or a target stress")

    def __repr__(self) -> str:
        parts = []
        for i, c in enumerate(COMPONENTS):
            if self.stress_controlled[i]:
                parts.append(f"sigma_{c}->{self.stress_target[i]:g}")
            else:
                parts.append(f"d_eps_{c}={self.strain_increment[i]:g}")
        return f"Step({self.n_increments}, {', '.join(parts)})"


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


class ElementTestResult:
    """A test's record, one row per converged increment; the first row is the initial state.

    Arrays: ``strain`` and ``stress`` (rows of 6 components, engineering shear strains),
    ``state`` (rows of the model's state variables, named by ``state_names``), ``p_prime``,
    ``q``, ``eps_a`` (component 11), ``eps_v``, ``eps_q``, ``void_ratio`` (None unless the model
    has an initial void ratio ``e0``), ``step`` (step number, 0 for the initial row),
    ``iterations`` (Newton iterations), ``solves`` (calls of ``solve``, trial solves for the
    tangent included) and ``model_calls`` (calls of the model's Python methods, a measure of the
    engine's substepping effort; the engine does not report its substep count).
    """

    def __init__(self, name: str, state_names: Iterable[str], e0: float | None = None) -> None:
        self.name = name
        self.state_names = tuple(state_names)
        self.e0 = e0
        self._rows: list[tuple[Any, ...]] = []

    def _append(self, step, strain, stress, p_prime, q, state, iterations, solves, calls):
        self._rows.append((step, np.array(strain, dtype=float), np.array(stress, dtype=float),
                           float(p_prime), float(q), np.array(state, dtype=float).reshape(-1),
                           iterations, solves, calls))
        self.__dict__.pop("_arrays", None)

    def _array(self, k, dtype=float):
        if not self._rows:
            return np.empty(0, dtype=dtype)
        return np.array([row[k] for row in self._rows], dtype=dtype)

    def __len__(self) -> int:
        return len(self._rows)

    @property
    def step(self) -> npt.NDArray[np.int_]:
        """Step number of each row, 0 for the initial row."""
        return self._array(0, int)

    @property
    def strain(self) -> npt.NDArray[np.float64]:
        """Total strain, 6 components (engineering shear strains) per row."""
        return self._array(1).reshape(len(self), 6)

    @property
    def stress(self) -> npt.NDArray[np.float64]:
        """Effective stress, 6 components per row."""
        return self._array(2).reshape(len(self), 6)

    @property
    def p_prime(self) -> npt.NDArray[np.float64]:
        """Mean effective stress p'."""
        return self._array(3)

    @property
    def q(self) -> npt.NDArray[np.float64]:
        """Deviator stress q."""
        return self._array(4)

    @property
    def state(self) -> npt.NDArray[np.float64]:
        """State variables per row, in the order of ``state_names``."""
        return self._array(5).reshape(len(self), len(self.state_names))

    @property
    def iterations(self) -> npt.NDArray[np.int_]:
        """Newton iterations of each increment."""
        return self._array(6, int)

    @property
    def solves(self) -> npt.NDArray[np.int_]:
        """Calls of ``solve`` in each increment, trial solves for the tangent included."""
        return self._array(7, int)

    @property
    def model_calls(self) -> npt.NDArray[np.int_]:
        """Calls of the model's Python methods in each increment."""
        return self._array(8, int)

    @property
    def eps_a(self) -> npt.NDArray[np.float64]:
        """Axial strain (component 11)."""
        return self.strain[:, 0]

    @property
    def eps_v(self) -> npt.NDArray[np.float64]:
        """Volumetric strain, compression positive."""
        return self.strain[:, :3].sum(axis=1)

    @property
    def eps_q(self) -> npt.NDArray[np.float64]:
        """Deviatoric strain sqrt(2/3 e:e); 2/3 (eps_a - eps_r) in a triaxial test."""
        e = self.strain
        n = e[:, :3] - e[:, :3].mean(axis=1, keepdims=True)
        g = e[:, 3:] / 2.0
        return np.sqrt(2.0 / 3.0 * ((n**2).sum(axis=1) + 2.0 * (g**2).sum(axis=1)))

    @property
    def void_ratio(self) -> npt.NDArray[np.float64] | None:
        """e = (1 + e0) exp(-eps_v) - 1, or None when the model gives no e0."""
        if self.e0 is None:
            return None
        return (1.0 + self.e0) * np.exp(-self.eps_v) - 1.0

    def columns(self) -> dict[str, np.ndarray]:
        """The table as an ordered dict of column name to array (what to_csv writes)."""
        cols = {"step": self.step, "eps_a": self.eps_a, "eps_v": self.eps_v,
                "eps_q": self.eps_q, "p_prime": self.p_prime, "q": self.q}
        void_ratio = self.void_ratio  # None exactly when e0 is None
        if void_ratio is not None:
            cols["e"] = void_ratio
        stress, strain, state = self.stress, self.strain, self.state
        for i, c in enumerate(COMPONENTS):
            cols[f"sigma_{c}"] = stress[:, i]
        for i, c in enumerate(COMPONENTS):
            cols[f"eps_{c}"] = strain[:, i]
        for j, name in enumerate(self.state_names):
            cols[name] = state[:, j]
        cols["iterations"] = self.iterations
        cols["solves"] = self.solves
        cols["model_calls"] = self.model_calls
        return cols

    def to_csv(self, path: str | os.PathLike[str]) -> str | os.PathLike[str]:
        """Write the table, a header line then one line per row (the first is the initial state)."""
        cols = self.columns()
        names = list(cols)
        data = [cols[n] for n in names]
        integer = {"step", "iterations", "solves", "model_calls"}
        with open(path, "w", encoding="utf-8", newline="") as out:
            out.write(",".join(names) + "\n")
            for r in range(len(self)):
                out.write(",".join(
                    str(int(col[r])) if name in integer else f"{col[r]:.12g}"
                    for name, col in zip(names, data)) + "\n")
        return path

    def plot(self, path: str | os.PathLike[str],
             label: str | None = None) -> str | os.PathLike[str]:
        """Draw q-p', q-eps_a, eps_v-eps_a and e-ln p' into an image file (needs matplotlib)."""
        return plot_results([self], path, labels=[label] if label else None)

    def __repr__(self) -> str:
        return (f"ElementTestResult({self.name!r}, {len(self)} rows, "
                f"state_names={self.state_names!r})")


def plot_results(results: Sequence[ElementTestResult], path: str | os.PathLike[str],
                 labels: Sequence[str] | None = None,
                 title: str | None = None) -> str | os.PathLike[str]:
    """Draw one or more results on the usual four panels and save the figure to ``path``."""
    try:
        from matplotlib.figure import Figure
        from matplotlib.backends.backend_agg import FigureCanvasAgg
    except ImportError as error:
        raise ImportError(
            "plotting needs matplotlib; install it with: pip install 'soilstep[plot]'") from error
    labels = labels or [r.name for r in results]
    fig = Figure(figsize=(10, 8), layout="constrained")
    FigureCanvasAgg(fig)
    ax = fig.subplots(2, 2)
    for result, label in zip(results, labels):
        ax[0, 0].plot(result.p_prime, result.q, label=label)
        ax[0, 1].plot(100 * result.eps_a, result.q, label=label)
        ax[1, 0].plot(100 * result.eps_a, 100 * result.eps_v, label=label)
        positive = result.p_prime > 0
        void_ratio = result.void_ratio  # None exactly when e0 is None
        if void_ratio is not None:
            ax[1, 1].plot(result.p_prime[positive], void_ratio[positive], label=label)
        else:
            ax[1, 1].plot(result.p_prime[positive], np.exp(-result.eps_v[positive]), label=label)
    ax[0, 0].set(xlabel="p' (kPa)", ylabel="q (kPa)", title="Stress path")
    ax[0, 1].set(xlabel="axial strain (%)", ylabel="q (kPa)", title="Deviator stress")
    ax[1, 0].set(xlabel="axial strain (%)", ylabel="volumetric strain (%)",
                 title="Volume change (compression +)")
    have_e = all(r.e0 is not None for r in results)
    ax[1, 1].set(xlabel="p' (kPa, log scale)", ylabel="void ratio e" if have_e else "v / v0",
                 title="Compression")
    if any((r.p_prime > 0).any() for r in results):
        ax[1, 1].set_xscale("log")
    for a in ax.flat:
        a.grid(True, alpha=0.3)
    if len(results) > 1 or labels[0]:
        ax[0, 0].legend()
    if title:
        fig.suptitle(title)
    fig.savefig(path, dpi=100)
    return path


# --------------------------------------------------------------------------------------------
# The driver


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


# --------------------------------------------------------------------------------------------
# Ready tests. Each starts from the model's current stress and state (or from the isotropic
# stress p0 when given) and takes the driver's keyword options (rtol, tangent, progress, ...).

_ZERO_SHEAR = {c: 0.0 for c in _SHEAR}


def _start(model, p0):
    if p0 is not None:
        p0 = float(p0)
        model.set_sigma_prime_tilde(np.array([p0, p0, p0, 0.0, 0.0, 0.0]))
    return np.array(model.get_sigma_prime_tilde(), dtype=float).reshape(6)


def _as_list(values):
    if np.ndim(values) == 0:
        return [float(values)]
    return [float(v) for v in values]


def _triaxial_step(sigma0, d_eps_a, drained, n):
    if drained:
        # Cell pressure held: radial stresses stay at their initial values.
        return Step(n, strain={"11": d_eps_a, **_ZERO_SHEAR},
                    stress={"22": sigma0[1], "33": sigma0[2]})
    # Undrained (no volume change): radial strains take up half the axial strain each.
    return Step(n, strain={"11": d_eps_a, "22": -d_eps_a / 2, "33": -d_eps_a / 2, **_ZERO_SHEAR})


def triaxial(model: abstract.Elastic, *, drained: bool = True, compression: bool = True,
             axial_strain: float = 0.15, n_increments: int = 100, p0: float | None = None,
             **options: Any) -> ElementTestResult:
    """Axial strain (component 11) to ``axial_strain`` (a magnitude; ``compression=False`` for
    extension) under constant cell pressure (drained) or constant volume (undrained)."""
    sigma0 = _start(model, p0)
    d = abs(float(axial_strain)) * (1.0 if compression else -1.0)
    kind = ("drained" if drained else "undrained") + (" compression" if compression else " extension")
    options.setdefault("name", f"triaxial {kind}")
    return run(model, [_triaxial_step(sigma0, d, drained, n_increments)], **options)


def _cycles(amplitude, n_cycles, n_increments):
    """Strain steps 0 -> +a -> -a -> 0, repeated; n_increments per quarter cycle."""
    a, n = float(amplitude), int(n_increments)
    return [(a, n), (-2 * a, 2 * n), (a, n)] * int(n_cycles)


def cyclic_triaxial(model: abstract.Elastic, *, amplitude: float, n_cycles: int,
                    drained: bool = True, n_increments: int = 25, p0: float | None = None,
                    **options: Any) -> ElementTestResult:
    """Axial strain cycles 0 -> +amplitude -> -amplitude -> 0, ``n_cycles`` times;
    ``n_increments`` per quarter cycle."""
    sigma0 = _start(model, p0)
    steps = [_triaxial_step(sigma0, d, drained, n) for d, n in _cycles(amplitude, n_cycles, n_increments)]
    options.setdefault("name", f"cyclic triaxial ({'drained' if drained else 'undrained'})")
    return run(model, steps, **options)


def oedometer(model: abstract.Elastic, *, axial_stress: float | Sequence[float],
              n_increments: int = 50, p0: float | None = None,
              **options: Any) -> ElementTestResult:
    """One-dimensional compression: the axial stress goes through the targets ``axial_stress``
    (one value or a sequence, e.g. load then unload) with zero lateral and shear strain;
    ``n_increments`` per target."""
    _start(model, p0)
    steps = [Step(n_increments, stress={"11": s}, strain={"22": 0.0, "33": 0.0, **_ZERO_SHEAR})
             for s in _as_list(axial_stress)]
    options.setdefault("name", "oedometer")
    return run(model, steps, **options)


def isotropic_compression(model: abstract.Elastic, *, p: float | Sequence[float],
                          n_increments: int = 50, p0: float | None = None,
                          **options: Any) -> ElementTestResult:
    """All three normal stresses go through the targets ``p`` (one value or a sequence) with zero
    shear strain; ``n_increments`` per target."""
    _start(model, p0)
    steps = [Step(n_increments, stress={"11": v, "22": v, "33": v}, strain=_ZERO_SHEAR)
             for v in _as_list(p)]
    options.setdefault("name", "isotropic compression")
    return run(model, steps, **options)


def _simple_shear_step(sigma0, d_gamma, drained, n):
    strain = {"22": 0.0, "33": 0.0, "12": d_gamma, "13": 0.0, "23": 0.0}
    if drained:
        # Constant vertical stress (component 11); lateral and other shear strains zero.
        return Step(n, strain=strain, stress={"11": sigma0[0]})
    return Step(n, strain={**strain, "11": 0.0})  # constant volume


def simple_shear(model: abstract.Elastic, *, shear_strain: float = 0.1, drained: bool = True,
                 n_increments: int = 100, p0: float | None = None,
                 **options: Any) -> ElementTestResult:
    """Engineering shear strain gamma_12 to ``shear_strain`` with zero lateral strain, under
    constant vertical stress sigma_11 (drained) or zero vertical strain (constant volume)."""
    sigma0 = _start(model, p0)
    options.setdefault("name", f"simple shear ({'drained' if drained else 'constant volume'})")
    return run(model, [_simple_shear_step(sigma0, float(shear_strain), drained, n_increments)],
               **options)


def cyclic_simple_shear(model: abstract.Elastic, *, amplitude: float, n_cycles: int,
                        drained: bool = True, n_increments: int = 25, p0: float | None = None,
                        **options: Any) -> ElementTestResult:
    """Shear strain cycles 0 -> +amplitude -> -amplitude -> 0, ``n_cycles`` times;
    ``n_increments`` per quarter cycle."""
    sigma0 = _start(model, p0)
    steps = [_simple_shear_step(sigma0, d, drained, n)
             for d, n in _cycles(amplitude, n_cycles, n_increments)]
    options.setdefault("name", f"cyclic simple shear ({'drained' if drained else 'constant volume'})")
    return run(model, steps, **options)
