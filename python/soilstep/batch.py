"""Batches: run many jobs on local cores, any ``concurrent.futures`` executor, or a Dask cluster.

    from soilstep import batch
    results = batch.run(jobs)                                  # local processes, one per core
    results = batch.run(jobs, executor=ThreadPoolExecutor(4))  # any Executor
    results = batch.run(jobs, executor="tcp://10.0.0.5:8786")  # a Dask scheduler's address
    results = batch.run(jobs, executor=client)                 # a dask.distributed.Client

Results come back in the order of the jobs. A job that fails puts its exception (an
``ElementTestError`` for a test that could not be completed, the model's own ``ValueError``
for parameters it rejects, ...) in its slot and the others go on. Ctrl-C cancels the jobs not
yet finished, stops the worker processes this module started, and raises
:class:`BatchInterrupted`, which holds the results of the jobs that did finish.

Scheduling is left to the executor or the Dask scheduler; this module only submits, waits
and collects. Jobs (see :mod:`soilstep.jobs`) are pickled to reach a worker, so a model
class must be defined at the top level of an importable module; this is checked before any
job is sent.
"""

from __future__ import annotations

import concurrent.futures as cf
import multiprocessing
import os
import pickle
import sys
from collections.abc import Callable, Iterable, Sequence
from typing import Any, TypeVar, Union

from .jobs import Job

__all__ = ["Job", "Runner", "run", "BatchInterrupted", "available_cores"]

T = TypeVar("T")
Progress = Union[bool, None, Callable[[int, int], None]]


class BatchInterrupted(KeyboardInterrupt):
    """Ctrl-C during a batch. ``results`` holds the finished jobs' results (or exceptions)
    in job order, and None for every job that had not finished."""

    def __init__(self, results: list[Any]) -> None:
        finished = sum(r is not None for r in results)
        super().__init__(f"batch interrupted: {finished} of {len(results)} jobs finished")
        self.results = results


def available_cores() -> int:
    """The number of cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not on every platform
        return max(1, os.cpu_count() or 1)


# ---------------------------------------------------------------------------------------------
# What travels back from a worker


class _Failure:
    """An exception raised by a job, in a form that survives pickling: some exception classes
    (those whose __init__ takes more than the message) cannot be rebuilt by pickle."""

    def __init__(self, error: BaseException) -> None:
        self.cls = type(error)
        self.args = error.args
        self.attributes = dict(getattr(error, "__dict__", {}))
        try:
            pickle.dumps((self.cls, self.args, self.attributes))
        except Exception:
            self.cls, self.args, self.attributes = RuntimeError, (
                f"{type(error).__name__}: {error}",), {}

    def rebuild(self) -> BaseException:
        error = self.cls.__new__(self.cls)
        error.args = self.args
        error.__dict__.update(self.attributes)
        return error


def _call(function: Callable[[Any], Any], item: Any) -> Any:
    try:
        return function(item)
    except Exception as error:
        return _Failure(error)


def _run_job(job: Job) -> Any:
    return job.run()


def _outcome(value: Any) -> Any:
    return value.rebuild() if isinstance(value, _Failure) else value


# ---------------------------------------------------------------------------------------------
# Progress


class _Progress:
    def __init__(self, progress: Progress, total: int, label: str) -> None:
        self.callback = progress if callable(progress) else None
        self.bar = None
        show = progress if isinstance(progress, bool) else (
            progress is None and hasattr(sys.stderr, "isatty") and sys.stderr.isatty())
        if show and total:
            from tqdm import tqdm

            self.bar = tqdm(total=total, desc=label, unit="job", leave=False, dynamic_ncols=True)
        self.total = total
        self.done = 0

    def step(self) -> None:
        self.done += 1
        if self.bar is not None:
            self.bar.update(1)
        if self.callback is not None:
            self.callback(self.done, self.total)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


# ---------------------------------------------------------------------------------------------
# Where the work runs


def _is_dask_client(obj: Any) -> bool:
    cls = type(obj)
    return cls.__name__ == "Client" and cls.__module__.startswith("distributed")


def _connect(address: str, timeout: float) -> Any:
    try:
        from distributed import Client
    except ImportError:
        raise ImportError("running on a Dask cluster needs dask.distributed; install it with "
                          "pip install 'soilstep[cluster]'") from None
    try:
        return Client(address, timeout=timeout, set_as_default=False)
    except (OSError, TimeoutError, ValueError) as error:
        raise ConnectionError(f"cannot reach the Dask scheduler at {address!r}: "
                              f"{error or type(error).__name__}") from None


def _process_context() -> Any:
    # Not fork: forking a process that runs threads (a Dask client, a progress bar, BLAS)
    # can deadlock. forkserver starts workers quickly where it exists.
    methods = multiprocessing.get_all_start_methods()
    return multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")


def _stop_workers(pool: cf.ProcessPoolExecutor) -> None:
    """End a pool's worker processes now, so that none outlives an interrupted batch."""
    terminate = getattr(pool, "terminate_workers", None)
    if terminate is not None:
        terminate()
        return
    processes = list((getattr(pool, "_processes", None) or {}).values())
    for process in processes:
        if process.is_alive():
            process.terminate()
    pool.shutdown(wait=True, cancel_futures=True)
    for process in processes:
        process.join(5.0)


