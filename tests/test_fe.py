"""Boundary-value problems: the assembly against scikit-fem's own forms, then problems with
known answers (Lamé and the limit pressure of a thick cylinder, Prandtl's bearing capacity,
one element against the element test), Newton's convergence with the consistent tangent,
and load steps cut back and taken again."""

import math
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
import skfem
from skfem.helpers import grad

import soilstep
from soilstep import compiled, element_tests, fe, models
from soilstep.fe.problems import (CylindricalCavity, StripFooting, ThickCylinder,
                                  TriaxialElement, cavity_expansion_cam_clay)

E, NU = 1000.0, 0.3
K, G = E / (3 * (1 - 2 * NU)), E / (2 * (1 + NU))


def tightened(model, STOL=None, scheme=None):
    if STOL is not None:
        settings = model.settings
        settings.STOL = STOL
        model.settings = settings
    if scheme is not None:
        soilstep.set_scheme(model, scheme)
    return model


# --- the assembly -------------------------------------------------------------------------

ENGINEERING = {2: ((0, 0), (1, 1), (0, 1)),
               3: ((0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2))}
VOIGT = {2: (0, 1, 3), 3: (0, 1, 2, 3, 4, 5)}


@pytest.mark.parametrize("mesh", [
    fe.meshes.ring(1.0, 2.0, 2, 3),
    skfem.MeshTri.init_symmetric(),
    skfem.MeshHex.init_tensor(*[np.linspace(0.0, 1.0, 3)] * 3),
], ids=["quadrilaterals", "triangles", "hexahedra"])
def test_strains_forces_and_stiffness_are_scikit_fems_own_forms(mesh):
    body = fe.Solid(mesh, models.LinearElastic(K=K, G=G))
    dim, n = body.dim, body.points.n_points
    rng = np.random.default_rng(3)
    u = rng.normal(size=body.basis.N)
    stress = rng.normal(size=(n, 6))
    tangent = rng.normal(size=(n, 6, 6))
    shape = (body.basis.nelems, body.n_quadrature)
    pairs = ENGINEERING[dim]

    def engineering(g):
        return [g[i, i] if i == j else g[i, j] + g[j, i] for i, j in pairs]

    g = body.basis.interpolate(u).grad
    expected_strain = np.array([-e.reshape(-1) for e in engineering(g)]).T
    assert body.strain(u)[:, VOIGT[dim]] == pytest.approx(expected_strain, rel=1e-12, abs=1e-12)

    sigma = -stress[:, VOIGT[dim]].T.reshape((-1,) + shape)

    @skfem.LinearForm
    def internal(v, w):
        return sum(s * e for s, e in zip(w.sigma, engineering(grad(v))))

    expected = internal.assemble(body.basis, sigma=sigma)
    assert body.internal_forces(stress) == pytest.approx(expected, rel=1e-12, abs=1e-12)

    keep = list(VOIGT[dim])
    D = np.moveaxis(tangent[:, keep][:, :, keep], 0, -1).reshape(len(keep), len(keep), *shape)

    @skfem.BilinearForm
    def stiffness(u, v, w):
        eu, ev = engineering(grad(u)), engineering(grad(v))
        return sum(ev[a] * w.D[a, b] * eu[b]
                   for a in range(len(keep)) for b in range(len(keep)))

    difference = body.stiffness(tangent) - stiffness.assemble(body.basis, D=D)
    assert abs(difference).max() <= 1e-12 * abs(body.stiffness(tangent)).max()


# --- (a) the thick cylinder -----------------------------------------------------------------

@pytest.fixture(scope="module")
def cylinder():
    problem = ThickCylinder(compiled.VonMises(K=K, G=G, q_y=1.0))
    records = []
    fe.advance(problem.body, np.linspace(0.0005, 0.006, 12),
               on_step=lambda body, step: records.append(
                   (body.load_factor, problem.pressure(), step)))
    return problem, records


def test_thick_cylinder_follows_lame_then_reaches_its_limit_pressure(cylinder):
    problem, records = cylinder
    displacement, pressure, _ = records[0]
    assert pressure < problem.limit_pressure(1.0) / 2  # still elastic
    assert pressure == pytest.approx(problem.lame_pressure(displacement, E, NU), rel=0.01)
    limit = max(p for _, p, _ in records)
    assert limit == pytest.approx(problem.limit_pressure(1.0), rel=0.01)
    # Close to the plateau: the last three steps add less than 0.5 % to the pressure.
    assert records[-1][1] - records[-4][1] < 5e-3 * limit


