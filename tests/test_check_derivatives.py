"""check_derivatives: passes the shipped models, flags the classic faults, leaves models alone."""

import numpy as np
import pytest

import soilstep
from soilstep import abstract, check_derivatives, models, utilities

STRESSES = {
    # p′ > 0 and q > 0 throughout: MCC needs the first, the von Mises and Drucker-Prager
    # gradients the second.
    "general": [150.0, 80.0, 60.0, 20.0, -10.0, 5.0],
    "triaxial compression": [300.0, 100.0, 100.0, 0.0, 0.0, 0.0],
    "triaxial extension": [60.0, 120.0, 120.0, 0.0, 0.0, 0.0],
    "shear dominated": [100.0, 100.0, 100.0, 0.0, 40.0, -30.0],
    "small deviator": [50.0, 50.5, 49.8, 0.1, 0.0, 0.0],
    "tension side": [30.0, -5.0, 10.0, 12.0, 3.0, -4.0],
}

MODELS = {
    "von Mises perfect": lambda: models.VonMises(1000.0, 500.0, 100.0),
    "von Mises hardening": lambda: models.VonMises(1000.0, 500.0, 100.0, 250.0),
    "Drucker-Prager associated": lambda: models.DruckerPrager(1000.0, 500.0, 1.1, 8.0),
    "Drucker-Prager non-associated": lambda: models.DruckerPrager(1000.0, 500.0, 1.1, 8.0, 0.3),
    "Modified Cam Clay": lambda: models.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0),
}


@pytest.mark.parametrize("stress", list(STRESSES), ids=list(STRESSES))
@pytest.mark.parametrize("name", list(MODELS), ids=list(MODELS))
def test_every_shipped_model_passes(name, stress):
    model = MODELS[name]()
    report = check_derivatives(model, STRESSES[stress])
    assert report, str(report)
    assert report["df_dsigma_prime"].error < 1e-8


@pytest.mark.parametrize("p_c", [60.0, 150.0, 400.0, 5000.0])
def test_modified_cam_clay_passes_on_both_sides_of_the_critical_state(p_c):
    # p′ = 100: dry side for p_c < 200, wet side above; hardening changes sign between.
    report = check_derivatives(models.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0),
                               [140.0, 90.0, 70.0, 15.0, -5.0, 10.0], [p_c])
    assert report, str(report)


# ---------------------------------------------------------------- the classic faults

def halve_shear(matrix):
    matrix = np.array(matrix)
    for i, j in ((0, 1), (0, 2), (1, 2)):
        matrix[i, j] *= 0.5
        matrix[j, i] *= 0.5
    return matrix


class UndoubledShearVonMises(models.VonMises):
    def compute_derivatives(self, sigma_prime, state):
        d = super().compute_derivatives(sigma_prime, state)
        d.df_dsigma_prime = d.dg_dsigma_prime = halve_shear(d.df_dsigma_prime)
        return d


class UndoubledShearCamClay(models.ModifiedCamClay):
    def compute_derivatives(self, sigma_prime, state):
        d = super().compute_derivatives(sigma_prime, state)
        d.df_dsigma_prime = d.dg_dsigma_prime = halve_shear(d.df_dsigma_prime)
        return d


class FlippedBVonMises(models.VonMises):
    def compute_derivatives(self, sigma_prime, state):
        d = super().compute_derivatives(sigma_prime, state)
        d.B_s = -d.B_s
        return d


class FlippedBCamClay(models.ModifiedCamClay):
    def compute_derivatives(self, sigma_prime, state):
        d = super().compute_derivatives(sigma_prime, state)
        d.B_s = -d.B_s
        return d


class NoHardeningVonMises(models.VonMises):
    def compute_derivatives(self, sigma_prime, state):
        d = super().compute_derivatives(sigma_prime, state)
        d.H_s = np.zeros(1)
        return d


