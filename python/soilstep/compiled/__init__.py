"""Models written in Python that run at native speed, compiled with numba.

Write a model's operations as plain functions on NumPy arrays and floats, with the
parameters as an array::

    def compute_D_e(sigma_prime, Delta_epsilon, state, params): ...   # 6x6 array
    def compute_f(sigma_prime, state, params): ...                    # float
    def compute_derivatives(sigma_prime, state, params): ...          # (df, dg, H_s, B_s)

and :func:`model` compiles them (``numba.njit`` and ``numba.cfunc``, kept in numba's cache
between runs) into a model that the engine integrates without calling the interpreter, with
the GIL released. The model has the Python surface of a ``soilstep.abstract.Elastoplastic``
subclass, so element tests accept it; it pickles. :mod:`soilstep.compiled.helpers` holds the
stress formulas for such functions; :class:`VonMises`, :class:`DruckerPrager` and
:class:`ModifiedCamClay` and :class:`DafaliasManzari` are compiled twins of the ready models; :func:`solve_points`
integrates one increment at many material points on several threads.

Needs numba: ``pip install 'soilstep[jit]'``.
"""

try:
    import numba  # noqa: F401
except ImportError as error:  # an optional dependency
    raise ImportError("soilstep.compiled needs numba: pip install 'soilstep[jit]'") from error

from ._build import CompilationError, Operations, compile_operations
from ._cache import CacheError, cache_directory
from ._model import CompiledModel, model
from ._points import PointsResult, solve_points
from .models import DruckerPrager, ModifiedCamClay, VonMises
from .dafalias_manzari import DafaliasManzari
from . import helpers

__all__ = ["model", "CompiledModel", "compile_operations", "Operations", "CompilationError",
           "CacheError", "cache_directory", "solve_points", "PointsResult", "VonMises",
           "DruckerPrager", "ModifiedCamClay", "DafaliasManzari", "helpers"]