def test_newton_converges_quadratically_with_the_consistent_tangent(cylinder):
    _, records = cylinder
    plastic = [step.residuals for _, _, step in records if len(step.residuals) >= 3]
    assert plastic
    for residuals in plastic:
        for before, after in zip(residuals, residuals[1:]):
            if before < 1e-2:
                assert after <= 10 * before**2
    # The continuum tangent converges only linearly: more iterations for the same steps.
    problem = ThickCylinder(compiled.VonMises(K=K, G=G, q_y=1.0))
    continuum = fe.advance(problem.body, np.linspace(0.0005, 0.006, 12), tangent="continuum")
    assert sum(s.iterations for s in continuum) > 1.5 * sum(
        step.iterations for _, _, step in records)


# --- (b) the strip footing ------------------------------------------------------------------

def test_strip_footing_bearing_pressure_reaches_prandtl():
    c_u = 1.0
    soil = tightened(compiled.VonMises(K=K, G=G, q_y=math.sqrt(3.0) * c_u), 1e-6, "RKDP")
    problem = StripFooting(soil)  # 20 by 12 eight-node quadrilaterals, graded to the edge
    pressures = []
    fe.advance(problem.body, np.linspace(0.002, 0.05, 25),
               on_step=lambda body, step: pressures.append(problem.bearing_pressure()))
    plateau = pressures[-1]
    assert pressures[-1] - pressures[-5] < 5e-3 * plateau  # flat within 0.5 % at the end
    assert plateau == pytest.approx(problem.prandtl(c_u), rel=0.03)


# --- (c) one element against the element test -----------------------------------------------

CLAY = dict(M=1.2, lambda_=0.077 / 1.788, kappa=0.0066 / 1.788, nu=0.3, p_c=200.0, e0=0.788)


def test_one_element_gives_the_element_test():
    p0, strain, n = 200.0, 0.15, 60
    element = TriaxialElement(compiled.ModifiedCamClay(**CLAY), p0=p0)
    readings = []
    fe.advance(element.body, np.arange(1, n + 1) * (strain / n), tol=1e-12, substeps="choose",
               on_step=lambda body, step: readings.append(element.readings()))
    # The element's point chooses its substeps afresh in every iteration (substeps="choose"),
    # as the element test's solves do, so that the two agree beyond the model's STOL. The
    # element integrates each increment along a straight strain path, as the element
    # test does without its path tolerance (which would split the increments to follow the
    # stress path more closely).
    test = element_tests.triaxial(compiled.ModifiedCamClay(**CLAY), drained=True,
                                  axial_strain=strain, n_increments=n, p0=p0, path_rtol=None,
                                  rtol=1e-12)
    for name in ("q", "p_prime", "eps_v", "eps_a"):
        fe_values = np.array([r[name] for r in readings])
        expected = getattr(test, name)[1:]
        assert np.abs(fe_values - expected).max() <= 1e-6 * np.abs(expected).max(), name


# --- (d) undrained expansion of a cylindrical cavity ---------------------------------------

SOFT = dict(M=1.2, lambda_=0.2, kappa=0.04, p_c=150.0)  # lightly overconsolidated: hardening


def test_semi_analytical_cavity_expansion_is_elastic_before_yield():
    p0, nu = 100.0, 0.25
    G0 = 3 * (p0 / SOFT["kappa"]) * (1 - 2 * nu) / (2 * (1 + nu))
    small = cavity_expansion_cam_clay([1e-3, 5e-3], p0=p0, nu=nu, **SOFT)
    # Elastic: the cavity pressure of an elastic medium, 2 G u_a / a, and no pore pressure
    # (p′ is constant at constant volume).
    assert small.pressure == pytest.approx(2 * G0 * small.strain, rel=1e-12)
    assert small.pore_pressure == pytest.approx([0.0, 0.0], abs=1e-9)


@pytest.mark.parametrize("p_c", [100.0, 150.0, 200.0],
                         ids=["normally consolidated", "lightly", "at the critical state"])
