"""Material points: many points of one model as arrays, with tangents, commit and revert."""

import copy
import pickle
import re
import threading
import time

import numpy as np
import pytest

from soilstep import compiled, models
from soilstep.compiled import models as ready
from soilstep.compiled.helpers import isotropic_D_e
from soilstep.points import MaterialPoints

N = 40
K, G, Q_Y, H = 1e5, 5e4, 100.0, 2e3


def python_model():
    return models.VonMises(K=K, G=G, q_y=Q_Y, H=H)


def compiled_model():
    return compiled.VonMises(K=K, G=G, q_y=Q_Y, H=H)


@pytest.fixture
def start():
    """Stresses inside and on the surface, and increments that keep some points elastic and
    take others plastic."""
    rng = np.random.default_rng(7)
    stress = np.zeros((N, 6))
    stress[:, :3] = 100.0
    stress[:, 0] += rng.uniform(0.0, Q_Y, N)
    stress[:, 3] = rng.uniform(-5.0, 5.0, N)
    increments = 4e-4 * rng.normal(size=(N, 6))
    increments[::3] *= 0.01  # elastic
    return stress, increments


def one_by_one(make, stress, increments, kind):
    rows = []
    for sigma, increment in zip(stress, increments):
        model = make()
        model.set_sigma_prime_tilde(sigma)
        model.set_Delta_epsilon_tilde(increment)
        D = model.solve_with_tangent(kind)
        rows.append((model.get_sigma_prime_tilde(), model.get_state_variables(), D))
    return [np.array(column) for column in zip(*rows)]


@pytest.mark.parametrize("kind", ["consistent", "continuum", "elastic"])
@pytest.mark.parametrize("make", [python_model, compiled_model], ids=["Python", "compiled"])
def test_points_give_what_separate_solves_give(make, kind, start):
    stress, increments = start
    points = MaterialPoints(make(), stress=stress, threads=2)
    update = points.integrate(increments, tangent=kind)
    sigma, state, D = one_by_one(make, stress, increments, kind)
    assert update.ok and update.load_factor == 1.0
    assert np.array_equal(update.stress, sigma)
    assert np.array_equal(update.state, state)
    assert np.array_equal(update.tangent, D)
    # Some points elastic, some plastic.
    assert 0 < np.count_nonzero(update.state[:, 0] > Q_Y) < N


def test_one_thread_or_two_give_the_same_points(start):
    stress, increments = start
    updates = [MaterialPoints(compiled_model(), stress=stress, threads=t).integrate(increments)
               for t in (1, 2)]
    for name in ("stress", "state", "tangent"):
        assert np.array_equal(getattr(updates[0], name), getattr(updates[1], name))


@pytest.mark.parametrize("make", [python_model, compiled_model], ids=["Python", "compiled"])
def test_each_increment_starts_from_the_committed_state(make, start):
    stress, increments = start
    model = make()
    points = MaterialPoints(model, stress=stress)
    first = points.integrate(increments)
    again = points.integrate(increments)  # a Newton iteration: the same step, not a second one
    assert np.array_equal(first.stress, again.stress)
    assert np.array_equal(points.committed_stress, stress)
    points.revert()
    assert np.array_equal(points.stress, stress) and (points.state == Q_Y).all()
    points.integrate(increments)
    points.commit()
    assert np.array_equal(points.committed_stress, first.stress)
    second = points.integrate(increments)
    assert not np.array_equal(second.stress, first.stress)
    # The model given is left as it was: the points run on a copy of it.
    assert np.array_equal(model.get_sigma_prime_tilde(), np.zeros(6))
    assert model.get_state_variables()[0] == Q_Y


