"""How the engine calls a Python model's methods: each method looked up once per solve, the
arrays it hands over never shared with the engine or with a method that kept an earlier one,
and results of any array layout read as their values."""

import numpy as np
import pytest

from conftest import VonMisesModel

START = np.array([110.0, 100.0, 100.0, 0.0, 0.0, 0.0])  # q = 10 = k: on the surface
INCREMENT = np.array([0.001, -0.0005, -0.0005, 0.0, 0.0, 0.0])
ENGINE_METHODS = ("get_state_variables", "set_state_variables", "compute_D_e", "compute_f",
                  "compute_derivatives", "compute_elastic_state_variable_increment")


def solved(model):
    model.set_sigma_prime_tilde(START)
    model.set_Delta_epsilon_tilde(INCREMENT)
    model.solve()
    return model.sigma_prime_tilde, model.k


class Looked(VonMisesModel):
    """Counts the engine's lookups of its methods and its calls of them."""

    def __init__(self):
        super().__init__(k=10.0, H=100.0)
        self.lookups, self.calls = [], []

    def __getattribute__(self, name):
        if name in ENGINE_METHODS:
            object.__getattribute__(self, "lookups").append(name)
        return object.__getattribute__(self, name)

    def compute_f(self, sigma_prime, state):
        self.calls.append("compute_f")
        return super().compute_f(sigma_prime, state)


def test_each_method_is_looked_up_once_per_solve():
    model = Looked()
    solved(model)
    assert model.calls.count("compute_f") > 2
    assert sorted(model.lookups) == sorted(set(model.lookups))
    model.lookups.clear()
    model.set_Delta_epsilon_tilde(INCREMENT)
    model.solve()  # the next solve looks them up again
    assert model.lookups.count("compute_f") == 1


class Keeping(VonMisesModel):
    """Keeps every array handed to compute_f with a copy of its values, and then scribbles
    over it (or reshapes it) as a careless method might."""

    def __init__(self, spoil):
        super().__init__(k=10.0, H=100.0)
        self.kept, self.spoil = [], spoil

    def compute_f(self, sigma_prime, state):
        f = super().compute_f(sigma_prime, state)
        if self.spoil == "keep":
            self.kept.append((sigma_prime, sigma_prime.copy(), state, state.copy()))
        elif self.spoil == "write":
            sigma_prime[:] = 1e9
            state[:] = -1.0
        elif self.spoil == "reshape":
            sigma_prime.shape = (3, 3, 1)
            state.shape = (1, 1)
        return f


@pytest.mark.parametrize("spoil", ["keep", "write", "reshape"])
def test_a_method_that_keeps_or_changes_its_arrays_changes_nothing_else(spoil):
    model = Keeping(spoil)
    assert all(np.array_equal(a, b) for a, b in zip(solved(model), solved(VonMisesModel(
        k=10.0, H=100.0))))
    for sigma_prime, at_call, state, state_at_call in model.kept:
        assert np.array_equal(sigma_prime, at_call) and np.array_equal(state, state_at_call)
    if spoil == "keep":
        assert len({id(kept[0]) for kept in model.kept}) == len(model.kept) > 2


def fortran(a):
    return np.asfortranarray(a)


def strided(a):
    big = np.zeros((2 * a.shape[0], 2 * a.shape[-1]) if a.ndim == 2 else 2 * a.shape[0])
    view = big[::2, ::2] if a.ndim == 2 else big[::2]
    view[...] = a
    return view


@pytest.mark.parametrize("form", [fortran, strided, lambda a: a.tolist(),
                                  lambda a: a.astype(">f8")])
def test_results_in_any_layout_are_read_as_their_values(form):
    class Laid(VonMisesModel):
        def compute_D_e(self, sigma_prime, Delta_epsilon):
            return form(np.asarray(super().compute_D_e(sigma_prime, Delta_epsilon)))

        def get_state_variables(self):
            return form(super().get_state_variables())

    expected = solved(VonMisesModel(k=10.0, H=100.0))
    got = solved(Laid(k=10.0, H=100.0))
    assert np.array_equal(got[0], expected[0]) and got[1] == expected[1]


@pytest.mark.parametrize("value", [np.float64(-1.5), -1.5, -2, np.float32(-1.5)])
def test_yield_function_values_of_any_number_type(value):
    class Constant(VonMisesModel):
        def compute_f(self, sigma_prime, state):
            return value

    model = Constant(k=10.0, H=100.0)
    solved(model)  # f < 0 throughout: elastic
    D = np.asarray(model.compute_D_e(np.eye(3), np.zeros((3, 3))))
    assert np.allclose(model.sigma_prime_tilde, START + D @ INCREMENT, rtol=1e-15)
