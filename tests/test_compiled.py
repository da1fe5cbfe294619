"""Compiled models: twins of the ready models, user functions, errors, pickling, many points."""

import math
import pickle
import re
from copy import deepcopy
from fractions import Fraction

import numpy as np
import pytest

import soilstep
from soilstep import abstract, compiled, element_tests, models, stress, utilities
from soilstep.compiled import helpers
from soilstep.compiled.helpers import dq_dsigma_prime, isotropic_D_e, p_prime, q, s
from conftest import log_records

TRIAXIAL = np.array([1.0, -0.5, -0.5, 0.0, 0.0, 0.0])   # isochoric
DRAINED = np.array([1.0, -0.3, -0.3, 0.0, 0.0, 0.0])    # compressive volume change
SHEAR = np.array([0.5, -0.25, -0.25, 1.0, 0.0, 0.0])    # turns the stress deviator


def hydrostatic(p):
    return np.array([p, p, p, 0.0, 0.0, 0.0])


# Paths as (start stress, [(increment, repetitions), ...]), sized per model so that each
# names what it does: stay elastic, cross the surface, unload and reload beyond it.
def paths(p0, yield_strain):
    e = yield_strain
    return {
        "elastic": (hydrostatic(p0), [(0.5 * e * TRIAXIAL, 1)]),
        "crossing": (hydrostatic(p0), [(3.0 * e * TRIAXIAL, 1)]),
        "undrained": (hydrostatic(p0), [(0.4 * e * TRIAXIAL, 10)]),
        "drained": (hydrostatic(p0), [(0.4 * e * DRAINED, 10)]),
        "unload-reload": (hydrostatic(p0), [(0.4 * e * TRIAXIAL, 6), (-5.0 * e * TRIAXIAL, 1)]),
        "turning": (hydrostatic(p0), [(0.4 * e * TRIAXIAL, 4), (0.3 * e * SHEAR, 5)]),
    }


TWINS = {
    "VonMises": (lambda m: m.VonMises(5000.0, 3000.0, 100.0, 500.0), 100.0, 100.0 / 9000.0),
    "DruckerPrager": (lambda m: m.DruckerPrager(5000.0, 3000.0, 0.9, 10.0, 0.3), 100.0,
                      100.0 / 9000.0),
    "ModifiedCamClay": (lambda m: m.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0), 150.0, 0.02),
    "ModifiedCamClay-G": (lambda m: m.ModifiedCamClay(1.2, 0.2, 0.04, G=2000.0, p_c=200.0),
                          150.0, 0.02),
}


def info_records(text):
    return [(f, m) for label, f, m in log_records(text) if label == "INFO"]


def without_residuals(records):
    """The records with the yield function's residual after a Pegasus search left out: a
    compiled model forms its plastic increments without the elastoplastic matrix, so its
    stresses may differ from the Python model's in the last bits, and a residual of 1e-11 shows
    that in its fourth digit."""
    return [(f, re.sub(r"\|f\| = [-+.\de]+ <", "|f| = ... <", m)) for f, m in records]


def run_path(model, start, increments, scheme, STOL, read):
    model.set_sigma_prime_tilde(start)
    settings = model.settings
    settings.STOL = STOL
    model.settings = settings
    set_scheme(model, scheme)
    model.initialise_log("info")
    read()
    stresses, states = [], []
    for increment, repetitions in increments:
        for _ in range(repetitions):
            model.set_Delta_epsilon_tilde(increment)
            model.solve()
            stresses.append(model.get_sigma_prime_tilde())
            states.append(model.get_state_variables())
    model.initialise_log("none")
    return np.array(stresses), np.array(states), info_records(read())


def set_scheme(model, scheme):
    soilstep.set_scheme(model, scheme)


def relative_difference(a, b):
    scale = max(np.max(np.abs(b)), 1e-300) if b.size else 1.0
    return np.max(np.abs(a - b)) / scale if b.size else 0.0


