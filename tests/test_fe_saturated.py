"""Saturated bodies (displacements and pore pressures on mixed elements): the undrained
response against closed forms on every element pair, Terzaghi's and Mandel's consolidation,
the undrained cavity's pore pressures, and the steps' errors."""

import numpy as np
import pytest
import skfem

import soilstep
from soilstep import compiled, fe, models
from soilstep.fe import consolidation_solutions as solutions
from soilstep.fe.consolidation_problems import MandelBlock, TerzaghiLayer
from soilstep.fe.problems import CylindricalCavity, StripFooting, cavity_expansion_cam_clay

E, NU = 1.0e4, 0.3
K, G = E / (3 * (1 - 2 * NU)), E / (2 * (1 + NU))
E_OED = K + 4 * G / 3


def elastic(nu=NU):
    return models.LinearElastic(K=E / (3 * (1 - 2 * nu)), G=E / (2 * (1 + nu)))


def column(mesh, water_bulk_modulus=None, permeability=None):
    """A confined column of unit height, its top loaded by 100 kPa, vertical the last axis."""
    body = fe.SaturatedSolid(mesh, elastic(), water_bulk_modulus=water_bulk_modulus,
                             permeability=permeability)
    dim = body.dim
    for axis in range(dim - 1):
        body.prescribe(body.dofs(lambda x, a=axis: (x[a] < 1e-9) | (x[a] > 1 - 1e-9),
                                 component=axis), 0.0)
    body.prescribe(body.dofs(lambda x: x[-1] < 1e-9), 0.0)
    top = lambda x: x[-1] > 1 - 1e-9  # noqa: E731
    body.add_load(body.traction(top, lambda x, n: -100.0 * n))
    return body, body.dofs(top, component=dim - 1)


MESHES = {
    "quadrilaterals": lambda: skfem.MeshQuad.init_tensor(*[np.linspace(0, 1, 3)] * 2),
    "triangles": lambda: skfem.MeshTri.init_symmetric().refined(1),
    "hexahedra": lambda: skfem.MeshHex.init_tensor(*[np.linspace(0, 1, 3)] * 3),
    "tetrahedra": lambda: skfem.MeshTet.init_tensor(*[np.linspace(0, 1, 3)] * 3),
}


@pytest.mark.parametrize("mesh", MESHES, ids=list(MESHES))
@pytest.mark.parametrize("Kw", [None, 2.0 * E_OED], ids=["incompressible", "compressible"])
def test_undrained_column_shares_the_load_between_water_and_skeleton(mesh, Kw):
    """One-dimensional undrained loading: the water takes q Kw / (Kw + E_oed) (all of it when
    incompressible), the skeleton the rest, on every element pair alike."""
    body, top = column(MESHES[mesh](), water_bulk_modulus=Kw)
    fe.advance(body, [1.0])
    share = 1.0 if Kw is None else Kw / (Kw + E_OED)
    assert body.nodal_pore_pressure == pytest.approx(100.0 * share, rel=1e-9)
    assert body.pore_pressure == pytest.approx(100.0 * share, rel=1e-9)
    settlement = 0.0 if Kw is None else 100.0 / (Kw + E_OED)
    assert -body.u[top] == pytest.approx(settlement, abs=1e-12)
    # The effective stress takes the rest: the vertical one is the load less the water's.
    vertical = body.dim - 1 if body.dim == 3 else 1
    assert body.points.stress[:, vertical] == pytest.approx(100.0 * (1 - share), abs=1e-7)


def test_a_drained_step_keeps_the_pore_pressures_and_loads_the_skeleton():
    body, top = column(MESHES["quadrilaterals"]())
    fe.advance(body, [1.0], drainage="drained")
    assert not body.nodal_pore_pressure.any()
    assert -body.u[top] == pytest.approx(100.0 / E_OED, rel=1e-9)


def test_terzaghi_isochrones_and_degree_of_consolidation():
    """Within 1 % of the initial pore pressure of the series solution at T_v = 0.05, 0.2, 0.5
    and 1, and the degree of consolidation within 1 %."""
    layer = TerzaghiLayer(elastic(), height=2.0, load=100.0, n=20)
    fe.advance(layer.body, [1.0])
    depth, u = layer.isochrone()
    assert u == pytest.approx(1.0, abs=1e-9)  # undrained: the water takes the load
    T_v = np.array([0.05, 0.2, 0.5, 1.0])
    times = np.union1d(fe.time_steps(layer.time(1.0), layer.time(1e-4), 1.05), layer.time(T_v))
    seen = {}

    def record(body, result):
        T = layer.time_factor()
        if np.isclose(T, T_v, rtol=1e-9).any():
            seen[round(T, 6)] = (layer.isochrone(), layer.degree())

    fe.consolidate(layer.body, times, on_step=record)
    assert sorted(seen) == pytest.approx(T_v)
    for T, ((depth, u), degree) in seen.items():
        exact = solutions.terzaghi_pore_pressure(depth, T, H_dr=layer.height)
        assert np.abs(u - exact).max() < 0.01, T
        assert degree == pytest.approx(solutions.terzaghi_degree(T), abs=0.01), T


