"""Elastoplastic models written in Python: settings, the override contract, and the plastic and
elastic increments the engine computes from the model's own methods."""

import numpy as np
import pytest

from conftest import CamClayModel, VonMisesModel, log_records, set_settings
from soilstep import abstract, utilities

CAST_FAILURE = ("Unable to cast Python instance to C++ type (#define "
                "PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)")


def voigt(T):
    return np.array([T[0, 0], T[1, 1], T[2, 2], T[0, 1], T[0, 2], T[1, 2]])


def tensor(v):
    return np.array([[v[0], v[3], v[4]], [v[3], v[1], v[5]], [v[4], v[5], v[2]]])


# --- settings ---------------------------------------------------------------------------------

def test_settings_defaults_and_copy_semantics():
    model = VonMisesModel()
    s = model.settings
    assert (s.FTOL, s.LTOL, s.STOL, s.EPS, s.DT_MIN) == (1e-8, 1e-6, 1e-4, 1e-16, 1e-6)
    assert (s.MAXITS_YSI, s.MAXITS_YSC, s.NSUB) == (10, 30, 10)
    model.settings.FTOL = 1e-12  # a copy: the model keeps its value
    assert model.settings.FTOL == 1e-8
    s.FTOL = 1e-12
    model.settings = s
    assert model.settings.FTOL == 1e-12
    s.FTOL = 1.0  # the model copied the record in
    assert model.settings.FTOL == 1e-12


def test_settings_scheme_text(testing):
    model = VonMisesModel()
    assert testing.get_scheme(model) == ("Explicit", "ModifiedEuler")
    testing.set_scheme(model, "Explicit", "RKDP")
    assert testing.copied_scheme(model) == ("Explicit", "RKDP")  # native copies keep it
    kept = model.settings
    model.settings = kept  # a record read out of the model carries RKDP along
    assert testing.get_scheme(model) == ("Explicit", "RKDP")
    model.settings = utilities.Settings()  # one made in Python resets it
    assert testing.get_scheme(model) == ("Explicit", "ModifiedEuler")


def test_settings_signatures_and_type_errors():
    prop = abstract.Elastoplastic.settings
    assert prop.fget.__doc__.strip().endswith(
        "(arg0: soilstep.abstract.Elastoplastic) -> soilstep.utilities.Settings")
    assert "arg1: soilstep.utilities.Settings) -> None" in prop.fset.__doc__
    with pytest.raises(TypeError):
        VonMisesModel().settings = {"FTOL": 1e-3}


def test_settings_change_takes_effect_next_increment(capfd):
    """The engine parts see a reassigned record without rebinding anything."""
    model = VonMisesModel(k=10.0)
    model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
    model.initialise_log("info")
    try:
        set_settings(model, FTOL=1e-3)
        model.set_Delta_epsilon_tilde([0.01, -0.005, -0.005, 0, 0, 0])
        model.solve()
        out = capfd.readouterr().out
    finally:
        model.initialise_log("none")
    assert "integrated to within a tolerance FTOL = 0.001 via" in out


# --- the override contract --------------------------------------------------------------------

def make_partial(*ops):
    """A model class that defines only the operations named."""

    def __init__(self):
        abstract.Elastoplastic.__init__(self)
        self.K, self.G, self.H, self.k = 1000.0, 600.0, None, 10.0

    namespace = {op: getattr(VonMisesModel, op) for op in ops}
    namespace["__init__"] = __init__
    return type("Partial", (abstract.Elastoplastic,), namespace)()


@pytest.mark.parametrize(
    "ops, missing",
    [
        ((), "get_state_variables"),
        (("get_state_variables",), "compute_f"),
        (("get_state_variables", "compute_f"), "compute_D_e"),
        (("get_state_variables", "compute_f", "compute_D_e"), "set_state_variables"),
        # A plastic increment needs the derivatives.
        (("get_state_variables", "set_state_variables", "compute_f", "compute_D_e"),
         "compute_derivatives"),
    ],
)
def test_first_missing_operation_is_named(ops, missing):
    model = abstract.Elastoplastic() if not ops else make_partial(*ops)
    model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
    strain = 0.01 if missing == "compute_derivatives" else 1e-6
    model.set_Delta_epsilon_tilde([strain, -strain / 2, -strain / 2, 0, 0, 0])
    with pytest.raises(RuntimeError) as info:
        model.solve()
    assert str(info.value) == f'Tried to call pure virtual function "Elastoplastic::{missing}"'
    assert np.array_equal(model.sigma_prime_tilde, [100, 100, 100, 0, 0, 0])


