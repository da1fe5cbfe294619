"""The stress state of a Model, its measures, and how the binding converts values."""

import math
import subprocess
import sys

import numpy as np
import pytest

from soilstep import abstract


@pytest.fixture
def model():
    return abstract.Model()


def test_new_model_is_zero(model):
    assert np.array_equal(model.sigma_prime_tilde, np.zeros(6))
    assert (model.p_prime, model.q, model.I_1, model.J_2) == (0.0, 0.0, 0.0, 0.0)
    assert model.get_model_name() == ""
    assert model.get_model_type() == "None"


@pytest.mark.parametrize(
    "stress, expected",
    [
        ([10, 10, 10, 0, 0, 0], dict(p_prime=10, q=0, I_1=30, I_2=300, I_3=1000, J_2=0, J_3=0)),
        ([0, 0, 0, 1, 0, 0], dict(p_prime=0, q=math.sqrt(3), I_1=0, I_2=-1, I_3=0, J_2=1, J_3=0)),
        ([1, 3, 3, 0, 0, 0], dict(p_prime=7 / 3, q=2, J_2=4 / 3, I_1=7, I_2=15, I_3=9)),
        ([3, 1, 1, 0, 0, 0], dict(p_prime=5 / 3, q=2, J_2=4 / 3, I_1=5, I_2=7, I_3=3)),
        # s = diag(1, 0, -1): J_3 = det s = 0; sigma = diag(3, 2, 1): I_3 = 6.
        ([3, 2, 1, 0, 0, 0], dict(p_prime=2, q=math.sqrt(3), J_2=1, J_3=0, I_3=6, I_2=11)),
        # s = diag(2, -1, -1): J_3 = 2.
        ([4, 1, 1, 0, 0, 0], dict(p_prime=2, q=3, J_2=3, J_3=2, I_1=6, I_2=9, I_3=4)),
    ],
)
def test_measures_of_a_stress(model, stress, expected):
    model.set_sigma_prime_tilde(stress)
    for name, value in expected.items():
        assert getattr(model, name) == pytest.approx(value, abs=1e-12), name
    assert model.J_1 == pytest.approx(0.0, abs=1e-12)
    assert model.get_p_prime() == model.p_prime and model.get_q() == model.q
    assert np.array_equal(model.get_sigma_prime_tilde(), np.asarray(stress, float))


def test_general_stress_matches_numpy_invariants(model):
    stress = np.array([120.0, 80.0, 60.0, 15.0, -7.0, 4.0])
    model.set_sigma_prime_tilde(stress)
    S = np.array([[120, 15, -7], [15, 80, 4], [-7, 4, 60]], float)
    s = S - np.trace(S) / 3 * np.eye(3)
    assert model.I_1 == pytest.approx(np.trace(S))
    assert model.I_2 == pytest.approx(0.5 * (np.trace(S) ** 2 - np.sum(S * S)))
    assert model.I_3 == pytest.approx(np.linalg.det(S))
    assert model.J_2 == pytest.approx(0.5 * np.sum(s * s))
    assert model.J_3 == pytest.approx(np.linalg.det(s))
    assert model.q == pytest.approx(math.sqrt(3 * model.J_2))


def test_compute_formulas(model):
    S = np.array([[1.0, 4, 5], [4, 2, 6], [5, 6, 3]])
    assert model.compute_p_prime(S) == pytest.approx(2.0)
    s = model.compute_s(S, 2.0)
    assert np.allclose(s, S - 2 * np.eye(3))
    assert np.array_equal(model.compute_s(S, 0.0), S)
    # q reads only the upper triangle for the shear entries.
    lower_garbage = S.copy()
    lower_garbage[1, 0] = lower_garbage[2, 0] = lower_garbage[2, 1] = 99.0
    assert model.compute_q(lower_garbage) == model.compute_q(S)


