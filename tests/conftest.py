"""Small models written the way a user writes them, shared by the engine tests."""

import importlib
import re
import signal

import numpy as np
import pytest

from soilstep import abstract, utilities
from soilstep.stress import to_tensor


class LinearElasticModel(abstract.Elastic):
    state_names = ()

    def __init__(self, K=1000.0, G=600.0):
        super().__init__()
        self.K, self.G = K, G

    def get_state_variables(self):
        return np.empty(0)

    def set_state_variables(self, state):
        pass

    def compute_D_e(self, sigma_prime, Delta_epsilon):
        return self.compute_isotropic_linear_elastic_matrix(self.K, self.G)


class VonMisesModel(abstract.Elastoplastic):
    """f = q - k; linear isotropic hardening dk = H * dlambda (perfectly plastic, no state, when
    H is None)."""

    def __init__(self, K=1000.0, G=600.0, k=10.0, H=None):
        super().__init__()
        self.K, self.G, self.H = K, G, H
        self.k = k

    @property
    def state_names(self):
        return () if self.H is None else ("k",)

    def get_state_variables(self):
        return np.empty(0) if self.H is None else np.array([self.k])

    def set_state_variables(self, state):
        if self.H is not None:
            self.k = float(state[0])

    def compute_D_e(self, sigma_prime, Delta_epsilon):
        return self.compute_isotropic_linear_elastic_matrix(self.K, self.G)

    def compute_f(self, sigma_prime, state):
        k = self.k if self.H is None else state[0]
        return self.compute_q(sigma_prime) - k

    def compute_derivatives(self, sigma_prime, state):
        p = self.compute_p_prime(sigma_prime)
        q = self.compute_q(sigma_prime)
        a = self.compute_dq_dsigma_prime(sigma_prime, self.compute_s(sigma_prime, p), q)
        d = utilities.Derivatives()
        d.df_dsigma_prime = a
        d.dg_dsigma_prime = a
        if self.H is not None:
            d.H_s = [self.H]
            d.B_s = [-self.H]
        return d


class CamClayModel(abstract.Elastoplastic):
    """Modified Cam Clay with Butterfield's law (lambda_, kappa: slopes of ln v against ln p');
    state: the preconsolidation pressure p_c."""

    state_names = ("p_c",)

    def __init__(self, M=1.2, lambda_=0.2, kappa=0.04, nu=0.3, p_c=200.0, e0=None):
        super().__init__()
        self.M, self.lambda_, self.kappa, self.nu = M, lambda_, kappa, nu
        self.p_c = p_c
        self.e0 = e0

    def get_state_variables(self):
        return np.array([self.p_c])

    def set_state_variables(self, state):
        self.p_c = float(state[0])

    def compute_D_e(self, sigma_prime, Delta_epsilon):
        p = self.compute_p_prime(sigma_prime)
        K = self.compute_K_Butterfield(
            p, self.compute_Delta_epsilon_vol(Delta_epsilon), self.kappa, 1e-14)
        G = self.compute_G_given_K_nu(K, self.nu)
        return self.compute_isotropic_linear_elastic_matrix(K, G)

    def compute_f(self, sigma_prime, state):
        p = self.compute_p_prime(sigma_prime)
        q = self.compute_q(sigma_prime)
        return q**2 - self.M**2 * p * (state[0] - p)

    def compute_derivatives(self, sigma_prime, state):
        p_c = state[0]
        p = self.compute_p_prime(sigma_prime)
        q = self.compute_q(sigma_prime)
        dq = self.compute_dq_dsigma_prime(sigma_prime, self.compute_s(sigma_prime, p), q)
        df_dp = self.M**2 * (2.0 * p - p_c)
        a = 2.0 * q * dq + df_dp / 3.0 * np.eye(3)
        d = utilities.Derivatives()
        d.df_dsigma_prime = a
        d.dg_dsigma_prime = a
        B = -p_c * df_dp / (self.lambda_ - self.kappa)  # dp_c = p_c de_v^p / (lambda - kappa)
        d.B_s = [B]
        d.H_s = [-self.M**2 * p * B]
        return d


class BackstressModel(abstract.Elastoplastic):
    """Linear elasticity and a backstress alpha (six components, from zero) as the state; the
    subclass gives the surface around xi = s - alpha and its Armstrong-Frederick hardening."""

    state_variable_scales = 1.0  # kPa: backstress errors below 1 kPa count in absolute terms

    def __init__(self, K, G):
        super().__init__()
        self.K, self.G = K, G
        self.alpha = np.zeros(6)

    def get_state_variables(self):
        return self.alpha.copy()

    def set_state_variables(self, state):
        self.alpha = np.array(state, dtype=float)

    def compute_D_e(self, sigma_prime, Delta_epsilon):
        return self.compute_isotropic_linear_elastic_matrix(self.K, self.G)

    def _xi(self, sigma_prime, state):
        s = sigma_prime - np.trace(sigma_prime) / 3 * np.eye(3)
        return s - to_tensor(state)


@pytest.fixture
def testing():
    """The native test hooks, built with SOILSTEP_TESTING=ON."""
    try:
        return importlib.import_module("soilstep._testing")
    except ImportError:
        pytest.skip("soilstep._testing not built (install with SOILSTEP_TESTING=ON)")


LINE = re.compile(
    r"^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) (FATAL|ERROR|WARN |INFO |DEBUG|VERB ) "
    r"\[(\d+)\] \[([A-Za-z]+::[A-Za-z_]+)@(\d+)\] (.*)$")


def log_records(text):
    """(label, function, message) of every log line in captured output."""
    records = []
    for line in text.splitlines():
        match = LINE.match(line)
        if match:
            records.append((match.group(8).strip(), match.group(10), match.group(12)))
    return records


def set_settings(model, **fields):
    settings = model.settings
    for name, value in fields.items():
        setattr(settings, name, value)
    model.settings = settings


@pytest.fixture
def terminal_ctrl_c():
    """Ctrl-C as an interactive terminal delivers it: a test run started in the background
    inherits SIGINT ignored, and its own SIGINT would then never arrive."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)
