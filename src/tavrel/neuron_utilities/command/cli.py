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

from ..core.auto_window import AutoWindowMeanShift
from ..core.float32 import as_float32
from ..core.progress import tell
from ..core.steps import RADIUS_FIELD, MeanShift, RadiusProfile
from ..core.summary import flags_of, node_figures, summarize
from ..core.threshold import otsu_threshold
from ..errors import InputError, ThresholdUndefined
from ..io import report, swc
from ..io.files import STANDARD_OUTPUT, is_standard_output, remove_stale_partials, same_file, writes_in_place
from ..io.images import open_image
from ..io.provenance import TOOL, header_lines, install_hint, output_unit, tool_version
from ..io.zarr_images import is_zarr, open_zarr
from ..runs.engine import open_engine, resolve_windows
from ..runs.stopping import Stopped, stop_on_signals
from ..runs.work import Work
from . import inputs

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
    except ThresholdUndefined as error:
        return _fail(f"{error}; give --threshold")
    except (InputError, OSError) as error:
        return _fail(_describe(error))
    except BrokenProcessPool:
        return _fail("a worker process died (killed, or out of memory?)", EXIT_FAILURE)
    except Stopped as stop:
        print(f"{TOOL}: stopped by {stop}", file=sys.stderr)
        return stop.exit_status
    except KeyboardInterrupt:
        return 130


def _fail(message: str, status: int = EXIT_BAD_INPUT) -> int:
    print(f"{TOOL}: error: {message}", file=sys.stderr)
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
    parser = _Parser(
        prog=TOOL, description=DESCRIPTION, epilog=f"{TOOL} COMMAND --help shows a command's options and examples"
    )
    parser.add_argument("--version", action="version", version=f"{TOOL} {tool_version()}")
    commands = parser.add_subparsers(
        title="commands", dest="command", required=True, metavar="COMMAND", parser_class=_Parser
    )
    files = _files_options()
    radius = commands.add_parser(
        "radius", parents=[files], help="estimate every node's radius (profile_radius)", **_ending("radius")
    )
    _radius_options(radius)
    radius.set_defaults(run=_run_files, make_steps=lambda a: [_radius_step(a)])
    meanshift = commands.add_parser(
        "meanshift",
        parents=[files],
        help="move nodes to the intensity centre (neuron_meanshift)",
        **_ending("meanshift"),
    )
    _meanshift_options(meanshift)
    _threshold_option(meanshift, "background threshold for the radii of --window-radius auto, or 'auto' for Otsu's")
    meanshift.set_defaults(run=_run_files, make_steps=lambda a: [_meanshift_step(a)])
    refine = commands.add_parser(
        "refine", parents=[files], help="meanshift, then radius on the moved nodes", **_ending("refine")
    )
    _meanshift_options(refine)
    _radius_options(refine)
    refine.set_defaults(run=_run_files, make_steps=lambda a: [_meanshift_step(a), _radius_step(a)])
    demo = commands.add_parser("demo", help="run both on a synthetic neuron and report errors", **_ending("demo"))
    _demo_options(demo)
    demo.set_defaults(run=_run_demo)
    return parser


DESCRIPTION = "Radius profiling and mean-shift refinement of SWC files against a 3-D image."
EXAMPLES = {
    "radius": [
        "tavrel-neuron radius cells.swc stack.tif -o cells.radius.swc",
        "tavrel-neuron radius cells.swc stack.ome.tif --swc-unit um -o out.swc --nodes-report nodes.csv",
    ],
    "meanshift": [
        "tavrel-neuron meanshift cells.swc stack.tif -o moved.swc",
        "tavrel-neuron meanshift traced/*.swc stack.npy -o moved/ --window-radius 12",
    ],
    "refine": [
        "tavrel-neuron refine cells.swc stack.tif -o refined.swc --report summary.csv",
        "tavrel-neuron refine cells.swc stack.zarr -o refined.swc --scheduler local:4 --threshold 55",
    ],
    "demo": ["tavrel-neuron demo --out demo-run"],
}


