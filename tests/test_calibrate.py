"""Calibration: least squares over element tests, checked against closed forms and against
data made by the model itself."""

import contextlib
import math

import numpy as np
import pytest

from soilstep import batch, calibrate, element_tests, models
from soilstep.calibrate import CalibrationWarning, FitWarning, Parameter, Target
from soilstep.lab import LabData, LabDataError, model_columns

CLAY = dict(M=1.2, lambda_=0.077 / 1.788, kappa=0.0066 / 1.788, nu=0.3, p_c=250.0, e0=0.788)
UNDRAINED = dict(drained=False, axial_strain=0.1, n_increments=20, p0=200.0)
OEDOMETER = dict(axial_stress=[800.0, 100.0], n_increments=10, p0=100.0)


def measured(result, x, *columns, name=None):
    cols = model_columns(result)
    return LabData({c: cols[c] for c in (x, *columns)}, name=name)


@pytest.fixture(scope="module")
def clay_targets():
    """Noise-free undrained triaxial and oedometer data of the clay, on the model's own grid."""
    undrained = element_tests.triaxial(models.ModifiedCamClay(**CLAY), **UNDRAINED)
    oedometer = element_tests.oedometer(models.ModifiedCamClay(**CLAY), **OEDOMETER)
    return [Target(measured(undrained, "eps_a", "q", "p_prime", name="undrained"),
                   "triaxial", UNDRAINED),
            Target(measured(oedometer, "sigma_v", "eps_a", name="oedometer"), "oedometer",
                   OEDOMETER, x="sigma_v")]


def test_recovers_the_parameters_that_made_the_data(clay_targets):
    start = {"lambda_": 0.7, "kappa": 1.3, "M": 0.7}
    parameters = [Parameter(n, CLAY[n] * f, lower=1e-4, upper=5.0, log=n != "M")
                  for n, f in start.items()]
    fixed = {k: v for k, v in CLAY.items() if k not in start}
    result = calibrate.fit(models.ModifiedCamClay, clay_targets, parameters, fixed=fixed,
                           workers=1)
    for name in start:
        assert result.parameters[name] == pytest.approx(CLAY[name], rel=1e-4), name
        assert result.standard_errors[name] < 1e-4 * CLAY[name]
    assert result.success and result.cost < 1e-10
    assert result.test_runs == 2 * result.evaluations
    assert set(result.residuals) == {"undrained", "oedometer"}
    assert set(result.residuals["undrained"]) == {"q", "p_prime"}
    report = result.report()
    assert "lambda_" in report and "undrained: q" in report and "this process" in report


@pytest.mark.parametrize("beyond", [[], [0.012, 0.015]])
def test_standard_error_of_a_linear_fit_is_the_closed_form(beyond):
    # Undrained linear elasticity: q = 3 G eps_a, a straight line through the origin, so the
    # fit is ordinary least squares with the textbook estimate and standard error. Points
    # beyond the test's 1 % are not compared: they count neither in the fit nor in its error.
    rng = np.random.default_rng(7)
    eps = np.linspace(0.0, 0.01, 11)[1:]
    q = 3 * 5000.0 * eps + rng.normal(0.0, 2.0, eps.size)
    data = LabData({"eps_a": np.append(eps, beyond), "q": np.append(q, np.full(len(beyond), 1.0))},
                   name="elastic")
    args = dict(drained=False, axial_strain=0.01, n_increments=10, p0=100.0)
    warned = (pytest.warns(FitWarning, match=r"test elastic: 10 of 12 measured points of q are "
                                             r"compared.*measured eps_a runs 0\.001 to 0\.015, "
                                             r"the model's 0 to 0\.01\)")
              if beyond else contextlib.nullcontext())
    with warned:
        result = calibrate.fit(models.LinearElastic, [Target(data, "triaxial", args)],
                               [Parameter("G", 3000.0, lower=1.0)], fixed={"K": 1e4}, workers=1)
    a = 3 * eps
    G = (a @ q) / (a @ a)
    s = math.sqrt(np.sum((q - G * a) ** 2) / (eps.size - 1))
    assert result.parameters["G"] == pytest.approx(G, rel=1e-6)
    assert result.standard_errors["G"] == pytest.approx(s / math.sqrt(a @ a), rel=1e-3)
    assert result.residuals["elastic"]["q"] == pytest.approx(
        math.sqrt(np.mean((G * a - q) ** 2)), rel=1e-5)
    assert result.points == {"elastic": {"q": (10, 10 + len(beyond))}}
    assert f"q {result.residuals['elastic']['q']:.4g} (10 of {10 + len(beyond)} points)" in (
        result.report())


