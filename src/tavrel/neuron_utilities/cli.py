"""The ``tavrel-neuron`` command: radius profiling and mean-shift refinement of SWC files.

Run ``tavrel-neuron --help`` (or ``python -m tavrel.neuron_utilities --help``)
for the subcommands.  Bad input ends the run with one line on stderr and exit
status 2; outputs are written atomically.  SIGINT and SIGTERM stop a run with
exit status 130 and 143, leaving no temporary file and no worker behind.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib.util
import math
import os
import sys
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass, replace

import numpy as np

from . import inputs, report, swc
from .distributed import CONNECT_TIMEOUT, ClusterError, check_address
from .files import STANDARD_OUTPUT, InputError, is_standard_output, remove_stale_partials, same_file, writes_in_place
from .images import Image, VoxelSize, open_image
from .parallel import NodePool, Work
from .processing import (
    RADIUS_FIELD,
    AutoWindowMeanShift,
    MeanShift,
    RadiusProfile,
    as_float32,
    auto_window_radius,
    otsu_threshold,
    process,
    progress_bar,
    to_voxel_units,
)
from .provenance import TOOL, header_lines, install_hint, output_unit, tool_version
from .stopping import Stopped, stop_on_signals
from .zarr_images import is_zarr, open_zarr

PROG = TOOL
EXIT_FAILURE = 1
EXIT_BAD_INPUT = 2
INT32_MAX = 2**31 - 1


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
    except ClusterError as error:
        return _fail(str(error), EXIT_FAILURE)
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
    parser.add_argument("--version", action="version", version=f"{PROG} {tool_version()}")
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
    _threshold_option(meanshift, "background threshold for the radii of --window-radius auto, or 'auto' for Otsu's")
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
    inputs.add_xyz_option(
        options,
        "--voxel-size",
        _positive_float,
        "SWC coordinates are physical; voxel size along x, y, z (radii scale with X)",
    )
    options.add_argument("--unit", type=_unit, help="unit of the coordinates and --voxel-size, e.g. um")
    inputs.add_options(options, _finite_float, _non_negative_int)
    options.add_argument(
        "--report", type=_report_path, metavar="FILE", help="write the per-file summaries to FILE (.csv or .json)"
    )
    options.add_argument(
        "-j", "--jobs", type=_positive_int, default=1, help="worker processes sharing every file's nodes (default 1)"
    )
    options.add_argument(
        "--scheduler",
        type=_scheduler,
        metavar="ADDRESS",
        help="run on the Dask cluster at ADDRESS, or on a new local one of N worker processes (local:N); "
        "IMAGE must be a Zarr or OME-Zarr store",
    )
    options.add_argument(
        "--connect-timeout",
        type=_positive_float,
        default=CONNECT_TIMEOUT,
        metavar="SECONDS",
        help=f"how long the scheduler at --scheduler ADDRESS has to answer (default {CONNECT_TIMEOUT:g})",
    )
    options.add_argument("-q", "--quiet", action="store_true", help="no progress bar or messages")
    return options


def _radius_options(parser):
    _threshold_option(parser, "background threshold, or 'auto' for Otsu's")
    parser.add_argument("--2d", dest="is2d", action="store_true", help="rings in the XY plane")


def _threshold_option(parser, what: str):
    parser.add_argument(
        "--threshold", type=_threshold, default="auto", metavar="T", help=f"{what} method on the image (default auto)"
    )


def _meanshift_options(parser):
    parser.add_argument(
        "--window-radius",
        type=_window_radius,
        default="auto",
        metavar="W",
        help=f"largest window radius in voxels, 1 to {INT32_MAX}, or 'auto': twice the median radius at the "
        "input nodes, plus 6 (default auto)",
    )
    parser.add_argument("--order", type=_order, default=2.0, help="intensity exponent, >= 0 (default 2.0)")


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


def _int_within(text: str, lowest: int, highest: float, expected: str) -> int:
    """`text` as an integer from `lowest` to `highest`, or the error that says what was `expected`."""
    try:
        value = int(text)
    except ValueError:
        value = None
    if value is None or not lowest <= value <= highest:
        raise argparse.ArgumentTypeError(f"expected {expected}, got {text!r}")
    return value


def _positive_int(text: str) -> int:
    return _int_within(text, 1, math.inf, "a positive integer")


def _non_negative_int(text: str) -> int:
    return _int_within(text, 0, math.inf, "an integer from 0 up")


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


def _window_radius(text: str) -> int | str:
    if text == "auto":
        return text
    return _int_within(text, 1, INT32_MAX, f"an integer from 1 to {INT32_MAX} (a 32-bit int)")


def _order(text: str) -> float:
    value = _finite_float(text)
    if value < 0.0:
        raise argparse.ArgumentTypeError(f"expected a finite number >= 0, got {text!r}")
    return value


def _unit(text: str) -> str:
    if not text.isprintable() or not text or any(character.isspace() for character in text):
        raise argparse.ArgumentTypeError(f"expected a unit name without spaces, e.g. um, got {text!r}")
    return text


def _report_path(text: str) -> str:
    if os.path.splitext(text)[1].lower() not in report.REPORT_SUFFIXES:
        raise argparse.ArgumentTypeError(f"expected a file name ending in .csv or .json, got {text!r}")
    return text


def _scheduler(text: str) -> str:
    if text.startswith("local:"):
        _positive_int(text.removeprefix("local:"))  # the number of local worker processes
        return text
    try:
        return check_address(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _threshold(text: str) -> float | str:
    return "auto" if text == "auto" else _finite_float(text)


def _radius_step(arguments) -> RadiusProfile:
    return RadiusProfile(threshold=arguments.threshold, is2d=getattr(arguments, "is2d", False))


def _meanshift_step(arguments) -> MeanShift | AutoWindowMeanShift:
    if arguments.window_radius == "auto":
        return AutoWindowMeanShift(_radius_step(arguments), order=arguments.order)
    return MeanShift(window_radius=arguments.window_radius, order=arguments.order)


@dataclass(frozen=True)
class _Job:
    """One SWC file to process and where its result goes."""

    morphology: swc.Morphology
    output: str
    source: str
    steps: tuple
    voxel_size: tuple | None
    origin: tuple | None
    header: dict


def _run_files(arguments) -> int:
    to_stdout = arguments.output == STANDARD_OUTPUT
    if to_stdout and len(arguments.swc) > 1:
        raise InputError("-o - writes one SWC file to standard output; give a directory for several")
    into_directory = not to_stdout and (len(arguments.swc) > 1 or os.path.isdir(arguments.output))
    outputs = _output_paths(arguments.swc, arguments.output, into_directory)
    _refuse_overwriting_inputs(outputs, [*arguments.swc, arguments.image])
    if arguments.report:
        _require_directory(arguments.report)
        _refuse_overwriting_inputs([arguments.report], [*arguments.swc, arguments.image, *outputs])
    morphologies = [swc.read(path) for path in arguments.swc]
    # With the SWC on standard output, everything the run tells goes to stderr.
    with contextlib.redirect_stdout(sys.stderr) if any(map(is_standard_output, outputs)) else contextlib.nullcontext():
        prepare = _prepare if arguments.scheduler is None else _prepare_for_cluster
        image, jobs, unit = prepare(arguments, morphologies, outputs, into_directory)
    _remove_stale_partials(outputs)
    progress = not arguments.quiet and sys.stderr.isatty()
    summaries = [{}] * len(jobs)
    with _results(jobs, image, arguments, progress) as results:
        for index, nodes in results:
            summaries[index] = _write_result(jobs[index], nodes, image.shape)
    _tell_summaries(arguments, jobs, summaries, unit)
    return 0


def _prepare(arguments, morphologies: list, outputs: list[str], into_directory: bool):
    """The image the steps read, one job per file with its steps resolved, and the output unit."""
    opened = open_image(arguments.image, arguments.channel)
    steps = arguments.make_steps(arguments)
    frame = inputs.frame_for(arguments, opened, steps)
    unit, header = _checked_frame(arguments, morphologies, frame, into_directory)
    steps = _resolve_threshold(steps, opened.data, arguments.quiet)
    image = as_float32(inputs.prepared_image(opened.data, frame))
    del opened  # the image as stored is not needed once converted
    jobs = []
    for morphology, output, source in zip(morphologies, outputs, arguments.swc, strict=True):
        job = _Job(morphology, output, source, tuple(steps), frame.working_voxel_size, frame.origin, header)
        jobs.append(replace(job, steps=tuple(_resolve_window(step, job, image, arguments.quiet) for step in steps)))
    return image, jobs, unit


def _checked_frame(arguments, morphologies: list, frame: inputs.Frame, into_directory: bool):
    """The output unit and the outputs' header of a run in ``frame``, once its nodes pass the checks."""
    if arguments.unit and frame.voxel_size is None:
        raise InputError("--unit names the unit of --voxel-size; without a voxel size coordinates are voxels")
    unit = output_unit(arguments.unit, frame.voxel_size, frame.unit)
    inputs.check_nodes(arguments.swc, morphologies, frame)
    if into_directory:
        os.makedirs(arguments.output, exist_ok=True)
    header = {
        "unit": unit,
        "voxel_size": frame.voxel_size,
        "voxel_size_from": None if frame.voxel_size is None else frame.source,
        "origin": frame.origin,
        "channel": frame.channel,
        "isotropic": frame.isotropic,
    }
    return unit, header


