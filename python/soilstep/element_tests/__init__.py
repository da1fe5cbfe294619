"""Element tests: run a model through laboratory test paths with mixed stress/strain control.

A test is a list of :class:`Step` objects. Each step controls every one of the six components
(11, 22, 33, 12, 13, 23) either by a strain increment or by a target stress, and is split into
``n_increments`` equal increments. Within an increment the strain of every stress-controlled
component is unknown; it is found by Newton iteration on the stress residual, each residual
being one call of the model's ``solve`` from the last converged state.

Conventions are the framework's: effective stress, compression positive, engineering shear
strains (gamma = 2 epsilon) in strain vectors. Component 11 is the axial (vertical) direction of
the ready tests.

    from soilstep import element_tests
    result = element_tests.triaxial(model, drained=True, axial_strain=0.15, n_increments=300)
    result.to_csv("drained.csv")
    result.plot("drained.png")      # needs matplotlib: pip install 'soilstep[plot]'

Multi-stage tests run a consolidation and then a ready shear test as one record with a
``stage`` column: :func:`consolidated` (isotropic or along K0, to a stress and an OCR) and
:func:`k0_consolidated_triaxial`.
"""

from .driver import MODEL_METHODS, ElementTestError, count_calls, run
from .paths import COMPONENTS, PathTable, Step, path_from_function, read_path
from .plots import plot_results
from .cyclic import cyclic_simple_shear_stress, cyclic_triaxial_stress
from .ready import (cyclic_simple_shear, cyclic_triaxial, isotropic_compression, oedometer,
                    simple_shear, start_stress, triaxial, triaxial_constant_p)
from .readouts import CompressionIndices
from .results import ElementTestResult
from .stages import consolidated, k0_consolidated_triaxial

__all__ = [
    "COMPONENTS",
    "Step",
    "read_path",
    "PathTable",
    "path_from_function",
    "ElementTestError",
    "ElementTestResult",
    "CompressionIndices",
    "run",
    "triaxial",
    "triaxial_constant_p",
    "k0_consolidated_triaxial",
    "consolidated",
    "cyclic_triaxial",
    "oedometer",
    "isotropic_compression",
    "simple_shear",
    "cyclic_simple_shear",
    "cyclic_simple_shear_stress",
    "cyclic_triaxial_stress",
    "start_stress",
    "plot_results",
    "count_calls",
    "MODEL_METHODS",
]