class NoHardeningCamClay(models.ModifiedCamClay):
    def compute_derivatives(self, sigma_prime, state):
        d = super().compute_derivatives(sigma_prime, state)
        d.H_s = np.zeros(1)
        return d


class SpuriousHardeningDruckerPrager(models.DruckerPrager):
    def compute_derivatives(self, sigma_prime, state):
        d = super().compute_derivatives(sigma_prime, state)
        d.H_s = np.array([50.0])
        return d


class WrongPotentialDruckerPrager(models.DruckerPrager):
    def compute_derivatives(self, sigma_prime, state):
        d = super().compute_derivatives(sigma_prime, state)
        d.dg_dsigma_prime = d.df_dsigma_prime  # ignores M_g
        return d


FAULTS = [
    (lambda: UndoubledShearVonMises(1000.0, 500.0, 100.0, 250.0), "df_dsigma_prime",
     "must be doubled"),
    (lambda: UndoubledShearCamClay(1.2, 0.2, 0.04, 0.3, 200.0), "df_dsigma_prime",
     "must be doubled"),
    (lambda: FlippedBVonMises(1000.0, 500.0, 100.0, 250.0), "H", "sign of B_s"),
    (lambda: FlippedBCamClay(1.2, 0.2, 0.04, 0.3, 200.0), "H", "sign of B_s"),
    (lambda: NoHardeningVonMises(1000.0, 500.0, 100.0, 250.0), "H", "hardening term is missing"),
    (lambda: NoHardeningCamClay(1.2, 0.2, 0.04, 0.3, 200.0), "H", "hardening term is missing"),
    (lambda: SpuriousHardeningDruckerPrager(1000.0, 500.0, 1.0, 0.0), "H",
     "no state variables"),
    (lambda: WrongPotentialDruckerPrager(1000.0, 500.0, 1.0, 0.0, 0.2), "dg_dsigma_prime", ""),
]


@pytest.mark.parametrize("factory, quantity, hint", FAULTS,
                         ids=[f"{f().__class__.__name__}" for f, _, _ in FAULTS])
@pytest.mark.parametrize("stress", ["general", "shear dominated", "small deviator"])
def test_fault_is_flagged_on_its_quantity_alone(factory, quantity, hint, stress):
    report = check_derivatives(factory(), STRESSES[stress])
    assert not report
    assert [check.name for check in report.failures] == [quantity]
    assert report[quantity].error > 1e-3
    assert hint in report[quantity].message
    assert "FAIL" in str(report)


def test_undoubled_shear_points_at_a_shear_component():
    report = check_derivatives(UndoubledShearVonMises(1000.0, 500.0, 100.0),
                               STRESSES["general"])
    assert report["df_dsigma_prime"].where in ("12", "13", "23")


def test_wrong_shear_factor_cannot_show_without_shear_stress():
    # Documented limitation: give stresses with shear components.
    assert check_derivatives(UndoubledShearVonMises(1000.0, 500.0, 100.0),
                             STRESSES["triaxial compression"])


def test_hardening_error_is_judged_against_the_plastic_stiffness():
    # Perfect plasticity: H = 0 exactly, and an H_s that is tiny next to aᵀ·D_e·b passes.
    class TinyH(models.VonMises):
        def compute_derivatives(self, sigma_prime, state):
            d = super().compute_derivatives(sigma_prime, state)
            d.H_s = np.array([1e-10])
            return d

    assert check_derivatives(TinyH(1000.0, 500.0, 100.0), STRESSES["general"])


def test_b_s_of_the_wrong_length_fails():
    class LongB(models.VonMises):
        def compute_derivatives(self, sigma_prime, state):
            d = super().compute_derivatives(sigma_prime, state)
            d.B_s = np.array([-self.H, 0.0])
            return d

    report = check_derivatives(LongB(1000.0, 500.0, 100.0, 50.0), STRESSES["general"])
    assert not report
    assert "B_s has 2 entries" in report["H"].message


