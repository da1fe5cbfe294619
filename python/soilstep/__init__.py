"""soilstep: write soil constitutive models in Python, integrate them in native code.

``soilstep.abstract`` holds the model base classes ``Model``, ``Elastic`` and
``Elastoplastic`` with the stress-integration engine; ``soilstep.utilities`` holds the
records ``Settings`` and ``Derivatives``; ``soilstep.models`` holds ready-made models,
``soilstep.check_derivatives`` checks a model's derivatives by finite differences and
``soilstep.set_scheme`` chooses the explicit substepping scheme.
"""

# utilities registers Settings and Derivatives, which abstract converts but never imports.
from . import utilities
from . import abstract
from . import models
from .checks import check_derivatives
from .schemes import get_scheme, set_scheme

__version__ = "0.1.0"

__all__ = ["abstract", "utilities", "models", "check_derivatives", "set_scheme", "get_scheme",
           "__version__"]
