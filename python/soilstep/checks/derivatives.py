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
* the hardening terms: each H_s_i with (∂f/∂state_i)·B_s_i, whose sum is the value that
  consistency asks for when the state changes by −δλ·B_s during plastic flow.

A finite difference only checks a gradient where the function is smooth. Each derivative is
estimated from both sides and with two step sizes; where these disagree more than a smooth
function allows (a kink or corner of f within the step: the isotropic axis of a function of
q and the Lode angle, a corner of the yield surface, an apex), the quantity is reported as
NOT SMOOTH, which says that nothing could be checked there, not that the model is wrong.
"""

from __future__ import annotations

import math
from collections.abc import Iterator, Sequence
from typing import Protocol

import numpy as np
import numpy.typing as npt

__all__ = ["check_derivatives", "DerivativeReport", "QuantityCheck"]

from .. import utilities
from .._voigt import COMPONENTS, INDICES, to_tensor, to_voigt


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
    checked or could not be: see ``smooth``); ``smooth`` (False when the finite differences
    show a kink or corner of the function within the step, so that they cannot check the
    derivative there); ``error`` (worst relative error); ``where`` (the component or state
    variable at which it occurs, or None); ``analytic`` and ``numeric`` (the compared
    values); ``message`` (what was compared, or why it was skipped, and a hint on failure).
    """

    __slots__ = ("name", "passed", "smooth", "error", "where", "analytic", "numeric",
                 "message")

    def __init__(self, name: str, passed: bool | None, error: float | None = None,
                 where: str | None = None,
                 analytic: npt.NDArray[np.float64] | float | None = None,
                 numeric: npt.NDArray[np.float64] | float | None = None,
                 message: str = "", smooth: bool = True) -> None:
        self.name = name
        self.passed = passed
        self.smooth = smooth
        self.error = error
        self.where = where
        self.analytic = analytic
        self.numeric = numeric
        self.message = message

    @property
    def status(self) -> str:
        """One of "PASS", "FAIL", "SKIP" (not checked) and "NOT SMOOTH" (the function has
        a kink within the finite-difference step, so the derivative could not be checked)."""
        if self.passed is None:
            return "SKIP" if self.smooth else "NOT SMOOTH"
        return "PASS" if self.passed else "FAIL"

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
    not count; one that is NOT SMOOTH was not checked and makes it False);
    ``report.verdict`` is "PASS", "FAIL" or "NOT SMOOTH"; ``report["H"]`` gives one
    quantity's check; ``str(report)`` is a table.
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
        """True when every quantity passed or was skipped: none failed and none was
        NOT SMOOTH."""
        return self.verdict == "PASS"

    @property
    def verdict(self) -> str:
        """"FAIL" if a quantity failed, else "NOT SMOOTH" if one could not be checked for a
        kink of the function at this stress, else "PASS"."""
        if self.failures:
            return "FAIL"
        return "NOT SMOOTH" if self.not_smooth else "PASS"

    @property
    def failures(self) -> list[QuantityCheck]:
        """The checks that failed: a derivative that disagrees with consistent finite
        differences."""
        return [check for check in self.checks if check.passed is False]

    @property
    def not_smooth(self) -> list[QuantityCheck]:
        """The checks that could not be made because the function is not smooth here."""
        return [check for check in self.checks if check.status == "NOT SMOOTH"]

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
                 f"{self.verdict} (relative tolerance {self.rtol:g})",
                 f"  sigma_prime_tilde = [{stress}]",
                 f"  state = [{state}]"]
        lines += ["  " + str(check) for check in self.checks]
        return "\n".join(lines)

    def __repr__(self) -> str:
        return (f"<DerivativeReport {self.model_name}: "
                f"{self.verdict}, {len(self.checks)} quantities>")


class _Differences:
    """Finite differences of a function along several directions, and whether they are
    consistent with a smooth function.

    Each derivative is taken with steps ±h and ±h/2: ``numeric`` is the Richardson
    extrapolation of the two central differences (error of order h⁴); ``below`` and
    ``above`` are the one-sided differences over h/2. For a smooth function the gap between
    the one-sided differences (h·f'' over h) halves with the step and the two central
    differences agree to order h²; at a kink within the step the gap keeps the size of the
    jump in the gradient, or the central differences differ.

    The function may return a scalar or an array; each attribute then has one row per
    direction, and ``size`` holds the largest magnitude of each entry over the evaluations.
    """

    def __init__(self, evaluate, steps):
        f0 = np.asarray(evaluate(None, 0.0), dtype=float)
        shape = (len(steps),) + f0.shape
        self.numeric, self.below, self.above = np.empty(shape), np.empty(shape), np.empty(shape)
        self.gap, self.gap_half, self.spread = np.empty(shape), np.empty(shape), np.empty(shape)
        self.size = np.empty(shape)
        for i, h in enumerate(steps):
            fp, fm = (np.asarray(evaluate(i, h), dtype=float),
                      np.asarray(evaluate(i, -h), dtype=float))
            fp2, fm2 = (np.asarray(evaluate(i, 0.5 * h), dtype=float),
                        np.asarray(evaluate(i, -0.5 * h), dtype=float))
            self.size[i] = np.max(np.abs([f0, fp, fm, fp2, fm2]), axis=0)
            wide, narrow = (fp - fm) / (2.0 * h), (fp2 - fm2) / h
            self.numeric[i] = (4.0 * narrow - wide) / 3.0
            self.below[i], self.above[i] = (f0 - fm2) / (0.5 * h), (fp2 - f0) / (0.5 * h)
            self.gap[i] = abs(fp - 2.0 * f0 + fm) / h
            self.gap_half[i] = abs(fp2 - 2.0 * f0 + fm2) / (0.5 * h)
            self.spread[i] = abs(wide - narrow)

    def kinked(self, tolerance):
        """Mask of the directions in which the function is not smooth within the step."""
        with np.errstate(invalid="ignore"):
            gap_stays = (self.gap_half > tolerance) & (self.gap_half > 0.75 * self.gap)
        return gap_stays | (self.spread > tolerance) | ~np.isfinite(self.numeric)