class Runner:
    """Where batches run; reusable for many batches (a fit sends one per iteration).

    Parameters
    ----------
    executor : None, Executor, dask.distributed.Client or str
        None: local worker processes, started on first use and kept until :meth:`close`;
        an ``concurrent.futures.Executor`` (used as it is, never shut down here); a Dask
        ``Client`` (used as it is); or the address of a Dask scheduler
        (``"tcp://host:8786"``), connected to now and closed by :meth:`close`. An
        unreachable address raises ``ConnectionError`` here, before any job runs.
    workers : int, optional
        Local processes (default: the cores available). 1 runs every job in this process,
        one after the other. Ignored when ``executor`` is given.
    timeout : float
        Seconds to wait for a Dask scheduler to answer.

    Use it as a context manager, or call :meth:`close`.
    """

    def __init__(self, executor: Any = None, *, workers: int | None = None,
                 timeout: float = 10.0) -> None:
        self._pool: cf.ProcessPoolExecutor | None = None
        self._client: Any = None
        self._own_client = False
        self._executor: cf.Executor | None = None
        if workers is not None and (int(workers) != workers or workers < 1):
            raise ValueError(f"workers must be a positive whole number, got {workers!r}")
        self.workers = int(workers) if workers is not None else available_cores()
        if executor is None:
            self.where = "local processes" if self.workers > 1 else "this process"
        elif isinstance(executor, str):
            self._client = _connect(executor, timeout)
            self._own_client = True
            self.where = f"Dask scheduler {executor}"
        elif _is_dask_client(executor):
            self._client = executor
            self.where = "Dask client"
        elif isinstance(executor, cf.Executor):
            self._executor = executor
            self.where = type(executor).__name__
        else:
            raise TypeError("executor must be None, a concurrent.futures.Executor, a "
                            f"dask.distributed.Client or a scheduler address, got "
                            f"{type(executor).__name__}")
        if self._client is not None:
            self.workers = max(1, sum(w.get("nthreads", 1) for w in
                                      self._client.scheduler_info()["workers"].values()))

    # -- lifetime

    def close(self) -> None:
        """Stop the worker processes and close the Dask connection that this runner made."""
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)
            self._pool = None
        if self._own_client and self._client is not None:
            self._client.close()
            self._client = None

    def __enter__(self) -> Runner:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def in_process(self) -> bool:
        """True when jobs run one by one in this process."""
        return self._client is None and self._executor is None and self.workers == 1

    # -- running

    def map(self, function: Callable[[Any], T], items: Sequence[Any], *,
            progress: Progress = None, label: str = "batch") -> list[T | Exception]:
        """``function(item)`` for every item, in order; an item that raises gives its exception.

        ``function`` and the items are pickled to reach the workers (unless they run here);
        one that cannot be raises ``TypeError`` naming it before anything is sent.
        ``progress``: True for a progress bar, False for none, None for a bar when standard
        error is a terminal, or a callable ``progress(done, total)``.
        """
        items = list(items)
        results: list[Any] = [None] * len(items)
        if not items:
            return results
        if not self.in_process and not isinstance(self._executor, cf.ThreadPoolExecutor):
            _check_picklable(function, items)
        bar = _Progress(progress, len(items), label)
        try:
            if self.in_process:
                self._map_here(function, items, results, bar)
            elif self._client is not None:
                self._map_dask(function, items, results, bar)
            else:
                self._map_executor(function, items, results, bar)
        finally:
            bar.close()
        return results

    def run(self, jobs: Iterable[Job], *, progress: Progress = None,
            label: str = "batch") -> list[Any]:
        """Run the jobs; a list of ``ElementTestResult`` (or the job's exception) in job order."""
        jobs = list(jobs)
        for i, job in enumerate(jobs):
            if not isinstance(job, Job):
                raise TypeError(f"job {i} is a {type(job).__name__}, not a soilstep Job")
        return self.map(_run_job, jobs, progress=progress, label=label)

    def _map_here(self, function, items, results, bar):
        try:
            for i, item in enumerate(items):
                results[i] = _outcome(_call(function, item))
                bar.step()
        except KeyboardInterrupt:
            raise BatchInterrupted(results) from None

    def _map_executor(self, function, items, results, bar):
        executor = self._executor
        own = executor is None
        if own:
            if self._pool is None:
                self._pool = cf.ProcessPoolExecutor(self.workers, mp_context=_process_context())
            executor = self._pool
        futures: dict[cf.Future[Any], int] = {}
        try:
            for i, item in enumerate(items):
                futures[executor.submit(_call, function, item)] = i
            for future in cf.as_completed(futures):
                results[futures[future]] = _future_outcome(future)
                bar.step()
        except KeyboardInterrupt:
            for future in futures:
                future.cancel()
            # Jobs that finished before the interrupt was handled are kept too; the ones
            # still running are lost with their workers.
            for future, i in futures.items():
                if results[i] is None and future.done() and not future.cancelled():
                    results[i] = _future_outcome(future)
            if own and self._pool is not None:
                _stop_workers(self._pool)
                self._pool = None
            raise BatchInterrupted(results) from None

    def _map_dask(self, function, items, results, bar):
        from distributed import as_completed

        client = self._client
        futures = client.map(_call, [function] * len(items), items, pure=False)
        index = {future.key: i for i, future in enumerate(futures)}
        try:
            for future in as_completed(futures, loop=client.loop):
                results[index[future.key]] = _dask_outcome(future)
                bar.step()
        except KeyboardInterrupt:
            client.cancel(futures, force=True)
            raise BatchInterrupted(results) from None
        finally:
            del futures


