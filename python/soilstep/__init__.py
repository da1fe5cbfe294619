"""soilstep: write soil constitutive models in Python, integrate them in native code.

``soilstep.abstract`` holds the model base classes ``Model``, ``Elastic`` and
``Elastoplastic`` with the stress-integration engine; ``soilstep.utilities`` holds the
records ``Settings`` and ``Derivatives``.
"""

# utilities registers Settings and Derivatives, which abstract converts but never imports.
from . import utilities
from . import abstract

__version__ = "0.1.0"

__all__ = ["abstract", "utilities", "__version__"]