def _stress_differences(function, S, state, h):
    """Differences of function(S, state) w.r.t. the six stress-vector components."""
    def evaluate(n, delta):
        T = S.copy()
        if n is not None:
            i, j = INDICES[n]
            T[i, j] += delta
            if i != j:
                # One vector component is both tensor entries.
                T[j, i] += delta
        return float(function(T, state.copy()))
    return _Differences(evaluate, [h] * 6)


_NOT_SMOOTH = ("not smooth here: {what} from below and above, or with two step sizes, "
               "disagree at {where} ({detail}): it has a kink or corner within the step "
               "({step:.3g}) of this point{examples}, where no finite difference can check a "
               "derivative. The result is not a fault of the model; check at a point nearby"
               "{nearby}.")


def _compare_gradient(name, analytic, differences, rtol, function_name, step):
    numeric = differences.numeric
    if not np.all(np.isfinite(analytic)):
        return QuantityCheck(name, False, math.inf, None, analytic, numeric,
                             f"{name} is not finite: {analytic}.")
    finite = np.isfinite(numeric)
    scale = max(np.max(np.abs(numeric[finite]), initial=0.0), np.max(np.abs(analytic)))
    kinked = differences.kinked(rtol * scale)
    if scale == 0.0 and not kinked.any():
        return QuantityCheck(name, True, 0.0, None, analytic, numeric, "both zero")
    with np.errstate(invalid="ignore"):
        errors = np.where(finite, np.abs(analytic - numeric) / (scale or 1.0), math.inf)
    bad = errors > rtol
    if not bad.any():
        worst = int(np.argmax(errors))
        message = ""
        if kinked.any():
            message = (f"{function_name} has a kink within the step at "
                       f"{', '.join(COMPONENTS[n] for n in np.flatnonzero(kinked))}, but "
                       "the central difference agrees.")
        return QuantityCheck(name, True, float(errors[worst]), COMPONENTS[worst], analytic,
                             numeric, message)
    if np.all(kinked[bad]):
        worst = int(np.argmax(np.where(bad, errors, -1.0)))
        shown = np.flatnonzero(bad)
        detail = "; ".join(f"{COMPONENTS[n]}: from below {differences.below[n]:.6g}, from "
                           f"above {differences.above[n]:.6g}, analytic {analytic[n]:.6g}"
                           for n in shown[:3])
        message = _NOT_SMOOTH.format(what=f"the finite differences of {function_name}",
                                     where=", ".join(COMPONENTS[n] for n in shown),
                                     detail=detail, step=step,
                                     examples=" (the isotropic axis of a function of the "
                                     "Lode angle, a corner or apex of the surface)",
                                     nearby=", off the axis or corner")
        return QuantityCheck(name, None, float(errors[worst]), COMPONENTS[worst], analytic,
                             numeric, message, smooth=False)
    # A real disagreement: judge on the components where f is smooth.
    errors = np.where(kinked, 0.0, errors)
    worst = int(np.argmax(errors))
    error = float(errors[worst])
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
    return QuantityCheck(name, False, error, COMPONENTS[worst], analytic, numeric, message)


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
        the magnitude of Σ (∂f/∂state)·B_s and aᵀ·D_e·b, the term that H is added to in the plastic
        multiplier's denominator, so that H ≈ 0 (perfect plasticity, critical state) is
        judged on the scale where it matters.
    step : float
        Finite-difference step relative to the largest stress component (and to each state
        variable's magnitude; an absolute step where that is zero). Each derivative is also
        taken with half the step, from both sides: the differences must be consistent with
        a smooth function for a disagreement to count as a failure.

    Returns
    -------
    DerivativeReport
        Truthy exactly when every checked quantity passes; ``report.verdict`` is "PASS",
        "FAIL" or "NOT SMOOTH" (the function has a kink or corner within the step, where
        finite differences cannot check a derivative: not a fault of the model, check at a
        point nearby); ``print`` it for a table.

    Notes
    -----
    ``H_s`` is compared entry by entry with (∂f/∂state_i)·B_s_i when it has one entry per
    state variable (and by its sum otherwise; the engine itself only uses the sum). A model
    without state variables returns empty ``H_s`` and ``B_s``.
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

    checks = [_compare_gradient("df_dsigma_prime", a,
                                _stress_differences(model.compute_f, S, state, h), rtol,
                                "compute_f", h)]

    compute_g = getattr(model, "compute_g", None)
    if callable(compute_g):
        checks.append(_compare_gradient("dg_dsigma_prime", b,
                                        _stress_differences(compute_g, S, state, h), rtol,
                                        "compute_g", h))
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
    steps = [step * abs(x) if x != 0.0 else step for x in state]

    def evaluate(i, delta):
        x = state.copy()
        if i is not None:
            x[i] += delta
        return float(model.compute_f(S.copy(), x))

    differences = _Differences(evaluate, steps)
    terms = differences.numeric * B_s
    expected = float(np.sum(terms))
    # Judged against the denominator aᵀ·D_e·b + H of the plastic multiplier, so that H ≈ 0
    # (perfect plasticity, critical state) is judged on the scale where it matters.
    scale = max(abs(expected), abs(H), np.max(np.abs(terms), initial=0.0),
                np.max(np.abs(H_s), initial=0.0))
    compute_D_e = getattr(model, "compute_D_e", None)
    if callable(compute_D_e):
        D_e = np.asarray(compute_D_e(S.copy(), np.zeros((3, 3))), dtype=float)
        scale = max(scale, abs(float(a @ D_e @ b)))
    if not (math.isfinite(H) and np.all(np.isfinite(H_s))):
        return QuantityCheck(name, False, math.inf, None, H, expected,
                             f"sum(H_s) = {H!r}: not finite.")
    message = f"sum(H_s) = {H:.6g}, sum((df/dstate)*B_s) = {expected:.6g}."
    per_entry = state.size > 1 and H_s.size == state.size
    if per_entry:
        message += (" Per entry: H_s = [" + ", ".join(f"{x:.6g}" for x in H_s)
                    + "], (df/dstate)*B_s = [" + ", ".join(f"{x:.6g}" for x in terms) + "].")
    # Directions with B_s = 0 do not enter the check, however f depends on them.
    kinked = differences.kinked(rtol * scale / np.maximum(np.abs(B_s), 1e-300)) & (B_s != 0.0)
    with np.errstate(invalid="ignore"):
        if per_entry:
            entry_errors = np.abs(H_s - terms) / (scale or 1.0)
        else:
            entry_errors = np.array([abs(H - expected) / (scale or 1.0)])
    entry_errors = np.where(np.isfinite(entry_errors), entry_errors, math.inf)
    error = float(np.max(entry_errors)) if entry_errors.size else 0.0
    if state.size:
        worst = int(np.argmax(entry_errors)) if per_entry else int(np.argmax(np.abs(terms)))
        where = state_names[worst]
    else:
        worst, where = 0, None
    if error <= rtol:
        return QuantityCheck(name, True, error, where, H, expected, message)
    if kinked.any():
        detail = "; ".join(f"{state_names[i]}: from below {differences.below[i]:.6g}, "
                           f"from above {differences.above[i]:.6g}"
                           for i in np.flatnonzero(kinked)[:3])
        message += " " + _NOT_SMOOTH.format(
            what="the finite differences of compute_f in the state",
            where=", ".join(state_names[i] for i in np.flatnonzero(kinked)), detail=detail,
            step=max(steps[i] for i in np.flatnonzero(kinked)), examples="", nearby="")
        return QuantityCheck(name, None, error, where, H, expected, message, smooth=False)
    H_w, T_w = (float(H_s[worst]), float(terms[worst])) if per_entry else (H, expected)
    if per_entry and abs(H - expected) <= rtol * scale:
        message += (f" The sums agree, so the engine (which uses only the sum) integrates "
                    f"as it should, but H_s[{worst}] ({state_names[worst]}) should be "
                    f"(df/d{state_names[worst]})*B_s[{worst}] = {T_w:.6g}, not {H_w:.6g}: "
                    "are the entries in the order of the state variables?")
    elif H_w != 0.0 and abs(H_w + T_w) <= rtol * scale:
        message += (" They differ in sign: the state changes by -delta_lambda*B_s during "
                    "plastic flow; check the sign of B_s (or of H_s).")
    elif H_w == 0.0:
        message += (" H_s sums to zero but f changes as the state moves: a hardening "
                    "term is missing from H_s." if not per_entry else
                    f" H_s[{worst}] is zero but f changes as {state_names[worst]} moves: "
                    "a hardening term is missing from H_s.")
    elif T_w == 0.0 and state.size == 0:
        message += " The model has no state variables, so H_s must sum to zero."
    elif T_w == 0.0:
        message += (" B_s is zero, or f does not depend on the state: either a term is "
                    "missing from B_s or H_s should be zero.")
    return QuantityCheck(name, False, error, where, H, expected, message)
