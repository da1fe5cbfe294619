"""The critical state and failure lines the ready models declare in the p'-q plane."""

import math

import numpy as np
import pytest

from soilstep import compiled, models
from soilstep.models import StrengthLine
from soilstep.stress import to_tensor


def triaxial(p, q):
    """The triaxial stress of mean p and signed deviator q (sigma_11 - sigma_33)."""
    return to_tensor([p + 2 * q / 3, p - q / 3, p - q / 3, 0, 0, 0])


def lines_by_side(model):
    lines = model.strength_lines()
    assert all(isinstance(line, StrengthLine) for line in lines)
    return {line.side: line for line in lines}


@pytest.mark.parametrize("model, state", [
    (models.VonMises(K=1e4, G=5e3, q_y=80.0), [80.0]),
    (models.DruckerPrager(K=1e4, G=5e3, M=1.1, k=12.0), []),
    (models.MohrCoulomb(K=1e4, G=5e3, phi=30.0, c=10.0), []),
    (models.MohrCoulomb(K=1e4, G=5e3, phi=40.0, c=0.0, psi=5.0), []),
], ids=["von-mises", "drucker-prager", "mohr-coulomb-c", "mohr-coulomb-40"])
def test_failure_lines_lie_on_the_yield_surface(model, state):
    """Where a triaxial stress meets a failure line, the model's own yield function is zero,
    in compression and in extension."""
    lines = lines_by_side(model)
    assert set(lines) == {"compression", "extension"}
    for line in lines.values():
        for p in (20.0, 150.0):
            q = line.q(p)
            assert (q > 0) == (line.side == "compression")
            assert model.compute_f(triaxial(p, q), np.array(state)) == pytest.approx(
                0.0, abs=1e-9 * abs(q))


def test_mohr_coulomb_meridians_in_terms_of_phi_and_c():
    """sigma'_1 = sigma'_3 (1 + sin phi)/(1 - sin phi) + 2 c cos phi/(1 - sin phi): in
    compression q = 6 sin phi p'/(3 - sin phi) + 6 c cos phi/(3 - sin phi), in extension
    -q = 6 sin phi p'/(3 + sin phi) + 6 c cos phi/(3 + sin phi)."""
    s, c = math.sin(math.radians(30.0)), math.cos(math.radians(30.0))
    lines = lines_by_side(models.MohrCoulomb(K=1e4, G=5e3, phi=30.0, c=10.0))
    assert lines["compression"].slope == pytest.approx(6 * s / (3 - s))
    assert lines["compression"].intercept == pytest.approx(60 * c / (3 - s))
    assert lines["extension"].slope == pytest.approx(-6 * s / (3 + s))
    assert lines["extension"].intercept == pytest.approx(-60 * c / (3 + s))
    assert lines["compression"].label == "compression meridian"


def test_cam_clay_critical_state_line_and_a_hardening_von_mises():
    lines = lines_by_side(models.ModifiedCamClay(M=1.3, lambda_=0.2, kappa=0.04, nu=0.3,
                                                 p_c=100.0))
    assert (lines["compression"].slope, lines["compression"].intercept) == (1.3, 0.0)
    assert lines["extension"].slope == -1.3
    assert lines["compression"].label == "critical state line"
    hardening = lines_by_side(models.VonMises(K=1e4, G=5e3, q_y=80.0, H=100.0))
    assert hardening["compression"].label == "initial yield line"
    assert models.LinearElastic(K=1e4, G=5e3).__class__.__dict__.get("strength_lines") is None


@pytest.mark.parametrize("make", [
    lambda ready: ready.VonMises(K=1e4, G=5e3, q_y=80.0, H=100.0),
    lambda ready: ready.DruckerPrager(K=1e4, G=5e3, M=1.1, k=12.0),
    lambda ready: ready.ModifiedCamClay(M=1.3, lambda_=0.2, kappa=0.04, nu=0.3, p_c=100.0),
], ids=["von-mises", "drucker-prager", "cam-clay"])
def test_compiled_twins_declare_the_lines_of_their_python_models(make):
    assert make(compiled).strength_lines() == make(models).strength_lines()


@pytest.mark.parametrize("arguments, message", [
    (("", 1.0), "label must be a non-empty text"),
    (("line", math.nan), "slope must be a finite number"),
    (("line", 1.0, 0.0, "sideways"), "side must be 'compression' or 'extension'"),
])
def test_a_line_that_cannot_be_drawn_is_refused(arguments, message):
    with pytest.raises(ValueError, match=message):
        StrengthLine(*arguments)
