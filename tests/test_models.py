"""The shipped models against closed-form solutions derived independently of the engine."""

import math

import numpy as np
import pytest

from soilstep import abstract, models

TRIAXIAL = np.array([1.0, -0.5, -0.5, 0.0, 0.0, 0.0])  # isochoric, εq = ε11


def vector(T):
    return np.array([T[0, 0], T[1, 1], T[2, 2], T[0, 1], T[0, 2], T[1, 2]])


def strain_vector(e):
    """Tensor strain to the engine's vector form, with engineering shear strains."""
    return np.array([e[0, 0], e[1, 1], e[2, 2], 2 * e[0, 1], 2 * e[0, 2], 2 * e[1, 2]])


def hydrostatic(p):
    return np.array([p, p, p, 0.0, 0.0, 0.0])


def with_STOL(model, STOL):
    if STOL is None:
        return model
    settings = model.settings
    settings.STOL = STOL
    model.settings = settings
    return model


def strain_in_steps(model, total, n):
    """Apply a strain vector in n equal increments; return the stress after each."""
    stresses = []
    for _ in range(n):
        model.set_Delta_epsilon_tilde(total / n)
        model.solve()
        stresses.append(model.get_sigma_prime_tilde())
    return stresses


# ---------------------------------------------------------------- construction and validation

def test_every_model_is_a_framework_model_with_matching_state_names():
    cases = [
        (models.LinearElastic(1000.0, 500.0), abstract.Elastic, "Elastic", ()),
        (models.VonMises(1000.0, 500.0, 100.0, 50.0), abstract.Elastoplastic,
         "Elastoplastic", ("k",)),
        (models.DruckerPrager(1000.0, 500.0, 1.0, 5.0), abstract.Elastoplastic,
         "Elastoplastic", ()),
        (models.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0), abstract.Elastoplastic,
         "Elastoplastic", ("p_c",)),
    ]
    names = set()
    for model, base, model_type, state_names in cases:
        assert isinstance(model, base)
        assert model.state_names == state_names
        assert len(model.get_state_variables()) == len(state_names)
        assert model.get_model_type() == model_type
        names.add(model.get_model_name())
    assert len(names) == len(cases)


def test_initial_state_variables_are_the_given_parameters():
    assert models.VonMises(1000.0, 500.0, 120.0).get_state_variables().tolist() == [120.0]
    assert models.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 250.0).get_state_variables().tolist() \
        == [250.0]


@pytest.mark.parametrize("model, expected", [
    (models.LinearElastic(1000.0, 500.0), "LinearElastic(K=1000.0, G=500.0)"),
    (models.VonMises(1000.0, 500.0, 100.0), "VonMises(K=1000.0, G=500.0, q_y=100.0, H=0.0) [k=100.0]"),
    (models.DruckerPrager(1000.0, 500.0, 1.0, 0.0),
     "DruckerPrager(K=1000.0, G=500.0, M=1.0, k=0.0, M_g=None)"),
    (models.DruckerPrager(1000.0, 500.0, 1.0, 0.0, 0.5),
     "DruckerPrager(K=1000.0, G=500.0, M=1.0, k=0.0, M_g=0.5)"),
    (models.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0, e0=0.8),
     "ModifiedCamClay(M=1.2, lambda_=0.2, kappa=0.04, nu=0.3, p_c=200.0, e0=0.8) [p_c=200.0]"),
])
def test_repr_shows_parameters_and_current_state(model, expected):
    assert repr(model) == expected


def test_repr_follows_the_state():
    model = models.VonMises(1000.0, 500.0, 100.0, 200.0)
    model.set_state_variables(np.array([130.0]))
    assert repr(model).endswith("[k=130.0]")


