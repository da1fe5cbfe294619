"""Soil layers, the ground's weight and its start state, construction phases: element sets of
their own models, the weight and the water of the ground, the geostatic start and the check of
its equilibrium, and phases that dig and build, against closed forms of columns of soil."""

import numpy as np
import pytest
import skfem

from soilstep import compiled, fe, models
from soilstep.fe import consolidation_solutions as solutions
from soilstep.fe import ground

E, NU = 1.0e4, 0.3
GAMMA_W = fe.WATER_UNIT_WEIGHT
CLAY = dict(M=1.2, lambda_=0.2, kappa=0.04, nu=0.3, p_c=100.0)  # phi' = 30 degrees


def elastic(E=E, nu=NU):
    return models.LinearElastic(K=E / (3 * (1 - 2 * nu)), G=E / (2 * (1 + nu)))


def oedometric(E=E, nu=NU):
    return E * (1 - nu) / ((1 + nu) * (1 - 2 * nu))


def column(materials, *, depth=10.0, n=10, dim=2, kind=fe.Solid, **options):
    """A column of unit width from 0 down to -depth, n elements high (the vertical axis the
    last), its sides on rollers and its base fixed."""
    z = np.linspace(-depth, 0.0, n + 1)
    mesh = (fe.meshes.rectangle([0.0, 1.0], z) if dim == 2
            else skfem.MeshHex.init_tensor([0.0, 1.0], [0.0, 1.0], z))
    body = kind(mesh, materials, **options)
    for a in range(dim - 1):
        body.prescribe(body.dofs(lambda x, a=a: (x[a] < 1e-9) | (x[a] > 1 - 1e-9),
                                 component=a), 0.0)
    body.prescribe(body.dofs(lambda x: x[-1] < -depth + 1e-9), 0.0)
    return body


def on_level(z):
    return lambda x: np.abs(x[-1] - z) < 1e-9


# Two layers: 3 m of clay (17 kN/m³ dry, 19 saturated) on 7 m of sand (19 and 21).
LAYERS = [(0.0, -3.0, 17.0, 19.0), (-3.0, -10.0, 19.0, 21.0)]


def weight_above(z, level):
    """The total vertical stress of the two layers at heights z, by hand."""
    level = -np.inf if level is None else level
    sigma = np.zeros_like(z)
    for top, bottom, dry, wet in LAYERS:
        for lo, hi, gamma in ((max(bottom, level), top, dry), (bottom, min(top, level), wet)):
            sigma += gamma * np.clip(np.minimum(hi, top) - np.maximum(z, lo), 0.0, None) \
                * (hi > lo)
    return sigma


def two_layers(start, level=None, **options):
    """The clay (a Python model, no state variable) over the sand (compiled von Mises, far
    from yield, one state variable), with Poisson's ratios 0.3 and 0.2."""
    clay_start, sand_start = start if isinstance(start, tuple) else (start, start)
    return column({
        "clay": fe.Material(elastic(nu=0.3), elements=lambda c: c[-1] > -3.0,
                            unit_weight=17.0, saturated_unit_weight=19.0, stress=clay_start),
        "sand": fe.Material(compiled.VonMises(K=E / 1.8, G=E / 2.4, q_y=1e6),
                            unit_weight=19.0, saturated_unit_weight=21.0, stress=sand_start),
    }, phreatic_level=level, **options)


# --- element sets of their own models, under their own weight ---------------------------------

@pytest.mark.parametrize("level", [None, -2.0, -5.0], ids=["dry", "water in the clay",
                                                          "water in the sand"])