def test_a_test_that_reaches_less_than_half_its_points_stops_the_fit():
    # Measured to 3 %, the test runs to 1 %: a third of the points can be compared.
    eps = np.linspace(0.001, 0.03, 30)
    data = LabData({"eps_a": eps, "q": 3 * 5000.0 * eps}, name="elastic")
    args = dict(drained=False, axial_strain=0.01, n_increments=10, p0=100.0)
    batches = []
    with pytest.raises(calibrate.CalibrationError, match=r"test elastic: 10 of 30 measured "
                                                         r"points of q .* less than half"):
        calibrate.fit(models.LinearElastic, [Target(data, "triaxial", args)],
                      [Parameter("G", 3000.0, lower=1.0)], fixed={"K": 1e4}, workers=1,
                      progress=lambda done, total: batches.append(total) if done == 1 else None)
    assert batches == [1]  # the start values only


def elastic_with_a_spare(K, G, spare):
    """Linear elasticity with a parameter that changes nothing."""
    return models.LinearElastic(K=K, G=G)


def test_a_parameter_the_residuals_do_not_depend_on_has_no_standard_error():
    eps = np.linspace(0.001, 0.01, 10)
    q = 3 * 5000.0 * eps + np.tile([1.0, -1.0], 5)
    data = LabData({"eps_a": eps, "q": q}, name="elastic")
    args = dict(drained=False, axial_strain=0.01, n_increments=10, p0=100.0)
    with pytest.warns(FitWarning, match=r"parameter spare: the residuals do not change with "
                                        r"it .* its standard error is NaN"):
        result = calibrate.fit(elastic_with_a_spare, [Target(data, "triaxial", args)],
                               [Parameter("G", 3000.0, lower=1.0), Parameter("spare", 1.0)],
                               fixed={"K": 1e4}, workers=1)
    assert math.isnan(result.standard_errors["spare"]) and result.parameters["spare"] == 1.0
    # G's error is that of the one-parameter fit: the spare takes no degree of freedom.
    a = 3 * eps
    G = (a @ q) / (a @ a)
    s = math.sqrt(np.sum((q - G * a) ** 2) / (eps.size - 1))
    assert result.standard_errors["G"] == pytest.approx(s / math.sqrt(a @ a), rel=1e-3)


LINE = LabData({"eps_a": [0.005, 0.01], "q": [75.0, 150.0]}, name="line")
LINE_ARGS = dict(drained=False, axial_strain=0.01, n_increments=2, p0=100.0)
ELASTIC = (models.LinearElastic, {"K": 1e4})


@pytest.mark.parametrize("model, targets, settings, message", [
    # A misspelt argument of the test, at every parameter set.
    (ELASTIC, [Target(LINE, "triaxial", dict(LINE_ARGS, n_increment=2))], None,
     r"every test failed at every one of the \d+ parameter sets, so the fit says nothing; the "
     r"first error \(test line\): TypeError: .*n_increment"),
    ((models.VonMises, {"K": 1e4, "q_y": 1e6}), [Target(LINE, "triaxial", LINE_ARGS)],
     {"STOL": -1.0}, r"every test failed .*ElementTestError: .*Invalid setting STOL = -1"),
    (ELASTIC, [Target(LINE, "triaxial", LINE_ARGS),
               Target(LINE, "triaxial", dict(LINE_ARGS, n_increment=2), name="typo")], None,
     r"test typo failed at every one of the \d+ parameter sets"),
])
def test_a_fit_in_which_a_test_always_failed_is_an_error(model, targets, settings, message):
    with pytest.warns(CalibrationWarning), pytest.raises(calibrate.CalibrationError,
                                                         match=message) as caught:
        calibrate.fit(model[0], targets, [Parameter("G", 3000.0, lower=1.0)], fixed=model[1],
                      settings=settings, workers=1)
    assert caught.value.result is not None  # what the fit found is kept


