"""Models from the command line: names, ``--param`` and ``--setting`` values, the start stress
(``--p0``, ``--sigma-v0``, ``--K0``, ``--stress0``) and the help text listing the ready models."""

from __future__ import annotations

import argparse
import importlib
import importlib.util
import inspect
import math
import os
import sys
import warnings
from typing import Any, Callable

import numpy as np

from .. import abstract
from ..stress import to_tensor


class UserError(Exception):
    """A mistake in the command line: reported in one line, exit status 2."""


SHORT_NAMES = {
    "linear-elastic": "LinearElastic",
    "von-mises": "VonMises",
    "drucker-prager": "DruckerPrager",
    "mcc": "ModifiedCamClay",
    "mohr-coulomb": "MohrCoulomb",
}

# What a parameter list read from the constructor cannot say.
_NOTES = {
    "drucker-prager": "needs a start stress when k = 0",
    "mcc": "give nu or G; p_c is required; needs a start stress",
    "mohr-coulomb": "phi and psi in degrees; needs a start stress when c = 0",
}

START_OPTIONS = "--p0, --sigma-v0 or --stress0"


def load_model_class(name: str, relative_to: str | None = None) -> Callable[..., Any]:
    """The model class for a short name, ``module:Class`` or ``file.py:Class``, or the factory
    function for ``module:function`` or ``file.py:function`` (called with the parameters, it
    returns a model); UserError naming what is missing otherwise.

    A relative ``file.py`` path is taken from the folder ``relative_to`` (a study file's),
    or from the working directory.
    """
    if name in SHORT_NAMES:
        from .. import models
        return getattr(models, SHORT_NAMES[name])
    if ":" not in name:
        raise UserError(f"unknown model {name!r}; use one of {', '.join(SHORT_NAMES)} "
                        "or module:Class (or module:function) for your own")
    module_name, _, class_name = name.rpartition(":")
    try:
        if module_name.endswith(".py"):
            path = module_name
            if relative_to is not None and not os.path.isabs(path):
                path = os.path.join(relative_to, path)
            if not os.path.isfile(path):
                raise UserError(f"no file {path!r} for model {name!r}")
            # Not entered in sys.modules: the workers of a batch cannot import it by name, so
            # its classes travel to them by value.
            found = importlib.util.spec_from_file_location(
                os.path.splitext(os.path.basename(path))[0], path)
            module = importlib.util.module_from_spec(found)
            found.loader.exec_module(module)
        else:
            # A model module next to the user, as with python -m.
            if os.getcwd() not in sys.path and "" not in sys.path:
                sys.path.insert(0, os.getcwd())
            module = importlib.import_module(module_name)
    except UserError:
        raise
    except ImportError as error:
        raise UserError(f"cannot import {module_name!r} for model {name!r}: {error}") from None
    except Exception as error:
        raise UserError(f"importing {module_name!r} failed: {type(error).__name__}: {error}") \
            from None
    found = getattr(module, class_name, None)
    if found is None:
        raise UserError(f"module {module_name!r} has no class or function {class_name!r}")
    if not callable(found):
        raise UserError(f"{name} is a {type(found).__name__}, not a model class or a function "
                        "that returns a model")
    return found


def parse_params(items: list[str] | None) -> dict[str, float | None]:
    """``--param NAME=VALUE`` items as a dict; ``none`` gives None."""
    params: dict[str, float | None] = {}
    for item in items or []:
        name, sep, text = item.partition("=")
        name = name.strip()
        if not sep or not name.isidentifier():
            raise UserError(f"--param {item!r}: expected NAME=VALUE")
        if name in params:
            raise UserError(f"--param {name} is given twice")
        text = text.strip()
        if text.lower() == "none":
            params[name] = None
            continue
        try:
            value = float(text)
        except ValueError:
            raise UserError(f"--param {name}={text!r}: not a number") from None
        if not math.isfinite(value):
            raise UserError(f"--param {name}={text}: not a finite number")
        params[name] = value
    return params


