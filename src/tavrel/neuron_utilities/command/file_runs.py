"""The runs of the file commands (radius, meanshift, refine, fit): SWC files and an image in, SWC files out.

The command imports this module only once its arguments are parsed: it brings
NumPy and the native module, which ``--help`` and ``--version`` do without.
"""

from __future__ import annotations

import contextlib
import importlib.util
import os
import sys
from dataclasses import dataclass, replace

import numpy as np

from ..core.auto_window import AutoWindowMeanShift
from ..core.fit import flag_names
from ..core.progress import tell
from ..core.steps import FIT_DETAILS, POSITION_FIELDS, RADIUS_FIELD, Fit, MeanShift, RadiusProfile
from ..core.summary import computed_by, fit_counts, flags_of, node_figures, summarize
from ..core.threshold import otsu_threshold
from ..core.units import positions_in_voxels, unmoved_positions
from ..errors import InputError
from ..io import report, swc
from ..io.files import (
    STANDARD_OUTPUT,
    is_standard_output,
    lies_within,
    refuse_foreign_links,
    remove_stale_partials,
    same_file,
    writes_in_place,
)
from ..io.images import Image, open_image
from ..io.provenance import TOOL, header_lines, install_hint, output_unit, tool_version
from ..io.zarr_images import is_zarr, open_zarr_image, store_root
from ..runs.engine import open_engine, resolve_windows
from ..runs.work import Work
from . import inputs
from .figures import draw_qc_figure, pyplot, save_figure

__all__ = ["run_files"]


def _steps(arguments) -> list:
    """The steps the command names, in order."""
    make = {"meanshift": _meanshift_step, "radius": _radius_step, "fit": _fit_step}
    return [make[name](arguments) for name in arguments.steps]


def _radius_step(arguments) -> RadiusProfile:
    return RadiusProfile(threshold=arguments.threshold, is2d=getattr(arguments, "is2d", False))


def _meanshift_step(arguments) -> MeanShift | AutoWindowMeanShift:
    if arguments.window_radius == "auto":
        return AutoWindowMeanShift(_radius_step(arguments), order=arguments.order)
    return MeanShift(window_radius=arguments.window_radius, order=arguments.order)


def _fit_step(arguments) -> Fit:
    if arguments.isotropic:
        raise InputError("fit samples the image in the voxel size's units; it needs no --isotropic")
    psf = None if arguments.psf is None else tuple(arguments.psf)
    return Fit(psf=psf, details=True)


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

    @property
    def background(self) -> float | None:
        """The radius step's threshold, which tells structures from background; None until resolved."""
        return self.work.background


def run_files(arguments) -> int:
    """Run a file command on its parsed arguments; returns the exit status."""
    into_directory = _names_directory(arguments.output, len(arguments.swc))
    outputs = _output_paths(arguments.swc, arguments.output, into_directory)
    _refuse_overwriting_inputs(outputs, [*arguments.swc, arguments.image])
    for path in filter(None, (arguments.report, arguments.nodes_report)):
        beside_outputs = into_directory and same_file(os.path.dirname(path) or os.curdir, arguments.output)
        if not beside_outputs:  # a directory for the outputs is made before the report is written
            _require_directory(path)
        _refuse_overwriting_inputs([path], [*arguments.swc, arguments.image, *outputs])
    figures = _figure_paths(arguments)
    reports = [*outputs, *filter(None, [arguments.report, arguments.nodes_report])]
    _refuse_overwriting_inputs(figures, [*arguments.swc, arguments.image, *reports])
    with _connection(arguments) as connection:  # a cluster starts while the inputs are read
        return _run(arguments, outputs, into_directory, figures, connection)


