"""Elastic models written in Python: formulas, parameter checks and the elastic solve."""

import math

import numpy as np
import pytest

from conftest import LinearElasticModel, log_records
from soilstep import abstract

CAST_FAILURE = ("Unable to cast Python instance to C++ type (#define "
                "PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)")


@pytest.fixture
def elastic():
    e = abstract.Elastic()
    yield e
    e.initialise_log("none")


@pytest.mark.parametrize(
    "p, de_vol, kappa, tol, expected",
    [
        (100.0, 0.0, 0.01, 1e-10, 10000.0),
        (100.0, 0.01, 0.01, 1e-10, 100 * (math.e - 1) / 0.01),
        (100.0, -0.01, 0.01, 1e-10, 100 * (1 - math.exp(-1)) / 0.01),
        (100.0, 1e-12, 0.01, 1e-10, 10000.0),  # not above the tolerance: tangent
        (100.0, -1e-10, 0.01, 1e-10, 10000.0),  # |de| equal to the tolerance: tangent
    ],
)
def test_K_Butterfield(elastic, p, de_vol, kappa, tol, expected):
    assert elastic.compute_K_Butterfield(p, de_vol, kappa, tol) == pytest.approx(expected, rel=1e-12)


def test_K_Butterfield_secant_reproduces_the_log_law(elastic):
    """p' exp(de/kappa) is the stress reached along ln v = const - kappa ln p'."""
    p, de, kappa = 150.0, 0.003, 0.02
    K = elastic.compute_K_Butterfield(p, de, kappa, 1e-14)
    assert p + K * de == pytest.approx(p * math.exp(de / kappa), rel=1e-13)


def test_K_Butterfield_checks_nothing(elastic):
    assert math.isinf(elastic.compute_K_Butterfield(100.0, 0.0, 0.0, 1e-10))


@pytest.mark.parametrize("nu, G", [(0.0, 1500.0), (0.25, 600.0), (0.5, 0.0)])
def test_G_given_K_nu(elastic, nu, G):
    assert elastic.compute_G_given_K_nu(1000.0, nu) == pytest.approx(G, abs=1e-12)


def test_isotropic_matrix(elastic):
    D = elastic.compute_isotropic_linear_elastic_matrix(1000.0, 600.0)
    expected = np.zeros((6, 6))
    expected[:3, :3] = 600.0
    expected[np.diag_indices(6)] = [1800, 1800, 1800, 600, 600, 600]
    assert np.allclose(D, expected, rtol=1e-15)
    assert D.shape == (6, 6)


@pytest.mark.parametrize(
    "K, G, messages",
    [
        (0.0, 600.0, ["Bulk modulus less than or equal to zero."]),
        (600.0, 0.0, ["Shear modulus less than or equal to zero."]),
        (-1.0, -1.0, ["Bulk modulus less than or equal to zero.",
                      "Shear modulus less than or equal to zero."]),
        (float("nan"), 600.0, ["Bulk modulus is nan."]),
        (600.0, float("nan"), ["Shear modulus is nan."]),
        (float("nan"), -1.0, ["Bulk modulus is nan.", "Shear modulus less than or equal to zero."]),
    ],
)
def test_invalid_elastic_parameters(elastic, capfd, K, G, messages):
    elastic.initialise_log("fatal")
    with pytest.raises(ValueError, match=r"^Invalid elastic parameters\.$"):
        elastic.compute_isotropic_linear_elastic_matrix(K, G)
    assert log_records(capfd.readouterr().out) == [
        ("FATAL", "Elastic::check_elastic_parameters", m) for m in messages]


def test_Delta_epsilon_vol_is_the_trace(elastic):
    tensor = np.array([[0.001, 0.5, 0.5], [0.5, 0.002, 0.5], [0.5, 0.5, 0.003]])
    assert elastic.compute_Delta_epsilon_vol(tensor) == pytest.approx(0.006)


def test_verbose_records(elastic, capfd):
    elastic.initialise_log("verbose")
    elastic.compute_K_Butterfield(100.0, 0.0, 0.01, 1e-10)
    elastic.compute_G_given_K_nu(1000.0, 0.25)
    assert log_records(capfd.readouterr().out) == [
        ("VERB", "Elastic::compute_K_Butterfield", "Bulk modulus, K = 10000"),
        ("VERB", "Elastic::compute_G_given_K_nu", "Shear modulus, G = 600")]