def test_semi_analytical_cavity_expansion_ends_at_the_critical_state(p_c):
    p0, clay = 100.0, {**SOFT, "p_c": p_c}
    # Far beyond yield the wall reaches the critical state of undrained Modified Cam Clay:
    # p′ = p0 (p_c / 2 p0)^((λ − κ) / λ) and q = M p′, whatever the strain path.
    end = cavity_expansion_cam_clay([2.0], p0=p0, nu=0.25, **clay)
    sigma = end.stress[0]
    p_cs = p0 * (p_c / (2 * p0)) ** ((SOFT["lambda_"] - SOFT["kappa"]) / SOFT["lambda_"])
    q = math.sqrt(0.5 * ((sigma[0] - sigma[1]) ** 2 + (sigma[1] - sigma[2]) ** 2
                         + (sigma[2] - sigma[0]) ** 2))
    assert sigma.mean() == pytest.approx(p_cs, rel=1e-6)
    assert q == pytest.approx(SOFT["M"] * p_cs, rel=1e-6)
    # Then each doubling of the strain adds (σr − σθ) ln 2 / 2 to the pressure.
    further = cavity_expansion_cam_clay([2.0, 4.0], p0=p0, nu=0.25, **clay)
    assert np.diff(further.pressure)[0] == pytest.approx(
        (sigma[0] - sigma[1]) * math.log(2) / 2, rel=1e-5)


@pytest.mark.parametrize("arguments, message", [
    (dict(nu=0.25, G=1000.0), "exactly one of nu and G"),
    (dict(nu=0.25, p_c=250.0), "hardening"),
    (dict(nu=0.25, p_c=99.0), "hardening"),
])
def test_semi_analytical_cavity_expansion_refuses_what_it_does_not_cover(arguments, message):
    parameters = {**SOFT, **arguments}
    with pytest.raises(ValueError, match=message):
        cavity_expansion_cam_clay([0.01], p0=100.0, **parameters)


@pytest.mark.parametrize("p_c", [150.0, 100.0], ids=["lightly", "normally consolidated"])
def test_undrained_cavity_expansion_gives_the_semi_analytical_solution(p_c):
    p0, nu, clay = 100.0, 0.25, {**SOFT, "p_c": p_c}
    problem = CylindricalCavity(compiled.ModifiedCamClay(nu=nu, **clay), p0=p0,
                                water_bulk_modulus=1000 * p0 / SOFT["kappa"])
    records = []
    fe.advance(problem.body, np.linspace(0.005, 0.1, 20),
               on_step=lambda body, step: records.append((body.load_factor, problem.pressure())))
    u, pressure = np.array(records).T
    expected = cavity_expansion_cam_clay(u / problem.radius, p0=p0, nu=nu, **clay)
    assert pressure - p0 == pytest.approx(expected.pressure, rel=0.02)
    # The excess pore pressures at the points, against those at the same strain u_a a / r^2.
    radii = problem.radii()
    around = cavity_expansion_cam_clay(u[-1] * problem.radius / radii**2, p0=p0, nu=nu, **clay)
    assert problem.body.pore_pressure == pytest.approx(
        around.pore_pressure, abs=0.02 * around.pore_pressure.max())
    assert around.pore_pressure.max() > 0.5 * p0  # far into the plastic range


# --- failure and cut-back -----------------------------------------------------------------

class Brittle(models.LinearElastic):
    """Linear elastic until a strain increment of more than ``limit`` is asked of it."""

    limit = 6e-4

    def compute_D_e(self, sigma_prime, Delta_epsilon):
        if np.abs(Delta_epsilon).max() > self.limit:
            raise ValueError("increment too large")
        return super().compute_D_e(sigma_prime, Delta_epsilon)


def square(model, water_bulk_modulus=None):
    body = fe.Solid(fe.meshes.rectangle(np.linspace(0, 1, 3), np.linspace(0, 1, 3)), model,
                    water_bulk_modulus=water_bulk_modulus)
    body.prescribe(body.dofs(lambda x: x[1] < 1e-9), 0.0)
    body.prescribe(body.dofs(lambda x: x[1] > 1 - 1e-9, component=1), -1e-3)
    return body


def state_of(body):
    return (body.u, body.points.committed_stress, body.points.committed_state,
            body.pore_pressure, body.load_factor)


