"""Stop signals held back over library calls that an exception between two of their lines would break."""

import contextlib
import signal
from concurrent.futures import ThreadPoolExecutor

import pytest

from tavrel.neuron_utilities.processing import MeanShift, process
from tavrel.neuron_utilities.runs.stopping import STOP_SIGNALS, Stopped, stop_on_signals, stops_deferred

# Stop signals: one after the other, in one worker of a parallel run.
pytestmark = pytest.mark.xdist_group("signals")


@contextlib.contextmanager
def python_default_handlers():
    """SIGINT as a plain Python program has it (KeyboardInterrupt), SIGTERM left to the system."""
    previous = {signum: signal.getsignal(signum) for signum in STOP_SIGNALS}
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def handlers():
    return [signal.getsignal(signum) for signum in STOP_SIGNALS]


@pytest.mark.parametrize(
    ("handling", "stop", "raised"),
    [
        (stop_on_signals, signal.SIGINT, Stopped),
        (stop_on_signals, signal.SIGTERM, Stopped),
        (python_default_handlers, signal.SIGINT, KeyboardInterrupt),
    ],
    ids=["SIGINT stops", "SIGTERM stops", "SIGINT interrupts"],
)
def test_a_signal_within_the_block_takes_effect_on_leaving_it(handling, stop, raised):
    reached = []
    with handling():
        before = handlers()
        with stops_deferred():
            pass
        assert handlers() == before
        with pytest.raises(raised) as caught:
            with stops_deferred():
                signal.raise_signal(stop)  # runs the Python handler before returning, unless deferred
                reached.append("the rest of the block")
            reached.append("past the block")
    assert reached == ["the rest of the block"]
    assert raised is not Stopped or caught.value.signum == stop


def test_worker_processes_run_from_a_thread_other_than_the_main_one(neuron, nodes):
    steps = [MeanShift(window_radius=4)]
    with ThreadPoolExecutor(1) as thread:
        in_thread = thread.submit(process, nodes, neuron.image, steps, jobs=2).result()
    assert in_thread == process(nodes, neuron.image, steps)
