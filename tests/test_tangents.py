"""Tangent operators of a solve: the consistent tangent against central differences of the
whole solve (crossing, plastic from the surface, unloading, unloading then reloading, both
schemes, hardening and nonlinear elasticity, Python and compiled models; Modified Cam Clay's
increments whose rejected first substep reaches its cut-off at p′ <= 0), the continuum
tangent of von Mises against its closed form, and the elastic one; the models' Jacobians of
their derivatives and the checker of them."""

import numpy as np
import pytest
from scipy.optimize import brentq

import soilstep
from soilstep import compiled, models
from conftest import VonMisesModel, log_records

# One model of each kind, with the stress its tests start from.
MODELS = {
    "von Mises": lambda: models.VonMises(K=1e5, G=5e4, q_y=100.0, H=2e3),
    "von Mises, perfectly plastic": lambda: models.VonMises(K=1e5, G=5e4, q_y=100.0),
    # A user's model without compute_derivatives_jacobian: the tangent differences the
    # derivatives instead.
    "von Mises, differenced": lambda: VonMisesModel(K=1e5, G=5e4, k=100.0, H=2e3),
    "Drucker-Prager": lambda: models.DruckerPrager(K=1e5, G=5e4, M=0.8, k=20.0, M_g=0.3),
    "Mohr-Coulomb": lambda: models.MohrCoulomb(K=1e5, G=5e4, phi=30.0, c=5.0, psi=10.0),
    "Modified Cam Clay": lambda: models.ModifiedCamClay(M=1.2, lambda_=0.1, kappa=0.02, nu=0.3,
                                                        p_c=200.0, e0=0.8),
    "compiled von Mises": lambda: compiled.VonMises(K=1e5, G=5e4, q_y=100.0, H=2e3),
    "compiled Drucker-Prager": lambda: compiled.DruckerPrager(K=1e5, G=5e4, M=0.8, k=20.0,
                                                              M_g=0.3),
    "compiled Modified Cam Clay": lambda: compiled.ModifiedCamClay(
        M=1.2, lambda_=0.1, kappa=0.02, nu=0.3, p_c=200.0, e0=0.8),
}
CENTRE = np.array([120.0, 120.0, 120.0, 0.0, 0.0, 0.0])
# A deviatoric direction with shear, and a loading increment along it with some volume change.
DIRECTION = np.array([1.0, -0.4, -0.6, 0.3, 0.1, -0.2])


def on_surface(model, scale=1.0):
    """The stress on the yield surface along DIRECTION from CENTRE, times ``scale``."""
    state = np.asarray(model.get_state_variables(), dtype=float)
    f = lambda t: model.compute_f(_tensor(CENTRE + t * DIRECTION), state)
    t = brentq(f, 0.0, 500.0, xtol=1e-14)
    return CENTRE + scale * t * DIRECTION


def _tensor(v):
    return np.array([[v[0], v[3], v[4]], [v[3], v[1], v[5]], [v[4], v[5], v[2]]])


def solved(make, sigma, increment, scheme, kind=None):
    model = make()
    if scheme is not None:
        soilstep.set_scheme(model, scheme)
    model.set_sigma_prime_tilde(sigma)
    model.set_Delta_epsilon_tilde(increment)
    if kind is None:
        model.solve()
        return model.get_sigma_prime_tilde()
    return np.asarray(model.solve_with_tangent(kind)), model.get_sigma_prime_tilde()


def central_differences(make, sigma, increment, scheme, h=1e-8):
    D = np.empty((6, 6))
    for j in range(6):
        e = np.zeros(6)
        e[j] = h
        D[:, j] = (solved(make, sigma, increment + e, scheme)
                   - solved(make, sigma, increment - e, scheme)) / (2 * h)
    return D