def test_mandel_cryer_effect_and_settlement():
    """The pore pressure at the centre against time within 2 % of its initial value of the
    closed form over the whole curve, its rise above the initial value (about 1.1 for
    nu = 0.2) included; the plate settles from the undrained to the drained value."""
    nu = 0.2
    block = MandelBlock(elastic(nu), a=1.0, b=1.0, force=200.0)
    fe.advance(block.body, [1.0])
    p0 = solutions.mandel_initial_pore_pressure(200.0, 1.0)
    assert block.centre_pressure() == pytest.approx(p0, rel=1e-6)
    settled = dict(a=1.0, b=1.0, force=200.0, G=E / (2 * (1 + nu)), nu=nu)
    assert block.settlement() == pytest.approx(solutions.mandel_settlement(0.0, **settled),
                                               rel=1e-6)
    curve = []
    fe.consolidate(block.body, fe.time_steps(block.time(2.0), block.time(1e-4), 1.05),
                   on_step=lambda body, step: curve.append((block.tau(), block.centre_pressure(),
                                                            block.settlement())))
    tau, p, settlement = np.array(curve).T
    exact = solutions.mandel_pore_pressure(0.0, tau, a=1.0, force=200.0, nu=nu)
    assert np.abs(p - exact).max() < 0.02 * p0
    assert p.max() / p0 == pytest.approx(1.107, abs=0.01)
    assert settlement[-1] == pytest.approx(solutions.mandel_settlement(2.0, **settled),
                                           rel=0.01)


@pytest.mark.parametrize("p_c", [150.0, 100.0], ids=["lightly overconsolidated",
                                                      "normally consolidated"])
def test_undrained_cavity_pore_pressures_at_the_wall(p_c):
    """The nodal pore pressures at the cavity wall within 2 % of the semi-analytical ones
    (or 0.2 kPa while they are still about zero), and the cavity pressure within 1 %."""
    clay = dict(M=1.2, lambda_=0.2, kappa=0.04, nu=0.25, p_c=p_c)
    cavity = CylindricalCavity(compiled.ModifiedCamClay(**clay), p0=100.0, saturated=True,
                               n_radial=30, ratio=1.12)
    body = cavity.body
    wall = np.abs(np.hypot(*body.pressure_locations) - cavity.radius) < 1e-9
    strains, at_wall, pressures = [], [], []

    def record(body, step):
        strains.append(body.load_factor / cavity.radius)
        at_wall.append(body.nodal_pore_pressure[wall])
        pressures.append(cavity.pressure() - 100.0)

    fe.advance(body, np.linspace(0.005, 0.1, 20), on_step=record)
    known = cavity_expansion_cam_clay(strains, p0=100.0, **clay)
    at_wall = np.array(at_wall)
    assert np.ptp(at_wall, axis=1).max() < 1e-6 * at_wall.max()  # the same all around
    error = np.abs(at_wall[:, 0] - known.pore_pressure)
    assert (error <= np.maximum(0.02 * np.abs(known.pore_pressure), 0.2)).all(), error
    assert pressures == pytest.approx(known.pressure, rel=0.01)


def test_consolidation_errors_are_named():
    body, _ = column(MESHES["quadrilaterals"]())
    with pytest.raises(ValueError, match="permeability"):
        fe.consolidate(body, [1.0])
    body, _ = column(MESHES["quadrilaterals"](), permeability=1e-8)
    with pytest.raises(ValueError, match="increase"):
        fe.consolidate(body, [2.0, 1.0])
    with pytest.raises(ValueError, match="theta"):
        fe.consolidate(body, [1.0], theta=0.2)
    with pytest.raises(ValueError, match="no boundary facet"):
        body.drain(lambda x: x[0] > 5.0)
    with pytest.raises(ValueError, match="SaturatedSolid"):
        fe.consolidate(fe.Solid(MESHES["quadrilaterals"](), elastic()), [1.0])
    with pytest.raises(ValueError, match="drainage"):
        fe.advance(body, [1.0], drainage="partly")


# --- a strip footing on Modified Cam Clay ---------------------------------------------------

P0 = 100.0


def clay(**overrides):
    """Lightly overconsolidated clay (p'c = 1.5 p'0), at the tighter STOL that footings near
    their limit need."""
    parameters = dict(M=1.0, lambda_=0.2, kappa=0.04, nu=0.3, p_c=1.5 * P0) | overrides
    model = compiled.ModifiedCamClay(**parameters)
    settings = model.settings
    settings.STOL = 1e-6
    model.settings = settings
    soilstep.set_scheme(model, "RKDP")
    return model


def footing(model, fineness=1, **options):
    """The footing at a start stress p'0 held by a surcharge, on meshes that split every
    element into fineness² (the grading kept)."""
    return StripFooting(model, n_under=4 * fineness, n_beside=6 * fineness,
                        n_depth=6 * fineness, ratio=1.25 ** (1 / fineness),
                        stress=[P0, P0, P0, 0, 0, 0], surcharge=P0, **options)