@pytest.mark.parametrize("make", [
    lambda: models.DruckerPrager(K=K, G=G, M=0.8, k=20.0),
    lambda: compiled.DruckerPrager(K=K, G=G, M=0.8, k=20.0),
], ids=["Python", "compiled"])
def test_a_failed_point_keeps_its_committed_values_and_asks_for_a_smaller_step(make):
    # Point 1 is pulled to the apex of the cone, where the model has no gradient.
    stress = np.tile([100.0, 100.0, 100.0, 0.0, 0.0, 0.0], (3, 1))
    increments = np.zeros((3, 6))
    increments[0] = [1e-4, 0.0, 0.0, 0.0, 0.0, 0.0]
    increments[1] = [-1e-2, -1e-2, -1e-2, 0.0, 0.0, 0.0]
    increments[2] = [0.0, 0.0, 0.0, 1e-5, 0.0, 0.0]
    points = MaterialPoints(make(), stress=stress)
    update = points.integrate(increments)
    assert not update.ok and update.load_factor < 1.0
    assert update.status.tolist() == [0, 1, 0] and update.failed.tolist() == [1]
    assert update.messages[0] is None and update.messages[2] is None
    assert update.messages[1].startswith("ValueError: DruckerPrager: stress at the apex")
    assert update.first_failure().startswith("point 1: ValueError")
    assert np.array_equal(update.stress[1], stress[1])
    assert np.isnan(update.tangent[1]).all() and np.isfinite(update.tangent[[0, 2]]).all()
    assert not np.array_equal(update.stress[0], stress[0])
    points.revert()
    assert np.array_equal(points.committed_stress, stress)


def test_an_interrupt_in_a_python_model_stops_the_points():
    class Interrupted(models.VonMises):
        def compute_f(self, sigma_prime, state):
            raise KeyboardInterrupt

    points = MaterialPoints(Interrupted(K=K, G=G, q_y=Q_Y), 2)
    with pytest.raises(KeyboardInterrupt):
        points.integrate(np.zeros((2, 6)))


@pytest.mark.parametrize("call, error, match", [
    (lambda: MaterialPoints(python_model(), 3).integrate(np.zeros((3, 5))), ValueError,
     r"strain_increments has shape \(3, 5\); \(3, 6\) is expected"),
    (lambda: MaterialPoints(python_model(), 3).integrate(np.zeros((6, 3))), ValueError,
     r"strain_increments has shape \(6, 3\); \(3, 6\) is expected"),
    (lambda: MaterialPoints(python_model(), 3).integrate([[0] * 6, [0, np.nan, 0, 0, 0, 0],
                                                          [0] * 6]), ValueError,
     r"strain_increments\[1\] is not finite"),
    (lambda: MaterialPoints(python_model(), 3, state=np.zeros((1, 3))), ValueError,
     r"state has shape \(1, 3\); \(3, 1\) is expected"),
    (lambda: MaterialPoints(python_model(), 3, state=[1.0, 2.0]), ValueError,
     r"state has shape \(3, 2\); \(3, 1\) is expected"),
    (lambda: MaterialPoints(python_model(), stress=np.zeros((4, 6)),
                            state=np.zeros((3, 1))), ValueError,
     r"state has shape \(3, 1\); \(4, 1\) is expected|give n_points"),
    (lambda: MaterialPoints(python_model(), 2, stress=[[0.0] * 6, [0.0, np.inf] + [0.0] * 4]),
     ValueError, r"stress\[1\] is not finite"),
    (lambda: MaterialPoints(python_model()), ValueError, "give n_points"),
    (lambda: MaterialPoints(python_model(), 0), ValueError, "n_points must be a positive"),
    (lambda: MaterialPoints(python_model(), 2, threads=0), ValueError, "threads must be"),
    (lambda: MaterialPoints(python_model(), 2).integrate(np.zeros((2, 6)), tangent="secant"),
     ValueError, "tangent must be one of"),
    (lambda: MaterialPoints(object(), 2), TypeError, "derived from Elastic"),
    (lambda: MaterialPoints(python_model(), 2, threads=2**31), ValueError,
     r"threads must be at most 2147483647, got 2147483648"),
    (lambda: MaterialPoints(python_model(), 2).integrate(np.zeros((2, 6)), components=3),
     TypeError, r"components must be a sequence of strain components \(0 to 5\), got 3"),
])
def test_bad_input_is_named(call, error, match):
    with pytest.raises(error, match=match):
        call()


