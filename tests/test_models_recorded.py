"""The ready models give the results they gave before they were rewritten on soilstep.stress.

The figures were recorded with the models written on the native helpers (compute_q,
compute_dq_dsigma_prime, ...); any later rewrite must keep them to 1e-14 relative.
"""

import numpy as np
import pytest

from soilstep import models

FACTORIES = {
    "von Mises": lambda: models.VonMises(1000.0, 500.0, 100.0, 250.0),
    "Drucker-Prager": lambda: models.DruckerPrager(1000.0, 500.0, 1.1, 8.0, 0.3),
    "Modified Cam Clay": lambda: models.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0),
}

# A path that turns the deviator and loads in shear: 15 increments of each strain vector.
PATH = [np.array([0.004, -0.001, -0.0015, 0.002, -0.001, 0.0005]),
        np.array([-0.001, 0.003, -0.001, -0.002, 0.001, 0.0015])]
PATH_SCALE = {"von Mises": 4.0, "Drucker-Prager": 4.0, "Modified Cam Clay": 1.0}
START = {"von Mises": 100.0, "Drucker-Prager": 100.0, "Modified Cam Clay": 150.0}

END = {
    "von Mises": ([242.71823290779756, 329.8668553005534, 177.41491179164908,
                   -24.7554883761957, 12.37774418809785, 30.439947394173785],
                  [150.42739134402387]),
    "Drucker-Prager": ([338.2559821712173, 366.1689602113827, 104.96025801539922,
                        -17.582595608033103, 8.791297804016551, 55.604351097991724], []),
    "Modified Cam Clay": ([157.79003031499988, 242.34692130606496, 104.85845082843575,
                           -23.545203633519183, 11.772601816759591, 27.282826268151037],
                          [245.63992975080052]),
}

STRESS = np.array([[150.0, 20.0, -10.0], [20.0, 80.0, 5.0], [-10.0, 5.0, 60.0]])

# df_dsigma_prime, dg_dsigma_prime (row by row), H_s, B_s and f at STRESS and the initial state.
DERIVATIVES = {
    "von Mises": (
        [0.8794395358869006, 0.6595796519151753, -0.32978982595758766, 0.6595796519151753,
         -0.27482485496465625, 0.16489491297879383, -0.32978982595758766, 0.16489491297879383,
         -0.6046146809222439],
        None, [250.0], [-250.0], -9.03297300669874),
    "Drucker-Prager": (
        [0.5127728692202339, 0.6595796519151753, -0.32978982595758766, 0.6595796519151753,
         -0.641491521631323, 0.16489491297879383, -0.32978982595758766, 0.16489491297879383,
         -0.9712813475889106],
        [0.7794395358869006, 0.6595796519151753, -0.32978982595758766, 0.6595796519151753,
         -0.37482485496465623, 0.16489491297879383, -0.32978982595758766, 0.16489491297879383,
         -0.7046146809222439],
        [], [], -23.366306340032068),
    "Modified Cam Clay": (
        [0.00818487493632964, 0.005522065252404401, -0.0027610326262022004,
         0.005522065252404401, -0.0014787392553780626, 0.0013805163131011002,
         -0.0027610326262022004, 0.0013805163131011002, -0.0042397718815802635],
        None, [0.015414773746070686], [-3.0829547492141374], -0.24773402292861935),
}


def close(actual, expected, scale):
    np.testing.assert_allclose(np.asarray(actual, dtype=float).ravel(), expected,
                               rtol=1e-14, atol=1e-14 * scale)


@pytest.mark.parametrize("name", list(FACTORIES))
def test_integrated_path_is_as_recorded(name):
    model = FACTORIES[name]()
    model.set_sigma_prime_tilde(np.array([START[name]] * 3 + [0.0] * 3))
    for direction in PATH:
        for _ in range(15):
            model.set_Delta_epsilon_tilde(PATH_SCALE[name] * direction)
            model.solve()
    stress, state = END[name]
    close(model.get_sigma_prime_tilde(), stress, max(map(abs, stress)))
    close(model.get_state_variables(), state, 1.0)


@pytest.mark.parametrize("name", list(FACTORIES))
def test_derivatives_are_as_recorded(name):
    model = FACTORIES[name]()
    state = model.get_state_variables()
    a, b, H_s, B_s, f = DERIVATIVES[name]
    d = model.compute_derivatives(STRESS.copy(), state.copy())
    close(d.df_dsigma_prime, a, 1.0)
    close(d.dg_dsigma_prime, a if b is None else b, 1.0)
    close(d.H_s, H_s, 1.0)
    close(d.B_s, B_s, 1.0)
    close([model.compute_f(STRESS.copy(), state.copy())], [f], 1.0)
