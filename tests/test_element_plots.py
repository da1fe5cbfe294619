"""Figures of element tests: panels by test, labels, data drawn, and measured data overlaid."""

from pathlib import Path

import numpy as np
import pytest

from conftest import CamClayModel, LinearElasticModel, VonMisesModel
from soilstep import element_tests as et
from soilstep import models
from soilstep.lab import LabData

pytest.importorskip("matplotlib")

DATA = Path(__file__).resolve().parents[1] / "examples" / "calibration" / "data"
CLAY = dict(M=1.2, lambda_=0.077 / 1.788, kappa=0.0066 / 1.788, nu=0.3, p_c=250.0, e0=0.788)


def axes_of(fig):
    return {ax.get_title(): ax for ax in fig.axes}


def lines_of(ax, style):
    return [line for line in ax.get_lines() if line.get_linestyle() == style
            or line.get_marker() == style]


def test_triaxial_panels_with_the_critical_state_line_and_lab_data():
    result = et.triaxial(models.ModifiedCamClay(**CLAY), axial_strain=0.15, n_increments=30,
                         p0=200.0)
    lab = LabData.from_csv(DATA / "drained-200.csv")
    axes = axes_of(result.plot(lab=lab))
    assert list(axes) == ["Stress path", "Deviator stress", "Volume change (compression +)",
                          "Compression", "Stiffness"]
    path = axes["Stress path"]
    assert (path.get_xlabel(), path.get_ylabel()) == ("p' (kPa)", "q (kPa)")
    model_line = lines_of(path, "-")[0]
    np.testing.assert_allclose(model_line.get_xdata(), result.p_prime)
    np.testing.assert_allclose(model_line.get_ydata(), result.q)
    (csl,) = lines_of(path, "--")
    x, y = csl.get_xdata(), csl.get_ydata()
    assert y[-1] / x[-1] == pytest.approx(1.2) and x[-1] >= result.p_prime.max()
    # The measured points on every panel, strains in percent as the model's curve.
    for title, (xc, yc) in {"Stress path": ("p_prime", "q"), "Deviator stress": ("eps_a", "q"),
                            "Volume change (compression +)": ("eps_a", "eps_v"),
                            "Compression": ("p_prime", "e")}.items():
        (points,) = lines_of(axes[title], "o")
        scale_x = 100.0 if xc.startswith("eps") else 1.0
        scale_y = 100.0 if yc.startswith("eps") else 1.0
        np.testing.assert_allclose(points.get_xdata(), scale_x * lab[xc])
        np.testing.assert_allclose(points.get_ydata(), scale_y * lab[yc])
        assert points.get_label() == "drained-200"
    strain = axes["Deviator stress"]
    np.testing.assert_allclose(lines_of(strain, "-")[0].get_xdata(), 100 * result.eps_a)
    assert strain.get_xlabel() == "axial strain εa (%)"
    compression = axes["Compression"]
    assert compression.get_xscale() == "log" and compression.get_ylabel() == "void ratio e"


def test_log_axis_ticks_are_few_and_distinct():
    """p' from 200 to about 320: less than a decade, where the default labels minor ticks
    that overlap; the ticks shown are a handful of plain numbers."""
    result = et.triaxial(models.ModifiedCamClay(**CLAY), axial_strain=0.15, n_increments=30,
                         p0=200.0)
    fig = result.plot()
    fig.canvas.draw()
    ax = axes_of(fig)["Compression"]
    low, high = ax.get_xlim()
    shown = [t for t in ax.get_xticklabels() if t.get_text() and low <= t.get_position()[0] <= high]
    texts = [t.get_text() for t in shown]
    assert 2 <= len(texts) <= 6 and len(set(texts)) == len(texts)
    assert all(text.replace(".", "").isdigit() for text in texts)
    assert not [t for t in ax.get_xticklabels(minor=True) if t.get_text()]


