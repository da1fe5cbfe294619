"""Batches: run many jobs on local cores, any ``concurrent.futures`` executor, or a Dask cluster.

::

    from soilstep import batch
    results = batch.run(jobs)                                  # local processes, one per core
    results = batch.run(jobs, executor=ThreadPoolExecutor(4))  # any Executor
    results = batch.run(jobs, executor="tcp://10.0.0.5:8786")  # a Dask scheduler's address
    results = batch.run(jobs, executor=client)                 # a dask.distributed.Client
    results = batch.run(jobs, time_limit=60.0)                 # stop a job after a minute

Results come back in the order of the jobs. A job that fails puts its exception (an
``ElementTestError`` for a test that could not be completed, the model's own ``ValueError``
for parameters it rejects, ...) in its slot and the others go on. So does a job that raises
``KeyboardInterrupt`` or ``SystemExit`` (:class:`JobExit`), one that kills its local worker
process (:class:`WorkerDied`; the worker is replaced) and one that runs over its time limit
(:class:`JobTimeout`). Ctrl-C cancels the jobs not yet finished, stops the worker processes
this module started, and raises :class:`BatchInterrupted`, which holds the results of the
jobs that did finish.

Scheduling is left to the executor or the Dask scheduler; this module only submits, waits
and collects. Jobs (see :mod:`soilstep.jobs`) are pickled with cloudpickle to reach a
worker: a class the workers can import by module and name travels by reference, and one
they cannot (defined in a notebook, in ``python -c`` or standard input, or loaded from a
file path) travels by value. A job that cannot be pickled at all is named before any job is
sent.
"""

from __future__ import annotations

import concurrent.futures as cf
import math
import os
import signal
import sys
import threading
import warnings
from collections.abc import Callable, Iterable, Sequence
from typing import Any, TypeVar, Union

from ._calls import Failure, TimedOut, execute, guarded, load, pack
from ._workers import LocalWorkers
from .jobs import Job

__all__ = ["Job", "Runner", "run", "BatchInterrupted", "JobExit", "JobTimeout", "WorkerDied",
           "BatchWarning", "available_cores"]

T = TypeVar("T")
Progress = Union[bool, None, Callable[[int, int], None]]


class BatchInterrupted(KeyboardInterrupt):
    """Ctrl-C during a batch. ``results`` holds the finished jobs' results (or exceptions)
    in job order, and None for every job that had not finished."""

    def __init__(self, results: list[Any]) -> None:
        finished = sum(r is not None for r in results)
        super().__init__(f"batch interrupted: {finished} of {len(results)} jobs finished")
        self.results = results


class JobExit(RuntimeError):
    """In a job's slot: the job raised ``KeyboardInterrupt`` or ``SystemExit``, which ended
    that job only."""


class JobTimeout(TimeoutError):
    """In a job's slot: the job ran over the batch's time limit and was stopped."""


class WorkerDied(RuntimeError):
    """In a job's slot: the worker process running the job died (a crash in native code,
    ``os.abort()``, ``os._exit()``, the system ending it for lack of memory)."""


class BatchWarning(UserWarning):
    """A batch set up to run slower than it could: more worker processes than cores."""


def available_cores() -> int:
    """The number of cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not on every platform
        return max(1, os.cpu_count() or 1)


def _job_name(i: int, item: Any) -> str:
    label = getattr(item, "label", None)
    return f"job {i}" + (f" ({label})" if isinstance(label, str) and label else "")


def _settle(outcome: Any, i: int, item: Any, time_limit: float | None) -> Any:
    """What a job's slot holds for the outcome its call gave."""
    if isinstance(outcome, TimedOut):
        return JobTimeout(f"{_job_name(i, item)} ran over its time limit of {time_limit:g} s "
                          "and was stopped")
    if isinstance(outcome, Failure):
        error = outcome.rebuild()
        if not isinstance(error, Exception):
            return JobExit(f"{_job_name(i, item)} raised {error!r}, which ended that job only")
        return error
    return outcome


