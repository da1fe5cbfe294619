"""Element-test driver: mixed control against closed forms, failures, tables and figures."""

import csv
import math

import numpy as np
import pytest

from conftest import CamClayModel, LinearElasticModel, VonMisesModel
from soilstep import element_tests as et

# The demo's parameter set: Butterfield slopes from e-ln p' slopes 0.077 and 0.0066, e0 = 0.788.
M, LAM, KAP, NU, E0 = 1.2, 0.077 / 1.788, 0.0066 / 1.788, 0.3, 0.788


class Elastic(LinearElasticModel):
    pass


class VonMises(VonMisesModel):
    def __init__(self, q_y=100.0, H=0.0):
        super().__init__(K=1000.0, G=600.0, k=q_y, H=H)


class CamClay(CamClayModel):
    """Modified Cam Clay with Butterfield's law and the demo's parameters; state p_c."""

    def __init__(self, p_c=200.0):
        super().__init__(M=M, lambda_=LAM, kappa=KAP, nu=NU, p_c=p_c, e0=E0)


def tight(model, STOL=1e-6):
    s = model.settings
    s.STOL = STOL
    model.settings = s
    return model


def isotropic(model, p):
    model.set_sigma_prime_tilde(np.array([p, p, p, 0.0, 0.0, 0.0]))
    return model


# ---- closed forms for Modified Cam Clay with Butterfield's law (compression positive) -------

def drained_strains(p, p0, M, lam, kap, nu):
    """Drained compression from the normally consolidated p0 (= p_c0), cell pressure p0:
    (eps_a, eps_v, q) at mean stress p, integrated in closed form along eta = 3 (p - p0) / p.

    eps_v = lam ln(p/p0) + (lam - kap) ln(1 + eta^2/M^2); plastic shear strain
    (lam - kap) * integral of 2 eta/(M^2 - eta^2) [dp/p + 2 eta deta/(M^2 + eta^2)], split into
    partial fractions; elastic shear strain from G = 3 (1 - 2 nu) p / (2 (1 + nu) kap).
    """
    q = 3.0 * (p - p0)
    eta = q / p
    eps_v = lam * np.log(p / p0) + (lam - kap) * np.log1p(eta**2 / M**2)
    path = (-np.log1p(-eta / M) / (3.0 - M) - np.log1p(eta / M) / (3.0 + M)
            - 6.0 / (M**2 - 9.0) * np.log1p(-eta / 3.0))
    hardening = np.log((M + eta) / (M - eta)) / M - 2.0 / M * np.arctan(eta / M)
    eps_q = (lam - kap) * (path + hardening) + 2.0 * (1.0 + nu) * kap / (3.0 * (1.0 - 2.0 * nu)) * np.log(p / p0)
    return eps_q + eps_v / 3.0, eps_v, q


def drained_stresses_at(eps_a, p0, M, lam, kap, nu):
    """Invert drained_strains by bisection on p in (p0, critical state 3 p0/(3 - M))."""
    lo = np.full(np.shape(eps_a), p0)
    hi = np.full(np.shape(eps_a), 3.0 * p0 / (3.0 - M) * (1.0 - 1e-14))
    for _ in range(110):
        mid = 0.5 * (lo + hi)
        above = drained_strains(mid, p0, M, lam, kap, nu)[0] > eps_a
        hi = np.where(above, mid, hi)
        lo = np.where(above, lo, mid)
    p = 0.5 * (lo + hi)
    _, eps_v, q = drained_strains(p, p0, M, lam, kap, nu)
    return p, q, eps_v


def test_drained_closed_form_agrees_with_quadrature():
    """The partial fractions above against Gauss-Legendre quadrature of the rate equations."""
    p0, p = 200.0, 320.0
    x, w = np.polynomial.legendre.leggauss(200)
    pp = p0 + (p - p0) * (x + 1) / 2
    w = w * (p - p0) / 2
    eta = 3 * (pp - p0) / pp
    dev_p = (LAM - KAP) * (1 / pp + 2 * eta / (M**2 + eta**2) * 3 * p0 / pp**2)
    deq = dev_p * 2 * eta / (M**2 - eta**2) + 2 * (1 + NU) * KAP / (3 * (1 - 2 * NU) * pp)
    dev = KAP / pp + dev_p
    eps_a, eps_v, _ = drained_strains(p, p0, M, LAM, KAP, NU)
    assert eps_a == pytest.approx((deq + dev / 3) @ w, rel=1e-12)
    assert eps_v == pytest.approx(dev @ w, rel=1e-12)


