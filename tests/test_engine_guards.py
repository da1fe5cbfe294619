"""What solve refuses before it integrates: settings that cannot work, overlapping calls on one
model (from another thread or from the model's own methods)."""

import math
import threading

import numpy as np
import pytest

from conftest import CamClayModel, LinearElasticModel, VonMisesModel, set_settings

REENTERED = ("solve was re-entered from one of the model's own methods while it was integrating "
             "an increment; a model's methods must not call solve on their own model.")
OVERLAP = ("solve was called on a model that another thread is already solving; calls on one "
           "model must not overlap (use one model object per thread).")


def loaded_clay():
    model = CamClayModel(p_c=200.0)
    model.set_sigma_prime_tilde([150, 150, 150, 0, 0, 0])
    model.set_Delta_epsilon_tilde([0.05, -0.025, -0.025, 0, 0, 0])  # crosses the surface
    return model


@pytest.mark.parametrize(
    "field, value, shown, rule",
    [
        ("STOL", 0.0, "0", "it must be positive and finite"),
        ("STOL", -1e-4, "-0.0001", "it must be positive and finite"),
        ("STOL", math.nan, "nan", "it must be positive and finite"),
        ("STOL", math.inf, "inf", "it must be positive and finite"),
        ("FTOL", math.nan, "nan", "it must be positive and finite"),
        ("FTOL", 0.0, "0", "it must be positive and finite"),
        ("LTOL", -1e-6, "-1e-06", "it must be positive and finite"),
        ("EPS", -1e-16, "-1e-16", "it must be finite and not negative"),
        ("EPS", math.inf, "inf", "it must be finite and not negative"),
        ("DT_MIN", 0.0, "0", "it must lie in (0, 1]"),
        ("DT_MIN", 1.5, "1.5", "it must lie in (0, 1]"),
        ("DT_MIN", math.nan, "nan", "it must lie in (0, 1]"),
    ],
)
def test_settings_that_cannot_work_are_refused(capfd, field, value, shown, rule):
    model = loaded_clay()
    set_settings(model, **{field: value})
    model.initialise_log("fatal")
    try:
        with pytest.raises(ValueError) as error:
            model.solve()
    finally:
        model.initialise_log("none")
    message = f"Invalid setting {field} = {shown}: {rule}."
    assert str(error.value) == message
    assert message in capfd.readouterr().out
    assert np.array_equal(model.sigma_prime_tilde, [150, 150, 150, 0, 0, 0]) and model.p_c == 200


@pytest.mark.parametrize("fields", [{"EPS": 0.0}, {"DT_MIN": 1.0, "STOL": 0.5}, {"STOL": 0.5}])
def test_settings_at_their_limits_are_accepted(fields):
    model = loaded_clay()
    set_settings(model, **fields)
    model.solve()
    assert model.p_c > 200


def test_a_solved_increment_is_not_checked_again():
    model = loaded_clay()
    model.solve()
    sigma = model.sigma_prime_tilde
    set_settings(model, STOL=-1.0)
    model.solve()  # already integrated: nothing to check, nothing changes
    assert np.array_equal(model.sigma_prime_tilde, sigma)


class ReEntering(VonMisesModel):
    """Calls solve on itself from inside compute_f, once."""

    def __init__(self):
        super().__init__(k=10.0, H=100.0)
        self.inner = None

    def compute_f(self, sigma_prime, state):
        if self.inner is None:
            try:
                self.solve()
            except RuntimeError as error:
                self.inner = error
                raise
        return super().compute_f(sigma_prime, state)


class ReEnteringElastic(LinearElasticModel):
    def compute_D_e(self, sigma_prime, Delta_epsilon):
        self.solve()
        return super().compute_D_e(sigma_prime, Delta_epsilon)


@pytest.mark.parametrize("cls", [ReEntering, ReEnteringElastic])
def test_re_entered_solve(cls):
    model = cls()
    model.set_sigma_prime_tilde([110, 100, 100, 0, 0, 0])
    model.set_Delta_epsilon_tilde([0.001, -0.0005, -0.0005, 0, 0, 0])
    with pytest.raises(RuntimeError) as error:
        model.solve()
    assert str(error.value) == REENTERED
    assert np.array_equal(model.sigma_prime_tilde, [110, 100, 100, 0, 0, 0])
    if cls is ReEntering:
        assert model.k == 10.0
        model.inner = "done"  # the same model integrates normally afterwards
        model.solve()
        assert model.k > 10.0


class Pausing(CamClayModel):
    """Waits inside its first compute_f until released, so that another thread can try to
    solve the same model meanwhile."""

    def __init__(self):
        super().__init__(p_c=200.0)
        self.inside = threading.Event()
        self.release = threading.Event()

    def compute_f(self, sigma_prime, state):
        if not self.inside.is_set():
            self.inside.set()
            assert self.release.wait(10)
        return super().compute_f(sigma_prime, state)


def test_overlapping_solves_on_one_model_are_refused():
    model = Pausing()
    model.set_sigma_prime_tilde([150, 150, 150, 0, 0, 0])
    model.set_Delta_epsilon_tilde([0.05, -0.025, -0.025, 0, 0, 0])
    outcome = {}

    def first():
        model.solve()
        outcome["first"] = model.sigma_prime_tilde

    thread = threading.Thread(target=first)
    thread.start()
    assert model.inside.wait(10)
    try:
        with pytest.raises(RuntimeError) as error:
            model.solve()
    finally:
        model.release.set()
        thread.join(10)
    assert str(error.value) == OVERLAP
    serial = loaded_clay()
    serial.solve()
    assert np.array_equal(outcome["first"], serial.sigma_prime_tilde)
    assert model.p_c == serial.p_c


def test_two_models_on_two_threads():
    def path(model, out):
        for _ in range(30):
            model.set_Delta_epsilon_tilde([0.002, -0.001, -0.001, 0, 0, 0])
            model.solve()
        out.append((model.sigma_prime_tilde, model.p_c))

    serial = []
    path(loaded_clay(), serial)
    results = []
    threads = [threading.Thread(target=path, args=(loaded_clay(), results)) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert len(results) == 2
    for sigma, p_c in results:
        assert np.array_equal(sigma, serial[0][0]) and p_c == serial[0][1]
