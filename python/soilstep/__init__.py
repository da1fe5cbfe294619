"""soilstep: write soil constitutive models in Python, integrate them in native code.

``soilstep.abstract`` holds the model base classes ``Model``, ``Elastic`` and
``Elastoplastic`` with the stress-integration engine; ``soilstep.utilities`` holds the
records ``Settings`` and ``Derivatives``; ``soilstep.models`` holds ready-made models
and ``soilstep.check_derivatives`` checks a model's derivatives by finite differences.
"""

# utilities registers Settings and Derivatives, which abstract converts but never imports.
from . import utilities
from . import abstract
from . import models
from . import _pickling
from .checks import check_derivatives

_pickling.install()  # models pickle and copy() in their current state

__version__ = "0.1.0"

__all__ = ["abstract", "utilities", "models", "check_derivatives", "__version__"]
