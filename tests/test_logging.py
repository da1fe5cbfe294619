"""The process-wide console log: severities, line layout, value formatting, input checks."""

import datetime
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from conftest import LINE, log_records
from soilstep import abstract


@pytest.fixture
def model():
    m = abstract.Model()
    yield m
    m.initialise_log("none")


def run_python(code, **kwargs):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True, **kwargs)


def test_check_inputs_info_line(model, capfd):
    model.initialise_log("info")
    assert model.check_inputs("Linear elastic", 2, 0, 2, 0) is True
    out = capfd.readouterr().out
    assert log_records(out) == [
        ("INFO", "Model::check_inputs",
         "Linear elastic model instantiated with 2 parameters and 0 state variables.")]
    match = LINE.match(out.splitlines()[0])
    assert match.group(8) == "INFO "  # label padded to five, then the separating space
    assert int(match.group(9)) == threading.get_native_id()
    stamp = datetime.datetime(*(int(match.group(i)) for i in range(1, 7)),
                              microsecond=int(match.group(7)) * 1000)
    assert abs((datetime.datetime.now() - stamp).total_seconds()) < 60
    assert "\x1b" not in out  # no colours when standard output is not a terminal


@pytest.mark.parametrize(
    "counts, messages",
    [
        ((1, 3, 2, 3), ["1 parameters supplied when 2 expected."]),
        ((1, 2, 2, 3), ["1 parameters supplied when 2 expected.",
                        "2 state variables supplied when 3 expected."]),
        ((2, 0, 2, 1), ["0 state variables supplied when 1 expected."]),
    ],
)
def test_check_inputs_wrong_counts(model, capfd, counts, messages):
    model.initialise_log("info")
    with pytest.raises(ValueError, match=r"^Incorrect number of parameters or state variables "
                                         r"supplied\.$"):
        model.check_inputs("x", *counts)
    assert log_records(capfd.readouterr().out) == [
        ("FATAL", "Model::check_inputs", m) for m in messages]


def test_check_inputs_silent_at_none(model, capfd):
    with pytest.raises(ValueError):
        model.check_inputs("x", 3, 1, 2, 1)
    assert model.check_inputs("x", 2, 1, 2, 1) is True
    assert capfd.readouterr().out == ""


def test_severity_is_process_wide_and_reset_by_construction(model, capfd):
    model.initialise_log("info")
    other = abstract.Model()  # every construction resets the severity to none
    other.check_inputs("x", 1, 1, 1, 1)
    assert capfd.readouterr().out == ""
    other.initialise_log("info")
    model.check_inputs("x", 1, 1, 1, 1)
    assert len(log_records(capfd.readouterr().out)) == 1


@pytest.mark.parametrize(
    "name, info_shown, verbose_shown",
    [("Debug", True, False), ("debug", True, False), ("dbg", True, False),
     ("warn", False, False), ("info", True, False), ("Verbose", True, True), ("vx", True, True),
     ("none", False, False), ("nothing", False, False), ("xyz", False, False), ("", False, False),
     ("fatal", False, False), ("error", False, False)],
)
def test_later_calls_use_first_letter(name, info_shown, verbose_shown, capfd):
    elastic = abstract.Elastic()
    try:
        elastic.initialise_log(name)
        elastic.check_inputs("x", 0, 0, 0, 0)  # info
        elastic.compute_K_Butterfield(100.0, 0.0, 0.01, 1e-10)  # verbose
        labels = [r[0] for r in log_records(capfd.readouterr().out)]
        assert labels == ["INFO"] * info_shown + ["VERB"] * verbose_shown
    finally:
        elastic.initialise_log("none")


def test_first_call_with_unknown_name_warns_and_defaults_to_error():
    """Only the very first call creates the logger; every model constructor makes it with
    "none", so this runs on the logging layer of the test hooks in a fresh process."""
    pytest.importorskip("soilstep._testing")
    result = run_python(
        "from soilstep import _testing as t\n"
        "t.initialise_log('Debug')\n"
        "print('severity', t.log_severity())\n"
        "t.log(4, 'info ', 1.0, [])\n"
        "t.log(2, 'error ', 2.0, [])\n")
    lines = result.stdout.splitlines()
    assert log_records(result.stdout) == [
        ("WARN", "Model::initialise_log",
         'Unrecognised log severity set. Possible options include "verbose", "debug", "info", '
         '"warning", "error", "fatal", or "none". Defaulting to "error".'),
        ("ERROR", "Testing::log", "error 2 []")]
    assert " WARN  [" in lines[0]
    assert "severity 2" in lines


@pytest.mark.parametrize("name, severity", [
    ("verbose", 6), ("debug", 5), ("info", 4), ("warning", 3), ("error", 2), ("fatal", 1),
    ("none", 0)])
def test_first_call_with_exact_name(name, severity):
    pytest.importorskip("soilstep._testing")
    result = run_python(
        "from soilstep import _testing as t\n"
        f"t.initialise_log({name!r})\n"
        "print(t.log_severity())\n")
    assert result.stdout == f"{severity}\n"


@pytest.mark.parametrize(
    "number, vector, text",
    [
        (1e-8, np.zeros(6), "1e-08 [0, 0, 0, 0, 0, 0]"),
        (1234567.0, [0.5], "1.23457e+06 [0.5]"),
        (0.1, [], "0.1 []"),
        (2.0, [1e-5, 123456.0, -0.0001], "2 [1e-05, 123456, -0.0001]"),
        (float("nan"), [float("inf")], "nan [inf]"),
    ],
)
def test_value_formatting(testing, capfd, number, vector, text):
    testing.initialise_log("verbose")
    testing.initialise_log("verbose")
    testing.log(1, "", number, vector)
    assert log_records(capfd.readouterr().out) == [("FATAL", "Testing::log", text)]


@pytest.mark.parametrize("severity, label", [(1, "FATAL"), (2, "ERROR"), (3, "WARN "),
                                             (4, "INFO "), (5, "DEBUG"), (6, "VERB ")])
def test_labels_padded_to_five(testing, capfd, severity, label):
    testing.initialise_log("verbose")
    testing.initialise_log("verbose")
    testing.log(severity, "x", 1.0, [])
    line = capfd.readouterr().out
    assert LINE.match(line.rstrip("\n")).group(8) == label
    assert f" {label} [" in line


def test_colours_on_a_terminal():
    """On a terminal, fatal lines are bright white on red and info lines keep the colours."""
    import pty

    main, child = pty.openpty()
    code = ("from soilstep import abstract\n"
            "m = abstract.Model(); m.initialise_log('info')\n"
            "m.check_inputs('x', 1, 1, 1, 1)\n"
            "try:\n    m.check_inputs('x', 1, 1, 2, 1)\nexcept ValueError:\n    pass\n")
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=child)
    os.close(child)
    chunks = []
    while True:
        try:
            data = os.read(main, 4096)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    proc.wait(timeout=30)
    os.close(main)
    out = b"".join(chunks).decode()
    info, fatal = [line for line in out.splitlines() if "Model::check_inputs" in line]
    assert "\x1b[" not in info.split("INFO")[0]
    assert fatal.startswith("\x1b[97m\x1b[41m") and fatal.endswith("\x1b[0m")
