"""Models travel: pickling and copying in a given state, and jobs that build their own model."""

import copy
import pickle

import numpy as np
import pytest

import soilstep
from soilstep import element_tests, jobs, models

from conftest import CamClayModel, VonMisesModel, set_settings

CLAY = dict(M=1.2, lambda_=0.077 / 1.788, kappa=0.0066 / 1.788, nu=0.3, p_c=200.0, e0=0.788)


def loaded(factory, test, **args):
    """A model taken through a first test, so that its stress and state are not the initial ones."""
    model = factory()
    test(model, **args)
    return model


# Each model after a path that moved its stress and (where it has one) its state variable.
LOADED = {
    "linear elastic": lambda: loaded(lambda: models.LinearElastic(K=1e4, G=5e3),
                                     element_tests.isotropic_compression, p=150.0,
                                     n_increments=3, p0=100.0),
    "von Mises": lambda: loaded(lambda: models.VonMises(K=1e4, G=5e3, q_y=60.0, H=800.0),
                                element_tests.triaxial, drained=False, axial_strain=0.02,
                                n_increments=5, p0=100.0),
    "Drucker-Prager": lambda: loaded(lambda: models.DruckerPrager(K=1e4, G=5e3, M=0.8, k=5.0),
                                     element_tests.triaxial, drained=False, axial_strain=0.005,
                                     n_increments=5, p0=100.0),
    "Modified Cam Clay": lambda: loaded(lambda: models.ModifiedCamClay(**CLAY),
                                        element_tests.isotropic_compression, p=300.0,
                                        n_increments=5, p0=100.0),
    "user von Mises": lambda: loaded(lambda: VonMisesModel(k=40.0, H=300.0),
                                     element_tests.triaxial, drained=False, axial_strain=0.05,
                                     n_increments=5, p0=100.0),
    "user Cam Clay": lambda: loaded(lambda: CamClayModel(p_c=150.0),
                                    element_tests.isotropic_compression, p=250.0,
                                    n_increments=5, p0=100.0),
}

COPIES = {
    "pickle": lambda m: pickle.loads(pickle.dumps(m)),
    "copy()": lambda m: m.copy(),
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
}


def next_test(model):
    return element_tests.triaxial(model, drained=False, axial_strain=0.03, n_increments=4)


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("which", LOADED)
def test_a_copy_continues_exactly_as_the_original(which, how):
    original = LOADED[which]()
    if isinstance(original, soilstep.abstract.Elastoplastic):
        set_settings(original, STOL=1e-5, MAXITS_YSC=17)
    twin = COPIES[how](original)
    assert type(twin) is type(original)
    assert twin.get_model_name() == original.get_model_name()
    assert twin.get_model_type() == original.get_model_type()
    np.testing.assert_array_equal(twin.sigma_prime_tilde, original.sigma_prime_tilde)
    np.testing.assert_array_equal(twin.get_state_variables(), original.get_state_variables())
    assert twin.p_prime == original.p_prime and twin.q == original.q
    if isinstance(original, soilstep.abstract.Elastoplastic):
        assert (twin.settings.STOL, twin.settings.MAXITS_YSC) == (1e-5, 17)
    # The same future: bit for bit the same continuation.
    a, b = next_test(original), next_test(twin)
    np.testing.assert_array_equal(a.stress, b.stress)
    np.testing.assert_array_equal(a.state, b.state)


@pytest.mark.parametrize("how", COPIES)
def test_copy_and_original_are_independent(how):
    original = LOADED["Modified Cam Clay"]()
    stress, state = original.sigma_prime_tilde.copy(), original.get_state_variables().copy()
    twin = COPIES[how](original)
    next_test(twin)
    np.testing.assert_array_equal(original.sigma_prime_tilde, stress)
    np.testing.assert_array_equal(original.get_state_variables(), state)
    set_settings(twin, STOL=1e-3)
    assert original.settings.STOL == 1e-4
    twin_stress, twin_state = twin.sigma_prime_tilde.copy(), twin.get_state_variables().copy()
    next_test(original)
    np.testing.assert_array_equal(twin.sigma_prime_tilde, twin_stress)
    np.testing.assert_array_equal(twin.get_state_variables(), twin_state)


