"""Stopping a run on SIGINT or SIGTERM, with clean-up, whether or not a terminal is attached."""

from __future__ import annotations

import contextlib
import signal
import threading

__all__ = ["Stopped", "stop_on_signals", "stops_deferred", "interrupts_held"]

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


class Stopped(BaseException):
    """Raised in the main thread when a stop signal arrives; not an ``Exception``, so never swallowed."""

    def __init__(self, signum: int):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum

    @property
    def exit_status(self) -> int:
        """The shell's status for a process ended by the signal: 128 + its number."""
        return 128 + self.signum


@contextlib.contextmanager
def stop_on_signals():
    """Turn SIGINT and SIGTERM into ``Stopped`` for the duration; restore the handlers after.

    The first signal raises; later ones are ignored so that the clean-up the
    exception unwinds through (temporary files, worker processes) completes.
    A signal ignored on entry (``nohup``, a shell's background job) stays ignored.
    """
    previous = {signum: signal.getsignal(signum) for signum in STOP_SIGNALS}

    def stop(signum, frame):
        for other in STOP_SIGNALS:
            if previous[other] is not signal.SIG_IGN:
                signal.signal(other, signal.SIG_IGN)
        raise Stopped(signum)

    for signum, handler in previous.items():
        if handler is not signal.SIG_IGN:
            signal.signal(signum, stop)
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler if handler is not None else signal.SIG_DFL)


@contextlib.contextmanager
def stops_deferred():
    """Note SIGINT and SIGTERM meanwhile instead of running their handlers; run the first noted on leaving.

    For calls into library code that an exception raised between two of its
    lines leaves broken: a raising handler (``stop_on_signals``'s, or Python's
    KeyboardInterrupt) can strike while concurrent.futures holds a future's
    lock, or between starting a worker process and recording it.  Python runs
    handlers in the main thread only, so elsewhere this defers nothing.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    handlers = {signum: signal.getsignal(signum) for signum in STOP_SIGNALS}
    handlers = {signum: handler for signum, handler in handlers.items() if callable(handler)}
    noted = []
    deferring = True

    def note(signum, frame):
        if deferring:
            noted.append(signum)
        else:  # still installed: the handler of another signal, put back first, raised
            handlers[signum](signum, frame)

    for signum in handlers:
        signal.signal(signum, note)
    try:
        yield
    finally:
        deferring = False
        for signum, handler in handlers.items():
            signal.signal(signum, handler)
        if noted:
            handlers[noted[0]](noted[0], None)


@contextlib.contextmanager
def interrupts_held():
    """Hold SIGINT back in this thread meanwhile: threads and processes started now inherit the mask.

    Such processes never see a terminal's Ctrl-C, and such threads leave it to the main thread.

    A signal that arrives meanwhile is delivered, not lost, when the block ends.
    """
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
