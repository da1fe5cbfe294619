"""Batches of jobs on this process, local worker processes, any Executor and a real Dask
LocalCluster of worker processes: same results everywhere, failures in their slots,
Ctrl-C keeps the finished results and leaves no worker process behind."""

import os
import pickle
import signal
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from soilstep import batch, element_tests, jobs, models
from soilstep._calls import Failure

distributed = pytest.importorskip("distributed")
psutil = pytest.importorskip("psutil")

CLAY = dict(M=1.2, lambda_=0.077 / 1.788, kappa=0.0066 / 1.788, nu=0.3, p_c=200.0, e0=0.788)


@pytest.fixture(scope="module")
def client():
    """One real cluster for the module: two worker processes, one thread each."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster:
        with distributed.Client(cluster, set_as_default=False) as client:
            yield client


def beyond_strength():
    """A stress-controlled step past the von Mises strength: ElementTestError in increment 2."""
    step = element_tests.Step(5, stress={"11": 300.0, "22": 100.0, "33": 100.0},
                              strain={"12": 0.0, "13": 0.0, "23": 0.0})
    return jobs.Job(models.VonMises, dict(K=1e4, G=5e3, q_y=60.0), test=[step],
                    stress=[100, 100, 100, 0, 0, 0], name="too strong")


def mixed_jobs():
    """Drained and undrained clay (each a slightly different M), a failing test, a model that
    rejects its parameters."""
    tests = [jobs.Job(models.ModifiedCamClay, {**CLAY, "M": M}, test="triaxial",
                      test_args=dict(drained=drained, axial_strain=0.04, n_increments=4,
                                     p0=200.0))
             for M in (1.0, 1.3) for drained in (True, False)]
    return tests + [beyond_strength(),
                    jobs.Job(models.ModifiedCamClay, {**CLAY, "M": -1.0}, test="oedometer",
                             test_args=dict(axial_stress=300.0))]


def check_mixed(results, reference):
    assert len(results) == len(reference) == 6
    for got, want in zip(results[:4], reference[:4]):
        assert isinstance(got, element_tests.ElementTestResult)
        np.testing.assert_array_equal(got.stress, want.stress)
        np.testing.assert_array_equal(got.state, want.state)
    failed = results[4]
    assert isinstance(failed, element_tests.ElementTestError)
    assert "beyond what the model can carry" in str(failed)
    assert (failed.step, failed.increment, failed.n_increments) == (1, 2, 5)
    assert len(failed.result) == 2 and failed.result.name == "too strong"
    assert isinstance(results[5], ValueError) and "M must be positive" in str(results[5])


@pytest.fixture(scope="module")
def reference():
    """The jobs run here, one after the other, without the batch machinery."""
    out = []
    for job in mixed_jobs():
        try:
            out.append(job.run())
        except Exception as error:
            out.append(error)
    return out


def test_in_this_process(reference):
    check_mixed(batch.run(mixed_jobs(), workers=1, progress=False), reference)


def test_local_processes(reference):
    check_mixed(batch.run(mixed_jobs(), workers=2, progress=False), reference)


def test_any_executor(reference):
    with ThreadPoolExecutor(2) as pool:
        check_mixed(batch.run(mixed_jobs(), executor=pool, progress=False), reference)


def test_dask_cluster_gives_the_same_results_as_local_processes(client, reference):
    with batch.Runner(client) as runner:
        assert runner.workers == 2
        dask_results = runner.run(mixed_jobs(), progress=False)
    check_mixed(dask_results, reference)
    local = batch.run(mixed_jobs(), workers=2, progress=False)
    for a, b in zip(dask_results[:4], local[:4]):
        np.testing.assert_array_equal(a.stress, b.stress)
        np.testing.assert_array_equal(a.strain, b.strain)


def test_dask_by_address(client, reference):
    results = batch.run(mixed_jobs()[:2], executor=client.scheduler.address, progress=False)
    for got, want in zip(results, reference[:2]):
        np.testing.assert_array_equal(got.stress, want.stress)


def test_progress_is_reported_once_per_job():
    seen = []
    batch.run(mixed_jobs()[4:], workers=1, progress=lambda done, total: seen.append((done, total)))
    assert seen == [(1, 2), (2, 2)]


# ---------------------------------------------------------------------------------------------
# Bad input, found before any job runs


def test_an_unreachable_scheduler_is_named():
    start = time.perf_counter()
    with pytest.raises(ConnectionError, match=r"cannot reach the Dask scheduler at 'tcp://127\.0\.0\.1:9'"):
        batch.Runner("tcp://127.0.0.1:9", timeout=1.0)
    assert time.perf_counter() - start < 30


def test_a_job_that_cannot_travel_is_named_before_anything_runs():
    ran = []
    good = jobs.Job(models.LinearElastic, dict(K=1.0, G=1.0), test="isotropic",
                    test_args=dict(p=2.0, n_increments=1, p0=1.0))
    bad = jobs.Job(models.LinearElastic, dict(K=1.0, G=threading.Lock()), name="mine")
    with batch.Runner(workers=2) as runner:
        with pytest.raises(TypeError, match=r"job 1 \(mine\) cannot be sent to a worker: "
                                            r".*pickle.*lock"):
            runner.run([good, bad], progress=lambda *a: ran.append(a))
    assert ran == []


@pytest.mark.parametrize("kwargs, error", [
    (dict(workers=0), ValueError), (dict(workers=1.5), ValueError),
    (dict(executor=42), TypeError),
])
def test_bad_runner_arguments(kwargs, error):
    with pytest.raises(error):
        batch.Runner(**kwargs)


# ---------------------------------------------------------------------------------------------
# Ctrl-C


def nap_and_pid(seconds):
    time.sleep(seconds)
    return os.getpid()


def interrupt_after_first(done, total):
    if done == 1:
        raise KeyboardInterrupt


def gone(pid):
    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


def test_interrupt_in_local_processes_keeps_results_and_stops_workers():
    with batch.Runner(workers=2) as runner:
        with pytest.raises(batch.BatchInterrupted) as caught:
            runner.map(nap_and_pid, [0.05] + [2.0] * 5, progress=interrupt_after_first)
        results = caught.value.results
        assert isinstance(results[0], int) and results[-1] is None
        pid = results[0]
        deadline = time.monotonic() + 10
        while not gone(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert gone(pid)
        # The runner starts new workers for the next batch.
        assert runner.map(nap_and_pid, [0.0, 0.0], progress=False)[0] != pid


def test_interrupt_on_dask_cancels_the_remaining_tasks(client):
    with batch.Runner(client) as runner:
        with pytest.raises(batch.BatchInterrupted) as caught:
            runner.map(nap_and_pid, [0.05] + [1.0] * 6, progress=interrupt_after_first)
    assert isinstance(caught.value.results[0], int)
    assert sum(r is None for r in caught.value.results) >= 4

    def tasks(dask_scheduler):
        return len(dask_scheduler.tasks)

    deadline = time.monotonic() + 10
    while client.run_on_scheduler(tasks) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert client.run_on_scheduler(tasks) == 0


SCRIPT = textwrap.dedent("""
    import os, signal, sys, time
    # Ctrl-C as a terminal delivers it, even where this test runs in the background.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path.insert(0, {tests!r})
    from soilstep import batch
    from test_batch import park

    if __name__ == "__main__":
        try:
            batch.Runner(workers=2).map(park, [{folder!r}] * 4, progress=False)
        except batch.BatchInterrupted as interrupted:
            print("kept", sum(r is not None for r in interrupted.results), flush=True)
