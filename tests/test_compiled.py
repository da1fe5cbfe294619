"""Compiled models: twins of the ready models, user functions, errors, pickling, many points."""

import math
import pickle
import re

import numpy as np
import pytest

from soilstep import abstract, compiled, element_tests, models, utilities
from conftest import log_records

TRIAXIAL = np.array([1.0, -0.5, -0.5, 0.0, 0.0, 0.0])   # isochoric
DRAINED = np.array([1.0, -0.3, -0.3, 0.0, 0.0, 0.0])    # compressive volume change
SHEAR = np.array([0.5, -0.25, -0.25, 1.0, 0.0, 0.0])    # turns the stress deviator


def hydrostatic(p):
    return np.array([p, p, p, 0.0, 0.0, 0.0])


# Paths as (start stress, [(increment, repetitions), ...]), sized per model so that each
# names what it does: stay elastic, cross the surface, unload and reload beyond it.
def paths(p0, yield_strain):
    e = yield_strain
    return {
        "elastic": (hydrostatic(p0), [(0.5 * e * TRIAXIAL, 1)]),
        "crossing": (hydrostatic(p0), [(3.0 * e * TRIAXIAL, 1)]),
        "undrained": (hydrostatic(p0), [(0.4 * e * TRIAXIAL, 10)]),
        "drained": (hydrostatic(p0), [(0.4 * e * DRAINED, 10)]),
        "unload-reload": (hydrostatic(p0), [(0.4 * e * TRIAXIAL, 6), (-5.0 * e * TRIAXIAL, 1)]),
        "turning": (hydrostatic(p0), [(0.4 * e * TRIAXIAL, 4), (0.3 * e * SHEAR, 5)]),
    }


TWINS = {
    "VonMises": (lambda m: m.VonMises(5000.0, 3000.0, 100.0, 500.0), 100.0, 100.0 / 9000.0),
    "DruckerPrager": (lambda m: m.DruckerPrager(5000.0, 3000.0, 0.9, 10.0, 0.3), 100.0,
                      100.0 / 9000.0),
    "ModifiedCamClay": (lambda m: m.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0), 150.0, 0.004),
}


def info_records(text):
    return [(f, m) for label, f, m in log_records(text) if label == "INFO"]


def run_path(model, start, increments, scheme, STOL, read):
    model.set_sigma_prime_tilde(start)
    settings = model.settings
    settings.STOL = STOL
    model.settings = settings
    set_scheme(model, scheme)
    model.initialise_log("info")
    read()
    stresses, states = [], []
    for increment, repetitions in increments:
        for _ in range(repetitions):
            model.set_Delta_epsilon_tilde(increment)
            model.solve()
            stresses.append(model.get_sigma_prime_tilde())
            states.append(model.get_state_variables())
    model.initialise_log("none")
    return np.array(stresses), np.array(states), info_records(read())


def set_scheme(model, scheme):
    import soilstep
    soilstep.set_scheme(model, scheme)


def relative_difference(a, b):
    scale = max(np.max(np.abs(b)), 1e-300) if b.size else 1.0
    return np.max(np.abs(a - b)) / scale if b.size else 0.0


@pytest.mark.parametrize("scheme, STOL", [("ModifiedEuler", 1e-4), ("RKDP", 1e-8)])
@pytest.mark.parametrize("path", list(paths(1.0, 1.0)))
@pytest.mark.parametrize("name", list(TWINS))
def test_compiled_twin_agrees_with_the_python_model(name, path, scheme, STOL, capfd):
    """Same stresses and states to 1e-12 and the same engine records (alpha, Pegasus
    iterations, substep and drift-correction counts) as the Python model."""
    factory, p0, yield_strain = TWINS[name]
    start, increments = paths(p0, yield_strain)[path]
    read = lambda: capfd.readouterr().out  # noqa: E731
    python = run_path(factory(models), start, increments, scheme, STOL, read)
    native = run_path(factory(compiled), start, increments, scheme, STOL, read)
    assert relative_difference(native[0], python[0]) <= 1e-12
    assert relative_difference(native[1], python[1]) <= 1e-12
    assert native[2] == python[2]
    substeps = [m for f, m in python[2] if " via " in m]
    if path != "elastic":
        assert substeps, "the path should reach the plastic part of the engine"
