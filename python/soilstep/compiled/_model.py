"""The compiled model class: an ``Elastoplastic`` whose operations are native functions."""

from __future__ import annotations

import importlib
from copy import deepcopy
from collections.abc import Callable, Mapping, Sequence
from typing import Any, ClassVar, Optional, Union

import numpy as np
import numpy.typing as npt

from .. import abstract
from .._compiled import CompiledElastoplastic
from ._build import OPERATIONS, Operations, _describe
from ._shared import KEYS as _KEYS, check_functions, operations_of as _operations

__all__ = ["CompiledModel", "model"]

_SETTINGS = ("FTOL", "LTOL", "STOL", "EPS", "DT_MIN", "MAXITS_YSI", "MAXITS_YSC", "NSUB")


def _vector(values: Any, what: str, name: str) -> np.ndarray:
    array = np.array(values, dtype=float).reshape(-1)
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{name}: {what} must be finite, got {array.tolist()}.")
    return array


# Where each function is run once before a model is built: a small isotropic compression,
# inside the surfaces of most models and away from p' = 0, with a zero strain increment.
_PROBE_STRESS = np.eye(3)


def _probe_arguments(operation: str, state: np.ndarray, params: np.ndarray) -> tuple:
    sigma = _PROBE_STRESS.copy()
    if operation in ("D_e", "D_e_jacobian"):
        return sigma, np.zeros((3, 3)), state, params
    if operation in ("elastic_increment", "strain_increment"):
        return sigma, state, np.zeros(6), params
    return sigma, state, params


def _probe(operations: Operations, params: np.ndarray, state: np.ndarray, label: str) -> None:
    """Run each function once in Python with the model's parameters and state variables.

    Compiled code reads arrays without bounds checks at the engine's entry points, so a
    function that indexes past the end of ``params`` or ``state`` would read whatever lies
    beyond. Such a read raises IndexError in Python, and the model is refused with it. Any
    other exception says only that the function is undefined at the probe stress (a model
    may raise for p' below some value): that is left to the engine to meet, or not.
    """
    sizes = (params.size, state.size)
    if sizes in operations.probed:
        return
    for operation, function in operations.python.items():
        arguments = [a.copy() for a in _probe_arguments(operation, state, params)]
        try:
            with np.errstate(all="ignore"):
                function(*arguments)
        except IndexError as error:
            raise IndexError(
                f"{label}: {OPERATIONS[operation][0]} ({_describe(function)}) reads past the "
                f"end of an array: {error}; the model has {params.size} parameters and "
                f"{state.size} state variables. Give the model every parameter and state "
                "variable its functions read.") from error
        except Exception:  # undefined at the probe stress; not what the probe looks for
            pass
    operations.probed.add(sizes)


def _reference(function: Callable, operation: str) -> tuple[str, str]:
    """Where a function can be imported from again, for pickling."""
    python = getattr(function, "py_func", function)
    module, qualname = getattr(python, "__module__", None), getattr(python, "__qualname__", "")
    try:
        found = _resolve((module, qualname))
    except (ImportError, AttributeError, TypeError):
        found = None
    if found is not function and getattr(found, "py_func", None) is not python:
        raise TypeError(
            f"cannot pickle a compiled model whose {operation} ({module}.{qualname}) is not "
            "importable by its module and name; define it at the top level of a module.")
    return module, qualname


def _resolve(reference: tuple[str, str]) -> Callable:
    module, qualname = reference
    if "<" in qualname:
        raise TypeError(f"{module}.{qualname} is a local function")
    found: Any = importlib.import_module(module)
    for part in qualname.split("."):
        found = getattr(found, part)
    return found


