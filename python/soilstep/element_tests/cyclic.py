"""Cyclic tests under stress control: a cyclic stress ratio, drained or at constant volume,
stopped at a double-amplitude strain, a pore pressure ratio or flow, with the count of cycles
to that criterion."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from .. import abstract
from .driver import ElementTestError, run
from .paths import SHEAR, Step
from .ready import _ZERO_SHEAR, _at_start, _described, _start
from .results import ElementTestResult

__all__ = ["cyclic_simple_shear_stress", "cyclic_triaxial_stress"]

def _stress_cycles(mean, amplitude, n_cycles, n_increments):
    """Targets mean -> mean + a -> mean - a -> mean, repeated; n_increments per quarter cycle."""
    n = int(n_increments)
    return [(mean + amplitude, n), (mean - amplitude, 2 * n), (mean, n)] * int(n_cycles)


def _check_cyclic(csr, n_cycles, n_increments, strain_limit, u_ratio_limit, drained):
    csr = float(csr)
    if not (np.isfinite(csr) and csr > 0.0):
        raise ValueError(f"csr must be a positive number, got {csr!r}")
    if int(n_cycles) != n_cycles or n_cycles < 1:
        raise ValueError(f"n_cycles must be a positive whole number, got {n_cycles!r}")
    if int(n_increments) != n_increments or n_increments < 1:
        raise ValueError(f"n_increments must be a positive whole number, got {n_increments!r}")
    if strain_limit is not None and not (np.isfinite(strain_limit) and strain_limit > 0.0):
        raise ValueError(f"strain_limit must be a positive number or None, got {strain_limit!r}")
    if u_ratio_limit is not None:
        if drained:
            raise ValueError("u_ratio_limit needs an undrained (constant-volume) test: a "
                             "drained test has no excess pore pressure")
        if not 0.0 < u_ratio_limit <= 1.0:
            raise ValueError(f"u_ratio_limit must be in (0, 1], got {u_ratio_limit!r}")
    return csr


def _failure_criterion(strain_column, strain_limit, level0, level_of, u_ratio_limit,
                       rows_per_cycle):
    """The driver's stop hook: a double-amplitude strain (peak to peak over the last cycle)
    at or beyond strain_limit, or a pore pressure ratio at or beyond u_ratio_limit."""

    def stop(result):
        rows = len(result)
        if strain_limit is not None:
            window = strain_column(result)[max(0, rows - 1 - rows_per_cycle):]
            double_amplitude = float(window.max() - window.min())
            if double_amplitude >= strain_limit:
                return (f"double-amplitude strain {double_amplitude:.4g} reached the limit "
                        f"{strain_limit:g}")
        if u_ratio_limit is not None:
            u_ratio = (level0 - level_of(result)) / level0
            if u_ratio >= u_ratio_limit:
                return f"pore pressure ratio {u_ratio:.4g} reached the limit {u_ratio_limit:g}"
        return None

    return stop


def _run_cyclic(model, steps, stop, rows_per_cycle, options, runner=None):
    """Run until the stop hook or the end; a cyclic stress the model can no longer carry ends
    the test too (the soil has failed: flow), with the reason in ``stopped``."""
    try:
        result = runner() if runner else run(model, steps, stop=stop, **options)
    except ElementTestError as error:
        if error.result is None or len(error.result) < 2:
            raise
        result = error.result
        result.stopped = f"the cyclic stress could not be carried: {error}"
    if result.stopped is not None:
        result.cycles_to_failure = int(np.ceil((len(result) - 1) / rows_per_cycle))
    return result


def cyclic_simple_shear_stress(model: abstract.Elastic, *, csr: float, n_cycles: int,
                               drained: bool = False, strain_limit: float | None = 0.05,
                               u_ratio_limit: float | None = None, n_increments: int = 25,
                               p0: float | None = None, K0: float = 1.0,
                               sigma_v0: float | None = None,
                               stress0: Sequence[float] | None = None,
                               **options: Any) -> ElementTestResult:
    """Cyclic simple shear under stress control: tau_12 cycles tau_0 -> tau_0 + csr sigma_v0 ->
    tau_0 - csr sigma_v0 -> tau_0, ``n_cycles`` times, ``n_increments`` per quarter cycle, with
    zero lateral strain, under constant vertical stress (drained) or constant volume.

    The test stops when the double-amplitude shear strain gamma (peak to peak over the last
    cycle) reaches ``strain_limit`` (None: no limit), when the pore pressure ratio
    (sigma_v0 - sigma_v) / sigma_v0 of a constant-volume test reaches ``u_ratio_limit``, or
    when the model can no longer carry the cyclic shear stress. Then ``result.stopped`` says
    why and ``result.cycles_to_failure`` holds the cycle in which it happened (1 for the
    first); it stays None when the test runs all its cycles. sigma_v0 is the start stress
    sigma_11 (see :func:`~soilstep.element_tests.triaxial` for the start keywords);
    ``options`` go to :func:`run`.
    """
    csr = _check_cyclic(csr, n_cycles, n_increments, strain_limit, u_ratio_limit, drained)
    sigma0 = _start(model, p0, K0, sigma_v0, stress0)
    known = _at_start(model, "simple shear")
    if not sigma0[0] > 0.0:
        raise ValueError(f"cyclic stress ratio needs a positive vertical start stress, got "
                         f"sigma_11 = {sigma0[0]:g}; give p0, sigma_v0 or stress0")
    strain = {"22": 0.0, "33": 0.0, "13": 0.0, "23": 0.0}
    held = {"11": sigma0[0]} if drained else {}
    if not drained:
        strain["11"] = 0.0
    steps = [Step(n, strain=strain, stress={**held, "12": tau})
             for tau, n in _stress_cycles(sigma0[3], csr * sigma0[0], n_cycles, n_increments)]
    rows_per_cycle = 4 * int(n_increments)
    stop = _failure_criterion(lambda r: r.strain[:, 3], strain_limit, sigma0[0],
                              lambda r: r.stress[-1, 0], u_ratio_limit, rows_per_cycle)
    options.setdefault("name", f"cyclic simple shear, stress control "
                               f"({'drained' if drained else 'constant volume'})")
    result = _run_cyclic(model, steps, stop, rows_per_cycle, options)
    return _described(result, "simple shear", known, bool(drained), rows_per_cycle)


def _undrained_q_increment(model, sigma, state, target, slope, level, options, where):
    """One increment of undrained triaxial stress control: the axial strain d (radial strains
    -d/2, so no volume change) for which q reaches ``target``, by secant iteration on
    strain-controlled increments of :func:`run` from the converged state. Returns the
    increment's result and the secant slope dq/d for the next increment."""
    q_start = sigma[0] - sigma[2]
    tol = 1e-8 * level
    previous = (0.0, q_start - target)
    # Strains known to give q below and above the target; no strain gives q_start.
    low, high = (0.0, None) if previous[1] < 0.0 else (None, 0.0)
    d = float(np.clip((target - q_start) / slope, -0.05, 0.05))
    for _ in range(60):
        model.set_sigma_prime_tilde(sigma)
        model.set_state_variables(state)
        trial = run(model, [Step(1, strain={"11": d, "22": -d / 2, "33": -d / 2, **_ZERO_SHEAR})],
                    **options)
        residual = trial.stress[-1, 0] - trial.stress[-1, 2] - target
        if abs(residual) <= tol:
            return trial, slope
        if residual < 0.0:
            low = d if low is None else max(low, d)
        else:
            high = d if high is None else min(high, d)
        if residual != previous[1]:
            slope = (residual - previous[1]) / (d - previous[0])
        previous = (d, residual)
        step = -residual / slope if np.isfinite(slope) and slope > 0.0 else None
        if low is not None and high is not None:
            # Bracketed: the secant step where it stays inside, else halve the bracket (the
            # curve has a kink where the model starts or stops yielding).
            new = d + step if step is not None else None
            if new is None or not min(low, high) < new < max(low, high):
                new = 0.5 * (low + high)
            d = new
        elif step is None:
            break  # q no longer rises with the strain: the target is beyond the strength
        else:
            d = d + float(np.clip(step, -0.05, 0.05))
    model.set_sigma_prime_tilde(sigma)
    model.set_state_variables(state)
    raise ElementTestError(f"{where}: the target q = {target:.6g} is beyond what the model "
                           f"can carry undrained (q reached {q_start:.6g})", 0, 0, 0)