@pytest.mark.parametrize("scheme, STOL", [("ModifiedEuler", 1e-4), ("RKDP", 1e-8)])
@pytest.mark.parametrize("path", list(paths(1.0, 1.0)))
@pytest.mark.parametrize("name", list(TWINS))
def test_compiled_twin_agrees_with_the_python_model(name, path, scheme, STOL, capfd):
    """Same stresses and states to 1e-12 and the same engine records (alpha, Pegasus
    iterations, substep and drift-correction counts) as the Python model, each below its
    tolerance."""
    factory, p0, yield_strain = TWINS[name]
    start, increments = paths(p0, yield_strain)[path]
    read = lambda: capfd.readouterr().out  # noqa: E731
    python = run_path(factory(models), start, increments, scheme, STOL, read)
    native = run_path(factory(compiled), start, increments, scheme, STOL, read)
    assert relative_difference(native[0], python[0]) <= 1e-12
    assert relative_difference(native[1], python[1]) <= 1e-12
    assert without_residuals(native[2]) == without_residuals(python[2])
    substeps = [m for f, m in python[2] if " via " in m]
    if path != "elastic":
        assert substeps, "the path should reach the plastic part of the engine"


# --- Modified Cam Clay against the constant-volume closed form -------------------------------

def test_compiled_mcc_undrained_path_matches_the_closed_form():
    """p′c = p′c0·(p′0/p′)^(κ/(λ−κ)) and q = M·√(p′(p′c − p′)) on the plastic part of an
    undrained triaxial path, from a normally and a lightly overconsolidated state."""
    M, lam, kap = 1.2, 0.2, 0.04
    for p0, p_c0 in ((200.0, 200.0), (150.0, 200.0)):
        model = compiled.ModifiedCamClay(M, lam, kap, 0.3, p_c0)
        settings = model.settings
        settings.STOL = 1e-6
        model.settings = settings
        model.set_sigma_prime_tilde(hydrostatic(p0))
        worst, yielded = 0.0, False
        for _ in range(20):
            model.set_Delta_epsilon_tilde(0.01 * TRIAXIAL)
            model.solve()
            p, q_value, p_c = model.p_prime, model.q, model.p_c
            yielded = yielded or p_c != p_c0
            if yielded:
                p_c_exact = p_c0 * (p0 / p) ** (kap / (lam - kap))
                q_exact = M * math.sqrt(p * (p_c_exact - p))
                worst = max(worst, abs(p_c / p_c_exact - 1), abs(q_value / q_exact - 1))
        assert yielded and worst < 1e-5


# --- a model written by the user -----------------------------------------------------------
# Von Mises with linear hardening, params (K, G, H), state (k,); and a Python model that calls
# the very same functions, so that every failure can be compared with the Python engine path.

def user_D_e(sigma_prime, Delta_epsilon, state, params):
    return isotropic_D_e(params[0], params[1])


def user_f(sigma_prime, state, params):
    return q(sigma_prime) - state[0]


def user_derivatives(sigma_prime, state, params):
    a = dq_dsigma_prime(sigma_prime, s(sigma_prime, p_prime(sigma_prime)), q(sigma_prime))
    return a, a, np.array([params[2]]), np.array([-params[2]])


class Interpreted(abstract.Elastoplastic):
    """The Python engine path for the same functions."""

    def __init__(self, functions, params, state):
        super().__init__()
        self.functions, self.params, self.state = functions, np.array(params), np.array(state)

    def get_state_variables(self):
        return self.state.copy()

    def set_state_variables(self, state):
        if len(state) != len(self.state):
            raise ValueError(f"Interpreted: {len(state)} state variables given, "
                             f"{len(self.state)} expected.")
        self.state = np.array(state)

    def compute_D_e(self, sigma_prime, Delta_epsilon):
        return self.functions["D_e"](sigma_prime, Delta_epsilon, self.state, self.params)

    def compute_f(self, sigma_prime, state):
        return self.functions["f"](sigma_prime, state, self.params)

    def compute_elastic_state_variable_increment(self, sigma_prime, state, Delta_epsilon_tilde):
        increment = self.functions.get("elastic_increment")
        if increment is None:
            return np.zeros(len(state))
        return increment(sigma_prime, state, Delta_epsilon_tilde, self.params)

    def compute_derivatives(self, sigma_prime, state):
        df, dg, H_s, B_s = self.functions["derivatives"](sigma_prime, state, self.params)
        d = utilities.Derivatives()
        d.df_dsigma_prime, d.dg_dsigma_prime, d.H_s, d.B_s = df, dg, H_s, B_s
        return d


