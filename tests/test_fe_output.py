"""Results of analyses: the files post-processors read (through meshio, both series formats),
the fields in them against closed forms, reactions, histories of points and the field plots."""

import xml.etree.ElementTree as ElementTree
from pathlib import Path

import numpy as np
import pytest
import skfem

from soilstep import compiled, fe, models

meshio = pytest.importorskip("meshio")

E, NU = 1000.0, 0.25
K, G = E / (3 * (1 - 2 * NU)), E / (2 * (1 + NU))
E_OED = E * (1 - NU) / ((1 + NU) * (1 - 2 * NU))
K0 = NU / (1 - NU)
LOAD, HEIGHT, WIDTH = 30.0, 2.0, 0.5

# The files' order of the six stress components: xx, yy, zz, xy, yz, xz.
READER_ORDER = [0, 1, 2, 3, 5, 4]

MESHES = {
    "quadrilaterals": lambda: fe.meshes.rectangle(np.linspace(0, WIDTH, 2),
                                                  np.linspace(0, HEIGHT, 5)),
    "triangles": lambda: skfem.MeshTri.init_tensor(np.linspace(0, WIDTH, 2),
                                                   np.linspace(0, HEIGHT, 5)),
    "hexahedra": lambda: skfem.MeshHex.init_tensor(np.linspace(0, WIDTH, 2),
                                                   np.linspace(0, WIDTH, 2),
                                                   np.linspace(0, HEIGHT, 5)),
    "tetrahedra": lambda: skfem.MeshTet.init_tensor(np.linspace(0, WIDTH, 2),
                                                    np.linspace(0, WIDTH, 2),
                                                    np.linspace(0, HEIGHT, 4)),
}
CELL_TYPES = {"quadrilaterals": "quad", "triangles": "triangle", "hexahedra": "hexahedron",
              "tetrahedra": "tetra"}


def column(mesh, *, saturated=False):
    """A column of linear elastic soil on a fixed base, held laterally, under a uniform
    vertical pressure LOAD on its top at load factor 1: one-dimensional compression."""
    if saturated:
        body = fe.SaturatedSolid(mesh, models.LinearElastic(K=K, G=G))
    else:
        body = fe.Solid(mesh, models.LinearElastic(K=K, G=G))
    dim = body.dim
    top = lambda x: x[dim - 1] > HEIGHT - 1e-9  # noqa: E731
    body.prescribe(body.dofs(lambda x: x[dim - 1] < 1e-9), 0.0)
    for c in range(dim - 1):
        body.prescribe(body.dofs(lambda x, c=c: (x[c] < 1e-9) | (x[c] > WIDTH - 1e-9),
                                 component=c), 0.0)
    body.add_load(body.traction(top, lambda x, n: -LOAD * n))
    return body, top


def read_series(path):
    """Every record of a series as (time value, mesh), read back through meshio."""
    path = Path(path)
    if path.suffix == ".pvd":
        datasets = ElementTree.parse(path).getroot().iter("DataSet")
        return [(float(d.get("timestep")), meshio.read(path.parent / d.get("file")))
                for d in datasets]
    with meshio.xdmf.TimeSeriesReader(path) as reader:
        points, cells = reader.read_points_cells()
        records = []
        for k in range(reader.num_steps):
            t, point_data, cell_data = reader.read_data(k)
            records.append((t, meshio.Mesh(points, cells, point_data=point_data,
                                           cell_data=cell_data)))
    return records


