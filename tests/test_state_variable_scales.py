"""Error control of state variables that start at zero or change sign, and the choice of scheme:
a kinematic-hardening model integrates cyclic paths with error control, a negative state
variable is measured by its magnitude, and positive ones integrate exactly as before."""

import hashlib
import math

import numpy as np
import pytest

import soilstep
from conftest import BackstressModel, CamClayModel, VonMisesModel, log_records, set_settings
from soilstep import abstract, utilities
from soilstep.stress import to_tensor as tensor
from soilstep.stress import to_vector as components


class ArmstrongFrederick(BackstressModel):
    """von Mises with Armstrong-Frederick kinematic hardening: f = sqrt(3/2 xi:xi) - k with
    xi = s - alpha, d alpha = (2/3) C d eps_p - gamma alpha d eps_p_bar. The six backstress
    components start at zero."""

    def __init__(self, K=2e4, G=1e4, k=20.0, C=4e3, gamma=50.0):
        super().__init__(K, G)
        self.k, self.C, self.gamma = k, C, gamma

    def compute_f(self, sigma_prime, state):
        xi = self._xi(sigma_prime, state)
        return math.sqrt(1.5 * np.sum(xi * xi)) - self.k

    def compute_derivatives(self, sigma_prime, state):
        xi = self._xi(sigma_prime, state)
        q_bar = math.sqrt(1.5 * np.sum(xi * xi))
        n = 1.5 * xi / q_bar  # flow direction; deviatoric
        gradient = n * (2.0 - np.eye(3))  # doubled off-diagonal entries
        d_alpha = components(2.0 / 3.0 * self.C * n) - self.gamma * np.asarray(state)
        df_dalpha = -components(n) * np.array([1, 1, 1, 2, 2, 2])
        d = utilities.Derivatives()
        d.df_dsigma_prime = gradient
        d.dg_dsigma_prime = gradient
        d.B_s = -d_alpha
        d.H_s = df_dalpha * d.B_s
        return d


def cyclic_simple_shear(model, amplitude, n_cycles, per_quarter):
    """Strain-controlled shear gamma_12 between +-amplitude; returns the tau at each reversal."""
    model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
    d = amplitude / per_quarter
    peaks = []
    path = [d] * per_quarter
    for _ in range(n_cycles):
        path += [-d] * (2 * per_quarter) + [d] * (2 * per_quarter)
    direction = 1.0
    for step in path:
        if step * direction < 0:
            peaks.append(model.sigma_prime_tilde[3])
            direction = -direction
        model.set_Delta_epsilon_tilde([0, 0, 0, step, 0, 0])
        model.solve()
    peaks.append(model.sigma_prime_tilde[3])
    return np.array(peaks)


def tau_stabilised(model, amplitude):
    """Closed form of the stabilised loop under shear strain cycles of +-amplitude: the
    backstress alpha_12 runs between -a and a with a = C / (sqrt(3) gamma) tanh(gamma dp / 2),
    where dp = (2 amplitude - 2 tau_max / G) / sqrt(3) is the equivalent plastic strain of a
    half cycle, and tau_max = k / sqrt(3) + a. Solved by fixed-point iteration."""
    r3, tau = math.sqrt(3.0), 0.0
    for _ in range(200):
        dp = (2 * amplitude - 2 * tau / model.G) / r3
        tau = model.k / r3 + model.C / (r3 * model.gamma) * math.tanh(model.gamma * dp / 2)
    return tau


@pytest.fixture(scope="module")
def fine_cycles():
    """Twenty cycles of 1 % shear strain in increments ten times finer than the runs below, at a
    tolerance far below theirs."""
    reference = ArmstrongFrederick()
    soilstep.set_scheme(reference, "RKDP")
    set_settings(reference, STOL=1e-12)
    peaks = cyclic_simple_shear(reference, 0.01, 20, 10)
    # After 20 cycles the loop has stabilised at the closed form.
    assert abs(peaks[-1]) == pytest.approx(tau_stabilised(reference, 0.01), rel=1e-6)
    return peaks


@pytest.mark.parametrize("scheme, tolerances", [("ModifiedEuler", (1e-2, 1e-3, 1e-4)),
                                                ("RKDP", (1e-4, 1e-6, 1e-8))])
def test_kinematic_hardening_twenty_cycles(fine_cycles, scheme, tolerances):
    """Backstresses start at zero and change sign every half cycle; with one increment per
    quarter cycle the error against the fine run still falls with STOL and stays below it."""
    errors = []
    for STOL in tolerances:
        model = ArmstrongFrederick()
        soilstep.set_scheme(model, scheme)
        set_settings(model, STOL=STOL)
        peaks = cyclic_simple_shear(model, 0.01, 20, 1)
        errors.append(np.max(np.abs(peaks - fine_cycles)) / abs(fine_cycles[-1]))
    assert errors[0] > errors[1] > errors[2]
    assert all(error < STOL for error, STOL in zip(errors, tolerances))


