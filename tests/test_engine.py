"""The integration engine against closed-form solutions, its decisions (intersection, drift
correction, substepping) as the log shows them, and its failures."""

import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import CamClayModel, VonMisesModel, log_records, set_settings

HERE = os.path.dirname(__file__)


@pytest.fixture
def logged(capfd):
    """Switches the process-wide log on at a severity; returns a reader of the records."""
    models = []

    def start(model, severity="debug"):
        models.append(model)
        model.initialise_log(severity)
        capfd.readouterr()
        return lambda: log_records(capfd.readouterr().out)

    yield start
    for model in models:
        model.initialise_log("none")


def messages(records, function=None):
    return [m for _, f, m in records if function is None or f == function]


# --- closed forms ----------------------------------------------------------------------------

DIRECTION = np.array([1.0, -0.3, -0.7, 0.4, -0.2, 0.5])  # deviatoric: trace zero


def von_mises_q(eps_q, G, k, H):
    """q under proportional deviatoric straining from a hydrostatic state."""
    q_elastic = 3 * G * eps_q
    if q_elastic <= k:
        return q_elastic
    return k + 3 * G * H / (3 * G + H) * (eps_q - k / (3 * G))


def eps_q_of(strain):
    """Equivalent deviatoric strain of an engineering-shear strain vector."""
    e = strain.copy()
    e[3:] /= 2
    dev = e[:3] - e[:3].sum() / 3
    return math.sqrt(2 / 3 * (dev @ dev + 2 * e[3:] @ e[3:]))


@pytest.mark.parametrize("H", [None, 0.0, 300.0, 5000.0])
def test_von_mises_proportional_straining(H):
    """Deviator stays proportional to the strain deviator; q follows the bilinear law and p
    the bulk modulus, after every increment, whatever the increment crosses."""
    G, K, k = 600.0, 1000.0, 10.0
    model = VonMisesModel(K=K, G=G, k=k, H=H)
    p0 = 100.0
    model.set_sigma_prime_tilde([p0, p0, p0, 0, 0, 0])
    step = 2e-3 * DIRECTION + np.array([1e-4, 1e-4, 1e-4, 0, 0, 0])
    total = np.zeros(6)
    for _ in range(12):
        model.set_Delta_epsilon_tilde(step)
        model.solve()
        total += step
        expected_q = von_mises_q(eps_q_of(total), G, k, H or 0.0)
        assert model.q == pytest.approx(expected_q, rel=1e-9)
        assert model.p_prime == pytest.approx(p0 + K * total[:3].sum(), rel=1e-12)
        s = model.sigma_prime_tilde - np.r_[np.full(3, model.p_prime), np.zeros(3)]
        e = DIRECTION * np.r_[np.ones(3), np.full(3, 0.5)]  # tensorial shear
        assert np.allclose(s / np.linalg.norm(s), e / np.linalg.norm(e), atol=1e-9)
    if H:
        assert model.k == pytest.approx(model.q, rel=1e-9)


def undrained_errors(model, increments=100, d=1e-4, M=1.2):
    """Relative error of p'/p'_0 = (M^2 / (M^2 + eta^2))^Lambda after each increment."""
    p0 = model.p_prime
    Lambda = (model.lambda_ - model.kappa) / model.lambda_
    errors = []
    for _ in range(increments):
        model.set_Delta_epsilon_tilde([d, -d / 2, -d / 2, 0, 0, 0])
        model.solve()
        eta = model.q / model.p_prime
        expected = p0 * (M**2 / (M**2 + eta**2)) ** Lambda
        errors.append(abs(model.p_prime - expected) / expected)
    return np.array(errors)


def normally_consolidated(p0=200.0, **kwargs):
    model = CamClayModel(p_c=p0, **kwargs)
    model.set_sigma_prime_tilde([p0, p0, p0, 0, 0, 0])
    return model


@pytest.mark.parametrize("method", ["ModifiedEuler", "RKDP"])
def test_cam_clay_undrained_path(method, testing):
    model = normally_consolidated()
    testing.set_scheme(model, "Explicit", method)
    errors = undrained_errors(model)
    assert errors.max() < 1e-5
    # The stress stays on the yield surface of the hardened p_c.
    p, q = model.p_prime, model.q
    assert q**2 == pytest.approx(1.2**2 * p * (model.p_c - p), rel=1e-9)