def picky_elastic(K, G):
    """Linear elasticity that refuses shear moduli above 5100."""
    if G > 5100.0:
        raise ValueError("too stiff")
    return models.LinearElastic(K=K, G=G)


def test_a_failed_evaluation_warns_and_the_fit_goes_on():
    eps = np.linspace(0.001, 0.01, 10)
    data = LabData({"eps_a": eps, "q": 3 * 5000.0 * eps}, name="elastic")
    args = dict(drained=False, axial_strain=0.01, n_increments=10, p0=100.0)
    with pytest.warns(CalibrationWarning, match=r"elastic at G = 5.*ValueError: too stiff; "
                                                r"every point counts as a residual of 10"):
        result = calibrate.fit(picky_elastic, [Target(data, "triaxial", args)],
                               [Parameter("G", 5090.0, lower=1.0)], fixed={"K": 1e4},
                               workers=1, diff_step=0.01)
    assert result.parameters["G"] == pytest.approx(5000.0, rel=1e-6)


def test_a_test_that_ends_early_counts_the_points_it_missed():
    # A stress-controlled path past the von Mises strength stops in increment 2 of 4; the
    # points it reached are compared, the others get the penalty.
    step = element_tests.Step(4, stress={"11": 300.0, "22": 100.0, "33": 100.0},
                              strain={"12": 0.0, "13": 0.0, "23": 0.0})
    data = LabData({"sigma_v": [125.0, 150.0, 175.0, 200.0],
                    "eps_a": [0.0025, 0.005, 0.0075, 0.01]}, name="path")
    target = Target(data, [step], x="sigma_v", stress=[100, 100, 100, 0, 0, 0])
    params = dict(K=1e4, G=5e3, H=0.0)
    problem = calibrate.fitting._Problem(models.VonMises, [target], [Parameter("q_y", 60.0)], params,
                                 None, batch.Runner(workers=1), 1e-3, 10.0, False)
    with pytest.warns(CalibrationWarning, match="2 points it did not reach"):
        r = problem.fun(np.array([1.0]))
    assert r.size == 4 and r[2] == r[3] == 10.0 and abs(r[0]) < 10.0


def test_on_a_dask_cluster(clay_targets):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster:
        with distributed.Client(cluster, set_as_default=False) as client:
            result = calibrate.fit(
                models.ModifiedCamClay, clay_targets,
                {"M": {"start": 1.0, "lower": 0.5, "upper": 2.0}},
                fixed={k: v for k, v in CLAY.items() if k != "M"}, executor=client)
    assert result.parameters["M"] == pytest.approx(1.2, rel=1e-5)
    assert "Dask" in result.report()


def test_ctrl_c_keeps_the_best_parameter_set(clay_targets):
    batches = []

    def interrupt_in_third_batch(done, total):
        if done == 1:
            batches.append(total)
        if len(batches) == 3:
            raise KeyboardInterrupt

    with pytest.raises(calibrate.CalibrationInterrupted) as caught:
        calibrate.fit(models.ModifiedCamClay, clay_targets, {"M": 1.0},
                      fixed={k: v for k, v in CLAY.items() if k != "M"}, workers=1,
                      progress=interrupt_in_third_batch)
    result = caught.value.result
    # The start and its Jacobian's one shifted point were evaluated; the next set was not
    # finished. The shifted point is nearer M = 1.2.
    assert result.interrupted and result.evaluations == 2
    assert result.parameters["M"] == pytest.approx(1.001)
    assert "interrupted" in result.report()
    assert str(caught.value) == ("fit interrupted after 2 parameter sets; the best so far "
                                 "(M = 1.001) is in this exception's result.parameters, and "
                                 "result.report() describes it")