def path_increment(model, size):
    """Deviatoric loading along the start's own direction (so that a negative size unloads),
    with a little volume change and a turn, ``size`` times a strain that takes the stress
    across the elastic region."""
    G = np.asarray(model.compute_D_e(_tensor(CENTRE), np.zeros((3, 3))))[3, 3]
    yield_strain = np.abs(on_surface(model) - CENTRE).max() / G
    return size * yield_strain * (DIRECTION / np.abs(DIRECTION).max()
                                  + np.array([0.05, 0.05, 0.05, 0.1, -0.05, 0.0]))


# Where the increment starts (a fraction of the way to the surface) and its size.
PATHS = {
    "elastic": (0.5, 0.2),              # from inside, staying inside
    "crossing": (0.5, 3.0),             # from inside through the surface
    "plastic": (1.0, 2.0),              # from the surface, loading
    "unloading": (1.0, -0.3),           # from the surface, into the elastic region
    "unloading then reloading": (1.0, -6.0),  # through the elastic region and out beyond
}


@pytest.mark.parametrize("scheme", ["ModifiedEuler", "RKDP"])
@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("name", MODELS)
def test_consistent_tangent_is_the_derivative_of_the_solve(name, path, scheme):
    make = MODELS[name]
    model = make()
    start, size = PATHS[path]
    sigma = on_surface(model, start)
    increment = path_increment(model, size)
    D, stress = solved(make, sigma, increment, scheme, "consistent")
    assert np.array_equal(stress, solved(make, sigma, increment, scheme))
    expected = central_differences(make, sigma, increment, scheme)
    assert np.abs(D - expected).max() <= 1e-6 * np.abs(expected).max()


# --- Modified Cam Clay with increments too large for one substep -----------------------------
# Soft clay on the wet side: from the normally consolidated isotropic stress (on the yield
# surface), or from inside it. For increments of several per cent the whole increment, the first
# substep, is rejected, and some of its stages reach p′ <= 0, where the model holds p′ at a small
# positive value; through the rejected substep's error measure those stages set the size of
# the next one, so the tangent needs the derivatives of what the model returns there. Isotropic
# compression keeps q = 0, where the deviatoric columns need the gradient's derivative on the
# isotropic axis.
SOFT_CLAY = dict(M=1.2, lambda_=0.043, kappa=0.0037, nu=0.3, p_c=200.0, e0=0.788)
UNDRAINED = np.array([1.0, -0.5, -0.5, 0.0, 0.0, 0.0])
# name: (start p′, increment, whether RKDP rejects the first substep with stages at p′ <= 0)
WET_INCREMENTS = {
    "undrained, 0.1 %": (200.0, 1e-3 * UNDRAINED, False),
    "isotropic compression, 0.1 %": (200.0, 1e-3 * np.array([1.0, 1.0, 1.0, 0.0, 0.0, 0.0]),
                                     False),
    "undrained, 10 %, from p' = 160": (160.0, 0.1 * UNDRAINED, True),
    "compression with shear, 7 %": (200.0, 0.07 * np.array([1.0, 0.2, 0.2, 0.1, -0.05, 0.0]),
                                    True),
    "triaxial with shear, 15 %": (200.0, 0.15 * np.array([1.0, -0.3, -0.3, 0.2, 0.0, -0.1]),
                                  True),
}
SOFT_CLAY_KINDS = {"Python": models.ModifiedCamClay, "compiled": compiled.ModifiedCamClay}


@pytest.mark.parametrize("increment", WET_INCREMENTS)
@pytest.mark.parametrize("kind", SOFT_CLAY_KINDS)
@pytest.mark.parametrize("scheme", ["ModifiedEuler", "RKDP"])
def test_cam_clay_tangent_on_the_wet_side_is_the_derivative_of_the_solve(
        scheme, kind, increment):
    make = lambda: SOFT_CLAY_KINDS[kind](**SOFT_CLAY)
    p, Delta_epsilon, _ = WET_INCREMENTS[increment]
    sigma = np.array([p, p, p, 0.0, 0.0, 0.0])
    D, _ = solved(make, sigma, Delta_epsilon, scheme, "consistent")
    # The step is far above the bulk modulus's own cut-off (|volume change| <= 1e-8 kappa
    # takes the tangent p'/kappa instead of the secant), so that the differences see the
    # secant law on both sides, as the tangent does; and far below the increment.
    expected = central_differences(make, sigma, Delta_epsilon, scheme, h=1e-7)
    assert np.abs(D - expected).max() <= 1e-6 * np.abs(expected).max()


