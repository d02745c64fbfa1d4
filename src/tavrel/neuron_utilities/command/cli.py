"""The ``tavrel-neuron`` command: radius profiling and mean-shift refinement of SWC files.

Run ``tavrel-neuron --help`` (or ``python -m tavrel.neuron_utilities --help``)
for the subcommands.  Bad input ends the run with one line on stderr and exit
status 2; outputs are written atomically.  An output that could not be written
for want of room (a full disk, a quota, ``ulimit -f``) ends it with status 3, a
pipe closed before the output was written in full with 141 (as a process
killed by SIGPIPE).  SIGINT and SIGTERM stop a run with exit status 130 and
143, leaving no temporary file and no worker behind.
"""

from __future__ import annotations

# Only the standard library and modules without NumPy here: ``--help`` and ``--version`` import
# nothing more, and a run sets the BLAS thread count before the first import of NumPy.
import argparse
import contextlib
import errno
import math
import os
import re
import signal
import sys

from ..errors import ClusterError, InputError, ThresholdUndefined
from ..io.files import NO_ROOM, STANDARD_OUTPUT_NAME
from ..io.provenance import TOOL, tool_version
from ..runs.blas_threads import limit_blas_threads
from ..runs.scheduler_address import CONNECT_TIMEOUT, check_address
from ..runs.stopping import Stopped, stop_on_signals

EXIT_FAILURE = 1
EXIT_BAD_INPUT = 2
EXIT_NO_ROOM = 3
EXIT_CLOSED_PIPE = 128 + signal.SIGPIPE
INT32_MAX = 2**31 - 1
# What argparse takes for a negative number rather than an option: also -1e-3, -.5E+2, -inf.
NEGATIVE_NUMBER = re.compile(r"^-(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$|^-(inf|infinity|nan)$", re.IGNORECASE)


def main(argv: list[str] | None = None) -> int:
    """Entry point of the command; returns the exit status."""
    limit_blas_threads()  # for this process and the worker processes it starts
    parser = build_parser()
    arguments = parser.parse_args(argv)
    try:
        with stop_on_signals():
            return arguments.run(arguments)
    except ThresholdUndefined as error:
        return _fail(f"{error}; give --threshold")
    except ClusterError as error:
        return _fail(str(error), EXIT_FAILURE)
    except BrokenPipeError as error:
        _leave_standard_output()
        return _fail(_describe(error), EXIT_CLOSED_PIPE)
    except (InputError, OSError) as error:
        return _fail(_describe(error), EXIT_NO_ROOM if getattr(error, "errno", None) in NO_ROOM else EXIT_BAD_INPUT)
    except MemoryError as error:  # where no check foresaw it, as under ulimit -v
        return _fail(f"out of memory: {error}")
    except Stopped as stop:
        print(f"{TOOL}: stopped by {stop}", file=sys.stderr)
        return stop.exit_status
    except KeyboardInterrupt:
        return 130
    except Exception as error:
        if not _lost_a_worker(error):
            raise
        return _fail("a worker process died (killed, or out of memory?)", EXIT_FAILURE)


def _lost_a_worker(error: Exception) -> bool:
    """Whether a pool of worker processes broke; only runs that start one load its module."""
    pools = sys.modules.get("concurrent.futures.process")
    return pools is not None and isinstance(error, pools.BrokenProcessPool)


def _fail(message: str, status: int = EXIT_BAD_INPUT) -> int:
    with contextlib.suppress(OSError):  # stderr itself may be the closed pipe
        print(f"{TOOL}: error: {message}", file=sys.stderr)
    # The run ends here: reads a failure cut short (Zarr's chunk tasks) would log at exit that they were pending.
    import logging  # here, off the path of --version and --help

    logging.getLogger("asyncio").disabled = True
    return status


def _describe(error: Exception) -> str:
    if isinstance(error, OSError) and error.filename is None and error.errno in {errno.EPIPE, *NO_ROOM}:
        return f"{STANDARD_OUTPUT_NAME}: {error.strerror}"  # a message printed on stdout
    if isinstance(error, OSError) and error.filename is not None:
        return f"{error.filename}: {error.strerror or error}"
    return str(error)


def _leave_standard_output() -> None:
    """Point stdout at /dev/null: what is still buffered for the closed pipe cannot fail again at exit."""
    with contextlib.suppress(OSError, ValueError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)


class _Parser(argparse.ArgumentParser):
    """Reports usage errors as one line (no usage dump) with exit status 2; takes -1e-3 for a number."""

    def __init__(self, *arguments, **options):
        super().__init__(*arguments, **options)
        self._negative_number_matcher = NEGATIVE_NUMBER

    def error(self, message):
        self.exit(EXIT_BAD_INPUT, f"{self.prog}: error: {message} (see --help)\n")


