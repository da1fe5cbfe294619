"""Check a model's ``compute_derivatives`` against finite differences of its own functions.

The engine trusts ``compute_derivatives`` completely: a wrong gradient or hardening term
does not raise, it only makes integration slow or wrong. ``check_derivatives`` compares, at
one stress and state:

* ``df_dsigma_prime`` with central differences of ``compute_f``, in the engine's vector
  convention: the upper triangle of the matrix read as (11, 22, 33, 12, 13, 23) must be the
  derivative with respect to those six stress components, so a shear entry is the change of
  f when both σ′ij and σ′ji move together (hence the doubled off-diagonal entries);
* ``dg_dsigma_prime`` likewise with ``compute_g``, when the model defines one (the engine
  never needs g itself, so most models do not);
* the hardening sum H = sum(H_s) with Σ_i (∂f/∂state_i)·B_s_i, the value that consistency
  asks for when the state changes by −δλ·B_s during plastic flow.
"""

from __future__ import annotations

import math
from collections.abc import Iterator, Sequence
from typing import Protocol

import numpy as np
import numpy.typing as npt

__all__ = ["check_derivatives", "DerivativeReport", "QuantityCheck"]

from . import utilities
from ._voigt import COMPONENTS, INDICES, to_tensor, to_voigt


class _ElastoplasticModel(Protocol):
    """What ``check_derivatives`` calls on a model (``compute_g`` and ``compute_D_e`` are
    optional and looked up by name)."""

    def compute_f(self, sigma_prime: np.ndarray, state: np.ndarray, /) -> float: ...

    def compute_derivatives(self, sigma_prime: np.ndarray, state: np.ndarray,
                            /) -> utilities.Derivatives: ...

    def get_state_variables(self) -> npt.NDArray[np.float64]: ...


class QuantityCheck:
    """Outcome for one checked quantity.

    Attributes: ``name``; ``passed`` (True, False, or None when the quantity was not
    checked); ``error`` (worst relative error); ``where`` (the component or state variable
    at which it occurs, or None); ``analytic`` and ``numeric`` (the compared values);
    ``message`` (what was compared, or why it was skipped, and a hint on failure).
    """

    __slots__ = ("name", "passed", "error", "where", "analytic", "numeric", "message")

    def __init__(self, name: str, passed: bool | None, error: float | None = None,
                 where: str | None = None,
                 analytic: npt.NDArray[np.float64] | float | None = None,
                 numeric: npt.NDArray[np.float64] | float | None = None,
                 message: str = "") -> None:
        self.name = name
        self.passed = passed
        self.error = error
        self.where = where
        self.analytic = analytic
        self.numeric = numeric
        self.message = message

    @property
    def status(self) -> str:
        """One of "PASS", "FAIL" and "SKIP" (not checked)."""
        return "SKIP" if self.passed is None else ("PASS" if self.passed else "FAIL")

    def __str__(self) -> str:
        text = f"{self.name:<16} {self.status}"
        if self.error is not None:
            text += f"  worst relative error {self.error:.2e}"
            if self.where is not None:
                text += f" at {self.where}"
        if self.message:
            text += f"\n{'':<22}{self.message}"
        return text

    def __repr__(self) -> str:
        return (f"QuantityCheck(name={self.name!r}, passed={self.passed!r}, "
                f"error={self.error!r}, where={self.where!r})")


class DerivativeReport:
    """The result of ``check_derivatives``: one ``QuantityCheck`` per quantity.

    ``bool(report)`` is True exactly when every checked quantity passes (skipped ones do
    not count); ``report["H"]`` gives one quantity's check; ``str(report)`` is a table.
    """

    def __init__(self, model_name: str, sigma_prime_tilde: npt.NDArray[np.float64],
                 state: npt.NDArray[np.float64], state_names: Sequence[str],
                 checks: list[QuantityCheck], rtol: float) -> None:
        self.model_name = model_name
        self.sigma_prime_tilde = sigma_prime_tilde
        self.state = state
        self.state_names = state_names
        self.checks = checks
        self.rtol = rtol

    @property
    def passed(self) -> bool:
        """True when no checked quantity failed (skipped ones do not count)."""
        return all(check.passed is not False for check in self.checks)

    @property
    def failures(self) -> list[QuantityCheck]:
        """The checks that failed."""
        return [check for check in self.checks if check.passed is False]

    def __bool__(self) -> bool:
        return self.passed

    def __getitem__(self, name: str) -> QuantityCheck:
        for check in self.checks:
            if check.name == name:
                return check
        raise KeyError(name)

    def __iter__(self) -> Iterator[QuantityCheck]:
        return iter(self.checks)

    def __str__(self) -> str:
        stress = ", ".join(f"{value:.6g}" for value in self.sigma_prime_tilde)
        state = ", ".join(f"{name}={value:.6g}"
                          for name, value in zip(self.state_names, self.state))
        lines = [f"Derivative check of {self.model_name}: "
                 f"{'PASS' if self.passed else 'FAIL'} (relative tolerance {self.rtol:g})",
                 f"  sigma_prime_tilde = [{stress}]",
                 f"  state = [{state}]"]
        lines += ["  " + str(check) for check in self.checks]
        return "\n".join(lines)

    def __repr__(self) -> str:
        return (f"<DerivativeReport {self.model_name}: "
                f"{'PASS' if self.passed else 'FAIL'}, {len(self.checks)} quantities>")