def _undrained_piece(model, sigma, state, target, slope, level, options, where, depth=0):
    """The increment to ``target`` in one go or, where that fails (a kink of q against the
    strain, where the model starts to yield), as two halves, at most six levels deep.
    Returns the strain increment, the last row and the slope."""
    try:
        trial, slope = _undrained_q_increment(model, sigma, state, target, slope, level,
                                              options, where)
        return np.array(trial._rows[-1][1]), trial._rows[-1], slope
    except ElementTestError:
        if depth >= 6:
            raise
    middle = 0.5 * (sigma[0] - sigma[2] + target)
    first, row, slope = _undrained_piece(model, sigma, state, middle, slope, level, options,
                                         where, depth + 1)
    second, row, slope = _undrained_piece(model, np.array(row[2]), np.array(row[5]), target,
                                          slope, level, options, where, depth + 1)
    return first + second, row, slope


def _undrained_triaxial_stress(model, sigma0, targets, stop, name, options):
    """Undrained (constant-volume) triaxial cycles of q; rows as :func:`run` gives them."""
    options = {k: v for k, v in options.items() if k not in ("progress", "stop", "name")}
    state = np.array(model.get_state_variables(), dtype=float).reshape(-1)
    sigma = sigma0.copy()
    start = run(model, [Step(1, strain={c: 0.0 for c in ("11", "22", "33", *SHEAR)})],
                name=name, **options)
    model.set_sigma_prime_tilde(sigma)
    model.set_state_variables(state)
    result = ElementTestResult(name, start.state_names, start.e0)
    result._rows.append(start._rows[0])
    level = max(float(np.abs(sigma0).max()), 1e-12)
    slope = 3.0 * _secant_start(model, sigma, state, options)
    strain = np.zeros(6)
    for k, (q_end, n) in enumerate(targets, start=1):
        q_begin = sigma[0] - sigma[2]
        for i in range(1, n + 1):
            target = q_begin + (q_end - q_begin) * i / n
            where = f"{name}: step {k} of {len(targets)}, increment {i} of {n}"
            try:
                d_strain, row, slope = _undrained_piece(model, sigma, state, target, slope,
                                                        level, options, where)
            except ElementTestError as error:
                error.result = result
                raise
            strain = strain + d_strain
            result._rows.append((k, strain.copy(), *row[2:]))
            result.__dict__.pop("_arrays", None)
            sigma = np.array(row[2], dtype=float)
            state = np.array(row[5], dtype=float)
            reason = stop(result)
            if reason:
                result.stopped = reason
                return result
    return result