def test_two_layers_under_their_weight_give_the_weight_above_and_K0(level):
    """Gravity loading from zero stress, each layer on its own model and points: sigma'_v is
    the weight above less the hydrostatic pore pressure at every point, sigma'_h is
    nu / (1 - nu) of it; the geostatic start with those K0 is the same state."""
    body = two_layers(None, level)
    history = fe.gravity_loading(body)
    assert [s.converged for s in history] == [True]
    assert not body.u.any() and body.load_factor == 0.0
    clay, sand = body.sets["clay"], body.sets["sand"]
    assert clay.points.model.get_model_name() == "Linear elastic"
    assert isinstance(sand.points.model, compiled.VonMises)
    assert np.array_equal(np.sort(np.concatenate([clay.point_index, sand.point_index])),
                          np.arange(body.points.n_points))
    # The whole body's state: the sand's q_y, nothing for the clay.
    assert body.points.state.shape == (body.points.n_points, 1)
    assert np.isnan(body.points.state[clay.point_index]).all()
    assert (body.points.state[sand.point_index] == 1e6).all()

    z = body.quadrature_points()[1]
    u = GAMMA_W * np.clip((-np.inf if level is None else level) - z, 0.0, None)
    assert body.hydrostatic_pressure == pytest.approx(u, abs=1e-12)
    effective = weight_above(z, level) - u
    stress = body.points.committed_stress
    assert stress[:, 1] == pytest.approx(effective, rel=1e-9, abs=1e-9)
    for s, nu in ((clay, 0.3), (sand, 0.2)):
        for horizontal in (0, 2):
            assert stress[s.point_index, horizontal] == pytest.approx(
                nu / (1 - nu) * effective[s.point_index], rel=1e-9)
    assert body.total_stress(stress)[:, 1] == pytest.approx(weight_above(z, level), rel=1e-9)

    geostatic = two_layers((ground.Geostatic(K0=0.3 / 0.7), ground.Geostatic(K0=0.2 / 0.8)),
                           level)
    assert geostatic.points.committed_stress == pytest.approx(stress, rel=1e-9, abs=1e-9)


class Brittle(models.LinearElastic):
    """Linear elastic up to a strain increment of 1e-3."""

    def compute_D_e(self, sigma_prime, Delta_epsilon):
        if np.abs(Delta_epsilon).max() > 1e-3:
            raise ValueError("too far")
        return super().compute_D_e(sigma_prime, Delta_epsilon)


def test_a_set_whose_points_fail_fails_the_step_and_the_sets_revert_together():
    body = column({"top": fe.Material(elastic(), elements=lambda c: c[-1] > -5.0),
                   "low": fe.Material(Brittle(K=E / 1.2, G=E / 2.6))})
    low = body.sets["low"].point_index
    strain = np.zeros((body.points.n_points, 6))
    strain[:, 1] = 2e-3
    update = body.points.integrate(strain, tangent="consistent", components=(0, 1, 3))
    assert np.array_equal(update.failed, low)
    assert update.load_factor == 0.5
    assert all(update.messages[i] == "ValueError: too far" for i in low)
    assert update.stress[body.sets["top"].point_index, 1] == pytest.approx(
        E * 0.7 / (1.3 * 0.4) * 2e-3)
    body.points.revert()
    assert not body.points.stress.any()
    assert not body.sets["top"].points.stress.any()
    # In a body, the step is cut back until the low set's points pass.
    body.add_load(body.traction(on_level(0.0), lambda x, n: -30.0 * n))
    history = fe.advance(body, [1.0])
    assert not history[0].converged and history[-1].converged


@pytest.mark.parametrize("elements", [
    np.arange(3),                                           # indices
    np.arange(10) < 3,                                      # a mask
    lambda c: c[1] < -7.0,                                  # a function of the centroids
    "bottom",                                               # a subdomain of the mesh
], ids=["indices", "mask", "function", "subdomain"])
def test_a_set_takes_its_elements_in_every_form(elements):
    mesh = fe.meshes.rectangle([0.0, 1.0], np.linspace(-10, 0, 11))
    mesh = mesh.with_subdomains({"bottom": np.arange(3)})
    body = fe.Solid(mesh, {"bottom": fe.Material(elastic(), elements=elements),
                           "rest": fe.Material(elastic(E=2 * E))})
    assert body.sets["bottom"].elements.tolist() == [0, 1, 2]
    assert body.sets["rest"].elements.tolist() == list(range(3, 10))


@pytest.mark.parametrize("materials, message", [
    ({"a": fe.Material(elastic(), elements=[0, 1]), "b": fe.Material(elastic(), elements=[1])},
     "element 1 is in two sets: 'a' and 'b'"),
    ({"a": fe.Material(elastic(), elements=[0, 1])}, "8 elements are in no set, the first 2"),
    ({"a": fe.Material(elastic()), "b": fe.Material(elastic())}, "only one set may take"),
    ({"a": fe.Material(elastic(), elements="nowhere")}, "no subdomain 'nowhere'"),
    ({"a": fe.Material(elastic(), elements=[]), "b": fe.Material(elastic())},
     "set 'a' has no elements"),
], ids=["overlap", "left over", "two rests", "subdomain", "empty"])
def test_sets_that_do_not_share_the_mesh_out_are_refused(materials, message):
    mesh = fe.meshes.rectangle([0.0, 1.0], np.linspace(-10, 0, 11))
    with pytest.raises(ValueError, match=message):
        fe.Solid(mesh, materials)