class _CtrlC:
    """While jobs run in this process: tells the user's Ctrl-C from a KeyboardInterrupt that
    a job raises itself."""

    def __init__(self) -> None:
        self.previous: Any = None
        self.seen = False

    def __enter__(self) -> _CtrlC:
        if threading.current_thread() is not threading.main_thread():
            return self  # signals reach the main thread only: any interrupt here is a job's
        handler = signal.getsignal(signal.SIGINT)
        if handler is signal.default_int_handler:
            self.previous = signal.signal(signal.SIGINT, self._handle)
        elif callable(handler):
            self.seen = True  # a handler of the user's own: take every interrupt for Ctrl-C
        # Otherwise Ctrl-C is ignored (a process started in the background, or under nohup) or
        # ends the process outright: a KeyboardInterrupt can only be a job's own.
        return self

    def _handle(self, signum: int, frame: Any) -> None:
        self.seen = True
        signal.default_int_handler(signum, frame)

    def pressed(self) -> bool:
        return self.seen

    def __exit__(self, *exc: object) -> None:
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)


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


_CLOSED_CLIENT = "the Dask client is closed; give an open Client or the scheduler's address"


def _dask_threads(client: Any) -> int:
    """The threads of the client's workers; ValueError for a closed client."""
    if getattr(client, "status", None) in ("closing", "closed"):
        raise ValueError(_CLOSED_CLIENT)
    try:
        workers = client.scheduler_info()["workers"]
    except (KeyError, RuntimeError):  # what a closed client gives, depending on how it closed
        raise ValueError(_CLOSED_CLIENT) from None
    return max(1, sum(w.get("nthreads", 1) for w in workers.values()))


def _time_limit(value: Any) -> float | None:
    if value is None:
        return None
    if (isinstance(value, bool) or not isinstance(value, (int, float))
            or not math.isfinite(value) or value <= 0):
        raise ValueError(f"time_limit must be a positive number of seconds, got {value!r}")
    return float(value)