@pytest.mark.parametrize("op", ["get_state_variables", "set_state_variables"])
def test_pure_state_operations_of_the_bound_class(op):
    args = ([1.0],) if op.startswith("set") else ()
    with pytest.raises(RuntimeError, match=f'"Elastoplastic::{op}"'):
        getattr(abstract.Elastoplastic(), op)(*args)


def plastic_model(**overrides):
    """A von Mises model with hardening, on the yield surface, with one method replaced."""
    model = VonMisesModel(k=10.0, H=100.0)
    for name, method in overrides.items():
        setattr(model, name, method.__get__(model))
    model.set_sigma_prime_tilde([110, 100, 100, 0, 0, 0])  # q = 10 = k
    model.set_Delta_epsilon_tilde([0.001, -0.0005, -0.0005, 0, 0, 0])
    return model


@pytest.mark.parametrize(
    "name, result, error, message",
    [
        ("compute_derivatives", None, RuntimeError, ""),
        ("compute_derivatives", 3.0, RuntimeError, CAST_FAILURE),
        ("compute_f", "yield", RuntimeError, CAST_FAILURE),
        ("compute_D_e", np.eye(3), RuntimeError, CAST_FAILURE),
        ("get_state_variables", [[1.0, 2.0]], RuntimeError, CAST_FAILURE),
    ],
)
def test_wrong_results(name, result, error, message):
    model = plastic_model(**{name: lambda self, *args: result})
    with pytest.raises(error) as info:
        model.solve()
    assert str(info.value) == message
    assert np.array_equal(model.sigma_prime_tilde, [110, 100, 100, 0, 0, 0])
    assert model.k == 10.0


def test_python_exception_passes_through_unchanged():
    class Custom(Exception):
        pass

    def compute_f(self, sigma_prime, state):
        raise Custom("from the model")

    with pytest.raises(Custom, match="from the model"):
        plastic_model(compute_f=compute_f).solve()


def test_non_callable_attribute():
    model = plastic_model()
    model.compute_f = 5
    with pytest.raises(TypeError, match="Object of type 'int' is not an instance of 'function'"):
        model.solve()


def test_kept_derivatives_object_can_be_returned_each_time():
    class Keeping(VonMisesModel):
        def compute_derivatives(self, sigma_prime, state):
            fresh = super().compute_derivatives(sigma_prime, state)
            if not hasattr(self, "kept"):
                self.kept = utilities.Derivatives()
            self.kept.df_dsigma_prime = fresh.df_dsigma_prime
            self.kept.dg_dsigma_prime = fresh.dg_dsigma_prime
            self.kept.H_s, self.kept.B_s = fresh.H_s, fresh.B_s
            return self.kept

    results = []
    for cls in (VonMisesModel, Keeping):
        model = cls(k=10.0, H=100.0)
        model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
        for _ in range(3):
            model.set_Delta_epsilon_tilde([0.004, -0.002, -0.002, 0, 0, 0])
            model.solve()
        assert len(model.kept.B_s) == 1 if cls is Keeping else True
        results.append(model.sigma_prime_tilde)
    assert np.array_equal(results[0], results[1])


def test_derivatives_subclass_is_accepted():
    class MyDerivatives(utilities.Derivatives):
        pass

    base = VonMisesModel.compute_derivatives

    def compute_derivatives(self, sigma_prime, state):
        d, mine = base(self, sigma_prime, state), MyDerivatives()
        mine.df_dsigma_prime, mine.dg_dsigma_prime = d.df_dsigma_prime, d.dg_dsigma_prime
        mine.H_s, mine.B_s = d.H_s, d.B_s
        return mine

    model = plastic_model(compute_derivatives=compute_derivatives)
    model.solve()
    assert model.k > 10.0