def build_parser() -> argparse.ArgumentParser:
    """The argument parser with the subcommands radius, meanshift, refine, fit and demo."""
    overview = f"{TOOL} COMMAND --help shows a command's options and examples"
    parser = _Parser(prog=TOOL, description=DESCRIPTION, epilog=overview)
    parser.add_argument("--version", action="version", version=f"{TOOL} {tool_version()}")
    commands = parser.add_subparsers(
        title="commands", dest="command", required=True, metavar="COMMAND", parser_class=_Parser
    )
    files = _files_options()
    radius = commands.add_parser(
        "radius", parents=[files], help="estimate every node's radius (profile_radius)", **_ending("radius")
    )
    _radius_options(radius)
    radius.set_defaults(run=_run_files, steps=("radius",))
    meanshift = commands.add_parser(
        "meanshift",
        parents=[files],
        help="move nodes to the intensity centre (neuron_meanshift)",
        **_ending("meanshift"),
    )
    _meanshift_options(meanshift)
    _threshold_option(meanshift, "background threshold for the radii of --window-radius auto, or 'auto' for Otsu's")
    meanshift.set_defaults(run=_run_files, steps=("meanshift",))
    refine = commands.add_parser(
        "refine", parents=[files], help="meanshift, then radius on the moved nodes", **_ending("refine")
    )
    _meanshift_options(refine)
    _radius_options(refine)
    refine.set_defaults(run=_run_files, steps=("meanshift", "radius"))
    fit = commands.add_parser(
        "fit",
        parents=[files],
        help="sub-voxel centres and radii from cross-section fits, in physical units",
        **_ending("fit"),
    )
    _fit_options(fit)
    fit.set_defaults(run=_run_files, steps=("fit",))
    demo = commands.add_parser("demo", help="run both on a synthetic neuron and report errors", **_ending("demo"))
    _demo_options(demo)
    demo.set_defaults(run=_run_demo)
    return parser


DESCRIPTION = "Radius profiling, mean-shift refinement and cross-section fits of SWC files against a 3-D image."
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
    "fit": [
        "tavrel-neuron fit cells.swc stack.tif -o fitted.swc --nodes-report nodes.csv",
        "tavrel-neuron fit cells.swc stack.npy --voxel-size 0.3 0.3 0.9 --unit um --psf 0.12 0.12 0.4 -o fitted.swc",
    ],
    "demo": ["tavrel-neuron demo --out demo-run"],
}
SWC_UNITS = {"nm": "nm", "µm": "µm", "um": "µm", "mm": "mm", "voxel": "voxel"}  # as the image metadata names them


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
        help="output SWC file ('-' for standard output), or a directory, existing or named with a trailing '/', "
        "which several SWC files need",
    )
    _xyz_option(
        options,
        "--voxel-size",
        _positive_float,
        "SWC coordinates are physical; voxel size along x, y, z (radii scale with X)",
    )
    options.add_argument(
        "--unit", type=_unit, help="unit of --voxel-size, and of the coordinates unless --swc-unit names theirs"
    )
    options.add_argument(
        "--swc-unit",
        type=_swc_unit,
        metavar="UNIT",
        help="unit of the SWC coordinates: nm, µm (um), mm or voxel; the image's voxel size (from its metadata, "
        "or --voxel-size in --unit) is converted to it",
    )
    _xyz_option(
        options, "--origin", _finite_float, "position of the centre of voxel (0, 0, 0) in SWC units (default 0 0 0)"
    )
    options.add_argument(
        "--channel", type=_non_negative_int, metavar="N", help="channel or colour sample to use (from 0)"
    )
    options.add_argument(
        "--isotropic",
        action="store_true",
        help="resample the image to cubic voxels of the x spacing before estimating",
    )
    options.add_argument(
        "--report", type=_report_path, metavar="FILE", help="write the per-file summaries to FILE (.csv or .json)"
    )
    options.add_argument(
        "--figure",
        metavar="FILE.png",
        help="draw a QC figure (needs matplotlib): the maximum projection along z with the nodes read and written, "
        "moves and radii; a directory, existing or named with a trailing '/', receives one per SWC file "
        "(cells.png for cells.swc), which several SWC files need",
    )
    options.add_argument(
        "--nodes-report",
        type=_nodes_report_path,
        metavar="FILE.csv",
        help="write one row per node to FILE.csv: its file, id, distance moved, radius before and after, and "
        "flags (outside, radius 0, radius at the image's edge, moved farther than the window's radius; "
        "for fit: the fit's quality and flags)",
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


def _xyz_option(options: argparse.ArgumentParser, flag: str, value_type, help_text: str) -> None:
    """An option of three numbers, along x, y and z."""
    options.add_argument(flag, nargs=3, type=value_type, metavar=("X", "Y", "Z"), help=help_text)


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


def _fit_options(parser):
    _xyz_option(
        parser,
        "--psf",
        _positive_float,
        "Gaussian PSF sigmas along x, y, z in the units of the voxel size (default: estimated from the image)",
    )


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
    parser.add_argument("--seed", type=_non_negative_int, default=0, help="random seed, from 0 up (default 0)")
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
    from ..io.report import REPORT_SUFFIXES  # with the file helpers it brings: only for runs that write one

    if os.path.splitext(text)[1].lower() not in REPORT_SUFFIXES:
        raise argparse.ArgumentTypeError(f"expected a file name ending in .csv or .json, got {text!r}")
    return text


def _swc_unit(text: str) -> str:
    if text not in SWC_UNITS:
        raise argparse.ArgumentTypeError(f"expected one of {', '.join(SWC_UNITS)}, got {text!r}")
    return SWC_UNITS[text]


def _nodes_report_path(text: str) -> str:
    if os.path.splitext(text)[1].lower() != ".csv":
        raise argparse.ArgumentTypeError(f"expected a file name ending in .csv, got {text!r}")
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


def _run_files(arguments) -> int:
    from .file_runs import run_files

    return run_files(arguments)


def _run_demo(arguments) -> int:
    from . import inputs
    from .demo import MEMORY_PER_VOXEL, run_demo

    shape = tuple(arguments.shape)
    inputs.require_memory(f"demo --shape {' '.join(map(str, shape))}", math.prod(shape) * MEMORY_PER_VOXEL)
    progress = not arguments.quiet and sys.stderr.isatty()
    run_demo(arguments.out, shape=shape, seed=arguments.seed, progress=progress)
    return 0