class CompiledModel(CompiledElastoplastic):
    """An elastoplastic model whose operations are Python functions compiled by numba.

    It behaves as a subclass of :class:`soilstep.abstract.Elastoplastic` (set the stress and
    the strain increment, ``solve``, read the stress and state; ``settings``) while the engine
    calls the compiled functions without the interpreter and with the GIL released. The
    parameters (``params``) and state variables live in the native object.

    Build one with :func:`soilstep.compiled.model`, use a ready model of this package, or
    write a class of your own: a subclass that names its functions in the class attribute
    ``functions`` and passes its parameters and state variables on as arrays::

        class HardeningVonMises(compiled.CompiledModel):
            functions = {"compute_D_e": vm_D_e, "compute_f": vm_f,
                         "compute_derivatives": vm_derivatives}
            parameter_names = ("K", "G", "H")
            state_names = ("k",)

            def __init__(self, K, G, q_y, H=0.0):
                super().__init__(params=[K, G, H], state=[q_y])

    (see the page on compiled models for the whole example, with checks and docstring).

    Parameters
    ----------
    operations : Operations, optional
        The compiled functions (from :func:`soilstep.compiled.compile_operations`); by
        default those of the class's ``functions``, compiled when its first model is built
        and shared by all its models.
    params : array_like
        Parameters, handed to every function as a 1-D array.
    state : array_like
        Initial state variables.
    name : str, optional
        Model name, used in messages; default the class name.
    state_names, parameter_names : sequence of str, optional
        Names of the state variables and parameters, for reports; by default the class's.
    state_variable_scales : float or sequence of float, optional
        Scales of the state variables in the substep error measure; by default the class's.

    Raises
    ------
    CompilationError
        A function of ``functions`` that numba cannot compile, naming it and why.
    """

    state_names: tuple[str, ...] = ()
    parameter_names: tuple[str, ...] = ()
    #: A subclass's functions by the methods they compute: ``compute_D_e``, ``compute_f`` and
    #: ``compute_derivatives``, optionally ``compute_elastic_state_variable_increment``,
    #: ``compute_derivatives_jacobian``, ``compute_D_e_jacobian``,
    #: ``compute_strain_state_variable_increment`` and ``compute_loading_start_state``, with the
    #: signatures :func:`model` lists.
    functions: ClassVar[Optional[Mapping[str, Callable]]] = None

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if cls.__dict__.get("functions") is not None:
            check_functions(cls.__dict__["functions"], cls.__name__)

    def __init__(self, operations: Optional[Operations] = None, params: npt.ArrayLike = (),
                 state: npt.ArrayLike = (), *, name: Optional[str] = None,
                 state_names: Optional[Sequence[str]] = None,
                 parameter_names: Optional[Sequence[str]] = None,
                 state_variable_scales: Union[float, Sequence[float], None] = None) -> None:
        label = type(self).__name__ if name is None else str(name)
        if operations is None:
            functions = type(self).functions
            if functions is None:
                raise TypeError(f"{label}: no functions to compile; declare them in the "
                                "class attribute functions, or give operations.")
            operations = _operations({_KEYS[n]: f for n, f in functions.items()})
        elif not isinstance(operations, Operations):
            raise TypeError(f"{label}: operations must come from compile_operations, got "
                            f"{type(operations).__name__}; a class with functions passes "
                            "params= and state= by keyword.")
        params = _vector(params, "params", label)
        state = _vector(state, "the state variables", label)
        _probe(operations, params, state, label)
        super().__init__(operations.address("D_e"), operations.address("f"),
                         operations.address("derivatives"),
                         operations.address("elastic_increment"), params, state, label,
                         operations.address("jacobian"), operations.address("D_e_jacobian"),
                         operations.address("strain_increment"),
                         operations.address("loading_start"))
        # Building a model resets the log severity, for Python models' engine too.
        abstract.Model.initialise_log(self, "none")
        self._operations = operations
        if state_names is not None:
            self.state_names = tuple(str(n) for n in state_names)
        if parameter_names is not None:
            self.parameter_names = tuple(str(n) for n in parameter_names)
        for what, names, size in (("state_names", self.state_names, state.size),
                                  ("parameter_names", self.parameter_names, params.size)):
            if names and len(names) != size:
                raise ValueError(f"{label}: {len(names)} {what} for {size} values.")
        # A subclass may declare the scales as a class attribute, as a Python model does.
        declared = getattr(type(self), "state_variable_scales", None)
        if state_variable_scales is None and not isinstance(declared, property):
            state_variable_scales = declared
        CompiledModel.state_variable_scales.fset(self, state_variable_scales)

    @property  # type: ignore[override]
    def state_variable_scales(self) -> Optional[np.ndarray]:
        """Scales of the state variables in the substep error measure (see
        ``soilstep.abstract.Elastoplastic``): None for the engine's default, one number for
        every state variable, or one number each."""
        scales = np.array(self._get_state_variable_scales())
        return scales if scales.size else None

    @state_variable_scales.setter
    def state_variable_scales(self, value: Union[float, Sequence[float], None]) -> None:
        if value is None:
            self._set_state_variable_scales(np.zeros(0))
            return
        try:
            scales = np.array(value, dtype=float).reshape(-1)
        except (TypeError, ValueError):
            raise TypeError("state_variable_scales must be a number or a sequence of numbers, "
                            "one per state variable.") from None
        self._set_state_variable_scales(scales)

    @property
    def operations(self) -> Operations:
        """The compiled functions this model calls."""
        return self._operations

    def _explain(self, operation: str, sigma_prime: np.ndarray, second: Any,
                 state: np.ndarray, params: np.ndarray) -> BaseException:
        # Compiled code reports only that a function raised; running the same function in
        # Python with the same inputs raises the exception itself, with its message.
        function = self._operations.python[_KEYS[operation]]
        if operation in ("compute_D_e", "compute_D_e_jacobian"):
            args: tuple = (sigma_prime, second, state, params)  # the stored state
        elif operation in ("compute_elastic_state_variable_increment",
                           "compute_strain_state_variable_increment"):
            args = (sigma_prime, state, second, params)
        else:
            args = (sigma_prime, state, params)
        try:
            function(*args)
        except Exception as error:  # the user's own exception, whatever its type
            return error
        return RuntimeError(
            f"{self.get_model_name()}: the compiled {operation} raised an exception that the "
            f"same function run in Python does not raise, at sigma_prime = "
            f"{np.asarray(sigma_prime).tolist()}, state = {np.asarray(state).tolist()}.")

    def __reduce__(self) -> tuple:
        # The compiled code cannot travel: the functions go by their module-level names and
        # are compiled again (or found in numba's cache) where the model is rebuilt.
        functions = self._operations.functions
        references = {op: _reference(fn, OPERATIONS[op][0]) for op, fn in functions.items()}
        init, native = self._copy_arguments()
        return (_restore, (type(self), references, init, *native, self._attributes()))

    def __reduce_ex__(self, protocol: int) -> tuple:  # type: ignore[override]
        return self.__reduce__()

    def __copy__(self) -> "CompiledModel":
        # Native stress, state and settings are copied; attribute values are shared.
        return _rebuild(self, self._attributes())

    def __deepcopy__(self, memo: dict) -> "CompiledModel":
        new = _rebuild(self, deepcopy(self._attributes(), memo))
        memo[id(self)] = new
        return new

    def copy(self) -> "CompiledModel":
        """An independent copy of the model in its current state (stress, state variables,
        settings, scheme and attributes), sharing the compiled code."""
        return deepcopy(self)

    def _copy_arguments(self) -> tuple[dict[str, Any], tuple]:
        """The arguments of ``__init__`` and the native state, read in one native call so that
        they all belong to one moment of the model."""
        state, stress, settings, scheme, model_name, params, scales = self._snapshot()
        init = {"params": params, "name": self._name,
                "state_variable_scales": scales if scales.size else None}
        native = (state, stress, {k: getattr(settings, k) for k in _SETTINGS}, tuple(scheme),
                  model_name)
        return init, native

    def _attributes(self) -> dict[str, Any]:
        return {k: v for k, v in vars(self).items() if k != "_operations"}

    def __repr__(self) -> str:
        try:
            init, native = self._copy_arguments()
        except RuntimeError:  # another thread is solving it
            return f"<compiled {self._name}, being solved>"
        values = init["params"].tolist()
        names = self.parameter_names or [f"p{i}" for i in range(len(values))]
        params = ", ".join(f"{n}={v!r}" for n, v in zip(names, values))
        return f"<compiled {native[4]} ({params}) state={native[0].tolist()}>"


