"""Multi-stage ready tests: a consolidation (isotropic or one-dimensional, to a stress and an
overconsolidation ratio) followed by a ready shear test, in one call and one record.

Each stage is a list of :class:`Step` run by :func:`run` from where the stage before ended;
the shear stage is the ready test itself, started from the consolidated state, so that its
steps can use the stresses consolidation reached (the radial stresses a drained triaxial
test holds after K0 consolidation, say). The record joins the stages: strains run on from
one stage to the next, ``stage`` numbers each row, ``shear_start`` is the row where the
shear begins, and the readouts of the shear (Δu, G_sec, cycles) count from there.
"""

from __future__ import annotations

import inspect
import math
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from .. import abstract
from . import cyclic, ready
from .driver import ElementTestError, run
from .paths import Step
from .results import ElementTestResult

__all__ = ["consolidated", "k0_consolidated_triaxial", "SHEAR_TESTS"]

Test = Callable[..., ElementTestResult]

# The ready tests that may follow a consolidation.
SHEAR_TESTS: dict[str, Test] = {
    "triaxial": ready.triaxial,
    "triaxial_constant_p": ready.triaxial_constant_p,
    "cyclic_triaxial": ready.cyclic_triaxial,
    "cyclic_triaxial_stress": cyclic.cyclic_triaxial_stress,
    "simple_shear": ready.simple_shear,
    "cyclic_simple_shear": ready.cyclic_simple_shear,
    "cyclic_simple_shear_stress": cyclic.cyclic_simple_shear_stress,
}

# Options of the driver that every stage takes alike; name, progress and stop are per stage.
_PER_STAGE = ("name", "progress", "stop")


def shear_test(shear: str | Test) -> Test:
    """The ready shear test named ``shear`` (or the function itself, when it is one);
    ValueError listing them otherwise."""
    if callable(shear):
        if shear in SHEAR_TESTS.values():
            return shear
        raise ValueError(f"shear: {getattr(shear, '__name__', shear)!r} is not a ready shear "
                         f"test; use one of {', '.join(SHEAR_TESTS)}")
    key = str(shear).strip().replace("-", "_").replace(" ", "_")
    if key not in SHEAR_TESTS:
        raise ValueError(f"shear: unknown test {shear!r}; use one of {', '.join(SHEAR_TESTS)}")
    return SHEAR_TESTS[key]


def _positive(value: Any, name: str) -> float:
    number = float(value)
    if not (math.isfinite(number) and number > 0.0):
        raise ValueError(f"{name} must be a positive stress, got {value!r}")
    return number


def _consolidation_steps(p, sigma_v, ocr, n):
    """The steps to the largest stress (ocr times the final one) and back to the final one;
    isotropic (all normal stresses, no shear strain) or one-dimensional (sigma_11 with no
    lateral or shear strain)."""
    none = {"12": 0.0, "13": 0.0, "23": 0.0}

    def step(level, stage):
        if p is not None:
            return Step(n, stress={"11": level, "22": level, "33": level}, strain=none,
                        name=stage)
        return Step(n, stress={"11": level}, strain={"22": 0.0, "33": 0.0, **none}, name=stage)

    final = p if p is not None else sigma_v
    steps = [step(final * ocr, "consolidation")]
    if ocr > 1.0:
        steps.append(step(final, "unloading"))
    return steps


def _joined(first: ElementTestResult, second: ElementTestResult, n_first: int,
            stages: Sequence[str], name: str) -> ElementTestResult:
    """The consolidation's record followed by the shear's, strains and steps running on."""
    result = ElementTestResult(name, second.state_names, first.e0)
    result._rows = list(first._rows)
    end = np.array(first._rows[-1][1], dtype=float)
    for step, strain, *rest in second._rows[1:]:
        result._rows.append((step + n_first, strain + end, *rest))
    for attribute in ("test", "drained", "rows_per_cycle", "strength_lines", "G0",
                      "cycles_to_failure", "stopped"):
        setattr(result, attribute, getattr(second, attribute))
    result.shear_start = len(first) - 1
    result.stages = tuple(stages)
    # One consolidation stage per step, then the shear's steps.
    n_second = int(second.step.max()) if len(second) > 1 else 0
    result.stage_of_step = np.array(list(range(n_first + 1)) + [n_first + 1] * n_second,
                                    dtype=int)
    return result


