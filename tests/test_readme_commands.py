"""The soilstep command examples of the README and of the documentation's pages run as
written, with the installed command."""

import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGES = [os.path.join(ROOT, "README.md")] + [
    os.path.join(ROOT, "docs", page)
    for page in ("getting-started.md", "element-tests.md", "calibration.md")]


def readme_commands():
    """Every command of a ```bash block of the README and the pages that calls soilstep,
    continuation lines joined as the shell joins them, each once."""
    text = ""
    for page in PAGES:
        with open(page, encoding="utf-8") as handle:
            text += handle.read()
    commands = []
    for block in re.findall(r"```bash\n(.*?)```", text, flags=re.S):
        for command in re.sub(r"\\\n\s*", "", block).splitlines():
            command = command.split("  #")[0].strip()
            if command.startswith("soilstep ") and command not in commands:
                commands.append(command)
    return commands


COMMANDS = readme_commands()


def test_the_readme_and_the_pages_have_the_element_test_examples():
    subcommands = {c.split()[1] for c in COMMANDS}
    assert {"triaxial", "oedometer", "simple-shear", "run", "fit", "sweep"} <= subcommands
    assert any("--consolidate-sigma-v" in c for c in COMMANDS)
    assert any("--constant-p" in c for c in COMMANDS)
    assert not any("..." in c for c in COMMANDS)


@pytest.mark.parametrize("command", COMMANDS, ids=[c[:60] for c in COMMANDS])
def test_readme_command_runs_as_written(command, tmp_path):
    if "--plot" in command:
        pytest.importorskip("matplotlib")
    # From a copy of the repository's examples, as from the repository's root.
    shutil.copytree(os.path.join(ROOT, "examples"), tmp_path / "examples")
    env = dict(os.environ)
    # The soilstep script installed beside this Python, as in an activated environment.
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    process = subprocess.run(["bash", "-c", command], cwd=tmp_path, env=env,
                             capture_output=True, text=True, timeout=120)
    assert process.returncode == 0, process.stderr
    assert process.stderr == ""
    for option in ("--csv", "--plot"):
        if option in command:
            written = command.split(option)[1].split()[0]
            assert (tmp_path / written).stat().st_size > 0