class _Help(argparse.RawDescriptionHelpFormatter):
    """Keeps the examples' lines as written."""


def _ending(command: str) -> dict:
    """The examples that end a subcommand's help."""
    lines = [f"  {line}" for line in EXAMPLES[command]]
    return {"epilog": "examples:\n" + "\n".join(lines), "formatter_class": _Help}


def _files_options() -> _Parser:
    options = _Parser(add_help=False)
    options.add_argument("swc", nargs="+", metavar="SWC", help="input SWC file(s)")
    options.add_argument(
        "image", metavar="IMAGE", help="3-D image: a .tif/.tiff stack (OME-TIFF too), .npy, or a Zarr or OME-Zarr store"
    )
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
    options.add_argument(
        "--unit", type=_unit, help="unit of --voxel-size, and of the coordinates unless --swc-unit names theirs"
    )
    inputs.add_options(options, _finite_float, _non_negative_int)
    options.add_argument(
        "--report", type=_report_path, metavar="FILE", help="write the per-file summaries to FILE (.csv or .json)"
    )
    options.add_argument(
        "--nodes-report",
        type=_nodes_report_path,
        metavar="FILE.csv",
        help="write one row per node to FILE.csv: its file, id, distance moved, radius before and after, and "
        "flags (outside, radius 0, radius at the image's edge, moved farther than the window's radius)",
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


def _nodes_report_path(text: str) -> str:
    if os.path.splitext(text)[1].lower() != ".csv":
        raise argparse.ArgumentTypeError(f"expected a file name ending in .csv, got {text!r}")
    return text


def _scheduler(text: str) -> str:
    if text.startswith("local:"):
        _positive_int(text.removeprefix("local:"))  # the number of local worker processes
    return text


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
    work: Work
    header: dict

    @property
    def steps(self) -> tuple:
        return self.work.steps


def _run_files(arguments) -> int:
    to_stdout = arguments.output == STANDARD_OUTPUT
    if to_stdout and len(arguments.swc) > 1:
        raise InputError("-o - writes one SWC file to standard output; give a directory for several")
    into_directory = not to_stdout and (len(arguments.swc) > 1 or os.path.isdir(arguments.output))
    outputs = _output_paths(arguments.swc, arguments.output, into_directory)
    _refuse_overwriting_inputs(outputs, [*arguments.swc, arguments.image])
    reports = [path for path in (arguments.report, arguments.nodes_report) if path]
    for path in reports:
        _require_directory(path)
        _refuse_overwriting_inputs([path], [*arguments.swc, arguments.image, *outputs])
    morphologies = [swc.read(path) for path in arguments.swc]
    # With the SWC on standard output, everything the run tells goes to stderr.
    telling = any(map(is_standard_output, outputs))
    with _told_on_stderr(telling):
        image, jobs, unit = _prepare(arguments, morphologies, outputs, into_directory)
    _remove_stale_partials(outputs)
    progress = not arguments.quiet and sys.stderr.isatty()
    written = [None] * len(jobs)
    with _engine(arguments, image) as engine:
        with _told_on_stderr(telling):
            jobs = [_resolve_windows(job, engine, arguments.quiet) for job in jobs]
        with contextlib.closing(engine.run([job.work for job in jobs], progress)) as results:
            for index, nodes in results:
                written[index] = _write_result(jobs[index], nodes, image.shape, bool(arguments.nodes_report))
                if not arguments.quiet:  # as each file is done, above the progress bar
                    tell(report.format_summary(jobs[index].source, written[index].summary, unit))
    _write_reports(arguments, jobs, written, unit)
    return 0


def _told_on_stderr(telling: bool):
    return contextlib.redirect_stdout(sys.stderr) if telling else contextlib.nullcontext()


def _prepare(arguments, morphologies: list, outputs: list[str], into_directory: bool):
    """The image the steps read, one job per file with its steps, and the output unit.

    In memory the image is read whole and converted once; on a cluster it stays in its
    store, read block by block there.
    """
    steps = arguments.make_steps(arguments)
    opening = _open_in_memory if arguments.scheduler is None else _open_for_cluster
    data, frame = opening(arguments, steps)
    if arguments.unit and frame.voxel_size is None:
        raise InputError("--unit names the unit of --voxel-size; without a voxel size coordinates are voxels")
    named = arguments.unit if arguments.swc_unit is None else frame.unit  # --unit is then --voxel-size's
    unit = output_unit(named, frame.voxel_size, frame.unit)
    inputs.check_nodes(arguments.swc, morphologies, frame)
    if into_directory:
        os.makedirs(arguments.output, exist_ok=True)
    image = data
    if arguments.scheduler is None:
        steps = _resolve_threshold(steps, data, arguments.quiet)
        image = as_float32(inputs.prepared_image(data, frame))
    del data  # the image as stored is not needed once converted
    header = {
        "unit": unit,
        "voxel_size": frame.voxel_size,
        "voxel_size_from": None if frame.voxel_size is None else frame.source,
        "origin": frame.origin,
        "channel": frame.channel,
        "isotropic": frame.isotropic,
    }
    jobs = [
        _Job(
            morphology,
            output,
            source,
            Work(morphology.nodes, tuple(steps), frame.working_voxel_size, frame.origin),
            header,
        )
        for morphology, output, source in zip(morphologies, outputs, arguments.swc, strict=True)
    ]
    return image, jobs, unit


def _open_in_memory(arguments, steps: list):
    """The image file's voxels as stored, and the frame of the run."""
    opened = open_image(arguments.image, arguments.channel)
    return opened.data, inputs.frame_for(arguments, opened, steps)


def _open_for_cluster(arguments, steps: list):
    """The Zarr store's lazily read array, and the frame of the run; refuses what reads the whole image."""
    if importlib.util.find_spec("distributed") is None:
        raise InputError(f"--scheduler needs Dask: {install_hint('dask')}")
    if arguments.jobs > 1:
        raise InputError("--jobs and --scheduler exclude each other: the cluster's workers do the work")
    if arguments.channel is not None or arguments.isotropic:
        raise InputError("--channel and --isotropic read the whole image; they do not work with --scheduler")
    if not is_zarr(arguments.image):
        raise InputError(f"{arguments.image}: --scheduler needs a Zarr or OME-Zarr image, which workers read in blocks")
    image, stored_size = open_zarr(arguments.image)
    if any(_radius_of(step).threshold == "auto" for step in steps if _radius_of(step) is not None):
        raise InputError("--threshold auto reads the whole image; give --threshold T with --scheduler")
    voxel_size, source = arguments.voxel_size, "--voxel-size"
    if voxel_size is None and stored_size is not None and stored_size != (1.0, 1.0, 1.0):
        voxel_size, source = tuple(stored_size), "OME-Zarr metadata"
        if not arguments.quiet:
            sizes = " ".join(map(repr, voxel_size))
            print(f"voxel size from the OME-Zarr metadata: {sizes} (x y z); --voxel-size 1 1 1 for voxel units")
    voxel_size = None if voxel_size is None else tuple(voxel_size)
    unit = arguments.unit if source == "--voxel-size" else None
    source = source if voxel_size is not None else "voxels"
    voxel_size, unit, source = inputs.voxel_size_in_swc_unit(arguments, voxel_size, unit, source)
    return image, inputs.Frame(voxel_size, unit, source, arguments.origin, False, tuple(image.shape))


def _radius_of(step) -> RadiusProfile | None:
    if isinstance(step, AutoWindowMeanShift):
        return step.radius
    return step if isinstance(step, RadiusProfile) else None


@contextlib.contextmanager
def _engine(arguments, image):
    """The engine of the run: the cluster at --scheduler, else --jobs worker processes, else this process."""
    if arguments.scheduler is None:
        with open_engine(image, arguments.jobs) as engine:
            yield engine
        return
    from ..runs.cluster import connect

    with connect(arguments.scheduler) as client, open_engine(image, client=client) as engine:
        yield engine


def _resolve_windows(job: _Job, engine, quiet: bool) -> _Job:
    """The job with the window of ``--window-radius auto``, from the radii at its file's input nodes."""
    work = resolve_windows(job.work, engine)
    for asked, resolved in zip(job.work.steps, work.steps, strict=True):
        if isinstance(asked, AutoWindowMeanShift) and not quiet:
            print(f"mean-shift window radius (auto) for {job.source}: {resolved.window_radius}", flush=True)
    return replace(job, work=work)


@dataclass(frozen=True)
class _Written:
    """What one file's run gave besides its output file."""

    summary: dict
    header: list[str]
    node_rows: list  # the file's rows of --nodes-report; empty without it


def _write_result(job: _Job, nodes: list, shape: tuple, node_rows: bool) -> _Written:
    """Write one file's result; returns its summary, the header written and, if asked, its node rows."""
    computed = sorted({index for step in job.steps for index in step.fields})
    _refuse_non_finite(nodes, computed, job)
    note = header_lines(job.steps, **job.header)
    swc.write(job.output, replace(job.morphology, nodes=nodes), note=note, computed_fields=computed)
    measured = _measured(job)
    summary = summarize(job.morphology.nodes, nodes, shape, job.work.voxel_size, job.work.origin, **measured)
    return _Written(summary, note, _node_rows(job, nodes, shape, measured) if node_rows else [])


def _measured(job: _Job) -> dict:
    """What the job's steps computed, as ``summarize`` takes it."""
    fields = {index for step in job.steps for index in step.fields}
    windows = [step.window_radius for step in job.steps if isinstance(step, MeanShift)]
    return {
        "is2d": any(getattr(step, "is2d", False) for step in job.steps),
        "computed": [name for name, field in (("positions", 2), ("radii", RADIUS_FIELD)) if field in fields],
        "window_radius": windows[0] if windows else None,
    }


NODE_COLUMNS = ["input", "id", "moved", "radius_before", "radius_after"]


def _node_flags(measured: dict) -> list[str]:
    """The flag columns of --nodes-report: those the summary counts."""
    return ["outside", *flags_of(measured["computed"], measured["window_radius"])]


def _node_rows(job: _Job, nodes: list, shape: tuple, measured: dict) -> list[list]:
    before = job.morphology.nodes
    figures = node_figures(
        before, nodes, shape, job.work.voxel_size, job.work.origin, measured["is2d"], measured["window_radius"]
    )
    flags = [figures[flag] for flag in _node_flags(measured)]
    return [
        [
            job.source,
            old[0],
            float(figures["moved"][i]),
            old[RADIUS_FIELD],
            new[RADIUS_FIELD],
            *(int(f[i]) for f in flags),
        ]
        for i, (old, new) in enumerate(zip(before, nodes, strict=True))
    ]


def _write_reports(arguments, jobs: list[_Job], written: list[_Written], unit: str) -> None:
    """Every file's summary and header to --report, every node to --nodes-report."""
    if arguments.report:
        rows = [
            {"input": job.source, "output": job.output, "unit": unit, **done.summary, "header": " | ".join(done.header)}
            for job, done in zip(jobs, written, strict=True)
        ]
        report.write_report(arguments.report, rows, {"tool": TOOL, "version": tool_version()})
    if arguments.nodes_report:
        columns = NODE_COLUMNS + _node_flags(_measured(jobs[0]))
        report.write_csv(arguments.nodes_report, columns, [row for done in written for row in done.node_rows])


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


def _run_demo(arguments) -> int:
    from .demo import run_demo

    progress = not arguments.quiet and sys.stderr.isatty()
    run_demo(arguments.out, shape=tuple(arguments.shape), seed=arguments.seed, progress=progress)
    return 0
