"""The local worker processes of a batch.

Each worker is a fresh interpreter joined to this process by a socket of its own. It is not
a fork of this process (one that runs threads, a Dask client or a progress bar, cannot be
forked safely) and it does not import this process's ``__main__``, which a notebook,
``python -c`` or standard input does not have as a file. A job goes to an idle worker only,
so each worker runs one job at a time and this process knows which: a worker that dies
costs its own job only, a job over its time limit is stopped by ending its worker, and the
worker is replaced for the jobs still to run.
"""

from __future__ import annotations

import collections
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Sequence
from multiprocessing.connection import Connection, wait
from typing import Any

__all__ = ["LocalWorkers", "serve"]

# The worker's start: this process's module search path first, so that what it imports by
# name (a model module next to a script, say) imports there too; then the socket.
_START = "import sys; sys.path[:] = {path!r}; from soilstep._workers import serve; serve({fd})"
_START_WINDOWS = ("import sys; sys.path[:] = {path!r}; from soilstep._workers import serve; "
                  "import socket; serve(socket.fromshare(sys.stdin.buffer.read()).detach())")


def serve(handle: int) -> None:
    """A worker's loop: run each job received and send its outcome back; end at an empty
    message or when the batch's process has gone."""
    # Ctrl-C is for the batch's process, which ends its workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    from ._calls import execute

    connection = Connection(handle)
    connection.send_bytes(b"")  # ready
    while True:
        try:
            payload = connection.recv_bytes()
        except (EOFError, OSError):
            return
        if not payload:
            return
        # An empty message when the job starts (its modules imported): its time counts from
        # there. Then the outcome, never empty.
        connection.send_bytes(execute(payload, started=lambda: connection.send_bytes(b"")))


class _Worker:
    """One worker process and its end of the socket."""

    def __init__(self) -> None:
        if not sys.executable:
            raise RuntimeError("local worker processes need the Python executable, and "
                               "sys.executable is empty; run the jobs with workers=1")
        path = [os.fspath(entry) or os.getcwd() for entry in sys.path
                if isinstance(entry, (str, os.PathLike))]
        # The interpreter's own options (-X, -W, -O), as multiprocessing passes them on.
        flags = getattr(subprocess, "_args_from_interpreter_flags", list)()
        ours, theirs = socket.socketpair()
        try:
            if os.name == "nt":
                self.process = subprocess.Popen(
                    [sys.executable, *flags, "-c", _START_WINDOWS.format(path=path)],
                    stdin=subprocess.PIPE)
                self.process.stdin.write(theirs.share(self.process.pid))
                self.process.stdin.close()
            else:
                self.process = subprocess.Popen(
                    [sys.executable, *flags, "-c", _START.format(path=path, fd=theirs.fileno())],
                    pass_fds=(theirs.fileno(),), stdin=subprocess.DEVNULL)
        except BaseException:
            ours.close()
            raise
        finally:
            theirs.close()
        self.connection = Connection(ours.detach())
        self.job = -1
        self.started: float | None = None  # when its job started

    def end(self) -> None:
        """Stop the process now."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.connection.close()

    def how_it_ended(self) -> str:
        """Wait for a process whose socket closed, and say how it ended."""
        try:
            code = self.process.wait(timeout=10.0)
        except subprocess.TimeoutExpired:
            self.end()
            return "it stopped answering"
        self.connection.close()
        if code < 0:
            try:
                return f"killed by {signal.Signals(-code).name}"
            except ValueError:
                return f"killed by signal {-code}"
        return f"exit code {code}"


# What the batch hears of each job: ("done", packed outcome), ("died", how), ("timeout", None).
Deliver = Callable[[int, str, Any], None]


class LocalWorkers:
    """Up to ``size`` worker processes, started when jobs need them and kept between
    batches until :meth:`close`."""

    def __init__(self, size: int) -> None:
        self.size = size
        self.idle: list[_Worker] = []
        self.starting: list[_Worker] = []
        self.lock = threading.Lock()  # one batch at a time; a second thread's waits its turn

    def run(self, payloads: Sequence[bytes], time_limit: float | None,
            deliver: Deliver) -> None:
        """Run every job (packed) and ``deliver(i, what, data)`` each as it ends.

        Anything raised here or by ``deliver`` (Ctrl-C, for one) ends every worker first.
        """
        with self.lock:
            self._run(payloads, time_limit, deliver)

    def _run(self, payloads: Sequence[bytes], time_limit: float | None,
             deliver: Deliver) -> None:
        pending = collections.deque(range(len(payloads)))
        busy: list[_Worker] = []
        try:
            while pending or busy:
                while pending and self.idle:
                    worker = self.idle.pop()
                    i = pending.popleft()
                    try:
                        worker.connection.send_bytes(payloads[i])
                    except OSError:  # it ended while idle: the job waits for another
                        pending.appendleft(i)
                        worker.end()
                        continue
                    worker.job, worker.started = i, None
                    busy.append(worker)
                # Never more workers than jobs left to run.
                while len(busy) + len(self.starting) < min(self.size, len(busy) + len(pending)):
                    self.starting.append(_Worker())
                wait_for = None
                running = [w.started for w in busy if w.started is not None]
                if time_limit is not None and running:
                    wait_for = max(0.0, min(running) + time_limit - time.monotonic())
                ready = wait([w.connection for w in busy + self.starting], wait_for)
                for worker in [w for w in self.starting if w.connection in ready]:
                    self.starting.remove(worker)
                    try:
                        worker.connection.recv_bytes()
                    except (EOFError, OSError):
                        raise RuntimeError(f"a worker process could not start "
                                           f"({worker.how_it_ended()}); its error is above"
                                           ) from None
                    self.idle.append(worker)
                for worker in list(busy):
                    if worker.connection in ready:
                        try:
                            data = worker.connection.recv_bytes()
                        except (EOFError, OSError):
                            busy.remove(worker)
                            deliver(worker.job, "died", worker.how_it_ended())
                            continue
                        if not data:
                            worker.started = time.monotonic()
                            continue
                        busy.remove(worker)
                        self.idle.append(worker)
                        deliver(worker.job, "done", data)
                    elif (time_limit is not None and worker.started is not None
                          and time.monotonic() - worker.started >= time_limit):
                        busy.remove(worker)
                        worker.end()
                        deliver(worker.job, "timeout", None)
        except BaseException:
            for worker in busy + self.starting + self.idle:
                worker.end()
            self.idle, self.starting = [], []
            raise

    def close(self) -> None:
        """Ask every worker to end, and end those that do not."""
        with self.lock:
            workers = self.idle + self.starting
            self.idle, self.starting = [], []
        for worker in workers:
            try:
                worker.connection.send_bytes(b"")
            except OSError:
                pass
        for worker in workers:
            try:
                worker.process.wait(timeout=5.0)
            except subprocess.TimeoutExpired:
                pass
            worker.end()