class Runner:
    """Where batches run; reusable for many batches (a fit sends one per iteration).

    Parameters
    ----------
    executor : None, Executor, dask.distributed.Client or str
        None: local worker processes, started when jobs need them (never more than the
        jobs of a batch) and kept until :meth:`close`; an ``concurrent.futures.Executor``
        (used as it is, never shut down here); a Dask ``Client`` (used as it is); or the
        address of a Dask scheduler (``"tcp://host:8786"``), connected to now and closed by
        :meth:`close`. An unreachable address or a closed client raises here, before any job
        runs.
    workers : int, optional
        Local processes (default: the cores available; more than the cores gives a
        :class:`BatchWarning` when a batch would start them). 1 runs every job in this
        process, one after the other. Ignored when ``executor`` is given.
    timeout : float
        Seconds to wait for a Dask scheduler to answer.
    time_limit : float, optional
        Seconds each job may run; a job over it is stopped and gets a :class:`JobTimeout` in
        its slot. On local worker processes its worker is ended and replaced. In this
        process, on a Dask cluster or an executor, the job is stopped by an exception raised
        in its thread at its next Python bytecode, so a job inside native code stops when
        that returns.

    Use it as a context manager, or call :meth:`close`.
    """

    def __init__(self, executor: Any = None, *, workers: int | None = None,
                 timeout: float = 10.0, time_limit: float | None = None) -> None:
        self._pool: LocalWorkers | None = None
        self._client: Any = None
        self._own_client = False
        self._executor: cf.Executor | None = None
        self._warned = False
        if workers is not None and (int(workers) != workers or workers < 1):
            raise ValueError(f"workers must be a positive whole number, got {workers!r}")
        self.workers = int(workers) if workers is not None else available_cores()
        self.time_limit = _time_limit(time_limit)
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
            self.workers = _dask_threads(self._client)

    # -- lifetime

    def close(self) -> None:
        """Stop the worker processes and close the Dask connection that this runner made."""
        if self._pool is not None:
            self._pool.close()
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

        ``function`` and the items are pickled to reach the workers (unless they run here or
        in threads); one that cannot be raises ``TypeError`` naming it before anything is
        sent. ``progress``: True for a progress bar, False for none, None for a bar when
        standard error is a terminal, or a callable ``progress(done, total)``.
        """
        items = list(items)
        results: list[Any] = [None] * len(items)
        if not items:
            return results
        in_threads = self.in_process or isinstance(self._executor, cf.ThreadPoolExecutor)
        payloads = None if in_threads else pack(function, items, _job_name)
        if self._client is not None:
            _dask_threads(self._client)  # closed since the runner was made?
        local = self._client is None and self._executor is None and not self.in_process
        if local:
            self._warn_above_cores(min(self.workers, len(items)))
        bar = _Progress(progress, len(items), label)
        try:
            if self.in_process:
                self._map_here(function, items, results, bar)
            elif local:
                self._map_local(items, payloads, results, bar)
            elif self._client is not None:
                self._map_dask(items, payloads, results, bar)
            else:
                self._map_executor(function, items, payloads, results, bar)
        except KeyboardInterrupt:
            raise BatchInterrupted(results) from None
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

    def _warn_above_cores(self, processes: int) -> None:
        cores = available_cores()
        if processes > cores and not self._warned:
            self._warned = True
            warnings.warn(f"{processes} worker processes for {cores} available cores share "
                          f"them and run no faster; give workers={cores} or fewer",
                          BatchWarning, stacklevel=3)

    def _map_here(self, function, items, results, bar):
        with _CtrlC() as ctrl_c:
            for i, item in enumerate(items):
                outcome = guarded(function, item, self.time_limit, ctrl_c.pressed)
                results[i] = _settle(outcome, i, item, self.time_limit)
                bar.step()

    def _map_local(self, items, payloads, results, bar):
        if self._pool is None:
            self._pool = LocalWorkers(self.workers)

        def deliver(i: int, what: str, data: Any) -> None:
            if what == "done":
                results[i] = _unpacked(data, i, items[i], self.time_limit)
            elif what == "died":
                results[i] = WorkerDied(f"{_job_name(i, items[i])}: the worker process died "
                                        f"while running it ({data})")
            else:
                results[i] = _settle(TimedOut(), i, items[i], self.time_limit)
            bar.step()

        # Ctrl-C ends every worker; the next batch starts new ones.
        self._pool.run(payloads, self.time_limit, deliver)

    def _map_executor(self, function, items, payloads, results, bar):
        executor = self._executor
        futures: dict[cf.Future[Any], int] = {}
        try:
            for i, item in enumerate(items):
                if payloads is None:  # threads of this process: nothing to pickle
                    future = executor.submit(guarded, function, item, self.time_limit)
                else:
                    future = executor.submit(execute, payloads[i], self.time_limit)
                futures[future] = i
            for future in cf.as_completed(futures):
                i = futures[future]
                results[i] = self._from_future(future, payloads is not None, i, items[i])
                bar.step()
        except KeyboardInterrupt:
            for future in futures:
                future.cancel()
            # Jobs that finished before the interrupt was handled are kept too.
            for future, i in futures.items():
                if results[i] is None and future.done() and not future.cancelled():
                    results[i] = self._from_future(future, payloads is not None, i, items[i],
                                                   interrupted=True)
            raise

    def _map_dask(self, items, payloads, results, bar):
        from distributed import as_completed

        client = self._client
        futures = client.map(execute, payloads, [self.time_limit] * len(items), pure=False)
        index = {future.key: i for i, future in enumerate(futures)}
        try:
            for future in as_completed(futures, loop=client.loop):
                i = index[future.key]
                results[i] = self._from_future(future, True, i, items[i])
                bar.step()
        except KeyboardInterrupt:
            client.cancel(futures, force=True)
            raise
        finally:
            del futures

    def _from_future(self, future: Any, packed: bool, i: int, item: Any,
                     interrupted: bool = False) -> Any:
        try:
            outcome = future.result()
        except Exception as error:  # the executor's own failure (a broken pool, a lost worker)
            if type(error).__name__ == "KilledWorker":  # Dask gave up: its workers died
                return WorkerDied(f"{_job_name(i, item)}: the worker process died while running "
                                  f"it (Dask: {error})")
            return error
        if packed:
            try:
                outcome = load(outcome)
            except Exception as error:
                return error
        if interrupted and isinstance(outcome, Failure) and issubclass(outcome.cls,
                                                                      KeyboardInterrupt):
            return None  # the user's Ctrl-C reached the executor's worker too: not finished
        return _settle(outcome, i, item, self.time_limit)


def _run_job(job: Job) -> Any:
    return job.run()


def _unpacked(data: bytes, i: int, item: Any, time_limit: float | None) -> Any:
    try:
        outcome = load(data)
    except Exception as error:  # the result of a job cannot be rebuilt here
        return error
    return _settle(outcome, i, item, time_limit)


def run(jobs: Iterable[Job], *, executor: Any = None, workers: int | None = None,
        progress: Progress = None, time_limit: float | None = None) -> list[Any]:
    """Run jobs and return their results in order (see :class:`Runner` for ``executor``,
    ``workers`` and ``time_limit``); a failed job gives its exception in its slot.

    Ctrl-C raises :class:`BatchInterrupted` holding the results of the finished jobs.
    """
    with Runner(executor, workers=workers, time_limit=time_limit) as runner:
        return runner.run(jobs, progress=progress)