def test_a_step_retaken_in_halves_ends_as_the_halves_taken_from_the_start():
    cut = square(Brittle(K=K, G=G))
    history = fe.advance(cut, [1.0])
    assert [s.converged for s in history] == [False, True, True]
    assert history[0].reason.startswith("point 0: ValueError: increment too large")
    assert [s.load_factor for s in history[1:]] == [0.5, 1.0]
    halves = square(Brittle(K=K, G=G))
    fe.advance(halves, [0.5, 1.0])
    for got, expected in zip(state_of(cut), state_of(halves)):
        assert np.array_equal(got, expected)


def test_steps_that_do_not_converge_are_cut_back_too():
    # A perfectly plastic cylinder's steps need three iterations; with two, the larger ones
    # are cut, and the parts give what the same parts give from the start.
    problem = ThickCylinder(compiled.VonMises(K=K, G=G, q_y=1.0), n_radial=4, n_angular=2)
    history = fe.advance(problem.body, [0.002], max_iterations=2)
    taken = [s.load_factor for s in history if s.converged]
    assert any(not s.converged and s.reason.startswith("no convergence") for s in history)
    again = ThickCylinder(compiled.VonMises(K=K, G=G, q_y=1.0), n_radial=4, n_angular=2)
    fe.advance(again.body, taken, max_iterations=2)
    for got, expected in zip(state_of(problem.body), state_of(again.body)):
        assert np.array_equal(got, expected)


@pytest.mark.parametrize("water_bulk_modulus", [None, 100 * K], ids=["drained", "undrained"])
def test_a_failed_step_leaves_the_body_as_it_was_and_too_many_cuts_stop(water_bulk_modulus):
    body = square(Brittle(K=K, G=G), water_bulk_modulus)
    fe.advance(body, [0.2])  # the step to 1 then strains too much
    assert (body.pore_pressure != 0.0).any() == (water_bulk_modulus is not None)
    before = [np.copy(x) for x in state_of(body)]
    result = fe.step(body, 1.0)
    assert not result.converged and result.cut_back == 0.5
    for got, expected in zip(state_of(body), before):
        assert np.array_equal(got, expected)
    Brittle.limit = 1e-9
    try:
        with pytest.raises(fe.LoadSteppingError, match="after 3 cuts") as caught:
            fe.advance(body, [1.0], max_cuts=3)
    finally:
        Brittle.limit = 6e-4
    assert len(caught.value.history) == 4 and body.load_factor == 0.2


@pytest.mark.parametrize("progress", [True, False, None], ids=["on", "off", "unwatched"])
def test_the_progress_bar_shows_the_load_factor_iterations_and_cut_backs(progress, capsys):
    """A bar where asked for (by default only where someone watches: not in a captured run),
    with the load factor reached, the last step's iterations and the failed attempts."""
    fe.advance(square(Brittle(K=K, G=G)), [1.0], progress=progress, label="loading")
    bar = capsys.readouterr().err
    if progress:
        assert "loading" in bar and "load factor 1" in bar
        assert "0 iterations" in bar and "1 cut back" in bar  # linear: no corrections
    else:
        assert bar == ""
    with pytest.raises(TypeError, match="progress"):
        fe.advance(square(models.LinearElastic(K=K, G=G)), [1.0], progress="yes")


# --- supports and loads as given -------------------------------------------------------------

def elastic_square(n=2):
    return fe.Solid(fe.meshes.rectangle(np.linspace(0, 1, n + 1), np.linspace(0, 1, n + 1)),
                    models.LinearElastic(K=K, G=G))


def test_prescribe_takes_a_boolean_mask_as_the_dofs_it_selects():
    body = elastic_square()
    on_base = body.dof_locations[1] == 0.0
    body.prescribe(on_base, np.arange(on_base.sum()) * 0.1)
    # Both components of the base's five nodes (eight-node quadrilaterals, two across).
    assert body.prescribed_dofs.tolist() == np.flatnonzero(on_base).tolist()
    assert len(body.prescribed_dofs) == 10
    assert body.prescribed_values().tolist() == pytest.approx(np.arange(10) * 0.1)


@pytest.mark.parametrize("dofs, message", [
    ([0, -1], "dof -1 is outside"),
    ([2.5], "dof 2.5 is not a whole number"),
    ([3, 42], "dof 42 is outside 0 to 41"),
    (np.ones(41, dtype=bool), r"boolean mask of shape \(41,\)"),
])
def test_prescribe_refuses_dofs_that_are_not_there(dofs, message):
    body = elastic_square()  # 21 nodes, 42 dofs
    with pytest.raises(ValueError, match=message):
        body.prescribe(dofs, 0.0)
    assert body.prescribed_dofs.size == 0