def test_extension_draws_negative_q_and_both_critical_state_lines():
    result = et.triaxial(models.ModifiedCamClay(**CLAY), compression=False, drained=False,
                         axial_strain=0.05, n_increments=20, p0=200.0)
    axes = axes_of(result.plot())
    assert lines_of(axes["Deviator stress"], "-")[0].get_ydata().min() < -50.0
    slopes = sorted(line.get_ydata()[-1] / line.get_xdata()[-1]
                    for line in lines_of(axes["Stress path"], "--")
                    + lines_of(axes["Stress path"], "-."))
    assert slopes == pytest.approx([-1.2, 1.2])


@pytest.mark.parametrize(
    "make, panels",
    [
        (lambda: et.oedometer(LinearElasticModel(), axial_stress=[200.0, 50.0], n_increments=4,
                              sigma_v0=20.0, K0=0.5),
         [("Compression curve", "σ'v (kPa)", "axial strain εa (%)"),
          ("Compression, log scale", "σ'v (kPa)", "axial strain εa (%)")]),
        (lambda: et.oedometer(models.ModifiedCamClay(**CLAY), axial_stress=400.0,
                              n_increments=4, sigma_v0=100.0, K0=0.7),
         [("Compression curve", "σ'v (kPa)", "axial strain εa (%)"),
          ("Compression, log scale", "σ'v (kPa)", "void ratio e")]),
        (lambda: et.isotropic_compression(models.ModifiedCamClay(**CLAY), p=400.0,
                                          n_increments=4, p0=100.0),
         [("Isotropic compression", "p' (kPa)", "void ratio e")]),
        (lambda: et.simple_shear(LinearElasticModel(), shear_strain=0.01, n_increments=4,
                                 p0=50.0),
         [("Shear stress", "shear strain γ (%)", "τ (kPa)"),
          ("Stress path", "σ'v (kPa)", "τ (kPa)"),
          ("Volume change (compression +)", "shear strain γ (%)", "volumetric strain εv (%)"),
          ("Stiffness", "shear strain γ (%)", "G_sec/G0")]),
        (lambda: et.cyclic_simple_shear(VonMisesModel(k=30.0), amplitude=0.05, n_cycles=2,
                                        drained=False, n_increments=5, p0=50.0),
         [("Loops", "shear strain γ (%)", "τ (kPa)"),
          ("Stress path", "σ'v (kPa)", "τ (kPa)"),
          ("Excess pore pressure", "shear strain γ (%)", "excess pore pressure Δu (kPa)"),
          ("Pore pressure ratio", "cycles", "pore pressure ratio Δu/σ'3c")]),
        (lambda: et.run(LinearElasticModel(),
                        [et.Step(3, strain={c: 0.001 for c in et.COMPONENTS})]),
         [("Stress path", "p' (kPa)", "q (kPa)"),
          ("Deviator stress", "deviatoric strain εq (%)", "q (kPa)"),
          ("Volume change (compression +)", "axial strain εa (%)", "volumetric strain εv (%)"),
          ("Deviator against axial strain", "axial strain εa (%)", "q (kPa)")]),
    ],
    ids=["oedometer-elastic", "oedometer-mcc", "isotropic", "simple-shear",
         "cyclic-cv-simple-shear", "run"],
)
def test_panels_by_test(make, panels):
    result = make()
    fig = result.plot()
    assert [(ax.get_title(), ax.get_xlabel(), ax.get_ylabel()) for ax in fig.axes] == panels


def test_cyclic_simple_shear_loops_and_pore_pressure_against_cycles():
    result = et.cyclic_simple_shear(VonMisesModel(k=30.0), amplitude=0.05, n_cycles=2,
                                    drained=False, n_increments=5, p0=50.0)
    axes = axes_of(result.plot())
    (loop,) = axes["Loops"].get_lines()
    np.testing.assert_allclose(loop.get_xdata(), 100 * result.strain[:, 3])
    np.testing.assert_allclose(loop.get_ydata(), result.stress[:, 3])
    (u,) = axes["Pore pressure ratio"].get_lines()
    assert u.get_xdata()[-1] == 2.0
    np.testing.assert_allclose(u.get_ydata(), result.columns()["u_ratio"])