@pytest.mark.parametrize("factory, match", [
    (lambda: models.LinearElastic(-1.0, 500.0), "bulk modulus K must be positive"),
    (lambda: models.LinearElastic(1000.0, 0.0), "shear modulus G must be positive"),
    (lambda: models.LinearElastic(float("nan"), 500.0), "K must be finite"),
    (lambda: models.VonMises(1000.0, 500.0, 0.0), "q_y must be positive"),
    (lambda: models.VonMises(1000.0, 500.0, 100.0, -1500.0), "must exceed -3G"),
    (lambda: models.VonMises(1000.0, -5.0, 100.0), "shear modulus G"),
    (lambda: models.DruckerPrager(1000.0, 500.0, -0.1, 0.0), "slope M must not be negative"),
    (lambda: models.DruckerPrager(1000.0, 500.0, 1.0, -1.0), "intercept k"),
    (lambda: models.DruckerPrager(1000.0, 500.0, 1.0, 0.0, -0.2), "M_g"),
    (lambda: models.DruckerPrager(1000.0, 500.0, 0.0, 0.0), "no strength"),
    (lambda: models.ModifiedCamClay(1.2, 0.04, 0.04, 0.3, 200.0), "smaller than lambda_"),
    (lambda: models.ModifiedCamClay(1.2, 0.2, 0.3, 0.3, 200.0), "smaller than lambda_"),
    (lambda: models.ModifiedCamClay(1.2, 0.2, 0.0, 0.3, 200.0), "kappa must be positive"),
    (lambda: models.ModifiedCamClay(0.0, 0.2, 0.04, 0.3, 200.0), "M must be positive"),
    (lambda: models.ModifiedCamClay(1.2, 0.2, 0.04, 0.5, 200.0), "Poisson's ratio"),
    (lambda: models.ModifiedCamClay(1.2, 0.2, 0.04, -1.0, 200.0), "Poisson's ratio"),
    (lambda: models.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, -1.0), "p_c must be positive"),
    (lambda: models.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0, e0=0.0), "e0 must be positive"),
])
def test_invalid_parameters_are_rejected_with_a_clear_message(factory, match):
    with pytest.raises(ValueError, match=match):
        factory()


def test_non_numeric_parameter_is_a_type_error():
    with pytest.raises(TypeError, match="G must be a real number"):
        models.VonMises(1000.0, "stiff", 100.0)


@pytest.mark.parametrize("model", [models.LinearElastic(1000.0, 500.0),
                                   models.VonMises(1000.0, 500.0, 100.0)])
def test_state_of_the_wrong_length_is_rejected(model):
    with pytest.raises(ValueError, match="state variables given"):
        model.set_state_variables(np.array([1.0, 2.0]))


# ---------------------------------------------------------------- linear elasticity

def test_linear_elastic_increment_matches_hookes_law():
    K, G = 1000.0, 400.0
    model = models.LinearElastic(K, G)
    model.set_sigma_prime_tilde(np.array([100.0, 80.0, 60.0, 5.0, 0.0, -3.0]))
    d = np.array([1e-3, -4e-4, 2e-4, 6e-4, -2e-4, 1e-4])
    model.set_Delta_epsilon_tilde(d)
    model.solve()
    ev = d[:3].sum()
    expected = np.array([100.0, 80.0, 60.0, 5.0, 0.0, -3.0])
    expected[:3] += K * ev + 2 * G * (d[:3] - ev / 3)
    expected[3:] += G * d[3:]  # engineering shear strain: Δσij = G·γij
    np.testing.assert_allclose(model.sigma_prime_tilde, expected, rtol=1e-13)


# ---------------------------------------------------------------- von Mises

def von_mises_q(eq, G, q_y, H):
    """q under proportional isochoric straining from a hydrostatic state."""
    eq_y = q_y / (3 * G)
    if eq <= eq_y:
        return 3 * G * eq
    return q_y + 3 * G * H / (3 * G + H) * (eq - eq_y)


