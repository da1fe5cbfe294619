"""State variables that follow the strain (compute_strain_state_variable_increment) and the
state at the start of a loading process (compute_loading_start_state): a void ratio against
1 + e = (1 + e0)·exp(−εv) on elastic, plastic and mixed paths with both schemes, Modified Cam
Clay's closed forms with the extra state, hand-derived crossings of a yield surface that moves
with the strain, the consistent tangent against central differences of the whole solve, the
compiled and Python forms alike, and the checks of what the two methods return."""

import math

import numpy as np
import pytest

import soilstep
from soilstep import element_tests as et
from soilstep import models, utilities

MCC = dict(M=1.2, lambda_=0.2, kappa=0.04, nu=0.3)
E0 = 0.9
SCHEMES = ["ModifiedEuler", "RKDP"]


def hydrostatic(p):
    return np.array([p, p, p, 0.0, 0.0, 0.0])


class VoidRatioCamClay(models.ModifiedCamClay):
    """Modified Cam Clay whose state [p_c, e] carries the void ratio, which follows the strain:
    de = −(1 + e)·dεv, the rate form that the schemes integrate as they integrate p_c."""

    state_names = ("p_c", "e")

    def __init__(self, p_c=200.0, e0=E0, **parameters):
        super().__init__(**{**MCC, **parameters}, p_c=p_c, e0=e0)
        self.e = e0

    def get_state_variables(self):
        # The base constructor reads the state before self.e exists.
        return np.array([self.p_c, getattr(self, "e", self.e0)])

    def set_state_variables(self, state):
        self.p_c, self.e = float(state[0]), float(state[1])

    def compute_f(self, sigma_prime, state):
        return super().compute_f(sigma_prime, state[:1])

    def compute_derivatives(self, sigma_prime, state):
        d = super().compute_derivatives(sigma_prime, state[:1])
        d.B_s = np.array([d.B_s[0], 0.0])
        return d

    def compute_derivatives_jacobian(self, sigma_prime, state):
        J = np.zeros((15, 8))
        J[:14, :7] = super().compute_derivatives_jacobian(sigma_prime, state[:1])
        return J

    def compute_strain_state_variable_increment(self, sigma_prime, state, Delta_epsilon_tilde):
        Delta_epsilon_vol = Delta_epsilon_tilde[0] + Delta_epsilon_tilde[1] + Delta_epsilon_tilde[2]
        return np.array([0.0, -(1.0 + state[1]) * Delta_epsilon_vol])


def void_ratio(e0, eps_v):
    return (1.0 + e0) * np.exp(-np.asarray(eps_v)) - 1.0


def with_scheme(model, scheme, STOL=None):
    soilstep.set_scheme(model, scheme)
    if STOL is not None:
        settings = model.settings
        settings.STOL = STOL
        model.settings = settings
    return model


def error_bound(e, eps_v):
    """What the void ratio may lose against the closed form along a path of increments: the
    elastic part of an increment is one evaluation of the rate form from its start, which is
    off by (1 + e)·|exp(−Δεv) − 1 + Δεv| at most (Δεv the increment's whole volumetric
    strain), and an earlier error grows by at most exp(|Δεv|) over the increment; the plastic
    part is integrated by the scheme, whose error here is far smaller (1e-7 is left for it)."""
    Delta = np.diff(np.asarray(eps_v))
    bound = [1e-7]
    for e_start, d in zip(e[:-1], Delta):
        bound.append(bound[-1] * math.exp(abs(d)) + (1.0 + e_start) * abs(math.expm1(-d) + d))
    return np.array(bound)