def substeps(text):
    return substeps_of(log_records(text))


class SaturatingHardening(abstract.Elastoplastic):
    """von Mises, f = q - sign * h with h -> h_inf under plastic straining; sign = -1 stores
    the strength as a negative number, which must integrate the same way."""

    def __init__(self, sign):
        super().__init__()
        self.sign, self.h = sign, sign * 10.0

    def get_state_variables(self):
        return np.array([self.h])

    def set_state_variables(self, state):
        self.h = float(state[0])

    def compute_D_e(self, sigma_prime, Delta_epsilon):
        return self.compute_isotropic_linear_elastic_matrix(1000.0, 600.0)

    def compute_f(self, sigma_prime, state):
        return self.compute_q(sigma_prime) - self.sign * state[0]

    def compute_derivatives(self, sigma_prime, state):
        p, q = self.compute_p_prime(sigma_prime), self.compute_q(sigma_prime)
        a = self.compute_dq_dsigma_prime(sigma_prime, self.compute_s(sigma_prime, p), q)
        rate = 3000.0 * (1.0 - self.sign * state[0] / 40.0)  # dh/dlambda of the strength
        d = utilities.Derivatives()
        d.df_dsigma_prime = a
        d.dg_dsigma_prime = a
        d.B_s = [-self.sign * rate]
        d.H_s = [rate]  # (df/dh) B_s
        return d


def test_negative_state_variable_is_measured_by_its_magnitude(capfd):
    """A strength stored with the opposite sign must get the same substeps and the same result;
    with the estimate's sign in the denominator its error would never reject a substep."""
    runs = []
    for sign in (1.0, -1.0):
        model = SaturatingHardening(sign)
        model.set_sigma_prime_tilde([110, 100, 100, 0, 0, 0])
        model.initialise_log("info")
        capfd.readouterr()
        try:
            for d in ([0.01, -0.005, -0.005, 0, 0, 0], [0, 0.004, -0.004, 0.006, 0, 0]):
                model.set_Delta_epsilon_tilde(d)
                model.solve()
        finally:
            model.initialise_log("none")
        runs.append((substeps(capfd.readouterr().out), model.sigma_prime_tilde, model.h))
    (n_pos, sigma_pos, h_pos), (n_neg, sigma_neg, h_neg) = runs
    assert n_pos > 2 and n_neg == n_pos
    assert np.array_equal(sigma_pos, sigma_neg) and h_neg == -h_pos


class ZeroBackstress(ArmstrongFrederick):
    def __init__(self, scales):
        super().__init__()
        if scales is not None:
            self.state_variable_scales = scales


@pytest.mark.parametrize("scales", [None, 1.0, [1.0] * 6, np.full(6, 5.0)])
def test_state_starting_at_zero_integrates(scales):
    """The default scale and every accepted form of the attribute."""
    model = ZeroBackstress(scales)
    model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
    model.set_Delta_epsilon_tilde([0, 0, 0, 0.01, 0, 0])
    model.solve()
    assert model.alpha[3] > 0
    assert model.compute_f(tensor(model.sigma_prime_tilde), model.alpha) == pytest.approx(
        0.0, abs=1e-7)


class DeclaredNone(ArmstrongFrederick):
    state_variable_scales = None


def test_none_declares_the_default_scale():
    """None, as the compiled models take it, is the engine's default scale 1e-3: the same
    substeps and the same stress as a model that declares 1e-3 (the base class here declares
    1 kPa, which None overrides)."""
    runs = []
    for model in (ZeroBackstress(1e-3), DeclaredNone()):
        model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
        model.set_Delta_epsilon_tilde([0, 0, 0, 0.01, 0, 0])
        model.solve()
        runs.append((model.sigma_prime_tilde, model.alpha))
    assert np.array_equal(runs[0][0], runs[1][0]) and np.array_equal(runs[0][1], runs[1][1])


@pytest.mark.parametrize(
    "scales, error, message",
    [
        ([1.0, 1.0], ValueError, "state_variable_scales has 2 entries but the model has 6 state "
                                 "variables."),
        (0.0, ValueError, r"state_variable_scales\[0\] = 0 must be positive and finite."),
        ([1, 1, 1, math.nan, 1, 1], ValueError,
         r"state_variable_scales\[3\] = nan must be positive and finite."),
        ("big", TypeError, "state_variable_scales must be a number or a sequence of numbers"),
        (object(), TypeError, r"state_variable_scales must be a number or a sequence of "
                              r"numbers, one per state variable, or None for the default "
                              r"scale; got object\."),
    ],
)
def test_scales_that_cannot_work(scales, error, message):
    model = ZeroBackstress(scales)
    model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
    model.set_Delta_epsilon_tilde([0, 0, 0, 0.01, 0, 0])
    with pytest.raises(error, match=message):
        model.solve()
    assert np.array_equal(model.alpha, np.zeros(6))


