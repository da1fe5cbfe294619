"""The compiled twin of :class:`soilstep.models.DafaliasManzari`.

Its functions run the Python model's own formulas (``soilstep.models._sand_terms`` and
``_sand_jacobian``), which are plain float and NumPy code: they are registered here with
numba, so that one text serves both models. Only the tensor products have forms of their own
in compiled code, loops over the 3x3 entries in place of ``@`` and ``numpy.einsum``; they add
the same products in another order, so the twin's results may differ from the Python
model's in the last bits.
"""

from __future__ import annotations

import inspect
from collections.abc import Callable

import numpy as np
from numba.extending import overload, register_jitable

from .. import models as _python
from ..models import _sand_jacobian as _jacobian
from ..models import _sand_terms as _sand
from ._model import CompiledModel
from .helpers import isotropic_D_e_rows

__all__ = ["DafaliasManzari"]

for _function in (_sand.tensor, _sand.vector, _sand.sand_parameters, _sand.K_over_G,
                  _sand.shear_modulus, _sand.critical_void_ratio, _sand.terms, _sand.doubled,
                  _sand.gradient, _sand.flow_direction, _sand.hardening,
                  _sand.void_ratio_increment, _sand.loading_start_state, _sand.D_e_jacobian,
                  _jacobian.derivatives_jacobian):
    register_jitable(_function)

_N_X = _jacobian.N_X


def _overloads(python: Callable) -> Callable:
    """A decorator: its function is the compiled form of ``python``, for any argument types."""
    def register(implementation: Callable) -> Callable:
        def typer(*args: object) -> Callable:
            return implementation
        typer.__signature__ = inspect.signature(implementation)  # type: ignore[attr-defined]
        overload(python)(typer)
        return implementation
    return register


@_overloads(_sand.matmul)
def _matmul(A, B):
    C = np.empty((3, 3))
    for i in range(3):
        for j in range(3):
            C[i, j] = A[i, 0] * B[0, j] + A[i, 1] * B[1, j] + A[i, 2] * B[2, j]
    return C


@_overloads(_jacobian.outer)
def _outer(A, v):
    out = np.empty((3, 3, _N_X))
    for i in range(3):
        for j in range(3):
            for k in range(_N_X):
                out[i, j, k] = A[i, j] * v[k]
    return out


@_overloads(_jacobian.contract)
def _contract(A, dB):
    out = np.zeros(_N_X)
    for i in range(3):
        for j in range(3):
            for k in range(_N_X):
                out[k] += A[i, j] * dB[i, j, k]
    return out


@_overloads(_jacobian.left)
def _left(A, dB):
    out = np.zeros((3, 3, _N_X))
    for i in range(3):
        for j in range(3):
            for m in range(3):
                for k in range(_N_X):
                    out[i, j, k] += A[i, m] * dB[m, j, k]
    return out


@_overloads(_jacobian.right)
def _right(dA, B):
    out = np.zeros((3, 3, _N_X))
    for i in range(3):
        for j in range(3):
            for m in range(3):
                for k in range(_N_X):
                    out[i, j, k] += dA[i, m, k] * B[m, j]
    return out


_UPPER_I = (0, 1, 2, 0, 0, 1)
_UPPER_J = (0, 1, 2, 1, 2, 2)


@_overloads(_jacobian.rows)
def _rows(dT):
    out = np.empty((6, _N_X))
    for r in range(6):
        for k in range(_N_X):
            out[r, k] = dT[_UPPER_I[r], _UPPER_J[r], k]
    return out


@_overloads(_jacobian.doubled_rows)
def _doubled_rows(dT):
    out = np.empty((6, _N_X))
    for r in range(6):
        weight = 1.0 if r < 3 else 2.0
        for k in range(_N_X):
            out[r, k] = weight * dT[_UPPER_I[r], _UPPER_J[r], k]
    return out


# --- the model's functions: params in the order of parameter_names, state of 19 ------------

@register_jitable
def _p(sigma_prime):
    # p′ as the Python model forms it (helpers.p_prime adds in another order).
    return (sigma_prime[0, 0] + sigma_prime[1, 1] + sigma_prime[2, 2]) / 3.0


def dafalias_manzari_D_e(sigma_prime, Delta_epsilon, state, params):
    P = _sand.sand_parameters(params)
    G = _sand.shear_modulus(P, _p(sigma_prime), state[18])
    K = _sand.K_over_G(P) * G
    # The isotropic matrix as soilstep.abstract.Model forms it.
    return isotropic_D_e_rows(K, G)


