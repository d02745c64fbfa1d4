"""The ``tavrel-neuron`` command: radius profiling and mean-shift refinement of SWC files.

Run ``tavrel-neuron --help`` (or ``python -m tavrel.neuron_utilities --help``)
for the subcommands.  Bad input ends the run with one line on stderr and exit
status 2; outputs are written atomically.
"""

from __future__ import annotations

import argparse
import math
import multiprocessing
import os
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor, as_completed
from dataclasses import dataclass

import numpy as np

from . import swc
from .files import InputError, same_file
from .images import read_image
from .processing import MeanShift, RadiusProfile, as_float32, otsu_threshold, process, progress_bar
from .zarr_images import is_zarr, open_zarr

PROG = "tavrel-neuron"
EXIT_BAD_INPUT = 2


def main(argv: list[str] | None = None) -> int:
    """Entry point of the command; returns the exit status."""
    parser = build_parser()
    arguments = parser.parse_args(argv)
    try:
        return arguments.run(arguments)
    except (InputError, OSError) as error:
        return _fail(_describe(error))
    except KeyboardInterrupt:
        return 130


def _fail(message: str) -> int:
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return EXIT_BAD_INPUT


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
        help="output SWC file; a directory when several SWC files are given",
    )
    options.add_argument(
        "--voxel-size",
        nargs=3,
        type=_positive_float,
        metavar=("X", "Y", "Z"),
        help="SWC coordinates are physical; voxel size along x, y, z (radii scale with X)",
    )
    options.add_argument("-j", "--jobs", type=_positive_int, default=1, help="parallel processes (default 1)")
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


def _scheduler(text: str) -> str:
    if text.startswith("local:"):
        _positive_int(text.removeprefix("local:"))  # the number of local worker processes
    return text


def _threshold(text: str) -> float | str:
    return "auto" if text == "auto" else _finite_float(text)


def _radius_step(arguments) -> RadiusProfile:
    return RadiusProfile(threshold=arguments.threshold, is2d=arguments.is2d)


def _meanshift_step(arguments) -> MeanShift:
    return MeanShift(window_radius=arguments.window_radius, order=arguments.order)


@dataclass(frozen=True)
class _Job:
    """One SWC file to process; everything a worker process needs besides the image."""

    morphology: swc.Morphology
    output: str
    steps: tuple
    voxel_size: tuple | None
    note: str


def _run_files(arguments) -> int:
    if arguments.scheduler is not None:
        return _run_on_cluster(arguments)
    into_directory = len(arguments.swc) > 1 or os.path.isdir(arguments.output)
    outputs = _output_paths(arguments.swc, arguments.output, into_directory)
    _refuse_overwriting_inputs(outputs, [*arguments.swc, arguments.image])
    morphologies = [swc.read(path) for path in arguments.swc]
    image = read_image(arguments.image)
    _take_store_voxel_size(arguments)
    if into_directory:
        os.makedirs(arguments.output, exist_ok=True)
    steps = _resolve_threshold(arguments.make_steps(arguments), image, arguments.quiet)
    described = ", then ".join(step.describe() for step in steps)
    note = f"{PROG} {_version()} {described}, {_units(arguments)}"
    jobs = [
        _Job(morphology, output, tuple(steps), arguments.voxel_size, note)
        for morphology, output in zip(morphologies, outputs, strict=True)
    ]
    progress = not arguments.quiet and sys.stderr.isatty()
    if arguments.jobs > 1 and len(jobs) > 1:
        _run_parallel(jobs, arguments.image, image, arguments.jobs, progress)
    else:
        _run_serial(jobs, image, progress)
    return 0


def _run_on_cluster(arguments) -> int:
    """The files' nodes block by block on a Dask cluster; each output is written once all its nodes are done."""
    from .distributed import connect, process_many

    _require_extra("distributed")
    if arguments.jobs > 1:
        raise InputError("--jobs and --scheduler exclude each other: the cluster's workers do the work")
    if not is_zarr(arguments.image):
        raise InputError(f"{arguments.image}: --scheduler needs a Zarr or OME-Zarr image, which workers read in blocks")
    into_directory = len(arguments.swc) > 1 or os.path.isdir(arguments.output)
    outputs = _output_paths(arguments.swc, arguments.output, into_directory)
    _refuse_overwriting_inputs(outputs, [*arguments.swc, arguments.image])
    morphologies = [swc.read(path) for path in arguments.swc]
    image, _ = open_zarr(arguments.image)
    steps = arguments.make_steps(arguments)
    if any(isinstance(step, RadiusProfile) and step.threshold == "auto" for step in steps):
        raise InputError("--threshold auto reads the whole image; give --threshold T with --scheduler")
    _take_store_voxel_size(arguments)
    note = f"{PROG} {_version()} {', then '.join(step.describe() for step in steps)}, {_units(arguments)}"
    if into_directory:
        os.makedirs(arguments.output, exist_ok=True)
    progress = not arguments.quiet and sys.stderr.isatty()
    with connect(arguments.scheduler) as client:
        node_lists = [morphology.nodes for morphology in morphologies]
        results = process_many(node_lists, image, steps, client, arguments.voxel_size, progress=progress)
    for morphology, nodes, output in zip(morphologies, results, outputs, strict=True):
        swc.write(output, swc.Morphology(nodes, morphology.comments), note=note)
    return 0