def test_set_scheme():
    model = ArmstrongFrederick()
    assert soilstep.get_scheme(model) == "ModifiedEuler"
    soilstep.set_scheme(model, "RKDP")
    assert soilstep.get_scheme(model) == "RKDP"
    copy = model.settings  # the scheme travels with the settings record read from the model
    other = ArmstrongFrederick()
    other.settings = copy
    assert soilstep.get_scheme(other) == "RKDP"
    with pytest.raises(ValueError, match="Unknown scheme 'rkdp'; choose one of ModifiedEuler, "
                                         "RKDP."):
        soilstep.set_scheme(model, "rkdp")
    with pytest.raises(TypeError, match="Only elastoplastic models"):
        soilstep.set_scheme(abstract.Model(), "RKDP")
    assert soilstep.get_scheme(model) == "RKDP"


# Recorded from the engine before state-variable scales existed: the debug records (a digest of
# label, function and message of every line), the substeps of all increments and the final
# stress and state. Models whose state variables stay above their scale must not see the change.
RECORDED = {
    ("clay", "ModifiedEuler"): (1605, "30422998c91e3f1e", 47, [
        "0x1.8ed6b3253dd28p+7", "0x1.3b8d9dcb6b75ep+6", "0x1.3b8d9dcb6b75ep+6",
        "0x1.b74d507c1e10dp-1", "0x0.0p+0", "0x0.0p+0", "0x1.979f13d94962ep+7"]),
    ("clay", "RKDP"): (1586, "0f9ce2cbf692df9e", 32, [
        "0x1.8ed75dacfa035p+7", "0x1.3b8fe9feda42ep+6", "0x1.3b8fe9feda42ep+6",
        "0x1.b73c669812920p-1", "0x0.0p+0", "0x0.0p+0", "0x1.979eae8263057p+7"]),
    ("von Mises", "ModifiedEuler"): (1588, "863914adf3a76927", 42, [
        "-0x1.082cb26247501p+0", "0x1.f082cb262474fp+3", "0x1.f082cb262474fp+3",
        "0x1.c1ece89f05ad3p-1", "0x0.0p+0", "0x0.0p+0", "0x1.09e24d0644a9dp+4"]),
    ("von Mises", "RKDP"): (1820, "f42e0b5e1638df18", 38, [
        "-0x1.082d1ac340471p+0", "0x1.f082d1ac3404ap+3", "0x1.f082d1ac34049p+3",
        "0x1.c1e4addacab92p-1", "0x0.0p+0", "0x0.0p+0", "0x1.09e24c52e7865p+4"]),
}


@pytest.mark.parametrize("kind, scheme", sorted(RECORDED))
def test_positive_state_variables_integrate_as_recorded(capfd, kind, scheme):
    if kind == "clay":  # loading, a turn with shear (unload-reload), loading again
        model = CamClayModel(p_c=200.0)
        model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
        path = ([[0.002, -0.001, -0.001, 0, 0, 0]] * 40 + [[-0.001, 0.0005, 0.0005, 0.0003, 0, 0]]
                * 5 + [[0.003, -0.001, -0.001, 0, 0, 0]] * 10)
    else:
        model = VonMisesModel(k=10.0, H=200.0)
        model.set_sigma_prime_tilde([10, 10, 10, 0, 0, 0])
        path = ([[0.001, -0.0005, -0.0005, 0.0002, 0, 0]] * 40
                + [[-0.001, 0.0005, 0.0005, 0, 0, 0]] * 20)
    soilstep.set_scheme(model, scheme)
    model.initialise_log("debug")
    capfd.readouterr()
    try:
        for d in path:
            model.set_Delta_epsilon_tilde(d)
            model.solve()
    finally:
        model.initialise_log("none")
    records = log_records(capfd.readouterr().out)
    digest = hashlib.sha256("\n".join(f"{label}|{function}|{message}"
                                      for label, function, message in records).encode())
    final = [float(x).hex() for x in [*model.sigma_prime_tilde, *model.get_state_variables()]]
    assert (len(records), digest.hexdigest()[:16], substeps_of(records), final) == \
        RECORDED[kind, scheme]


def substeps_of(records):
    return sum(int(m.split(" via ")[1].split()[0]) for _, f, m in records
               if f == "Explicit::solve" and " via " in m)
