"""The ``tavrel-neuron`` command: radius profiling and mean-shift refinement of SWC files.

Run ``tavrel-neuron --help`` (or ``python -m tavrel.neuron_utilities --help``)
for the subcommands.  Bad input ends the run with one line on stderr and exit
status 2; outputs are written atomically.  SIGINT and SIGTERM stop a run with
exit status 130 and 143, leaving no temporary file and no worker behind.
"""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import sys
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass

import numpy as np

from . import swc
from .files import STANDARD_OUTPUT, InputError, is_standard_output, remove_stale_partials, same_file, writes_in_place
from .images import read_image
from .parallel import NodePool
from .processing import MeanShift, RadiusProfile, as_float32, otsu_threshold, process, progress_bar
from .stopping import Stopped, stop_on_signals

PROG = "tavrel-neuron"
EXIT_FAILURE = 1
EXIT_BAD_INPUT = 2


def main(argv: list[str] | None = None) -> int:
    """Entry point of the command; returns the exit status."""
    parser = build_parser()
    arguments = parser.parse_args(argv)
    try:
        with stop_on_signals():
            return arguments.run(arguments)
    except (InputError, OSError) as error:
        return _fail(_describe(error))
    except BrokenProcessPool:
        return _fail("a worker process died (killed, or out of memory?)", EXIT_FAILURE)
    except Stopped as stop:
        print(f"{PROG}: stopped by {stop}", file=sys.stderr)
        return stop.exit_status
    except KeyboardInterrupt:
        return 130


def _fail(message: str, status: int = EXIT_BAD_INPUT) -> int:
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return status


def _describe(error: Exception) -> str:
    if isinstance(error, OSError) and error.filename is not None:
        return f"{error.filename}: {error.strerror or error}"
    return str(error)


class _Parser(argparse.ArgumentParser):
    """Reports usage errors as one line (no usage dump) with exit status 2."""

    def error(self, message):
        self.exit(EXIT_BAD_INPUT, f"{self.prog}: error: {message} (see --help)\n")


def build_parser() -> argparse.ArgumentParser:
    """The argument parser with the subcommands radius, meanshift, refine and demo."""
    parser = _Parser(prog=PROG, description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(
        title="commands", dest="command", required=True, metavar="COMMAND", parser_class=_Parser
    )
    files = _files_options()
    radius = commands.add_parser("radius", parents=[files], help="estimate every node's radius (profile_radius)")
    _radius_options(radius)
    radius.set_defaults(run=_run_files, make_steps=lambda a: [_radius_step(a)])
    meanshift = commands.add_parser(
        "meanshift", parents=[files], help="move nodes to the intensity centre (neuron_meanshift)"
    )
    _meanshift_options(meanshift)
    meanshift.set_defaults(run=_run_files, make_steps=lambda a: [_meanshift_step(a)])
    refine = commands.add_parser("refine", parents=[files], help="meanshift, then radius on the moved nodes")
    _meanshift_options(refine)
    _radius_options(refine)
    refine.set_defaults(run=_run_files, make_steps=lambda a: [_meanshift_step(a), _radius_step(a)])
    demo = commands.add_parser("demo", help="run both on a synthetic neuron and report errors")
    _demo_options(demo)
    demo.set_defaults(run=_run_demo)
    return parser


def _files_options() -> _Parser:
    options = _Parser(add_help=False)
    options.add_argument("swc", nargs="+", metavar="SWC", help="input SWC file(s)")
    options.add_argument("image", metavar="IMAGE", help="3-D image: .tif/.tiff stack or .npy")
    options.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="output SWC file ('-' for standard output); a directory when several SWC files are given",
    )
    options.add_argument(
        "--voxel-size",
        nargs=3,
        type=_positive_float,
        metavar=("X", "Y", "Z"),
        help="SWC coordinates are physical; voxel size along x, y, z (radii scale with X)",
    )
    options.add_argument(
        "-j", "--jobs", type=_positive_int, default=1, help="worker processes sharing every file's nodes (default 1)"
    )
    options.add_argument("-q", "--quiet", action="store_true", help="no progress bar or messages")
    return options


def _radius_options(parser):
    parser.add_argument(
        "--threshold",
        type=_threshold,
        default="auto",
        metavar="T",
        help="background threshold, or 'auto' for Otsu's method on the image (default auto)",
    )
    parser.add_argument("--2d", dest="is2d", action="store_true", help="rings in the XY plane")


def _meanshift_options(parser):
    parser.add_argument("--window-radius", type=_positive_int, default=32, help="default 32")
    parser.add_argument("--order", type=_finite_float, default=2.0, help="default 2.0")


def _demo_options(parser):
    parser.add_argument("--out", default="tavrel-neuron-demo", metavar="DIR", help="output dir")
    parser.add_argument(
        "--shape",
        nargs=3,
        type=_positive_int,
        default=(128, 256, 256),
        metavar=("Z", "Y", "X"),
        help="image shape (default 128 256 256)",
    )
    parser.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar")


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def _finite_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"expected a finite number, got {text!r}")
    return value


def _positive_float(text: str) -> float:
    value = _finite_float(text)
    if value <= 0.0:
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value


