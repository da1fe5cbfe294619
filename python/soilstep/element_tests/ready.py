"""Ready laboratory tests: triaxial (under constant cell pressure or constant p′), oedometer,
isotropic compression, simple shear and their cyclic forms, built as steps for :func:`run`."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from .. import abstract
from .._voigt import to_tensor
from ..models.lines import strength_lines_of
from .driver import run
from .paths import SHEAR, Step
from .results import ElementTestResult

__all__ = ["start_stress", "triaxial", "triaxial_constant_p", "cyclic_triaxial", "oedometer",
           "isotropic_compression", "simple_shear", "cyclic_simple_shear"]

# Ready tests. Each starts from the model's current stress and state, or from the start stress
# that p0, sigma_v0 (with K0) or stress0 give, and takes the driver's keyword options (rtol,
# tangent, progress, ...).

_ZERO_SHEAR = {c: 0.0 for c in SHEAR}

def start_stress(p0: float | None = None, K0: float = 1.0, sigma_v0: float | None = None,
                 stress0: Sequence[float] | None = None) -> np.ndarray | None:
    """The start stress (6 components) that the ready tests' start keywords give, or None when
    none of ``p0``, ``sigma_v0``, ``stress0`` is given.

    Parameters
    ----------
    p0 : float, optional
        Mean effective stress; with ``K0`` the vertical stress is 3 p0 / (1 + 2 K0).
    K0 : float
        Horizontal (22, 33) over vertical (11) effective stress, positive.
    sigma_v0 : float, optional
        Vertical effective stress; the horizontal stresses are K0 times it.
    stress0 : sequence of 6 floats, optional
        The six components; ``K0`` must then keep its default.

    Raises
    ------
    ValueError
        More than one of ``p0``, ``sigma_v0``, ``stress0``; a K0 that is not a positive
        finite number or that goes with ``stress0``; a stress0 that is not six finite numbers.
    """
    given = [name for name, v in (("p0", p0), ("sigma_v0", sigma_v0), ("stress0", stress0))
             if v is not None]
    if len(given) > 1:
        raise ValueError(f"give one start stress, not {' and '.join(given)}")
    K0 = float(K0)
    if not (np.isfinite(K0) and K0 > 0.0):
        raise ValueError(f"K0 must be a positive number, got {K0!r}")
    if stress0 is not None:
        if K0 != 1.0:
            raise ValueError("K0 goes with p0 or sigma_v0, not with stress0 (its six "
                             "components say the horizontal stresses)")
        sigma = np.array(stress0, dtype=float).reshape(-1)
        if sigma.size != 6 or not np.isfinite(sigma).all():
            raise ValueError(f"stress0 must be six finite components (11, 22, 33, 12, 13, 23), "
                             f"got {stress0!r}")
        return sigma
    if p0 is not None:
        vertical = 3.0 * float(p0) / (1.0 + 2.0 * K0)
    elif sigma_v0 is not None:
        vertical = float(sigma_v0)
    else:
        return None
    if not np.isfinite(vertical):
        raise ValueError(f"the start stress must be finite, got {given[0]} = "
                         f"{p0 if p0 is not None else sigma_v0!r}")
    return np.array([vertical, K0 * vertical, K0 * vertical, 0.0, 0.0, 0.0])


def _start(model, p0=None, K0=1.0, sigma_v0=None, stress0=None):
    sigma = start_stress(p0, K0, sigma_v0, stress0)
    if sigma is not None:
        model.set_sigma_prime_tilde(sigma)
    return np.array(model.get_sigma_prime_tilde(), dtype=float).reshape(6)


# A unit shear strain in the triaxial mode: eps_a = 1, eps_r = -1/2 (no volume change), so
# that eps_s = 2/3 (eps_a - eps_r) = 1.
_TRIAXIAL_SHEAR = np.array([1.0, -0.5, -0.5, 0.0, 0.0, 0.0])


def _shear_modulus(model, test):
    """G0: the model's elastic shear modulus at its current stress (the start of shear), in
    the test's own mode: dq/(3 d eps_s) in a triaxial test, d tau/d gamma in simple shear.
    None where the elastic matrix cannot be had or gives no positive modulus."""
    if test not in ("triaxial", "simple shear"):
        return None
    try:
        sigma = to_tensor(np.array(model.get_sigma_prime_tilde(), dtype=float).reshape(6))
        D = np.array(model.compute_D_e(sigma, np.zeros((3, 3))), dtype=float).reshape(6, 6)
    except Exception:  # a model's own method, at a stress the test may still reach: no G0
        return None
    if test == "triaxial":
        response = D @ _TRIAXIAL_SHEAR
        G = (response[0] - 0.5 * (response[1] + response[2])) / 3.0
    else:
        G = D[3, 3]
    return float(G) if np.isfinite(G) and G > 0.0 else None


def _at_start(model, test):
    """What the readouts and plots take from the model, taken before the run: its strength
    lines (a faulty strength_lines() is named before any increment) and G0."""
    return strength_lines_of(model), _shear_modulus(model, test)


def _described(result, test, known, drained=None, rows_per_cycle=None):
    """Say what the ready test was: its columns and plot panels follow from it."""
    result.test, result.drained, result.rows_per_cycle = test, drained, rows_per_cycle
    result.strength_lines, result.G0 = known
    return result


def _as_list(values):
    if np.ndim(values) == 0:
        return [float(values)]
    return [float(v) for v in values]


def _triaxial_step(sigma0, d_eps_a, drained, n):
    if drained:
        # Cell pressure held: radial stresses stay at their initial values.
        return Step(n, strain={"11": d_eps_a, **_ZERO_SHEAR},
                    stress={"22": sigma0[1], "33": sigma0[2]})
    # Undrained (no volume change): radial strains take up half the axial strain each.
    return Step(n, strain={"11": d_eps_a, "22": -d_eps_a / 2, "33": -d_eps_a / 2, **_ZERO_SHEAR})


# Every ready test starts from the model's current stress unless p0, sigma_v0 or stress0 is
# given (see start_stress); the start stress is set on the model before the run.


def triaxial(model: abstract.Elastic, *, drained: bool = True, compression: bool = True,
             axial_strain: float = 0.15, n_increments: int = 100, p0: float | None = None,
             K0: float = 1.0, sigma_v0: float | None = None,
             stress0: Sequence[float] | None = None, **options: Any) -> ElementTestResult:
    """Axial strain (component 11) to ``axial_strain`` (a magnitude; ``compression=False`` for
    extension) under constant cell pressure (drained) or constant volume (undrained).

    The start stress comes from ``p0``/``sigma_v0`` with ``K0`` or from ``stress0`` (see
    :func:`start_stress`), else it is the model's current stress."""
    sigma0 = _start(model, p0, K0, sigma_v0, stress0)
    known = _at_start(model, "triaxial")
    d = abs(float(axial_strain)) * (1.0 if compression else -1.0)
    kind = ("drained" if drained else "undrained") + (" compression" if compression else " extension")
    options.setdefault("name", f"triaxial {kind}")
    result = run(model, [_triaxial_step(sigma0, d, drained, n_increments)], **options)
    return _described(result, "triaxial", known, bool(drained))