@pytest.mark.parametrize("how", ["copy()", "copy.copy", "copy.deepcopy", "pickle"])
def test_copies_keep_the_scheme(how):
    model = models.VonMises(K=1e4, G=5e3, q_y=60.0)
    soilstep.set_scheme(model, "RKDP")
    copy = pickle.loads(pickle.dumps(model)) if how == "pickle" else COPIES[how](model)
    assert soilstep.get_scheme(copy) == "RKDP"


def test_a_class_defined_in_a_function_cannot_travel():
    class Local(models.LinearElastic):
        pass

    with pytest.raises((AttributeError, pickle.PicklingError), match="Local"):
        pickle.dumps(Local(K=1.0, G=1.0))


# ---------------------------------------------------------------------------------------------
# Jobs


def test_a_job_runs_the_test_it_describes():
    args = dict(drained=False, axial_strain=0.05, n_increments=10, p0=200.0)
    direct = element_tests.triaxial(models.ModifiedCamClay(**CLAY), **args)
    for test in ("triaxial", element_tests.triaxial):
        job = jobs.Job(models.ModifiedCamClay, CLAY, test=test, test_args=args, name="u")
        result = pickle.loads(pickle.dumps(job)).run()
        assert result.name == "u"
        np.testing.assert_array_equal(result.stress, direct.stress)


def test_a_job_from_steps_with_start_stress_state_and_settings():
    step = element_tests.Step(5, strain={"11": 0.01, "22": -0.005, "33": -0.005,
                                         "12": 0, "13": 0, "23": 0})
    job = jobs.Job(models.ModifiedCamClay, CLAY, test=[step], stress=[150, 150, 150, 0, 0, 0],
                   state=[300.0], settings={"STOL": 1e-6})
    model = job.build_model()
    assert model.p_prime == 150.0 and model.p_c == 300.0 and model.settings.STOL == 1e-6
    result = job.run()
    assert result.p_prime[0] == 150.0 and result.state[0, 0] == 300.0


def test_a_job_from_a_consolidated_model_starts_from_its_state():
    clay = models.ModifiedCamClay(**CLAY)
    element_tests.isotropic_compression(clay, p=300.0, n_increments=5, p0=100.0)
    job = jobs.Job(clay, test="triaxial",
                   test_args=dict(drained=False, axial_strain=0.02, n_increments=4))
    result = pickle.loads(pickle.dumps(job)).run()
    assert result.p_prime[0] == pytest.approx(300.0)
    assert result.state[0, 0] == pytest.approx(300.0)
    assert clay.p_prime == pytest.approx(300.0)  # the job ran a copy


@pytest.mark.parametrize("kwargs, match", [
    (dict(test="shear-box"), "unknown test 'shear-box'; ready tests: triaxial"),
    (dict(test="run"), "unknown test 'run'"),
    (dict(settings={"STOLL": 1}), "unknown setting STOLL"),
    (dict(stress=[1, 2, 3]), "stress must be 6 finite numbers"),
    (dict(test=[1, 2]), "got an item of type int"),
])
def test_a_job_refuses_bad_input_when_made(kwargs, match):
    with pytest.raises((ValueError, TypeError), match=match):
        jobs.Job(models.ModifiedCamClay, CLAY, **kwargs)


def test_a_job_with_a_model_instance_takes_no_params():
    with pytest.raises(ValueError, match="takes no params"):
        jobs.Job(models.LinearElastic(K=1.0, G=1.0), {"K": 2.0})


def test_ready_test_names_and_aliases():
    assert jobs.ready_test("simple-shear") is element_tests.simple_shear
    assert jobs.ready_test("isotropic") is element_tests.isotropic_compression
    assert "oedometer" in jobs.ready_test_names() and "run" not in jobs.ready_test_names()
