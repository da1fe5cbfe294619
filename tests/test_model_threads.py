"""One model object used from two threads: while one thread solves it, every call of another
thread that reads or changes the model raises RuntimeError, a model's own method may read its
model but not change it, and no solve or read ever sees half-written values."""

import pickle
import threading

import numpy as np
import pytest

import soilstep
from soilstep import compiled, utilities
from conftest import CamClayModel, LinearElasticModel

OTHER_THREAD = ("was called on a model that another thread is solving; calls on one model "
                "must not overlap (use one model object per thread).")
REENTERED = ("was called from one of the model's own methods while it was integrating an "
             "increment; a model's methods must not change their own model.")

START = np.array([150.0, 150.0, 150.0, 0.0, 0.0, 0.0])
INCREMENT = np.array([0.05, -0.025, -0.025, 0.0, 0.0, 0.0])  # crosses the surface of p_c = 200
SETTINGS = utilities.Settings()

# Calls on a model that read or change it, by the name their refusal gives.
CALLS = {
    "set_sigma_prime_tilde": lambda m: m.set_sigma_prime_tilde(START),
    "get_sigma_prime_tilde": lambda m: m.get_sigma_prime_tilde(),
    "sigma_prime_tilde": lambda m: m.sigma_prime_tilde,
    "set_Delta_epsilon_tilde": lambda m: m.set_Delta_epsilon_tilde(INCREMENT),
    "p_prime": lambda m: m.p_prime,
    "q": lambda m: m.q,
    "J_2": lambda m: m.J_2,
    "get_q": lambda m: m.get_q(),
    "set_model_name": lambda m: m.set_model_name("renamed"),
    "get_model_name": lambda m: m.get_model_name(),
    "set_model_type": lambda m: m.set_model_type("Elastic"),
    "settings": lambda m: m.settings,
    "settings =": lambda m: setattr(m, "settings", SETTINGS),
    "set_scheme": lambda m: soilstep.set_scheme(m, "RKDP"),
    "get_scheme": soilstep.get_scheme,
    "copy": lambda m: m.copy(),
}
NAMES = {"settings =": "settings", "copy": "get_model_name"}  # the first native call
READS = ["get_sigma_prime_tilde", "sigma_prime_tilde", "p_prime", "q", "J_2", "get_q",
         "get_model_name", "settings", "get_scheme", "copy"]


class Disturbed(CamClayModel):
    """Runs a call on its own model from inside its first compute_f: on a second thread that
    it joins (``other_thread``) or directly; keeps what the call raised."""

    def __init__(self, call, other_thread):
        super().__init__(p_c=200.0)
        self.call, self.other_thread, self.outcome = call, other_thread, None

    def compute_f(self, sigma_prime, state):
        if self.outcome is None:
            self.outcome = "returned"
            if self.other_thread:
                thread = threading.Thread(target=self._run)
                thread.start()
                thread.join()
            else:
                self._run()
        return super().compute_f(sigma_prime, state)

    def _run(self):
        try:
            self.call(self)
        except RuntimeError as error:
            self.outcome = error


def undisturbed():
    model = CamClayModel(p_c=200.0)
    model.set_sigma_prime_tilde(START)
    model.set_Delta_epsilon_tilde(INCREMENT)
    model.solve()
    return model


@pytest.mark.parametrize("name", list(CALLS))
def test_another_thread_cannot_use_a_python_model_while_it_solves(name):
    model = Disturbed(CALLS[name], other_thread=True)
    model.set_sigma_prime_tilde(START)
    model.set_Delta_epsilon_tilde(INCREMENT)
    model.solve()
    assert isinstance(model.outcome, RuntimeError), model.outcome
    assert str(model.outcome) == f"{NAMES.get(name, name)} {OTHER_THREAD}"
    expected = undisturbed()
    assert np.array_equal(model.sigma_prime_tilde, expected.sigma_prime_tilde)
    assert model.p_c == expected.p_c and model.get_model_name() == expected.get_model_name()


@pytest.mark.parametrize("name", sorted(set(CALLS) - set(READS)))
def test_a_models_own_method_cannot_change_its_model_during_solve(name):
    """The call is refused and changes nothing: the solve ends as an undisturbed one."""
    model = Disturbed(CALLS[name], other_thread=False)
    model.set_sigma_prime_tilde(START)
    model.set_Delta_epsilon_tilde(INCREMENT)
    model.solve()
    assert isinstance(model.outcome, RuntimeError), model.outcome
    assert str(model.outcome) == f"{NAMES.get(name, name)} {REENTERED}"
    expected = undisturbed()
    assert np.array_equal(model.sigma_prime_tilde, expected.sigma_prime_tilde)
    assert model.p_c == expected.p_c and model.get_model_name() == expected.get_model_name()


@pytest.mark.parametrize("name", READS)
def test_a_models_own_method_may_read_its_model_during_solve(name):
    model = Disturbed(CALLS[name], other_thread=False)
    model.set_sigma_prime_tilde(START)
    model.set_Delta_epsilon_tilde(INCREMENT)
    model.solve()
    assert model.outcome == "returned"
    assert np.array_equal(model.sigma_prime_tilde, undisturbed().sigma_prime_tilde)


class DisturbedElastic(LinearElasticModel):
    def compute_D_e(self, sigma_prime, Delta_epsilon):
        errors = []

        def other():
            try:
                self.set_sigma_prime_tilde(START)
            except RuntimeError as error:
                errors.append(str(error))

        thread = threading.Thread(target=other)
        thread.start()
        thread.join()
        assert errors == [f"set_sigma_prime_tilde {OTHER_THREAD}"]
        return super().compute_D_e(sigma_prime, Delta_epsilon)