USER = {"D_e": user_D_e, "f": user_f, "derivatives": user_derivatives}
USER_PARAMS, USER_STATE = [5000.0, 3000.0, 500.0], [100.0]


def user_model(**replaced):
    functions = dict(USER, **replaced)
    model = compiled.model(
        functions["D_e"], functions["f"], functions["derivatives"], USER_PARAMS, USER_STATE,
        compute_elastic_state_variable_increment=functions.get("elastic_increment"),
        name="User model", state_names=["k"])
    return model, Interpreted(functions, USER_PARAMS, USER_STATE)


def on_the_surface(model):
    model.set_sigma_prime_tilde([166.66666666666666, 100.0, 100.0, 0, 0, 0])  # q = 66.7 < k
    model.set_Delta_epsilon_tilde(0.03 * TRIAXIAL)
    return model


def test_user_model_runs_as_the_python_engine_path():
    native, python = user_model()
    for model in (native, python):
        on_the_surface(model).solve()
    assert relative_difference(native.sigma_prime_tilde, python.sigma_prime_tilde) <= 1e-12
    assert native.get_state_variables()[0] == pytest.approx(python.state[0], rel=1e-12)
    assert isinstance(native, abstract.Elastoplastic)
    assert native.get_model_name() == "User model" and native.state_names == ("k",)


def test_functions_are_compiled_once_per_process():
    first, _ = user_model()
    second, _ = user_model()
    assert first.operations is second.operations


def unsupported_f(sigma_prime, state, params):
    return float(Fraction(1, 3))  # numba knows nothing of Python's fractions


def array_f(sigma_prime, state, params):
    return sigma_prime


def three_derivatives(sigma_prime, state, params):
    a = np.eye(3)
    return a, a, np.zeros(1)


def doubled(x):
    return 2.0 * x


def plain_helper_f(sigma_prime, state, params):
    return doubled(q(sigma_prime)) - state[0]  # a helper without numba.njit


def python_formula_f(sigma_prime, state, params):
    return stress.p_prime(sigma_prime) - state[0]  # the Python formula, not the compiled one


@pytest.mark.parametrize("replaced, names", [
    ({"f": unsupported_f}, ("compute_f", "unsupported_f")),
    ({"f": plain_helper_f}, ("compute_f", "plain_helper_f", "doubled is an ordinary Python "
                             "function, which compiled code cannot call: decorate it with "
                             "@numba.njit, or use the formulas of soilstep.compiled.helpers")),
    ({"f": python_formula_f}, ("python_formula_f", "soilstep.stress.p_prime is a Python "
                               "formula, which compiled code cannot call: use "
                               "soilstep.compiled.helpers.p_prime")),
    ({"f": array_f}, ("compute_f", "array_f", "a float")),
    ({"derivatives": three_derivatives}, ("compute_derivatives", "three_derivatives",
                                          "a tuple (df_dsigma_prime, dg_dsigma_prime, H_s")),
])
def test_a_function_numba_cannot_compile_is_named_with_the_reason(replaced, names):
    with pytest.raises(compiled.CompilationError) as info:
        user_model(**replaced)
    message = str(info.value)
    assert all(name in message for name in names), message
    assert "\n" not in message and len(message) < 1500


def raising_f(sigma_prime, state, params):
    if q(sigma_prime) > 90.0:
        raise ArithmeticError("q passed 90")
    return q(sigma_prime) - state[0]


def nan_f(sigma_prime, state, params):
    return math.nan if q(sigma_prime) > 90.0 else q(sigma_prime) - state[0]


def small_D_e(sigma_prime, Delta_epsilon, state, params):
    return np.eye(3)


def long_B_s(sigma_prime, state, params):
    a = dq_dsigma_prime(sigma_prime, s(sigma_prime, p_prime(sigma_prime)), q(sigma_prime))
    return a, a, np.array([params[2]]), np.zeros(2)


def empty_B_s(sigma_prime, state, params):
    a = dq_dsigma_prime(sigma_prime, s(sigma_prime, p_prime(sigma_prime)), q(sigma_prime))
    return a, a, np.array([params[2]]), np.zeros(0)