def _threshold(text: str) -> float | str:
    return "auto" if text == "auto" else _finite_float(text)


def _radius_step(arguments) -> RadiusProfile:
    return RadiusProfile(threshold=arguments.threshold, is2d=arguments.is2d)


def _meanshift_step(arguments) -> MeanShift:
    return MeanShift(window_radius=arguments.window_radius, order=arguments.order)


@dataclass(frozen=True)
class _Job:
    """One SWC file to process and where its result goes."""

    morphology: swc.Morphology
    output: str
    steps: tuple
    voxel_size: tuple | None
    note: str


def _run_files(arguments) -> int:
    to_stdout = arguments.output == STANDARD_OUTPUT
    if to_stdout and len(arguments.swc) > 1:
        raise InputError("-o - writes one SWC file to standard output; give a directory for several")
    into_directory = not to_stdout and (len(arguments.swc) > 1 or os.path.isdir(arguments.output))
    outputs = _output_paths(arguments.swc, arguments.output, into_directory)
    _refuse_overwriting_inputs(outputs, [*arguments.swc, arguments.image])
    morphologies = [swc.read(path) for path in arguments.swc]
    image = read_image(arguments.image)
    if into_directory:
        os.makedirs(arguments.output, exist_ok=True)
    messages = sys.stderr if any(map(is_standard_output, outputs)) else sys.stdout
    steps = _resolve_threshold(arguments.make_steps(arguments), image, arguments.quiet, messages)
    described = ", then ".join(step.describe() for step in steps)
    note = f"{PROG} {_version()} {described}, {_units(arguments)}"
    jobs = [
        _Job(morphology, output, tuple(steps), arguments.voxel_size, note)
        for morphology, output in zip(morphologies, outputs, strict=True)
    ]
    _remove_stale_partials(outputs)
    progress = not arguments.quiet and sys.stderr.isatty()
    with _results(jobs, image, arguments.jobs, progress) as results:
        for index, nodes in results:
            job = jobs[index]
            swc.write(job.output, swc.Morphology(nodes, job.morphology.comments), note=job.note)
    return 0


def _output_paths(inputs: list[str], output: str, into_directory: bool) -> list[str]:
    if output == STANDARD_OUTPUT:
        return [output]
    if not into_directory:
        directory = os.path.dirname(os.path.realpath(output))
        if not os.path.isdir(directory):
            raise InputError(f"{output}: directory {directory} does not exist")
        return [output]
    names = [os.path.basename(path) for path in inputs]
    if len(set(names)) != len(names):
        raise InputError("several SWC inputs share a file name; they would overwrite each other")
    return [os.path.join(output, name) for name in names]


def _remove_stale_partials(outputs: list[str]) -> None:
    """Temporary files that killed runs left where this run writes."""
    replaced = [path for path in outputs if path != STANDARD_OUTPUT and not writes_in_place(path)]
    for directory in {os.path.dirname(os.path.realpath(path)) for path in replaced}:
        remove_stale_partials(directory)


def _refuse_overwriting_inputs(outputs: list[str], inputs: list[str]) -> None:
    for output in outputs:
        for path in inputs if output != STANDARD_OUTPUT else ():
            if same_file(output, path):
                raise InputError(f"{output}: output would overwrite the input {path}")


def _resolve_threshold(steps: list, image: np.ndarray, quiet: bool, messages) -> list:
    resolved = []
    for step in steps:
        if isinstance(step, RadiusProfile) and step.threshold == "auto":
            step = RadiusProfile(threshold=otsu_threshold(image), is2d=step.is2d)
            if not quiet:
                print(f"background threshold (Otsu): {step.threshold!r}", file=messages)
        resolved.append(step)
    return resolved


def _units(arguments) -> str:
    if arguments.voxel_size is None:
        return "units=voxels"
    return "voxel_size=" + ",".join(map(repr, arguments.voxel_size))


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("tavrel-neuron-utilities")
    except PackageNotFoundError:
        return "unknown"


@contextlib.contextmanager
def _results(jobs: list[_Job], image: np.ndarray, workers: int, progress: bool):
    """Yields an iterator of ``(index, nodes)``: each job's result, as each is done."""
    if workers == 1:
        with contextlib.closing(_serial_results(jobs, image, progress)) as results:
            yield results
        return
    with NodePool(image, workers) as pool:
        yield pool.run([job.morphology.nodes for job in jobs], jobs[0].steps, jobs[0].voxel_size, progress)


def _serial_results(jobs: list[_Job], image: np.ndarray, progress: bool):
    image = as_float32(image)
    per_node = progress and len(jobs) == 1
    with progress_bar(len(jobs), "file", progress and not per_node) as bar:
        for index, job in enumerate(jobs):
            yield index, process(job.morphology.nodes, image, job.steps, job.voxel_size, per_node)
            bar.update()


def _run_demo(arguments) -> int:
    from .demo import run_demo

    progress = not arguments.quiet and sys.stderr.isatty()
    run_demo(arguments.out, shape=tuple(arguments.shape), seed=arguments.seed, progress=progress)
    return 0