@pytest.mark.parametrize("increment", WET_INCREMENTS)
def test_the_wet_increments_reach_the_cases_they_are_named_for(increment, capfd):
    p, Delta_epsilon, rejected = WET_INCREMENTS[increment]
    cut_off = []

    class Watched(models.ModifiedCamClay):
        def compute_derivatives(self, sigma_prime, state):
            cut_off.append(not soilstep.stress.p_prime(sigma_prime) > 0.0)
            return super().compute_derivatives(sigma_prime, state)

    model = Watched(**SOFT_CLAY)
    soilstep.set_scheme(model, "RKDP")
    model.set_sigma_prime_tilde(np.array([p, p, p, 0.0, 0.0, 0.0]))
    model.set_Delta_epsilon_tilde(Delta_epsilon)
    model.initialise_log("debug")
    try:
        model.solve()
    finally:
        model.initialise_log("none")
    substeps = [message for _, function, message in log_records(capfd.readouterr().out)
                if function == "Explicit::solve" and (message.startswith("Plastic increment")
                                                      or message == "Increment accepted.")]
    assert substeps[0] == "Plastic increment, dT = 1"
    assert (substeps[1] != "Increment accepted.") == rejected
    assert any(cut_off) == rejected


# What the engine's log says of the elastic fraction on each path.
EXPECTED_RECORD = {
    "elastic": "Fully elastic increment",
    "crossing": "finding alpha via the Pegasus algorithm using alpha_0 = 0.0 and alpha_1 = 1.0",
    "plastic": "Fully plastic increment",
    "unloading": "Fully elastic increment",
    "unloading then reloading": "Elastoplastic unload-reload increment",
}


@pytest.mark.parametrize("path", ["crossing", "plastic", "unloading then reloading"])
@pytest.mark.parametrize("name", ["von Mises", "compiled Modified Cam Clay", "Mohr-Coulomb"])
def test_a_tangent_of_three_strain_components_is_those_columns_of_the_whole(name, path):
    # Plane strain changes 11, 22 and 12 only: the tangent carries three directions, not six.
    make = MODELS[name]
    start, size = PATHS[path]
    sigma = on_surface(make(), start)
    increment = path_increment(make(), size)
    model = make()
    model.set_sigma_prime_tilde(sigma)
    model.set_Delta_epsilon_tilde(increment)
    part = np.asarray(model.solve_with_tangent("consistent", components=[0, 1, 3]))
    whole, _ = solved(make, sigma, increment, "ModifiedEuler", "consistent")
    assert np.isnan(part[:, [2, 4, 5]]).all()
    assert part[:, [0, 1, 3]] == pytest.approx(whole[:, [0, 1, 3]], rel=1e-10, abs=1e-10)


@pytest.mark.parametrize("components, match", [([6], "numbered 0 to 5"), ([], "No strain")])
def test_strain_components_are_checked(components, match):
    model = MODELS["von Mises"]()
    model.set_Delta_epsilon_tilde(np.zeros(6))
    with pytest.raises(ValueError, match=match):
        model.solve_with_tangent("consistent", components=components)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("name", MODELS)
def test_the_paths_reach_the_cases_they_are_named_for(name, path, capfd):
    model = MODELS[name]()
    start, size = PATHS[path]
    sigma = on_surface(model, start)
    model.set_sigma_prime_tilde(sigma)
    model.set_Delta_epsilon_tilde(path_increment(model, size))
    model.initialise_log("info")
    try:
        model.solve()
    finally:
        model.initialise_log("none")
    assert EXPECTED_RECORD[path] in capfd.readouterr().out


