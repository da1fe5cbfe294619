"""The linear solvers of the load steps: each gives the solution the elements give, the
default is chosen as documented, and an iterative solve that fails falls back or says so."""

import numpy as np
import pytest
import scipy.sparse
import skfem

from soilstep import compiled, fe, models
from soilstep.fe import linear
from soilstep.fe.problems3d import SquareFooting

E, NU = 1000.0, 0.3
K, G = E / (3 * (1 - 2 * NU)), E / (2 * (1 + NU))
P = 10.0  # kPa on the top of the cube
SOLVERS = ["superlu", "direct", "amg"]


def cube(n=4, *, tied=False, **options):
    """A unit cube of twenty-node hexahedra on rollers (the three faces through the origin),
    its top pressed by a uniform pressure P, or, ``tied``, by a rigid smooth plate that
    carries it."""
    mesh = skfem.MeshHex.init_tensor(*[np.linspace(0.0, 1.0, n + 1)] * 3)
    body = fe.Solid(mesh, models.LinearElastic(K=K, G=G), **options)
    for c in range(3):
        body.prescribe(body.dofs(lambda x, c=c: x[c] < 1e-9, component=c), 0.0)
    top = lambda x: x[2] > 1.0 - 1e-9  # noqa: E731
    body.add_load(body.traction(top, lambda x, n: -P * n))
    if tied:
        body.tie(body.dofs(top, component=2))
    return body


@pytest.mark.parametrize("tied", [False, True], ids=["pressure", "rigid plate"])
@pytest.mark.parametrize("solver", SOLVERS)
def test_every_solver_gives_the_uniaxial_compression_of_an_elastic_cube(solver, tied):
    # Uniaxial stress: u_z = -P z / E and u_x = nu P x / E, which quadratic elements hold
    # exactly; the solves are then exact to the Newton tolerance (the multigrid solver's own
    # follows it). 4 x 4 x 4 elements, so that the hierarchy has more than one level.
    body = cube(tied=tied)
    history = fe.advance(body, [1.0], solver=solver, tol=1e-10)
    assert [s.converged for s in history] == [True]
    x = body.dof_locations
    expected = np.empty(body.n_dofs)
    for c, dofs in enumerate(body.basis.split_indices()):
        expected[dofs] = (-P / E if c == 2 else NU * P / E) * x[c, dofs]
    assert body.u == pytest.approx(expected, rel=0, abs=1e-7 * P / E)


def test_multigrid_takes_a_tangent_that_is_not_symmetric():
    # A skew part of a tenth of the stiffness (a non-associated flow rule's tangent is not
    # symmetric either): GMRES, to the solver's tolerance, and no fallback.
    body = cube()
    Kmat = body.stiffness(body.tangent())
    upper = scipy.sparse.triu(Kmat, k=1)
    J = (Kmat + 0.1 * (upper - upper.T)).tocsr()
    r = np.random.default_rng(0).normal(size=body.n_dofs)
    free = body.free_dofs
    exact = linear.solve(J, r, free)
    solver = linear.make_solver(linear.AMG(rtol=1e-10, direct_up_to=0), body)
    assert linear.solve(J, r, free, solver=solver) == pytest.approx(exact, rel=1e-7)


@pytest.mark.parametrize("direct_up_to, outcome", [(10**6, "direct"), (0, "refused")])
def test_multigrid_that_does_not_converge_falls_back_on_the_direct_solver_or_says_so(
        direct_up_to, outcome):
    body = cube()
    Kmat = body.stiffness(body.tangent())
    r = body.reference_load
    free = body.free_dofs
    solver = linear.make_solver(linear.AMG(max_iterations=1, direct_up_to=direct_up_to),
                                body)
    if outcome == "refused":
        with pytest.raises(fe.SingularStiffnessError, match="did not converge"):
            linear.solve(Kmat, r, free, solver=solver)
    else:
        expected = linear.solve(Kmat, r, free)
        assert linear.solve(Kmat, r, free, solver=solver) == pytest.approx(expected,
                                                                            rel=1e-10)


def body_of(kind):
    hexahedra = skfem.MeshHex.init_tensor(*[np.linspace(0.0, 1.0, 3)] * 3)
    soil = models.LinearElastic(K=K, G=G)
    if kind == "plane strain":
        return fe.Solid(fe.meshes.rectangle(np.linspace(0, 1, 9), np.linspace(0, 1, 9)), soil)
    if kind == "3D, water by a penalty":
        return cube(2, water_bulk_modulus=100 * K)
    if kind == "3D, saturated":
        return fe.SaturatedSolid(hexahedra, soil)
    return cube(2)


@pytest.mark.parametrize("kind, above, at_least", [
    ("3D", "direct", "amg"),
    ("plane strain", "direct", "direct"),
    ("3D, water by a penalty", "direct", "direct"),  # nearly incompressible
    ("3D, saturated", "direct", "direct"),  # indefinite
])
def test_the_default_solver_is_chosen_by_the_body_and_its_size(kind, above, at_least,
                                                               monkeypatch):
    body = body_of(kind)
    n = body.free_dofs.size
    for threshold, expected in ((n + 1, above), (n, at_least)):
        monkeypatch.setattr(linear, "AMG_FROM", threshold)
        assert linear.choose(body) == expected
        assert linear.make_solver("auto", body).name == expected
        assert linear.make_solver(None, body).name == expected


@pytest.mark.parametrize("kind, solver, error, message", [
    ("3D", "umfpack", ValueError, "solver must be one of auto, superlu, direct, amg"),
    ("3D", 42, TypeError, "got int"),
    ("3D, saturated", "amg", ValueError, "displacements alone"),
])
def test_an_unknown_solver_or_one_that_cannot_take_the_body_is_refused(kind, solver, error,
                                                                         message):
    with pytest.raises(error, match=message):
        fe.advance(body_of(kind), [1.0], solver=solver)


def von_mises():
    soil = compiled.VonMises(K=K, G=G, q_y=np.sqrt(3.0))
    settings = soil.settings
    settings.STOL = 1e-6
    soil.settings = settings
    return soil


def test_the_square_footing_takes_the_same_steps_with_multigrid_and_the_direct_solver():
    # A coarse quarter pressed towards collapse: the same Newton iterations and the same
    # bearing pressures; a square footing carries more than a strip footing, whose bearing
    # pressure is Prandtl's (2 + pi) c_u, and less than the 1.2 times that of Skempton's
    # (1951) shape factor, plus what so coarse a mesh overestimates.
    runs = {}
    for solver in ("direct", "amg"):
        problem = SquareFooting(von_mises(), n_under=2, n_beside=3, n_depth=4)
        pressures = []
        history = fe.advance(problem.body, np.linspace(0.01, 0.05, 4), solver=solver,
                             on_step=lambda body, result: pressures.append(
                                 problem.bearing_pressure()))
        runs[solver] = ([s.iterations for s in history], pressures)
    assert runs["amg"][0] == runs["direct"][0]
    assert runs["amg"][1] == pytest.approx(runs["direct"][1], rel=1e-5)
    c_u = 1.0
    assert 2 + np.pi < runs["amg"][1][-1] / c_u < 1.3 * 1.2 * (2 + np.pi)