# --- the files ------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", list(MESHES))
def test_files_hold_the_mesh_and_each_field_in_the_readers_shapes(kind, tmp_path):
    # A uniform start stress with six different components: every representation (at the
    # vertices, per element, at the points) keeps it exactly, in the readers' order, and the
    # cells keep a positive orientation.
    mesh = MESHES[kind]()
    stress = np.array([10.0, 20.0, 30.0, 4.0, 5.0, 6.0])
    body = fe.SaturatedSolid(mesh, compiled.VonMises(K=K, G=G, q_y=1e3), stress=stress)
    with fe.output.Writer(body, tmp_path / "run.pvd") as writer:
        pass
    (_, main), = read_series(tmp_path / "run.pvd")
    (_, cloud), = read_series(tmp_path / "run_points.pvd")
    n_vertices, n_cells = mesh.p.shape[1], mesh.t.shape[1]
    n_points = body.points.n_points
    assert main.points.shape == (n_vertices, 3)
    assert [(block.type, len(block.data)) for block in main.cells] == [(CELL_TYPES[kind],
                                                                        n_cells)]
    assert main.point_data["displacement"].shape == (n_vertices, 3)
    assert cloud.points.shape == (n_points, 3)
    assert cloud.points[:, :body.dim] == pytest.approx(body.quadrature_points().T)
    expected = stress[READER_ORDER]
    for values, n in ((main.point_data["stress"], n_vertices),
                      (main.cell_data["stress"][0], n_cells),
                      (cloud.point_data["stress"], n_points)):
        assert values == pytest.approx(np.tile(expected, (n, 1)), rel=1e-12)
    p = stress[:3].mean()
    q = np.sqrt(0.5 * ((10 - 20) ** 2 + (20 - 30) ** 2 + (30 - 10) ** 2) + 3 * (16 + 25 + 36))
    for data in (main.point_data, cloud.point_data):
        assert data["p_prime"] == pytest.approx(p) and data["q"] == pytest.approx(q)
        assert data["pore_pressure"] == pytest.approx(0.0) and (data["plastic"] == 0).all()
    # The state variable under the model's name, a scalar per vertex, cell and point.
    for values, n in ((main.point_data["state_k"], n_vertices),
                      (main.cell_data["state_k"][0], n_cells),
                      (cloud.point_data["state_k"], n_points)):
        assert values.shape == (n,) and values == pytest.approx(1e3, rel=1e-12)
    # The corners of each cell in the readers' order, the cell positive: counter-clockwise
    # around a face in two dimensions (the cells' areas fill the block), bottom face then top
    # for hexahedra, tetrahedra of positive volume.
    x, cells = main.points, main.cells[0].data
    edge = lambda i: x[cells[:, i]] - x[cells[:, 0]]  # noqa: E731
    if body.dim == 2:
        corners = x[cells][:, :, :2]
        following = np.roll(corners, -1, axis=1)
        areas = 0.5 * (corners[:, :, 0] * following[:, :, 1]
                       - following[:, :, 0] * corners[:, :, 1]).sum(axis=1)
        assert (areas > 0).all() and areas.sum() == pytest.approx(WIDTH * HEIGHT)
    elif kind == "hexahedra":
        normal = np.cross(edge(1), edge(3))
        assert (np.einsum("ij,ij->i", normal, edge(4)) > 0).all()
        assert np.einsum("ij,ij->i", normal, edge(2)) == pytest.approx(0.0)
    else:
        assert (np.einsum("ij,ij->i", np.cross(edge(1), edge(2)), edge(3)) > 0).all()


@pytest.mark.parametrize("kind", ["quadrilaterals", "triangles", "hexahedra"])
@pytest.mark.parametrize("suffix", [".pvd", ".xdmf"])
def test_column_under_load_is_one_dimensional_compression_in_every_record(kind, suffix,
                                                                           tmp_path):
    # Each record, one per step after the start: the vertical displacement is
    # -load_factor LOAD y / E_oed (the top settles by LOAD H / E_oed at the end), the
    # stress uniform with sigma_h = K0 sigma_v, the index lists the steps in order.
    body, _ = column(MESHES[kind]())
    load_factors = [0.25, 0.5, 1.0]
    path = tmp_path / f"column{suffix}"
    with fe.output.Writer(body, path, clock="load_factor") as writer:
        fe.advance(body, load_factors, on_step=writer)
    records = read_series(path)
    assert [t for t, _ in records] == [0.0] + load_factors
    dim = body.dim
    for (factor, mesh), record in zip(records, writer.records):
        assert record["load_factor"] == factor
        vertical = mesh.points[:, dim - 1]
        u = mesh.point_data["displacement"]
        assert u[:, dim - 1] == pytest.approx(-factor * LOAD * vertical / E_OED, abs=1e-12)
        assert u[:, [c for c in range(3) if c != dim - 1]] == pytest.approx(0.0, abs=1e-12)
        sigma_v = factor * LOAD
        expected = np.zeros(6)
        expected[:3] = K0 * sigma_v
        expected[dim - 1] = sigma_v
        expected = expected[READER_ORDER]
        assert mesh.point_data["stress"] == pytest.approx(np.tile(expected, (len(u), 1)),
                                                          rel=1e-9, abs=1e-9)
        assert mesh.cell_data["stress"][0][:, dim - 1] == pytest.approx(sigma_v, rel=1e-9)
    assert abs(records[-1][1].point_data["displacement"][:, dim - 1].min()) == pytest.approx(
        LOAD * HEIGHT / E_OED, rel=1e-9)
    if suffix == ".pvd":
        assert len(list(tmp_path.glob("column_0*.vtu"))) == 4
        assert len(read_series(tmp_path / "column_points.pvd")) == 4