# Plain solve loops: (start p′, p′c, increments); each increment a (count, strain) pair.
COMPRESSION = np.array([1.0, 1.0, 1.0, 0.0, 0.0, 0.0]) * 1e-3
SHEAR = np.array([2e-3, -0.5e-3, -0.5e-3, 1e-3, 0.0, -0.5e-3])
LOOPS = {
    "elastic": (100.0, 200.0, [(10, 0.5 * COMPRESSION), (20, -0.8 * COMPRESSION)]),
    "plastic": (200.0, 200.0, [(40, 2.0 * COMPRESSION + SHEAR)]),
    "mixed": (150.0, 200.0, [(30, 3.0 * COMPRESSION + SHEAR), (10, -4.0 * COMPRESSION),
                             (30, 3.0 * COMPRESSION - SHEAR)]),
}


def loop(model, p0, increments):
    """Solves the increments from hydrostatic p0; per increment the total εv and the state."""
    model.set_sigma_prime_tilde(hydrostatic(p0))
    eps_v, states = [0.0], [model.get_state_variables()]
    for count, strain in increments:
        for _ in range(count):
            model.set_Delta_epsilon_tilde(strain)
            model.solve()
            eps_v.append(eps_v[-1] + strain[:3].sum())
            states.append(model.get_state_variables())
    return np.array(eps_v), np.array(states)


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("path", LOOPS)
def test_the_void_ratio_follows_the_volumetric_strain_in_solve_loops(path, scheme):
    p0, p_c, increments = LOOPS[path]
    eps_v, states = loop(with_scheme(VoidRatioCamClay(p_c=p_c), scheme), p0, increments)
    e = states[:, 1]
    assert np.all(np.abs(e - void_ratio(E0, eps_v)) <= error_bound(e, eps_v))
    assert (states[-1, 0] != p_c) == (path != "elastic")


@pytest.mark.parametrize("scheme", SCHEMES)
def test_a_plastic_path_keeps_the_void_ratio_to_the_tolerance(scheme):
    # From the surface every increment is plastic from its start: the scheme integrates the
    # whole of it, and a tighter STOL brings the void ratio closer to the closed form.
    p0, p_c, increments = LOOPS["plastic"]
    errors = []
    for STOL in (1e-3, 1e-6):
        model = with_scheme(VoidRatioCamClay(p_c=p_c), scheme, STOL)
        eps_v, states = loop(model, p0, [(count, 10 * strain) for count, strain in increments])
        errors.append(np.abs(states[:, 1] - void_ratio(E0, eps_v)).max())
    assert errors[1] < 1e-6
    assert errors[1] < errors[0]


def element_test(name, model):
    if name == "triaxial drained":
        return et.triaxial(model, drained=True, axial_strain=0.1, n_increments=100, p0=150.0)
    if name == "triaxial undrained":
        return et.triaxial(model, drained=False, axial_strain=0.1, n_increments=100, p0=150.0)
    if name == "oedometer":
        return et.oedometer(model, axial_stress=[400.0, 100.0, 600.0], n_increments=40,
                            p0=150.0, K0=0.6)
    return et.isotropic_compression(model, p=[400.0, 120.0, 600.0], n_increments=40, p0=150.0)


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("test", ["triaxial drained", "triaxial undrained", "oedometer",
                                  "isotropic compression"])
def test_the_void_ratio_follows_the_volumetric_strain_in_element_tests(test, scheme):
    model = with_scheme(VoidRatioCamClay(), scheme)
    result = element_test(test, model)
    e = result.state[:, 1]
    assert np.all(np.abs(e - void_ratio(E0, result.eps_v)) <= error_bound(e, result.eps_v))
    assert np.abs(result.state[:, 0] - 200.0).max() > 1.0  # it yielded


