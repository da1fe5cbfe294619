"""The values of a study file (``soilstep fit`` and ``soilstep sweep``), checked before any
job runs: each test's arguments against its test function's signature and documented ranges,
the integration settings, and the ``[fit]`` and ``[sweep]`` options.

A mistake found only in the jobs would cost the whole run: a fit turns every evaluation into a
penalty and ends at its start values. Each check raises :class:`ConfigError` with one line
that names the item and says what it accepts.
"""

from __future__ import annotations

import collections.abc
import difflib
import inspect
import math
import types
import typing
from collections.abc import Callable, Mapping
from typing import Any

from .. import abstract, element_tests, jobs, utilities

__all__ = ["ConfigError", "check_test", "check_test_args", "check_settings",
           "check_fit_options", "check_sweep_options", "check_grid_size", "show",
           "number", "whole", "boolean", "text", "MAX_SWEEP_JOBS"]

# A sweep keeps every job and every result in memory until its summary is written; beyond
# this many jobs that no longer fits a workstation.
MAX_SWEEP_JOBS = 100_000


class ConfigError(ValueError):
    """A mistake in a study file; the message names the file and the item."""


def show(value: Any) -> str:
    """A value as the study file spells it."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(value, list):
        return "[" + ", ".join(show(v) for v in value) + "]"
    if isinstance(value, Mapping):
        return "{ " + ", ".join(f"{k} = {show(v)}" for k, v in value.items()) + " }"
    return repr(value)


def _refuse(where: str, name: str, expected: str, value: Any) -> ConfigError:
    return ConfigError(f"{where}: {name} must be {expected}, got {show(value)}")


def _is_number(value: Any) -> bool:
    return (isinstance(value, (int, float)) and not isinstance(value, bool)
            and math.isfinite(value))


def number(value: Any, where: str, name: str, *, above: float | None = None,
           least: float | None = None, most: float | None = None,
           expected: str = "a number", infinite: bool = False) -> float:
    """A finite number (not true/false, not text) within the given limits; ``infinite``
    lets inf and -inf through too (an open bound)."""
    if infinite and isinstance(value, float) and math.isinf(value):
        return value
    if not _is_number(value) or (above is not None and not value > above) or (
            least is not None and not value >= least) or (most is not None and not value <= most):
        raise _refuse(where, name, expected, value)
    return float(value)


def whole(value: Any, where: str, name: str, *, least: int = 1) -> int:
    """A whole number of at least ``least``."""
    if isinstance(value, bool) or not isinstance(value, int) or value < least:
        raise _refuse(where, name, f"a whole number of at least {least}", value)
    return value


def boolean(value: Any, where: str, name: str) -> bool:
    """true or false, nothing that merely reads as one."""
    if not isinstance(value, bool):
        raise _refuse(where, name, "true or false", value)
    return value


def text(value: Any, where: str, name: str) -> str:
    """A string."""
    if not isinstance(value, str):
        raise _refuse(where, name, "text in quotes", value)
    return value


# ---------------------------------------------------------------------------------------------
# Test arguments


def _accepts(annotation: Any, value: Any) -> bool:
    """Whether a value read from TOML fits a parameter's type annotation."""
    if annotation in (inspect.Parameter.empty, Any):
        return True
    if annotation is bool:
        return isinstance(value, bool)
    if annotation is int:
        return isinstance(value, int) and not isinstance(value, bool)
    if annotation is float:
        return _is_number(value)
    if annotation is str:
        return isinstance(value, str)
    if annotation is type(None):
        return False  # TOML has no null: leaving the item out gives the default
    origin = typing.get_origin(annotation)
    if origin in (types.UnionType, typing.Union):
        return any(_accepts(a, value) for a in typing.get_args(annotation))
    if origin in (collections.abc.Sequence, list, tuple):
        (item,) = typing.get_args(annotation)[:1] or (Any,)
        return isinstance(value, list) and bool(value) and all(_accepts(item, v) for v in value)
    return True