# --- the start state and its equilibrium --------------------------------------------------

def ocr_profile(x):
    """Lightly overconsolidated near the surface: 30 kPa of preconsolidation margin."""
    return 1.0 + 30.0 / (8.0 * np.maximum(-x[-1], 1e-9))


@pytest.mark.parametrize("dim, kind", [(2, fe.Solid), (3, fe.Solid), (2, fe.SaturatedSolid)],
                         ids=["plane strain", "3D", "saturated"])
def test_a_geostatic_start_with_its_weight_is_in_balance_and_stays_put(dim, kind):
    """Modified Cam Clay over elastic sand, K0 from phi' and the OCR (Mayne and Kulhawy), p_c
    from the OCR, water 1 m down: the check passes and the first step moves nothing."""
    phi = ground.friction_angle(CLAY["M"])
    body = column({
        "clay": fe.Material(compiled.ModifiedCamClay(**CLAY), elements=lambda c: c[-1] > -4.0,
                            unit_weight=16.0, saturated_unit_weight=18.0,
                            stress=ground.Geostatic(phi=phi, OCR=ocr_profile),
                            state=ground.CamClayOCR(ocr_profile)),
        "sand": fe.Material(elastic(E=5 * E), unit_weight=20.0, drained=True,
                            stress=ground.Geostatic(phi=35.0)),
    }, depth=8.0, n=8, dim=dim, kind=kind, phreatic_level=-1.0)
    assert body.check_start().size < 1e-12
    clay = body.sets["clay"]
    p_c = np.array(clay.points.committed_state[:, 0])
    history = fe.advance(body, [1.0])
    assert history[0].converged and history[0].iterations == 0
    assert np.abs(body.u).max() < 1e-12
    assert clay.points.committed_state[:, 0] == pytest.approx(p_c, rel=1e-12)
    # The start itself: sigma'_v of the weights, K0 of the OCR at each clay point.
    x = clay.coordinates
    depth = -x[-1]
    sigma_v = 16.0 * np.minimum(depth, 1.0) + 18.0 * np.clip(depth - 1.0, 0.0, None)
    effective = sigma_v - GAMMA_W * np.clip(depth - 1.0, 0.0, None)
    stress = clay.points.committed_stress
    assert stress[:, dim - 1] == pytest.approx(effective, rel=1e-12)
    k0 = 0.5 * np.sqrt(ocr_profile(x))  # sin(phi') = 1/2 with M = 1.2
    assert stress[:, 0] == pytest.approx(k0 * effective, rel=1e-12)


@pytest.mark.parametrize("first_step", [
    lambda body: fe.step(body, 1.0),
    lambda body: fe.advance(body, [0.5, 1.0]),
    lambda body: fe.consolidate(body, [1e5]),
    lambda body: fe.Construction(body).run(fe.Phase("load", steps=2)),
], ids=["step", "advance", "consolidate", "phases"])
def test_a_start_stress_without_its_weight_is_refused_naming_size_and_place(first_step):
    """The start stress of 18 kN/m³ of soil, but no unit weight given: the out-of-balance
    force is the weight itself, largest at the mid-width nodes between elements."""
    geostatic = lambda x: np.outer(-18.0 * x[1], [0.5, 1.0, 0.5, 0, 0, 0])  # noqa: E731
    body = column(elastic(), stress=geostatic, kind=fe.SaturatedSolid, permeability=1e-8)
    with pytest.raises(fe.StartEquilibriumError) as caught:
        first_step(body)
    balance = caught.value.balance
    assert balance.size > 0.1
    assert balance.component == 1 and balance.location[0] == 0.5
    assert -10.0 < balance.location[1] < 0.0
    assert f"by {balance.size:.3g} of the force level" in str(caught.value)
    assert "(0.5, " in str(caught.value)
    assert not body.u.any() and body.load_factor == 0.0 and body.time == 0.0


