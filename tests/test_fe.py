"""Boundary-value problems: the assembly against scikit-fem's own forms, then problems with
known answers (Lamé and the limit pressure of a thick cylinder, Prandtl's bearing capacity,
one element against the element test), Newton's convergence with the consistent tangent,
and load steps cut back and taken again."""

import math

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
    fe.advance(element.body, np.arange(1, n + 1) * (strain / n), tol=1e-12,
               on_step=lambda body, step: readings.append(element.readings()))
    # The element integrates each increment along a straight strain path, as the element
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