def _stress_gradient(function, S, state, h):
    """Central differences of function(S, state) w.r.t. the six stress-vector components."""
    gradient = np.empty(6)
    for n, (i, j) in enumerate(INDICES):
        plus, minus = S.copy(), S.copy()
        plus[i, j] += h
        minus[i, j] -= h
        if i != j:
            # One vector component is both tensor entries.
            plus[j, i] += h
            minus[j, i] -= h
        gradient[n] = (float(function(plus, state.copy()))
                       - float(function(minus, state.copy()))) / (2.0 * h)
    return gradient


def _compare_gradient(name, analytic, numeric, rtol):
    scale = max(np.max(np.abs(numeric)), np.max(np.abs(analytic)))
    if not np.all(np.isfinite(analytic)):
        return QuantityCheck(name, False, math.inf, None, analytic, numeric,
                             f"{name} is not finite: {analytic}.")
    if scale == 0.0:
        return QuantityCheck(name, True, 0.0, None, analytic, numeric, "both zero")
    errors = np.abs(analytic - numeric) / scale
    worst = int(np.argmax(errors))
    error = float(errors[worst])
    passed = error <= rtol
    message = ""
    if not passed:
        message = (f"component {COMPONENTS[worst]}: analytic {analytic[worst]:.6g}, "
                   f"finite difference {numeric[worst]:.6g}.")
        shear = [n for n in range(3, 6) if errors[n] > rtol]
        if shear and all(errors[n] <= rtol for n in range(3)):
            ratios = [analytic[n] / numeric[n] for n in shear if numeric[n] != 0.0]
            if ratios and all(abs(r - 0.5) < 0.05 for r in ratios):
                message += (" Only shear entries disagree and they are half the finite "
                            "difference: off-diagonal gradient entries must be doubled.")
            elif ratios and all(abs(r - 2.0) < 0.2 for r in ratios):
                message += (" Only shear entries disagree and they are twice the finite "
                            "difference: are the off-diagonal entries doubled twice?")
            else:
                message += " Only the shear entries disagree."
    return QuantityCheck(name, passed, error, COMPONENTS[worst], analytic, numeric, message)


