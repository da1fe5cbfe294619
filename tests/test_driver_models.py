"""One driver for every kind of model: the same Modified Cam Clay written in Python, compiled
with numba and written in C++ takes the same path, meets the closed form alike, and fails,
stops and reports progress alike."""

import os
import signal
import threading
from types import SimpleNamespace

import numpy as np
import pytest

from soilstep import compiled, models
from soilstep import element_tests as et
from test_element_tests import E0, KAP, LAM, NU, M, check_drained_against_closed_form, tight

PARAMETERS = dict(M=M, lambda_=LAM, kappa=KAP, nu=NU)  # the order NativeModifiedCamClay takes


def python_model(p_c):
    return models.ModifiedCamClay(**PARAMETERS, p_c=p_c, e0=E0)


def compiled_model(p_c):
    return compiled.ModifiedCamClay(**PARAMETERS, p_c=p_c, e0=E0)


def cpp_model(p_c):
    # Built with SOILSTEP_TESTING=ON only; a model of the engine's own C++ classes, with none of
    # its operations bound for Python.
    benchmark = pytest.importorskip("soilstep._benchmark")
    return benchmark.NativeModifiedCamClay(*PARAMETERS.values(), p_c)


KINDS = {"python": python_model, "compiled": compiled_model, "C++": cpp_model}

CASES = {
    # name: (p_c, the test); p_c = 250 makes the tests from 100 kPa over-consolidated
    "drained, overconsolidated": (250.0, lambda m: et.triaxial(
        m, drained=True, axial_strain=0.15, n_increments=100, p0=100.0)),
    "undrained": (250.0, lambda m: et.triaxial(
        m, drained=False, axial_strain=0.1, n_increments=50, p0=200.0)),
    "oedometer, loaded and unloaded": (250.0, lambda m: et.oedometer(
        m, axial_stress=[800.0, 100.0], p0=100.0, n_increments=40)),
    "constant p, there and back": (250.0, lambda m: et.triaxial_constant_p(
        m, q=[150.0, 0.0], p0=150.0, n_increments=30)),
    "simple shear": (250.0, lambda m: et.simple_shear(
        m, shear_strain=0.05, n_increments=40, sigma_v0=150.0)),
}


@pytest.mark.parametrize("kind", ["compiled", "C++"])
@pytest.mark.parametrize("case", CASES)
def test_every_kind_of_model_takes_the_same_path(case, kind):
    p_c, run = CASES[case]
    reference = run(python_model(p_c))
    result = run(KINDS[kind](p_c))
    # The model's operations agree to rounding, and so do the driver's decisions (here they
    # agree bit for bit): a different piece or iteration would show as a difference of the
    # order of the path tolerance, 2e-5 of the stress level. The compiled model forms its
    # plastic increments without the elastoplastic matrix, which moves the last bits of each
    # increment; over a path of a hundred increments they add up to some 1e-11.
    level = np.abs(reference.stress).max()
    last_bits = 1e-12 if kind == "C++" else 1e-10
    np.testing.assert_allclose(result.stress, reference.stress, rtol=0, atol=last_bits * level)
    np.testing.assert_allclose(result.strain, reference.strain, rtol=0, atol=last_bits / 100)
    np.testing.assert_array_equal(result.step, reference.step)
    np.testing.assert_array_equal(result.solves, reference.solves)


@pytest.mark.parametrize("kind", KINDS)
def test_drained_triaxial_of_every_kind_matches_closed_form(kind):
    model = tight(KINDS[kind](200.0))
    result = et.triaxial(model, drained=True, axial_strain=0.15, n_increments=300, p0=200.0)
    # The C++ model binds none of its parameters: the closed form takes them from here.
    check_drained_against_closed_form(SimpleNamespace(**PARAMETERS), result)
    assert result.strain[:, 1] == pytest.approx(result.strain[:, 2], rel=1e-6, abs=1e-12)


@pytest.mark.parametrize("kind", KINDS)
def test_an_unreachable_target_leaves_every_kind_at_its_last_converged_state(kind):
    model = KINDS[kind](200.0)
    # At p' = 200 the critical state carries q = M p' = 240.
    with pytest.raises(et.ElementTestError, match="cannot be reached") as caught:
        et.triaxial_constant_p(model, q=300.0, p0=200.0, n_increments=10)
    error = caught.value
    assert error.step == 1 and 1 < error.increment <= 10
    partial = error.result
    assert len(partial) == error.increment  # the start and the increments before
    np.testing.assert_array_equal(model.get_sigma_prime_tilde(), partial.stress[-1])
    np.testing.assert_array_equal(model.get_state_variables(), partial.state[-1])


@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_stops_where_the_hook_says_and_reports_progress(kind):
    model = KINDS[kind](200.0)
    seen = []
    result = et.triaxial(model, drained=True, axial_strain=0.1, n_increments=20, p0=200.0,
                         progress=lambda done, total: seen.append((done, total)),
                         stop=lambda r: "q over 100" if r.q[-1] > 100.0 else None)
    assert result.stopped == "q over 100"
    assert result.q[-1] > 100.0 >= result.q[-2]
    assert seen == [(i, 20) for i in range(1, len(result))]
    np.testing.assert_array_equal(model.get_sigma_prime_tilde(), result.stress[-1])
    # Only a Python model's methods are called from Python, and counted.
    assert (result.model_calls[1:].sum() > 0) == (kind == "python")


@pytest.mark.parametrize("kind", KINDS)
def test_a_start_outside_the_surface_is_refused_for_every_kind(kind):
    model = KINDS[kind](200.0)
    with pytest.raises(et.ElementTestError, match="outside the yield surface"):
        et.triaxial(model, p0=250.0, n_increments=5)


def test_ctrl_c_stops_a_long_compiled_run_within_about_an_increment(terminal_ctrl_c):
    """A run without the interpreter of some 9 s (50 increments of about 0.2 s each at a tight
    STOL): Ctrl-C 0.3 s after the start raises KeyboardInterrupt long before the run would
    end, and the model is left at the last converged increment, a row the same run records.
    The increments done say how soon, whatever the machine's speed."""
    def clay():
        model = compiled_model(100.0)
        settings = model.settings
        settings.STOL, settings.DT_MIN = 1e-12, 1e-12
        model.settings = settings
        return model

    def run(model, **hooks):
        return et.triaxial(model, drained=True, axial_strain=0.15, n_increments=50, p0=100.0,
                           **hooks)

    model = clay()
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            run(model)
    finally:
        timer.cancel()
    sigma, state = model.get_sigma_prime_tilde(), model.get_state_variables()
    # The same run, with a hook that stops it at the model's stress.
    reference = run(clay(), stop=lambda result: (
        "there" if np.array_equal(result.stress[-1], sigma) else None))
    assert reference.stopped == "there"
    assert np.array_equal(reference.state[-1], state)
    assert model.p_prime == reference.p_prime[-1]
    assert 1 <= len(reference.stress) - 1 <= 10  # increments done, of 50
