r"""
Calibrating Modified Cam Clay to measured tests
===============================================

:func:`soilstep.calibrate.fit` fits chosen parameters of a model to several measured tests at
once. Here the measurements are the synthetic tests of ``examples/calibration/data/`` (made
from Modified Cam Clay with :math:`M` = 1.2, :math:`\lambda` = 0.0431, :math:`\kappa` = 0.00369,
:math:`p'_c` = 250 kPa, with 1 % noise). The fit uses the undrained triaxial test from
200 kPa, starting 30 % off in :math:`\lambda` and :math:`M`, with :math:`\kappa` and
:math:`p'_c` known (from an unloading stage and the consolidation history); the drained test
from the same pressure, not used in the fit, then checks the fitted parameters.

An undrained test alone cannot tell :math:`\lambda` from :math:`p'_c`: its stress path depends
on :math:`(\lambda - \kappa)/\lambda` and :math:`p'_c/p'_0` together, and fitting both gives a
correlation near 1 in the report and large standard errors. Fit such pairs to several tests
at once (``targets`` takes any number).

Each lab file is read by :class:`soilstep.lab.LabData`; each :class:`~soilstep.calibrate.Target`
pairs one with the element test that reproduces it. The residuals are scaled per column by the
range of the measured values, so that stresses and strains count alike.
"""

from pathlib import Path

import matplotlib.pyplot as plt

from soilstep import calibrate, element_tests, lab, models

# The data live in the source tree, beside the command-line example of the same fit.
DATA = next(folder / "examples" / "calibration" / "data"
            for folder in [Path.cwd(), *Path.cwd().parents]
            if (folder / "examples" / "calibration" / "data").is_dir())

drained = lab.LabData.from_csv(DATA / "drained-200.csv")
undrained = lab.LabData.from_csv(DATA / "undrained-200.csv")

# Few increments keep this example quick; each is also a measured point of the data.
targets = [
    calibrate.Target(undrained, "triaxial",
                     dict(drained=False, axial_strain=0.15, n_increments=30, p0=200.0),
                     columns=["q", "p_prime"]),
]
parameters = [
    calibrate.Parameter("lambda_", 0.7 * 0.0430649, lower=0.005, upper=0.5, log=True),
    calibrate.Parameter("M", 0.84, lower=0.3, upper=3.0),
]
# workers=1 runs every test in this process; give more workers, an Executor or a Dask
# scheduler's address to spread the tests of each iteration over cores or machines.
result = calibrate.fit(models.ModifiedCamClay, targets, parameters,
                       fixed=dict(kappa=0.00369128, p_c=250.0, nu=0.3, e0=0.788),
                       workers=1)
print(result.report())

# %%
# The fitted model against both tests: the undrained one it was fitted to, and the drained
# one it predicts.
fitted = models.ModifiedCamClay(**result.fixed, **result.parameters)
run = element_tests.triaxial(fitted, drained=True, axial_strain=0.15, n_increments=60,
                             p0=200.0)
fitted = models.ModifiedCamClay(**result.fixed, **result.parameters)
run_u = element_tests.triaxial(fitted, drained=False, axial_strain=0.15, n_increments=60,
                               p0=200.0)

fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(9, 3.8), layout="constrained")
ax1.plot(100 * drained["eps_a"], drained["q"], "o", ms=3, mfc="none", label="drained, measured")
ax1.plot(100 * run.eps_a, run.q, "-", label="drained, fitted")
ax1.plot(100 * undrained["eps_a"], undrained["q"], "s", ms=3, mfc="none",
         label="undrained, measured")
ax1.plot(100 * run_u.eps_a, run_u.q, "-", label="undrained, fitted")
ax1.set(xlabel="axial strain [%]", ylabel="q [kPa]")
ax1.legend(fontsize="small")
ax2.plot(undrained["p_prime"], undrained["q"], "s", ms=3, mfc="none", color="C2")
ax2.plot(run_u.p_prime, run_u.q, "-", color="C3")
ax2.plot(drained["p_prime"], drained["q"], "o", ms=3, mfc="none", color="C0")
ax2.plot(run.p_prime, run.q, "-", color="C1")
ax2.set(xlabel="p' [kPa]", ylabel="q [kPa]")
plt.show()