def triaxial_constant_p(model: abstract.Elastoplastic | abstract.Elastic, *,
                        q: float | Sequence[float], n_increments: int = 100,
                        p0: float | None = None, K0: float = 1.0,
                        sigma_v0: float | None = None, stress0: Sequence[float] | None = None,
                        **options: Any) -> ElementTestResult:
    """Drained triaxial test at constant mean effective stress p′: the deviator stress
    q = σ′11 − σ′r goes through the targets ``q`` (one value or a sequence, kPa; negative
    for extension) with σ′11 changing by 2/3 Δq and the radial stresses by −1/3 Δq each, so
    that p′ stays at its start value; ``n_increments`` per target. The path is under stress
    control: a target beyond the model's strength at that p′ raises ElementTestError. Start
    stress as in :func:`triaxial`."""
    sigma0 = _start(model, p0, K0, sigma_v0, stress0)
    known = _at_start(model, "triaxial")
    q0 = sigma0[0] - 0.5 * (sigma0[1] + sigma0[2])
    steps = []
    for target in _as_list(q):
        dq = target - q0
        steps.append(Step(n_increments, strain=_ZERO_SHEAR,
                          stress={"11": sigma0[0] + 2.0 * dq / 3.0, "22": sigma0[1] - dq / 3.0,
                                  "33": sigma0[2] - dq / 3.0}))
    options.setdefault("name", "triaxial at constant p'")
    return _described(run(model, steps, **options), "triaxial", known, True)


def _cycles(amplitude, n_cycles, n_increments):
    """Strain steps 0 -> +a -> -a -> 0, repeated; n_increments per quarter cycle."""
    a, n = float(amplitude), int(n_increments)
    return [(a, n), (-2 * a, 2 * n), (a, n)] * int(n_cycles)