def test_non_finite_gradient_fails():
    class NaNGradient(models.VonMises):
        def compute_derivatives(self, sigma_prime, state):
            d = super().compute_derivatives(sigma_prime, state)
            d.df_dsigma_prime = np.full((3, 3), np.nan)
            return d

    report = check_derivatives(NaNGradient(1000.0, 500.0, 100.0), STRESSES["general"])
    assert not report["df_dsigma_prime"].passed


# ---------------------------------------------------------------- a model written from scratch

class HandWrittenVonMises(abstract.Elastoplastic):
    """A user model, independent of soilstep.models, with linear hardening."""

    def __init__(self, doubled=True, sign=1.0):
        super().__init__()
        self.k = 100.0
        self.doubled = doubled
        self.sign = sign

    def compute_D_e(self, sigma_prime, Delta_epsilon):
        return self.compute_isotropic_linear_elastic_matrix(1000.0, 500.0)

    def get_state_variables(self):
        return np.array([self.k])

    def set_state_variables(self, state):
        self.k = state[0]

    def compute_f(self, sigma_prime, state):
        s = sigma_prime - np.trace(sigma_prime) / 3 * np.eye(3)
        return np.sqrt(1.5 * np.sum(s * s)) - state[0]

    def compute_derivatives(self, sigma_prime, state):
        s = sigma_prime - np.trace(sigma_prime) / 3 * np.eye(3)
        q = np.sqrt(1.5 * np.sum(s * s))
        a = 1.5 * s / q
        if self.doubled:
            a = a * (2.0 - np.eye(3))
        d = utilities.Derivatives()
        d.df_dsigma_prime = a
        d.dg_dsigma_prime = a
        d.H_s = np.array([80.0])
        d.B_s = np.array([-80.0 * self.sign])
        return d


@pytest.mark.parametrize("doubled, sign, failing", [
    (True, 1.0, []),
    (False, 1.0, ["df_dsigma_prime"]),
    (True, -1.0, ["H"]),
    (False, -1.0, ["df_dsigma_prime", "H"]),
])
def test_hand_written_model(doubled, sign, failing):
    report = check_derivatives(HandWrittenVonMises(doubled, sign), STRESSES["general"])
    assert [check.name for check in report.failures] == failing
    assert bool(report) == (not failing)


# ---------------------------------------------------------------- the report and the call

def test_report_reads_as_a_table():
    report = check_derivatives(models.VonMises(1000.0, 500.0, 100.0, 250.0), STRESSES["general"])
    text = str(report)
    assert text.splitlines()[0].startswith("Derivative check of VonMises: PASS")
    for name in ("df_dsigma_prime", "dg_dsigma_prime", "H"):
        assert name in text
    assert "k=100" in text
    assert report["dg_dsigma_prime"].passed is None  # associated, not checked separately
    assert "associated" in report["dg_dsigma_prime"].message
    assert [c.status for c in report] == ["PASS", "SKIP", "PASS"]
    with pytest.raises(KeyError):
        report["nothing"]


def test_non_associated_potential_is_checked_through_compute_g():
    report = check_derivatives(models.DruckerPrager(1000.0, 500.0, 1.0, 0.0, 0.2),
                               STRESSES["general"])
    assert report["dg_dsigma_prime"].passed is True


def test_explicit_state_is_used_and_model_is_left_unchanged():
    model = models.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0)
    model.set_sigma_prime_tilde(np.array([200.0, 200.0, 200.0, 0.0, 0.0, 0.0]))
    model.set_Delta_epsilon_tilde(np.array([0.01, -0.005, -0.005, 0.0, 0.0, 0.0]))
    model.solve()  # normally consolidated: yields and hardens
    assert model.p_c > 200.0
    stress, state = model.get_sigma_prime_tilde(), model.get_state_variables()
    report = check_derivatives(model, STRESSES["general"], [350.0])
    assert report
    assert report.state.tolist() == [350.0]
    np.testing.assert_array_equal(model.get_sigma_prime_tilde(), stress)
    np.testing.assert_array_equal(model.get_state_variables(), state)
    # ...and the model still integrates from where it was.
    model.set_Delta_epsilon_tilde(np.array([0.01, -0.005, -0.005, 0.0, 0.0, 0.0]))
    model.solve()
    assert model.p_c > state[0]


