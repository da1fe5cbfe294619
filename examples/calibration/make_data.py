"""Make the synthetic lab data of this example: Modified Cam Clay with known parameters.

Four tests of one clay, preconsolidated to p_c = 250 kPa: drained triaxial compression from
p' = 200 kPa (OCR 1.25) and from 100 kPa (OCR 2.5), undrained triaxial compression from
200 kPa, and an oedometer test from 100 kPa loaded to 800 kPa and unloaded to 100 kPa.
Each test is run in 60 increments, every row is a "measured" point, and every measured column
but the controlled one gets 1 % noise: each value is multiplied by 1 + 0.01 z with z
drawn from a standard normal distribution (a fixed seed, so the files are reproducible). The
void ratio is worked out from the noisy volumetric (or, in the oedometer, axial) strain, as a
lab does. Strains are written in percent.

    python examples/calibration/make_data.py        # writes data/*.csv beside this file
"""

from __future__ import annotations

import os
import sys

import numpy as np

from soilstep import element_tests, models
from soilstep.lab import LabData, model_columns

# The values the fit should find: e-ln p' slopes 0.077 and 0.0066 over v0 = 1.788.
TRUE = {"M": 1.2, "lambda_": 0.077 / 1.788, "kappa": 0.0066 / 1.788, "nu": 0.3,
        "p_c": 250.0, "e0": 0.788}
NOISE = 0.01
SEED = 2024
FINE = 60  # increments of each run; every row is a measured point

TESTS = {
    # name: (ready test, its arguments, independent column, measured columns)
    "drained-200": ("triaxial", dict(drained=True, axial_strain=0.15, p0=200.0),
                    "eps_a", ("q", "p_prime", "eps_v", "e")),
    "drained-100": ("triaxial", dict(drained=True, axial_strain=0.15, p0=100.0),
                    "eps_a", ("q", "p_prime", "eps_v", "e")),
    "undrained-200": ("triaxial", dict(drained=False, axial_strain=0.15, p0=200.0),
                      "eps_a", ("q", "p_prime")),
    "oedometer": ("oedometer", dict(axial_stress=[800.0, 100.0], p0=100.0),
                  "sigma_v", ("eps_a", "e")),
}


def make(folder: str) -> list[str]:
    rng = np.random.default_rng(SEED)
    written = []
    for name, (test, args, x, measured) in TESTS.items():
        model = models.ModifiedCamClay(**TRUE)
        result = getattr(element_tests, test)(model, n_increments=FINE, **args)
        columns = model_columns(result)
        rows = np.arange(len(result))
        data = {x: columns[x][rows]}
        for column in measured:
            if column != "e":
                values = columns[column][rows]
                data[column] = values * (1.0 + rng.normal(0.0, NOISE, values.size))
        if "e" in measured:
            # A lab works the void ratio out from the measured volume change.
            eps_v = data["eps_a"] if test == "oedometer" else data["eps_v"]
            data["e"] = (1.0 + TRUE["e0"]) * np.exp(-eps_v) - 1.0
        path = os.path.join(folder, f"{name}.csv")
        LabData(data, name=name).to_csv(
            path, strain_unit="%",
            comment=f"synthetic {name}: Modified Cam Clay "
                    + ", ".join(f"{k}={v:.6g}" for k, v in TRUE.items())
                    + f"; {100 * NOISE:g} % noise, seed {SEED}")
        written.append(path)
    return written


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "data")
    os.makedirs(out, exist_ok=True)
    for path in make(out):
        print(path)