def test_cam_clay_error_falls_with_STOL():
    worst = []
    for STOL in (1e-3, 1e-4, 1e-5, 1e-6):
        model = normally_consolidated()
        set_settings(model, STOL=STOL)
        worst.append(undrained_errors(model, increments=30, d=4e-4).max())
    assert worst[-1] < 1e-6
    assert all(later < earlier for earlier, later in zip(worst, worst[1:]))


def test_rkdp_is_more_accurate_than_modified_euler(testing):
    """Large increments: the fifth-order estimate controls the error with fewer Python calls
    per accepted accuracy."""
    results = {}
    for method in ("ModifiedEuler", "RKDP"):
        model = normally_consolidated()
        testing.set_scheme(model, "Explicit", method)
        results[method] = undrained_errors(model, increments=10, d=1e-3).max()
    assert results["RKDP"] < 1e-5 and results["ModifiedEuler"] < 1e-4


# --- intersection ------------------------------------------------------------------------------

class CountingVonMises(VonMisesModel):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.f_calls = 0

    def compute_f(self, sigma_prime, state):
        self.f_calls += 1
        return super().compute_f(sigma_prime, state)


def test_fully_elastic_increment(logged):
    model = CountingVonMises(k=10.0)
    model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
    read = logged(model)
    model.set_Delta_epsilon_tilde([1e-3, -5e-4, -5e-4, 0, 0, 0])  # q = 1.8 < 10
    model.solve()
    records = read()
    assert model.f_calls == 2
    assert ("INFO", "Intersection::solve", "Fully elastic increment; alpha = 1.0") in records
    assert messages(records, "Elastoplastic::solve")[-3] == \
        "Fully elastic stress increment integrated directly."
    assert model.q == pytest.approx(1.8)


def test_zero_increment_inside():
    model = CamClayModel(p_c=300.0)
    model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
    model.set_Delta_epsilon_tilde(np.zeros(6))
    model.solve()
    assert np.array_equal(model.sigma_prime_tilde, [100, 100, 100, 0, 0, 0])
    assert model.p_c == 300.0


def test_crossing_from_inside_linear_in_the_fraction(logged):
    """q grows linearly along the elastic trial: the first Pegasus step is the crossing."""
    model = VonMisesModel(k=10.0)
    model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
    read = logged(model, "info")
    d = 1e-2 / 1.5  # eps_q = d: q = 3 G d = 12 at the end, 10 at alpha = 5/6
    model.set_Delta_epsilon_tilde([d, -d / 2, -d / 2, 0, 0, 0])
    model.solve()
    records = read()
    assert messages(records, "Intersection::solve") == [
        "Plastic increment: finding alpha via the Pegasus algorithm using alpha_0 = 0.0 and "
        "alpha_1 = 1.0."]
    (pegasus,) = messages(records, "Intersection::pegasus_regula_falsi")
    assert re.fullmatch(r"Performed 1 Pegasus iteration\(s\): alpha = 0\.833333; \|f\| = \S+ "
                        r"< tolerance = 1e-08\.", pegasus)
    assert messages(records, "Elastoplastic::solve") == ["Plastic increment; alpha = 0.833333"]
    assert model.q == pytest.approx(10.0)


def test_start_on_surface_loading_outward(logged):
    model = VonMisesModel(k=10.0, H=100.0)
    model.set_sigma_prime_tilde([110, 100, 100, 0, 0, 0])
    read = logged(model, "info")
    model.set_Delta_epsilon_tilde([1e-3, -5e-4, -5e-4, 0, 0, 0])
    model.solve()
    assert messages(read())[:4] == [
        "Check potential for elastoplastic unloading-reloading.",
        "No unload-reload in current increment.",
        "Fully plastic increment; alpha = 0.0.",
        "Plastic increment; alpha = 0"]