@pytest.mark.parametrize("B_s", [[], [1.0, 2.0]])
def test_B_s_of_the_wrong_length(B_s):
    base = VonMisesModel.compute_derivatives

    def compute_derivatives(self, sigma_prime, state):
        d = base(self, sigma_prime, state)
        d.B_s = B_s
        return d

    model = plastic_model(compute_derivatives=compute_derivatives)
    with pytest.raises(ValueError, match=f"B_s has {len(B_s)} entries but the model has 1 "
                                         "state variables"):
        model.solve()
    assert np.array_equal(model.sigma_prime_tilde, [110, 100, 100, 0, 0, 0]) and model.k == 10.0


def test_elastic_state_increment_of_the_wrong_length():
    def increment(self, sigma_prime, state, Delta_epsilon_tilde):
        return [0.0, 0.0]

    model = plastic_model(compute_elastic_state_variable_increment=increment)
    with pytest.raises(ValueError, match="increment has 2 entries but the model has 1 state"):
        model.solve()
    assert model.k == 10.0


def test_elastic_state_increment_is_seen_by_the_intersection_only(capfd):
    """The intersection's trials use the override; the elastic part of the increment leaves the
    state variables as they were, so set_state_variables receives them unchanged."""
    seen, handed = [], []

    def increment(self, sigma_prime, state, Delta_epsilon_tilde):
        seen.append(Delta_epsilon_tilde.shape)
        return [1000.0 * abs(Delta_epsilon_tilde[0])]

    def set_state_variables(self, state):
        handed.append(np.array(state))
        VonMisesModel.set_state_variables(self, state)

    model = plastic_model(compute_elastic_state_variable_increment=increment,
                          set_state_variables=set_state_variables)
    model.set_sigma_prime_tilde([105, 100, 100, 0, 0, 0])  # inside: q = 5 < k = 10
    model.solve()
    assert seen and all(shape == (6,) for shape in seen)
    assert len(handed) == 1 and np.array_equal(handed[0], [10.0]) and model.k == 10.0
    assert model.q == pytest.approx(5 + 1.8)


def test_elastic_part_of_a_crossing_keeps_the_state(capfd):
    """Crossing from inside: alpha comes from trials whose state moves with the override, but
    the elastic part hands the plastic part the state variables unchanged."""

    def increment(self, sigma_prime, state, Delta_epsilon_tilde):
        return [100.0 * Delta_epsilon_tilde[0]]

    model = plastic_model(compute_elastic_state_variable_increment=increment)
    model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
    d = 0.01
    model.set_Delta_epsilon_tilde([d, -d / 2, -d / 2, 0, 0, 0])
    model.initialise_log("debug")
    try:
        capfd.readouterr()
        model.solve()
    finally:
        model.initialise_log("none")
    records = [m for _, f, m in log_records(capfd.readouterr().out) if f == "Elastoplastic::solve"]
    # Elastic trials: q = 1800 a d meets k = 10 + 100 a d at a d = 10 / 1700.
    alpha = 10.0 / 1700.0 / d
    logged_alpha = float(next(m for m in records if m.startswith("Plastic increment; alpha")
                              ).split(" = ")[1])
    assert logged_alpha == pytest.approx(alpha, rel=1e-5)
    assert "State variables after elastic increment, state_e = [10]" in records
    assert "Initial elastoplastic state variables, state_ep = [10]" in records
    assert records[-1] == f"Final state variables, state = [{model.k:g}]"


def test_default_elastic_state_increment(testing, capfd):
    model = CamClayModel()
    model.initialise_log("verbose")
    try:
        dsig, dstate = testing.compute_elastic_increment(
            model, np.diag([100.0, 100, 100]), [200.0], [0.001, 0, 0, 0, 0, 0])
    finally:
        model.initialise_log("none")
    assert np.array_equal(dstate, [0.0])
    # Note: the test hooks carry their own copy of the logging layer, so nothing is expected
    # from them here; the record is checked through solve below.
    model = VonMisesModel(k=1000.0, H=1.0)
    model.initialise_log("verbose")
    try:
        model.set_Delta_epsilon_tilde([0.001, 0, 0, 0, 0, 0])
        model.solve()
    finally:
        model.initialise_log("none")
    records = log_records(capfd.readouterr().out)
    assert ("VERB", "Elastoplastic::compute_elastic_state_variable_increment",
            "In compute_elastic_state_variable_increment().") in records