@pytest.mark.parametrize("scheme", SCHEMES)
def test_drained_triaxial_void_ratio_is_that_of_the_compression_law(scheme):
    # On the yield surface of a normally consolidated drained test εv = κ ln(p′/p′0) +
    # (λ − κ) ln(p′c/p′c0) with p′c = p′ + q²/(M²p′): e from the stresses alone.
    model = with_scheme(VoidRatioCamClay(p_c=150.0), scheme, STOL=1e-6)
    result = et.triaxial(model, drained=True, axial_strain=0.1, n_increments=100, p0=150.0)
    p, q = result.p_prime, result.q
    M, lam, kap = MCC["M"], MCC["lambda_"], MCC["kappa"]
    p_c = p + q * q / (M * M * p)
    e = (1 + E0) * (p / 150.0) ** -kap * (p_c / 150.0) ** -(lam - kap) - 1
    np.testing.assert_allclose(result.state[:, 1], e, rtol=0, atol=1e-5)
    np.testing.assert_allclose(result.state[:, 0], p_c, rtol=1e-5)


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("start", [200.0, 150.0])
def test_undrained_closed_form_holds_with_the_extra_state(start, scheme):
    # Constant volume: p′c = p′c0·(p′0/p′)^(κ/(λ−κ)) once yielding, q = M√(p′(p′c − p′)),
    # and the void ratio stays at e0.
    p_c0 = 200.0
    model = with_scheme(VoidRatioCamClay(p_c=p_c0), scheme)
    model.set_sigma_prime_tilde(hydrostatic(start))
    M, lam, kap = MCC["M"], MCC["lambda_"], MCC["kappa"]
    yielded = False
    for _ in range(20):
        model.set_Delta_epsilon_tilde(0.01 * np.array([1.0, -0.5, -0.5, 0.0, 0.0, 0.0]))
        model.solve()
        assert model.e == pytest.approx(E0, abs=1e-15)
        yielded = yielded or model.p_c != p_c0
        if yielded:
            p = model.p_prime
            p_c = p_c0 * (start / p) ** (kap / (lam - kap))
            assert model.p_c == pytest.approx(p_c, rel=1e-5)
            assert model.q == pytest.approx(M * math.sqrt(p * (p_c - p)), rel=1e-5)
    assert yielded


@pytest.mark.parametrize("scheme", SCHEMES)
def test_a_zero_strain_increment_changes_nothing(scheme):
    # Opting in with an increment of zeros gives the stresses and p′c of the model as it is.
    class Zero(VoidRatioCamClay):
        def compute_strain_state_variable_increment(self, sigma_prime, state, strain):
            return np.zeros(2)

    runs = []
    for model in (with_scheme(Zero(p_c=200.0), scheme),
                  with_scheme(models.ModifiedCamClay(**MCC, p_c=200.0), scheme)):
        eps_v, states = loop(model, 150.0, LOOPS["mixed"][2])
        runs.append((states[:, 0], model.get_sigma_prime_tilde()))
    np.testing.assert_array_equal(runs[0][0], runs[1][0])
    np.testing.assert_array_equal(runs[0][1], runs[1][1])


# --- a von Mises surface that moves with the strain and remembers where yielding started ----

P_REF = 100.0


class VonMisesRecord(soilstep.abstract.Elastoplastic):
    """f = q − k with linear elasticity; state [k, q_start, p_start]. The size k hardens by
    H_p·dλ, where H_p = H·p_start/p_ref grows with the mean stress at the last start of
    yielding; with the methods below, k also follows the volumetric strain by
    dk = (c + β·(k + p′))·dεv, and the last two entries record q and p′ where the last plastic
    part started."""

    p_ref = P_REF

    def __init__(self, K=1e4, G=5e3, k=50.0, H=0.0, c=0.0, beta=0.0):
        super().__init__()
        self.K, self.G, self.H, self.c, self.beta = K, G, H, c, beta
        self.state = np.array([k, 0.0, self.p_ref])
        self.calls = {"strain": [], "start": []}

    def get_state_variables(self):
        return self.state.copy()

    def set_state_variables(self, state):
        self.state = np.array(state, dtype=float)

    def compute_D_e(self, sigma_prime, Delta_epsilon):
        return self.compute_isotropic_linear_elastic_matrix(self.K, self.G)

    def compute_f(self, sigma_prime, state):
        return self.compute_q(sigma_prime) - state[0]

    def compute_derivatives(self, sigma_prime, state):
        p, q = self.compute_p_prime(sigma_prime), self.compute_q(sigma_prime)
        a = self.compute_dq_dsigma_prime(sigma_prime, self.compute_s(sigma_prime, p), q)
        H = self.H * state[2] / self.p_ref
        d = utilities.Derivatives()
        d.df_dsigma_prime = a
        d.dg_dsigma_prime = a
        d.H_s = [H]
        d.B_s = [-H, 0.0, 0.0]
        return d


