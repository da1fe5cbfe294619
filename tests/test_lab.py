"""Lab data: reading measured CSV files, and residuals of a model's test at measured points."""

from collections.abc import Mapping

import numpy as np
import pytest

from soilstep import element_tests, models
from soilstep.lab import LabData, LabDataError, compare, model_columns

CLAY = dict(M=1.2, lambda_=0.077 / 1.788, kappa=0.0066 / 1.788, nu=0.3, p_c=200.0, e0=0.788)


def write(tmp_path, text, name="test.csv"):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize("text, argument, eps_a", [
    ("# strain: %\neps_a,q\n0,0\n1.5,10\n", None, [0.0, 0.015]),
    ("# Strain = percent\neps_a,q\n0,0\n1.5,10\n", None, [0.0, 0.015]),
    ("eps_a,q\n0,0\n1.5,10\n", "%", [0.0, 0.015]),
    ("# strain: fraction\neps_a,q\n0,0\n0.015,10\n", "fraction", [0.0, 0.015]),
    ("eps_a,q\n0,0\n0.015,10\n", None, [0.0, 0.015]),
])
def test_strain_units(tmp_path, text, argument, eps_a):
    data = LabData.from_csv(write(tmp_path, text), strain_unit=argument)
    np.testing.assert_allclose(data["eps_a"], eps_a, rtol=1e-15)
    np.testing.assert_array_equal(data["q"], [0.0, 10.0])  # stresses are never scaled


def test_a_lab_file_is_a_mapping_of_columns(tmp_path):
    path = write(tmp_path, "# a drained test\n# strain: %\n eps_a , eps_v,gamma,q,time\n"
                           "1,2,3,4,5\n\n2,4,6,8,10\n", name="drained.csv")
    data = LabData.from_csv(path)
    assert isinstance(data, Mapping)
    assert list(data) == ["eps_a", "eps_v", "gamma", "q", "time"] and len(data) == 5
    assert data.name == "drained" and data.n_points == 2
    np.testing.assert_allclose(data["gamma"], [0.03, 0.06])
    np.testing.assert_array_equal(data["time"], [5.0, 10.0])  # other columns as they are
    with pytest.raises(LabDataError, match=r"drained\.csv: no column 'p_prime' \(columns: eps_a"):
        data.require("eps_a", "p_prime")


def test_written_and_read_back(tmp_path):
    data = LabData({"eps_a": [0.0, 0.0125], "q": [1.0, 2.0]}, name="x")
    path = data.to_csv(tmp_path / "x.csv", strain_unit="%", comment="made by a test")
    text = (tmp_path / "x.csv").read_text()
    assert text.startswith("# made by a test\n# strain: %\neps_a,q\n0,1\n1.25,2\n")
    np.testing.assert_allclose(LabData.from_csv(path)["eps_a"], data["eps_a"], rtol=1e-15)


@pytest.mark.parametrize("text, argument, message", [
    ("eps_a,q\n0,0\n1,\n", None, r"test\.csv:3: column 'q' has no value"),
    ("eps_a,q\n0,0\n1,abc\n", None, r"test\.csv:3: column 'q' is not numeric: 'abc'"),
    ("eps_a,q\n0,0\n1,nan\n", None, r"test\.csv:3: column 'q' is not a finite number"),
    ("eps_a,q\n0,0\n1\n", None, r"test\.csv:3: 1 values, but the header names 2 columns"),
    ("eps_a,q,q\n0,0,0\n", None, r"test\.csv:1: column 'q' appears twice"),
    ("eps_a,,q\n0,0,0\n", None, r"test\.csv:1: column 2 has no name"),
    ("# only a comment\n", None, r"test\.csv: no header line"),
    ("eps_a,q\n", None, r"test\.csv: no data rows below the header \(line 1\)"),
    ("# strain: mm\neps_a,q\n0,0\n", None, r"test\.csv:1: strain unit ' mm' is neither"),
    ("# strain: %\neps_a,q\n0,0\n", "fraction", r"test\.csv:1: the file says strains are in %"),
])
def test_bad_files_are_named_in_one_line(tmp_path, text, argument, message):
    with pytest.raises(LabDataError, match=message) as caught:
        LabData.from_csv(write(tmp_path, text), strain_unit=argument)
    assert "\n" not in str(caught.value)


def test_an_unreadable_file_is_named(tmp_path):
    with pytest.raises(LabDataError, match=r"nothing\.csv: cannot read"):
        LabData.from_csv(tmp_path / "nothing.csv")


# ---------------------------------------------------------------------------------------------
# Comparison