@pytest.mark.parametrize("replaced", [
    {"f": raising_f}, {"f": nan_f}, {"derivatives": long_B_s}, {"derivatives": empty_B_s},
], ids=["raises", "nan", "long B_s", "empty B_s"])
def test_failures_give_the_errors_of_the_python_model(replaced):
    """The same exception type and message as the Python engine path; the model keeps its
    stress and state."""
    native, python = user_model(**replaced)
    errors = []
    for model in (native, python):
        on_the_surface(model)
        with pytest.raises(Exception) as info:
            model.solve()
        errors.append((type(info.value), str(info.value)))
        assert np.array_equal(model.get_sigma_prime_tilde(),
                              [166.66666666666666, 100, 100, 0, 0, 0])
        assert list(model.get_state_variables()) == USER_STATE
    assert errors[0] == errors[1]


def test_an_output_of_the_wrong_shape_is_a_runtime_error_naming_it():
    native, _ = user_model(D_e=small_D_e)
    with pytest.raises(RuntimeError, match=re.escape(
            "User model: compute_D_e's result has shape (3, 3); (6, 6) is expected.")):
        on_the_surface(native).solve()


def rows_D_e(sigma_prime, Delta_epsilon, state, params):
    return helpers.isotropic_D_e_rows(params[0], params[1])


def rows_derivatives(sigma_prime, state, params):
    a = helpers.dq_dsigma_prime_rows(sigma_prime, p_prime(sigma_prime), q(sigma_prime))
    return a, a, (params[2],), (-params[2],)