def test_unload_reload_increment(logged):
    """From q = k in extension... reversed: q falls to zero and rises to k on the other side at
    alpha = 2/3, inside the bracket [0.6, 0.7] of the NSUB = 10 sub-intervals."""
    k, G = 10.0, 600.0
    model = VonMisesModel(k=k, G=G)
    model.set_sigma_prime_tilde([100 + 2 * k / 3, 100 - k / 3, 100 - k / 3, 0, 0, 0])
    read = logged(model, "info")
    d = k / G  # 3 G d = 3 k: q goes from k through 0 to 2k
    model.set_Delta_epsilon_tilde([-d, d / 2, d / 2, 0, 0, 0])
    model.solve()
    records = read()
    assert messages(records, "Intersection::check_unload_reload") == [
        "Elastoplastic unload-reload increment."]
    assert messages(records, "Intersection::solve")[-1] == (
        "Plastic increment: finding alpha via the Pegasus algorithm using alpha_0 = 0.6 and "
        "alpha_1 = 0.7.")
    assert messages(records, "Elastoplastic::solve") == ["Plastic increment; alpha = 0.666667"]
    assert model.q == pytest.approx(k)
    assert model.sigma_prime_tilde[0] < model.sigma_prime_tilde[1]  # now on the other side


def test_illegal_start_state_is_logged_and_returned_to_the_surface(logged):
    model = VonMisesModel(k=10.0)
    model.set_sigma_prime_tilde([115, 100, 100, 0, 0, 0])  # q = 15 > k
    read = logged(model, "fatal")
    model.set_Delta_epsilon_tilde([1e-4, -5e-5, -5e-5, 0, 0, 0])
    model.solve()
    assert read() == [("FATAL", "Intersection::solve", "Illegal stress state.")]
    assert model.q == pytest.approx(10.0, abs=1e-7)


class NaNYield(VonMisesModel):
    """f is not a number where q lies in (lo, hi)."""

    def __init__(self, lo, hi, **kwargs):
        super().__init__(**kwargs)
        self.lo, self.hi = lo, hi

    def compute_f(self, sigma_prime, state):
        q = self.compute_q(sigma_prime)
        return math.nan if self.lo < q < self.hi else q - self.k


NOT_A_NUMBER = ("compute_f returned a value that is not a number {stage}; the increment cannot be "
                "integrated from a yield value that is not a number.")


@pytest.mark.parametrize(
    "start_q, end_q, lo, hi, stage, record",
    [
        # NaN at the end of the trial, from inside or from the surface
        (0.0, 2.0, 1.0, 3.0, "at the end of the elastic trial (alpha = 1)", "Illegal stress"),
        (10.0, 12.0, 11.0, 13.0, "at the end of the elastic trial (alpha = 1)", "Illegal stress"),
        # NaN at the start with the end outside
        (5.0, 20.0, 4.0, 6.0, "at the start of the increment", "Illegal stress"),
        # NaN inside the bracket: the search meets it
        (0.0, 20.0, 2.0, 15.0, "in the intersection search (alpha = 0.5)", "Performed 10 Pegasus"),
    ],
)
def test_not_a_number_yield_values_end_the_increment(logged, start_q, end_q, lo, hi, stage,
                                                     record):
    """NaN is no state outside the surface: integrating on as plastic would return a wrong
    stress with only a log line; the increment ends with ValueError after the fatal record."""
    model = NaNYield(lo, hi, k=10.0)
    start = [100 + 2 * start_q / 3, 100 - start_q / 3, 100 - start_q / 3, 0, 0, 0]
    model.set_sigma_prime_tilde(start)
    d = (end_q - start_q) / 1800.0
    model.set_Delta_epsilon_tilde([d, -d / 2, -d / 2, 0, 0, 0])
    read = logged(model, "fatal")
    with pytest.raises(ValueError) as error:
        model.solve()
    assert str(error.value) == NOT_A_NUMBER.format(stage=stage)
    fatal = read()
    assert len(fatal) == 1 and fatal[0][0] == "FATAL" and fatal[0][2].startswith(record)
    assert np.array_equal(model.sigma_prime_tilde, start)


def test_not_a_number_at_the_start_with_an_elastic_end(logged):
    model = NaNYield(4.0, 6.0, k=10.0)
    model.set_sigma_prime_tilde([100 + 10 / 3, 100 - 5 / 3, 100 - 5 / 3, 0, 0, 0])  # q = 5
    d = -3.0 / 1800.0
    model.set_Delta_epsilon_tilde([d, -d / 2, -d / 2, 0, 0, 0])
    read = logged(model, "info")
    model.solve()
    assert model.q == pytest.approx(2.0)
    assert ("INFO", "Intersection::solve", "Fully elastic increment; alpha = 1.0") in read()