def dafalias_manzari_f(sigma_prime, state, params):
    return _sand.terms(_sand.sand_parameters(params), sigma_prime, state).f


def dafalias_manzari_derivatives(sigma_prime, state, params):
    P = _sand.sand_parameters(params)
    t = _sand.terms(P, sigma_prime, state)
    H_s, B_s = _sand.hardening(t, P.c_z, P.z_max)
    return (_sand.doubled(_sand.gradient(t, P.m)), _sand.doubled(_sand.flow_direction(t)),
            H_s, B_s)


def dafalias_manzari_jacobian(sigma_prime, state, params):
    P = _sand.sand_parameters(params)
    t = _sand.terms(P, sigma_prime, state)
    return _jacobian.derivatives_jacobian(P, t, P.c_z, P.z_max, P.m)


def dafalias_manzari_D_e_jacobian(sigma_prime, Delta_epsilon, state, params):
    return _sand.D_e_jacobian(_sand.sand_parameters(params), _p(sigma_prime), state[18])


def dafalias_manzari_strain_increment(sigma_prime, state, Delta_epsilon_tilde, params):
    return _sand.void_ratio_increment(state[18], Delta_epsilon_tilde)


def dafalias_manzari_loading_start(sigma_prime, state, params):
    t = _sand.terms(_sand.sand_parameters(params), sigma_prime, state)
    return _sand.loading_start_state(t, state)


_Twin = _python.DafaliasManzari


class DafaliasManzari(CompiledModel):
    """Compiled twin of :class:`soilstep.models.DafaliasManzari`: the same parameters (the
    paper's Toyoura sand by default), checks, state variables, state variable scales,
    strength lines and readouts, and the same formulas, with the Jacobians of its derivatives
    and of its elastic matrix and both hooks (the void ratio follows the strain; α_in is
    renewed at the start of a loading process).

    Its stresses and states agree with the Python model's to about 1e-12 relative: the
    tensor products add in another order, and the engine forms a compiled model's plastic
    increment without the elastoplastic matrix (see the page on compiled models).

    State variables (19): ``alpha_11 … alpha_23``, ``z_11 … z_23``, ``alpha_in_11 …
    alpha_in_23``, ``e``. ``params`` holds the parameters in the order of
    ``parameter_names``, e0 first (only the start of the state reads it).
    """

    functions = {"compute_D_e": dafalias_manzari_D_e, "compute_f": dafalias_manzari_f,
                 "compute_derivatives": dafalias_manzari_derivatives,
                 "compute_derivatives_jacobian": dafalias_manzari_jacobian,
                 "compute_D_e_jacobian": dafalias_manzari_D_e_jacobian,
                 "compute_strain_state_variable_increment": dafalias_manzari_strain_increment,
                 "compute_loading_start_state": dafalias_manzari_loading_start}
    state_names = _Twin.state_names
    parameter_names = _Twin.parameter_names

    # The Python model's readouts, which read only the parameters' attributes.
    strength_lines = _Twin.strength_lines
    critical_void_ratio = _Twin.critical_void_ratio
    state_parameter = _Twin.state_parameter

    def __init__(self, e0: float, G0: float = 125.0, nu: float = 0.05, M: float = 1.25,
                 c: float = 0.712, lambda_c: float = 0.019, e_c0: float = 0.934,
                 xi: float = 0.7, m: float = 0.01, h0: float = 7.05, c_h: float = 0.968,
                 n_b: float = 1.1, A0: float = 0.704, n_d: float = 3.5, z_max: float = 4.0,
                 c_z: float = 600.0, p_at: float = 101.0) -> None:
        twin = _Twin(e0, G0, nu, M, c, lambda_c, e_c0, xi, m, h0, c_h, n_b, A0, n_d, z_max,
                     c_z, p_at)  # the same checks and messages
        values = [twin.e0] + [getattr(twin, name) for name in self.parameter_names[1:]]
        super().__init__(params=values, state=twin.get_state_variables(),
                         state_variable_scales=twin.state_variable_scales)
        for name, value in zip(self.parameter_names[1:], values[1:]):
            setattr(self, name, value)
        self.set_model_name(twin.get_model_name())

    @property
    def e0(self) -> float:
        """The current void ratio: the start of the next test's void ratio column."""
        return float(self.get_state_variables()[18])