def test_dq_dsigma_prime(model):
    sigma = np.array([[0.0, 1, 0], [1, 0, 0], [0, 0, 0]])
    grad = model.compute_dq_dsigma_prime(sigma, model.compute_s(sigma, 0.0), math.sqrt(3))
    expected = np.zeros((3, 3))
    expected[0, 1] = expected[1, 0] = math.sqrt(3)
    assert np.allclose(grad, expected)
    # q = 0 gives zeros whatever the other arguments hold.
    assert np.array_equal(model.compute_dq_dsigma_prime(np.ones((3, 3)), np.ones((3, 3)), 0.0),
                          np.zeros((3, 3)))


def test_dq_dsigma_prime_is_the_gradient_in_vector_form(model):
    """Doubled off-diagonal entries: the vector form is dq/d(sigma_tilde), checked by finite
    differences over the six vector components."""
    v = np.array([120.0, 80.0, 60.0, 15.0, -7.0, 4.0])

    def tensor(x):
        return np.array([[x[0], x[3], x[4]], [x[3], x[1], x[5]], [x[4], x[5], x[2]]])

    S = tensor(v)
    q = model.compute_q(S)
    g = model.compute_dq_dsigma_prime(S, model.compute_s(S, model.compute_p_prime(S)), q)
    g_vec = np.array([g[0, 0], g[1, 1], g[2, 2], g[0, 1], g[0, 2], g[1, 2]])
    h = 1e-6
    fd = [(model.compute_q(tensor(v + h * e)) - model.compute_q(tensor(v - h * e))) / (2 * h)
          for e in np.eye(6)]
    assert np.allclose(g_vec, fd, rtol=1e-7)


def test_vector_and_tensor_conventions():
    """Elastic solve of a shear strain shows to_tensor/to_voigt: (1..6) maps to rows
    (1,4,5), (4,2,6), (5,6,3) and back."""
    model = abstract.Model()
    model.set_sigma_prime_tilde([1, 2, 3, 4, 5, 6])
    S = np.array([[1, 4, 5], [4, 2, 6], [5, 6, 3]], float)
    assert model.compute_q(S) == pytest.approx(model.q)
    assert model.I_3 == pytest.approx(np.linalg.det(S))


@pytest.mark.parametrize("value", [[1, 2, 3, 4, 5, 6], np.arange(6.0), np.arange(6.0).reshape(6, 1)])
def test_accepted_stress_shapes(model, value):
    model.set_sigma_prime_tilde(value)
    assert np.array_equal(model.sigma_prime_tilde, np.arange(1, 7) if isinstance(value, list)
                          else np.arange(6.0))
    assert model.sigma_prime_tilde.shape == (6,)


@pytest.mark.parametrize("value", [np.arange(6.0).reshape(1, 6), [1, 2, 3, 4, 5], None, "abcdef"])
def test_refused_stress_shapes(model, value):
    with pytest.raises(TypeError):
        model.set_sigma_prime_tilde(value)


def test_compute_p_prime_needs_a_matrix(model):
    with pytest.raises(TypeError):
        model.compute_p_prime(np.arange(9.0))


def test_arrays_are_copies(model):
    value = np.array([1.0, 2, 3, 4, 5, 6])
    model.set_sigma_prime_tilde(value)
    value[0] = 99.0
    out = model.sigma_prime_tilde
    out[0] = 5.0
    assert model.get_sigma_prime_tilde()[0] == 1.0


@pytest.mark.parametrize("name", ["p_prime", "q", "sigma_prime_tilde", "I_1", "I_2", "I_3",
                                  "J_1", "J_2", "J_3"])
def test_properties_are_read_only(model, name):
    with pytest.raises(AttributeError):
        setattr(model, name, 1.0)


def test_no_instance_dictionary(model):
    with pytest.raises(AttributeError):
        model.anything = 1

    class Derived(abstract.Model):
        pass

    derived = Derived()
    derived.anything = 1
    assert derived.anything == 1


def test_arguments_are_positional_only(model):
    with pytest.raises(TypeError):
        model.set_model_name(name="x")
    model.set_model_name("Cam clay")
    model.set_model_type("Elastoplastic")
    assert (model.get_model_name(), model.get_model_type()) == ("Cam clay", "Elastoplastic")