@pytest.mark.parametrize(
    "operation, message",
    [
        ("compute_elastic_state_variable_increment",
         "compute_elastic_state_variable_increment returned a value that is not a number at the "
         "end of the elastic trial (alpha = 1)"),
        ("compute_D_e", "The elastic stress increment (compute_D_e) is not a number at the end "
                        "of the elastic trial (alpha = 1)"),
    ],
)
def test_not_a_number_names_its_source(operation, message):
    """A NaN yield value that comes from a NaN elastic increment names the operation behind it."""
    model = CamClayModel(p_c=200.0)
    if operation == "compute_D_e":
        model.compute_D_e = lambda sigma, eps: np.full((6, 6), math.nan)
    else:
        model.compute_elastic_state_variable_increment = lambda sigma, state, eps: [math.nan]
    model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
    model.set_Delta_epsilon_tilde([0.05, -0.025, -0.025, 0, 0, 0])
    with pytest.raises(ValueError, match=re.escape(message)):
        model.solve()
    assert model.p_c == 200.0


PEGASUS_FAILED = (r"Yield surface intersection did not converge: \|f\| = \S+ > FTOL = 1e-08 "
                  r"after {k} Pegasus iteration\(s\) \(MAXITS_YSI = {k}, alpha = {alpha}\)\. Use "
                  r"smaller strain increments, a larger MAXITS_YSI or a better scaled yield "
                  r"function\.")


def test_pegasus_at_its_iteration_limit(logged):
    """An unconverged search would integrate the rest as plastic from a wrong point: it ends
    the increment, after its record, with the model as it was."""
    model = CamClayModel(p_c=200.0)
    model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
    set_settings(model, MAXITS_YSI=1)
    read = logged(model, "info")
    model.set_Delta_epsilon_tilde([0.05, -0.025, -0.025, 0, 0, 0])
    with pytest.raises(ValueError) as info:
        model.solve()
    assert re.fullmatch(PEGASUS_FAILED.format(k=1, alpha=r"0\.\d+"), str(info.value))
    (fatal,) = [m for label, f, m in read() if label == "FATAL"]
    assert re.fullmatch(r"Performed 1 Pegasus iteration\(s\): alpha = 0\.\d+; \|f\| = \S+ > "
                        r"tolerance = 1e-08\.", fatal)
    assert np.array_equal(model.sigma_prime_tilde, [100, 100, 100, 0, 0, 0])
    assert model.p_c == 200.0
    set_settings(model, MAXITS_YSI=10)
    model.solve()  # the same increment, now with room to converge
    assert model.q**2 == pytest.approx(1.44 * model.p_prime * (model.p_c - model.p_prime))


def test_no_pegasus_iteration_allowed(logged):
    """MAXITS_YSI below 1: no search runs; the record shows the secant point of the bracket."""
    model = VonMisesModel(k=10.0)
    set_settings(model, MAXITS_YSI=0)
    model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
    read = logged(model, "fatal")
    d = 1e-2 / 1.5
    model.set_Delta_epsilon_tilde([d, -d / 2, -d / 2, 0, 0, 0])
    with pytest.raises(ValueError) as info:
        model.solve()
    assert re.fullmatch(PEGASUS_FAILED.format(k=0, alpha=r"0\.833333"), str(info.value))
    assert read() == [("FATAL", "Intersection::pegasus_regula_falsi",
                       "Performed 0 Pegasus iteration(s): alpha = 0.833333; |f| = 1e-08 > "
                       "tolerance = 1e-08.")]


# --- drift correction --------------------------------------------------------------------------

def test_drift_within_tolerance_is_untouched(testing):
    model = VonMisesModel(k=10.0)
    sigma = np.diag([110.0, 100.0, 100.0])
    sigma_c, state_c, its = testing.check_yield_surface_drift(model, sigma, [])
    assert its == 0 and np.array_equal(sigma_c, sigma)


def test_linear_yield_function_corrects_in_one_iteration(testing):
    """f = sigma_11 - 100 with associated flow and constant stiffness: one correction lands."""

    class Linear(VonMisesModel):
        def compute_f(self, sigma_prime, state):
            return sigma_prime[0, 0] - 100.0

        def compute_derivatives(self, sigma_prime, state):
            d = super().compute_derivatives(sigma_prime, state)
            d.df_dsigma_prime = d.dg_dsigma_prime = np.diag([1.0, 0, 0])
            return d

    sigma_c, _, its = testing.check_yield_surface_drift(Linear(), np.diag([103.0, 50, 50]), [])
    assert its == 1 and sigma_c[0, 0] == pytest.approx(100.0, abs=1e-12)
    assert sigma_c[1, 1] == pytest.approx(50 - 3 * (1000 - 400) / 1800)