def _strain_increment(self, sigma_prime, state, Delta_epsilon_tilde):
    self.calls["strain"].append((np.array(Delta_epsilon_tilde), np.array(state)))
    p = self.compute_p_prime(sigma_prime)
    Delta_epsilon_vol = Delta_epsilon_tilde[0] + Delta_epsilon_tilde[1] + Delta_epsilon_tilde[2]
    return np.array([(self.c + self.beta * (state[0] + p)) * Delta_epsilon_vol, 0.0, 0.0])


def _loading_start(self, sigma_prime, state):
    self.calls["start"].append((np.array(sigma_prime), np.array(state)))
    return np.array([state[0], self.compute_q(sigma_prime), self.compute_p_prime(sigma_prime)])


def recording_von_mises(follows=True, records=True, **parameters):
    """A VonMisesRecord whose class defines compute_strain_state_variable_increment where
    ``follows`` and compute_loading_start_state where ``records``."""
    methods = {}
    if follows:
        methods["compute_strain_state_variable_increment"] = _strain_increment
    if records:
        methods["compute_loading_start_state"] = _loading_start
    return type("RecordingVonMises", (VonMisesRecord,), methods)(**parameters)


# Triaxial strain with Δεv = 0.006 and εq = 0.008: 3G·εq = 120 and K·Δεv = 60; with c = 2000
# the size grows by c·Δεv = 12 over the increment.
TRIAXIAL = np.array([0.01, -0.002, -0.002, 0.0, 0.0, 0.0])


@pytest.mark.parametrize("scheme", SCHEMES)
def test_the_crossing_sees_the_size_the_strain_gives_and_yielding_starts_there(scheme):
    model = with_scheme(recording_von_mises(c=2000.0), scheme)
    model.set_sigma_prime_tilde(hydrostatic(100.0))
    # The elastic trial at the fraction alpha has q = 120 alpha and k = 50 + 12 alpha.
    alpha = 50.0 / 108.0
    model.set_Delta_epsilon_tilde(TRIAXIAL)
    model.solve()
    (sigma_start, state_start), = model.calls["start"]
    # Called once, with the stress and the state after the elastic part.
    assert model.compute_q(sigma_start) == pytest.approx(50.0 + 12.0 * alpha, rel=1e-9)
    assert model.compute_p_prime(sigma_start) == pytest.approx(100.0 + 60.0 * alpha, rel=1e-12)
    assert state_start[0] == pytest.approx(50.0 + 12.0 * alpha, rel=1e-12)
    k, q_start, p_start = model.get_state_variables()
    assert (q_start, p_start) == (pytest.approx(50.0 + 12.0 * alpha, rel=1e-9),
                                  pytest.approx(100.0 + 60.0 * alpha, rel=1e-12))
    # Perfectly plastic (H = 0): the size is the one the strain gives, and the stress on it.
    assert k == pytest.approx(62.0, rel=1e-12)
    assert model.q == pytest.approx(62.0, abs=1e-7)
    assert model.p_prime == pytest.approx(160.0, rel=1e-12)

    # On from the surface: a plastic part from the start (alpha = 0), started where it is.
    model.calls["start"].clear()
    model.set_Delta_epsilon_tilde(TRIAXIAL)
    model.solve()
    (sigma_start, _), = model.calls["start"]
    assert model.compute_q(sigma_start) == pytest.approx(62.0, abs=1e-7)
    assert model.get_state_variables()[1:] == pytest.approx([62.0, 160.0], abs=1e-7)
    assert model.get_state_variables()[0] == pytest.approx(74.0, rel=1e-12)

    # Back: elastic (|q| = 46 < 62), so no new start and the record stays; one call of the
    # strain increment for the trial and one for the elastic part, over the whole increment.
    model.calls["start"].clear()
    model.calls["strain"].clear()
    model.set_Delta_epsilon_tilde(-TRIAXIAL)
    model.solve()
    assert model.calls["start"] == []
    assert len(model.calls["strain"]) == 2
    for strain, _ in model.calls["strain"]:
        np.testing.assert_array_equal(strain, -TRIAXIAL)
    np.testing.assert_allclose(model.get_state_variables(), [62.0, 62.0, 160.0], atol=1e-7)
    assert model.p_prime == pytest.approx(160.0, rel=1e-12)


