"""Ready laboratory tests: triaxial, oedometer, isotropic compression, simple shear and their
cyclic forms, built as steps for :func:`run`."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from .. import abstract
from .driver import run
from .paths import SHEAR, Step
from .results import ElementTestResult

__all__ = ["triaxial", "cyclic_triaxial", "oedometer", "isotropic_compression", "simple_shear",
           "cyclic_simple_shear"]

# Ready tests. Each starts from the model's current stress and state (or from the isotropic
# stress p0 when given) and takes the driver's keyword options (rtol, tangent, progress, ...).

_ZERO_SHEAR = {c: 0.0 for c in SHEAR}


def _start(model, p0):
    if p0 is not None:
        p0 = float(p0)
        model.set_sigma_prime_tilde(np.array([p0, p0, p0, 0.0, 0.0, 0.0]))
    return np.array(model.get_sigma_prime_tilde(), dtype=float).reshape(6)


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


def triaxial(model: abstract.Elastic, *, drained: bool = True, compression: bool = True,
             axial_strain: float = 0.15, n_increments: int = 100, p0: float | None = None,
             **options: Any) -> ElementTestResult:
    """Axial strain (component 11) to ``axial_strain`` (a magnitude; ``compression=False`` for
    extension) under constant cell pressure (drained) or constant volume (undrained)."""
    sigma0 = _start(model, p0)
    d = abs(float(axial_strain)) * (1.0 if compression else -1.0)
    kind = ("drained" if drained else "undrained") + (" compression" if compression else " extension")
    options.setdefault("name", f"triaxial {kind}")
    return run(model, [_triaxial_step(sigma0, d, drained, n_increments)], **options)


def _cycles(amplitude, n_cycles, n_increments):
    """Strain steps 0 -> +a -> -a -> 0, repeated; n_increments per quarter cycle."""
    a, n = float(amplitude), int(n_increments)
    return [(a, n), (-2 * a, 2 * n), (a, n)] * int(n_cycles)


def cyclic_triaxial(model: abstract.Elastic, *, amplitude: float, n_cycles: int,
                    drained: bool = True, n_increments: int = 25, p0: float | None = None,
                    **options: Any) -> ElementTestResult:
    """Axial strain cycles 0 -> +amplitude -> -amplitude -> 0, ``n_cycles`` times;
    ``n_increments`` per quarter cycle."""
    sigma0 = _start(model, p0)
    steps = [_triaxial_step(sigma0, d, drained, n) for d, n in _cycles(amplitude, n_cycles, n_increments)]
    options.setdefault("name", f"cyclic triaxial ({'drained' if drained else 'undrained'})")
    return run(model, steps, **options)


def oedometer(model: abstract.Elastic, *, axial_stress: float | Sequence[float],
              n_increments: int = 50, p0: float | None = None,
              **options: Any) -> ElementTestResult:
    """One-dimensional compression: the axial stress goes through the targets ``axial_stress``
    (one value or a sequence, e.g. load then unload) with zero lateral and shear strain;
    ``n_increments`` per target."""
    _start(model, p0)
    steps = [Step(n_increments, stress={"11": s}, strain={"22": 0.0, "33": 0.0, **_ZERO_SHEAR})
             for s in _as_list(axial_stress)]
    options.setdefault("name", "oedometer")
    return run(model, steps, **options)


def isotropic_compression(model: abstract.Elastic, *, p: float | Sequence[float],
                          n_increments: int = 50, p0: float | None = None,
                          **options: Any) -> ElementTestResult:
    """All three normal stresses go through the targets ``p`` (one value or a sequence) with zero
    shear strain; ``n_increments`` per target."""
    _start(model, p0)
    steps = [Step(n_increments, stress={"11": v, "22": v, "33": v}, strain=_ZERO_SHEAR)
             for v in _as_list(p)]
    options.setdefault("name", "isotropic compression")
    return run(model, steps, **options)


def _simple_shear_step(sigma0, d_gamma, drained, n):
    strain = {"22": 0.0, "33": 0.0, "12": d_gamma, "13": 0.0, "23": 0.0}
    if drained:
        # Constant vertical stress (component 11); lateral and other shear strains zero.
        return Step(n, strain=strain, stress={"11": sigma0[0]})
    return Step(n, strain={**strain, "11": 0.0})  # constant volume


def simple_shear(model: abstract.Elastic, *, shear_strain: float = 0.1, drained: bool = True,
                 n_increments: int = 100, p0: float | None = None,
                 **options: Any) -> ElementTestResult:
    """Engineering shear strain gamma_12 to ``shear_strain`` with zero lateral strain, under
    constant vertical stress sigma_11 (drained) or zero vertical strain (constant volume)."""
    sigma0 = _start(model, p0)
    options.setdefault("name", f"simple shear ({'drained' if drained else 'constant volume'})")
    return run(model, [_simple_shear_step(sigma0, float(shear_strain), drained, n_increments)],
               **options)


def cyclic_simple_shear(model: abstract.Elastic, *, amplitude: float, n_cycles: int,
                        drained: bool = True, n_increments: int = 25, p0: float | None = None,
                        **options: Any) -> ElementTestResult:
    """Shear strain cycles 0 -> +amplitude -> -amplitude -> 0, ``n_cycles`` times;
    ``n_increments`` per quarter cycle."""
    sigma0 = _start(model, p0)
    steps = [_simple_shear_step(sigma0, d, drained, n)
             for d, n in _cycles(amplitude, n_cycles, n_increments)]
    options.setdefault("name", f"cyclic simple shear ({'drained' if drained else 'constant volume'})")
    return run(model, steps, **options)