def _future_outcome(future: cf.Future[Any]) -> Any:
    try:
        return _outcome(future.result())
    except Exception as error:  # the worker died, or the result could not travel back
        return error


def _dask_outcome(future: Any) -> Any:
    try:
        return _outcome(future.result())
    except Exception as error:
        return error


def _check_picklable(function: Callable[[Any], Any], items: Sequence[Any]) -> None:
    try:
        pickle.dumps(function)
    except Exception as error:
        raise TypeError(f"{getattr(function, '__name__', function)!r} cannot be sent to a "
                        f"worker: {error}") from None
    for i, item in enumerate(items):
        try:
            pickle.dumps(item)
        except Exception as error:
            label = getattr(item, "label", None)
            what = f"job {i}" + (f" ({label})" if label else "")
            raise TypeError(
                f"{what} cannot be sent to a worker: {error}. A model class or factory must "
                "be defined at the top level of a module the workers can import.") from None


def run(jobs: Iterable[Job], *, executor: Any = None, workers: int | None = None,
        progress: Progress = None) -> list[Any]:
    """Run jobs and return their results in order (see :class:`Runner` for ``executor`` and
    ``workers``); a failed job gives its exception in its slot.

    Ctrl-C raises :class:`BatchInterrupted` holding the results of the finished jobs.
    """
    with Runner(executor, workers=workers) as runner:
        return runner.run(jobs, progress=progress)