def test_continuum_tangent_of_von_mises_is_its_closed_form():
    K, G, H = 1e5, 5e4, 2e3
    make = lambda: models.VonMises(K=K, G=G, q_y=100.0, H=H)
    sigma = on_surface(make())
    D, stress = solved(make, sigma, 1e-3 * DIRECTION, "ModifiedEuler", "continuum")
    s = stress - stress[:3].mean() * np.array([1, 1, 1, 0, 0, 0])
    q = np.sqrt(1.5 * (s[:3] @ s[:3] + 2 * s[3:] @ s[3:]))
    D_e = np.zeros((6, 6))
    D_e[:3, :3] = K - 2 * G / 3
    D_e[np.arange(3), np.arange(3)] = K + 4 * G / 3
    D_e[np.arange(3, 6), np.arange(3, 6)] = G
    expected = D_e - 9 * G**2 / q**2 * np.outer(s, s) / (3 * G + H)
    assert D == pytest.approx(expected, rel=1e-12, abs=1e-9 * G)
    elastic, _ = solved(make, sigma, 1e-3 * DIRECTION, "ModifiedEuler", "elastic")
    assert elastic == pytest.approx(D_e, rel=1e-14)
    # Where the increment ends elastic the continuum tangent is the elastic matrix.
    inside, _ = solved(make, on_surface(make(), 0.5), 1e-5 * DIRECTION, "ModifiedEuler",
                       "continuum")
    assert inside == pytest.approx(D_e, rel=1e-14)


def test_tangent_of_an_elastic_model_follows_its_secant_modulus():
    # A model whose bulk modulus depends on the volume change of the increment.
    class Secant(models.LinearElastic):
        def compute_D_e(self, sigma_prime, Delta_epsilon):
            K = self.K * (1.0 + 50.0 * np.trace(Delta_epsilon))
            return self.compute_isotropic_linear_elastic_matrix(K, self.G)

    make = lambda: Secant(K=1e4, G=5e3)
    sigma, increment = CENTRE, 1e-3 * np.array([1.0, 0.5, -0.2, 0.3, 0.0, 0.1])
    D, _ = solved(make, sigma, increment, None, "consistent")
    # Stress increment = D_e(tr e) e: its derivative has the term 50 K (trace e) per unit tr.
    m = np.array([1.0, 1, 1, 0, 0, 0])
    D_e = np.asarray(make().compute_isotropic_linear_elastic_matrix(
        1e4 * (1 + 50 * increment[:3].sum()), 5e3))
    expected = D_e + np.outer(50 * 1e4 * (m * (m @ increment)), m) / 1.0
    assert D == pytest.approx(expected, rel=1e-8)


@pytest.mark.parametrize("kind, error, match", [
    ("secant", ValueError, "Unknown tangent"),
    (None, TypeError, "incompatible"),
])
def test_tangent_names_are_checked(kind, error, match):
    model = MODELS["von Mises"]()
    model.set_Delta_epsilon_tilde(np.zeros(6))
    with pytest.raises(error, match=match):
        model.solve_with_tangent(kind)


def test_an_increment_is_not_integrated_twice_for_its_tangent():
    model = MODELS["von Mises"]()
    model.set_sigma_prime_tilde(CENTRE)
    model.set_Delta_epsilon_tilde(1e-4 * DIRECTION)
    model.solve()
    stress = model.get_sigma_prime_tilde()
    with pytest.raises(ValueError, match="already integrated"):
        model.solve_with_tangent("consistent")
    assert np.array_equal(model.get_sigma_prime_tilde(), stress)