def short_rows_D_e(sigma_prime, Delta_epsilon, state, params):
    row = (1.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    return (row, row, row, row, row)


def test_matrices_returned_as_tuples_of_rows_give_the_arrays_results():
    """A function may return its matrices as tuples of rows (numba keeps them in registers):
    the engine reads the same numbers, so the solve is the same to the last bit."""
    arrays, _ = user_model()
    rows, _ = user_model(D_e=rows_D_e, derivatives=rows_derivatives)
    for model in (arrays, rows):
        on_the_surface(model).solve()
    assert np.array_equal(rows.get_sigma_prime_tilde(), arrays.get_sigma_prime_tilde())
    assert np.array_equal(rows.get_state_variables(), arrays.get_state_variables())
    sigma = np.array([[150.0, 10.0, -5.0], [10.0, 100.0, 3.0], [-5.0, 3.0, 90.0]])
    assert np.array_equal(np.asarray(rows.compute_D_e(sigma, np.zeros((3, 3)))),
                          np.asarray(arrays.compute_D_e(sigma, np.zeros((3, 3)))))
    assert np.array_equal(rows.compute_derivatives(sigma, [100.0]).df_dsigma_prime,
                          arrays.compute_derivatives(sigma, [100.0]).df_dsigma_prime)


UNSYMMETRIC_D_E = np.arange(36.0).reshape(6, 6) + 100.0 * np.eye(6)
UNSYMMETRIC_GRADIENT = np.arange(1.0, 10.0).reshape(3, 3)


def unsymmetric_D_e(sigma_prime, Delta_epsilon, state, params):
    return UNSYMMETRIC_D_E.copy()


def unsymmetric_D_e_rows(sigma_prime, Delta_epsilon, state, params):
    return ((100.0, 1.0, 2.0, 3.0, 4.0, 5.0), (6.0, 107.0, 8.0, 9.0, 10.0, 11.0),
            (12.0, 13.0, 114.0, 15.0, 16.0, 17.0), (18.0, 19.0, 20.0, 121.0, 22.0, 23.0),
            (24.0, 25.0, 26.0, 27.0, 128.0, 29.0), (30.0, 31.0, 32.0, 33.0, 34.0, 135.0))


def unsymmetric_derivatives(sigma_prime, state, params):
    a = UNSYMMETRIC_GRADIENT.copy()
    return a, a.T.copy(), (0.0,), (0.0,)


@pytest.mark.parametrize("D_e", [unsymmetric_D_e, unsymmetric_D_e_rows], ids=["array", "rows"])
def test_matrices_come_through_in_their_orientation(D_e):
    """The engine reads what a function returns where it lies, column by column: a matrix
    that is not symmetric must not come out transposed."""
    model = compiled.model(D_e, user_f, unsymmetric_derivatives, USER_PARAMS, USER_STATE)
    assert np.array_equal(model.compute_D_e(np.eye(3), np.zeros((3, 3))), UNSYMMETRIC_D_E)
    derivatives = model.compute_derivatives(np.eye(3), np.array(USER_STATE))
    assert np.array_equal(derivatives.df_dsigma_prime, UNSYMMETRIC_GRADIENT)
    assert np.array_equal(derivatives.dg_dsigma_prime, UNSYMMETRIC_GRADIENT.T)


def test_a_tuple_of_rows_of_the_wrong_shape_is_named():
    native, _ = user_model(D_e=short_rows_D_e)
    with pytest.raises(RuntimeError, match=re.escape(
            "User model: compute_D_e's result has shape (5, 6); (6, 6) is expected.")):
        on_the_surface(native).solve()


SIGMAS = {"general": [150.0, 100.0, 90.0, 10.0, -5.0, 3.0],
          "isotropic (q = 0)": [100.0, 100.0, 100.0, 0.0, 0.0, 0.0]}


@pytest.mark.parametrize("sigma", SIGMAS)
def test_the_helpers_rows_are_their_array_forms(sigma):
    """Each helper's tuple of rows holds the same figures as its array form: a compiled twin
    written with either gives the same results to the last bit."""
    T = stress.to_tensor(SIGMAS[sigma])
    p, q_value = p_prime(T), q(T)
    assert np.array_equal(np.array(helpers.isotropic_D_e_rows(2000.0, 700.0)),
                          isotropic_D_e(2000.0, 700.0))
    gradient = helpers.dq_dsigma_prime_at(T, p, q_value)
    assert np.array_equal(np.array(helpers.dq_dsigma_prime_rows(T, p, q_value)), gradient)
    scaled = gradient * 0.37
    scaled[np.diag_indices(3)] += -0.2
    assert np.array_equal(np.array(helpers.dq_dsigma_prime_rows(T, p, q_value, 0.37, -0.2)),
                          scaled)
    assert np.array_equal(np.array(helpers.q_hessian_rows(T, p, q_value)),
                          helpers.q_hessian(T, p, q_value))
    with pytest.raises(ValueError, match="Invalid elastic parameters"):
        helpers.isotropic_D_e_rows(0.0, 700.0)


def elastic_increment_of_two(sigma_prime, state, Delta_epsilon_tilde, params):
    return np.zeros(2)


def test_an_elastic_state_increment_of_the_wrong_length_is_named_by_the_engine():
    native, _ = user_model(elastic_increment=elastic_increment_of_two)
    with pytest.raises(ValueError, match="increment has 2 entries but the model has 1 state"):
        on_the_surface(native).solve()


def softening_increment(sigma_prime, state, Delta_epsilon_tilde, params):
    return np.array([-1000.0 * abs(Delta_epsilon_tilde[0])])


def test_the_elastic_state_increment_is_used_as_by_the_python_engine_path(capfd):
    """The yield surface shrinks under elastic straining, so the crossing comes earlier."""
    plain = user_model()[0]
    native, python = user_model(elastic_increment=softening_increment)
    alphas = []
    for model in (plain, native, python):
        model.initialise_log("info")
        on_the_surface(model).solve()
        model.initialise_log("none")
        alphas.append([m for f, m in info_records(capfd.readouterr().out)
                       if m.startswith("Performed")])
    assert alphas[1] == alphas[2] != alphas[0]
    assert relative_difference(native.sigma_prime_tilde, python.sigma_prime_tilde) <= 1e-12


def test_state_of_the_wrong_length_is_rejected_as_by_the_python_twin():
    for model in (compiled.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0),
                  models.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0)):
        with pytest.raises(ValueError, match=r"^ModifiedCamClay: 2 state variables given, 1 "):
            model.set_state_variables([1.0, 2.0])


# --- pickling --------------------------------------------------------------------------------

def loaded_mcc():
    model = compiled.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0, e0=0.9)
    model.set_sigma_prime_tilde(hydrostatic(150.0))
    model.set_Delta_epsilon_tilde(0.02 * TRIAXIAL)
    model.solve()
    settings = model.settings
    settings.STOL = 1e-7
    model.settings = settings
    soilstep.set_scheme(model, "RKDP")
    model.state_variable_scales = 2.0
    return model


@pytest.mark.parametrize("build", [loaded_mcc, lambda: on_the_surface(user_model()[0])],
                         ids=["ready model", "user model"])