def test_the_nodal_force_missing_is_the_weight_and_opting_out_lets_the_ground_heave():
    """On 8-node elements a midside node between two elements of a column carries 2/3 of an
    element's weight; without the check, the start stress pushes the ground up by the heave
    of its weight taken off, gamma H^2 / (2 E_oed)."""
    geostatic = lambda x: np.outer(-18.0 * x[1], [0.5, 1.0, 0.5, 0, 0, 0])  # noqa: E731
    body = column(elastic(), stress=geostatic)
    with pytest.raises(fe.StartEquilibriumError) as caught:
        fe.advance(body, [1.0])
    assert caught.value.balance.force == pytest.approx(-2.0 / 3.0 * 18.0 * 1.0, rel=1e-12)
    body.start_tolerance = None
    fe.advance(body, [1.0])
    top = body.dofs(on_level(0.0), component=1)
    assert body.u[top] == pytest.approx(18.0 * 10.0**2 / (2 * oedometric()), rel=1e-9)


def sloping(materials, **options):
    """Ground 10 m wide whose surface rises from 0 to 2 m, 5 m deep at the left."""
    mesh = fe.meshes.rectangle(np.linspace(0, 10, 11), np.linspace(-5, 0, 6))
    p = mesh.p.copy()
    p[1] += (1.0 + p[1] / 5.0) * 0.2 * p[0]
    body = fe.Solid(skfem.MeshQuad(p, mesh.t), materials, **options)
    body.prescribe(body.dofs(lambda x: (x[0] < 1e-9) | (x[0] > 10 - 1e-9), component=0), 0.0)
    body.prescribe(body.dofs(lambda x: x[1] < -5 + 1e-9), 0.0)
    return body


def test_ground_that_is_not_level_starts_from_its_weight_not_from_k0():
    """Under a slope, K0 times the weight above is out of balance, and the check says so;
    the elastic stand-in (for Modified Cam Clay, which cannot start from zero stress) and
    gravity loading of the models themselves start in balance."""
    clay = dict(unit_weight=18.0, state=ground.CamClayOCR(1.5))
    geostatic = sloping({"clay": fe.Material(compiled.ModifiedCamClay(**CLAY),
                                             stress=ground.Geostatic(K0=0.6), **clay)})
    with pytest.raises(fe.StartEquilibriumError):
        geostatic.check_start()

    stand_in = sloping({"clay": fe.Material(compiled.ModifiedCamClay(**CLAY),
                                            stress=ground.ElasticGravity(K0=0.6), **clay)},
                       phreatic_level=-1.0)
    assert stand_in.check_start().size < 1e-10
    fe.advance(stand_in, [1.0])
    assert np.abs(stand_in.u).max() < 1e-12

    own = sloping({"soil": fe.Material(compiled.DruckerPrager(K=E / 1.2, G=E / 2.6, M=1.0,
                                                              k=5.0), unit_weight=18.0)})
    fe.gravity_loading(own, steps=4)
    assert own.check_start().size < 1e-6
    assert not own.u.any()


@pytest.mark.parametrize("stress, ocr, expected", [
    # sigma'_v = 100, M = 1.2 (K0_nc = 1/2); p_c = OCR sigma'_v ((1 + 2 K0)/3 + (1 - K0)^2 /
    # (M^2 (1 + 2 K0) / 3)).
    ([50, 100, 50, 0, 0, 0], 1.0, 100 * (2 / 3 + 0.25 / (1.44 * 2 / 3))),
    ([50, 100, 50, 0, 0, 0], 2.0, 200 * (2 / 3 + 0.25 / (1.44 * 2 / 3))),
    # A start stress outside that surface: p_c through the start stress itself.
    ([200, 100, 200, 0, 0, 0], 1.0, 500 / 3 + 100**2 / (1.44 * 500 / 3)),
], ids=["normally consolidated", "OCR 2", "outside"])
def test_cam_clay_preconsolidation_from_the_ocr_by_hand(stress, ocr, expected):
    p_c = ground.CamClayOCR().preconsolidation(np.array([stress], dtype=float),
                                               np.array([ocr]), M=1.2)
    assert p_c == pytest.approx([expected], rel=1e-14)


