"""The linear solves of the load steps: the stiffness of the free degrees of freedom against an
out-of-balance force, refused with :class:`SingularStiffnessError` where the stiffness is
singular (a body that is not held) or the numbers are not finite.

Three solvers, each a :class:`LinearSolver` asked for by name (``solver=`` of
:func:`~soilstep.fe.step`, :func:`~soilstep.fe.advance` and :func:`~soilstep.fe.consolidate`):

- ``"superlu"``: SciPy's SuperLU with its default column ordering, factorised afresh at
  every solve;
- ``"direct"``: SuperLU with a fill-reducing ordering of the symmetric pattern, found once and
  kept while the pattern stays the same (:class:`Direct`);
- ``"amg"``: conjugate gradients (GMRES for a tangent that is not symmetric) preconditioned by
  smoothed-aggregation algebraic multigrid with the body's rigid-body motions as its
  near-null space, the hierarchy kept across iterations while it still serves (:class:`AMG`;
  needs pyamg, which the ``fe`` extra installs).

``"auto"`` (the default) chooses by :func:`choose`: the direct solver for plane strain, small
three-dimensional bodies, saturated bodies (their Jacobian is indefinite) and bodies with
pore water by a penalty (nearly incompressible), multigrid for larger three-dimensional
displacement bodies.
"""

from __future__ import annotations

from typing import Optional, Union

import numpy as np
import scipy.sparse
import scipy.sparse.linalg

__all__ = ["SingularStiffnessError", "LinearSolver", "SuperLU", "Direct", "AMG", "SOLVERS",
           "AMG_FROM", "choose", "make_solver", "rigid_body_modes", "solve_free", "solve"]

# A pivot of the factorisation this much smaller than the largest marks a singular stiffness.
# A rigid-body motion that nothing stops leaves a pivot at rounding level (about 1e-15 of the
# largest); a held body's smallest stays far above (about 1e-4 on fine meshes with water a
# thousand times stiffer than the soil).
_PIVOT_RTOL = 1e-10

NOT_HELD = ("the body is not held: the stiffness is singular; prescribe enough displacements "
            "to stop rigid-body motion")

#: The names of the solvers :func:`make_solver` takes.
SOLVERS = ("auto", "superlu", "direct", "amg")

#: Free unknowns from which :func:`choose` takes multigrid for a three-dimensional body of
#: displacements alone. Below it a direct factorisation is as fast (benchmarks/fe.py).
AMG_FROM = 2000


class SingularStiffnessError(RuntimeError):
    """The stiffness of the free degrees of freedom cannot be solved with: it is singular (the
    body is not held against rigid-body motion) or not finite."""


class LinearSolver:
    """Solves the linear systems of the load steps, ``A x = b``, and may keep what it learns
    (an ordering, a multigrid hierarchy) from one system to the next.

    A subclass gives :meth:`solve_system`; :func:`solve` hands it the reduced and scaled
    system of the free unknowns, whose entries it has checked to be finite. A solver whose
    stiffness is singular raises :class:`SingularStiffnessError`.
    """

    #: The name :func:`make_solver` knows it by.
    name = "solver"

    def __init__(self) -> None:
        self._body = None
        #: The body's rigid-body motions (degrees of freedom, 6 or 3), set by :meth:`bind`
        #: for a solver that uses them.
        self.body_modes: Optional[np.ndarray] = None

    def bind(self, body) -> "LinearSolver":
        """Learn what the solver needs of ``body``; the solver keeps what it has learnt of the
        systems while it is bound to the same body."""
        if body is not self._body:
            self._body = body
            self.reset()
        return self

    def reset(self) -> None:
        """Forget what was learnt of earlier systems."""

    def solve_system(self, A: scipy.sparse.spmatrix, b: np.ndarray,
                     modes: Optional[np.ndarray]) -> np.ndarray:
        """The solution of ``A x = b``; ``modes`` (n, k) spans the motions that would leave the
        unknowns unstrained, where the body's are known."""
        raise NotImplementedError

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"


def _checked_factors(A: scipy.sparse.csc_matrix, **options):
    """SuperLU's factors of ``A``, refused as singular where a pivot is zero or at rounding
    level against the largest."""
    try:
        factors = scipy.sparse.linalg.splu(A, **options)
    except RuntimeError:  # a pivot exactly zero
        raise SingularStiffnessError(NOT_HELD) from None
    pivots = np.abs(factors.U.diagonal())
    if not pivots.min() > _PIVOT_RTOL * pivots.max():
        raise SingularStiffnessError(NOT_HELD)
    return factors


