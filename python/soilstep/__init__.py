"""soilstep: write soil constitutive models in Python, integrate them in native code.

``soilstep.abstract`` holds the model base classes ``Model``, ``Elastic`` and
``Elastoplastic`` with the stress-integration engine; ``soilstep.utilities`` holds the
records ``Settings`` and ``Derivatives``; ``soilstep.models`` holds ready-made models,
``soilstep.check_derivatives`` checks a model's derivatives by finite differences (and
``soilstep.check_derivatives_jacobian`` the Jacobian of them a model may give, and
``soilstep.check_D_e_jacobian`` that of its elastic matrix) and
``soilstep.set_scheme`` chooses the explicit substepping scheme. ``soilstep.stress`` holds
the stress invariants, Lode angle, gradients and vector conversions for writing models.
"""

# utilities registers Settings and Derivatives, which abstract converts but never imports.
from . import utilities
from . import abstract
from . import models
from . import stress
from . import _pickling
from .checks import check_D_e_jacobian, check_derivatives, check_derivatives_jacobian
from .schemes import get_scheme, set_scheme

_pickling.install()  # models pickle and copy() in their current state

__version__ = "0.1.0"

__all__ = ["abstract", "utilities", "models", "stress", "check_derivatives",
           "check_derivatives_jacobian", "check_D_e_jacobian", "set_scheme", "get_scheme", "__version__"]