DIRECTIONS = {
    # isochoric tensor strains with εq = √(2/3·e:e) = 1
    "triaxial compression": np.diag([1.0, -0.5, -0.5]),
    "triaxial extension": np.diag([-1.0, 0.5, 0.5]),
    "simple shear": np.array([[0, 1, 0], [1, 0, 0], [0, 0, 0]]) * math.sqrt(3) / 2,
    "general": np.array([[0.3, 0.2, -0.1], [0.2, -0.5, 0.4], [-0.1, 0.4, 0.2]]),
}


@pytest.mark.parametrize("H", [0.0, 200.0, -300.0], ids=["perfect", "hardening", "softening"])
@pytest.mark.parametrize("direction", list(DIRECTIONS), ids=list(DIRECTIONS))
@pytest.mark.parametrize("n", [1, 13])
def test_von_mises_proportional_straining_matches_closed_form(H, direction, n):
    K, G, q_y, p0 = 1000.0, 500.0, 100.0, 100.0
    e = DIRECTIONS[direction]
    e = e / math.sqrt(2.0 / 3.0 * np.sum(e * e))
    eq_total = 0.2
    model = models.VonMises(K, G, q_y, H)
    model.set_sigma_prime_tilde(hydrostatic(p0))
    stresses = strain_in_steps(model, eq_total * strain_vector(e), n)
    for i, sigma in enumerate(stresses, start=1):
        eq = eq_total * i / n
        q = von_mises_q(eq, G, q_y, H)
        # The deviator stays parallel to the strain deviator: s = (2/3)·(q/εq)·e.
        expected = vector(p0 * np.eye(3) + 2.0 / 3.0 * q / eq * e * eq)
        np.testing.assert_allclose(sigma, expected, rtol=1e-9, atol=1e-9 * q_y)
    # k follows q once yielding starts, also when it softens below q_y.
    assert model.k == pytest.approx(von_mises_q(eq_total, G, q_y, H), rel=1e-9)


def rotating_deviator(s0, E, G, k, fraction):
    """Perfect von Mises plasticity under a constant deviatoric strain rate E from s0 on the
    surface: with n = E/|E| and x = s:n, dx = 2G|dE|(1 − x²/R²), R = √(2/3)·k, while the part
    of s normal to n keeps its direction; so x = R·tanh(2G|E|t/R + artanh(x0/R))."""
    R = math.sqrt(2.0 / 3.0) * k
    n = E / np.linalg.norm(E)
    x0 = np.sum(s0 * n)
    normal = s0 - x0 * n
    m = normal / np.linalg.norm(normal)
    x = R * math.tanh(2 * G * np.linalg.norm(E) * fraction / R + math.atanh(x0 / R))
    return x * n + math.sqrt(R * R - x * x) * m


def von_mises_rotation_error(STOL, n=1):
    """Worst relative stress error on the rotating-deviator path (default settings for
    STOL None)."""
    G, k, p0 = 500.0, 100.0, 100.0
    s0 = np.diag([2.0 / 3.0, -1.0 / 3.0, -1.0 / 3.0]) * k  # yielded in triaxial compression
    E = np.array([[0.0, 0.002, 0.0], [0.002, 0.01, 0.0], [0.0, 0.0, -0.01]])
    model = with_STOL(models.VonMises(1000.0, G, k), STOL)
    model.set_sigma_prime_tilde(vector(p0 * np.eye(3) + s0))
    stresses = strain_in_steps(model, strain_vector(E), n)
    error = 0.0
    for i, sigma in enumerate(stresses, start=1):
        expected = vector(p0 * np.eye(3) + rotating_deviator(s0, E, G, k, i / n))
        error = max(error, np.max(np.abs(sigma - expected)) / np.linalg.norm(expected))
    return error


def test_von_mises_non_proportional_error_falls_with_STOL():
    errors = [von_mises_rotation_error(STOL) for STOL in (1e-3, 1e-4, 1e-5, 1e-6)]
    assert all(later < 0.5 * earlier for earlier, later in zip(errors, errors[1:])), errors
    assert errors[-1] < 1e-6