def _restore(cls: type, references: Any, init: dict[str, Any],
             state: np.ndarray, sigma_prime_tilde: np.ndarray, settings: dict[str, Any],
             scheme: tuple[str, str], model_name: str,
             attributes: dict[str, Any]) -> CompiledModel:
    operations = references if isinstance(references, Operations) else _operations(
        {op: _resolve(ref) for op, ref in references.items()})
    obj = cls.__new__(cls)
    CompiledModel.__init__(obj, operations, state=state, **init)
    vars(obj).update(attributes)
    obj.set_model_name(model_name)
    obj.set_sigma_prime_tilde(sigma_prime_tilde)
    record = obj.settings
    for name, value in settings.items():
        setattr(record, name, value)
    obj.settings = record
    obj._set_scheme(*scheme)
    return obj


def _rebuild(model: CompiledModel, attributes: dict[str, Any]) -> CompiledModel:
    init, native = model._copy_arguments()
    return _restore(type(model), model._operations, init, *native, attributes)


def model(compute_D_e: Callable, compute_f: Callable, compute_derivatives: Callable,
          params: npt.ArrayLike, state: npt.ArrayLike = (), *,
          compute_elastic_state_variable_increment: Optional[Callable] = None,
          compute_derivatives_jacobian: Optional[Callable] = None,
          compute_D_e_jacobian: Optional[Callable] = None,
          compute_strain_state_variable_increment: Optional[Callable] = None,
          compute_loading_start_state: Optional[Callable] = None,
          name: str = "Compiled model", state_names: Optional[Sequence[str]] = None,
          parameter_names: Optional[Sequence[str]] = None,
          state_variable_scales: Union[float, Sequence[float], None] = None) -> CompiledModel:
    """Compile a model's functions with numba and return a model that runs them natively.

    Parameters
    ----------
    compute_D_e : callable
        ``compute_D_e(sigma_prime, Delta_epsilon, state, params)`` → 6x6 elastic matrix.
        ``state`` is the model's stored state (that of the start of the increment).
    compute_f : callable
        ``compute_f(sigma_prime, state, params)`` → yield function value (float).
    compute_derivatives : callable
        ``compute_derivatives(sigma_prime, state, params)`` → ``(df_dsigma_prime,
        dg_dsigma_prime, H_s, B_s)``: two 3x3 arrays with doubled off-diagonal entries and
        two 1-D arrays, as in :class:`soilstep.utilities.Derivatives`.
    params : array_like
        The parameters, handed to every function as a 1-D float array.
    state : array_like
        Initial state variables.
    compute_elastic_state_variable_increment : callable, optional
        ``f(sigma_prime, state, Delta_epsilon_tilde, params)`` → change of the state under
        elastic straining; none when omitted.
    compute_derivatives_jacobian : callable, optional
        ``J(sigma_prime, state, params)`` → the Jacobian of the derivatives, an array of shape
        (13 + n, 6 + n): the rows are the six entries of ``df_dsigma_prime`` and of
        ``dg_dsigma_prime`` in the order 11, 22, 33, 12, 13, 23, the sum of ``H_s`` and the n
        entries of ``B_s``; the columns are the six stress components (11, 22, 33, 12, 13, 23,
        each shear stress counted once) and the n state variables. Only the consistent
        tangent uses it (in place of differences of ``compute_derivatives``, several times
        faster); check it with :func:`soilstep.check_derivatives_jacobian`.
    compute_D_e_jacobian : callable, optional
        ``J(sigma_prime, Delta_epsilon, state, params)`` → how ``compute_D_e`` changes, an
        array of shape (36, 12): the rows are the entries of the elastic matrix row by row,
        the columns the six stress components and the six strain-increment components (11,
        22, 33, 12, 13, 23; engineering shear strains, as the tensor holds them). Only the
        consistent tangent uses it, in place of differences of ``compute_D_e``; a model whose
        elastic matrix is constant needs none. Check it with
        :func:`soilstep.check_D_e_jacobian`.
    compute_strain_state_variable_increment : callable, optional
        ``f(sigma_prime, state, Delta_epsilon_tilde, params)`` → the change of the state
        variables that follow the strain increment directly (a void ratio), zero for the
        others; the engine adds it over the elastic part of an increment, at every stage of
        the plastic part and in the elastic trials of the yield-surface intersection. None
        follow the strain when omitted.
    compute_loading_start_state : callable, optional
        ``f(sigma_prime, state, params)`` → the state from which the plastic part of an
        increment is integrated, given the stress and state where it starts (after the
        elastic part); called once at the start of every plastic part. The state goes on
        unchanged when omitted.
    name : str
        Model name, for messages.
    state_names, parameter_names : sequence of str, optional
        Names for reports.
    state_variable_scales : float or sequence of float, optional
        Scales of the state variables in the substep error measure, as the class attribute
        of a Python model; the engine's default when omitted.

    Returns
    -------
    CompiledModel
        The model, at zero stress. Functions already compiled in this process are reused;
        numba's cache keeps the compiled code between runs.

    Raises
    ------
    CompilationError
        A function that numba cannot compile, naming it and numba's reason.
    """
    functions = {"D_e": compute_D_e, "f": compute_f, "derivatives": compute_derivatives}
    if compute_elastic_state_variable_increment is not None:
        functions["elastic_increment"] = compute_elastic_state_variable_increment
    if compute_derivatives_jacobian is not None:
        functions["jacobian"] = compute_derivatives_jacobian
    if compute_D_e_jacobian is not None:
        functions["D_e_jacobian"] = compute_D_e_jacobian
    if compute_strain_state_variable_increment is not None:
        functions["strain_increment"] = compute_strain_state_variable_increment
    if compute_loading_start_state is not None:
        functions["loading_start"] = compute_loading_start_state
    return CompiledModel(_operations(functions), params, state, name=name,
                         state_names=state_names, parameter_names=parameter_names,
                         state_variable_scales=state_variable_scales)