# --- plastic and elastic increments -----------------------------------------------------------

class Counting(VonMisesModel):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.calls = []

    def compute_D_e(self, sigma_prime, Delta_epsilon):
        self.calls.append(("compute_D_e", Delta_epsilon.copy()))
        return super().compute_D_e(sigma_prime, Delta_epsilon)

    def compute_derivatives(self, sigma_prime, state):
        self.calls.append(("compute_derivatives", None))
        return super().compute_derivatives(sigma_prime, state)


SIGMA = tensor([130.0, 95.0, 90.0, 12.0, -5.0, 3.0])


def test_plastic_increment_costs_one_D_e_and_one_derivatives(testing):
    model = Counting(k=30.0)
    testing.compute_plastic_increment(model, SIGMA, [], [1e-3, 2e-4, -5e-4, 1e-4, 0, 3e-4])
    assert [name for name, _ in model.calls] == ["compute_D_e", "compute_derivatives"]
    assert np.array_equal(model.calls[0][1], np.zeros((3, 3)))


def test_elastic_increment_passes_the_strain_tensor(testing):
    model = Counting(k=30.0)
    strain = np.array([1e-3, 2e-4, -5e-4, 1e-4, 0, 3e-4])
    dsig, dstate = testing.compute_elastic_increment(model, SIGMA, [], strain)
    assert model.calls[0][0] == "compute_D_e" and np.allclose(model.calls[0][1], tensor(strain))
    D = model.compute_isotropic_linear_elastic_matrix(model.K, model.G)
    assert np.allclose(dsig, tensor(D @ strain)) and dstate.shape == (0,)


@pytest.mark.parametrize(
    "strain",
    [
        [1e-3, 2e-4, -5e-4, 1e-4, 0, 3e-4],
        [-1e-3, 5e-4, 5e-4, 0, 0, 0],  # unloading: negative multiplier, used as it comes
        [1e-3, 1e-3, 1e-3, 0, 0, 0],  # volumetric: no plastic flow for von Mises
    ],
)
def test_plastic_increment_matches_hand_formula(testing, strain):
    model = VonMisesModel(k=30.0, H=250.0)
    strain = np.array(strain)
    dsig, dstate = testing.compute_plastic_increment(model, SIGMA, [30.0], strain)
    D = model.compute_isotropic_linear_elastic_matrix(model.K, model.G)
    q = model.compute_q(SIGMA)
    s = SIGMA - np.trace(SIGMA) / 3 * np.eye(3)
    a = voigt(1.5 / q * s * (2 - np.eye(3)))  # doubled shear entries
    dlam = a @ D @ strain / (a @ D @ a + 250.0)
    assert np.allclose(dsig, D @ strain - dlam * D @ a, rtol=1e-12, atol=1e-12)
    assert dstate == pytest.approx([250.0 * dlam], rel=1e-12, abs=1e-15)
    if strain[0] < 0:
        assert dlam < 0


def test_associated_perfect_plasticity_stays_on_the_surface(testing):
    model = VonMisesModel(k=30.0)
    strain = np.array([1e-3, 2e-4, -5e-4, 1e-4, 0, 3e-4])
    dsig, dstate = testing.compute_plastic_increment(model, SIGMA, [], strain)
    a = voigt(model.compute_derivatives(SIGMA, []).df_dsigma_prime)
    assert abs(a @ dsig) < 1e-10 * np.linalg.norm(dsig)
    assert dstate.shape == (0,)


def test_zero_strain_gives_zero_increments(testing):
    dsig, dstate = testing.compute_plastic_increment(
        VonMisesModel(k=30.0, H=10.0), SIGMA, [30.0], np.zeros(6))
    assert np.array_equal(dsig, np.zeros(6)) and np.array_equal(dstate, [0.0])
