"""What a fit is given: parameters to fit and measured tests, checked before any job runs."""

from __future__ import annotations

import inspect
import math
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Union

from ..jobs import Job, TestSpec, ready_test
from ..lab import LabData


class CalibrationWarning(UserWarning):
    """A parameter set whose evaluation failed; it counts as a large residual."""


class FitWarning(UserWarning):
    """A fit whose result says less than it seems: a test that compares only part of its
    measured points, or a parameter the residuals do not depend on."""


@dataclass
class Parameter:
    """A parameter to fit: its keyword name in the model's constructor, start value, bounds,
    and whether the optimiser works on its logarithm (for a positive parameter spanning
    orders of magnitude)."""

    name: str
    start: float
    lower: float = -math.inf
    upper: float = math.inf
    log: bool = False

    def __post_init__(self) -> None:
        self.start, self.lower, self.upper = (float(self.start), float(self.lower),
                                              float(self.upper))
        if not math.isfinite(self.start):
            raise ValueError(f"parameter {self.name}: start value {self.start} is not finite")
        if not self.lower < self.upper:
            raise ValueError(f"parameter {self.name}: lower bound {self.lower:g} is not below "
                             f"the upper bound {self.upper:g}")
        if not self.lower <= self.start <= self.upper:
            raise ValueError(f"parameter {self.name}: start value {self.start:g} lies outside "
                             f"its bounds [{self.lower:g}, {self.upper:g}]")
        if self.log and not (self.start > 0 and self.lower >= 0):
            raise ValueError(f"parameter {self.name}: a log-scaled parameter needs a positive "
                             "start value and a lower bound of at least 0")
        if not self.log and self.start == 0.0:
            raise ValueError(f"parameter {self.name}: a start value of 0 gives no scale; "
                             "start from a typical magnitude")

    # The optimiser's variable: value / |start|, or ln(value / start); both start at O(1).
    def to_x(self, value: float) -> float:
        if self.log:
            return math.log(value / self.start) if value > 0 else -math.inf
        return value / abs(self.start)

    def from_x(self, x: float) -> float:
        return self.start * math.exp(x) if self.log else x * abs(self.start)

    def dvalue_dx(self, value: float) -> float:
        return value if self.log else abs(self.start)


@dataclass
class Target:
    """One measured test and the element test that reproduces it.

    Parameters
    ----------
    data : LabData, mapping or path
        The measurement, or a lab CSV file to read (see :mod:`soilstep.lab`).
    test : str, callable or sequence of Step
        The test, as for :class:`soilstep.jobs.Job`.
    test_args : mapping
        Its keyword arguments (``p0``, ``drained``, ``n_increments``, ...).
    columns : mapping or sequence of str, optional
        Columns to fit with their weights (``{"q": 1.0, "eps_v": 0.5}``) or names (weight 1);
        default every measured column the test's result has, except x and cycle.
    weight : float
        Weight of this test against the others.
    x : str, optional
        Independent variable (default eps_a, or gamma for simple-shear data).
    name : str, optional
        Name in reports (default the data's name).
    strain_unit : str, optional
        Strain unit of the file when ``data`` is a path and the file does not say it.
    stress : array-like of 6, optional
        Start stress of the test (a ready test's ``p0`` overrides it).
    fixed : mapping, optional
        Model parameters of this test alone, over the fit's shared fixed values: what differs
        from specimen to specimen, such as a sand's initial void ratio ``{"e0": 0.735}``.
        A fitted parameter cannot be one of them.
    """

    data: Union[LabData, Mapping[str, Any], str, os.PathLike]
    test: TestSpec = "triaxial"
    test_args: Mapping[str, Any] = field(default_factory=dict)
    columns: Union[Mapping[str, float], Sequence[str], None] = None
    weight: float = 1.0
    x: Union[str, None] = None
    name: Union[str, None] = None
    strain_unit: Union[str, None] = None
    stress: Union[Sequence[float], None] = None
    fixed: Union[Mapping[str, float], None] = None

    def __post_init__(self) -> None:
        self.fixed = dict(self.fixed or {})
        if isinstance(self.data, (str, os.PathLike)):
            self.data = LabData.from_csv(self.data, strain_unit=self.strain_unit)
        elif not isinstance(self.data, LabData):
            self.data = LabData(self.data, name=self.name)
        self.name = self.name or self.data.name or "test"
        self.weight = float(self.weight)
        if not self.weight > 0:
            raise ValueError(f"test {self.name}: weight must be positive, got {self.weight}")
        if self.columns is not None:
            if isinstance(self.columns, Mapping):
                self.columns = {str(k): float(v) for k, v in self.columns.items()}
            else:
                self.columns = {str(k): 1.0 for k in self.columns}
            self.data.require(*self.columns)
            for column, w in self.columns.items():
                if not w >= 0:
                    raise ValueError(f"test {self.name}: weight of column {column} must not "
                                     f"be negative, got {w}")
        if self.x is not None:
            self.data.require(self.x)
        self.test_args = dict(self.test_args)
        if isinstance(self.test, str):
            ready_test(self.test)

    def job(self, model: Any, params: Mapping[str, float],
            settings: Mapping[str, Any] | None) -> Job:
        return Job(model, {**params, **self.fixed}, test=self.test, test_args=self.test_args, settings=settings,
                   stress=self.stress, name=self.name)