def test_a_tangent_that_cannot_be_formed_leaves_the_model_as_it_was():
    # The model's Jacobian raises: the tangent needs it, the solve itself does not.
    class Fragile(models.VonMises):
        def compute_derivatives_jacobian(self, sigma_prime, state):
            raise ArithmeticError("fragile")

    model = Fragile(K=1e5, G=5e4, q_y=100.0, H=2e3)
    sigma = on_surface(model)
    model.set_sigma_prime_tilde(sigma)
    model.set_Delta_epsilon_tilde(2e-3 * DIRECTION)
    with pytest.raises(ArithmeticError, match="fragile"):
        model.solve_with_tangent("consistent")
    assert np.array_equal(model.get_sigma_prime_tilde(), sigma)
    assert model.k == 100.0
    model.solve()  # the increment itself was never integrated: it still can be
    assert model.k > 100.0


# --- the Jacobians of the derivatives that models give for the consistent tangent -----------

JACOBIAN_MODELS = {name: make for name, make in MODELS.items()
                   if "Mohr" not in name and "differenced" not in name}


# p′ < 0: where a rejected trial stage can take Modified Cam Clay, which holds p′ at a small
# positive value there.
CUT_OFF_STRESS = [-50.0, 30.0, -40.0, 10.0, -5.0, 3.0]


@pytest.mark.parametrize("stress", [[150.0, 100.0, 90.0, 10.0, -5.0, 3.0],
                                    [120.0, 80.0, 110.0, -20.0, 0.0, 7.0],
                                    CUT_OFF_STRESS])
@pytest.mark.parametrize("name", JACOBIAN_MODELS)
def test_ready_models_give_the_jacobian_of_their_derivatives(name, stress):
    report = soilstep.check_derivatives_jacobian(JACOBIAN_MODELS[name](), stress)
    assert report.passed, str(report)


@pytest.mark.parametrize("stress", [
    [100.0, 100.0, 100.0, 0.0, 0.0, 0.0],             # the isotropic axis, inside the surface
    [250.0, 250.0, 250.0, 0.0, 0.0, 0.0],             # ... and outside it
    CUT_OFF_STRESS,
    [-1.0, 2.0, -3.0, 1.0, 0.5, 0.2],                 # just inside the cut-off
], ids=["axis inside", "axis outside", "cut-off", "just inside the cut-off"])
@pytest.mark.parametrize("kind", SOFT_CLAY_KINDS)
def test_cam_clay_gives_its_jacobian_on_the_isotropic_axis_and_in_its_cut_off(kind, stress):
    # Its gradient is smooth through q = 0, and held constant in p′ where p′ <= 0: a Jacobian
    # term the rounding of large terms cannot resolve is no failure.
    report = soilstep.check_derivatives_jacobian(SOFT_CLAY_KINDS[kind](**SOFT_CLAY), stress)
    assert report.verdict == "PASS", str(report)


class CutOffIgnored(models.ModifiedCamClay):
    """A slip that shows only where p′ <= 0: the Jacobian there treats the p′ that the
    derivatives hold constant as if it moved with the stress."""

    def compute_derivatives_jacobian(self, sigma_prime, state):
        p, q = soilstep.stress.p_and_q(sigma_prime)
        if p > 0.0:
            return super().compute_derivatives_jacobian(sigma_prime, state)
        gradient = soilstep.stress.to_vector(soilstep.stress.dq_dsigma(sigma_prime, q))
        return models.cam_clay._cam_clay_jacobian(
            models.cam_clay.P_CUT_OFF * state[0], q, gradient, state[0], self._inv_M2,
            self._inv_lambda_kappa)


@pytest.mark.parametrize("stress, verdict", [
    ([150.0, 100.0, 90.0, 10.0, -5.0, 3.0], "PASS"),
    (CUT_OFF_STRESS, "FAIL"),
    ([-1.0, 2.0, -3.0, 1.0, 0.5, 0.2], "FAIL"),       # just inside the cut-off
    ([10.0, -4.0, -6.0, 3.0, 0.0, 1.0], "FAIL"),      # p′ = 0: the state column shows it
])
def test_a_jacobian_wrong_only_where_a_cut_off_is_active_is_caught_there(stress, verdict):
    report = soilstep.check_derivatives_jacobian(CutOffIgnored(**SOFT_CLAY), stress)
    assert report.verdict == verdict, str(report)
    if verdict == "FAIL":
        assert report.error > 1e6 and report.smooth


