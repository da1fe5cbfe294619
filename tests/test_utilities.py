"""The records Settings and Derivatives."""

import numpy as np
import pytest

from soilstep import utilities

DEFAULTS = dict(FTOL=1e-8, LTOL=1e-6, STOL=1e-4, EPS=1e-16, DT_MIN=1e-6, MAXITS_YSI=10,
                MAXITS_YSC=30, NSUB=10)


def test_module_surface():
    assert utilities.__doc__ == "Model implementation classes."
    assert {n for n in dir(utilities) if not n.startswith("_")} == {"Settings", "Derivatives"}


def test_settings_defaults():
    s = utilities.Settings()
    assert {name: getattr(s, name) for name in DEFAULTS} == DEFAULTS
    assert not hasattr(s, "solver") and not hasattr(s, "method")


@pytest.mark.parametrize("name", ["FTOL", "LTOL", "STOL", "EPS", "DT_MIN"])
def test_float_fields(name):
    s = utilities.Settings()
    setattr(s, name, 1)
    assert getattr(s, name) == 1.0 and isinstance(getattr(s, name), float)
    setattr(s, name, -0.5)  # not validated
    assert getattr(s, name) == -0.5
    with pytest.raises(TypeError):
        setattr(s, name, "small")
    assert getattr(s, name) == -0.5


@pytest.mark.parametrize("name", ["MAXITS_YSI", "MAXITS_YSC", "NSUB"])
@pytest.mark.parametrize("bad", [5.0, "5", 2**31])
def test_int_fields_refuse_non_ints(name, bad):
    s = utilities.Settings()
    with pytest.raises(TypeError):
        setattr(s, name, bad)
    assert getattr(s, name) == DEFAULTS[name]
    setattr(s, name, 0)
    assert getattr(s, name) == 0


def test_records_have_no_instance_dictionary():
    for record in (utilities.Settings(), utilities.Derivatives()):
        with pytest.raises(AttributeError):
            record.tolerance = 1.0


def test_derivatives_defaults():
    d = utilities.Derivatives()
    assert d.H_s.shape == (0,) and d.B_s.shape == (0,)
    assert np.array_equal(d.df_dsigma_prime, np.zeros((3, 3)))
    assert np.array_equal(d.dg_dsigma_prime, np.zeros((3, 3)))


@pytest.mark.parametrize("name", ["H_s", "B_s"])
def test_derivatives_vectors(name):
    d = utilities.Derivatives()
    setattr(d, name, [1.0, 2.0])
    assert np.array_equal(getattr(d, name), [1.0, 2.0])
    setattr(d, name, [[3.0], [4.0], [5.0]])
    assert np.array_equal(getattr(d, name), [3.0, 4.0, 5.0])
    with pytest.raises(TypeError):
        setattr(d, name, [[1.0, 2.0]])
    assert len(getattr(d, name)) == 3


@pytest.mark.parametrize("name", ["df_dsigma_prime", "dg_dsigma_prime"])
def test_derivatives_matrices_are_copied(name):
    d = utilities.Derivatives()
    getattr(d, name)[0, 0] = 1.0
    assert getattr(d, name)[0, 0] == 0.0
    value = np.arange(9.0).reshape(3, 3)
    setattr(d, name, value)
    value[0, 0] = 100.0
    assert np.array_equal(getattr(d, name), np.arange(9.0).reshape(3, 3))
    with pytest.raises(TypeError):
        setattr(d, name, np.zeros(9))


def test_signatures():
    assert "-> float" in utilities.Settings.FTOL.fget.__doc__
    assert "arg1: int) -> None" in utilities.Settings.NSUB.fset.__doc__
    assert "-> numpy.ndarray[numpy.float64[m, 1]]" in utilities.Derivatives.H_s.fget.__doc__
    assert "arg1: numpy.ndarray[numpy.float64[3, 3]]) -> None" in \
        utilities.Derivatives.df_dsigma_prime.fset.__doc__
