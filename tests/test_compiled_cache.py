"""numba's cache of compiled models: compiled models work where no folder can hold a cache; a
damaged cache file gives an error that names the folder to delete, or is written anew."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import soilstep

MODEL = textwrap.dedent('''\
    """Elastic-perfectly plastic in sigma_11 alone: f = sigma_11 - k. Calls no helper, so that
    it compiles fast."""
    import numpy as np


    def D_e(sigma_prime, Delta_epsilon, state, params):
        D = np.zeros((6, 6))
        for i in range(6):
            D[i, i] = params[0]
        return D


    def f(sigma_prime, state, params):
        return sigma_prime[0, 0] - state[0]


    def derivatives(sigma_prime, state, params):
        a = np.zeros((3, 3))
        a[0, 0] = 1.0
        return a, a, (0.0,), (0.0,)
    ''')

# From zero stress, 5 % of sigma_11 strain with E = 1000 reaches the surface sigma_11 = k = 10.
RUN = textwrap.dedent('''\
    from soilstep import compiled
    import cache_model as m
    model = compiled.model(m.D_e, m.f, m.derivatives, [1000.0], [10.0])
    model.set_Delta_epsilon_tilde([0.05, 0, 0, 0, 0, 0])
    model.solve()
    print(model.get_sigma_prime_tilde()[0], model.operations.cached)
    ''')


def run(folder, **environment):
    """Builds the model of ``folder/cache_model.py`` in a new process and solves it."""
    kept = {k: v for k, v in os.environ.items()
            if k not in ("SOILSTEP_CACHE_DIR", "NUMBA_CACHE_DIR", "PYTHONPATH")}
    return subprocess.run([sys.executable, "-c", RUN], cwd=folder, capture_output=True,
                          text=True, timeout=600,
                          env=dict(kept, PYTHONPATH=str(folder), **environment))


def solved(result, cached):
    assert result.returncode == 0, result.stderr
    stress, was_cached = result.stdout.split()
    assert float(stress) == pytest.approx(10.0, abs=1e-6) and was_cached == str(cached)


def test_compiled_models_work_where_no_folder_can_hold_a_cache(tmp_path):
    """The package and the model's module where every __pycache__ is a file, a home and a
    cache home that cannot be created: numba finds no folder to cache in."""
    site = tmp_path / "site"
    shutil.copytree(Path(soilstep.__file__).parent, site / "soilstep",
                    ignore=shutil.ignore_patterns("__pycache__"))
    (site / "cache_model.py").write_text(MODEL)
    for folder in [site, *(path for path in site.rglob("*") if path.is_dir())]:
        (folder / "__pycache__").write_text("")
    solved(run(site, HOME=os.devnull, XDG_CACHE_HOME=os.path.join(os.devnull, "cache"),
               PYTHONDONTWRITEBYTECODE="1"), cached=False)


@pytest.fixture(scope="module")
def cached_once(tmp_path_factory):
    """A model module and the caches its first run wrote, with a copy of them to restore."""
    root = tmp_path_factory.mktemp("cached")
    (root / "modules").mkdir()
    (root / "modules" / "cache_model.py").write_text(MODEL)
    solved(run(root / "modules", SOILSTEP_CACHE_DIR=str(root / "cache")), cached=True)
    shutil.copytree(root / "modules" / "__pycache__", root / "pristine" / "modules")
    shutil.copytree(root / "cache", root / "pristine" / "cache")
    return root


def restore(root):
    for name, folder in (("modules", root / "modules" / "__pycache__"), ("cache", root / "cache")):
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(root / "pristine" / name, folder)


@pytest.mark.parametrize("damaged, named, follow", [
    ("modules/__pycache__/cache_model.f.*.nbc", "modules/__pycache__", True),  # the function's
    ("cache/compiled/__pycache__/*.f-*.nbi", "cache/compiled", False),  # the engine's wrapper
], ids=["function", "wrapper"])
def test_a_damaged_cache_file_names_the_folder_to_delete(cached_once, damaged, named, follow):
    root = cached_once
    restore(root)
    files = list(root.glob(damaged))
    assert files
    for path in files:
        os.truncate(path, 20)  # as a run stopped while writing it leaves it
    result = run(root / "modules", SOILSTEP_CACHE_DIR=str(root / "cache"))
    assert result.returncode == 1
    message = result.stderr.strip().splitlines()[-1]
    assert message.startswith("soilstep.compiled._cache.CacheError: numba's cache of compiled "
                              "code cannot be read while compiling "), message
    assert "Delete the folder" in message and str(root / named) in message
    if follow:  # do as the message says (a fresh soilstep cache needs no such proof)
        shutil.rmtree(root / named)
        solved(run(root / "modules", SOILSTEP_CACHE_DIR=str(root / "cache")), cached=True)


def test_a_damaged_generated_module_is_written_anew(cached_once):
    root = cached_once
    restore(root)
    [module] = (root / "cache" / "compiled").glob("soilstep_compiled_*.py")
    text = module.read_text()
    module.write_text(text[: len(text) // 2])
    solved(run(root / "modules", SOILSTEP_CACHE_DIR=str(root / "cache")), cached=True)
    assert module.read_text() == text