def check_drained_against_closed_form(model, result, p0=200.0):
    p, q, eps_v = drained_stresses_at(result.eps_a[1:], p0, model.M, model.lambda_, model.kappa,
                                      model.nu)
    assert result.p_prime[1:] == pytest.approx(p, rel=1e-4)
    assert result.q[1:] == pytest.approx(q, rel=1e-4)
    assert result.eps_v[1:] == pytest.approx(eps_v, rel=1e-4)
    # The cell pressure is held within the driver's tolerance (1e-8 of the stress level).
    level = np.abs(result.stress).max(axis=1)
    assert np.all(np.abs(result.stress[:, 1:3] - p0) <= 1e-8 * level[:, None])
    assert np.all(result.stress[:, 3:] == 0.0)
    assert result.eps_a[-1] == pytest.approx(0.15, rel=1e-12)


def test_drained_triaxial_matches_closed_form():
    """Mixed control: axial strain to 15 % in 300 increments, radial stress held at p0."""
    model = tight(isotropic(CamClay(p_c=200.0), 200.0))
    result = et.triaxial(model, drained=True, axial_strain=0.15, n_increments=300)
    check_drained_against_closed_form(model, result)
    assert len(result) == 301
    # Lateral strains are what the Newton iteration found: equal, and dilative late on.
    assert result.strain[:, 1] == pytest.approx(result.strain[:, 2], rel=1e-6, abs=1e-12)


def test_drained_triaxial_of_the_shipped_model_matches_closed_form():
    models = pytest.importorskip("soilstep.models")
    model = models.ModifiedCamClay(M=M, lambda_=LAM, kappa=KAP, nu=NU, p_c=200.0, e0=E0)
    tight(isotropic(model, 200.0))
    result = et.triaxial(model, drained=True, axial_strain=0.15, n_increments=300)
    check_drained_against_closed_form(model, result)
    assert result.void_ratio[0] == pytest.approx(E0)


@pytest.mark.parametrize("R0", [1.0, 1.5])
def test_undrained_triaxial_matches_closed_form(R0):
    """Constant volume: p_c = p_c0 (p0/p)^(kap/(lam-kap)), q = M sqrt(p (p_c - p)) on the surface;
    the axial strain, by quadrature of dq/(3G) + 2 eta/(M^2 - eta^2) kap dp'/p' (p' falling)."""
    p0 = 150.0
    pc0 = R0 * p0
    model = tight(isotropic(CamClay(p_c=pc0), p0))
    result = et.triaxial(model, drained=False, axial_strain=0.06, n_increments=240)
    assert np.all(result.eps_v == 0.0)
    plastic = result.state[:, 0] > pc0 * (1 + 1e-9)
    assert plastic.sum() > 50
    p, q, pc = result.p_prime[plastic], result.q[plastic], result.state[plastic, 0]
    assert pc == pytest.approx(pc0 * (p0 / p) ** (KAP / (LAM - KAP)), rel=1e-5)
    assert q == pytest.approx(M * np.sqrt(p * (pc - p)), rel=1e-5)
    if R0 == 1.0:
        # Normally consolidated: plastic from the start. The axial strain at each p' by
        # quadrature in u = sqrt(p0 - p') (q grows like sqrt(p0 - p') at first), on the part of
        # the path away from the critical state, where the strain diverges logarithmically.
        x, w = np.polynomial.legendre.leggauss(200)
        G_over_p = 3 * (1 - 2 * NU) / (2 * (1 + NU) * KAP)
        away = (result.q < 0.98 * M * result.p_prime) & (result.eps_a > 0)
        assert away.sum() >= 10
        for p_end, eps_a in zip(result.p_prime[away], result.eps_a[away]):
            U = math.sqrt(p0 - p_end)
            u, ww = U * (x + 1) / 2, w * U / 2
            s = p0 - u**2
            pcs = pc0 * (p0 / s) ** (KAP / (LAM - KAP))
            qs = M * np.sqrt(s * (pcs - s))
            dq_dp = M**2 * (pcs - 2 * s - KAP / (LAM - KAP) * pcs) / (2 * qs)
            eta = qs / s
            # d eps_q / d(-p'): elastic -dq/dp'/(3G) and plastic 2 eta/(M^2-eta^2) kap/p'.
            rate = -dq_dp / (3 * G_over_p * s) + 2 * eta / (M**2 - eta**2) * KAP / s
            assert eps_a == pytest.approx((rate * 2 * u) @ ww, rel=1e-5)
    # End point: p'_f = p0 (R0/2)^Lambda with Lambda = (lam - kap)/lam, approached at large strain.
    p_f = p0 * (R0 / 2) ** ((LAM - KAP) / LAM)
    assert result.p_prime[-1] == pytest.approx(p_f, rel=2e-3)