def test_elastic_model_is_a_type_error():
    with pytest.raises(TypeError, match="compute_f"):
        check_derivatives(models.LinearElastic(1000.0, 500.0), STRESSES["general"])


@pytest.mark.parametrize("kwargs, match", [
    (dict(sigma_prime_tilde=[1.0, 2.0, 3.0]), "6 components"),
    (dict(sigma_prime_tilde=STRESSES["general"], rtol=0.0), "rtol and step"),
    (dict(sigma_prime_tilde=STRESSES["general"], step=-1e-6), "rtol and step"),
])
def test_bad_arguments(kwargs, match):
    with pytest.raises(ValueError, match=match):
        check_derivatives(models.VonMises(1000.0, 500.0, 100.0), **kwargs)


def test_exported_at_package_level():
    assert soilstep.check_derivatives is check_derivatives
    assert "check_derivatives" in soilstep.__all__


# ---------------------------------------------------------------- points where f is not smooth

class LodeTermDropped(models.MohrCoulomb):
    """A typical slip: the gradient of q·R(θ) without the q·R′(θ)·∂θ/∂σ′ term."""

    def compute_derivatives(self, sigma_prime, state):
        d = super().compute_derivatives(sigma_prime, state)
        theta = soilstep.stress.lode_angle(sigma_prime)
        R = models.mohr_coulomb._elliptic_section(theta, self.e)[0]
        d.df_dsigma_prime = (R * soilstep.stress.dq_dsigma(sigma_prime)
                             - self.M / 3.0 * np.eye(3))
        return d


ISOTROPIC = [100.0, 100.0, 100.0, 0.0, 0.0, 0.0]


@pytest.mark.parametrize("stress", [
    ISOTROPIC,
    [100.0, 100.0 + 1e-9, 100.0, 0.0, 0.0, 0.0],      # the axis within the step, not at it
    [100.0, 100.0, 100.0, 0.0, 1e-8, 0.0],
], ids=["on the isotropic axis", "normal stresses within the step", "shear within the step"])
def test_a_correct_lode_model_on_the_isotropic_axis_is_not_smooth_rather_than_failed(stress):
    report = check_derivatives(models.MohrCoulomb(1e4, 5e3, 30.0, 5.0, 10.0), stress)
    assert report.verdict == "NOT SMOOTH"
    assert not report and report.failures == []
    for name in ("df_dsigma_prime", "dg_dsigma_prime"):
        check = report[name]
        assert check.status == "NOT SMOOTH" and check.passed is None and not check.smooth
        assert "not smooth here" in check.message
        assert "not a fault of the model" in check.message
    assert report["H"].passed  # no state: nothing to be unsure about
    assert str(report).splitlines()[0].endswith("NOT SMOOTH (relative tolerance 1e-06)")
    assert "NOT SMOOTH" in repr(report)


def test_a_wrong_lode_gradient_fails_where_the_model_is_smooth():
    stress = STRESSES["general"]
    report = check_derivatives(LodeTermDropped(1e4, 5e3, 30.0, 5.0), stress)
    assert report.verdict == "FAIL"
    assert [check.name for check in report.failures] == ["df_dsigma_prime"]
    assert "not smooth" not in report["df_dsigma_prime"].message
    # The same slip cannot be seen, and is not blamed, on the axis.
    assert check_derivatives(LodeTermDropped(1e4, 5e3, 30.0, 5.0), ISOTROPIC).verdict == \
        "NOT SMOOTH"