def _keywords(factory):
    """(the keyword parameters of a model class's constructor or of a factory function, or
    None where they cannot be read; whether it takes any keyword)."""
    try:
        signature = inspect.signature(factory.__init__ if inspect.isclass(factory) else factory)
    except (TypeError, ValueError):
        return None, False
    parameters = list(signature.parameters.values())[1 if inspect.isclass(factory) else 0:]
    accepted = [p for p in parameters if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
    takes_any = any(p.kind == p.VAR_KEYWORD for p in signature.parameters.values())
    return accepted, takes_any


def make_model(name: str, params: dict[str, Any]) -> Any:
    """An instance of the named model with the given constructor (or factory) keywords."""
    cls = load_model_class(name)
    accepted, takes_any = _keywords(cls)
    if accepted is not None:
        names = [p.name for p in accepted]
        unknown = [n for n in params if n not in names]
        if unknown and not takes_any:
            raise UserError(f"model {name} has no parameter {', '.join(unknown)}; its parameters "
                            f"are {', '.join(names) or 'none'}")
        missing = [p.name for p in accepted if p.default is p.empty and p.name not in params]
        if missing:
            raise UserError(f"model {name} needs --param for {', '.join(missing)}")
    try:
        model = cls(**params)
    except (TypeError, ValueError) as error:
        raise UserError(f"invalid parameters for model {name}: {error}") from None
    except Exception as error:  # a user's model may raise anything: still one line
        raise UserError(f"making model {name} failed: {type(error).__name__}: {error}") \
            from None
    if not isinstance(model, abstract.Model):
        raise UserError(f"model {name} returned a {type(model).__name__}, not a model")
    return model


def apply_settings(model: Any, items: list[str] | None) -> None:
    """Apply ``--setting NAME=VALUE`` items to an elastoplastic model's settings."""
    if not items:
        return
    if not hasattr(model, "settings"):
        raise UserError("--setting applies to elastoplastic models only")
    settings = model.settings
    for item in items:
        name, sep, text = item.partition("=")
        if not sep or not hasattr(settings, name):
            raise UserError(f"--setting {item!r}: expected NAME=VALUE with NAME one of "
                            "FTOL, LTOL, STOL, EPS, DT_MIN, MAXITS_YSC, MAXITS_YSI, NSUB")
        try:
            value = int(text) if isinstance(getattr(settings, name), int) else float(text)
            setattr(settings, name, value)
        except (TypeError, ValueError):
            raise UserError(f"--setting {name}={text!r}: not a valid value") from None
    model.settings = settings


def ready_models_text() -> str:
    """The ready models and their constructor keywords, for the subcommands' --help."""
    from .. import models

    lines = ["ready models (--model NAME, each parameter as --param NAME=VALUE;",
             "[NAME=default] may be left out):"]
    for short, class_name in SHORT_NAMES.items():
        cls = getattr(models, class_name)
        accepted, _ = _keywords(cls)
        shown = [p.name if p.default is p.empty else f"[{p.name}={p.default}]"
                 for p in accepted or []]
        title = (cls.__doc__ or class_name).strip().splitlines()[0].rstrip(".")
        lines.append(f"  {short:15} {title}")
        lines.append(f"  {'':15}   {', '.join(shown)}")
        if short in _NOTES:
            lines.append(f"  {'':15}   ({_NOTES[short]})")
    lines.append("  module:Class    your own model class (or file.py:Class), compiled or not,")
    lines.append("                  or a function that returns a model (module:function)")
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------------
# The start stress


def add_start_options(parser: argparse.ArgumentParser, number: Callable[[str], float],
                      positive: Callable[[str], float],
                      numbers: Callable[[str], list[float]]) -> None:
    """--p0, --sigma-v0, --stress0 (one of them) and --K0."""
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--p0", type=number, metavar="KPA",
                       help="start mean effective stress p' in kPa (isotropic, or with --K0)")
    group.add_argument("--sigma-v0", type=number, metavar="KPA",
                       help="start vertical (axial, 11) effective stress in kPa; the horizontal "
                            "ones are K0 times it")
    group.add_argument("--stress0", type=numbers, metavar="S11,S22,S33,S12,S13,S23",
                       help="the six start effective stress components, in kPa")
    parser.add_argument("--K0", type=positive, metavar="RATIO",
                        help="horizontal over vertical effective stress at the start (a ratio, "
                             "no unit), default 1")


def start_stress(args: argparse.Namespace) -> np.ndarray | None:
    """The start stress the options give, or None when none is given."""
    K0 = 1.0 if args.K0 is None else args.K0
    if args.stress0 is not None:
        if args.K0 is not None:
            raise UserError("--K0 goes with --p0 or --sigma-v0, not with --stress0")
        if len(args.stress0) != 6:
            raise UserError(f"--stress0 takes six components S11,S22,S33,S12,S13,S23, got "
                            f"{len(args.stress0)}")
        return np.array(args.stress0, dtype=float)
    if args.p0 is not None:
        vertical = 3.0 * args.p0 / (1.0 + 2.0 * K0)
    elif args.sigma_v0 is not None:
        vertical = args.sigma_v0
    elif args.K0 is not None:
        raise UserError("--K0 needs --p0 or --sigma-v0")
    else:
        return None
    return np.array([vertical, K0 * vertical, K0 * vertical, 0.0, 0.0, 0.0])


def check_start(model: Any, name: str, args: argparse.Namespace) -> None:
    """Refuse a model whose yield function cannot be evaluated at the start stress, or a model
    that needs a start stress (its zero stress is not inside its yield surface) without one.
    A start stress outside the surface is left to the element test, which names f and the fix."""
    if not isinstance(model, abstract.Elastoplastic):
        return
    given = start_stress(args)
    sigma = given if given is not None else np.array(model.get_sigma_prime_tilde(),
                                                      dtype=float).reshape(6)
    state = np.array(model.get_state_variables(), dtype=float).reshape(-1)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a log of zero is a NaN here, not a warning
            f = float(model.compute_f(to_tensor(sigma), state))
        problem = None if math.isfinite(f) else f"its yield function is {f}"
    except Exception as error:  # the model's own method: whatever it raises, the run would too
        f, problem = math.nan, str(error) or type(error).__name__
    if given is None and (problem is not None or not f < -model.settings.FTOL):
        raise UserError(f"model {name} needs a start stress inside its yield surface: give "
                        f"{START_OPTIONS}")
    if problem is not None:
        text = np.array2string(sigma, precision=6, separator=", ")
        raise UserError(f"model {name} cannot start from the stress {text}: {problem}")


def start_keywords(function: Callable[..., Any], model: Any,
                   args: argparse.Namespace) -> dict[str, Any]:
    """The start-stress keywords, passed straight to a ready test (each takes p0, K0, sigma_v0
    and stress0); ``element_tests.run`` takes none of them, so for it the start stress is set
    on the model instead."""
    given = {"p0": args.p0, "sigma_v0": args.sigma_v0, "K0": args.K0, "stress0": args.stress0}
    given = {k: v for k, v in given.items() if v is not None}
    accepted = inspect.signature(function).parameters
    if all(k in accepted for k in given):
        return given
    sigma = start_stress(args)
    if sigma is not None:
        model.set_sigma_prime_tilde(sigma)
    return {}