def _prepare_for_cluster(arguments, morphologies: list, outputs: list[str], into_directory: bool):
    """``_prepare`` for a run on a Dask cluster: the image stays in its store, read block by block there."""
    if importlib.util.find_spec("distributed") is None:
        raise InputError(f"--scheduler needs Dask: {install_hint('dask')}")
    if arguments.jobs > 1:
        raise InputError("--jobs and --scheduler exclude each other: the cluster's workers do the work")
    if arguments.channel is not None or arguments.isotropic:
        raise InputError("--channel and --isotropic read the whole image; they do not work with --scheduler")
    if not is_zarr(arguments.image):
        raise InputError(f"{arguments.image}: --scheduler needs a Zarr or OME-Zarr image, which workers read in blocks")
    image, stored_size = open_zarr(arguments.image)
    steps = arguments.make_steps(arguments)
    if any(_radius_of(step).threshold == "auto" for step in steps if _radius_of(step) is not None):
        raise InputError("--threshold auto reads the whole image; give --threshold T with --scheduler")
    calibration = None if stored_size is None else VoxelSize(*stored_size, None, "OME-Zarr metadata")
    frame = inputs.frame_for(arguments, Image(image, "ZYX", voxel_size=calibration), steps)  # as read in memory
    unit, header = _checked_frame(arguments, morphologies, frame, into_directory)
    jobs = [
        _Job(morphology, output, path, tuple(steps), frame.voxel_size, frame.origin, header)
        for morphology, output, path in zip(morphologies, outputs, arguments.swc, strict=True)
    ]
    return image, jobs, unit