""")


def park(folder):
    """Note the worker's process id, then stay busy far longer than the test waits."""
    with open(os.path.join(folder, str(os.getpid())), "w"):
        pass
    time.sleep(60)


def test_ctrl_c_leaves_no_worker_process(tmp_path):
    script = tmp_path / "run.py"
    script.write_text(SCRIPT.format(tests=os.path.dirname(__file__), folder=str(tmp_path)))
    process = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while len([p for p in tmp_path.iterdir() if p.name.isdigit()]) < 2:
            assert time.monotonic() < deadline and process.poll() is None
            time.sleep(0.05)
        process.send_signal(signal.SIGINT)
        out, _ = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
    assert out.strip() == "kept 0"
    pids = [int(p.name) for p in tmp_path.iterdir() if p.name.isdigit()]
    deadline = time.monotonic() + 10
    while not all(gone(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert all(gone(pid) for pid in pids)


def test_an_exception_that_pickle_cannot_rebuild_still_reaches_its_slot():
    error = element_tests.ElementTestError("failed", 1, 2, 3, residual=0.5)
    # Plain pickle calls ElementTestError(message), which lacks the other arguments (unless
    # a library in the process, as Dask's does, changes how exceptions pickle).
    rebuilt = pickle.loads(pickle.dumps(Failure(error))).rebuild()
    assert type(rebuilt) is element_tests.ElementTestError
    assert (str(rebuilt), rebuilt.increment, rebuilt.residual) == ("failed", 2, 0.5)