def test_int_arguments_refuse_floats(model):
    with pytest.raises(TypeError):
        model.check_inputs("x", 2.0, 0, 2, 0)


def test_signatures():
    assert "(self: soilstep.abstract.Model, arg0: str, arg1: int, arg2: int, arg3: int, " \
           "arg4: int) -> bool" in abstract.Model.check_inputs.__doc__
    assert ("arg0: numpy.ndarray[numpy.float64[3, 3]], arg1: numpy.ndarray[numpy.float64[3, 3]], "
            "arg2: float) -> numpy.ndarray[numpy.float64[3, 3]]"
            in abstract.Model.compute_dq_dsigma_prime.__doc__)
    assert "arg0: numpy.ndarray[numpy.float64[6, 1]]) -> None" in \
        abstract.Model.set_sigma_prime_tilde.__doc__


def test_module_surface():
    assert abstract.__doc__ == "Abstract base classes."
    public = {name for name in dir(abstract) if not name.startswith("_")}
    assert public == {"Model", "Elastic", "Elastoplastic"}
    assert abstract.Elastoplastic.__mro__[1:3] == (abstract.Elastic, abstract.Model)


def test_model_solve_does_nothing(model):
    model.set_sigma_prime_tilde([1, 2, 3, 0, 0, 0])
    model.set_Delta_epsilon_tilde([1, 1, 1, 1, 1, 1])
    assert model.solve() is None
    assert np.array_equal(model.sigma_prime_tilde, [1, 2, 3, 0, 0, 0])


@pytest.mark.parametrize("name, args", [("get_state_variables", ()),
                                        ("set_state_variables", ([1.0],))])
def test_model_state_operations_are_pure(testing, name, args):
    with pytest.raises(RuntimeError) as info:
        getattr(testing, name)(abstract.Model(), *args)
    assert str(info.value) == f'Tried to call pure virtual function "Model::{name}"'

    class WithState(abstract.Model):
        def get_state_variables(self):
            return [1.0, 2.0]

        def set_state_variables(self, state):
            self.seen = state

    model = WithState()
    result = getattr(testing, name)(model, *args)
    if args:
        assert np.array_equal(model.seen, [1.0])
    else:
        assert np.array_equal(result, [1.0, 2.0])


def test_derived_init_must_call_base():
    class Forgetful(abstract.Model):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"abstract.Model.__init__\(\) must be called"):
        Forgetful()


def test_abstract_alone_imports_without_utilities():
    """abstract does not import utilities; Model and Elastic work without it."""
    # Load the extension file directly, so that the package __init__ (which imports
    # utilities) does not run.
    result = subprocess.run(
        [sys.executable, "-c",
         "import sys, importlib.util, importlib.machinery\n"
         "found = importlib.util.find_spec('soilstep')\n"
         "import pathlib\n"
         "base = [pathlib.Path(p) for p in found.submodule_search_locations]\n"
         "so = next(f for b in base for f in b.glob('abstract*.so'))\n"
         "loader = importlib.machinery.ExtensionFileLoader('abstract', str(so))\n"
         "mod = importlib.util.module_from_spec(importlib.util.spec_from_loader('abstract', loader))\n"
         "loader.exec_module(mod)\n"
         "assert 'soilstep.utilities' not in sys.modules and 'utilities' not in sys.modules\n"
         "m = mod.Model(); m.set_sigma_prime_tilde([1,1,1,0,0,0]); print(m.p_prime)\n"
         "e = mod.Elastoplastic()\n"
         "try:\n"
         "    e.settings\n"
         "except TypeError as x:\n"
         "    print('TypeError', 'Unregistered type' in str(x.__cause__))\n"],
        capture_output=True, text=True, check=True)
    assert result.stdout.split() == ["1.0", "TypeError", "True"]


def test_version_mismatch_message_is_compiled_in():
    """The module refuses interpreters of another minor version with this message."""
    import soilstep.abstract as mod

    with open(mod.__file__, "rb") as f:
        data = f.read()
    assert b"Python version mismatch: module was compiled for Python %s, but the interpreter " \
           b"version is incompatible: %s." in data