@pytest.mark.parametrize("how", ["pickle", "deepcopy", "copy method"])
def test_pickled_model_continues_exactly(build, how):
    model = build()
    copy = {"pickle": lambda m: pickle.loads(pickle.dumps(m)), "deepcopy": deepcopy,
            "copy method": lambda m: m.copy()}[how](model)
    assert type(copy) is type(model) and copy is not model
    assert np.array_equal(copy.get_sigma_prime_tilde(), model.get_sigma_prime_tilde())
    assert soilstep.get_scheme(copy) == soilstep.get_scheme(model)
    assert copy.settings.STOL == model.settings.STOL
    assert vars(copy).keys() == vars(model).keys()
    for m in (model, copy):
        m.set_Delta_epsilon_tilde(0.01 * DRAINED)
        m.solve()
    assert np.array_equal(copy.get_sigma_prime_tilde(), model.get_sigma_prime_tilde())
    assert np.array_equal(copy.get_state_variables(), model.get_state_variables())


def test_a_model_of_local_functions_does_not_pickle_and_says_why():
    def local_f(sigma_prime, state, params):
        return q(sigma_prime) - state[0]

    model, _ = user_model(f=local_f)
    with pytest.raises(TypeError, match="compute_f .*local_f.* not importable"):
        pickle.dumps(model)


# --- the same Python surface ------------------------------------------------------------------

def test_element_tests_accept_the_compiled_model():
    results = [element_tests.triaxial(factory(1.2, 0.2, 0.04, 0.3, 200.0, e0=0.9),
                                      drained=True, axial_strain=0.05, n_increments=20,
                                      p0=150.0)
               for factory in (models.ModifiedCamClay, compiled.ModifiedCamClay)]
    python, native = (r.columns() for r in results)
    assert python.keys() == native.keys()
    for key in set(python) - {"model_calls"}:  # the compiled model makes no Python calls
        assert np.allclose(native[key], python[key], rtol=1e-10, atol=1e-12), key


def test_check_derivatives_accepts_the_compiled_model():
    model = compiled.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0)
    report = soilstep.check_derivatives(model, [180.0, 120.0, 120.0, 10.0, 0.0, 0.0], [200.0])
    assert report.passed, report


# --- many material points --------------------------------------------------------------------

def mcc_points(N, seed=1):
    """Stresses inside or on the surface (q up to the yield value), p_c around 200, and
    increments that stay elastic, cross or load plastically."""
    rng = np.random.default_rng(seed)
    p = rng.uniform(60.0, 190.0, N)
    p_c = rng.uniform(190.0, 210.0, N)
    q_max = 1.2 * np.sqrt(p * (p_c - p))
    q_value = q_max * rng.uniform(0.0, 1.0, N)
    q_value[: N // 4] = q_max[: N // 4] * (1 - 1e-12)  # on the surface
    sigma = np.column_stack([p + 2 * q_value / 3, p - q_value / 3, p - q_value / 3,
                             np.zeros(N), np.zeros(N), np.zeros(N)])
    strain = rng.normal(0.0, 0.004, (N, 6))
    return sigma, p_c.reshape(N, 1), strain


def one_at_a_time(model, sigma, state, strain):
    out_sigma, out_state = sigma.copy(), state.copy()
    for i in range(len(sigma)):
        model.set_sigma_prime_tilde(sigma[i])
        model.set_state_variables(state[i])
        model.set_Delta_epsilon_tilde(strain[i])
        model.solve()
        out_sigma[i], out_state[i] = model.get_sigma_prime_tilde(), model.get_state_variables()
    return out_sigma, out_state


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_many_points_reproduce_separate_solves_exactly(threads):
    model = compiled.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0)
    soilstep.set_scheme(model, "RKDP")
    sigma, state, strain = mcc_points(300)
    result = compiled.solve_points(model, sigma, state, strain, threads=threads)
    assert result.ok.all() and result.errors == [None] * 300
    expected_sigma, expected_state = one_at_a_time(model, sigma, state, strain)
    assert np.array_equal(result.sigma_prime_tilde, expected_sigma)
    assert np.array_equal(result.state, expected_state)
    assert (result.state != state).any() and (result.state == state).any()


