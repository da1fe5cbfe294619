"""Calibration: fit chosen parameters of a model to measured tests, all tests at once.

Each measured test is a :class:`Target`: lab data (a CSV file or :class:`~soilstep.lab.LabData`)
and the element test that reproduces it. :func:`fit` minimises, with
``scipy.optimize.least_squares``, the weighted residuals of every target's columns at the
measured points. The tests of one parameter set run as one batch, and so do the
finite-difference columns of the Jacobian (one parameter set per fitted parameter), on local
processes, any executor or a Dask cluster (see :mod:`soilstep.batch`).

::

    from soilstep import calibrate, models
    result = calibrate.fit(
        models.ModifiedCamClay,
        [calibrate.Target("drained.csv", "triaxial",
                          dict(drained=True, axial_strain=0.15, n_increments=20, p0=200.0))],
        [calibrate.Parameter("lambda_", 0.03, lower=0.005, upper=0.2),
         calibrate.Parameter("M", 0.85, lower=0.3, upper=2.0)],
        fixed=dict(kappa=0.0037, nu=0.3, p_c=200.0, e0=0.788))
    print(result.report())
    result.plot("fit.png")

Residuals are scaled per target and column by the range of the measured values, so that
stresses and strains count alike, and multiplied by the column's and the target's weights.
A parameter set the model rejects, or a test that cannot be completed, gives each point the
model does not reach a residual of ``penalty`` (ten times a full-range error by default) and
a :class:`CalibrationWarning`; the fit goes on. A test that fails at every parameter set is a
:class:`CalibrationError` at the end of the fit.

The first time a target's test completes, its measured points are counted: a column of which
the model's curve reaches less than 90 % gives a :class:`FitWarning`, less than half a
:class:`CalibrationError` before the fit goes on (measured points beyond the test's range,
strains in percent read as fractions). The report gives the points compared per test and
column. A parameter the residuals do not depend on gets a standard error of NaN and a
:class:`FitWarning`.
"""

from .fitting import fit
from .inputs import (CalibrationWarning, FitWarning, Parameter, Target, check_parameters,
                     check_start, check_targets, model_parameter_names)
from .result import CalibrationError, CalibrationInterrupted, CalibrationResult

__all__ = ["Parameter", "Target", "fit", "CalibrationResult", "CalibrationWarning",
           "FitWarning", "CalibrationError", "CalibrationInterrupted", "model_parameter_names",
           "check_parameters", "check_start", "check_targets"]