@pytest.mark.parametrize("follows, records, alpha", [
    (False, True, 50.0 / 120.0),   # the surface stays where it is
    (True, False, 50.0 / 108.0),   # it moves, and nothing is recorded
    (False, False, 50.0 / 120.0),
])
def test_each_method_acts_only_where_the_model_defines_it(follows, records, alpha):
    model = recording_von_mises(follows, records, c=2000.0)
    model.set_sigma_prime_tilde(hydrostatic(100.0))
    model.set_Delta_epsilon_tilde(TRIAXIAL)
    model.solve()
    k, q_start, p_start = model.get_state_variables()
    assert k == pytest.approx(62.0 if follows else 50.0, rel=1e-12)
    assert model.q == pytest.approx(k, abs=1e-7)
    if records:
        assert (q_start, p_start) == (pytest.approx(50.0 + (12.0 if follows else 0.0) * alpha),
                                      pytest.approx(100.0 + 60.0 * alpha, rel=1e-12))
    else:
        assert (q_start, p_start) == (0.0, 100.0)
    assert len(model.calls["strain"]) == 0 if not follows else len(model.calls["strain"]) > 2
    assert len(model.calls["start"]) == (1 if records else 0)


@pytest.mark.parametrize("method, result, match", [
    ("compute_strain_state_variable_increment", np.zeros(2),
     "The strain state variable increment has 2 entries but the model has 3"),
    ("compute_loading_start_state", np.zeros(4),
     "The loading start state has 4 entries but the model has 3"),
])
def test_a_result_of_the_wrong_length_is_refused_by_name(method, result, match):
    model = recording_von_mises(c=2000.0)
    setattr(model, method, lambda *args: result)
    model.set_sigma_prime_tilde(hydrostatic(100.0))
    model.set_Delta_epsilon_tilde(TRIAXIAL)
    with pytest.raises(ValueError, match=match):
        model.solve()
    assert model.get_state_variables()[0] == 50.0


# --- the consistent tangent ------------------------------------------------------------------

def solved(make, scheme, sigma, increment, tangent=False):
    model = with_scheme(make(), scheme)
    model.set_sigma_prime_tilde(sigma)
    model.set_Delta_epsilon_tilde(increment)
    if tangent:
        return np.asarray(model.solve_with_tangent("consistent")), model.get_sigma_prime_tilde()
    model.solve()
    return model.get_sigma_prime_tilde()


def central_differences(make, scheme, sigma, increment, h=1e-8):
    D = np.empty((6, 6))
    for j in range(6):
        e = np.zeros(6)
        e[j] = h
        D[:, j] = (solved(make, scheme, sigma, increment + e)
                   - solved(make, scheme, sigma, increment - e)) / (2 * h)
    return D