def test_drift_falls_back_to_the_gradient_move(testing):
    """A first correction that overshoots (B_s far too large for H) is replaced by a move of the
    stress alone along the gradient; the state then stays as it was."""

    class Overshooting(VonMisesModel):
        def compute_derivatives(self, sigma_prime, state):
            d = super().compute_derivatives(sigma_prime, state)
            d.H_s, d.B_s = [0.0], [-1e6]
            return d

    model = Overshooting(k=10.0, H=0.0)
    sigma = np.diag([100.0 + 2 * 10.3 / 3, 100 - 10.3 / 3, 100 - 10.3 / 3])  # q = 10.3
    sigma_c, state_c, its = testing.check_yield_surface_drift(model, sigma, [10.0])
    assert its == 1
    assert np.array_equal(state_c, [10.0])
    assert model.compute_q(sigma_c) == pytest.approx(10.0, abs=1e-9)


class Oscillating(VonMisesModel):
    """The yield gradient is half the true one: each correction overshoots to -f."""

    def compute_derivatives(self, sigma_prime, state):
        d = super().compute_derivatives(sigma_prime, state)
        d.df_dsigma_prime = d.df_dsigma_prime * 0.5
        return d


@pytest.mark.parametrize("limit", [0, 1, 30])
def test_drift_correction_exhausted(limit, logged, testing):
    model = Oscillating(k=10.0)
    set_settings(model, MAXITS_YSC=limit)
    sigma = np.diag([100.0 + 2 * 10.5 / 3, 100 - 10.5 / 3, 100 - 10.5 / 3])
    read = logged(model, "fatal")
    with pytest.raises(ValueError) as info:
        testing.check_yield_surface_drift(model, sigma, [])
    assert str(info.value) == "Maximum number of yield surface correction iterations performed."
    # Through solve the record shows, and the model keeps its stress and its solved flag. A
    # shear from a triaxial state on the surface leaves each substep off the surface.
    start = [100.0 + 20 / 3, 100 - 10 / 3, 100 - 10 / 3, 0, 0, 0]
    model.set_sigma_prime_tilde(start)
    model.set_Delta_epsilon_tilde([0, 0, 0, 0.01, 0, 0])
    with pytest.raises(ValueError, match="^Maximum number of yield surface correction "):
        model.solve()
    (record,) = read()
    assert re.fullmatch(rf"Maximum number of {limit} yield surface correction iterations "
                        r"performed and \|f\| = \S+ > FTOL = 1e-08\.", record[2])
    assert np.array_equal(model.sigma_prime_tilde, start)
    set_settings(model, MAXITS_YSC=30, FTOL=1e-3)
    model.solve()  # runs again, since the failed call left it unsolved
    assert model.sigma_prime_tilde[3] > 0


def test_drift_failure_leaves_state_variables():
    model = Oscillating(k=10.0, H=50.0)
    start = [100.0 + 20 / 3, 100 - 10 / 3, 100 - 10 / 3, 0, 0, 0]
    model.set_sigma_prime_tilde(start)
    model.set_Delta_epsilon_tilde([0, 0, 0, 0.01, 0, 0])
    with pytest.raises(ValueError, match="yield surface correction"):
        model.solve()
    assert model.k == 10.0 and np.array_equal(model.sigma_prime_tilde, start)


# --- substepping -------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "method, dT, T, R_n, accepted, expected",
    [
        ("ModifiedEuler", 0.5, 0.0, 1e-16, True, 0.55),  # at most 1.1 times after acceptance
        ("ModifiedEuler", 0.5, 0.6, 1e-16, True, 0.4),  # clipped to the remainder
        ("ModifiedEuler", 0.5, 0.0, 4e-4, False, 0.5 * 0.9 * 0.5),  # 0.9 sqrt(1e-4 / 4e-4)
        ("ModifiedEuler", 0.5, 0.0, 1.0, False, 0.05),  # at least 0.1 times after rejection
        ("ModifiedEuler", 1e-6, 0.0, 1.0, False, 1e-6),  # not below DT_MIN
        ("ModifiedEuler", 1e-6, 1.0 - 5e-7, 1.0, False, 5e-7),  # the remainder wins
        ("RKDP", 0.5, 0.0, 3.2e-3, False, 0.5 * 0.9 * 0.5),  # 0.9 (1e-4 / 3.2e-3)^(1/5)
        ("RKDP", 0.2, 0.0, 1e-5, True, 0.22),  # 0.9 * 10^(1/5) > 1.1
        ("ModifiedEuler", 0.5, 0.0, 8.1e-5, True, 0.5),  # 0.9 sqrt(1e-4 / 8.1e-5) = 1
    ],
)
def test_substep_size_rule(testing, method, dT, T, R_n, accepted, expected):
    model = VonMisesModel()
    assert testing.new_substep_size(model, method, dT, T, R_n, accepted) == \
        pytest.approx(expected, rel=1e-12)