def test_a_failing_point_reports_its_error_and_keeps_its_own_stress_and_state():
    model = compiled.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0)
    sigma, state, strain = mcc_points(40)
    sigma[7] = hydrostatic(-5.0)      # the yield function raises below p' = 0
    state[20] = [-1.0]                # a NaN yield value (log of a negative p_c) ends it
    settings = model.settings
    result = compiled.solve_points(model, sigma, state, strain, threads=2)
    assert list(np.flatnonzero(~result.ok)) == [7, 20] and result.n_failed == 2
    assert result.errors[7] == ("ValueError: ModifiedCamClay: p' = -5.0 is not positive; the "
                                "yield function is defined for p' > 0 only.")
    for i in (7, 20):
        assert np.array_equal(result.sigma_prime_tilde[i], sigma[i])
        assert np.array_equal(result.state[i], state[i])
    good = result.ok
    expected_sigma, expected_state = one_at_a_time(model, sigma[good], state[good], strain[good])
    assert np.array_equal(result.sigma_prime_tilde[good], expected_sigma)
    assert np.array_equal(result.state[good], expected_state)
    with pytest.raises(Exception) as info:
        one_at_a_time(model, sigma[20:21], state[20:21], strain[20:21])
    assert result.errors[20] == f"{type(info.value).__name__}: {info.value}"
    assert model.settings.STOL == settings.STOL


def test_many_points_use_the_models_settings_and_engine_errors():
    """With no drift correction allowed every plastic point fails with the engine's error and
    the elastic ones go on."""
    model = compiled.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0)
    settings = model.settings
    settings.MAXITS_YSC = 0
    model.settings = settings
    strains = np.outer([0.001, 0.05, 0.002, 0.08], TRIAXIAL)
    result = compiled.solve_points(model, np.tile(hydrostatic(150.0), (4, 1)),
                                   np.full((4, 1), 200.0), strains)
    assert list(result.ok) == [True, False, True, False]
    assert result.errors[1] == ("ValueError: Maximum number of yield surface correction "
                                "iterations performed.")


def test_parameters_per_point():
    model = compiled.VonMises(5000.0, 3000.0, 100.0, 500.0)
    params = np.array([[5000.0, 3000.0, 100.0, 500.0], [5000.0, 1000.0, 100.0, 0.0]])
    sigma = np.tile(hydrostatic(100.0), (2, 1))
    strain = np.outer([0.05, 0.05], TRIAXIAL)
    result = compiled.solve_points(model, sigma, np.full((2, 1), 100.0), strain, params)
    for i, (K, G, q_y, H) in enumerate(params):
        separate = compiled.VonMises(K, G, q_y, H)
        expected = one_at_a_time(separate, sigma[i:i + 1], np.array([[100.0]]), strain[i:i + 1])
        assert np.array_equal(result.sigma_prime_tilde[i], expected[0][0])
        assert np.array_equal(result.state[i], expected[1][0])
    assert list(model.params) == [5000.0, 3000.0, 100.0, 500.0]


@pytest.mark.parametrize("arguments, message", [
    ((np.zeros((3, 5)), np.zeros((3, 1)), np.zeros((3, 6))), r"sigma_prime_tilde has shape"),
    ((np.zeros((3, 6)), np.zeros((3, 2)), np.zeros((3, 6))), r"state has shape"),
    ((np.zeros((3, 6)), np.zeros((3, 1)), np.zeros((2, 6))), r"Delta_epsilon_tilde has shape"),
    ((np.zeros((3, 6)), np.zeros((3, 1)), np.zeros((3, 6)), np.zeros((3, 2))),
     r"params has shape"),
    # nothing is reshaped or broadcast: a transposed or short table is refused
    ((np.zeros((3, 6)), np.zeros((1, 3)), np.zeros((3, 6))),
     re.escape("state has shape (1, 3); (3, 1) is expected.")),
    ((np.zeros((3, 6)), np.zeros(3), np.zeros((3, 6))),
     re.escape("state has shape (3,); (3, 1) is expected.")),
    ((np.zeros((3, 6)), np.zeros((3, 1)), np.zeros((6, 3))),
     re.escape("Delta_epsilon_tilde has shape (6, 3); (3, 6) is expected.")),
    ((np.zeros((3, 6)), np.zeros((3, 1)), np.zeros((3, 6)), [5.0]),
     re.escape("params has shape (1,); (4,) or (3, 4) is expected.")),
    ((np.zeros((3, 6)), np.zeros((3, 1)), np.zeros((3, 6)), np.zeros((4, 3))),
     re.escape("params has shape (4, 3); (4,) or (3, 4) is expected.")),
])
def test_many_points_check_their_tables(arguments, message):
    with pytest.raises(ValueError, match=message):
        compiled.solve_points(compiled.VonMises(5000.0, 3000.0, 100.0), *arguments)