def test_von_mises_non_proportional_default_settings_within_1e_5():
    # Stated accuracy: default settings keep this path within 1e-5 of the closed form,
    # whether the strain comes in one increment or in several.
    assert max(von_mises_rotation_error(None, n) for n in (1, 4)) < 1e-5


# ---------------------------------------------------------------- Drucker-Prager

@pytest.mark.parametrize("M, k, M_g", [
    (1.0, 0.0, None),
    (1.2, 15.0, None),
    (1.0, 0.0, 0.4),
    (0.9, 10.0, 0.0),
])
def test_drucker_prager_triaxial_compression_matches_closed_form(M, k, M_g):
    # Isochoric triaxial straining: elastic q = 3G·εq at constant p′ up to q = M·p0 + k;
    # then dεv^p = −M_g·δλ, dεq^p = δλ with dq = M·dp give
    # dp′ = 3G·K·M_g/(3G + K·M·M_g)·dεq, dq = M·dp′.
    K, G, p0 = 1000.0, 500.0, 100.0
    Mg = M if M_g is None else M_g
    model = models.DruckerPrager(K, G, M, k, M_g)
    model.set_sigma_prime_tilde(hydrostatic(p0))
    eq_total, n = 0.2, 10
    stresses = strain_in_steps(model, eq_total * TRIAXIAL, n)
    eq_y = (M * p0 + k) / (3 * G)
    slope = 3 * G * K * Mg / (3 * G + K * M * Mg)
    for i, sigma in enumerate(stresses, start=1):
        eq = eq_total * i / n
        p = p0 + slope * max(eq - eq_y, 0.0)
        q = 3 * G * eq if eq <= eq_y else M * p + k
        expected = np.array([p + 2 * q / 3, p - q / 3, p - q / 3, 0.0, 0.0, 0.0])
        np.testing.assert_allclose(sigma, expected, rtol=1e-9, atol=1e-9 * p0)


@pytest.mark.parametrize("k", [0.0, 5.0])
def test_drucker_prager_apex_raises_a_clear_error_and_keeps_the_stress(k):
    # Isotropic extension from p′ = 10 to −20 meets the cone at its apex p′ = −k.
    model = models.DruckerPrager(1000.0, 500.0, 1.0, k)
    start = hydrostatic(10.0)
    model.set_sigma_prime_tilde(start)
    model.set_Delta_epsilon_tilde(np.array([-0.01, -0.01, -0.01, 0.0, 0.0, 0.0]))
    with pytest.raises(ValueError, match="apex"):
        model.solve()
    np.testing.assert_array_equal(model.get_sigma_prime_tilde(), start)


def test_drucker_prager_elastic_unloading_below_the_apex_is_fine():
    # Isotropic extension that stays inside the cone (k > 0) never asks for a gradient.
    model = models.DruckerPrager(1000.0, 500.0, 1.0, 20.0)
    model.set_sigma_prime_tilde(hydrostatic(10.0))
    model.set_Delta_epsilon_tilde(np.array([-0.005, -0.005, -0.005, 0.0, 0.0, 0.0]))
    model.solve()
    assert model.p_prime == pytest.approx(10.0 - 1000.0 * 0.015, rel=1e-12)


# ---------------------------------------------------------------- Modified Cam Clay

MCC = dict(M=1.2, lambda_=0.2, kappa=0.04, nu=0.3)


def mcc(p_c, STOL=None):
    model = models.ModifiedCamClay(MCC["M"], MCC["lambda_"], MCC["kappa"], MCC["nu"], p_c)
    return with_STOL(model, STOL)


def undrained(p0, p_c0, eps_total, n, STOL=None):
    """Undrained triaxial compression from an isotropic state; per increment p′, q, p′c."""
    model = mcc(p_c0, STOL)
    model.set_sigma_prime_tilde(hydrostatic(p0))
    path = []
    for _ in range(n):
        model.set_Delta_epsilon_tilde(eps_total / n * TRIAXIAL)
        model.solve()
        path.append((model.p_prime, model.q, model.p_c))
    return path