def _run(arguments, outputs: list[str], into_directory: bool, figures: list[str], connection) -> int:
    """The run past the checks of its output paths, on the cluster of ``connection`` (a ``Connection``) if any."""
    # A run on the files' tables reads their arrays and leaves their text in the files until they are written.
    morphologies = [swc.read(path, text_in_memory=not _runs_on_table(arguments)) for path in arguments.swc]
    # With the SWC on standard output, everything the run tells goes to stderr.
    telling = any(map(is_standard_output, outputs))
    with _told_on_stderr(telling):
        image, stored, jobs, unit = _prepare(arguments, morphologies, outputs, into_directory)
    for path in figures:  # a directory named with a trailing '/' is made once the inputs have passed
        os.makedirs(os.path.dirname(path) or os.curdir, exist_ok=True)
    _remove_stale_partials([*outputs, *figures])
    drawing = _QcFigures(figures, image) if figures else None
    progress = not arguments.quiet and sys.stderr.isatty()
    written = [None] * len(jobs)
    with _engine(arguments, image, connection) as engine:
        with _told_on_stderr(telling):
            jobs = _resolve_threshold(jobs, stored, engine, arguments.quiet)
            del stored  # the image as stored is not needed once its threshold is known
            jobs = [_resolve_windows(job, engine, arguments.quiet, unit) for job in jobs]
        with contextlib.closing(engine.run([job.work for job in jobs], progress)) as results:
            for received, (index, result) in enumerate(results, 1):
                if received == len(jobs) and connection is not None:  # the cluster closes while the file is written
                    connection.leave()
                values, details = _values_of(jobs[index], result)
                crossed = getattr(result, "crossed", None)  # figured where the voxels were read: cluster, workers
                rows = bool(arguments.nodes_report)
                formatting = getattr(engine, "in_order", map)  # worker processes format the lines too
                written[index] = _write_result(jobs[index], values, image, rows, details, crossed, formatting)
                if not arguments.quiet:  # as each file is done, above the progress bar
                    tell(report.format_summary(jobs[index].source, written[index].summary, unit))
                if drawing is not None:
                    drawing.draw(index, jobs[index], values)
    _write_reports(arguments, jobs, written, unit)
    return 0


def _told_on_stderr(telling: bool):
    return contextlib.redirect_stdout(sys.stderr) if telling else contextlib.nullcontext()


def _prepare(arguments, morphologies: list, outputs: list[str], into_directory: bool):
    """The image the steps read, the image as stored, one job per file with its steps, and the output unit.

    In memory the image is read whole and converted once; on a cluster it stays in its
    store, read block by block there.  Otsu's threshold, where asked for, is left to
    ``_resolve_threshold`` on the image as stored, once the engine can share the work.
    """
    steps = _steps(arguments)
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
        image = inputs.prepared_image(data, frame, arguments.image)
        if arguments.jobs == 1:  # with --jobs, the workers' copy is converted from the image as stored
            image = inputs.float32_image(image, arguments.image)
    header = {
        "unit": unit,
        "voxel_size": frame.voxel_size,
        "voxel_size_from": None if frame.voxel_size is None else frame.source,
        "origin": frame.origin,
        "channel": frame.channel,
        "isotropic": frame.isotropic,
    }
    on_table = _runs_on_table(arguments)
    jobs = [
        _Job(
            morphology,
            output,
            source,
            Work(_nodes_to_run(morphology, on_table), tuple(steps), frame.working_voxel_size, frame.origin),
            header,
        )
        for morphology, output, source in zip(morphologies, outputs, arguments.swc, strict=True)
    ]
    return image, data, jobs, unit


def _runs_on_table(arguments) -> bool:
    """Whether the engine runs the steps on a file's table: no step on whole lists."""
    return "fit" not in arguments.steps


def _nodes_to_run(morphology: swc.Morphology, on_table: bool):
    """What the engine runs: a file's table itself where the engine runs on tables, else its records."""
    if on_table and morphology.arrays is not None:
        return swc.TableNodes(morphology.table)
    return morphology.nodes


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
    image, calibration = open_zarr_image(arguments.image)
    if any(_radius_of(step).threshold == "auto" for step in steps if _radius_of(step) is not None):
        raise InputError("--threshold auto reads the whole image; give --threshold T with --scheduler")
    return image, inputs.frame_for(arguments, Image(image, "ZYX", voxel_size=calibration), steps)  # as in memory


def _background(steps: list) -> float | None:
    """The threshold of the steps' radius estimate, if they have one."""
    thresholds = [_radius_of(step).threshold for step in steps if _radius_of(step) is not None]
    return float(thresholds[0]) if thresholds else None


