"""Compiled models whose functions read more parameters or state variables than the model
has: refused when the model is built where a run at a plain stress shows it, an IndexError of
the solve where it does not; never a read of memory past the end."""

import math
import re

import numpy as np
import pytest

from soilstep import compiled
from soilstep.compiled.helpers import dq_dsigma_prime_at, isotropic_D_e, p_prime, q

TRIAXIAL = np.array([1.0, -0.5, -0.5, 0.0, 0.0, 0.0])
START = np.array([100.0, 100.0, 100.0, 0.0, 0.0, 0.0])

# von Mises with linear hardening: params (K, G, H), state (k,)


def vm_D_e(sigma_prime, Delta_epsilon, state, params):
    return isotropic_D_e(params[0], params[1])


def vm_f(sigma_prime, state, params):
    return q(sigma_prime) - state[0]


def vm_derivatives(sigma_prime, state, params):
    a = dq_dsigma_prime_at(sigma_prime, p_prime(sigma_prime), q(sigma_prime))
    return a, a, (params[2],), (-params[2],)


def f_of_params_3(sigma_prime, state, params):
    return q(sigma_prime) - params[3]


def derivatives_of_state_1(sigma_prime, state, params):
    a = dq_dsigma_prime_at(sigma_prime, p_prime(sigma_prime), q(sigma_prime))
    return a, a, (params[2],), (-params[2], state[1])


def increment_of_params_5(sigma_prime, state, Delta_epsilon_tilde, params):
    return (params[5] * Delta_epsilon_tilde[0],)


def build(params, state=(), **replaced):
    functions = dict(dict(D_e=vm_D_e, f=vm_f, derivatives=vm_derivatives), **replaced)
    return compiled.model(
        functions["D_e"], functions["f"], functions["derivatives"], params, state,
        compute_elastic_state_variable_increment=functions.get("increment"), name="VM")


@pytest.mark.parametrize("params, state, replaced, function, index, size", [
    ([5000.0, 3000.0, 500.0], (), {}, "compute_f (test_compiled_inputs.vm_f)", 0, 0),
    ([5000.0, 3000.0, 500.0], [100.0], {"f": f_of_params_3},
     "compute_f (test_compiled_inputs.f_of_params_3)", 3, 3),
    ([5000.0], [100.0], {}, "compute_D_e (test_compiled_inputs.vm_D_e)", 1, 1),
    ([5000.0, 3000.0, 500.0], [100.0], {"derivatives": derivatives_of_state_1},
     "compute_derivatives (test_compiled_inputs.derivatives_of_state_1)", 1, 1),
    ([5000.0, 3000.0, 500.0], [100.0], {"increment": increment_of_params_5},
     "compute_elastic_state_variable_increment (test_compiled_inputs.increment_of_params_5)",
     5, 3),
], ids=["no state", "params short", "D_e", "derivatives", "elastic increment"])
def test_a_function_reading_past_the_end_is_refused_when_the_model_is_built(
        params, state, replaced, function, index, size):
    with pytest.raises(IndexError, match=re.escape(
            f"VM: {function} reads past the end of an array: index {index} is out of bounds "
            f"for axis 0 with size {size}; the model has {len(params)} parameters and "
            f"{len(state)} state variables.")):
        build(params, state, **replaced)


def f_raising_below_p_10(sigma_prime, state, params):
    if p_prime(sigma_prime) < 10.0:
        raise ValueError("p' below 10")
    return q(sigma_prime) - state[0]


def f_dividing_by_zero_below_p_10(sigma_prime, state, params):
    p = p_prime(sigma_prime)
    return q(sigma_prime) - state[0] + (1.0 / 0.0 if p < 10.0 else 0.0)


def f_with_a_logarithm(sigma_prime, state, params):
    return q(sigma_prime) - state[0] + 0.0 * math.log(p_prime(sigma_prime) - 10.0)


def f_with_a_numpy_logarithm(sigma_prime, state, params):
    return q(sigma_prime) - state[0] + 0.0 * np.log(p_prime(sigma_prime) - 10.0)


@pytest.mark.parametrize("f", [f_raising_below_p_10, f_dividing_by_zero_below_p_10,
                               f_with_a_logarithm, f_with_a_numpy_logarithm])
def test_a_function_undefined_at_small_stresses_is_accepted(f):
    """Only a read past the end refuses a model: a function that raises (or gives NaN and a
    numpy warning) at a small stress is a model defined where it is used."""
    models = [build([5000.0, 3000.0, 500.0], [100.0], f=f),
              build([5000.0, 3000.0, 500.0], [100.0])]
    for model in models:
        model.set_sigma_prime_tilde(START)
        model.set_Delta_epsilon_tilde(0.05 * TRIAXIAL)
        model.solve()
    assert np.array_equal(models[0].sigma_prime_tilde, models[1].sigma_prime_tilde)


def f_of_state_when_sheared(sigma_prime, state, params):
    return q(sigma_prime) - state[0] if q(sigma_prime) > 50.0 else -1.0


def f_of_params_3_when_sheared(sigma_prime, state, params):
    return q(sigma_prime) - params[3] if q(sigma_prime) > 50.0 else -1.0


@pytest.mark.parametrize("params, state, f, index, size", [
    ([5000.0, 3000.0, 500.0], (), f_of_state_when_sheared, 0, 0),
    ([5000.0, 3000.0, 500.0], [100.0], f_of_params_3_when_sheared, 3, 3),
], ids=["no state", "params short"])
def test_a_read_past_the_end_that_the_build_does_not_meet_raises_in_the_solve(
        params, state, f, index, size):
    model = build(params, state, f=f)  # the probe stress has no shear: nothing is read
    model.set_sigma_prime_tilde(START)
    model.set_Delta_epsilon_tilde(0.05 * TRIAXIAL)
    with pytest.raises(IndexError, match=f"^index {index} is out of bounds for axis 0 with "
                                         f"size {size}$"):
        model.solve()
    assert np.array_equal(model.sigma_prime_tilde, START)