def test_residuals_of_a_linear_curve_at_off_grid_points():
    # Undrained linear elasticity: q = 3G eps_a exactly, so linear interpolation between the
    # increments is exact and the residual is the offset put into the measurement.
    G = 5e3
    result = element_tests.triaxial(models.LinearElastic(K=1e4, G=G), drained=False,
                                    axial_strain=0.01, n_increments=4, p0=100.0)
    eps = np.array([0.0, 0.0013, 0.0051, 0.0099, 0.012])  # the last lies beyond the test
    lab = LabData({"eps_a": eps, "q": 3 * G * eps + 2.0, "p_prime": np.full(5, 100.0)})
    comparison = compare(lab, result)
    assert comparison.x == "eps_a" and list(comparison.residuals) == ["q", "p_prime"]
    np.testing.assert_allclose(comparison.residuals["q"][:4], -2.0, atol=1e-9)
    np.testing.assert_allclose(comparison.residuals["p_prime"][:4], 0.0, atol=1e-9)
    assert np.isnan(comparison.residuals["q"][4]) and np.isnan(comparison.model["q"][4])
    assert comparison.rms()["q"] == pytest.approx(2.0)


def test_loading_and_unloading_are_compared_run_by_run():
    # An oedometer load-unload of clay: at one vertical stress the strain on unloading is far
    # from that on loading. A finer run of the same test is the measurement, so every residual
    # is an interpolation error only.
    def oedometer(n):
        return element_tests.oedometer(models.ModifiedCamClay(**CLAY), axial_stress=[400.0, 150.0],
                                       n_increments=n, p0=100.0)

    coarse, fine = oedometer(10), oedometer(40)
    cols = model_columns(fine)
    lab = LabData({"sigma_v": cols["sigma_v"][1:], "eps_a": cols["eps_a"][1:], "e": cols["e"][1:]})
    comparison = compare(lab, coarse, x="sigma_v")
    assert np.all(np.isfinite(comparison.residuals["eps_a"]))
    # Interpolation across the yield kink costs up to 1e-3; mixing the branches would cost
    # the gap between loading and unloading, over 1e-2.
    assert np.abs(comparison.residuals["eps_a"]).max() < 2e-3
    assert np.median(np.abs(comparison.residuals["eps_a"])) < 2e-5
    loading = coarse.stress[:11, 0], coarse.eps_a[:11]
    gap = np.interp(250.0, *loading) - lab["eps_a"][np.argmin(np.abs(lab["sigma_v"][40:] - 250)) + 40]
    assert abs(gap) > 1e-2


def test_a_test_that_ended_early_leaves_the_rest_unmatched():
    result = element_tests.triaxial(models.LinearElastic(K=1e4, G=5e3), drained=False,
                                    axial_strain=0.004, n_increments=4, p0=100.0)
    lab = LabData({"eps_a": [0.001, 0.003, 0.008], "q": [15.0, 45.0, 120.0]})
    assert np.isnan(compare(lab, result).residuals["q"]).tolist() == [False, False, True]


def test_simple_shear_compares_against_gamma():
    result = element_tests.simple_shear(models.LinearElastic(K=1e4, G=5e3), shear_strain=0.01,
                                        n_increments=2, p0=100.0)
    cols = model_columns(result)
    np.testing.assert_array_equal(cols["tau"], result.stress[:, 3])
    np.testing.assert_array_equal(cols["sigma_v"], result.stress[:, 0])
    lab = LabData({"gamma": [0.0025, 0.0075], "tau": [12.5, 37.5], "sigma_v": [100.0, 100.0]})
    comparison = lab.compare(result)
    assert comparison.x == "gamma"
    np.testing.assert_allclose(comparison.residuals["tau"], 0.0, atol=1e-9)  # tau = G gamma


def test_asking_for_what_is_not_there():
    # Drained: the result has no u_ratio (an undrained test has one).
    result = element_tests.triaxial(models.LinearElastic(K=1e4, G=5e3), drained=True,
                                    axial_strain=0.01, n_increments=2, p0=100.0)
    lab = LabData({"eps_a": [0.001], "q": [1.0], "u_ratio": [0.1]}, source="u.csv")
    with pytest.raises(LabDataError, match=r"u\.csv: no column 'e'"):
        compare(lab, result, columns=["q", "e"])
    only_e = LabData({"eps_a": [0.001], "e": [1.0]}, source="u.csv")
    with pytest.raises(LabDataError, match=r"u\.csv: the model's result has no column 'e'"):
        compare(only_e, result, columns=["e"])
    with pytest.raises(LabDataError, match=r"u\.csv: no measured column .* the model's result"):
        compare(only_e, result)
    assert list(compare(lab, result).residuals) == ["q"]  # u_ratio: the model has none