def test_one_row_of_parameters_is_used_at_every_point():
    sigma, state, strain = mcc_points(20)
    model = compiled.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0)
    other = compiled.ModifiedCamClay(1.0, 0.2, 0.04, 0.3, 200.0)
    result = compiled.solve_points(model, sigma, state, strain, other.params)
    expected = compiled.solve_points(other, sigma, state, strain)
    assert np.array_equal(result.sigma_prime_tilde, expected.sigma_prime_tilde)
    assert not np.array_equal(result.sigma_prime_tilde,
                              compiled.solve_points(model, sigma, state, strain).sigma_prime_tilde)


def test_many_points_need_a_compiled_model():
    with pytest.raises(TypeError, match="compiled model"):
        compiled.solve_points(models.VonMises(5000.0, 3000.0, 100.0), np.zeros((1, 6)),
                              np.zeros((1, 1)), np.zeros((1, 6)))


def test_initialise_log_of_a_compiled_model_sets_the_log_of_python_models_too(capfd):
    python = models.VonMises(5000.0, 3000.0, 100.0)
    native = compiled.VonMises(5000.0, 3000.0, 100.0)
    native.initialise_log("info")
    for model in (python, native):
        model.set_sigma_prime_tilde(hydrostatic(100.0))
        model.set_Delta_epsilon_tilde(0.001 * TRIAXIAL)
        model.solve()
    native.initialise_log("none")
    records = info_records(capfd.readouterr().out)
    elastic = ("Elastoplastic::solve", "Fully elastic stress increment integrated directly.")
    assert records.count(elastic) == 2


def raising_D_e(sigma_prime, Delta_epsilon, state, params):
    if state[0] < 50.0:
        raise ValueError("k below 50 in compute_D_e")
    return isotropic_D_e(params[0], params[1])


def test_many_points_explain_a_raising_function_with_that_points_own_inputs():
    model, _ = user_model(D_e=raising_D_e)
    sigma = np.tile(hydrostatic(100.0), (3, 1))
    result = compiled.solve_points(model, sigma, [[100.0], [40.0], [100.0]],
                                   np.outer([0.001, 0.001, 0.001], TRIAXIAL))
    assert list(result.ok) == [True, False, True]
    assert result.errors[1] == "ValueError: k below 50 in compute_D_e"


# --- the interpreter lock ----------------------------------------------------------------

def long_solve():
    model = compiled.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0)
    settings = model.settings
    settings.STOL, settings.DT_MIN = 1e-11, 1e-9  # many thousand substeps: a long native call
    model.settings = settings
    model.set_sigma_prime_tilde(hydrostatic(150.0))
    model.set_Delta_epsilon_tilde(0.2 * DRAINED)
    return model.solve


def many_points():
    model = compiled.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0)
    sigma, state, strain = mcc_points(20000)
    return lambda: compiled.solve_points(model, sigma, state, 3 * strain, threads=1)


@pytest.mark.parametrize("call", [long_solve, many_points], ids=["solve", "solve_points"])
def test_other_python_threads_run_while_a_compiled_model_integrates(call):
    """A thread that needs the interpreter makes progress all through the native call:
    impossible if the call held the interpreter lock (the other thread could then run only
    just before and just after it)."""
    import threading
    import time

    run = call()
    window, stamps, done = [], [], threading.Event()

    def integrate():
        window.append(time.perf_counter())
        run()
        window.append(time.perf_counter())
        done.set()

    def count():
        while not done.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.001)

    threads = [threading.Thread(target=integrate), threading.Thread(target=count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    start, end = window
    assert end - start > 0.05, "the native call is too short to tell"
    length = end - start
    inside = [t for t in stamps if start + 0.25 * length < t < start + 0.9 * length]
    assert len(inside) >= 5