def test_oedometer_slopes_and_zero_lateral_strain():
    model = tight(isotropic(CamClay(p_c=100.0), 100.0))
    result = et.oedometer(model, axial_stress=[1600.0, 600.0], n_increments=40)
    assert np.all(result.strain[:, 1:] == 0.0)
    load, unload = result.step == 1, result.step == 2
    assert result.stress[[40, 80], 0] == pytest.approx([1600.0, 600.0], rel=1e-8)
    ln_v, ln_p = -result.eps_v, np.log(result.p_prime)
    slope = -np.diff(ln_v) / np.diff(ln_p)
    # Loading settles on the constant stress ratio of one-dimensional compression: slope lambda_.
    assert slope[30:40] == pytest.approx(LAM, rel=1e-4)
    # Unloading is elastic (p_c unchanged): Butterfield's law, slope kappa.
    assert np.ptp(result.state[unload, 0]) == 0.0
    assert slope[40:] == pytest.approx(KAP, rel=1e-9)
    assert result.state[load, 0][-1] > 1000.0


def test_isotropic_compression_slopes_and_targets():
    model = tight(isotropic(CamClay(p_c=100.0), 100.0))
    result = et.isotropic_compression(model, p=[400.0, 200.0], n_increments=10)
    assert result.p_prime[[10, 20]] == pytest.approx([400.0, 200.0], rel=1e-8)
    assert np.all(result.strain[:, 3:] == 0.0)
    # Each normal stress meets its target to rtol (1e-8) of the stress level, so q to twice that.
    assert np.all(np.abs(result.q) <= 2e-8 * np.abs(result.stress).max(axis=1))
    slope = np.diff(result.eps_v) / np.diff(np.log(result.p_prime))
    assert slope[:10] == pytest.approx(LAM, rel=1e-6)
    assert slope[10:] == pytest.approx(KAP, rel=1e-9)


K_E, G_E = 1000.0, 600.0
E_E = 9 * K_E * G_E / (3 * K_E + G_E)
NU_E = (3 * K_E - 2 * G_E) / (2 * (3 * K_E + G_E))


@pytest.mark.parametrize(
    "run, expected_stress, expected_strain",
    [
        # Unconfined compression (cell pressure zero): sigma_a = E eps_a, eps_r = -nu eps_a.
        (lambda m: et.triaxial(m, axial_strain=0.01, n_increments=5),
         [E_E * 0.01, 0, 0, 0, 0, 0], [0.01, -NU_E * 0.01, -NU_E * 0.01, 0, 0, 0]),
        # Undrained extension: no volume change, p' constant, sigma_a - sigma_r = 2 G (eps_a - eps_r).
        (lambda m: et.triaxial(m, drained=False, compression=False, axial_strain=0.01, n_increments=5),
         [-2 * G_E * 0.01, G_E * 0.01, G_E * 0.01, 0, 0, 0],
         [-0.01, 0.005, 0.005, 0, 0, 0]),
        # Oedometer to 10 kPa: eps_a = 10/(K + 4G/3), lateral stress (K - 2G/3) eps_a.
        (lambda m: et.oedometer(m, axial_stress=10.0, n_increments=4),
         [10.0, 10.0 * (K_E - 2 * G_E / 3) / (K_E + 4 * G_E / 3), 10.0 * (K_E - 2 * G_E / 3) / (K_E + 4 * G_E / 3), 0, 0, 0],
         [10.0 / (K_E + 4 * G_E / 3), 0, 0, 0, 0, 0]),
        # Simple shear at constant vertical stress: tau = G gamma, no normal strain.
        (lambda m: et.simple_shear(m, shear_strain=0.02, n_increments=4),
         [0, 0, 0, G_E * 0.02, 0, 0], [0, 0, 0, 0.02, 0, 0]),
        # Isotropic compression to 30 kPa: eps_v = 30/K.
        (lambda m: et.isotropic_compression(m, p=30.0, n_increments=3),
         [30.0, 30.0, 30.0, 0, 0, 0], [0.01, 0.01, 0.01, 0, 0, 0]),
    ],
    ids=["unconfined", "undrained-extension", "oedometer", "simple-shear", "isotropic"],
)
def test_ready_tests_on_linear_elasticity(run, expected_stress, expected_strain):
    result = run(Elastic(K_E, G_E))
    assert result.stress[-1] == pytest.approx(expected_stress, rel=1e-8, abs=1e-9)
    assert result.strain[-1] == pytest.approx(expected_strain, rel=1e-8, abs=1e-12)
    assert result.stress[0] == pytest.approx(np.zeros(6)) and np.all(result.strain[0] == 0.0)