# The size follows the strain and hardens the more, the higher p′ was where yielding began:
# the stress depends on both methods' results and on how they change.
# Each with the scale of its increments: Cam Clay's softer elasticity needs larger ones to
# cross its surface half way.
TANGENT_MODELS = {
    "von Mises, both methods": (lambda: recording_von_mises(H=3000.0, c=2000.0, beta=40.0), 1.0),
    "von Mises, strain only": (lambda: recording_von_mises(records=False, H=3000.0, c=2000.0,
                                                           beta=40.0), 1.0),
    "von Mises, start only": (lambda: recording_von_mises(follows=False, H=3000.0), 1.0),
    "Cam Clay with its void ratio": (lambda: VoidRatioCamClay(p_c=200.0), 4.0),
}
# The start (p′, q as a fraction of the size) and the increment, for each path.
SKEW = np.array([1.0, -0.3, -0.4, 0.3, 0.1, -0.2])
TANGENT_PATHS = {
    "crossing": (0.5, 0.008 * SKEW + 0.001 * COMPRESSION / 1e-3),
    "plastic": (1.0, 0.003 * SKEW + 0.001 * COMPRESSION / 1e-3),
    "unloading then reloading": (1.0, -0.02 * SKEW + 0.001 * COMPRESSION / 1e-3),
}


def tangent_start(model, fraction):
    """A stress along SKEW's deviator from p′ = 150 (Cam Clay) or 100, at ``fraction`` of the
    way to the yield surface."""
    p = 150.0 if isinstance(model, VoidRatioCamClay) else 100.0
    state = model.get_state_variables()
    s = SKEW - SKEW[:3].mean() * np.array([1, 1, 1, 0, 0, 0])
    from scipy.optimize import brentq
    f = lambda t: model.compute_f(_tensor(hydrostatic(p) + t * s), state)
    return hydrostatic(p) + fraction * brentq(f, 0.0, 1e3, xtol=1e-14) * s


def _tensor(v):
    return np.array([[v[0], v[3], v[4]], [v[3], v[1], v[5]], [v[4], v[5], v[2]]])


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("path", TANGENT_PATHS)
@pytest.mark.parametrize("name", TANGENT_MODELS)
def test_the_consistent_tangent_is_the_derivative_of_the_solve(name, path, scheme):
    make, scale = TANGENT_MODELS[name]
    fraction, increment = TANGENT_PATHS[path]
    increment = scale * increment
    sigma = tangent_start(make(), fraction)
    D, stress = solved(make, scheme, sigma, increment, tangent=True)
    assert np.array_equal(stress, solved(make, scheme, sigma, increment))
    expected = central_differences(make, scheme, sigma, increment)
    assert np.abs(D - expected).max() <= 1e-6 * np.abs(expected).max()


@pytest.mark.parametrize("path", TANGENT_PATHS)
def test_a_tangent_of_three_strain_components_carries_the_methods_too(path):
    # Plane strain carries three directions: its columns are those of the whole tangent.
    make, scale = TANGENT_MODELS["von Mises, both methods"]
    fraction, increment = TANGENT_PATHS[path]
    sigma = tangent_start(make(), fraction)
    model = make()
    model.set_sigma_prime_tilde(sigma)
    model.set_Delta_epsilon_tilde(scale * increment)
    part = np.asarray(model.solve_with_tangent("consistent", components=[0, 1, 3]))
    whole, _ = solved(make, "ModifiedEuler", sigma, scale * increment, tangent=True)
    assert part[:, [0, 1, 3]] == pytest.approx(whole[:, [0, 1, 3]], rel=1e-8, abs=1e-8)


# --- compiled models: the same methods as functions of the parameters --------------------------

from soilstep import compiled  # noqa: E402
from soilstep.compiled import helpers  # noqa: E402
from soilstep.compiled import models as compiled_models  # noqa: E402

_mcc_D_e = helpers.njit(compiled_models.modified_cam_clay_D_e)
_mcc_f = helpers.njit(compiled_models.modified_cam_clay_f)
_mcc_derivatives = helpers.njit(compiled_models.modified_cam_clay_derivatives)


def void_ratio_cam_clay_D_e(sigma_prime, Delta_epsilon, state, params):
    return _mcc_D_e(sigma_prime, Delta_epsilon, state[:1], params)


def void_ratio_cam_clay_f(sigma_prime, state, params):
    return _mcc_f(sigma_prime, state[:1], params)


def void_ratio_cam_clay_derivatives(sigma_prime, state, params):
    a, b, H_s, B_s = _mcc_derivatives(sigma_prime, state[:1], params)
    return a, b, H_s, (B_s[0], 0.0)