# Points within a step of where the terms jump: the edge of Modified Cam Clay's cut-off, and
# the cone's vertex of q, where von Mises's gradient changes direction.
JUMPS = {
    "p' = 0": ("Modified Cam Clay", [10.0, -4.0, -6.0, 3.0, 0.0, 1.0]),
    "p' > 0 by less than a step": ("Modified Cam Clay", [10.0, -4.0, -6.0 + 3e-6, 3.0, 0.0, 1.0]),
    "p' < 0 by less than a step": ("Modified Cam Clay", [10.0, -4.0, -6.0 - 3e-6, 3.0, 0.0, 1.0]),
    "q = 0": ("von Mises", [100.0, 100.0, 100.0, 0.0, 0.0, 0.0]),
}


@pytest.mark.parametrize("point", JUMPS)
def test_within_a_step_of_a_jump_the_jacobian_is_not_smooth_rather_than_failed(point):
    name, stress = JUMPS[point]
    report = soilstep.check_derivatives_jacobian(MODELS[name](), stress)
    assert report.verdict == "NOT SMOOTH" and not report.passed and not report.smooth
    assert "NOT SMOOTH" in str(report) and "check at a point nearby" in str(report)


@pytest.mark.parametrize("stress", [[150.0, 100.0, 90.0, 10.0, -5.0, 3.0], CUT_OFF_STRESS,
                                    [100.0, 100.0, 100.0, 0.0, 0.0, 0.0]])
def test_the_compiled_cam_clay_gives_the_jacobian_of_its_python_twin(stress):
    sigma, state = soilstep.stress.to_tensor(stress), np.array([230.0])
    python = models.ModifiedCamClay(**SOFT_CLAY).compute_derivatives_jacobian(sigma, state)
    twin = compiled.ModifiedCamClay(**SOFT_CLAY).compute_derivatives_jacobian(sigma, state)
    assert np.asarray(twin) == pytest.approx(python, rel=1e-12, abs=1e-12 * np.abs(python).max())


def test_a_wrong_jacobian_is_caught_and_a_missing_one_named():
    class Wrong(models.VonMises):
        def compute_derivatives_jacobian(self, sigma_prime, state):
            return 2.0 * super().compute_derivatives_jacobian(sigma_prime, state)

    report = soilstep.check_derivatives_jacobian(Wrong(K=1e5, G=5e4, q_y=100.0),
                                                 [150.0, 100.0, 90.0, 10.0, -5.0, 3.0])
    assert not report.passed and report.error == pytest.approx(1.0, rel=1e-6)
    assert str(report).startswith("compute_derivatives_jacobian: FAIL")
    with pytest.raises(ValueError, match="gives no compute_derivatives_jacobian"):
        soilstep.check_derivatives_jacobian(MODELS["Mohr-Coulomb"](), [100.0] * 3 + [0.0] * 3)


def test_a_jacobian_of_the_wrong_shape_is_refused_by_name():
    class Short(models.VonMises):
        def compute_derivatives_jacobian(self, sigma_prime, state):
            return np.zeros((13, 6))

    model = Short(K=1e5, G=5e4, q_y=100.0, H=2e3)
    model.set_sigma_prime_tilde(on_surface(model))
    model.set_Delta_epsilon_tilde(2e-3 * DIRECTION)
    with pytest.raises(ValueError, match=r"shape \(13, 6\); \(14, 7\) is expected"):
        model.solve_with_tangent("consistent")