@pytest.mark.parametrize("tangent", ["auto", "continuum", "fd"])
def test_every_tangent_meets_the_targets(tangent):
    model = tight(isotropic(CamClay(p_c=200.0), 200.0))
    result = et.triaxial(model, axial_strain=0.03, n_increments=30, tangent=tangent)
    level = np.abs(result.stress).max(axis=1)
    assert np.all(np.abs(result.stress[:, 1:3] - 200.0) <= 1e-8 * level[:, None])
    check = drained_stresses_at(result.eps_a[1:], 200.0, M, LAM, KAP, NU)
    assert result.q[1:] == pytest.approx(check[1], rel=1e-4)
    assert np.all(result.solves >= result.iterations)


@pytest.mark.parametrize(
    "make, target, failing_increment",
    [
        # Perfect plasticity at q = 100: sigma_11 = 200 is reached at increment 10 of 20; beyond
        # it the tangent along the flow direction vanishes.
        (lambda: VonMises(q_y=100.0), 300.0, 11),
        # Cam clay from p_c = 200: the critical state is q = 400 (sigma_11 = 600) at increment 16.
        (lambda: tight(CamClay(p_c=200.0)), 700.0, 16),
    ],
    ids=["von-mises", "cam-clay"],
)
def test_stress_target_beyond_strength_fails_cleanly(make, target, failing_increment):
    model = isotropic(make(), 100.0 if isinstance(make(), VonMises) else 200.0)
    p0 = model.p_prime
    steps = [et.Step(20, stress={"11": target, "22": p0, "33": p0},
                     strain={"12": 0.0, "13": 0.0, "23": 0.0})]
    with pytest.raises(et.ElementTestError) as caught:
        et.run(model, steps, name="loading")
    error = caught.value
    assert (error.step, error.increment, error.n_increments) == (1, failing_increment, 20)
    assert error.residual is not None and error.residual > error.tolerance
    message = str(error)
    assert message.startswith(f"loading: step 1 of 1, increment {failing_increment} of 20: ")
    assert "residual" in message and "\n" not in message
    # The model is at the last converged state, the last row of the partial result.
    assert len(error.result) == failing_increment
    assert model.get_sigma_prime_tilde() == pytest.approx(error.result.stress[-1], rel=1e-15)
    assert model.get_state_variables() == pytest.approx(error.result.state[-1], rel=1e-15)
    last_target = p0 + (target - p0) * (failing_increment - 1) / 20
    assert error.result.stress[-1, 0] == pytest.approx(last_target, rel=1e-8)
    assert not any(name in vars(model) for name in et.MODEL_METHODS)


def test_failing_solve_is_reported_and_undone():
    class Brittle(VonMises):
        def compute_derivatives(self, sigma_prime, state):
            raise ValueError("no gradient here")

    model = isotropic(Brittle(q_y=5.0), 100.0)  # 3 G eps_a = 1.8 per increment
    with pytest.raises(et.ElementTestError, match=r"increment 3 of 10: the model's solve failed: "
                                                  r".*no gradient here") as caught:
        et.triaxial(model, drained=False, axial_strain=0.01, n_increments=10)
    assert caught.value.residual is None
    assert model.get_sigma_prime_tilde() == pytest.approx(caught.value.result.stress[-1])