@pytest.mark.parametrize("parameters, fixed, message", [
    ({"mu": 1.0}, dict(CLAY), r"unknown parameter 'mu': ModifiedCamClay takes M, lambda_"),
    ({"M": 1.0}, dict(CLAY), r"parameter M is both fitted and fixed"),
    ({"M": 1.0}, {"nu": 0.3}, r"ModifiedCamClay needs a value for lambda_, kappa: fit it"),
    ({"M": 1.0}, {k: v for k, v in CLAY.items() if k not in ("M", "p_c")},
     r"ModifiedCamClay cannot be built from the start values: .*preconsolidation pressure p_c"),
    ({"M": 1.0}, {k: v for k, v in {**CLAY, "nu": 0.6}.items() if k != "M"},
     r"ModifiedCamClay cannot be built from the start values: .*nu"),
    ({"M": {"start": 3.0, "upper": 2.0}}, {}, r"parameter M: start value 3 lies outside its "
                                              r"bounds \[-inf, 2\]"),
    ({"M": {"start": 1.0, "lower": 2.0, "upper": 1.0}}, {}, r"lower bound 2 is not below"),
    ({"M": {"start": -1.0, "log": True}}, {}, r"a log-scaled parameter needs a positive start"),
    ({}, {}, "no parameter to fit"),
])
def test_bad_parameters_are_named_before_anything_runs(clay_targets, parameters, fixed, message):
    with pytest.raises(ValueError, match=message):
        calibrate.fit(models.ModifiedCamClay, clay_targets, parameters, fixed=fixed, workers=1)


def test_each_test_may_fix_parameters_of_its_own():
    # Two specimens of one clay that differ in their preconsolidation: a test's own p_c goes
    # over the shared one, so that M fitted to both at once comes out as the M that made them.
    fixed = {k: v for k, v in CLAY.items() if k != "M"}
    targets = []
    for name, p_c in (("lightly", 250.0), ("heavily", 800.0)):
        result = element_tests.triaxial(models.ModifiedCamClay(**{**CLAY, "p_c": p_c}),
                                        **UNDRAINED)
        targets.append(Target(measured(result, "eps_a", "q", "p_prime", name=name),
                              "triaxial", UNDRAINED, fixed={"p_c": p_c}))
    assert targets[1].job(models.ModifiedCamClay, fixed, None).params["p_c"] == 800.0
    result = calibrate.fit(models.ModifiedCamClay, targets, {"M": 0.9}, fixed=fixed,
                           workers=1)
    assert result.parameters["M"] == pytest.approx(CLAY["M"], rel=1e-5)
    assert result.cost < 1e-10
    assert "heavily (p_c = 800):" in result.report()


@pytest.mark.parametrize("own, fixed, message", [
    ({"M": 1.1}, {}, r"test undrained: parameter M is fitted, so the test cannot fix it"),
    ({"nu": 0.3}, {"p_c": 250.0, "e0": 0.788},
     r"test undrained: ModifiedCamClay needs a value for lambda_, kappa"),
    ({"nu": 0.7}, {k: v for k, v in CLAY.items() if k not in ("M", "nu")},
     r"test undrained: ModifiedCamClay cannot be built from the start values: .*nu"),
])
def test_a_tests_own_parameters_are_checked_before_anything_runs(own, fixed, message):
    target = Target(LabData({"eps_a": [0.0, 0.01], "q": [0.0, 50.0]}), "triaxial", UNDRAINED,
                    name="undrained", fixed=own)
    with pytest.raises(ValueError, match=message):
        calibrate.fit(models.ModifiedCamClay, [target], {"M": 1.0}, fixed=fixed, workers=1)


def test_bad_targets_are_named(tmp_path):
    path = tmp_path / "drained.csv"
    path.write_text("eps_a,q\n0,1\n")
    with pytest.raises(LabDataError, match=r"drained\.csv: no column 'eps_v'"):
        Target(str(path), "triaxial", columns=["q", "eps_v"])
    with pytest.raises(ValueError, match="unknown test 'triax'"):
        Target(str(path), "triax")
    with pytest.raises(ValueError, match="weight must be positive"):
        Target(str(path), weight=0)


def test_the_overlay_figure(clay_targets, tmp_path):
    pytest.importorskip("matplotlib")
    result = calibrate.fit(models.ModifiedCamClay, clay_targets, {"M": 1.1},
                           fixed={k: v for k, v in CLAY.items() if k != "M"}, workers=1)
    path = result.plot(tmp_path / "fit.png")
    assert (tmp_path / "fit.png").stat().st_size > 10_000 and path == tmp_path / "fit.png"