def test_elastic_solve():
    model = LinearElasticModel(1000.0, 600.0)
    model.set_Delta_epsilon_tilde([0.001, 0, 0, 0, 0, 0.002])
    model.solve()
    assert np.allclose(model.sigma_prime_tilde, [1.8, 0.6, 0.6, 0, 0, 1.2], rtol=1e-14)
    assert model.p_prime == pytest.approx(1.0)
    assert model.q == pytest.approx(2.4)
    # No guard: a second solve adds the increment again; the invariants stay as last set.
    model.solve()
    assert np.allclose(model.sigma_prime_tilde, [3.6, 1.2, 1.2, 0, 0, 2.4])
    assert model.I_1 == 0.0


def test_elastic_solve_uses_the_start_stress():
    class Seen(LinearElasticModel):
        def compute_D_e(self, sigma_prime, Delta_epsilon):
            self.seen = (sigma_prime.copy(), Delta_epsilon.copy())
            return super().compute_D_e(sigma_prime, Delta_epsilon)

    model = Seen()
    model.set_sigma_prime_tilde([1, 2, 3, 4, 5, 6])
    model.set_Delta_epsilon_tilde([0.1, 0.2, 0.3, 0.4, 0.5, 0.6])
    model.solve()
    assert np.array_equal(model.seen[0], [[1, 4, 5], [4, 2, 6], [5, 6, 3]])
    assert np.allclose(model.seen[1], [[0.1, 0.4, 0.5], [0.4, 0.2, 0.6], [0.5, 0.6, 0.3]])


def test_compute_D_e_exception_changes_nothing():
    class Broken(LinearElasticModel):
        def compute_D_e(self, sigma_prime, Delta_epsilon):
            raise ZeroDivisionError("model failed")

    model = Broken()
    model.set_sigma_prime_tilde([1, 1, 1, 0, 0, 0])
    model.set_Delta_epsilon_tilde([0.1, 0, 0, 0, 0, 0])
    with pytest.raises(ZeroDivisionError, match="model failed"):
        model.solve()
    assert np.array_equal(model.sigma_prime_tilde, [1, 1, 1, 0, 0, 0])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e: e.solve(), 'Tried to call pure virtual function "Elastic::compute_D_e"'),
        (lambda e: e.get_state_variables(),
         'Tried to call pure virtual function "Elastic::get_state_variables"'),
        (lambda e: e.set_state_variables([1.0]),
         'Tried to call pure virtual function "Elastic::set_state_variables"'),
    ],
)
def test_pure_operations_of_the_bound_class(call, message):
    with pytest.raises(RuntimeError) as info:
        call(abstract.Elastic())
    assert str(info.value) == message


@pytest.mark.parametrize(
    "result",
    [np.zeros((3, 3)), "matrix", None, np.zeros(36)],
)
def test_wrong_elastic_matrix_raises_cast_error(result):
    class Wrong(LinearElasticModel):
        def compute_D_e(self, sigma_prime, Delta_epsilon):
            return result

    model = Wrong()
    model.set_Delta_epsilon_tilde([0.1, 0, 0, 0, 0, 0])
    with pytest.raises(RuntimeError) as info:
        model.solve()
    assert str(info.value) == CAST_FAILURE


def test_list_elastic_matrix_is_accepted():
    class Listy(LinearElasticModel):
        def compute_D_e(self, sigma_prime, Delta_epsilon):
            return (np.eye(6) * 2.0).tolist()

    model = Listy()
    model.set_Delta_epsilon_tilde([1, 2, 3, 4, 5, 6])
    model.solve()
    assert np.array_equal(model.sigma_prime_tilde, [2, 4, 6, 8, 10, 12])


def test_state_variables_through_the_base_class():
    class WithState(LinearElasticModel):
        def get_state_variables(self):
            return [[1.0], [2.0]]  # m by 1 is accepted

    assert np.array_equal(abstract.Elastic.get_state_variables(WithState()), [1.0, 2.0])


def test_base_method_calling_itself_does_not_recurse():
    class Delegating(LinearElasticModel):
        def get_state_variables(self):
            return abstract.Elastic.get_state_variables(self)

    with pytest.raises(RuntimeError, match='"Elastic::get_state_variables"'):
        Delegating().get_state_variables()


def test_elastic_binding_signatures():
    doc = abstract.Elastic.compute_K_Butterfield.__doc__
    assert "arg0: float, arg1: float, arg2: float, arg3: float) -> float" in doc
    assert "-> numpy.ndarray[numpy.float64[6, 6]]" in \
        abstract.Elastic.compute_isotropic_linear_elastic_matrix.__doc__
    assert "-> numpy.ndarray[numpy.float64[m, 1]]" in abstract.Elastic.get_state_variables.__doc__
