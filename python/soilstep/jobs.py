"""Jobs: one element test of one model, described by picklable values so that it can run in
another process or on another machine.

A job names a model class (or any picklable factory) and its parameters, an optional start
stress, state and integration settings, and a test: a ready test of
:mod:`soilstep.element_tests` by name or function with its keyword arguments, or a list of
:class:`~soilstep.element_tests.Step`. Each worker builds its own model from these, so no
model object is shared between processes.

::

    from soilstep import jobs, models
    job = jobs.Job(models.ModifiedCamClay, dict(M=1.2, lambda_=0.043, kappa=0.0037, nu=0.3,
                   p_c=200.0), test="triaxial",
                   test_args=dict(drained=False, axial_strain=0.1, n_increments=50, p0=200.0))
    result = job.run()          # here; soilstep.batch runs many of them on other cores

A batch sends jobs with cloudpickle: a model class that the workers can import by its module
and name travels by reference, and one they cannot (defined in a notebook, in ``python -c``,
inside a function or loaded from a file path) by value. A model instance may be given
instead of a class (without parameters): the job then starts from a copy of it in its
current state, for example after a consolidation stage.
"""

from __future__ import annotations

import inspect
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Union

import numpy as np
import numpy.typing as npt

from . import abstract, element_tests, utilities

__all__ = ["Job", "ready_test", "READY_TEST_ALIASES"]

ModelSource = Union[type, Callable[..., abstract.Model], abstract.Model]
TestSpec = Union[str, Callable[..., element_tests.ElementTestResult], Sequence[element_tests.Step]]

# Functions of element_tests that take a model and return a result but are not ready tests.
_NOT_TESTS = {"run", "plot_results", "count_calls", "read_path", "path_from_function",
              "start_stress"}

# Command-line spellings of the ready tests.
READY_TEST_ALIASES = {"isotropic": "isotropic_compression"}

_SETTINGS_FIELDS = tuple(name for name, value in vars(utilities.Settings).items()
                         if isinstance(value, property))


def ready_test(name: str) -> Callable[..., element_tests.ElementTestResult]:
    """The ready test of :mod:`soilstep.element_tests` called ``name`` (``-`` or ``_``).

    Raises ValueError listing the ready tests when there is none of that name.
    """
    key = str(name).strip().replace("-", "_")
    key = READY_TEST_ALIASES.get(key, key)
    function = getattr(element_tests, key, None)
    if (key not in getattr(element_tests, "__all__", ()) or key in _NOT_TESTS
            or not inspect.isfunction(function)):
        raise ValueError(f"unknown test {name!r}; ready tests: {', '.join(ready_test_names())}")
    return function


def ready_test_names() -> list[str]:
    """Names of the ready tests."""
    return [name for name in getattr(element_tests, "__all__", ())
            if name not in _NOT_TESTS and inspect.isfunction(getattr(element_tests, name, None))]