def test_initial_stress_outside_the_yield_surface_is_refused():
    model = isotropic(CamClay(p_c=100.0), 150.0)
    with pytest.raises(et.ElementTestError, match="outside the yield surface"):
        et.triaxial(model, n_increments=2)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"strain": {"11": 0.1}}, "components 22, 33, 12, 13, 23 are not controlled"),
        ({"strain": {"11": 0.1, "22": 0, "33": 0, "12": 0, "13": 0}, "stress": {"eps_11": 5, "23": 0}},
         "component 11 is controlled twice"),
        ({"strain": {"14": 0.1}}, "unknown component '14'"),
        ({"strain": {c: math.nan for c in et.COMPONENTS}}, "is not finite"),
    ],
)
def test_step_checks_its_controls(kwargs, message):
    with pytest.raises(ValueError, match=message):
        et.Step(5, **kwargs)


@pytest.mark.parametrize("n", [0, -1, 2.5])
def test_step_needs_a_positive_count(n):
    with pytest.raises(ValueError, match="positive integer"):
        et.Step(n, strain={c: 0.0 for c in et.COMPONENTS})


def test_cyclic_triaxial_repeats_the_cycle():
    """Perfect plasticity, undrained: the deviator swings between +q_y and -q_y."""
    model = isotropic(VonMises(q_y=50.0), 100.0)
    result = et.cyclic_triaxial(model, amplitude=0.05, n_cycles=2, drained=False, n_increments=10)
    assert len(result) == 1 + 2 * 40
    assert list(np.unique(result.step)) == list(range(7))
    deviator = result.stress[:, 0] - result.stress[:, 1]
    assert deviator[[10, 50]] == pytest.approx([50.0, 50.0], rel=1e-9)
    assert deviator[[30, 70]] == pytest.approx([-50.0, -50.0], rel=1e-9)
    assert result.eps_a[[40, 80]] == pytest.approx([0.0, 0.0], abs=1e-15)


def test_cyclic_simple_shear_holds_the_vertical_stress():
    model = isotropic(Elastic(K_E, G_E), 50.0)
    result = et.cyclic_simple_shear(model, amplitude=0.01, n_cycles=1, n_increments=5)
    assert result.stress[:, 3] == pytest.approx(G_E * result.strain[:, 3], abs=1e-9)
    assert result.stress[:, 0] == pytest.approx(np.full(len(result), 50.0), rel=1e-12)
    assert result.stress[-1] == pytest.approx([50, 50, 50, 0, 0, 0], abs=1e-9)


def test_counts_and_progress():
    seen = []
    model = isotropic(CamClay(p_c=200.0), 200.0)
    result = et.triaxial(model, drained=False, axial_strain=0.01, n_increments=8,
                         progress=lambda done, total: seen.append((done, total)))
    assert seen == [(i, 8) for i in range(1, 9)]
    assert result.model_calls[0] == 0 and np.all(result.model_calls[1:] > 0)
    assert np.all(result.solves[1:] == 1) and np.all(result.iterations[1:] == 1)
    assert not any(name in vars(model) for name in et.MODEL_METHODS)


def test_csv_has_the_columns_and_the_initial_row(tmp_path):
    model = isotropic(CamClay(p_c=200.0), 200.0)
    result = et.triaxial(model, drained=False, axial_strain=0.01, n_increments=4)
    path = tmp_path / "out.csv"
    result.to_csv(path)
    with open(path, newline="") as handle:
        rows = list(csv.DictReader(handle))
    header = list(rows[0])
    required = (["eps_a", "eps_v", "p_prime", "q"]
                + [f"sigma_{c}" for c in et.COMPONENTS] + [f"eps_{c}" for c in et.COMPONENTS]
                + ["p_c"])
    assert set(required) <= set(header)
    assert len(rows) == 5
    first = rows[0]
    assert float(first["p_prime"]) == 200.0 and float(first["q"]) == 0.0
    assert float(first["eps_a"]) == 0.0 and float(first["p_c"]) == 200.0
    assert float(first["e"]) == pytest.approx(E0)
    last = rows[-1]
    assert float(last["eps_11"]) == pytest.approx(0.01, rel=1e-11)
    assert float(last["q"]) == pytest.approx(result.q[-1], rel=1e-11)
    assert float(last["sigma_22"]) == pytest.approx(result.stress[-1, 1], rel=1e-11)


def test_plot_writes_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    model = isotropic(CamClay(p_c=200.0), 200.0)
    result = et.triaxial(model, drained=False, axial_strain=0.02, n_increments=10)
    path = tmp_path / "out.png"
    result.plot(path)
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert data[12:16] == b"IHDR" and len(data) > 10000