def _radius_of(step) -> RadiusProfile | None:
    if isinstance(step, AutoWindowMeanShift):
        return step.radius
    return step if isinstance(step, RadiusProfile) else None


def _connection(arguments):
    """With --scheduler, a ``Connection`` to the cluster; else nothing to enter."""
    if arguments.scheduler is None:
        return contextlib.nullcontext()
    from ..runs.cluster import Connection

    return Connection(arguments.scheduler, arguments.connect_timeout, arguments.quiet)


@contextlib.contextmanager
def _engine(arguments, image, connection):
    """The engine of the run: the cluster at --scheduler, else --jobs worker processes, else this process."""
    client = None if connection is None else connection.client()
    with open_engine(image, arguments.jobs, client=client) as engine:
        yield engine


def _resolve_windows(job: _Job, engine, quiet: bool, unit: str) -> _Job:
    """The job with the window of ``--window-radius auto`` and the fit's estimated PSF, from its file's nodes."""
    work = resolve_windows(job.work, engine)
    for asked, resolved in zip(job.work.steps, work.steps, strict=True):
        if quiet:
            continue
        if isinstance(asked, AutoWindowMeanShift):
            print(f"mean-shift window radius (auto) for {job.source}: {resolved.window_radius}", flush=True)
        if isinstance(asked, Fit) and asked.psf is None:
            sigmas = " ".join(f"{sigma:.4g}" for sigma in resolved.psf)
            print(f"PSF sigmas (estimated) for {job.source}: {sigmas} {unit} (x y z)", flush=True)
    return replace(job, work=work)


@dataclass(frozen=True)
class _Written:
    """What one file's run gave besides its output file."""

    summary: dict
    header: list[str]
    node_rows: list  # the file's rows of --nodes-report; empty without it


def _write_result(
    job: _Job, values: swc.NodeValues, image, node_rows: bool, details: list | None, crossed=None, formatting=map
):
    """Write one file's result; returns its ``_Written``: its summary, the header written and, if asked, its node rows.

    ``details``: the fit's quality, flags and move along the neurite of every node; None without a fit.
    ``crossed``: the moves onto another structure, where the engine figured them.
    ``formatting``: the ``map`` that formats the output's blocks of lines.
    """
    computed = _computed_fields(job)
    _refuse_non_finite(values, computed, job)
    note = header_lines(job.steps, **job.header)
    before = _input_values(job.morphology)
    voxel_size, origin = job.work.voxel_size, job.work.origin
    unmoved = None  # without a voxel size nor an origin, the positions rounded to single precision: the default
    if voxel_size is not None or origin is not None:

        def unmoved(rows: slice):
            return unmoved_positions(before.positions[rows], voxel_size, origin)

    swc.write_values(
        job.output, job.morphology, values, note=note, computed_fields=computed, unmoved=unmoved, map=formatting
    )
    measured = _measured(job)
    voxel_size, origin = job.work.voxel_size, job.work.origin
    summary = summarize(before, values, image.shape, voxel_size, origin, image=image, crossed=crossed, **measured)
    if details is not None:
        summary.update(fit_counts([flags for _, flags, _ in details], [along for _, _, along in details]))
    rows = _node_rows(job, before, values, image, measured, details, crossed) if node_rows else []
    return _Written(summary, note, rows)


def _computed_fields(job: _Job) -> list[int]:
    return sorted({index for step in job.steps for index in step.fields})


def _input_values(morphology: swc.Morphology) -> swc.NodeValues:
    """The positions and radii of the file as read."""
    table = morphology.arrays
    if table is not None:
        return swc.NodeValues(table.positions, table.radii)
    return _values_of_records(morphology.nodes)


def _values_of_records(records: list) -> swc.NodeValues:
    reals = swc.columns(records, (*POSITION_FIELDS, RADIUS_FIELD))
    return swc.NodeValues(reals[:, :3], reals[:, 3])


def _values_of(job: _Job, result) -> tuple[swc.NodeValues, list | None]:
    """The new positions and radii of one file's result, and the fit's details that end its records
    (None without a fit); the engine gives either records or, from a file's table, the values themselves."""
    if isinstance(result, swc.NodeValues):
        return result, None
    if not _fits(job):
        return _values_of_records(result), None
    extra = len(FIT_DETAILS)
    return _values_of_records(result), [node[-extra:] for node in result]