def cyclic_triaxial(model: abstract.Elastic, *, amplitude: float, n_cycles: int,
                    drained: bool = True, n_increments: int = 25, p0: float | None = None,
                    K0: float = 1.0, sigma_v0: float | None = None,
                    stress0: Sequence[float] | None = None,
                    **options: Any) -> ElementTestResult:
    """Axial strain cycles 0 -> +amplitude -> -amplitude -> 0, ``n_cycles`` times;
    ``n_increments`` per quarter cycle. Start stress as in :func:`triaxial`."""
    sigma0 = _start(model, p0, K0, sigma_v0, stress0)
    known = _at_start(model, "triaxial")
    steps = [_triaxial_step(sigma0, d, drained, n) for d, n in _cycles(amplitude, n_cycles, n_increments)]
    options.setdefault("name", f"cyclic triaxial ({'drained' if drained else 'undrained'})")
    return _described(run(model, steps, **options), "triaxial", known, bool(drained),
                      4 * int(n_increments))


def oedometer(model: abstract.Elastic, *, axial_stress: float | Sequence[float],
              n_increments: int = 50, p0: float | None = None, K0: float = 1.0,
              sigma_v0: float | None = None, stress0: Sequence[float] | None = None,
              **options: Any) -> ElementTestResult:
    """One-dimensional compression: the axial stress goes through the targets ``axial_stress``
    (one value or a sequence, e.g. load then unload) with zero lateral and shear strain;
    ``n_increments`` per target. Start stress as in :func:`triaxial`."""
    _start(model, p0, K0, sigma_v0, stress0)
    known = _at_start(model, "oedometer")
    steps = [Step(n_increments, stress={"11": s}, strain={"22": 0.0, "33": 0.0, **_ZERO_SHEAR})
             for s in _as_list(axial_stress)]
    options.setdefault("name", "oedometer")
    return _described(run(model, steps, **options), "oedometer", known)


def isotropic_compression(model: abstract.Elastic, *, p: float | Sequence[float],
                          n_increments: int = 50, p0: float | None = None, K0: float = 1.0,
                          sigma_v0: float | None = None, stress0: Sequence[float] | None = None,
                          **options: Any) -> ElementTestResult:
    """All three normal stresses go through the targets ``p`` (one value or a sequence) with zero
    shear strain; ``n_increments`` per target. Start stress as in :func:`triaxial`."""
    _start(model, p0, K0, sigma_v0, stress0)
    known = _at_start(model, "isotropic")
    steps = [Step(n_increments, stress={"11": v, "22": v, "33": v}, strain=_ZERO_SHEAR)
             for v in _as_list(p)]
    options.setdefault("name", "isotropic compression")
    return _described(run(model, steps, **options), "isotropic", known)


def _simple_shear_step(sigma0, d_gamma, drained, n):
    strain = {"22": 0.0, "33": 0.0, "12": d_gamma, "13": 0.0, "23": 0.0}
    if drained:
        # Constant vertical stress (component 11); lateral and other shear strains zero.
        return Step(n, strain=strain, stress={"11": sigma0[0]})
    return Step(n, strain={**strain, "11": 0.0})  # constant volume


def simple_shear(model: abstract.Elastic, *, shear_strain: float = 0.1, drained: bool = True,
                 n_increments: int = 100, p0: float | None = None, K0: float = 1.0,
                 sigma_v0: float | None = None, stress0: Sequence[float] | None = None,
                 **options: Any) -> ElementTestResult:
    """Engineering shear strain gamma_12 to ``shear_strain`` with zero lateral strain, under
    constant vertical stress sigma_11 (drained) or zero vertical strain (constant volume).
    Start stress as in :func:`triaxial`."""
    sigma0 = _start(model, p0, K0, sigma_v0, stress0)
    known = _at_start(model, "simple shear")
    options.setdefault("name", f"simple shear ({'drained' if drained else 'constant volume'})")
    result = run(model, [_simple_shear_step(sigma0, float(shear_strain), drained, n_increments)],
                 **options)
    return _described(result, "simple shear", known, bool(drained))


def cyclic_simple_shear(model: abstract.Elastic, *, amplitude: float, n_cycles: int,
                        drained: bool = True, n_increments: int = 25, p0: float | None = None,
                        K0: float = 1.0, sigma_v0: float | None = None,
                        stress0: Sequence[float] | None = None,
                        **options: Any) -> ElementTestResult:
    """Shear strain cycles 0 -> +amplitude -> -amplitude -> 0, ``n_cycles`` times;
    ``n_increments`` per quarter cycle. Start stress as in :func:`triaxial`."""
    sigma0 = _start(model, p0, K0, sigma_v0, stress0)
    known = _at_start(model, "simple shear")
    steps = [_simple_shear_step(sigma0, d, drained, n)
             for d, n in _cycles(amplitude, n_cycles, n_increments)]
    options.setdefault("name", f"cyclic simple shear ({'drained' if drained else 'constant volume'})")
    return _described(run(model, steps, **options), "simple shear", known, bool(drained),
                      4 * int(n_increments))