def test_an_elastic_model_is_guarded_too():
    model = DisturbedElastic()
    model.set_sigma_prime_tilde(START)
    model.set_Delta_epsilon_tilde(INCREMENT)
    model.solve()
    # An isochoric increment: the stress changes by 2 G times the strain increment.
    assert np.allclose(model.sigma_prime_tilde - START, 2 * model.G * INCREMENT)


# --- compiled models: the solve runs without the GIL ------------------------------------

LONG_INCREMENT = 0.2 * np.array([1.0, -0.3, -0.3, 0.0, 0.0, 0.0])


def long_clay():
    model = compiled.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0)
    settings = model.settings
    settings.STOL, settings.DT_MIN = 1e-10, 1e-9  # thousands of substeps: a long native call
    model.settings = settings
    model.set_sigma_prime_tilde(START)
    model.set_Delta_epsilon_tilde(LONG_INCREMENT)
    return model


def test_a_second_thread_never_sees_or_changes_a_compiled_model_half_way():
    """A thread that calls every entry point of a model over and over while the main thread
    solves it: each call raises RuntimeError or finds the values of before or after the solve,
    and the solve ends where an undisturbed one does. The second thread writes the values of
    before until it is first refused (the solve has begun), those of after from then on."""
    reference = long_clay()
    before = (reference.get_sigma_prime_tilde(), reference.get_state_variables(),
              reference.p_prime)
    f_before = reference.compute_f(np.diag(START[:3]), before[1])
    reference.solve()
    after = (reference.get_sigma_prime_tilde(), reference.get_state_variables(),
             reference.p_prime)
    stages = {before[0].tobytes(): before[1], after[0].tobytes(): after[1]}
    params, scheme = reference.params.copy(), soilstep.get_scheme(reference)

    def hammer(model, stop, started, refused, wrong):
        def stage():
            return after if refused else before

        def copy_is_whole():
            copy = model.copy()
            return np.array_equal(stages[copy.get_sigma_prime_tilde().tobytes()],
                                  copy.get_state_variables())

        checks = [
            lambda: model.set_sigma_prime_tilde(stage()[0]),
            lambda: model.set_state_variables(stage()[1]),
            lambda: model.set_Delta_epsilon_tilde(LONG_INCREMENT),
            lambda: model.get_sigma_prime_tilde().tobytes() in stages,
            lambda: model.sigma_prime_tilde.tobytes() in stages,
            lambda: model.p_prime in (before[2], after[2]),
            lambda: any(np.array_equal(model.get_state_variables(), s)
                        for s in (before[1], after[1])),
            lambda: setattr(model, "settings", model.settings),
            lambda: setattr(model, "params", params),
            lambda: np.array_equal(model.params, params),
            lambda: soilstep.set_scheme(model, scheme),
            lambda: soilstep.get_scheme(model) == scheme,
            lambda: setattr(model, "state_variable_scales", None),
            lambda: model.compute_f(np.diag(START[:3]), before[1]) == f_before,
            copy_is_whole,
            lambda: len(pickle.dumps(model)) > 0,
            lambda: compiled.solve_points(model, [START], [before[1]], [0 * INCREMENT],
                                          threads=1).ok.all(),
        ]
        while True:
            for check in checks:
                try:
                    if check() is False:
                        wrong.append(check)
                except RuntimeError as error:
                    (refused if OTHER_THREAD in str(error) else wrong).append(error)
                except KeyError:  # a copy's stress is neither of the two
                    wrong.append(check)
            started.set()
            if stop.is_set():
                return

    for attempt in range(10):
        model = long_clay()
        stop, started, refused, wrong = threading.Event(), threading.Event(), [], []
        thread = threading.Thread(target=hammer, args=(model, stop, started, refused, wrong))
        thread.start()
        assert started.wait(30)
        try:
            model.solve()
        finally:
            stop.set()
            thread.join()
        assert wrong == []
        assert np.array_equal(model.get_sigma_prime_tilde(), after[0])
        assert np.array_equal(model.get_state_variables(), after[1])
        if refused:
            break
    assert refused, "the second thread never met the solve"


def test_two_threads_solving_one_compiled_model():
    """Both threads set the same start, solve the same increment and read the result. The
    model is perfectly plastic (its state never changes), so whatever the order of the calls
    of the two threads, every solve starts from the start or from the end of earlier solves:
    each stress read is exactly one of the chain that solving again and again gives."""
    def fresh():
        model = compiled.VonMises(5000.0, 3000.0, 100.0, 0.0)
        settings = model.settings
        settings.STOL = 1e-8
        model.settings = settings
        return model

    start, increment = np.array([100.0, 100.0, 100.0, 0, 0, 0]), 0.3 * INCREMENT  # yields
    serial, chain = fresh(), {start.tobytes()}
    serial.set_sigma_prime_tilde(start)
    for _ in range(30):
        serial.set_Delta_epsilon_tilde(increment)
        serial.solve()
        chain.add(serial.get_sigma_prime_tilde().tobytes())
    assert serial.q == pytest.approx(100.0)
    model, stop = fresh(), threading.Event()
    stresses, states, refused = [], [], set()

    def solve():
        for _ in range(5000):
            try:
                model.set_sigma_prime_tilde(start)
                model.set_state_variables([100.0])
                model.set_Delta_epsilon_tilde(increment)
                model.solve()
                stresses.append(model.get_sigma_prime_tilde().tobytes())
                states.append(tuple(model.get_state_variables()))
            except RuntimeError as error:
                refused.add(str(error).split(" ")[0])
            if refused - {"solve"} and len(stresses) > 100 or stop.is_set():
                stop.set()
                return

    threads = [threading.Thread(target=solve) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(stresses) > 100 and set(stresses) <= chain and set(states) == {(100.0,)}
    assert refused - {"solve"}, "no call other than solve was ever refused"