@pytest.mark.parametrize("components, shown", [
    ([0, 1.5, 3], "1.5"), ([0, 6], "6"), ([-1, 0], "-1"), ([0, 2**40], "1099511627776"),
    ([0, True], "True"), (["1"], "'1'"), (np.array([0.0, 2.5]), "2.5"),
])
def test_strain_components_are_whole_numbers_0_to_5(components, shown):
    """Refused by value at the call: none is rounded, wrapped or read from text."""
    points = MaterialPoints(python_model(), 2)
    with pytest.raises(ValueError, match=re.escape(
            f"Strain components are numbered 0 to 5 (11, 22, 33, 12, 13, 23); got {shown}.")):
        points.integrate(np.zeros((2, 6)), components=components)


def test_the_arrays_handed_out_cannot_be_changed_behind_the_points_back(start):
    stress, increments = start
    points = MaterialPoints(python_model(), stress=stress)
    update = points.integrate(increments)
    for array in (points.stress, points.committed_stress, update.stress, update.tangent):
        with pytest.raises(ValueError, match="read-only"):
            array[0, 0] = 1.0


# --- one MaterialPoints of a Python model used from several threads ------------------------

OTHER_THREAD = ("was called on a model that another thread is solving; calls on one model "
                "must not overlap (use one model object per thread).")


class Yielding(models.VonMises):
    """Lets the other threads run in every call of compute_D_e, as any Python code may."""

    def compute_D_e(self, sigma_prime, Delta_epsilon):
        time.sleep(0)
        return super().compute_D_e(sigma_prime, Delta_epsilon)


class Meddled(models.VonMises):
    """Each time its state variables are read, another thread sets the model's stress (and is
    joined): the calls it could not make are kept."""

    refused: list = []

    def get_state_variables(self):
        def meddle():
            try:
                self.set_sigma_prime_tilde(np.zeros(6))
            except RuntimeError as error:
                self.refused.append(str(error))

        thread = threading.Thread(target=meddle)
        thread.start()
        thread.join()
        return super().get_state_variables()