def test_a_dof_prescribed_twice_keeps_one_value():
    body = elastic_square()
    body.prescribe([3, 4], 0.1)
    body.prescribe(3, 0.1)  # the same again
    with pytest.raises(ValueError, match="dof 4 is prescribed twice .*: 0.1 and 0.2"):
        body.prescribe([5, 4], 0.2)
    with pytest.raises(ValueError, match="dof 6 is prescribed twice .*: 0.0 and 1.0"):
        body.prescribe([6, 6], [0.0, 1.0])
    # A refused call prescribes none of its dofs.
    assert dict(zip(body.prescribed_dofs.tolist(), body.prescribed_values())) == {3: 0.1, 4: 0.1}


def test_tie_takes_a_boolean_mask_as_the_dofs_it_selects():
    by_index, by_mask = elastic_square(), elastic_square()
    top = by_index.dofs(lambda x: x[1] > 1 - 1e-9, component=1)
    by_index.tie(top)
    by_mask.tie(np.isin(np.arange(by_mask.basis.N), top))
    free = np.arange(by_index.basis.N)
    assert (by_mask.reduction(free) != by_index.reduction(free)).nnz == 0


@pytest.mark.parametrize("give, error, message", [
    (lambda body: body.tie([2.5, 3]), ValueError, "dof 2.5 is not a whole number"),
    (lambda body: body.tie([3, 42]), ValueError, "dof 42 is outside 0 to 41"),
    (lambda body: body.tie(np.ones(41, dtype=bool)), ValueError, r"boolean mask of shape \(41,\)"),
    (lambda body: fe.results.reaction(body, dofs=[0.5, 1]), ValueError,
     "dof 0.5 is not a whole number"),
    (lambda body: body.prescribe([True, 3]), TypeError, "booleans mixed with indices"),
    (lambda body: fe.results.reaction(body, dofs=[3, False]), TypeError,
     "booleans mixed with indices"),
], ids=["tie fractional", "tie outside", "tie mask", "reaction fractional", "prescribe mixed",
        "reaction mixed"])
def test_dofs_are_read_alike_wherever_they_are_given(give, error, message):
    body = elastic_square()  # 42 dofs
    with pytest.raises(error, match=message):
        give(body)
    assert body.prescribed_dofs.size == 0


@pytest.mark.parametrize("give, message", [
    (lambda body: body.prescribe([1, 2], [0.0, np.nan]), "dof 2 is not finite: nan"),
    (lambda body: body.prescribe(1, np.inf), "dof 1 is not finite: inf"),
    (lambda body: body.add_load(np.where(np.arange(42) == 7, -np.inf, 0.0)),
     "force at dof 7 is not finite: -inf"),
    (lambda body: body.traction(lambda x: x[1] > 1 - 1e-9,
                                lambda x, n: np.where(x[0] > 0.75, np.nan, 1.0) * n),
     r"traction is not finite at \(0\.[789]\d*, 1\): \[nan, nan\]"),
    (lambda body: fe.Solid(body.mesh, models.LinearElastic(K=K, G=G),
                           water_bulk_modulus=np.inf), "water_bulk_modulus .* got inf"),
    (lambda body: fe.step(body, 1.0, max_iterations=0), "max_iterations .* got 0"),
    (lambda body: fe.advance(body, [1.0], max_iterations=-1), "max_iterations .* got -1"),
    (lambda body: fe.step(body, 1.0, tol=0.0), "tol .* got 0.0"),
    (lambda body: fe.advance(body, [1.0], tol=np.nan), "tol .* got nan"),
    (lambda body: fe.advance(body, [1.0], max_cuts=-1), "max_cuts .* got -1"),
    (lambda body: fe.advance(body, [0.5, np.inf]), "load factor must be finite, got inf"),
], ids=["prescribed NaN", "prescribed inf", "load", "traction", "water", "step iterations",
        "advance iterations", "step tol", "advance tol", "cuts", "load factor"])
def test_numbers_that_are_not_usable_are_refused_where_they_are_given(give, message):
    body = elastic_square()
    body.prescribe(body.dofs(lambda x: x[1] < 1e-9), 0.0)
    body.prescribe(body.dofs(lambda x: x[1] > 1 - 1e-9, component=1), -1e-3)
    with pytest.raises(ValueError, match=message):
        give(body)
    assert body.load_factor == 0.0


