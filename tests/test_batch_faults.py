"""Batches under faults: a job that kills its worker, exits or runs too long costs its own slot
only; a closed Dask client, too many workers and model classes the workers cannot import."""

import ast
import os
import signal
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from soilstep import batch, jobs, models


def isotropic_job(name, K=1e4):
    return jobs.Job(models.LinearElastic, dict(K=K, G=5e3), test="isotropic",
                    test_args=dict(p=150.0, n_increments=2, p0=100.0), name=name)


class Aborting(models.LinearElastic):
    """A model whose construction kills its process, as a crash in native code would."""

    def __init__(self, **params):
        try:
            import resource
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # no core file
        except (ImportError, ValueError, OSError):
            pass
        os.abort()


def pid_after(seconds):
    time.sleep(seconds)
    return os.getpid()


def misbehave(what):
    """A job that does ``what``: raise KeyboardInterrupt or SystemExit, run far past any time
    limit of these tests (in short sleeps, so that a stop raised in its thread lands between
    them), or return ``what``."""
    if what == "interrupt":
        raise KeyboardInterrupt
    if what == "exit":
        raise SystemExit(3)
    if what == "forever":
        for _ in range(1200):
            time.sleep(0.05)
    if what == "ctrl-c":
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5.0)
    return what


@pytest.fixture(scope="module")
def threads_cluster():
    """A small Dask cluster of threads in this process."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                  dashboard_address=":0") as cluster:
        yield cluster


@pytest.fixture
def client(threads_cluster):
    distributed = pytest.importorskip("distributed")
    with distributed.Client(threads_cluster, set_as_default=False) as client:
        yield client


@pytest.fixture(params=["this process", "local processes", "threads", "Dask"])
def runner(request):
    """A runner of each kind, two workers where the kind has workers."""
    if request.param == "Dask":
        made = batch.Runner(request.getfixturevalue("client"), time_limit=0.5)
    elif request.param == "threads":
        pool = ThreadPoolExecutor(2)
        request.addfinalizer(pool.shutdown)
        made = batch.Runner(pool, time_limit=0.5)
    else:
        made = batch.Runner(workers=1 if request.param == "this process" else 2, time_limit=0.5)
    with made:
        yield made


def test_a_worker_that_dies_costs_its_own_job_only():
    work = [isotropic_job("slow", K=1e4), jobs.Job(Aborting, name="crash")] + [
        isotropic_job(f"after {k}", K=2e4 * (k + 1)) for k in range(3)]
    with batch.Runner(workers=2) as runner:
        results = runner.run(work, progress=False)
        assert isinstance(results[1], batch.WorkerDied)
        assert str(results[1]) == ("job 1 (crash): the worker process died while running it "
                                   "(killed by SIGABRT)")
        # Every other job, the one running beside it included, has its result: eps_v = dp / K.
        for result, K in zip(results[:1] + results[2:], [1e4, 2e4, 4e4, 6e4]):
            np.testing.assert_allclose(result.eps_v, [0.0, 25.0 / K, 50.0 / K], rtol=1e-12)
        # The runner goes on with new workers for the next batch.
        again = runner.run([isotropic_job("next"), isotropic_job("next")], progress=False)
        assert [r.name for r in again] == ["next", "next"]


def test_a_dask_worker_that_dies_costs_its_own_job_only():
    distributed = pytest.importorskip("distributed")
    import dask

    work = [isotropic_job("before"), jobs.Job(Aborting, name="crash"), isotropic_job("after")]
    # Dask would retry a job that killed its worker on others first; once is enough here. One
    # job at a time on the worker, so that no other job is lost with it.
    with dask.config.set({"distributed.scheduler.allowed-failures": 0,
                          "distributed.scheduler.worker-saturation": 1.0}), \
            distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                     dashboard_address=":0") as cluster, \
            distributed.Client(cluster, set_as_default=False) as client:
        results = batch.run(work, executor=client, progress=False)
    assert isinstance(results[1], batch.WorkerDied)
    assert str(results[1]).startswith("job 1 (crash): the worker process died while running "
                                      "it (Dask: ")
    assert [r.name for r in (results[0], results[2])] == ["before", "after"]


def test_exits_and_interrupts_raised_by_jobs_stay_in_their_slots(runner):
    results = runner.map(misbehave, ["interrupt", "exit", "fine"], progress=False)
    assert [type(r) for r in results] == [batch.JobExit, batch.JobExit, str]
    assert str(results[0]) == "job 0 raised KeyboardInterrupt(), which ended that job only"
    assert str(results[1]) == "job 1 raised SystemExit(3), which ended that job only"
    assert results[2] == "fine"


def test_a_job_over_the_time_limit_is_stopped_and_the_runner_goes_on(runner):
    results = runner.map(misbehave, ["fine", "forever"], progress=False)
    assert results[0] == "fine"
    assert isinstance(results[1], batch.JobTimeout) and isinstance(results[1], TimeoutError)
    assert str(results[1]) == "job 1 ran over its time limit of 0.5 s and was stopped"
    # The worker (or thread) is free again: a batch that needs both of them completes.
    assert runner.map(misbehave, ["a", "b", "c"], progress=False) == ["a", "b", "c"]


def test_ctrl_c_during_a_job_in_this_process_interrupts_the_batch(terminal_ctrl_c):
    # The first job's own KeyboardInterrupt is its result; the user's Ctrl-C ends the batch.
    with pytest.raises(batch.BatchInterrupted) as caught:
        batch.Runner(workers=1).map(misbehave, ["interrupt", "ctrl-c", "never"],
                                    progress=False)
    first, *rest = caught.value.results
    assert isinstance(first, batch.JobExit) and rest == [None, None]


def test_where_ctrl_c_is_ignored_a_jobs_own_interrupt_stays_in_its_slot():
    # A process started in the background, or under nohup, has SIGINT ignored: no Ctrl-C can
    # reach it, so a KeyboardInterrupt is the job's own.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        results = batch.Runner(workers=1).map(misbehave, ["interrupt", "fine"], progress=False)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert isinstance(results[0], batch.JobExit) and results[1] == "fine"


def test_a_closed_dask_client_is_a_one_line_error(threads_cluster):
    distributed = pytest.importorskip("distributed")
    closed = distributed.Client(threads_cluster, set_as_default=False)
    closed.close()
    message = "the Dask client is closed; give an open Client or the scheduler's address"
    with pytest.raises(ValueError, match=message):
        batch.Runner(closed)
    with distributed.Client(threads_cluster, set_as_default=False) as later:
        runner = batch.Runner(later)
    with pytest.raises(ValueError, match=message):
        runner.map(abs, [-1], progress=False)


def worker_processes():
    psutil = pytest.importorskip("psutil")
    return [p for p in psutil.Process().children()
            if "soilstep._workers" in " ".join(p.cmdline())]


def test_workers_are_capped_at_the_jobs_and_warned_about_above_the_cores():
    cores = batch.available_cores()
    with batch.Runner(workers=cores + 1) as runner:
        # Fewer jobs than cores: as many processes as jobs, and no warning.
        assert len(set(runner.map(pid_after, [0.2], progress=False))) == 1
        assert len(worker_processes()) == 1
        with pytest.warns(batch.BatchWarning, match=rf"{cores + 1} worker processes for "
                                                    rf"{cores} available cores"):
            runner.map(pid_after, [0.5] * (cores + 3), progress=False)
        assert len(worker_processes()) == cores + 1
        runner.map(pid_after, [0.0] * (cores + 1), progress=False)  # warned once per runner
    assert worker_processes() == []


# A user's session: a model class defined where no worker can import it from, and a batch
# on two worker processes.
SESSION = textwrap.dedent("""
    from soilstep import batch, jobs, models

    class Softer(models.LinearElastic):
        def __init__(self, K, G):
            super().__init__(K=K / 2, G=G)

    work = [jobs.Job(Softer, dict(K=K, G=5e3), test="isotropic",
                     test_args=dict(p=150.0, n_increments=1, p0=100.0)) for K in (1e4, 4e4)]
    print([float(r.eps_v[-1]) for r in batch.run(work, workers=2, progress=False)])
""")


@pytest.mark.parametrize("how", ["python -c", "standard input"])
def test_a_model_class_the_workers_cannot_import_travels_by_value(how, tmp_path):
    command = [sys.executable, "-c", SESSION] if how == "python -c" else [sys.executable, "-"]
    done = subprocess.run(command, input=SESSION if how == "standard input" else None,
                          capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    # Softer halves K: eps_v = 50 / (K / 2).
    np.testing.assert_allclose(ast.literal_eval(done.stdout), [1e-2, 2.5e-3], rtol=1e-12)