@dataclass
class Job:
    """One element test of one model, built and run wherever the job is sent.

    Parameters
    ----------
    model : class, callable or model instance
        A model class (or any picklable callable returning a model) called with ``params``;
        or a model instance, of which the job runs a copy in its current state (then
        ``params`` must be empty).
    params : mapping, optional
        Keyword arguments of ``model``.
    test : str, callable or sequence of Step, default "triaxial"
        A ready test by name (``"triaxial"``, ``"oedometer"``, ``"simple-shear"``, ...) or
        function (``element_tests.triaxial``), called as ``test(model, **test_args)``; or a
        list of :class:`~soilstep.element_tests.Step` run by ``element_tests.run(model,
        steps, **test_args)``.
    test_args : mapping, optional
        Keyword arguments of the test (``p0``, ``n_increments``, ``drained``, ...).
    stress : array-like of 6, optional
        Start stress (11, 22, 33, 12, 13, 23), set before the test; a ready test's ``p0``
        then overrides it.
    state : array-like, optional
        Start state variables, set after the model is built.
    settings : mapping, optional
        Integration settings by name (``STOL``, ``FTOL``, ...) for an elastoplastic model.
    name : str, optional
        Name of the test in its result.
    """

    model: ModelSource
    params: Mapping[str, Any] = field(default_factory=dict)
    test: TestSpec = "triaxial"
    test_args: Mapping[str, Any] = field(default_factory=dict)
    stress: npt.ArrayLike | None = None
    state: npt.ArrayLike | None = None
    settings: Mapping[str, Any] | None = None
    name: str | None = None

    def __post_init__(self) -> None:
        # Every mistake that can be seen here is reported before any job runs.
        self.params = dict(self.params)
        self.test_args = dict(self.test_args)
        if isinstance(self.model, abstract.Model):
            if self.params:
                raise ValueError("a job given a model instance takes no params; "
                                 "give the model class to build it from params")
        elif not callable(self.model):
            raise TypeError(f"model must be a model class, factory or instance, "
                            f"got {type(self.model).__name__}")
        if isinstance(self.test, str):
            ready_test(self.test)
        elif not callable(self.test):
            steps = list(self.test)
            for step in steps:
                if not isinstance(step, element_tests.Step):
                    raise TypeError(f"test must be a ready test name or function, or a list "
                                    f"of Step; got an item of type {type(step).__name__}")
            self.test = steps
        if self.stress is not None:
            stress = np.asarray(self.stress, dtype=float).reshape(-1)
            if stress.shape != (6,) or not np.all(np.isfinite(stress)):
                raise ValueError(f"stress must be 6 finite numbers, got {self.stress!r}")
            self.stress = stress
        if self.state is not None:
            self.state = np.asarray(self.state, dtype=float).reshape(-1)
        if self.settings is not None:
            self.settings = dict(self.settings)
            unknown = [n for n in self.settings if n not in _SETTINGS_FIELDS]
            if unknown:
                raise ValueError(f"unknown setting {', '.join(map(str, unknown))}; settings "
                                 f"are {', '.join(_SETTINGS_FIELDS)}")

    @property
    def label(self) -> str:
        """The job's name, or a short description of its model and test."""
        if self.name:
            return self.name
        model = self.model if not isinstance(self.model, abstract.Model) else type(self.model)
        model_name = getattr(model, "__name__", type(model).__name__)
        if isinstance(self.test, str):
            test = self.test
        elif callable(self.test):
            test = getattr(self.test, "__name__", "test")
        else:
            test = f"{len(self.test)} steps"
        return f"{model_name} {test}"

    def build_model(self) -> abstract.Model:
        """A fresh model in the job's start state."""
        if isinstance(self.model, abstract.Model):
            model = self.model.copy()
        else:
            model = self.model(**self.params)
            if not isinstance(model, abstract.Model):
                raise TypeError(f"{self.label}: the model factory returned "
                                f"{type(model).__name__}, not a soilstep model")
        if self.settings:
            if not isinstance(model, abstract.Elastoplastic):
                raise ValueError(f"{self.label}: settings apply to elastoplastic models only")
            settings = model.settings
            for name, value in self.settings.items():
                setattr(settings, name, value)
            model.settings = settings
        if self.stress is not None:
            model.set_sigma_prime_tilde(self.stress)
        if self.state is not None:
            model.set_state_variables(self.state)
        return model

    def run(self) -> element_tests.ElementTestResult:
        """Build the model and run the test here; returns the test's result.

        A test that cannot be completed raises
        :class:`~soilstep.element_tests.ElementTestError`.
        """
        model = self.build_model()
        options = dict(self.test_args)
        if self.name is not None:
            options.setdefault("name", self.name)
        if isinstance(self.test, str):
            return ready_test(self.test)(model, **options)
        if callable(self.test):
            return self.test(model, **options)
        return element_tests.run(model, self.test, **options)