def consolidated(model: abstract.Elastic, shear: str | Test = "triaxial", *,
                 p: float | None = None, sigma_v: float | None = None, ocr: float = 1.0,
                 n_consolidation: int = 50, p0: float | None = None, K0: float = 1.0,
                 sigma_v0: float | None = None, stress0: Sequence[float] | None = None,
                 **test_args: Any) -> ElementTestResult:
    """Consolidation followed by a ready shear test, as one record.

    Consolidation is isotropic to the mean effective stress ``p`` (all three normal
    stresses, no shear strain) or one-dimensional to the vertical effective stress
    ``sigma_v`` (σ′11 with no lateral strain: consolidation along K0, the model's own);
    give one of them. With ``ocr`` above 1 the stress first goes to ``ocr`` times that value
    and is then unloaded to it, so that the shear starts overconsolidated. Each of these
    stages takes ``n_consolidation`` increments.

    ``shear`` names the test that follows (see ``SHEAR_TESTS``: triaxial, triaxial at
    constant p′, simple shear and the cyclic ones), or is the function itself; ``test_args``
    are its keywords (``drained``, ``axial_strain``, ``n_increments``, ...), and the driver's
    options among them (``rtol``, ``tangent``, ...) apply to the consolidation too. The shear
    starts where consolidation ended; ``p0``, ``K0``, ``sigma_v0`` and ``stress0`` give the
    start of the consolidation (see :func:`start_stress`), else it starts from the model's
    current stress.

    The result's ``stages`` are ("consolidation", ["unloading",] "shear"), its ``stage``
    column numbers them, and its readouts of the shear (Δu, u_ratio, G_sec, cycles) count
    from ``shear_start``, the row where the shear begins. A failed increment raises
    :class:`ElementTestError` whose ``result`` holds the stages up to it.
    """
    function = shear_test(shear)
    if (p is None) == (sigma_v is None):
        raise ValueError("give one consolidation stress: p (isotropic) or sigma_v "
                         "(one-dimensional, along K0)")
    p = None if p is None else _positive(p, "p")
    sigma_v = None if sigma_v is None else _positive(sigma_v, "sigma_v")
    ocr = float(ocr)
    if not (math.isfinite(ocr) and ocr >= 1.0):
        raise ValueError(f"ocr must be a number of at least 1, got {ocr!r}")
    steps = _consolidation_steps(p, sigma_v, ocr, n_consolidation)
    stages = [step.name for step in steps] + ["shear"]
    ready._start(model, p0, K0, sigma_v0, stress0)

    driver = {k: v for k, v in test_args.items()
              if k in _driver_keywords() and k not in _PER_STAGE}
    progress = test_args.get("progress")
    what = (f"consolidated to p' = {p:g}" if p is not None
            else f"consolidated along K0 to sigma'_v = {sigma_v:g}")
    if ocr > 1.0:
        what += f", OCR {ocr:g}"
    first = run(model, steps, name=f"consolidation ({what})", progress=progress, **driver)
    if progress is not None:
        done_first = sum(s.n_increments for s in steps)

        def shear_progress(done: int, total: int) -> None:
            progress(done_first + done, done_first + total)

        test_args["progress"] = shear_progress
    try:
        second = function(model, **test_args)
    except ElementTestError as error:
        if error.result is not None and len(error.result):
            error.result = _joined(first, error.result, len(steps), stages,
                                   f"{error.result.name}, {what}")
        raise
    return _joined(first, second, len(steps), stages,
                   test_args.get("name") or f"{second.name}, {what}")


def _driver_keywords() -> tuple[str, ...]:
    return tuple(name for name, parameter in inspect.signature(run).parameters.items()
                 if parameter.kind == parameter.KEYWORD_ONLY)


def k0_consolidated_triaxial(model: abstract.Elastic, *, sigma_vc: float, ocr: float = 1.0,
                             drained: bool = False, compression: bool = True,
                             axial_strain: float = 0.15, n_increments: int = 100,
                             n_consolidation: int = 50, p0: float | None = None,
                             K0: float = 1.0, sigma_v0: float | None = None,
                             stress0: Sequence[float] | None = None,
                             **options: Any) -> ElementTestResult:
    """K0-consolidated triaxial test (undrained unless ``drained=True``): one-dimensional
    consolidation to the vertical effective stress ``sigma_vc`` (with ``ocr`` above 1: to
    ``ocr`` times it and back), then triaxial compression (or extension) to ``axial_strain``.
    The same as ``consolidated(model, "triaxial", sigma_v=sigma_vc, ...)``; see
    :func:`consolidated` for the stages and the start keywords."""
    return consolidated(model, "triaxial", sigma_v=sigma_vc, ocr=ocr,
                        n_consolidation=n_consolidation, p0=p0, K0=K0, sigma_v0=sigma_v0,
                        stress0=stress0, drained=drained, compression=compression,
                        axial_strain=axial_strain, n_increments=n_increments, **options)