def _require_extra(module: str) -> None:
    import importlib.util

    if importlib.util.find_spec(module) is None:
        raise InputError("--scheduler needs Dask: pip install 'tavrel-neuron-utilities[dask]'")


def _take_store_voxel_size(arguments) -> None:
    """Without --voxel-size, an OME-Zarr image's own voxel size makes the SWC coordinates physical."""
    if arguments.voxel_size is not None or not is_zarr(arguments.image):
        return
    _, voxel_size = open_zarr(arguments.image)
    if voxel_size is None or voxel_size == (1.0, 1.0, 1.0):
        return
    arguments.voxel_size = voxel_size
    if not arguments.quiet:
        sizes = " ".join(map(repr, voxel_size))
        print(f"voxel size from the OME-Zarr metadata: {sizes} (x y z); --voxel-size 1 1 1 for voxel units")


def _output_paths(inputs: list[str], output: str, into_directory: bool) -> list[str]:
    if not into_directory:
        directory = os.path.dirname(os.path.abspath(output))
        if not os.path.isdir(directory):
            raise InputError(f"{output}: directory {directory} does not exist")
        return [output]
    names = [os.path.basename(path) for path in inputs]
    if len(set(names)) != len(names):
        raise InputError("several SWC inputs share a file name; they would overwrite each other")
    return [os.path.join(output, name) for name in names]


def _refuse_overwriting_inputs(outputs: list[str], inputs: list[str]) -> None:
    for output in outputs:
        for path in inputs:
            if same_file(output, path):
                raise InputError(f"{output}: output would overwrite the input {path}")


def _resolve_threshold(steps: list, image: np.ndarray, quiet: bool) -> list:
    resolved = []
    for step in steps:
        if isinstance(step, RadiusProfile) and step.threshold == "auto":
            step = RadiusProfile(threshold=otsu_threshold(image), is2d=step.is2d)
            if not quiet:
                print(f"background threshold (Otsu): {step.threshold!r}")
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


def _process_job(job: _Job, image: np.ndarray, progress: bool) -> None:
    nodes = process(job.morphology.nodes, image, job.steps, job.voxel_size, progress)
    swc.write(job.output, swc.Morphology(nodes, job.morphology.comments), note=job.note)


def _run_serial(jobs: list[_Job], image: np.ndarray, progress: bool) -> None:
    image = as_float32(image)
    per_node = progress and len(jobs) == 1
    with progress_bar(len(jobs), "file", progress and not per_node) as bar:
        for job in jobs:
            _process_job(job, image, per_node)
            bar.update()


_worker_image: np.ndarray | None = None


def _load_worker_image(path: str) -> None:
    global _worker_image
    _worker_image = read_image(path)


def _process_in_worker(job: _Job) -> None:
    assert _worker_image is not None, "the pool's initializer loads the image"
    _process_job(job, _worker_image, progress=False)


def _run_parallel(jobs, image_path, image, workers, progress) -> None:
    """Workers memory-map one float32 .npy image: the input itself when it is one."""
    with tempfile.TemporaryDirectory(prefix="tavrel-neuron-") as scratch:
        if not (image_path.lower().endswith(".npy") and image.dtype == np.float32):
            image_path = os.path.join(scratch, "image.npy")
            np.save(image_path, as_float32(image))
        context = multiprocessing.get_context("spawn")  # no fork of a process holding threads
        with ProcessPoolExecutor(
            workers, mp_context=context, initializer=_load_worker_image, initargs=(image_path,)
        ) as pool:
            futures = [pool.submit(_process_in_worker, job) for job in jobs]
            with progress_bar(len(jobs), "file", progress) as bar:
                try:
                    for future in as_completed(futures):
                        future.result()
                        bar.update()
                except BaseException:
                    pool.shutdown(cancel_futures=True)
                    raise


def _run_demo(arguments) -> int:
    from .demo import run_demo

    progress = not arguments.quiet and sys.stderr.isatty()
    run_demo(arguments.out, shape=tuple(arguments.shape), seed=arguments.seed, progress=progress)
    return 0