def model_parameter_names(model: Any) -> tuple[list[str], list[str], bool]:
    """(keyword names, required names, takes ``**kwargs``) of a model class or factory."""
    try:
        signature = inspect.signature(model)
    except (TypeError, ValueError):
        return [], [], True
    params = [p for p in signature.parameters.values()
              if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
    names = [p.name for p in params]
    required = [p.name for p in params if p.default is p.empty]
    return names, required, any(p.kind == p.VAR_KEYWORD for p in signature.parameters.values())


def _as_parameters(parameters) -> list[Parameter]:
    if isinstance(parameters, Mapping):
        out = []
        for name, entry in parameters.items():
            if isinstance(entry, Parameter):
                out.append(entry)
            elif isinstance(entry, Mapping):
                out.append(Parameter(name, **entry))
            else:
                out.append(Parameter(name, entry))
        return out
    return [p if isinstance(p, Parameter) else Parameter(*p) for p in parameters]


def check_parameters(model: Any, fitted: Sequence[str], fixed: Mapping[str, Any]) -> None:
    """ValueError naming a parameter the model does not take, one given twice, or one the
    model needs that is neither fitted nor fixed."""
    names, required, takes_any = model_parameter_names(model)
    label = getattr(model, "__name__", "the model")
    seen = set()
    for name in list(fitted) + list(fixed):
        if name in seen:
            raise ValueError(f"parameter {name} is both fitted and fixed" if name in fixed
                             else f"parameter {name} is fitted twice")
        seen.add(name)
        if names and name not in names and not takes_any:
            raise ValueError(f"unknown parameter {name!r}: {label} takes "
                             f"{', '.join(names)}")
    missing = [n for n in required if n not in seen]
    if missing:
        raise ValueError(f"{label} needs a value for {', '.join(missing)}: fit it or fix it")


def check_start(model: Any, values: Mapping[str, Any]) -> None:
    """ValueError when the model cannot be built from the start values (a parameter its
    constructor requires after all, or a value it rejects), before any job runs."""
    label = getattr(model, "__name__", "the model")
    try:
        model(**values)
    except (TypeError, ValueError) as error:
        raise ValueError(f"{label} cannot be built from the start values: {error}") from None


def check_targets(model: Any, start: Mapping[str, float], fixed: Mapping[str, Any],
                  targets: Sequence[Target]) -> None:
    """:func:`check_parameters` and :func:`check_start` for the parameter set of every test:
    the fitted ``start`` values, the shared ``fixed`` ones and a test's own; a ValueError
    names the test whose own values are at fault."""
    if not targets or any(not t.fixed for t in targets):
        check_parameters(model, list(start), fixed)
        check_start(model, {**fixed, **start})
    for target in targets:
        if not target.fixed:
            continue
        fitted = [name for name in target.fixed if name in start]
        if fitted:
            raise ValueError(f"test {target.name}: parameter {fitted[0]} is fitted, so the "
                             "test cannot fix it")
        values = {**fixed, **target.fixed}
        try:
            check_parameters(model, list(start), values)
            check_start(model, {**values, **start})
        except ValueError as error:
            raise ValueError(f"test {target.name}: {error}") from None