def _radius_of(step) -> RadiusProfile | None:
    if isinstance(step, AutoWindowMeanShift):
        return step.radius
    return step if isinstance(step, RadiusProfile) else None


@contextlib.contextmanager
def _cluster(arguments):
    from .distributed import connect

    with connect(arguments.scheduler, arguments.connect_timeout, arguments.quiet) as client:
        yield client


def _cluster_results(jobs: list[_Job], image, client, progress: bool, quiet: bool):
    """Every file on the cluster, its auto window from radii estimated there first; yields as ``_results``."""
    from .distributed import process_many

    for index, job in enumerate(jobs):
        steps = []
        for step in job.steps:
            if isinstance(step, AutoWindowMeanShift):
                in_voxels = to_voxel_units(job.morphology.nodes, job.voxel_size, job.origin)
                [radii] = process_many([in_voxels], image, [step.radius], client)
                step = MeanShift(auto_window_radius([node[RADIUS_FIELD] for node in radii]), step.order)
                if not quiet:
                    print(f"mean-shift window radius (auto) for {job.source}: {step.window_radius}", flush=True)
            steps.append(step)
        jobs[index] = replace(job, steps=tuple(steps))
    node_lists = [job.morphology.nodes for job in jobs]
    steps, voxel_size, origin = jobs[0].steps, jobs[0].voxel_size, jobs[0].origin
    if all(job.steps == steps for job in jobs):  # one pass over the blocks for every file
        yield from enumerate(
            process_many(node_lists, image, steps, client, voxel_size, progress=progress, origin=origin)
        )
        return
    for index, job in enumerate(jobs):
        [nodes] = process_many(
            [node_lists[index]], image, job.steps, client, voxel_size, progress=progress, origin=origin
        )
        yield index, nodes


def _write_result(job: _Job, nodes: list, shape: tuple) -> tuple[dict, list[str]]:
    """Write one file's result; returns its summary and the header written."""
    computed = sorted({index for step in job.steps for index in step.fields})
    _refuse_non_finite(nodes, computed, job)
    note = header_lines(job.steps, **job.header)
    swc.write(job.output, replace(job.morphology, nodes=nodes), note=note, computed_fields=computed)
    is2d = any(getattr(step, "is2d", False) for step in job.steps)
    return report.summarize(job.morphology.nodes, nodes, shape, job.voxel_size, job.origin, is2d=is2d), note