def test_one_lab_mapping_per_result_unit_and_file(tmp_path):
    runs = [et.triaxial(models.ModifiedCamClay(**CLAY), axial_strain=0.1, n_increments=10,
                        p0=p0) for p0 in (100.0, 200.0)]
    labs = [LabData.from_csv(DATA / "drained-100.csv"), None]
    fig = et.plot_results(runs, lab=labs, unit="MPa")
    stress_path = fig.axes[0]
    assert stress_path.get_xlabel() == "p' (MPa)"
    assert [line.get_label() for line in lines_of(stress_path, "o")] == ["drained-100"]
    with pytest.raises(ValueError, match="one per result"):
        et.plot_results(runs, lab=labs[:1])
    path = tmp_path / "two.png"
    assert et.plot_results(runs, path, lab=labs, labels=["100", "200"]) == path
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_lines_are_the_models_own_and_named():
    """A cohesive Mohr-Coulomb model's compression meridian has its intercept k, named in the
    legend; a model with an attribute M but no strength_lines() gets no line."""
    mc = models.MohrCoulomb(K=2e4, G=1e4, phi=30.0, c=10.0)
    fig = et.triaxial(mc, drained=False, axial_strain=0.02, n_increments=20, p0=100.0).plot()
    path = axes_of(fig)["Stress path"]
    (meridian,) = lines_of(path, "--")
    assert meridian.get_ydata()[0] == pytest.approx(mc.k + mc.M * meridian.get_xdata()[0])
    assert meridian.get_label().startswith("compression meridian: q = 1.2 p' + 20.8")
    assert meridian.get_label() in [t.get_text() for t in path.get_legend().get_texts()]
    has_M = CamClayModel(M=1.2, lambda_=0.043, kappa=0.0037, nu=0.3, p_c=200.0)
    fig = et.triaxial(has_M, axial_strain=0.02, n_increments=5, p0=200.0).plot()
    assert not lines_of(axes_of(fig)["Stress path"], "--")


def test_undrained_triaxial_draws_the_pore_pressure_and_the_total_stress_path():
    result = et.triaxial(models.ModifiedCamClay(**CLAY), drained=False, axial_strain=0.05,
                         n_increments=20, p0=200.0)
    fig = result.plot()
    axes = axes_of(fig)
    assert list(axes) == ["Stress path", "Deviator stress", "Excess pore pressure", "Stiffness"]
    (du,) = axes["Excess pore pressure"].get_lines()
    np.testing.assert_allclose(du.get_xdata(), 100 * result.eps_a)
    np.testing.assert_allclose(du.get_ydata(), result.columns()["delta_u"])
    (total,) = lines_of(axes["Stress path"], ":")
    np.testing.assert_allclose(total.get_xdata(), result.columns()["p_total"])
    stiffness = axes["Stiffness"]
    assert stiffness.get_xscale() == "log" and stiffness.get_xlabel() == "shear strain εs (%)"
    (modulus,) = stiffness.get_lines()
    np.testing.assert_allclose(modulus.get_ydata(), result.columns()["G_ratio"][1:])


def test_oedometer_settles_downwards_labels_its_start_and_reads_its_indices():
    result = et.oedometer(models.ModifiedCamClay(**CLAY), axial_stress=[800.0, 100.0],
                          n_increments=20, sigma_v0=37.0, K0=0.7)
    fig = result.plot()
    fig.canvas.draw()
    axes = axes_of(fig)
    assert axes["Compression curve"].yaxis_inverted()
    log = axes["Compression, log scale"]
    assert "37" in [t.get_text() for t in log.get_xticklabels()]
    indices = result.compression_indices()
    named = [t.get_text() for t in fig.axes[0].get_legend().get_texts()]
    assert f"Cc = {indices.Cc:.3g} (σ'v {indices.Cc_range[0]:.4g}–800)" in named
    assert any(text.startswith(f"Cs = {indices.Cs:.3g}") for text in named)