def test_k0_and_the_isotropic_ocr_by_hand():
    assert ground.friction_angle(1.2) == pytest.approx(30.0, rel=1e-14)
    assert ground.jaky(30.0) == pytest.approx(0.5, rel=1e-14)
    assert ground.k0_overconsolidated(30.0, 4.0) == pytest.approx(1.0, rel=1e-14)
    body = column({"clay": fe.Material(compiled.ModifiedCamClay(**CLAY), unit_weight=18.0,
                                       stress=ground.Geostatic(K0=0.5),
                                       state=ground.IsotropicOCR(3.0))})
    p = body.points.committed_stress[:, :3].mean(axis=1)
    assert body.points.committed_state[:, 0] == pytest.approx(3.0 * p, rel=1e-14)


@pytest.mark.parametrize("rule, message", [
    (lambda: ground.Geostatic(K0=0.5, phi=30.0), "exactly one of K0 and phi"),
    (lambda: ground.Geostatic(K0=0.5, OCR=2.0), "K0 given already holds"),
    (lambda: ground.ElasticGravity(K0=1.0), "between 0 and 1"),
], ids=["K0 and phi", "K0 and OCR", "K0 of 1"])
def test_start_rules_refuse_what_does_not_define_a_start(rule, message):
    with pytest.raises(ValueError, match=message):
        rule()


def test_a_geostatic_start_needs_layers_one_under_the_other():
    mesh = fe.meshes.rectangle(np.linspace(0, 2, 3), np.linspace(-2, 0, 3))
    with pytest.raises(ValueError, match="'left' .* and 'right' .* overlap in height"):
        fe.Solid(mesh, {"left": fe.Material(elastic(), elements=lambda c: c[0] < 1.0,
                                            stress=ground.Geostatic(K0=0.5)),
                        "right": fe.Material(elastic(), stress=ground.Geostatic(K0=0.5))})


# --- construction phases ---------------------------------------------------------------------

def dug(level=None):
    """3 m of clay (20 kN/m³) over 7 m of stiffer soil (18 kN/m³), geostatic."""
    return column({
        "top": fe.Material(elastic(), elements=lambda c: c[-1] > -3.0, unit_weight=20.0,
                           stress=ground.Geostatic(K0=0.5)),
        "low": fe.Material(elastic(E=2 * E), unit_weight=18.0, saturated_unit_weight=20.0,
                           stress=ground.Geostatic(K0=0.5)),
    }, phreatic_level=level)


@pytest.mark.parametrize("level", [None, -5.0], ids=["dry", "water table in the low layer"])
def test_an_excavation_releases_the_weight_of_the_soil_taken_out(level):
    """The low layer unloaded by 60 kPa heaves by 60 * 7 / E_oed; its effective stresses are
    then those of its own weight; the nodes of the top alone stay where they were."""
    body = dug(level)
    stages = fe.Construction(body)
    (dig,) = stages.run(fe.Phase("dig", deactivate=["top"], steps=3))
    assert all(s.converged for s in dig.history)
    surface = body.dofs(on_level(-3.0), component=1)
    assert body.u[surface] == pytest.approx(60.0 * 7.0 / oedometric(2 * E), rel=1e-9)
    assert not body.u[body.dofs(on_level(0.0))].any()
    low = body.sets["low"]
    z = low.coordinates[1]
    u = GAMMA_W * np.clip((-np.inf if level is None else level) - z, 0.0, None)
    expected = 18.0 * np.clip(-3.0 - z, 0, 2.0) + 20.0 * np.clip(-5.0 - z, 0, None) \
        if level is not None else 18.0 * (-3.0 - z)
    assert low.points.committed_stress[:, 1] == pytest.approx(expected - u, rel=1e-9)
    assert dig.end.active == ("low",) and stages.results["dig"] is dig