def test_undrained_column_writes_the_load_as_pore_pressure_at_the_vertices(tmp_path):
    # Incompressible water in a laterally confined column: the water takes the whole load,
    # the skeleton nothing, and nothing settles.
    body, _ = column(MESHES["quadrilaterals"](), saturated=True)
    with fe.output.Writer(body, tmp_path / "column.xdmf", start=False) as writer:
        fe.advance(body, [0.5, 1.0], on_step=writer)
    (t0, first), (t1, last) = read_series(tmp_path / "column.xdmf")
    assert (t0, t1) == (0.0, 1.0)  # the records' numbers
    assert first.point_data["pore_pressure"] == pytest.approx(0.5 * LOAD, rel=1e-9)
    assert last.point_data["pore_pressure"] == pytest.approx(LOAD, rel=1e-9)
    assert last.point_data["stress"] == pytest.approx(0.0, abs=1e-9)
    assert last.point_data["displacement"] == pytest.approx(0.0, abs=1e-12)


def test_plastic_points_are_those_on_the_yield_surface():
    # A start stress on the von Mises surface on the left half of a block and halfway inside
    # it on the right: the mark follows the yield function, for a compiled and a Python
    # model; an elastic model has no plastic points.
    q_y = 100.0
    mesh = fe.meshes.rectangle(np.linspace(0, 2, 5), np.linspace(0, 1, 3))

    def stress(x):
        q = np.where(x[0] < 1.0, q_y, 0.5 * q_y)
        s = np.zeros((x.shape[1], 6))
        s[:, :3] = 50.0
        s[:, 1] += 2.0 / 3.0 * q
        s[:, [0, 2]] -= 1.0 / 3.0 * q[:, None]
        return s

    for model in (compiled.VonMises(K=K, G=G, q_y=q_y), models.VonMises(K=K, G=G, q_y=q_y)):
        body = fe.Solid(mesh, model, stress=stress)
        on_surface = body.quadrature_points()[0] < 1.0
        assert (fe.results.plastic(body) == on_surface).all()
        assert fe.results.element_fields(body)["plastic"] == pytest.approx(
            np.where(mesh.p[0, mesh.t].mean(axis=0) < 1.0, 1.0, 0.0))
    body = fe.Solid(mesh, models.LinearElastic(K=K, G=G), stress=stress)
    assert not fe.results.plastic(body).any()


# --- reactions and histories ----------------------------------------------------------------