def _tell_summaries(arguments, jobs: list[_Job], results: list[tuple[dict, list[str]]], unit: str) -> None:
    """One line per file on stderr unless --quiet; all of them, with each file's header, to --report."""
    if not arguments.quiet:
        for path, (summary, _) in zip(arguments.swc, results, strict=True):
            print(report.format_summary(path, summary, unit), file=sys.stderr)
    if arguments.report:
        rows = [
            {"input": path, "output": job.output, "unit": unit, **summary, "header": " | ".join(header)}
            for path, job, (summary, header) in zip(arguments.swc, jobs, results, strict=True)
        ]
        report.write_report(arguments.report, rows, {"tool": PROG, "version": tool_version()})


def _output_paths(inputs: list[str], output: str, into_directory: bool) -> list[str]:
    if output == STANDARD_OUTPUT:
        return [output]
    if not into_directory:
        _require_directory(output)
        return [output]
    names = [os.path.basename(path) for path in inputs]
    if len(set(names)) != len(names):
        raise InputError("several SWC inputs share a file name; they would overwrite each other")
    return [os.path.join(output, name) for name in names]


def _require_directory(output: str) -> None:
    directory = os.path.dirname(os.path.realpath(output))
    if not os.path.isdir(directory):
        raise InputError(f"{output}: directory {directory} does not exist")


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


def _resolve_threshold(steps: list, image: np.ndarray, quiet: bool) -> list:
    """Otsu's threshold, computed once, for every radius estimate that asks for it."""
    otsu = None

    def resolve(radius: RadiusProfile) -> RadiusProfile:
        nonlocal otsu
        if radius.threshold != "auto":
            return radius
        if otsu is None:
            otsu = otsu_threshold(image)
            if not quiet:
                print(f"background threshold (Otsu): {otsu!r}")
        return replace(radius, threshold=otsu)

    resolved = []
    for step in steps:
        if isinstance(step, RadiusProfile):
            step = resolve(step)
        elif isinstance(step, AutoWindowMeanShift):
            step = replace(step, radius=resolve(step.radius))
        resolved.append(step)
    return resolved


def _resolve_window(step, job: _Job, image: np.ndarray, quiet: bool):
    """The window of ``--window-radius auto``, from the radii at this file's input nodes."""
    if not isinstance(step, AutoWindowMeanShift):
        return step
    resolved = step.resolve(job.morphology.nodes, image, job.voxel_size, job.origin)
    if not quiet:
        print(f"mean-shift window radius (auto) for {job.source}: {resolved.window_radius}", flush=True)
    return resolved


def _refuse_non_finite(nodes: list, fields: list[int], job: _Job) -> None:
    ids = report.non_finite_ids(nodes, fields)
    if ids:
        orders = [f"--order {step.order!r}" for step in job.steps if hasattr(step, "order")]
        overflow = f", or {orders[0]} makes the weights overflow for its intensities" if orders else ""
        shown = ", ".join(map(str, ids[:5])) + (f" and {len(ids) - 5} more" if len(ids) > 5 else "")
        raise InputError(
            f"{job.output}: not written: {len(ids)} nodes got values that are not finite numbers (ids {shown});"
            f" the image holds NaN or infinite values{overflow}"
        )


@contextlib.contextmanager
def _results(jobs: list[_Job], image, arguments, progress: bool):
    """Yields an iterator of ``(index, nodes)``: each job's result, as each is done."""
    if arguments.scheduler is not None:
        with _cluster(arguments) as client:
            yield _cluster_results(jobs, image, client, progress, arguments.quiet)
        return
    if arguments.jobs == 1:
        with contextlib.closing(_serial_results(jobs, image, progress)) as results:
            yield results
        return
    with NodePool(image, arguments.jobs) as pool:
        yield pool.run([Work(job.morphology.nodes, job.steps, job.voxel_size, job.origin) for job in jobs], progress)


def _serial_results(jobs: list[_Job], image: np.ndarray, progress: bool):
    per_node = progress and len(jobs) == 1
    with progress_bar(len(jobs), "file", progress and not per_node) as bar:
        for index, job in enumerate(jobs):
            yield index, process(job.morphology.nodes, image, job.steps, job.voxel_size, per_node, origin=job.origin)
            bar.update()


def _run_demo(arguments) -> int:
    from .demo import run_demo

    progress = not arguments.quiet and sys.stderr.isatty()
    run_demo(arguments.out, shape=tuple(arguments.shape), seed=arguments.seed, progress=progress)
    return 0