def test_a_lift_settles_its_ground_and_later_phases_count_from_a_reset():
    """A lift of 40 kPa settles the ground's surface by 40 * 7 / E_oed and its own top by
    20 * 2^2 / (2 E_oed,fill) more; then, with the displacements reset, a surcharge of 10 kPa
    settles the top by 10 (7 / E_oed + 2 / E_oed,fill), and the lift's results stay."""
    body = column({
        "fill": fe.Material(elastic(E=3 * E), elements=lambda c: c[-1] > -2.0,
                            unit_weight=20.0, active=False),
        "ground": fe.Material(elastic(), unit_weight=18.0,
                              stress=lambda x: np.outer(18.0 * (-2.0 - x[1]),
                                                        [0.5, 1, 0.5, 0, 0, 0])),
    }, depth=9.0, n=9)
    surface, top = (body.dofs(on_level(z), component=1) for z in (-2.0, 0.0))
    stages = fe.Construction(body)
    lift, load = stages.run([
        fe.Phase("lift", activate=["fill"], steps=2),
        fe.Phase("load", reset_displacements=True, steps=2,
                 loads={"q": body.traction(on_level(0.0), lambda x, n: -10.0 * n)}),
    ])
    ground_settles = 40.0 * 7.0 / oedometric()
    assert lift.end.u[surface] == pytest.approx(-ground_settles, rel=1e-9)
    assert lift.end.u[top] == pytest.approx(
        -ground_settles - 20.0 * 2.0**2 / (2 * oedometric(3 * E)), rel=1e-9)
    assert body.u[top] == pytest.approx(
        -10.0 * (7.0 / oedometric() + 2.0 / oedometric(3 * E)), rel=1e-9)
    assert lift.end.active == ("fill", "ground")
    assert lift.end.stress[body.sets["fill"].point_index, 1].max() < 40.0 + 1e-9
    assert set(stages.results) == {"lift", "load"}


def test_an_undrained_lift_on_clay_consolidates_to_the_drained_settlement():
    """A saturated clay layer, the water table at its surface, a free-draining lift of
    20 kPa built on it undrained: the clay takes it as excess pore pressure, and settles by
    20 H / E_oed as that drains through the lift; total = effective + hydrostatic + excess."""
    body = column({
        "fill": fe.Material(elastic(E=3 * E), elements=lambda c: c[-1] > -1.0,
                            unit_weight=20.0, drained=True, active=False),
        "clay": fe.Material(elastic(), unit_weight=17.0, saturated_unit_weight=18.0,
                            permeability=1e-8, stress=ground.Geostatic(K0=0.5)),
    }, depth=5.0, n=10, kind=fe.SaturatedSolid, phreatic_level=-1.0)
    surface = body.dofs(on_level(-1.0), component=1)
    clay = body.sets["clay"]
    clay_nodes = body.pressure_locations[1] < -1.0 - 1e-9
    stages = fe.Construction(body)
    undrained, consolidated = stages.run([
        fe.Phase("lift", drainage="undrained", activate=["fill"], steps=2),
        fe.Phase("wait", drainage="consolidation", time=4e7, steps=30)])
    assert np.abs(undrained.end.u[surface]).max() < 1e-12
    assert undrained.end.nodal_pore_pressure[clay_nodes] == pytest.approx(20.0, rel=1e-9)
    c_v = 1e-8 * oedometric() / GAMMA_W
    degree = solutions.terzaghi_degree(c_v * 4e7 / 4.0**2)
    assert consolidated.end.u[surface] == pytest.approx(-degree * 20.0 * 4.0 / oedometric(),
                                                        rel=0.01)
    for end in (undrained.end, consolidated.end):
        z = body.quadrature_points()[1][clay.point_index]
        pore = body.hydrostatic_pressure[clay.point_index] + end.pore_pressure[clay.point_index]
        total = end.stress[clay.point_index, 1] + pore
        assert total == pytest.approx(20.0 + 18.0 * (-1.0 - z), rel=1e-6)


@pytest.mark.parametrize("progress", [True, False], ids=["on", "off"])
def test_each_phase_has_a_progress_bar_of_its_own_name(progress, capsys):
    body = column({
        "fill": fe.Material(elastic(), elements=lambda c: c[-1] > -1.0, unit_weight=20.0,
                            active=False),
        "ground": fe.Material(elastic())})
    fe.Construction(body).run([fe.Phase("first lift", activate=["fill"], steps=2),
                               fe.Phase("pause", steps=1)], progress=progress)
    bars = capsys.readouterr().err
    if progress:
        assert bars.count("first lift") >= 1 and bars.count("pause") >= 1
        assert bars.index("first lift") < bars.index("pause")
    else:
        assert bars == ""


@pytest.mark.parametrize("phases, message", [
    ([fe.Phase("a", activate=["nothing"])], "no set 'nothing'"),
    ([fe.Phase("a", deactivate=["fill"])], "set 'fill' is not active"),
    ([fe.Phase("a", activate=["ground"])], "set 'ground' is active already"),
    ([fe.Phase("a"), fe.Phase("a")], "phase names must be new"),
    ([fe.Phase("a", loads={"q": np.ones(3)})], "load 'q' must be a finite vector"),
    ([fe.Phase("a", drainage="consolidation", time=1.0)], "use SaturatedSolid"),
], ids=["unknown set", "inactive", "active", "same name", "load's shape", "consolidation"])
def test_phases_refuse_what_they_cannot_do(phases, message):
    body = column({
        "fill": fe.Material(elastic(), elements=lambda c: c[-1] > -1.0, active=False),
        "ground": fe.Material(elastic())})
    with pytest.raises(ValueError, match=message):
        fe.Construction(body).run(phases)
    assert not body.u.any()