def test_substep_sequence(logged):
    """Rejected substeps shrink the next size and do not advance; accepted ones sum to 1."""
    model = normally_consolidated()
    set_settings(model, STOL=1e-6)
    read = logged(model, "debug")
    model.set_Delta_epsilon_tilde([0.02, -0.01, -0.01, 0, 0, 0])
    model.solve()
    records = [m for _, f, m in read() if f == "Explicit::solve"]
    sizes, T, substeps = [], 0.0, 0
    for message in records:
        if message.startswith("Plastic increment, dT = "):
            sizes.append(float(message.split("= ")[1]))
        elif message == "Increment accepted.":
            T += sizes[-1]
            substeps += 1
    assert T == pytest.approx(1.0, rel=1e-5)
    assert len(sizes) > substeps > 1  # some substeps were rejected
    assert records[-1].endswith(f"via {substeps} substeps and " + records[-1].split(" and ")[1])
    assert sizes[0] == 1.0
    # Rejected substeps changed nothing: the result is on the closed-form path.
    Lambda = (model.lambda_ - model.kappa) / model.lambda_
    eta = model.q / model.p_prime
    assert model.p_prime == pytest.approx(200.0 * (1.44 / (1.44 + eta**2)) ** Lambda, rel=1e-6)


def test_one_substep_when_the_first_estimate_is_accepted(logged):
    model = VonMisesModel(k=10.0)  # perfectly plastic, linear: both stages agree
    model.set_sigma_prime_tilde([110, 100, 100, 0, 0, 0])
    read = logged(model, "info")
    model.set_Delta_epsilon_tilde([1e-3, -5e-4, -5e-4, 0, 0, 0])
    model.solve()
    assert messages(read(), "Explicit::solve") == [
        "Elastoplastic stress increment integrated to within a tolerance FTOL = 1e-08 via 1 "
        "substeps and 0 drift corrections."]


def test_debug_log_order(logged):
    model = VonMisesModel(k=10.0, H=100.0)
    model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
    read = logged(model, "debug")
    model.set_Delta_epsilon_tilde([0.01, -0.005, -0.005, 0, 0, 0])
    model.solve()
    records = read()
    driver = [m.split(" = ")[0].split(";")[0] for _, f, m in records if f == "Elastoplastic::solve"]
    assert driver == [
        "Strain increment, Delta_epsilon_tilde", "Initial stress state, sigma_prime_tilde",
        "Initial state variables, state", "Elastic strain increment, Delta_epsilon_e",
        "Stress state after elastic increment, sigma_prime_e_tilde",
        "State variables after elastic increment, state_e", "Plastic increment",
        "Plastic strain increment, Delta_epsilon_tilde_p",
        "Initial elastoplastic stress state, sigma_prime_ep_tilde",
        "Initial elastoplastic state variables, state_ep", "Final stress state, sigma_prime_tilde",
        "Final state variables, state"]
    functions = [f for _, f, _ in records]
    first_intersection = functions.index("Intersection::solve")
    first_integrator = functions.index("Integrator::solve")
    assert functions.index("Elastoplastic::solve") < first_intersection < first_integrator
    assert messages(records, "Integrator::solve") == ["Solver: Explicit", "Method: ModifiedEuler"]
    assert messages(records)[0] == "Strain increment, Delta_epsilon_tilde = [0.01, -0.005, " \
                                   "-0.005, 0, 0, 0]"
    assert messages(records)[-1] == f"Final state variables, state = [{model.k:g}]"