def _finite_solution(x: np.ndarray) -> np.ndarray:
    if not np.isfinite(x).all():
        raise SingularStiffnessError(NOT_HELD)
    return x


class SuperLU(LinearSolver):
    """SciPy's SuperLU with its default column ordering (COLAMD), factorised afresh at every
    solve: what every load step used before the other solvers were there, and the reference
    they are measured against."""

    name = "superlu"

    def solve_system(self, A, b, modes):
        return _finite_solution(_checked_factors(A.tocsc()).solve(b))


class Direct(LinearSolver):
    """SuperLU with a fill-reducing ordering of the symmetric pattern (minimum degree on
    ``A + A^T``), diagonal pivots preferred: the stiffness and the saturated body's Jacobian
    are symmetric or nearly so, and this ordering fills far less than a column ordering in
    three dimensions. The ordering is found with the first factorisation and kept while the
    pattern of the matrices stays the same, as it does over the iterations and steps of an
    analysis.

    ``pivot_threshold`` is SuperLU's ``diag_pivot_thresh``: a diagonal pivot is taken unless
    it is smaller than this fraction of the largest entry of its column.
    """

    name = "direct"

    def __init__(self, pivot_threshold: float = 0.01) -> None:
        super().__init__()
        self.pivot_threshold = float(pivot_threshold)
        self.reset()

    def reset(self) -> None:
        self._pattern: Optional[tuple[np.ndarray, np.ndarray]] = None
        self._order: Optional[np.ndarray] = None

    def _options(self) -> dict:
        return dict(diag_pivot_thresh=self.pivot_threshold,
                    options=dict(SymmetricMode=True))

    def solve_system(self, A, b, modes):
        A = A.tocsc()
        if not _same_pattern(self._pattern, A):
            # The ordering depends on the pattern alone; an incomplete factorisation that
            # drops every entry finds it for a fraction of the cost of the complete one.
            # Every solve then factorises in that order, so that a solution does not depend
            # on which solve found it.
            # (Where that meets a zero pivot, as a saturated body's incompressible water
            # gives, the complete one finds it.)
            try:
                ordering = scipy.sparse.linalg.spilu(A, permc_spec="MMD_AT_PLUS_A",
                                                     drop_tol=1e300, fill_factor=1,
                                                     **self._options())
            except RuntimeError:
                ordering = _checked_factors(A, permc_spec="MMD_AT_PLUS_A", **self._options())
            # Column j of A is column perm_c[j] of the factorised matrix.
            self._order = np.argsort(ordering.perm_c)
            self._pattern = (A.indptr.copy(), A.indices.copy())
        order = self._order
        factors = _checked_factors(A[order][:, order].tocsc(), permc_spec="NATURAL",
                                   **self._options())
        x = np.empty_like(b)
        x[order] = factors.solve(b[order])
        return _finite_solution(x)

    def __repr__(self) -> str:
        return f"Direct(pivot_threshold={self.pivot_threshold:g})"


def _same_pattern(pattern: Optional[tuple[np.ndarray, np.ndarray]],
                  A: scipy.sparse.csc_matrix) -> bool:
    return (pattern is not None and pattern[0].shape == A.indptr.shape
            and pattern[1].shape == A.indices.shape
            and np.array_equal(pattern[0], A.indptr) and np.array_equal(pattern[1], A.indices))