def _fits(job: _Job) -> bool:
    return any(isinstance(step, Fit) for step in job.steps)


def _measured(job: _Job) -> dict:
    """What the job's steps computed, as ``summarize`` takes it."""
    windows = [step.window_radius for step in job.steps if isinstance(step, MeanShift)]
    computed = computed_by(job.steps)
    return {
        "is2d": any(getattr(step, "is2d", False) for step in job.steps),
        "computed": computed,
        "window_radius": windows[0] if windows else None,
        "background": job.background if "positions" in computed else None,  # for moves onto other structures
    }


NODE_COLUMNS = ["input", "id", "moved", "radius_before", "radius_after"]


FIT_COLUMNS = ["quality", "flags"]


def _node_columns(job: _Job) -> list[str]:
    """The columns of --nodes-report: the flags the summary counts, or the fit's quality and flags."""
    return NODE_COLUMNS + (FIT_COLUMNS if _fits(job) else _node_flags(_measured(job)))


def _node_flags(measured: dict) -> list[str]:
    return ["outside", *flags_of(measured["computed"], measured["window_radius"], measured["background"])]


def _node_rows(job: _Job, before, values, image, measured: dict, details: list | None, crossed) -> list[list]:
    figures = node_figures(
        before,
        values,
        image.shape,
        job.work.voxel_size,
        job.work.origin,
        measured["is2d"],
        measured["window_radius"],
        image,
        measured["background"],
        crossed,
    )
    if details is None:
        flags = np.column_stack([figures[flag] for flag in _node_flags(measured)]).astype(int)
        tails = flags.tolist()
    else:
        tails = [[quality, " ".join(flag_names(flagged))] for quality, flagged, _ in details]
    ids = job.morphology.links()[:, 0].tolist()
    columns = zip(ids, figures["moved"].tolist(), before.radii.tolist(), values.radii.tolist(), tails, strict=True)
    return [[job.source, id_, moved, old, new, *tail] for id_, moved, old, new, tail in columns]


def _write_reports(arguments, jobs: list[_Job], written: list[_Written], unit: str) -> None:
    """Every file's summary and header to --report, every node to --nodes-report."""
    if arguments.report:
        rows = [
            {"input": job.source, "output": job.output, "unit": unit, **done.summary, "header": " | ".join(done.header)}
            for job, done in zip(jobs, written, strict=True)
        ]
        report.write_report(arguments.report, rows, {"tool": TOOL, "version": tool_version()})
    if arguments.nodes_report:
        columns = _node_columns(jobs[0])
        report.write_csv(arguments.nodes_report, columns, [row for done in written for row in done.node_rows])


def _names_directory(output: str, count: int) -> bool:
    """Whether ``-o`` names a directory, as ``_is_directory_name`` tells; ``-`` is standard output."""
    if output == STANDARD_OUTPUT:
        if count > 1:
            raise InputError("-o - writes one SWC file to standard output; give a directory for several")
        return False
    return _is_directory_name(output, count, "-o")


def _is_directory_name(path: str, count: int, option: str) -> bool:
    """Whether ``path`` names a directory: one that exists, or one to create, written with a trailing '/'.

    ``count`` SWC files: several need a directory.
    """
    if os.path.isdir(path):
        return True
    if path.endswith(tuple(filter(None, (os.sep, os.altsep)))):
        if os.path.lexists(path.rstrip(os.sep + (os.altsep or ""))):
            raise InputError(f"{path}: names a directory, but a file of that name exists")
        return True
    if count > 1:
        raise InputError(
            f"{path}: {count} SWC files need a directory for {option}: an existing one, or a name ending in '/' to make"
        )
    return False