def test_undrained_footing_pore_pressures_are_smooth_and_converge_with_the_mesh():
    """A flexible footing loaded undrained until a fifth of the points yield: no element's
    nodal pore pressures alternate in sign around it, and refining the mesh twice changes the
    largest excess pore pressure by less than 5 %."""
    largest = []
    for fineness in (1, 2, 4):
        problem = footing(clay(), fineness, pressure=170.0, rigid=False, saturated=True)
        body = problem.body
        fe.advance(body, np.linspace(0.1, 1.0, 10))
        corners = body.nodal_pore_pressure[body.pressure_basis.element_dofs]
        alternating = np.all(corners * np.roll(corners, 1, axis=0) < 0, axis=0)
        assert not alternating.any()
        largest.append(body.nodal_pore_pressure.max())
        assert (body.points.state[:, 0] > 1.5 * P0 * (1 + 1e-9)).mean() > 0.2  # yielded
    assert abs(largest[2] / largest[0] - 1) < 0.05
    assert abs(largest[2] / largest[1] - 1) < 0.05


def test_undrained_bearing_pressure_agrees_with_the_penalty_formulation():
    """A rigid footing pressed undrained into the clay: the mixed elements and the penalty
    (water 100 times the soil's bulk modulus) give the same bearing pressure within 2 %,
    while the penalty's pore pressures alternate within elements."""
    settlements = np.linspace(0.005, 0.05, 10)
    mixed = footing(clay(), 2, saturated=True)
    penalty = footing(clay(), 2, water_bulk_modulus=100 * P0 / 0.04)
    for problem in (mixed, penalty):
        fe.advance(problem.body, settlements)
    assert mixed.bearing_pressure() == pytest.approx(penalty.bearing_pressure(), rel=0.02)
    points = penalty.body.pore_pressure.reshape(penalty.body.basis.nelems, -1)
    assert (np.ptp(points, axis=1) > 0.5 * np.abs(points).max(axis=1)).any()


def test_consolidation_under_a_footing_ends_at_the_drained_settlement():
    """A rigid footing on overconsolidated clay of constant shear modulus, loaded undrained and
    left to consolidate: the immediate settlement is the undrained analysis's, the excess pore
    pressures drain to below 1 % of their largest, and the final settlement is the drained
    analysis's (within the yield surface the response does not depend on the path)."""
    model = dict(p_c=2.0 * P0, nu=None, G=1150.0)
    loads = np.linspace(0.1, 1.0, 5)
    coupled = footing(clay(**model), pressure=60.0, saturated=True, permeability=1e-8)
    undrained = footing(clay(**model), pressure=60.0, saturated=True)
    drained = footing(clay(**model), pressure=60.0, saturated=True)
    fe.advance(coupled.body, loads)
    fe.advance(undrained.body, loads)
    fe.advance(drained.body, loads, drainage="drained")
    assert coupled.settlement() == pytest.approx(undrained.settlement(), rel=1e-9)
    largest = coupled.body.nodal_pore_pressure.max()
    times = fe.time_steps(1e8, 1e3, 1.3)
    fe.consolidate(coupled.body, times)
    assert np.abs(coupled.body.nodal_pore_pressure).max() < 0.01 * largest
    assert coupled.settlement() == pytest.approx(drained.settlement(), rel=0.01)
    assert coupled.settlement() > 1.5 * undrained.settlement()


@pytest.mark.parametrize("theta", [1.0, 0.5], ids=["backward Euler", "Crank-Nicolson"])
def test_only_the_vertical_conductivity_drains_a_layer(theta):
    """One-dimensional flow: a horizontal conductivity a hundred times the vertical one changes
    nothing, and a conductivity twice as large halves the time to the same state."""
    states = []
    for permeability, end in ((1e-8, 20000.0), ((1e-6, 1e-8), 20000.0), (2e-8, 10000.0)):
        body, top = column(MESHES["quadrilaterals"](), permeability=permeability)
        body.drain(lambda x: x[-1] > 1 - 1e-9)
        fe.advance(body, [1.0])
        fe.consolidate(body, np.linspace(end / 20, end, 20), theta=theta)
        states.append(body.nodal_pore_pressure)
    assert 0.05 < states[0].max() / 100.0 < 0.95  # part of the way
    assert states[1] == pytest.approx(states[0], rel=1e-9, abs=1e-9)
    assert states[2] == pytest.approx(states[0], rel=1e-9, abs=1e-9)


def test_every_callback_sees_each_step_at_its_exact_time():
    """A list of on_step functions is called in turn, and the last part of a time step is
    recorded at the time asked for, not at a sum of parts."""
    body, _ = column(MESHES["quadrilaterals"](), permeability=1e-8)
    body.drain(lambda x: x[-1] > 1 - 1e-9)
    fe.advance(body, [1.0])
    times = [0.1 * k for k in range(1, 11)]
    seen, again = [], []
    fe.consolidate(body, times, on_step=[lambda b, s: seen.append(b.time),
                                         lambda b, s: again.append(b.time)])
    assert seen == again == times