def _secant_start(model, sigma, state, options):
    """dq/d(eps_a) / 3 from a small undrained trial: the start of the secant iteration."""
    d = 1e-6
    trial = run(model, [Step(1, strain={"11": d, "22": -d / 2, "33": -d / 2, **_ZERO_SHEAR})],
                **options)
    model.set_sigma_prime_tilde(sigma)
    model.set_state_variables(state)
    dq = (trial.stress[-1, 0] - trial.stress[-1, 2]) - (sigma[0] - sigma[2])
    return dq / d / 3.0 if dq > 0.0 else 1.0


def cyclic_triaxial_stress(model: abstract.Elastic, *, csr: float, n_cycles: int,
                           drained: bool = False, strain_limit: float | None = 0.05,
                           u_ratio_limit: float | None = None, n_increments: int = 25,
                           p0: float | None = None, K0: float = 1.0,
                           sigma_v0: float | None = None, stress0: Sequence[float] | None = None,
                           **options: Any) -> ElementTestResult:
    """Cyclic triaxial test under stress control: q goes q_0 -> q_0 + 2 csr p'_0 ->
    q_0 - 2 csr p'_0 -> q_0, ``n_cycles`` times, ``n_increments`` per quarter cycle
    (csr = q_cyclic / (2 p'_0)), under constant cell pressure (drained) or constant volume.

    Drained, the axial stress is a target of the path with the radial stresses held. Undrained,
    the radial strains are tied to the unknown axial strain (-1/2 each), which a :class:`Step`
    does not express: each increment finds the axial strain for its q by secant iteration on
    strain-controlled increments of :func:`run` (so ``progress`` is not reported).

    The test stops when the double-amplitude axial strain (peak to peak over the last cycle)
    reaches ``strain_limit`` (None: no limit), when the pore pressure ratio Δu/σ′3c =
    (σ′r0 − σ′r)/σ′r0 of an undrained test (the cell pressure is constant, so the radial
    effective stress falls by Δu) reaches ``u_ratio_limit``, or when the model can no longer
    carry the cyclic stress; ``result.stopped`` and ``result.cycles_to_failure`` as in
    :func:`cyclic_simple_shear_stress`.
    """
    csr = _check_cyclic(csr, n_cycles, n_increments, strain_limit, u_ratio_limit, drained)
    sigma0 = _start(model, p0, K0, sigma_v0, stress0)
    known = _at_start(model, "triaxial")
    p_0 = float(sigma0[:3].mean())
    if not p_0 > 0.0:
        raise ValueError(f"cyclic stress ratio needs a positive mean start stress, got "
                         f"p'_0 = {p_0:g}; give p0, sigma_v0 or stress0")
    q0 = sigma0[0] - sigma0[2]
    targets = _stress_cycles(q0, 2.0 * csr * p_0, n_cycles, n_increments)
    rows_per_cycle = 4 * int(n_increments)
    # The pore pressure ratio of a constant cell pressure: (sigma'_r0 - sigma'_r) / sigma'_r0.
    radial = float(sigma0[1:3].mean())
    if u_ratio_limit is not None and not radial > 0.0:
        raise ValueError(f"u_ratio_limit needs a positive radial start stress, got "
                         f"sigma'_r = {radial:g}")
    stop = _failure_criterion(lambda r: r.strain[:, 0], strain_limit, radial,
                              lambda r: r.stress[-1, 1:3].mean(), u_ratio_limit, rows_per_cycle)
    options.setdefault("name", f"cyclic triaxial, stress control "
                               f"({'drained' if drained else 'undrained'})")
    if drained:
        steps = [Step(n, strain=_ZERO_SHEAR,
                      stress={"11": sigma0[2] + q, "22": sigma0[1], "33": sigma0[2]})
                 for q, n in targets]
        result = _run_cyclic(model, steps, stop, rows_per_cycle, options)
    else:
        name = options.pop("name")
        result = _run_cyclic(model, None, stop, rows_per_cycle, options,
                             lambda: _undrained_triaxial_stress(model, sigma0, targets, stop,
                                                                name, options))
    return _described(result, "triaxial", known, bool(drained), rows_per_cycle)