def _describe(annotation: Any) -> str:
    if annotation is bool:
        return "true or false"
    if annotation is int:
        return "a whole number"
    if annotation is float:
        return "a number"
    if annotation is str:
        return "text in quotes"
    origin = typing.get_origin(annotation)
    if origin in (types.UnionType, typing.Union):
        return " or ".join(_describe(a) for a in typing.get_args(annotation)
                           if a is not type(None))
    if origin in (collections.abc.Sequence, list, tuple):
        (item,) = typing.get_args(annotation)[:1] or (Any,)
        return "a list of " + {"a number": "numbers", "text in quotes": "texts"}.get(
            _describe(item), "values")
    return "a value"


def _positive_each(value: Any) -> bool:
    values = value if isinstance(value, list) else [value]
    return all(v > 0 for v in values)


_STRAIN = "a number above 0 and at most 1 (a strain as a fraction: {} for {} %)"

# What the ready tests document of their arguments beyond the type: (check, what it accepts).
# Stresses are effective stresses, compression positive; strains are fractions.
_RANGES: dict[str, tuple[Callable[[Any], bool], str]] = {
    "n_increments": (lambda v: v >= 1, "a whole number of at least 1"),
    "n_cycles": (lambda v: v >= 1, "a whole number of at least 1"),
    "axial_strain": (lambda v: 0 < v <= 1, _STRAIN.format(0.15, 15)),
    "shear_strain": (lambda v: 0 < v <= 1, _STRAIN.format(0.1, 10)),
    "amplitude": (lambda v: 0 < v <= 1, _STRAIN.format(0.01, 1)),
    "p0": (lambda v: v > 0, "a positive number (an effective stress)"),
    "sigma_v0": (lambda v: v > 0, "a positive number (an effective stress)"),
    "axial_stress": (_positive_each, "a positive number or a list of them (effective "
                                     "stresses)"),
    "p": (_positive_each, "a positive number or a list of them (effective stresses)"),
    "sigma_v": (lambda v: v > 0, "a positive number (an effective stress)"),
    "sigma_vc": (lambda v: v > 0, "a positive number (an effective stress)"),
    "ocr": (lambda v: v >= 1, "a number of at least 1 (an overconsolidation ratio)"),
    "n_consolidation": (lambda v: v >= 1, "a whole number of at least 1"),
}

_START_KEYWORDS = ("p0", "K0", "sigma_v0", "stress0")


def _mentions_callable(annotation: Any) -> bool:
    origin = typing.get_origin(annotation)
    if origin is collections.abc.Callable:
        return True
    return origin in (types.UnionType, typing.Union) and any(
        _mentions_callable(a) for a in typing.get_args(annotation))


def _test_parameters(function: Callable[..., Any]) -> dict[str, inspect.Parameter]:
    """The keyword arguments a ready test takes from a study file: its own and, where it
    passes ``**options`` on, the driver's (not the callables, which a file cannot give)."""
    own = list(inspect.signature(function, eval_str=True).parameters.values())[1:]
    accepted = {p.name: p for p in own if p.kind in (p.KEYWORD_ONLY, p.POSITIONAL_OR_KEYWORD)}
    if any(p.kind == p.VAR_KEYWORD for p in own):
        for p in inspect.signature(element_tests.run, eval_str=True).parameters.values():
            if p.kind == p.KEYWORD_ONLY and not _mentions_callable(p.annotation):
                accepted.setdefault(p.name, p)
    return accepted


def _driver_options(args: Mapping[str, Any]) -> None:
    """The driver's own check of its options, run here on what the file gives."""
    from ..element_tests.driver import _check_options

    names = list(inspect.signature(_check_options).parameters)
    defaults = inspect.signature(element_tests.run).parameters
    _check_options(**{n: args.get(n, defaults[n].default) for n in names})


