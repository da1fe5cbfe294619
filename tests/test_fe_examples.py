"""The geotechnical gallery examples run as tests: a footing on a clay layer over sand from
its geostatic start through undrained loading and consolidation, with its files, and an
embankment built in lifts with consolidation between them."""

import os
import runpy

import matplotlib
import meshio
import numpy as np
import pytest

matplotlib.use("Agg")

EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, "docs", "examples")


def run(name, monkeypatch):
    import matplotlib.pyplot as plt

    monkeypatch.setattr(plt, "show", lambda: None)
    try:
        return runpy.run_path(os.path.join(EXAMPLES, name))
    finally:
        plt.close("all")


def test_footing_on_layers_from_the_ground_s_weight_to_consolidation(monkeypatch):
    run_ = run("plot_15_footing_on_layers.py", monkeypatch)
    body, stages, folder = run_["body"], run_["stages"], run_["folder"]
    loading, consolidation = stages.results["footing"], stages.results["consolidation"]
    footing = run_["footing"]
    immediate = -loading.end.u[footing].mean()
    final = -consolidation.end.u[footing].mean()
    assert 0.0 < immediate < final
    largest = loading.end.nodal_pore_pressure.max()
    assert 40.0 < largest < 60.0  # about the net 50 kPa under the footing
    assert np.abs(consolidation.end.nodal_pore_pressure).max() < 0.01 * largest
    # The files: one record per step and the start, the fields in their shapes.
    records = sorted(f for f in os.listdir(folder) if f.startswith("footing_0"))
    steps = sum(len(r.history) for r in stages.results.values())
    assert len(records) == steps + 1
    last = meshio.read(os.path.join(folder, records[-1]))
    assert last.points.shape == (body.mesh.p.shape[1], 3)
    assert last.point_data["displacement"].shape == (body.mesh.p.shape[1], 3)
    assert last.point_data["pore_pressure"].shape == (body.mesh.p.shape[1],)
    assert last.point_data["displacement"][:, 1] == pytest.approx(body.u[body.basis.nodal_dofs[1]])


def test_embankment_in_lifts_consolidating_between_them(monkeypatch):
    run_ = run("plot_16_embankment.py", monkeypatch)
    results, at = run_["stages"].results, run_["under_centre"]
    settlements = [-r.end.u[at] for r in results.values()]
    assert np.all(np.diff(settlements) > 0)  # every lift and every pause settles further
    for k in (1, 2, 3):
        after_lift = results[f"lift {k}"].end.nodal_pore_pressure.max()
        after_pause = results[f"pause {k}"].end.nodal_pore_pressure.max()
        assert after_pause < 0.8 * after_lift
    assert results["long term"].end.nodal_pore_pressure.max() < 0.01 * max(
        results[f"lift {k}"].end.nodal_pore_pressure.max() for k in (1, 2, 3))