@pytest.mark.parametrize("saturated", [False, True], ids=["drained", "undrained"])
def test_reactions_balance_the_load_and_histories_follow_each_step(saturated):
    # The base pushes up with the whole load, the top carries it down (kN per metre); in the
    # undrained column through the pore pressures, which only the total stresses give.
    body, top = column(MESHES["quadrilaterals"](), saturated=saturated)
    history = fe.results.History(body, {
        "top": ("u", (0.3 * WIDTH, HEIGHT), 1),
        "sigma_v": ("stress", (0.3 * WIDTH, 0.4 * HEIGHT), 1),
        "base": ("reaction", lambda x: x[1] < 1e-9, 1),
        "u_mid": ("u", (0.3 * WIDTH, 0.5 * HEIGHT)),
        "level": lambda body: body.load_factor * 10,
    } | ({"pw": ("pore_pressure", (0.3 * WIDTH, 0.7 * HEIGHT))} if saturated else {}))
    load_factors = [0.2, 0.6, 1.0]
    fe.advance(body, load_factors, on_step=history)

    force = LOAD * WIDTH
    assert fe.results.reaction(body, lambda x: x[1] < 1e-9) == pytest.approx([0.0, force],
                                                                             abs=1e-9)
    assert fe.results.reaction(body, top) == pytest.approx([0.0, -force], abs=1e-9)
    top_y = body.dofs(top, component=1)
    assert fe.results.reaction(body, dofs=top_y) == pytest.approx([0.0, -force], abs=1e-9)

    factors = np.array([0.0] + load_factors)
    assert len(history) == 4 and history.load_factor == pytest.approx(factors)
    assert history.time == pytest.approx(0.0)
    assert history["base"] == pytest.approx(factors * force, abs=1e-9)
    assert history["level"] == pytest.approx(10 * factors)
    assert history["u_mid"].shape == (4, 2)
    if saturated:
        assert history["pw"] == pytest.approx(factors * LOAD, abs=1e-9)
        assert history["top"] == pytest.approx(0.0, abs=1e-12)
        assert history["sigma_v"] == pytest.approx(0.0, abs=1e-9)
    else:
        assert history["top"] == pytest.approx(-factors * LOAD * HEIGHT / E_OED, abs=1e-12)
        assert history["u_mid"][:, 1] == pytest.approx(history["top"] / 2, abs=1e-12)
        assert history["sigma_v"] == pytest.approx(factors * LOAD, abs=1e-9)


@pytest.mark.parametrize("make, message", [
    (lambda body, path: fe.output.Writer(body, path / "run.vtk"), "pvd"),
    (lambda body, path: fe.results.History(body, {"x": ("strain", (0, 0))}), "first entry"),
    (lambda body, path: fe.results.History(body, {"x": ("u", (0, 0, 0), 1)}), "coordinates"),
    (lambda body, path: fe.results.History(body, {"x": ("pore_pressure", (0, 0))}),
     "drained body"),
    (lambda body, path: fe.results.History(body, {"x": ("state", (0, 0), "p_c")}),
     "no state variable"),
    (lambda body, path: fe.results.reaction(body), "where or dofs"),
    (lambda body, path: fe.results.reaction(body, dofs=[body.basis.N]), "displacement"),
], ids=["format", "kind", "location", "no water", "state name", "neither", "dof"])
def test_what_cannot_be_read_is_refused_with_a_reason(make, message, tmp_path):
    body, _ = column(MESHES["quadrilaterals"]())
    with pytest.raises(ValueError, match=message):
        make(body, tmp_path)


def test_a_clock_that_does_not_advance_is_refused(tmp_path):
    # The readers order records by their time values: a consolidation stage's times do not
    # advance through load steps, where no time passes.
    body, _ = column(MESHES["quadrilaterals"]())
    writer = fe.output.Writer(body, tmp_path / "run.pvd", clock="time")
    with pytest.raises(ValueError, match="must increase"):
        fe.advance(body, [1.0], on_step=writer)
    writer.close()


# --- plots ----------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["quadrilaterals", "triangles"])
def test_contours_are_drawn_on_the_deformed_mesh_with_its_lines(kind):
    pytest.importorskip("matplotlib")
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection

    body, _ = column(MESHES[kind]())
    fe.advance(body, [1.0])
    fig, ax = plt.subplots()
    try:
        scale = 10.0
        filled = fe.plots.contour(body, "displacement", ax=ax, deformed=scale)
        settled = HEIGHT * (1 - scale * LOAD / E_OED)
        assert filled.levels.max() >= LOAD * HEIGHT / E_OED  # the displacement's length
        assert ax.dataLim.y1 == pytest.approx(settled)
        lines, = [c for c in ax.collections if isinstance(c, LineCollection)]
        assert len(lines.get_segments()) == body.mesh.facets.shape[1]
        stress = fe.plots.contour(body, "stress", 1, ax=ax, mesh=False, levels=[0, 15, 45])
        assert list(stress.levels) == [0, 15, 45]
        with pytest.raises(ValueError, match="component"):
            fe.plots.contour(body, "stress", ax=ax)
    finally:
        plt.close(fig)