def void_ratio_strain_increment(sigma_prime, state, Delta_epsilon_tilde, params):
    Delta_vol = Delta_epsilon_tilde[0] + Delta_epsilon_tilde[1] + Delta_epsilon_tilde[2]
    return (0.0, -(1.0 + state[1]) * Delta_vol)


def compiled_void_ratio_cam_clay(p_c=200.0, e0=E0):
    return compiled.model(void_ratio_cam_clay_D_e, void_ratio_cam_clay_f,
                          void_ratio_cam_clay_derivatives,
                          params=[MCC["M"], MCC["lambda_"], MCC["kappa"], MCC["nu"], p_c, 0.0],
                          state=[p_c, e0],
                          compute_strain_state_variable_increment=void_ratio_strain_increment,
                          name="Modified Cam Clay with e", state_names=("p_c", "e"))


def record_D_e(sigma_prime, Delta_epsilon, state, params):
    return helpers.isotropic_D_e_rows(params[0], params[1])


def record_f(sigma_prime, state, params):
    return helpers.q(sigma_prime) - state[0]


def record_derivatives(sigma_prime, state, params):
    a = helpers.dq_dsigma_prime_rows(sigma_prime, helpers.p_prime(sigma_prime),
                                     helpers.q(sigma_prime))
    H = params[2] * state[2] / P_REF
    return a, a, (H,), (-H, 0.0, 0.0)


def record_strain_increment(sigma_prime, state, Delta_epsilon_tilde, params):
    Delta_vol = Delta_epsilon_tilde[0] + Delta_epsilon_tilde[1] + Delta_epsilon_tilde[2]
    rate = params[3] + params[4] * (state[0] + helpers.p_prime(sigma_prime))
    return (rate * Delta_vol, 0.0, 0.0)


def record_loading_start(sigma_prime, state, params):
    return (state[0], helpers.q(sigma_prime), helpers.p_prime(sigma_prime))


def record_loading_start_and_more(sigma_prime, state, params):
    return (state[0], helpers.q(sigma_prime), helpers.p_prime(sigma_prime), 0.0)


def compiled_recording_von_mises(follows=True, records=True, K=1e4, G=5e3, k=50.0, H=0.0,
                                 c=0.0, beta=0.0):
    return compiled.model(
        record_D_e, record_f, record_derivatives, params=[K, G, H, c, beta],
        state=[k, 0.0, P_REF],
        compute_strain_state_variable_increment=record_strain_increment if follows else None,
        compute_loading_start_state=record_loading_start if records else None,
        name="von Mises with a record")


TWINS = {
    "Cam Clay with its void ratio": (lambda: VoidRatioCamClay(), compiled_void_ratio_cam_clay),
    "von Mises, both methods": (
        lambda: recording_von_mises(H=3000.0, c=2000.0, beta=40.0),
        lambda: compiled_recording_von_mises(H=3000.0, c=2000.0, beta=40.0)),
    "von Mises, start only": (lambda: recording_von_mises(follows=False, H=3000.0),
                              lambda: compiled_recording_von_mises(follows=False, H=3000.0)),
}


def cpp_recording_von_mises(**parameters):
    # Built with SOILSTEP_TESTING=ON only: a C++ model whose class overrides the methods.
    testing = pytest.importorskip("soilstep._testing")
    return testing.RecordingVonMises(**parameters)