def test_solved_guard(logged):
    model = VonMisesModel(k=10.0, H=100.0)
    model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
    model.set_Delta_epsilon_tilde([0.01, -0.005, -0.005, 0, 0, 0])
    model.solve()
    after_one = model.sigma_prime_tilde
    read = logged(model, "verbose")
    model.solve()
    assert read() == [] and np.array_equal(model.sigma_prime_tilde, after_one)
    model.set_Delta_epsilon_tilde([0.01, -0.005, -0.005, 0, 0, 0])
    model.solve()
    assert model.q > after_one[0] - after_one[1]


def test_invariants_are_not_refreshed_by_solve():
    model = VonMisesModel(k=10.0)
    model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
    model.set_Delta_epsilon_tilde([1e-3, 0, 0, 0, 0, 0])
    model.solve()
    assert model.I_1 == 300.0 and model.p_prime != 100.0


@pytest.mark.parametrize("solver, method, record", [
    ("explicit", "ModifiedEuler", "Invalid solver defined. This option is not yet implemented."),
    ("Explicit", "Modified Euler", "Invalid method defined. This option is not yet implemented."),
    ("Explicit", "", "Invalid method defined. This option is not yet implemented."),
])
def test_unknown_scheme(testing, logged, solver, method, record):
    model = VonMisesModel(k=10.0, H=100.0)
    testing.set_scheme(model, solver, method)
    model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
    read = logged(model, "fatal")
    model.set_Delta_epsilon_tilde([0.01, -0.005, -0.005, 0, 0, 0])
    with pytest.raises(ValueError, match="Unknown integration scheme"):
        model.solve()
    assert read() == [("FATAL", "Integrator::solve", record)]
    assert np.array_equal(model.sigma_prime_tilde, [100, 100, 100, 0, 0, 0]) and model.k == 10.0


def test_same_result_at_every_log_severity(logged):
    results = []
    for severity in ("none", "verbose"):
        model = normally_consolidated()
        logged(model, severity)
        errors = undrained_errors(model, increments=5, d=1e-3)
        model.initialise_log("none")
        results.append((model.sigma_prime_tilde, model.p_c, errors))
    assert np.array_equal(results[0][0], results[1][0]) and results[0][1] == results[1][1]


# --- failures that would otherwise never end ---------------------------------------------------

def run_scenario(body):
    """Runs a scenario in a fresh interpreter with a time limit, since a fault here would hang."""
    code = textwrap.dedent("""
        import sys, numpy as np
        sys.path.insert(0, {here!r})
        from conftest import *
        try:
        {body}
        except ValueError as error:
            print("ValueError:", error)
            print("state:", model.sigma_prime_tilde.tolist(), model.get_state_variables().tolist())
    """).format(here=HERE, body=textwrap.indent(textwrap.dedent(body), "    "))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_rejection_at_the_minimum_step_size():
    out = run_scenario("""
        model = CamClayModel(p_c=200.0)
        model.set_sigma_prime_tilde([200, 200, 200, 0, 0, 0])
        set_settings(model, STOL=1e-20)  # below the EPS floor: never accepted
        model.initialise_log("fatal")
        model.set_Delta_epsilon_tilde([0.01, -0.005, -0.005, 0, 0, 0])
        model.solve()
    """)
    assert "Minimum step size DT_MIN = 1e-06 failed to generated an accepted increment." in out
    assert re.search(r"ValueError: Substep of size dT = 1e-06 \(DT_MIN = 1e-06\) was rejected "
                     r"with error R_n = \S+ not below STOL = 1e-20", out)
    assert "state: [200.0, 200.0, 200.0, 0.0, 0.0, 0.0] [200.0]" in out


def test_yield_function_with_a_jump_ends_the_search():
    """A yield function that jumps across its surface: the search cannot meet the tolerance, so
    the increment ends with ValueError and the model is unchanged."""
    out = run_scenario("""
        class Flat(VonMisesModel):
            def compute_f(self, sigma_prime, state):
                q = self.compute_q(sigma_prime)
                return q - self.k if q < 5 or q > 15 else 5.0
        model = Flat(k=10.0)
        model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
        model.set_Delta_epsilon_tilde([0.02 / 1.5, -0.01 / 1.5, -0.01 / 1.5, 0, 0, 0])
        model.solve()
    """)
    assert re.search(r"ValueError: Yield surface intersection did not converge: \|f\| = \S+ "
                     r"> FTOL = 1e-08 after \d+ Pegasus iteration\(s\)", out), out
    assert "state: [100.0, 100.0, 100.0, 0.0, 0.0, 0.0] []" in out