def test_a_compiled_model_of_ones_own_takes_its_jacobian():
    from soilstep.compiled import models as ready

    own = compiled.model(ready.von_mises_D_e, ready.von_mises_f, ready.von_mises_derivatives,
                         [1e5, 5e4, 100.0, 2e3], [100.0],
                         compute_derivatives_jacobian=ready.von_mises_jacobian)
    assert np.array_equal(own.compute_derivatives_jacobian(np.eye(3) * 50.0 + 1.0, [100.0]),
                          ready.von_mises_jacobian(np.eye(3) * 50.0 + 1.0, np.array([100.0]),
                                                   np.array([1e5, 5e4, 100.0, 2e3])))
    sigma, increment = on_surface(own), 2e-3 * DIRECTION
    D, _ = solved(lambda: own.copy(), sigma, increment, "ModifiedEuler", "consistent")
    expected, _ = solved(MODELS["compiled von Mises"], sigma, increment, "ModifiedEuler",
                         "consistent")
    assert np.array_equal(D, expected)


# --- the Jacobian of the elastic matrix ---------------------------------------------------------

# Strain increments: none (the stages' matrix), small, one within Butterfield's band where the
# secant becomes the tangent p′/κ (1e-8 κ), and one of several per cent.
D_E_STRAINS = {"none": None, "small": [1e-3, -2e-3, 5e-4, 1e-3, 0.0, 2e-4],
               "within the band": [1e-12, 0.0, 0.0, 0.0, 0.0, 0.0],
               "large": [0.05, 0.02, 0.01, 0.0, 0.01, 0.0]}
CAM_CLAY_ELASTICITY = {"nu": dict(nu=0.3), "G": dict(G=5000.0)}


@pytest.mark.parametrize("strain", D_E_STRAINS)
@pytest.mark.parametrize("stress", [[150.0, 100.0, 90.0, 10.0, -5.0, 3.0], CUT_OFF_STRESS],
                         ids=["p' > 0", "cut-off"])
@pytest.mark.parametrize("elasticity", CAM_CLAY_ELASTICITY)
@pytest.mark.parametrize("kind", SOFT_CLAY_KINDS)
def test_cam_clay_gives_the_jacobian_of_its_elastic_matrix(kind, elasticity, stress, strain):
    model = SOFT_CLAY_KINDS[kind](M=1.2, lambda_=0.2, kappa=0.04, p_c=200.0,
                                  **CAM_CLAY_ELASTICITY[elasticity])
    report = soilstep.check_D_e_jacobian(model, stress, D_E_STRAINS[strain])
    assert report.verdict == "PASS", str(report)


def test_the_elastic_matrix_jacobian_by_hand_and_the_compiled_twin():
    # K = (exp(x/κ) − 1) p′/x: dK/dp′ = K/p′ and dK/dx = p′/κ² (u eᵘ − eᵘ + 1)/u², u = x/κ; with
    # a constant G only the 3 by 3 block of ones moves, by dK.
    kappa, p, x = 0.04, 100.0, 0.01
    model = models.ModifiedCamClay(M=1.2, lambda_=0.2, kappa=kappa, G=5000.0, p_c=200.0)
    sigma, strain = np.eye(3) * p, np.diag([x, 0.0, 0.0])
    J = np.asarray(model.compute_D_e_jacobian(sigma, strain))
    u = x / kappa
    K = (np.exp(u) - 1.0) * p / x
    dK_dx = p / kappa**2 * (u * np.exp(u) - np.exp(u) + 1.0) / u**2
    ones = np.zeros((6, 6))
    ones[:3, :3] = 1.0
    expected = np.zeros((36, 12))
    expected[:, 0:3] = (K / p / 3.0) * ones.reshape(36, 1)
    expected[:, 6:9] = dK_dx * ones.reshape(36, 1)
    assert J == pytest.approx(expected, rel=1e-12, abs=1e-12 * np.abs(expected).max())
    twin = compiled.ModifiedCamClay(M=1.2, lambda_=0.2, kappa=kappa, G=5000.0, p_c=200.0)
    assert np.asarray(twin.compute_D_e_jacobian(sigma, strain)) == pytest.approx(J, rel=1e-14)


