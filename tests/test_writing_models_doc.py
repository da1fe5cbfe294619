"""The walkthrough in docs/writing-models.md runs as written."""

import re
from pathlib import Path

import numpy as np
import pytest

from soilstep import element_tests, models

DOC = Path(__file__).resolve().parents[1] / "docs" / "writing-models.md"


def run_walkthrough():
    blocks = re.findall(r"```python\n(.*?)```", DOC.read_text(encoding="utf-8"), re.S)
    assert len(blocks) >= 4
    namespace = {"__name__": "walkthrough"}
    for block in blocks:
        exec(compile(block, str(DOC), "exec"), namespace)
    return namespace


def test_walkthrough_code_runs_in_order(capsys):
    run_walkthrough()
    # The outputs the page shows are the ones the code prints, but for the size of
    # finite-difference round-off, which may differ between builds.
    def blur(text):
        return re.sub(r"relative error \d\.\d\de[-+]\d\d at \w+", "relative error ...", text)

    printed = blur(capsys.readouterr().out)
    shown = blur("\n".join(re.findall(r"```text\n(.*?)```", DOC.read_text(encoding="utf-8"),
                                        re.S)))
    for line in shown.splitlines():
        assert line in printed, line


@pytest.mark.parametrize("drained", [True, False], ids=["drained", "undrained"])
def test_ready_cam_clay_with_constant_G_is_the_walkthroughs_subclass(drained, capsys):
    subclass = run_walkthrough()["ConstantShearModulusCamClay"]
    parameters = dict(M=1.2, lambda_=0.2, kappa=0.04, G=3000.0, p_c=200.0)
    # Cell stresses met far inside the default 1e-8: the comparison is of the models, not of
    # where two Newton iterations stopped within the tolerance.
    results = [element_tests.triaxial(model, drained=drained, axial_strain=0.1,
                                      n_increments=40, p0=150.0, rtol=1e-13)
               for model in (subclass(**parameters), models.ModifiedCamClay(**parameters))]
    for name in ("stress", "strain", "state"):
        user, ready = (np.asarray(getattr(result, name)) for result in results)
        np.testing.assert_allclose(ready, user, rtol=1e-10, atol=1e-12 * np.max(np.abs(user)))