def check_derivatives(model: _ElastoplasticModel, sigma_prime_tilde: npt.ArrayLike,
                      state: npt.ArrayLike | None = None, *, rtol: float = 1e-6,
                      step: float = 1e-6) -> DerivativeReport:
    """Compare a model's ``compute_derivatives`` with finite differences of ``compute_f``.

    Parameters
    ----------
    model : soilstep.abstract.Elastoplastic
        The model; only its ``compute_*`` methods and ``get_state_variables`` are called, so
        its stress and state are left as they were.
    sigma_prime_tilde : sequence of 6 floats
        Effective stress (11, 22, 33, 12, 13, 23), compression positive. Give shear
        components: at a stress without them a wrong shear factor cannot show.
    state : sequence of floats, optional
        State variables; the model's current ones when None.
    rtol : float
        Largest relative error accepted for each quantity. Gradient errors are relative to
        the gradient's largest component; the error in H is relative to the larger of
        |Σ (∂f/∂state)·B_s| and aᵀ·D_e·b, the term that H is added to in the plastic
        multiplier's denominator, so that H ≈ 0 (perfect plasticity, critical state) is
        judged on the scale where it matters.
    step : float
        Finite-difference step relative to the largest stress component (and to each state
        variable's magnitude; an absolute step where that is zero).

    Returns
    -------
    DerivativeReport
        Truthy exactly when every checked quantity passes; ``print`` it for a table.
    """
    for method in ("compute_f", "compute_derivatives", "get_state_variables"):
        if not callable(getattr(model, method, None)):
            raise TypeError(f"check_derivatives needs an elastoplastic model with {method}(); "
                            f"{type(model).__name__} has none.")
    sigma_prime_tilde = np.asarray(sigma_prime_tilde, dtype=float).reshape(-1)
    if sigma_prime_tilde.shape != (6,):
        raise ValueError("sigma_prime_tilde must have 6 components (11, 22, 33, 12, 13, 23), "
                         f"got {sigma_prime_tilde.size}.")
    if state is None:
        state = model.get_state_variables()
    state = np.array(state, dtype=float).reshape(-1)
    state_names = tuple(getattr(model, "state_names", ()))
    if len(state_names) != state.size:
        state_names = tuple(f"state[{i}]" for i in range(state.size))
    if not (rtol > 0.0 and step > 0.0):
        raise ValueError(f"rtol and step must be positive, got rtol={rtol!r}, step={step!r}.")

    S = to_tensor(sigma_prime_tilde)
    stress_scale = float(np.max(np.abs(sigma_prime_tilde)))
    h = step * stress_scale if stress_scale > 0.0 else step
    derivatives = model.compute_derivatives(S.copy(), state.copy())
    a = to_voigt(derivatives.df_dsigma_prime)
    b = to_voigt(derivatives.dg_dsigma_prime)
    H_s = np.asarray(derivatives.H_s, dtype=float).reshape(-1)
    B_s = np.asarray(derivatives.B_s, dtype=float).reshape(-1)

    checks = [_compare_gradient("df_dsigma_prime",
                                a, _stress_gradient(model.compute_f, S, state, h), rtol)]

    compute_g = getattr(model, "compute_g", None)
    if callable(compute_g):
        checks.append(_compare_gradient("dg_dsigma_prime",
                                        b, _stress_gradient(compute_g, S, state, h), rtol))
    else:
        note = ("equal to df_dsigma_prime (associated flow)" if np.array_equal(a, b)
                else "not checked: the model defines no compute_g(sigma_prime, state)")
        checks.append(QuantityCheck("dg_dsigma_prime", None, message=note))

    checks.append(_check_hardening(model, S, state, state_names, a, b, H_s, B_s, rtol, step))

    model_name = type(model).__name__
    return DerivativeReport(model_name, sigma_prime_tilde, state, state_names, checks, rtol)


def _check_hardening(model, S, state, state_names, a, b, H_s, B_s, rtol, step):
    name = "H"
    if B_s.size != state.size:
        return QuantityCheck(name, False, math.inf, None, None, None,
                             f"B_s has {B_s.size} entries but the model has {state.size} "
                             "state variables (one entry per state variable is needed).")
    H = float(np.sum(H_s))
    df_dstate = np.empty(state.size)
    for i in range(state.size):
        h = step * abs(state[i]) if state[i] != 0.0 else step
        plus, minus = state.copy(), state.copy()
        plus[i] += h
        minus[i] -= h
        df_dstate[i] = (float(model.compute_f(S.copy(), plus))
                        - float(model.compute_f(S.copy(), minus))) / (2.0 * h)
    terms = df_dstate * B_s
    expected = float(np.sum(terms))
    scale = max(abs(expected), abs(H))
    compute_D_e = getattr(model, "compute_D_e", None)
    if callable(compute_D_e):
        D_e = np.asarray(compute_D_e(S.copy(), np.zeros((3, 3))), dtype=float)
        scale = max(scale, abs(float(a @ D_e @ b)))
    if not (math.isfinite(H) and math.isfinite(expected)):
        return QuantityCheck(name, False, math.inf, None, H, expected,
                             f"sum(H_s) = {H!r}, sum((df/dstate)*B_s) = {expected!r}: "
                             "not finite.")
    error = 0.0 if scale == 0.0 else abs(H - expected) / scale
    where = None
    if state.size:
        where = state_names[int(np.argmax(np.abs(terms)))]
    passed = error <= rtol
    message = f"sum(H_s) = {H:.6g}, sum((df/dstate)*B_s) = {expected:.6g}."
    if not passed:
        if H != 0.0 and abs(H + expected) <= rtol * scale:
            message += (" They differ in sign: the state changes by -delta_lambda*B_s during "
                        "plastic flow; check the sign of B_s (or of H_s).")
        elif H == 0.0:
            message += (" H_s sums to zero but f changes as the state moves: a hardening "
                        "term is missing from H_s.")
        elif expected == 0.0 and state.size == 0:
            message += " The model has no state variables, so H_s must sum to zero."
        elif expected == 0.0:
            message += (" B_s is zero, or f does not depend on the state: either a term is "
                        "missing from B_s or H_s should be zero.")
    return QuantityCheck(name, passed, error, where, H, expected, message)