# --- a start state the model refuses --------------------------------------------------------

CAM_CLAY = dict(M=1.2, lambda_=0.2, kappa=0.04, nu=0.25, p_c=150.0)
REFUSED = r"ValueError: ModifiedCamClay: p' = 0.0 is not positive"


def test_a_start_state_the_model_refuses_names_the_first_point_it_refuses():
    mesh = fe.meshes.rectangle(np.linspace(0, 2, 3), np.linspace(0, 1, 2))
    # Soil at 100 kPa in the left element, none in the right one.
    stress = lambda x: np.where(x[0] < 1.0, 100.0, 0.0)[:, None] * [1, 1, 1, 0, 0, 0]
    points = fe.Solid(mesh, models.LinearElastic(K=K, G=G)).quadrature_points()
    first = int(np.flatnonzero(points[0] > 1.0)[0])
    with pytest.raises(fe.StartStateError, match=REFUSED) as caught:
        fe.Solid(mesh, models.ModifiedCamClay(**CAM_CLAY), stress=stress)
    assert caught.value.point == first > 0
    assert f"point {first} at ({points[0, first]:.6g}, {points[1, first]:.6g})" \
        in str(caught.value)


@pytest.mark.parametrize("problem, start", [
    (lambda **start: StripFooting(compiled.ModifiedCamClay(**CAM_CLAY), **start), "stress="),
    (lambda **start: ThickCylinder(compiled.ModifiedCamClay(**CAM_CLAY), **start), "stress="),
    (lambda **start: TriaxialElement(compiled.ModifiedCamClay(**CAM_CLAY),
                                     **{"p0": 0.0, **start}), "with p0"),
    (lambda **start: CylindricalCavity(compiled.ModifiedCamClay(**CAM_CLAY),
                                       water_bulk_modulus=1e6, **{"p0": 0.0, **start}),
     "with p0"),
], ids=["footing", "cylinder", "triaxial", "cavity"])
def test_ready_problems_say_which_argument_sets_the_start_stress(problem, start):
    with pytest.raises(fe.StartStateError, match=REFUSED) as caught:
        problem()
    assert start in str(caught.value)
    # Given as a function of the coordinates, the start stress and state are the points'.
    built = problem(stress=lambda x: np.outer(100.0 + x[0] ** 2, [1, 1, 1, 0, 0, 0]),
                    state=lambda x: 200.0 + x[0][:, None] ** 2)
    x = built.body.quadrature_points()[0]
    assert built.body.points.committed_stress[:, 0] == pytest.approx(100.0 + x**2)
    assert built.body.points.committed_state[:, 0] == pytest.approx(200.0 + x**2)


# --- a body that is not held ----------------------------------------------------------------

def pressed_down(body, *, base):
    top = lambda x: x[-1] > 1 - 1e-9
    if base:
        body.prescribe(body.dofs(lambda x: x[-1] < 1e-9, component=body.dim - 1), 0.0)
        body.prescribe(body.dofs(top, component=body.dim - 1), -1e-3)
    else:
        body.add_load(body.traction(top, lambda x, n: -1.0 * n))
    return body


@pytest.mark.parametrize("solver", ["auto", "superlu", "direct", "amg"])
@pytest.mark.parametrize("body", [
    lambda: pressed_down(elastic_square(), base=False),
    lambda: pressed_down(elastic_square(), base=True),  # free to slide sideways
    lambda: pressed_down(fe.Solid(skfem.MeshHex.init_tensor(*[np.linspace(0.0, 1.0, 3)] * 3),
                                  models.LinearElastic(K=K, G=G)), base=True),
], ids=["no supports", "on rollers", "on rollers, 3D"])
def test_a_body_that_is_not_held_says_so_before_any_cut(body, solver):
    # An iterative solver would find one of the solutions of the singular system on rollers
    # without a word: the multigrid solver checks the rigid-body motions.
    body = body()
    with pytest.raises(fe.SingularStiffnessError, match="the body is not held"):
        fe.advance(body, [0.5, 1.0], solver=solver)
    assert body.load_factor == 0.0 and not body.u.any()


class Limp(models.LinearElastic):
    """Linear elastic, but without stiffness (and stress) for a strain increment of more
    than ``limit``."""

    limit = 6e-4

    def compute_D_e(self, sigma_prime, Delta_epsilon):
        D = super().compute_D_e(sigma_prime, Delta_epsilon)
        return 0.0 * D if np.abs(Delta_epsilon).max() > self.limit else D