def _figure_paths(arguments) -> list[str]:
    """Where ``--figure`` writes each file's figure; refuses what cannot be drawn before any work."""
    figure = arguments.figure
    if figure is None:
        return []
    if importlib.util.find_spec("matplotlib") is None:
        raise InputError(f"--figure needs matplotlib: {install_hint('plot')}")
    if arguments.scheduler is not None:
        raise InputError("--figure draws the maximum projection of the whole image; it does not work with --scheduler")
    if not _is_directory_name(figure, len(arguments.swc), "--figure"):
        if not figure.lower().endswith(".png"):
            raise InputError(f"{figure}: --figure writes a PNG file: give a name ending in .png, or a directory")
        _require_directory(figure)
        return [figure]
    names = [os.path.splitext(os.path.basename(path))[0] + ".png" for path in arguments.swc]
    if len(set(names)) != len(names):
        raise InputError("several SWC inputs share a name without suffix; their figures would overwrite each other")
    return [os.path.join(figure, name) for name in names]


class _QcFigures:
    """The ``--figure`` of every file, drawn as the file's result comes, on the projection computed once."""

    def __init__(self, paths: list[str], image):
        self.paths = paths
        self.plt = pyplot()
        self.projection = np.asarray(image).max(axis=0)

    def draw(self, index: int, job: _Job, values: swc.NodeValues) -> None:
        voxel_size, origin = job.work.voxel_size, job.work.origin
        computed = _computed_fields(job)
        after = positions_in_voxels(values.positions, voxel_size, origin)[:, :2]
        before = None
        if set(computed) & set(POSITION_FIELDS):
            before = positions_in_voxels(_input_values(job.morphology).positions, voxel_size, origin)[:, :2]
        radii = None
        if RADIUS_FIELD in computed:  # radii are in the unit along x
            radii = values.radii / (1.0 if voxel_size is None else voxel_size[0])
        title = f"{job.source}: " + ", then ".join(step.describe() for step in job.steps)
        figure = draw_qc_figure(self.plt, self.projection, before, after, radii, title)
        save_figure(self.plt, figure, self.paths[index])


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
    """Refuse an output that is an input, lies inside an input's Zarr store, or follows a link it must not."""
    for output in outputs:
        if output == STANDARD_OUTPUT:
            continue
        refuse_foreign_links(output)
        for path in inputs:
            if same_file(output, path):
                raise InputError(f"{output}: output would overwrite the input {path}")
            if is_zarr(path) and lies_within(output, store_root(path)):
                raise InputError(f"{output}: output would lie inside the input store {store_root(path)}")


def _resolve_threshold(jobs: list[_Job], image: np.ndarray, engine, quiet: bool) -> list[_Job]:
    """The jobs with Otsu's threshold of ``image``, computed once by ``engine``, for every radius estimate that asks."""
    otsu = None

    def resolve(radius: RadiusProfile) -> RadiusProfile:
        nonlocal otsu
        if radius.threshold != "auto":
            return radius
        if otsu is None:
            otsu = otsu_threshold(image, engine.map)
            if not quiet:
                print(f"background threshold (Otsu): {otsu!r}")
        return replace(radius, threshold=otsu)

    def resolved(step):
        if isinstance(step, RadiusProfile):
            return resolve(step)
        if isinstance(step, AutoWindowMeanShift):
            return replace(step, radius=resolve(step.radius))
        return step

    for index, job in enumerate(jobs):
        steps = tuple(map(resolved, job.steps))
        jobs[index] = replace(job, work=replace(job.work, steps=steps, background=_background(steps)))
    return jobs


def _refuse_non_finite(values: swc.NodeValues, fields: list[int], job: _Job) -> None:
    finite = np.ones(len(values), dtype=bool)
    for index in fields:  # a column at a time, with no copy of them all
        finite &= np.isfinite(
            values.radii if index == RADIUS_FIELD else values.positions[:, index - POSITION_FIELDS[0]]
        )
    ids = [] if finite.all() else job.morphology.links()[~finite, 0].tolist()
    if ids:
        orders = [f"--order {step.order!r}" for step in job.steps if hasattr(step, "order")]
        overflow = f", or {orders[0]} makes the weights overflow for its intensities" if orders else ""
        raise InputError(
            f"{job.output}: not written: {len(ids)} nodes got values that are not finite numbers"
            f" (ids {report.shown_ids(ids)});"
            f" the image holds NaN or infinite values{overflow}"
        )