class AMG(LinearSolver):
    """Krylov iterations preconditioned by smoothed-aggregation algebraic multigrid (pyamg),
    with the body's rigid-body motions as the near-null space that the aggregates keep: for
    the stiffness of a displacement body, where a direct factorisation of a large
    three-dimensional mesh fills too much.

    Conjugate gradients where the matrix is symmetric to ``symmetry_tolerance`` (of its
    largest entry; a consistent tangent of substepped integration is symmetric only to
    about 1e-3 of it, which conjugate gradients take in their stride), GMRES otherwise. The
    iterations stop at ``rtol`` times the norm of the right-hand side: by default ten times
    the Newton tolerance of the steps (``tol`` of :func:`make_solver`), at most 1e-3. An
    inexact correction leaves that fraction of the out-of-balance force for the next
    iteration, well within what a Newton iteration removes, so the steps take as many
    iterations as with an exact solve (on the square footing of ``benchmarks/fe.py``, the
    same 28 over 10 steps; at a hundredth of the tolerance each solve takes about 1.6 times
    the iterations).

    The hierarchy is built on the first matrix and kept as the tangent changes from iteration
    to iteration and step to step, only its finest level taking the new matrix; it is built
    again when the iterations grow to ``rebuild_after`` times those right after the last
    build, or the pattern changes.

    A stiffness that a rigid-body motion of the body does not strain is refused as the direct
    solvers refuse it (:class:`SingularStiffnessError`); iterations that do not converge,
    or give numbers that are not finite, fall back on a fresh hierarchy and then on
    :class:`Direct` up to ``direct_up_to`` unknowns, and are refused above.
    """

    name = "amg"

    def __init__(self, rtol: Optional[float] = None, *, max_iterations: int = 500,
                 symmetry_tolerance: float = 1e-2, rebuild_after: float = 1.5,
                 direct_up_to: int = 60000) -> None:
        super().__init__()
        try:
            import pyamg  # noqa: F401
        except ImportError as error:  # an optional dependency
            raise ImportError("the multigrid solver needs pyamg: pip install 'soilstep[fe]'"
                              ) from error
        if rtol is not None and not 0.0 < rtol < 1.0:
            raise ValueError(f"rtol must lie in (0, 1), got {rtol}")
        self.rtol = rtol
        self.newton_tolerance = 1e-6
        self.max_iterations = int(max_iterations)
        self.symmetry_tolerance = float(symmetry_tolerance)
        self.rebuild_after = float(rebuild_after)
        self.direct_up_to = int(direct_up_to)
        #: The Krylov iterations of each solve.
        self.iterations: list[int] = []
        #: How many times a hierarchy was built.
        self.builds = 0
        self._fallback = Direct()
        self.reset()

    def bind(self, body) -> "LinearSolver":
        if body is not self._body:
            modes = rigid_body_modes(body)
            if modes is None:
                raise ValueError("the multigrid solver takes bodies of displacements alone; "
                                 "a saturated body's Jacobian is indefinite: use "
                                 "solver='direct'")
            super().bind(body)
            self.body_modes = modes
        return self

    def reset(self) -> None:
        self._hierarchy = None
        self._pattern = None
        self._built_iterations = None
        self._fallback.reset()

    @property
    def tolerance(self) -> float:
        """The relative residual the iterations stop at."""
        return self.rtol if self.rtol is not None else min(10.0 * self.newton_tolerance, 1e-3)

    def _build(self, A: scipy.sparse.csr_matrix, modes: Optional[np.ndarray]) -> None:
        import pyamg

        _refuse_rigid_body_motion(A, modes)
        smoother = ("gauss_seidel", {"sweep": "symmetric"})
        self._hierarchy = pyamg.smoothed_aggregation_solver(
            A, B=modes, presmoother=smoother, postsmoother=smoother, max_coarse=500,
            coarse_solver="splu")
        self._pattern = (A.indptr.copy(), A.indices.copy())
        self._transposed = _transposition(A)
        self._built_iterations: Optional[int] = None
        self.builds += 1

    def _cycle(self, b: np.ndarray, level: int = 0) -> np.ndarray:
        """One V-cycle from zero: the preconditioner. (pyamg's own computes the residual's
        norm at every application besides, a quarter more work.)"""
        levels = self._hierarchy.levels
        if level == len(levels) - 1:
            return self._hierarchy.coarse_solver(levels[level].A, b)
        this = levels[level]
        x = np.zeros_like(b)
        this.presmoother(this.A, x, b)
        x += this.P @ self._cycle(this.R @ (b - this.A @ x), level + 1)
        this.postsmoother(this.A, x, b)
        return x

    def _iterate(self, A, b, symmetric: bool) -> tuple[np.ndarray, int, bool]:
        preconditioner = scipy.sparse.linalg.LinearOperator(A.shape, matvec=self._cycle,
                                                            dtype=float)
        count = [0]

        def counted(*_):
            count[0] += 1

        tolerance = self.tolerance
        # A matrix that has lost its stiffness breaks the iterations down with a division by
        # zero: the numbers that are not finite say so below.
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            if symmetric:
                x, info = scipy.sparse.linalg.cg(A, b, rtol=tolerance, atol=0.0,
                                                 maxiter=self.max_iterations,
                                                 M=preconditioner, callback=counted)
            else:
                x, info = scipy.sparse.linalg.gmres(
                    A, b, rtol=tolerance, atol=0.0, restart=50,
                    maxiter=max(self.max_iterations // 50, 1), M=preconditioner,
                    callback=counted, callback_type="pr_norm")
        converged = (info == 0 and np.isfinite(x).all()
                     and np.linalg.norm(A @ x - b) <= 10.0 * tolerance * np.linalg.norm(b))
        return x, count[0], converged

    def solve_system(self, A, b, modes):
        A = A.tocsr()
        if not b.any():
            return np.zeros_like(b)
        fresh = not _same_pattern(self._pattern, A)
        if fresh:
            self._build(A, modes)
        else:
            self._hierarchy.levels[0].A = A
        t = self._transposed
        asymmetry = (abs(A - A.T).max() if t is None else np.abs(A.data - A.data[t]).max())
        symmetric = asymmetry <= self.symmetry_tolerance * np.abs(A.data).max()
        x, count, converged = self._iterate(A, b, symmetric)
        if not converged and not fresh:
            self._build(A, modes)
            x, count, converged = self._iterate(A, b, symmetric)
        self.iterations.append(count)
        if converged:
            if self._built_iterations is None:  # the first solve on this hierarchy
                self._built_iterations = count
            elif count > self.rebuild_after * self._built_iterations:
                self._build(A, modes)  # for the next solves
            return x
        if A.shape[0] <= self.direct_up_to:
            return self._fallback.solve_system(A.tocsc(), b, modes)
        raise SingularStiffnessError(
            f"the multigrid-preconditioned iterations did not converge to {self.tolerance:g} "
            f"in {self.max_iterations} iterations: the stiffness is nearly singular")

    def __repr__(self) -> str:
        return f"AMG(rtol={self.rtol})"


def _transposition(A: scipy.sparse.csr_matrix) -> Optional[np.ndarray]:
    """The positions in ``A.data`` of the transposed entries: ``A.data[t]`` are the entries
    of ``A^T`` in ``A``'s order; None where the pattern is not symmetric."""
    n = A.shape[0]
    rows = np.repeat(np.arange(n, dtype=np.int64), np.diff(A.indptr))
    columns = A.indices.astype(np.int64)
    key = rows * n + columns
    order = np.argsort(key)
    found = np.searchsorted(key[order], columns * n + rows)
    found = np.minimum(found, key.size - 1)
    t = order[found]
    return t if np.array_equal(key[t], columns * n + rows) else None


def _refuse_rigid_body_motion(A: scipy.sparse.csr_matrix, modes: Optional[np.ndarray]) -> None:
    """Raise :class:`SingularStiffnessError` where some rigid-body motion of the free unknowns
    (a combination of ``modes``) leaves the stiffness unstrained: an iterative solver would
    otherwise give one of the solutions of such a system without a word."""
    if modes is None or modes.shape[1] == 0:
        return
    # The smallest of |A B c| / |B c| over the combinations c, from the 6 by 6 generalised
    # eigenproblem; at rounding level where the body is free to move.
    Q, R = np.linalg.qr(modes)
    keep = np.abs(np.diag(R)) > 1e-12 * np.abs(np.diag(R)).max()
    Q = Q[:, keep]
    AQ = A @ Q
    smallest = np.sqrt(max(np.linalg.eigvalsh(AQ.T @ AQ).min(), 0.0))
    if smallest <= 1e-8 * abs(A.diagonal()).max():
        raise SingularStiffnessError(NOT_HELD)


def rigid_body_modes(body) -> Optional[np.ndarray]:
    """The rigid-body motions of a displacement body, one column each over its degrees of
    freedom: translations along the axes and rotations about them (3 in plane strain, 6 in
    three dimensions). None for a body with other unknowns than its displacements."""
    basis = body.basis
    if body.n_dofs != basis.N:
        return None
    dim = body.dim
    # The displacement components alternate within each group of degrees of freedom.
    component = np.empty(basis.N, dtype=np.int64)
    for dofs in (basis.nodal_dofs, basis.facet_dofs, basis.edge_dofs, basis.interior_dofs):
        dofs = np.asarray(dofs)
        if dofs.size:
            component[dofs] = np.arange(dofs.shape[0])[:, None] % dim
    x = basis.doflocs
    centre = x.mean(axis=1, keepdims=True)
    x = x - centre
    along = lambda c: (component == c).astype(float)  # noqa: E731
    at = lambda c, k: np.where(component == c, x[k], 0.0)  # noqa: E731
    if dim == 2:
        modes = [along(0), along(1), at(1, 0) - at(0, 1)]
    else:
        modes = [along(0), along(1), along(2),
                 at(1, 0) - at(0, 1), at(2, 1) - at(1, 2), at(0, 2) - at(2, 0)]
    return np.column_stack(modes)


def choose(body) -> str:
    """The solver ``"auto"`` takes for ``body``: ``"amg"`` for a three-dimensional body of
    displacements alone with at least :data:`AMG_FROM` free unknowns and no pore water by a
    penalty, ``"direct"`` otherwise (plane strain, small bodies, saturated bodies, whose
    Jacobian is indefinite, and nearly incompressible ones)."""
    displacements_only = body.n_dofs == body.basis.N
    penalty = getattr(body, "water_bulk_modulus", None) is not None
    if body.dim == 3 and displacements_only and not penalty \
            and body.free_dofs.size >= AMG_FROM and _have_pyamg():
        return "amg"
    return "direct"


def _have_pyamg() -> bool:
    try:
        import pyamg  # noqa: F401
    except ImportError:
        return False
    return True


_KINDS = {"superlu": SuperLU, "direct": Direct, "amg": AMG}


def make_solver(solver: Union[str, LinearSolver, None], body=None,
                tol: Optional[float] = None) -> LinearSolver:
    """A :class:`LinearSolver` from a name of :data:`SOLVERS` (None: ``"auto"``) or a solver
    object, bound to ``body`` (``"auto"`` needs it); ``tol``, the Newton tolerance of the
    steps, sets the multigrid solver's own unless it has one."""
    if solver is None:
        solver = "auto"
    if isinstance(solver, str):
        if solver not in SOLVERS:
            raise ValueError(f"solver must be one of {', '.join(SOLVERS)} or a LinearSolver, "
                             f"got {solver!r}")
        if solver == "auto":
            if body is None:
                raise ValueError("the automatic choice of a solver needs the body")
            solver = choose(body)
        solver = _KINDS[solver]()
    elif not isinstance(solver, LinearSolver):
        raise TypeError(f"solver must be one of {', '.join(SOLVERS)} or a LinearSolver, got "
                        f"{type(solver).__name__}")
    if tol is not None and isinstance(solver, AMG):
        solver.newton_tolerance = float(tol)
    return solver.bind(body) if body is not None else solver


def solve_free(K: scipy.sparse.spmatrix, r: np.ndarray, free: np.ndarray) -> np.ndarray:
    """The solution x of ``K[free, free] x = r[free]``, one entry per free degree of freedom.

    Raises :class:`SingularStiffnessError` where the stiffness or the force has entries that
    are not finite, or the stiffness is singular: SciPy would warn and give meaningless
    numbers instead.
    """
    return solve(K, r, free)


def solve(J: scipy.sparse.spmatrix, r: np.ndarray, free: np.ndarray,
          reduction: Optional[scipy.sparse.spmatrix] = None,
          scale: Optional[np.ndarray] = None,
          solver: Optional[LinearSolver] = None) -> np.ndarray:
    """The correction of the free unknowns, x of ``J[free, free] x = r[free]``.

    ``reduction`` P (free, unknowns) ties degrees of freedom: x = P y, solved from
    ``P^T J P y = P^T r``. ``scale`` (one entry per degree of freedom) scales the unknowns and
    their equations alike, ``S J S``, so that fields of other units (displacements and pore
    pressures) meet the factorisation with pivots of one size. ``solver`` solves the reduced
    system (:class:`SuperLU` by default). Raises :class:`SingularStiffnessError` as
    :func:`solve_free` does.
    """
    free = np.asarray(free)
    if free.size == 0:
        return np.zeros(0)
    A = J[free][:, free]
    b = np.asarray(r, dtype=float)[free]
    if not np.isfinite(A.data).all():
        raise SingularStiffnessError("the stiffness has entries that are not finite")
    if not np.isfinite(b).all():
        raise SingularStiffnessError("the out-of-balance force has entries that are not finite")
    s = None
    if scale is not None:
        s = np.asarray(scale, dtype=float)[free]
        S = scipy.sparse.diags(s)
        A, b = S @ A @ S, s * b
    if reduction is not None:
        A, b = reduction.T @ A @ reduction, reduction.T @ b
    solver = SuperLU() if solver is None else solver
    modes = None
    if solver.body_modes is not None:
        modes = _reduced_modes(solver.body_modes, free, reduction, s)
    y = solver.solve_system(A, b, modes)
    x = y if reduction is None else reduction @ y
    return x if s is None else s * x


def _reduced_modes(modes: np.ndarray, free: np.ndarray,
                   reduction: Optional[scipy.sparse.spmatrix],
                   s: Optional[np.ndarray]) -> np.ndarray:
    """The body's modes as motions of the unknowns of the reduced, scaled system: on the free
    degrees of freedom, over the scales (x = S y), and averaged over each tie."""
    modes = modes[free]
    if s is not None:
        modes = modes / s[:, None]
    if reduction is not None:
        counts = np.asarray(reduction.sum(axis=0)).ravel()
        modes = (reduction.T @ modes) / counts[:, None]
    return modes