@pytest.mark.parametrize("solver", ["superlu", "direct", "amg"])
def test_a_tangent_that_loses_its_stiffness_in_an_iteration_cuts_the_step(solver):
    body = elastic_square()
    body = fe.Solid(body.mesh, Limp(K=K, G=G))
    body.prescribe(body.dofs(lambda x: x[1] < 1e-9), 0.0)
    body.add_load(body.traction(lambda x: x[1] > 1 - 1e-9, lambda x, n: -1.0 * n))
    history = fe.advance(body, [1.0], solver=solver)
    assert [s.converged for s in history] == [False, True, True]
    assert history[0].reason == ("iteration 1: the stiffness of the points' tangents is "
                                 "singular or not finite")


@pytest.mark.parametrize("K_free, r, message", [
    ([[1.0, -1.0], [-1.0, 1.0]], [1.0, -1.0], "not held"),  # exactly singular
    ([[1.0, 1.0], [1.0, 1.0 + 1e-14]], [1.0, 0.0], "not held"),  # singular but for rounding
    ([[1.0, 0.0], [0.0, np.nan]], [1.0, 0.0], "stiffness has entries that are not finite"),
    ([[1.0, 0.0], [0.0, 1.0]], [np.inf, 0.0], "force has entries that are not finite"),
])
def test_the_linear_solve_refuses_a_singular_or_non_finite_system(K_free, r, message):
    import scipy.sparse

    # The free degrees of freedom 0 and 2 of three; the prescribed one is left out.
    K3 = np.eye(3)
    K3[np.ix_([0, 2], [0, 2])] = K_free
    with pytest.raises(fe.SingularStiffnessError, match=message):
        fe.linear.solve_free(scipy.sparse.csr_matrix(K3), np.array([r[0], 5.0, r[1]]), [0, 2])
    # A system held: its solution.
    x = fe.linear.solve_free(scipy.sparse.csr_matrix([[2.0, 0, 1], [0, 1, 0], [1, 0, 2]]),
                             np.array([3.0, 7.0, 3.0]), [0, 2])
    assert x == pytest.approx([1.0, 1.0], rel=1e-14)


# --- the package as a new user meets it -------------------------------------------------------

def test_the_module_example_runs():
    code = re.search(r"::\n\n((?: {4}.*\n|\n)+)", fe.__doc__).group(1)
    namespace = {}
    exec(textwrap.dedent(code), namespace)
    assert namespace["body"].load_factor == 1.0
    assert all(s.converged for s in namespace["history"])


@pytest.mark.parametrize("code, expected", [
    ("import soilstep.fe as fe; print(fe.problems.StripFooting.__name__, "
     "fe.meshes.ring.__name__, fe.linear.solve_free.__name__)",
     "StripFooting ring solve_free"),
    # Without scikit-fem (a None in sys.modules makes its import fail).
    ("import sys; sys.modules['skfem'] = None\n"
     "try:\n    import soilstep.fe\nexcept ImportError as error:\n    print(error)",
     "soilstep.fe needs scikit-fem: pip install 'soilstep[fe]'"),
], ids=["subpackages", "without scikit-fem"])
def test_importing_soilstep_fe_afresh(code, expected):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected


def test_the_solid_reference_page_reads_plainly(tmp_path):
    pytest.importorskip("sphinx")
    docs = Path(__file__).resolve().parents[1] / "docs"
    # The site's own settings of autodoc and numpydoc, on a page of Solid alone.
    (tmp_path / "conf.py").write_text(
        f"exec(open({str(docs / 'conf.py')!r}).read())\n"
        "extensions = ['numpydoc', 'sphinx.ext.autodoc']\n")
    (tmp_path / "index.rst").write_text("Solid\n=====\n\n.. autoclass:: soilstep.fe.Solid\n")
    done = subprocess.run([sys.executable, "-m", "sphinx", "-W", "-q", "-b", "html",
                           str(tmp_path), str(tmp_path / "_build")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    page = (tmp_path / "_build" / "index.html").read_text(encoding="utf-8")
    assert "_Buffer" not in page and "TypeAliasForwardRef" not in page
    assert "_default_element" not in page
    assert "numpy.typing.ArrayLike" in page
    assert "20-node hexahedra" in page