def undrained_path_error(p0, p_c0, eps_total, n, STOL=None):
    """Worst relative error against the constant-volume closed form on the plastic path:
    p′c = p′c0·(p′0/p′)^(κ/(λ−κ)) and q = M·√(p′(p′c − p′)) with that p′c."""
    M, lam, kap = MCC["M"], MCC["lambda_"], MCC["kappa"]
    error = 0.0
    yielded = False
    for p, q, p_c in undrained(p0, p_c0, eps_total, n, STOL):
        yielded = yielded or p_c != p_c0
        if not yielded:
            continue
        p_c_exact = p_c0 * (p0 / p) ** (kap / (lam - kap))
        q_exact = M * math.sqrt(p * (p_c_exact - p))
        error = max(error, abs(p_c / p_c_exact - 1), abs(q / q_exact - 1))
    assert yielded
    return error


STATES = {"normally consolidated": (200.0, 200.0), "lightly overconsolidated": (150.0, 200.0)}


@pytest.mark.parametrize("state", list(STATES), ids=list(STATES))
@pytest.mark.parametrize("n", [1, 20])
def test_mcc_undrained_path_matches_closed_form_at_tight_STOL(state, n):
    p0, p_c0 = STATES[state]
    assert undrained_path_error(p0, p_c0, 0.2, n, STOL=1e-6) < 1e-5


@pytest.mark.parametrize("state", list(STATES), ids=list(STATES))
def test_mcc_undrained_error_falls_with_STOL(state):
    p0, p_c0 = STATES[state]
    errors = [undrained_path_error(p0, p_c0, 0.2, 1, STOL) for STOL in (1e-3, 1e-4, 1e-5, 1e-6)]
    assert all(later < earlier for earlier, later in zip(errors, errors[1:])), errors
    assert errors[-1] < 0.1 * errors[1], errors


@pytest.mark.parametrize("state", list(STATES), ids=list(STATES))
@pytest.mark.parametrize("n", [1, 5, 50])
def test_mcc_undrained_default_settings_within_1e_5(state, n):
    # Stated accuracy of the default settings on this path: 1e-5 relative.
    p0, p_c0 = STATES[state]
    assert undrained_path_error(p0, p_c0, 0.2, n) < 1e-5


@pytest.mark.parametrize("state", list(STATES), ids=list(STATES))
def test_mcc_undrained_end_point_is_the_critical_state(state):
    # At the critical state q = M·p′ and p′c = 2p′, so p′f = p′0·(R0/2)^Λ, Λ = (λ−κ)/λ.
    p0, p_c0 = STATES[state]
    M, lam, kap = MCC["M"], MCC["lambda_"], MCC["kappa"]
    p_f = p0 * (p_c0 / p0 / 2) ** ((lam - kap) / lam)
    errors = []
    for STOL in (1e-4, 1e-6):
        p, q, p_c = undrained(p0, p_c0, 2.0, 10, STOL)[-1]
        assert p == pytest.approx(p_f, rel=1e-3)
        errors.append(max(abs(p / p_f - 1), abs(q / (M * p_f) - 1), abs(p_c / (2 * p_f) - 1)))
    assert errors[1] < 1e-5
    assert errors[1] < 0.1 * errors[0]


def test_mcc_lightly_overconsolidated_undrained_is_elastic_at_constant_p_until_yield():
    # Inside the surface the undrained path has constant p′ and q = 3G·εq with the tangent
    # G from K = p′0/κ; yield at q = M·√(p′0(p′c0 − p′0)).
    p0, p_c0 = 150.0, 200.0
    K = p0 / MCC["kappa"]
    nu = MCC["nu"]
    G = 3 * K * (1 - 2 * nu) / (2 * (1 + nu))
    q_y = MCC["M"] * math.sqrt(p0 * (p_c0 - p0))
    eq_y = q_y / (3 * G)
    path = undrained(p0, p_c0, 0.9 * eq_y, 3)
    for i, (p, q, p_c) in enumerate(path, start=1):
        assert p == pytest.approx(p0, rel=1e-13)
        assert q == pytest.approx(3 * G * 0.9 * eq_y * i / 3, rel=1e-12)
        assert p_c == p_c0