def check_test_args(test: str, args: Any, where: str) -> dict[str, Any]:
    """The arguments of the ready test ``test`` as a study file gives them: every name one
    the test takes, each value of its type and in its documented range, none missing.

    Returns them as a dict; ConfigError naming the first mistake."""
    try:
        function = jobs.ready_test(test)
    except ValueError as error:
        raise ConfigError(f"{where}: {error}") from None
    if not isinstance(args, Mapping):
        raise ConfigError(f"{where}: args must be a table such as {{ n_increments = 50 }}, "
                          f"got {show(args)}")
    args = dict(args)
    accepted = _test_parameters(function)
    if function is element_tests.consolidated:
        # The shear test's own keywords too; its start is where consolidation ends.
        from ..element_tests.stages import shear_test

        try:
            shear = shear_test(args.get("shear", "triaxial"))
        except ValueError as error:
            raise ConfigError(f"{where}: args: {error}") from None
        for name, parameter in _test_parameters(shear).items():
            if name not in _START_KEYWORDS:
                accepted.setdefault(name, parameter)
    label = function.__name__
    where = f"{where}: args"
    for name, value in args.items():
        parameter = accepted.get(name)
        if parameter is None:
            close = difflib.get_close_matches(name, accepted, n=1)
            hint = f"; did you mean {close[0]}?" if close else ""
            raise ConfigError(f"{where}: {label} takes no argument {name!r}{hint} It takes "
                              f"{', '.join(accepted)}")
        check = _RANGES.get(name)
        if not _accepts(parameter.annotation, value):
            raise _refuse(where, name, check[1] if check else _describe(parameter.annotation),
                          value)
        if check is not None and not check[0](value):
            raise _refuse(where, name, check[1], value)
    missing = [n for n, p in accepted.items() if p.default is p.empty and n not in args]
    if missing:
        raise ConfigError(f"{where}: {label} needs {', '.join(missing)}")
    # The cheap checks the functions make themselves before their first increment.
    try:
        element_tests.start_stress(args.get("p0"), args.get("K0", 1.0), args.get("sigma_v0"),
                                   args.get("stress0"))
        _driver_options(args)
        if label in ("cyclic_simple_shear_stress", "cyclic_triaxial_stress"):
            from ..element_tests.cyclic import _check_cyclic

            bound = {n: p.default for n, p in accepted.items() if p.default is not p.empty}
            bound.update(args)
            _check_cyclic(*(bound[n] for n in inspect.signature(_check_cyclic).parameters))
    except (TypeError, ValueError) as error:
        raise ConfigError(f"{where}: {error}") from None
    return args


def check_test(test: Mapping[str, Any], where: str) -> None:
    """The other items of a [[tests]] table, by type (their values are checked where they
    are used: lab columns and units by the lab reader)."""
    for key in ("data", "test", "name", "x", "strain_unit"):
        if key in test:
            text(test[key], where, key)
    if "weight" in test:
        number(test["weight"], where, "weight", above=0, expected="a positive number")
    if "stress" in test:
        stress = test["stress"]
        if not (isinstance(stress, list) and len(stress) == 6 and all(map(_is_number, stress))):
            raise _refuse(where, "stress", "six numbers (11, 22, 33, 12, 13, 23)", stress)
    if "fixed" in test:
        own = test["fixed"]
        if not isinstance(own, Mapping):
            raise _refuse(where, "fixed", "a table of parameter values such as { e0 = 0.735 }",
                          own)
        for name, value in own.items():
            number(value, where, f"fixed.{name}")
    if "columns" in test:
        columns = test["columns"]
        if isinstance(columns, Mapping):
            for column, weight in columns.items():
                number(weight, where, f"columns.{column}", least=0,
                       expected="a weight of zero or more")
        elif not (isinstance(columns, list) and columns
                  and all(isinstance(c, str) for c in columns)):
            raise _refuse(where, "columns", 'a list of column names such as ["q", "eps_v"], '
                          'or a table of weights', columns)


# ---------------------------------------------------------------------------------------------
# Settings and options


def _settings_defaults() -> dict[str, Any]:
    defaults = utilities.Settings()
    return {name: getattr(defaults, name) for name in jobs._SETTINGS_FIELDS}


