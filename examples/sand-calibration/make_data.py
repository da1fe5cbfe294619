"""Make the synthetic lab data of this example: Toyoura sand, Dafalias and Manzari's (2004) set.

Three triaxial compression tests to 5 % axial strain, chosen so that each of the fitted h0,
n_b and A0 is seen clearly by at least one of them:

- drained-dense-100: dense (e0 = 0.735) under a cell pressure of 100 kPa. q rises to the
  peak on the bounding surface, q/p' = M exp(-n_b psi), at about 3 % axial strain and the
  specimen dilates strongly: n_b from the peak, A0 from the dilation.
- drained-loose-500: loose (e0 = 0.886) under 500 kPa. It hardens and compacts without a
  peak within 5 %: its q curve depends on h0 alone (the bounding surface is far away), its
  volume change on A0.
- undrained-loose-1000: loose (e0 = 0.907) from p' = 1000 kPa. q peaks at about 1 % and
  falls as p' drops (static liquefaction): the rise to the peak is the stiffness (h0), the
  fall of p' the contraction that A0 sets.

Each test is run in 200 increments and every 5th row is a "measured" point (41 per test), so
that the fit, which runs 40 increments, is not handed the very numbers that made the data.
Every measured column but eps_a gets 1 % noise: each value is multiplied by 1 + 0.01 z with
z drawn from a standard normal distribution (a fixed seed, so the files are reproducible).
Strains are written in percent.

The model is the one fit.toml names, so that switching the study to another implementation
of the same model (a compiled one, say) is a change of that one line.

    python examples/sand-calibration/make_data.py     # writes data/*.csv beside this file
"""

from __future__ import annotations

import os
import sys
import tomllib

import numpy as np

from soilstep import batch, jobs
from soilstep.cli.modelargs import load_model_class
from soilstep.lab import LabData, model_columns

HERE = os.path.dirname(os.path.abspath(__file__))

# Dafalias and Manzari's (2004) Toyoura sand constants: the values the fit should find.
TRUE = {"G0": 125.0, "nu": 0.05, "M": 1.25, "c": 0.712, "lambda_c": 0.019, "e_c0": 0.934,
        "xi": 0.7, "m": 0.01, "h0": 7.05, "c_h": 0.968, "n_b": 1.1, "A0": 0.704,
        "n_d": 3.5, "z_max": 4.0, "c_z": 600.0, "p_at": 101.0}
FITTED = ("h0", "n_b", "A0")
NOISE = 0.01
SEED = 2029
FINE = 200    # increments of each run
EVERY = 5     # every 5th row is a measured point
STRAIN = 0.05

TESTS = {
    # name: (initial void ratio, p0 [kPa], drained, measured columns)
    "drained-dense-100": (0.735, 100.0, True, ("q", "p_prime", "eps_v")),
    "drained-loose-500": (0.886, 500.0, True, ("q", "p_prime", "eps_v")),
    "undrained-loose-1000": (0.907, 1000.0, False, ("q", "p_prime")),
}


def study_model():
    """The model class that fit.toml names."""
    with open(os.path.join(HERE, "fit.toml"), "rb") as handle:
        return load_model_class(tomllib.load(handle)["model"], relative_to=HERE)


def curves() -> dict[str, dict[str, np.ndarray]]:
    """The noise-free columns of each test at its measured points."""
    model = study_model()
    work = [jobs.Job(model, {**TRUE, "e0": e0}, test="triaxial",
                     test_args=dict(drained=drained, axial_strain=STRAIN, n_increments=FINE,
                                    p0=p0), name=name)
            for name, (e0, p0, drained, _) in TESTS.items()]
    made = {}
    for (name, (_, _, _, measured)), result in zip(TESTS.items(),
                                                    batch.run(work, workers=len(work))):
        if isinstance(result, Exception):
            raise result
        columns = model_columns(result)
        made[name] = {c: columns[c][::EVERY] for c in ("eps_a",) + measured}
    return made


def make(folder: str, noise_free: dict[str, dict[str, np.ndarray]] | None = None) -> list[str]:
    """Write the noisy data files into ``folder``; returns their paths."""
    noise_free = curves() if noise_free is None else noise_free
    rng = np.random.default_rng(SEED)
    written = []
    for name, (e0, p0, drained, measured) in TESTS.items():
        data = {"eps_a": noise_free[name]["eps_a"]}
        for column in measured:
            values = noise_free[name][column]
            data[column] = values * (1.0 + rng.normal(0.0, NOISE, values.size))
        path = os.path.join(folder, f"{name}.csv")
        LabData(data, name=name).to_csv(
            path, strain_unit="%",
            comment=(f"synthetic {name}: {'drained' if drained else 'undrained'} triaxial "
                     f"compression, e0 = {e0:g}, p0 = {p0:g} kPa\n"
                     f"Dafalias-Manzari, Toyoura sand: "
                     + ", ".join(f"{k}={v:g}" for k, v in TRUE.items())
                     + f"\n{100 * NOISE:g} % noise, seed {SEED}"))
        written.append(path)
    return written


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "data")
    os.makedirs(out, exist_ok=True)
    for path in make(out):
        print(path)