@pytest.mark.parametrize("p0, p_c0, eps_v", [
    (100.0, 100.0, 0.3),     # along the normal compression line
    (100.0, 100.0, 0.01),
    (50.0, 100.0, 0.3),      # reload to p′c, then along the normal compression line
    (50.0, 100.0, 0.01),     # stays elastic
    (100.0, 100.0, -0.05),   # elastic unloading
])
def test_mcc_isotropic_straining_follows_butterfields_law(p0, p_c0, eps_v):
    # Elastic: ln p′ rises by εv/κ; plastic on the normal compression line: by εv/λ.
    # A single increment: the secant modulus must carry the elastic part exactly.
    kap, lam = MCC["kappa"], MCC["lambda_"]
    model = mcc(p_c0, STOL=1e-6)
    model.set_sigma_prime_tilde(hydrostatic(p0))
    model.set_Delta_epsilon_tilde(np.array([eps_v / 3] * 3 + [0.0] * 3))
    model.solve()
    eps_elastic = min(kap * math.log(p_c0 / p0), eps_v)
    p = p0 * math.exp(eps_elastic / kap + (eps_v - eps_elastic) / lam)
    assert model.p_prime == pytest.approx(p, rel=1e-5)
    assert model.q == pytest.approx(0.0, abs=1e-9 * p)
    assert model.p_c == pytest.approx(max(p, p_c0), rel=1e-5)


@pytest.mark.parametrize("e0, eps_v", [(0.8, 0.0), (0.8, 0.1), (1.5, -0.02)])
def test_mcc_void_ratio_from_volumetric_strain(e0, eps_v):
    model = models.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0, e0=e0)
    assert model.compute_void_ratio(eps_v) == pytest.approx((1 + e0) * math.exp(-eps_v) - 1,
                                                            rel=1e-15)


def test_mcc_void_ratio_needs_e0():
    with pytest.raises(ValueError, match="e0"):
        mcc(200.0).compute_void_ratio(0.01)


def test_mcc_yield_function_outside_positive_p_is_an_error():
    model = mcc(200.0)
    with pytest.raises(ValueError, match="p' > 0"):
        model.compute_f(np.diag([-10.0, -10.0, -10.0]), np.array([200.0]))


@pytest.mark.parametrize("direction", list(DIRECTIONS), ids=list(DIRECTIONS))
def test_mcc_any_isochoric_path_ends_at_the_same_critical_state(direction):
    # Constant volume fixes p′c·p′^(κ/(λ−κ)); with p′c = 2p′ at the critical state the end
    # point p′f = p′0·(R0/2)^Λ holds for every isochoric direction, reached here in a few
    # large increments.
    p0 = p_c0 = 200.0
    M, lam, kap = MCC["M"], MCC["lambda_"], MCC["kappa"]
    e = DIRECTIONS[direction]
    e = e / math.sqrt(2.0 / 3.0 * np.sum(e * e))
    model = mcc(p_c0, STOL=1e-6)
    model.set_sigma_prime_tilde(hydrostatic(p0))
    strain_in_steps(model, 3.0 * strain_vector(e), 4)
    p_f = p0 * (p_c0 / p0 / 2) ** ((lam - kap) / lam)
    assert model.p_prime == pytest.approx(p_f, rel=1e-5)
    assert model.q == pytest.approx(M * p_f, rel=1e-5)
    assert model.p_c == pytest.approx(2 * p_f, rel=1e-5)