def test_threads_sharing_the_points_of_a_python_model_get_their_own_rows(start):
    """Two threads integrate two load steps on one MaterialPoints, over and over: each call
    gives the rows that the points give when called alone, every point integrated."""
    stress, increments = start[0][:10], start[1][:10]
    steps = [increments, -0.5 * increments]
    alone = [MaterialPoints(Yielding(K=K, G=G, q_y=Q_Y, H=H), stress=stress).integrate(step)
             for step in steps]
    points = MaterialPoints(Yielding(K=K, G=G, q_y=Q_Y, H=H), stress=stress)
    outcomes = []

    def work(j):
        for _ in range(30):
            update = points.integrate(steps[j])
            outcomes.append((j, update.status.copy(), update.stress.copy(),
                             update.tangent.copy()))

    threads = [threading.Thread(target=work, args=(j,)) for j in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(outcomes) == 60
    failed = sum(int(status.sum()) for _, status, _, _ in outcomes)
    wrong = sum(int(np.count_nonzero((status == 0) & ~(sigma == alone[j].stress).all(axis=1)))
                for j, status, sigma, _ in outcomes)
    assert (failed, wrong) == (0, 0)
    for j, _, sigma, D in outcomes:
        assert np.array_equal(sigma, alone[j].stress) and np.array_equal(D, alone[j].tangent)


def test_another_thread_cannot_change_the_model_between_the_points(start):
    stress, increments = start
    points = MaterialPoints(Meddled(K=K, G=G, q_y=Q_Y, H=H), stress=stress)
    Meddled.refused = []  # the points read the state when they are made
    update = points.integrate(increments)
    sigma, state, D = one_by_one(python_model, stress, increments, "consistent")
    assert update.ok
    assert np.array_equal(update.stress, sigma) and np.array_equal(update.tangent, D)
    assert len(Meddled.refused) >= 2 * N
    assert set(Meddled.refused) == {f"set_sigma_prime_tilde {OTHER_THREAD}"}


class IntegratedMeanwhile(models.VonMises):
    """While its model solves, another thread integrates the points (and is joined)."""

    points = None
    outcome = None

    def compute_f(self, sigma_prime, state):
        if IntegratedMeanwhile.outcome is None and IntegratedMeanwhile.points is not None:
            def integrate():
                try:
                    IntegratedMeanwhile.outcome = IntegratedMeanwhile.points.integrate(
                        np.zeros((2, 6)))
                except RuntimeError as error:
                    IntegratedMeanwhile.outcome = error

            thread = threading.Thread(target=integrate)
            thread.start()
            thread.join()
        return super().compute_f(sigma_prime, state)


def test_the_points_are_not_integrated_while_another_thread_solves_their_model():
    """Refused at the call, not as failed points, and the solve ends as an undisturbed one."""
    points = MaterialPoints(IntegratedMeanwhile(K=K, G=G, q_y=Q_Y, H=H), 2)
    model = points.model
    model.set_sigma_prime_tilde(ON_SURFACE)
    model.set_Delta_epsilon_tilde(PLASTIC)
    IntegratedMeanwhile.points, IntegratedMeanwhile.outcome = points, None
    try:
        model.solve()
    finally:
        IntegratedMeanwhile.points = None
    assert isinstance(IntegratedMeanwhile.outcome, RuntimeError), IntegratedMeanwhile.outcome
    assert str(IntegratedMeanwhile.outcome) == f"integrate {OTHER_THREAD}"
    alone = python_model()
    alone.set_sigma_prime_tilde(ON_SURFACE)
    alone.set_Delta_epsilon_tilde(PLASTIC)
    alone.solve()
    assert np.array_equal(model.get_sigma_prime_tilde(), alone.get_sigma_prime_tilde())


class Reentrant(models.VonMises):
    """Integrates its own points from inside its first compute_f."""

    points = None
    outcome = None

    def compute_f(self, sigma_prime, state):
        if Reentrant.outcome is None and Reentrant.points is not None:
            Reentrant.outcome = "returned"
            try:
                Reentrant.points.integrate(np.zeros((2, 6)))
            except RuntimeError as error:
                Reentrant.outcome = error
        return super().compute_f(sigma_prime, state)


def test_a_models_own_method_cannot_integrate_its_points():
    """Refused at once (neither a wait for itself nor a failed point), and the points go on."""
    points = MaterialPoints(Reentrant(K=K, G=G, q_y=Q_Y), 2,
                            stress=[150.0, 100.0, 100.0, 0.0, 0.0, 0.0])
    Reentrant.points, Reentrant.outcome = points, None
    try:
        update = points.integrate(np.tile([1e-3, 0.0, 0.0, 0.0, 0.0, 0.0], (2, 1)))
    finally:
        Reentrant.points = None
    assert isinstance(Reentrant.outcome, RuntimeError)
    assert "integrate was called from one of the model's own methods" in str(Reentrant.outcome)
    assert update.ok


@pytest.mark.parametrize("make", [python_model, compiled_model], ids=["Python", "compiled"])
@pytest.mark.parametrize("duplicate", [copy.deepcopy, lambda p: pickle.loads(pickle.dumps(p))],
                         ids=["deepcopy", "pickle"])
def test_points_copy_and_pickle_with_a_lock_of_their_own(make, duplicate, start):
    stress, increments = start
    points = MaterialPoints(make(), stress=stress)
    twin = duplicate(points)
    assert np.array_equal(twin.integrate(increments).stress,
                          points.integrate(increments).stress)


# --- a tangent that is not finite ---------------------------------------------------------

ON_SURFACE = [200.0, 100.0, 100.0, 0.0, 0.0, 0.0]     # q = q_y
INSIDE = [150.0, 100.0, 100.0, 0.0, 0.0, 0.0]
PLASTIC = [1e-3, -5e-4, -5e-4, 0.0, 0.0, 0.0]       # q grows: yields from the surface
ELASTIC = [1e-5, 0.0, 0.0, 0.0, 0.0, 0.0]           # stays inside


def nan_jacobian(sigma_prime, state, params):
    return np.full((14, 7), np.nan)


def nan_at_rest_D_e(sigma_prime, Delta_epsilon, state, params):
    if np.all(Delta_epsilon == 0.0):
        return np.full((6, 6), np.nan)
    return isotropic_D_e(params[0], params[1])


class NanJacobian(models.VonMises):
    def compute_derivatives_jacobian(self, sigma_prime, state):
        return np.full((14, 7), np.nan)


class NanAtRest(models.VonMises):
    """Its elastic matrix at zero strain, which the elastic and continuum tangents use, is NaN;
    the one of a strain increment, which the stress uses, is finite."""

    def compute_D_e(self, sigma_prime, Delta_epsilon):
        if not np.any(Delta_epsilon):
            return np.full((6, 6), np.nan)
        return super().compute_D_e(sigma_prime, Delta_epsilon)


def faulty(kind, fault):
    if kind == "Python":
        return {"jacobian": NanJacobian, "D_e": NanAtRest}[fault](K=K, G=G, q_y=Q_Y, H=H)
    functions = [ready.von_mises_D_e, ready.von_mises_f, ready.von_mises_derivatives]
    extra = {}
    if fault == "jacobian":
        extra["compute_derivatives_jacobian"] = nan_jacobian
    else:
        functions[0] = nan_at_rest_D_e
    return compiled.model(*functions, [K, G, Q_Y, H], [Q_Y], name="faulty", **extra)


@pytest.mark.parametrize("kind", ["Python", "compiled"])
@pytest.mark.parametrize("fault, tangent, components, stress, increment, column, functions", [
    ("jacobian", "consistent", None, ON_SURFACE, PLASTIC, "11",
     "compute_D_e, compute_derivatives or compute_derivatives_jacobian"),
    ("jacobian", "consistent", (1, 3), ON_SURFACE, PLASTIC, "22",
     "compute_D_e, compute_derivatives or compute_derivatives_jacobian"),
    ("D_e", "elastic", None, INSIDE, ELASTIC, "11", "compute_D_e"),
    ("D_e", "continuum", None, INSIDE, ELASTIC, "11", "compute_D_e or compute_derivatives"),
])
def test_a_tangent_that_is_not_finite_fails_its_point(kind, fault, tangent, components, stress,
                                                      increment, column, functions):
    points = MaterialPoints(faulty(kind, fault), 2, stress=stress)
    update = points.integrate(np.tile(increment, (2, 1)), tangent, components=components)
    assert update.status.tolist() == [1, 1] and update.load_factor < 1.0
    assert all(message.startswith(
        f"ValueError: The {tangent} tangent is not finite: its column of strain {column} holds "
        f"nan nan nan nan nan nan (the model's {functions} gives values that are not finite at "
        "this point).") for message in update.messages), update.messages[0]
    assert np.array_equal(update.stress, points.committed_stress)
    assert np.isnan(update.tangent).all()


@pytest.mark.parametrize("make", [python_model, compiled_model], ids=["Python", "compiled"])
def test_the_columns_not_asked_for_are_nan_on_a_point_that_was_integrated(make):
    points = MaterialPoints(make(), 2, stress=ON_SURFACE)
    update = points.integrate(np.tile(PLASTIC, (2, 1)), components=[0, 1, 3])
    assert update.ok and update.load_factor == 1.0
    assert np.isfinite(update.tangent[:, :, [0, 1, 3]]).all()
    assert np.isnan(update.tangent[:, :, [2, 4, 5]]).all()