@pytest.mark.parametrize("options, message", [
    (dict(drainage="consolidation"), "needs a positive time"),
    (dict(time=10.0), "needs no time"),
    (dict(steps=[0.5, 0.9]), "increase from above 0 to 1"),
    (dict(activate="a", deactivate=["a"]), "activates and deactivates"),
    (dict(drainage="slow"), "drainage must be one of"),
], ids=["no time", "time", "fractions", "both", "drainage"])
def test_a_phase_that_is_not_one_is_refused(options, message):
    with pytest.raises(ValueError, match=message):
        fe.Phase("p", **options)


def test_the_ground_section_of_the_boundary_value_page_runs_and_prints_what_it_shows(capsys):
    """The page's walk from a calibrated model through the layers, the start state and the
    phases runs as written."""
    import re
    from pathlib import Path

    page = (Path(__file__).resolve().parents[1] / "docs" / "boundary-value.md").read_text(
        encoding="utf-8")
    section = re.search(r"\n## The ground:.*?(?=\n## )", page, re.S).group(0)
    namespace = {}
    for block in re.findall(r"```python\n(.*?)```", section, re.S):
        exec(block, namespace)
    printed = capsys.readouterr().out.splitlines()
    shown = [line for block in re.findall(r"```text\n(.*?)```", section, re.S)
             for line in block.splitlines()]
    assert shown and all(line in printed for line in shown), printed


# --- results of a body of several sets ------------------------------------------------------

def test_results_read_each_set_with_its_own_model_and_reactions_leave_the_weight_out():
    """Clay (Modified Cam Clay, p_c) over sand (von Mises, k), geostatic, a pressure of 20 kPa
    on the top: each state variable is NaN where its model has none, the clay normally
    consolidated is on its yield surface and the sand far inside its own, and the reactions
    are the pressure's on the top and the pressure's and the weight's at the base."""
    phi = ground.friction_angle(CLAY["M"])
    body = column({
        "clay": fe.Material(compiled.ModifiedCamClay(**CLAY), elements=lambda c: c[-1] > -3.0,
                            unit_weight=18.0, stress=ground.Geostatic(phi=phi),
                            state=ground.CamClayOCR(1.0)),
        "sand": fe.Material(compiled.VonMises(K=E, G=E / 2, q_y=1e3), unit_weight=20.0,
                            stress=ground.Geostatic(phi=35.0)),
    }, depth=5.0, n=5)
    clay, sand = body.sets["clay"], body.sets["sand"]
    fields = fe.results.point_fields(body)
    assert np.isnan(fields["state_p_c"][sand.point_index]).all()
    assert fields["state_p_c"][clay.point_index] == pytest.approx(
        clay.points.committed_state[:, 0])
    assert np.isnan(fields["state_k"][clay.point_index]).all()
    plastic = fe.results.plastic(body)
    assert plastic[clay.point_index].all() and not plastic[sand.point_index].any()
    history = fe.results.History(body, {"p_c": ("state", (0.5, -1.0), "p_c"),
                                        "k": ("state", (0.5, -4.0), "k")})
    history(body, None)
    assert history["p_c"][0] in clay.points.committed_state[:, 0]
    assert history["k"][0] == 1e3
    with pytest.raises(ValueError, match="no state variable 'k'"):
        fe.results.History(body, {"k": ("state", (0.5, -1.0), "k")})

    top = on_level(0.0)
    body.add_load(body.traction(top, lambda x, n: -20.0 * n))
    fe.advance(body, [1.0])
    # Within the iterations' tolerance, 1e-6 of the force level.
    assert fe.results.reaction(body, top) == pytest.approx([0.0, -20.0], abs=1e-6)
    base = lambda x: x[1] < -5.0 + 1e-9  # noqa: E731
    assert fe.results.reaction(body, base) == pytest.approx([0.0, 20.0 + 18 * 3 + 20 * 2],
                                                            abs=1e-6)