def check_settings(settings: Any, model: Any, where: str) -> dict[str, Any] | None:
    """The integration settings by name, with the values the engine accepts: STOL, FTOL and
    LTOL positive numbers, EPS zero or more, DT_MIN (a fraction of the increment) above 0
    and at most 1; the iteration limits whole numbers of at least 1 (MAXITS_YSC may be 0:
    no drift correction). None when there are none."""
    if settings is None:
        return None
    if not isinstance(settings, Mapping):
        raise ConfigError(f"{where}: settings must be a table such as {{ STOL = 1e-5 }}")
    if not settings:
        return None
    if inspect.isclass(model) and not issubclass(model, abstract.Elastoplastic):
        raise ConfigError(f"{where}: settings apply to elastoplastic models only, and "
                          f"{model.__name__} is not one")
    defaults = _settings_defaults()
    label = f"{where}: settings"
    for name, value in settings.items():
        if name not in defaults:
            close = difflib.get_close_matches(name, defaults, n=1)
            hint = f"; did you mean {close[0]}?" if close else ""
            raise ConfigError(f"{label}: unknown setting {name!r}{hint} Settings are "
                              f"{', '.join(defaults)}")
        if isinstance(defaults[name], int):
            whole(value, label, name, least=0 if name == "MAXITS_YSC" else 1)
        elif name == "EPS":
            number(value, label, name, least=0, expected="a number of zero or more")
        elif name == "DT_MIN":
            number(value, label, name, above=0, most=1,
                   expected="a number above 0 and at most 1")
        else:
            number(value, label, name, above=0, expected="a positive number")
    return dict(settings)


def check_fit_options(options: Mapping[str, Any], where: str) -> dict[str, Any]:
    """``[fit]``: diff_step a relative step above 0 and below 1, max_evaluations a whole
    number of at least 1, penalty a positive number, the optimiser's tolerances ftol, xtol
    and gtol above 0 and at most 0.1."""
    where = f"{where}: [fit]"
    checked: dict[str, Any] = {}
    if "diff_step" in options:
        checked["diff_step"] = number(options["diff_step"], where, "diff_step", above=0,
                                      expected="a relative step above 0 and below 1")
        if not checked["diff_step"] < 1:
            raise _refuse(where, "diff_step", "a relative step above 0 and below 1",
                          options["diff_step"])
    if "max_evaluations" in options:
        checked["max_evaluations"] = whole(options["max_evaluations"], where, "max_evaluations")
    if "penalty" in options:
        checked["penalty"] = number(options["penalty"], where, "penalty", above=0,
                                    expected="a positive number")
    for name in ("ftol", "xtol", "gtol"):
        if name in options:
            checked[name] = number(options[name], where, name, above=0, most=0.1,
                                   expected="a tolerance above 0 and at most 0.1")
    return checked


def check_sweep_options(options: Mapping[str, Any], where: str) -> tuple[str, int, int | None]:
    """``[sweep]``: (mode, samples, seed). mode "grid" or "random"; a random sweep needs
    samples (a whole number of at least 1) and may take a seed (a whole number of at least
    0); a grid takes neither."""
    where = f"{where}: [sweep]"
    mode = options.get("mode", "grid")
    if mode not in ("grid", "random"):
        raise _refuse(where, "mode", '"grid" or "random"', mode)
    if mode == "grid":
        extra = [k for k in ("samples", "seed") if k in options]
        if extra:
            raise ConfigError(f"{where}: {' and '.join(extra)} "
                              f"{'go' if len(extra) > 1 else 'goes'} with mode = \"random\"; "
                              "a grid runs every combination of the values")
        return mode, 0, None
    if "samples" not in options:
        raise ConfigError(f"{where}: a random sweep needs samples = N (a whole number of at "
                          "least 1)")
    samples = whole(options["samples"], where, "samples")
    seed = whole(options["seed"], where, "seed", least=0) if "seed" in options else None
    return mode, samples, seed


def check_grid_size(sets: int, tests: int, where: str) -> None:
    """Refuse a sweep of more jobs than it can hold, before anything is built."""
    total = sets * tests
    if total > MAX_SWEEP_JOBS:
        raise ConfigError(f"{where}: {sets} parameter sets x {tests} tests = {total} jobs, more "
                          f"than a sweep can hold ({MAX_SWEEP_JOBS}); use fewer values, or "
                          "mode = \"random\" with fewer samples")