def test_a_kink_where_the_derivative_still_matches_passes_with_a_note():
    # Von Mises on the isotropic axis: q has a cone's vertex, the defined gradient 0 is the
    # central difference.
    report = check_derivatives(models.VonMises(1000.0, 500.0, 100.0, 50.0), ISOTROPIC)
    assert report.verdict == "PASS"
    assert "kink" in report["df_dsigma_prime"].message


@pytest.mark.parametrize("model, stress, state", [
    # Strongly curved: MCC's logarithm at small p′.
    (models.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0), [2.0, 1.5, 1.0, 0.5, 0.0, 0.1], [3.0]),
    # Close to, but not within a step of, the compression meridian of a Lode model.
    (models.MohrCoulomb(1e4, 5e3, 40.0), [300.0, 100.0 + 1e-2, 100.0, 0.0, 0.0, 0.0], None),
    (models.MohrCoulomb(1e4, 5e3, 40.0), [150.0, 100.0, 100.0, 0.0, 1e-2, 0.0], None),
])
def test_smooth_points_are_not_taken_for_kinks(model, stress, state):
    report = check_derivatives(model, stress, state)
    assert report.verdict == "PASS", str(report)
    assert all(check.smooth for check in report)


# ---------------------------------------------------------------- hardening terms per entry

class TwoStrengths(abstract.Elastoplastic):
    """f = q − k1 − 2·k2, dk1 = H1·dλ, dk2 = H2·dλ: H_s = [H1, 2·H2], B_s = [−H1, −H2]."""

    state_names = ("k1", "k2")

    def __init__(self, H_s=(30.0, 100.0), B_s=(-30.0, -50.0), f=None):
        super().__init__()
        self.state = np.array([40.0, 30.0])
        self.H_s, self.B_s = np.array(H_s), np.array(B_s)
        self.f = f or (lambda q, k: q - k[0] - 2.0 * k[1])

    def compute_D_e(self, sigma_prime, Delta_epsilon):
        return self.compute_isotropic_linear_elastic_matrix(1000.0, 500.0)

    def get_state_variables(self):
        return self.state

    def set_state_variables(self, state):
        self.state = np.array(state)

    def compute_f(self, sigma_prime, state):
        return self.f(soilstep.stress.q(sigma_prime), state)

    def compute_derivatives(self, sigma_prime, state):
        d = utilities.Derivatives()
        d.df_dsigma_prime = d.dg_dsigma_prime = soilstep.stress.dq_dsigma(sigma_prime)
        d.H_s, d.B_s = self.H_s, self.B_s
        return d


@pytest.mark.parametrize("H_s, B_s, verdict, hint", [
    ((30.0, 100.0), (-30.0, -50.0), "PASS", ""),
    ((100.0, 30.0), (-30.0, -50.0), "FAIL", "The sums agree"),   # entries swapped
    ((30.0, -100.0), (-30.0, -50.0), "FAIL", "differ in sign"),
    ((30.0, 0.0), (-30.0, -50.0), "FAIL", "H_s[1] is zero"),
])
def test_hardening_terms_are_checked_per_entry(H_s, B_s, verdict, hint):
    report = check_derivatives(TwoStrengths(H_s, B_s), STRESSES["general"])
    assert report.verdict == verdict, str(report)
    assert hint in report["H"].message
    assert "Per entry: H_s = [" in report["H"].message
    if verdict == "FAIL":
        assert report["H"].where == "k2"


def test_a_kink_in_the_state_is_not_smooth():
    # f = q − max(k1, k2) at k1 = k2: ∂f/∂k jumps between the two.
    model = TwoStrengths((30.0, 0.0), (-30.0, -30.0), f=lambda q, k: q - max(k[0], k[1]))
    report = check_derivatives(model, STRESSES["general"], [40.0, 40.0])
    assert report["H"].status == "NOT SMOOTH", str(report)
    assert "not a fault of the model" in report["H"].message