def test_a_wrong_elastic_matrix_jacobian_is_caught_and_a_missing_one_named():
    class Wrong(models.ModifiedCamClay):
        def compute_D_e_jacobian(self, sigma_prime, Delta_epsilon):
            J = np.array(super().compute_D_e_jacobian(sigma_prime, Delta_epsilon))
            J[:, 6:] *= 2.0  # the strain columns twice over
            return J

    report = soilstep.check_D_e_jacobian(Wrong(**SOFT_CLAY), [150.0, 100.0, 90.0, 10.0, -5.0, 3.0],
                                         [1e-3, 0.0, 0.0, 0.0, 0.0, 0.0])
    assert not report.passed and report.error == pytest.approx(1.0, rel=1e-4)
    assert str(report).startswith("compute_D_e_jacobian: FAIL")
    assert report.where[1].startswith("Delta_epsilon")
    with pytest.raises(ValueError, match="gives no compute_D_e_jacobian"):
        soilstep.check_D_e_jacobian(MODELS["von Mises"](), [100.0] * 3 + [0.0] * 3)


def _counted(cls):
    """A subclass of a Python model that counts the calls of its methods."""
    class Counted(cls):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.calls = {}

        def _count(self, name):
            self.calls[name] = self.calls.get(name, 0) + 1

        def compute_D_e(self, *args):
            self._count("compute_D_e")
            return super().compute_D_e(*args)

        def compute_derivatives(self, *args):
            self._count("compute_derivatives")
            return super().compute_derivatives(*args)

    return Counted


@pytest.mark.parametrize("path", ["elastic", "crossing"])
def test_with_both_jacobians_the_tangent_differences_nothing(path):
    # Beyond the solve's own calls, the tangent evaluates the elastic matrix once (at the
    # elastic part) and the derivatives once (at the crossing's trial), and differences neither
    # (the yield function's change with the state is still differenced in drift corrections).
    make = lambda: _counted(models.ModifiedCamClay)(**SOFT_CLAY)
    start, size = PATHS[path]
    sigma, increment = on_surface(make(), start), path_increment(make(), size)
    model, plain = make(), make()
    plain.set_sigma_prime_tilde(sigma)
    plain.set_Delta_epsilon_tilde(increment)
    plain.solve()
    model.set_sigma_prime_tilde(sigma)
    model.set_Delta_epsilon_tilde(increment)
    model.solve_with_tangent("consistent")
    extra = {name: model.calls.get(name, 0) - plain.calls.get(name, 0)
             for name in ("compute_D_e", "compute_derivatives")}
    assert extra == {"compute_D_e": 1, "compute_derivatives": 0 if path == "elastic" else 1}


@pytest.mark.parametrize("kind", ["Python", "compiled"])
def test_an_elastic_matrix_jacobian_of_the_wrong_shape_is_refused_by_name(kind):
    if kind == "Python":
        class Short(models.ModifiedCamClay):
            def compute_D_e_jacobian(self, sigma_prime, Delta_epsilon):
                return np.zeros((36, 6))

        model = Short(**SOFT_CLAY)
    else:
        from soilstep.compiled import models as ready

        model = compiled.model(ready.modified_cam_clay_D_e, ready.modified_cam_clay_f,
                               ready.modified_cam_clay_derivatives,
                               compiled.ModifiedCamClay(**SOFT_CLAY).params, [200.0],
                               compute_D_e_jacobian=_short_D_e_jacobian)
    model.set_sigma_prime_tilde([150.0, 150.0, 150.0, 0.0, 0.0, 0.0])
    model.set_Delta_epsilon_tilde([1e-4, 0.0, 0.0, 0.0, 0.0, 0.0])
    with pytest.raises((ValueError, RuntimeError), match=r"\(36, 6\).*\(36, 12\) is expected"):
        model.solve_with_tangent("consistent")


def _short_D_e_jacobian(sigma_prime, Delta_epsilon, state, params):
    return np.zeros((36, 6))