TWINS.update({
    "C++ von Mises, both methods": (
        lambda: recording_von_mises(H=3000.0, c=2000.0, beta=40.0),
        lambda: cpp_recording_von_mises(H=3000.0, c=2000.0, beta=40.0)),
    "C++ von Mises, start only": (
        lambda: recording_von_mises(follows=False, H=3000.0),
        lambda: cpp_recording_von_mises(follows=False, H=3000.0)),
})


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("name", TWINS)
def test_the_compiled_and_cpp_forms_give_what_the_python_form_gives(name, scheme):
    python, native = TWINS[name]
    runs = []
    for make in (python, native):
        model = with_scheme(make(), scheme)
        eps_v, states = loop(model, 150.0 if "Cam Clay" in name else 100.0,
                             [(10, 0.2 * COMPRESSION + SHEAR), (4, -2.0 * SHEAR),
                              (10, 0.2 * COMPRESSION + SHEAR)])
        model.set_Delta_epsilon_tilde(SHEAR)
        tangent = np.asarray(model.solve_with_tangent("consistent"))
        runs.append((states, model.get_sigma_prime_tilde(), tangent))
    # Both paths yield: p′c moves, or a start of yielding is recorded.
    assert np.any(runs[0][0][:, 0] != 200.0) if "Cam" in name else runs[0][0][-1, 1] > 0.0
    (states, stress, tangent), (states_p, stress_p, tangent_p) = runs[1], runs[0]
    np.testing.assert_allclose(states, states_p, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(stress, stress_p, rtol=1e-9)
    # The Python Cam Clay gives the Jacobian of its derivatives, the compiled one differences.
    assert np.abs(tangent - tangent_p).max() <= 1e-6 * np.abs(tangent_p).max()


def test_the_compiled_methods_are_reachable_and_a_wrong_length_is_named():
    model = compiled_recording_von_mises(c=2000.0)
    sigma = np.diag([130.0, 100.0, 70.0])
    np.testing.assert_allclose(
        model.compute_strain_state_variable_increment(sigma, [50.0, 0.0, 100.0], TRIAXIAL),
        [12.0, 0.0, 0.0], rtol=1e-14)
    np.testing.assert_allclose(model.compute_loading_start_state(sigma, [50.0, 1.0, 2.0]),
                               [50.0, math.sqrt(2700.0), 100.0], rtol=1e-14)
    model = compiled.model(record_D_e, record_f, record_derivatives, params=[1e4, 5e3, 0.0],
                           state=[50.0, 0.0, P_REF],
                           compute_loading_start_state=record_loading_start_and_more)
    model.set_sigma_prime_tilde(hydrostatic(100.0))
    model.set_Delta_epsilon_tilde(TRIAXIAL)
    with pytest.raises(ValueError, match="The loading start state has 4 entries but the model "
                                         "has 3"):
        model.solve()


def test_many_points_take_the_methods_as_one_model_does():
    # Each worker thread builds its own model from the compiled operations: the two optional
    # ones travel with the rest.
    make = lambda: compiled_recording_von_mises(H=3000.0, c=2000.0, beta=40.0)
    starts = np.array([hydrostatic(100.0), tangent_start(make(), 0.5),
                       tangent_start(make(), 1.0)])
    strains = np.array([TRIAXIAL, TANGENT_PATHS["crossing"][1], TANGENT_PATHS["plastic"][1]])
    state = np.array([[50.0, 0.0, P_REF]] * 3)
    result = compiled.solve_points(make(), starts, state, strains, threads=2)
    assert result.ok.all()
    for i in range(3):
        model = make()
        model.set_sigma_prime_tilde(starts[i])
        model.set_Delta_epsilon_tilde(strains[i])
        model.solve()
        np.testing.assert_array_equal(result.state[i], model.get_state_variables())
        np.testing.assert_array_equal(result.sigma_prime_tilde[i], model.get_sigma_prime_tilde())
    assert result.state[0, 1] > 0.0  # the first point yielded and recorded its start


def test_a_strain_increment_that_is_not_a_number_is_named():
    model = recording_von_mises(c=2000.0)
    model.compute_strain_state_variable_increment = lambda *args: np.array([np.nan, 0.0, 0.0])
    model.set_sigma_prime_tilde(hydrostatic(100.0))
    model.set_Delta_epsilon_tilde(TRIAXIAL)
    with pytest.raises(ValueError, match="compute_strain_state_variable_increment returned a "
                                         "value that is not a number at the end of the "
                                         "elastic trial"):
        model.solve()
