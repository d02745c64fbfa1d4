"""The documented modules under their first names give the very objects of the modules that hold them."""

import importlib

import pytest

FACADES = {
    "swc": "io.swc",
    "images": "io.images",
    "zarr_images": "io.zarr_images",
    "checks": "core.checks",
    "synthetic": "core.synthetic",
    "distributed": "runs.cluster",
}
PROCESSING = {
    "MeanShift": "core.steps",
    "RadiusProfile": "core.steps",
    "Fit": "core.steps",
    "AutoWindowMeanShift": "core.auto_window",
    "process": "runs.engine",
    "positions_in_voxels": "core.units",
    "to_voxel_units": "core.units",
    "unmoved_positions": "core.units",
    "estimate_radii": "core.auto_window",
    "auto_window_radius": "core.auto_window",
    "as_float32": "core.float32",
    "otsu_threshold": "core.threshold",
    "progress_bar": "core.progress",
}


def _module(name):
    return importlib.import_module(f"tavrel.neuron_utilities.{name}")


@pytest.mark.parametrize(("facade", "home"), list(FACADES.items()))
def test_a_facade_exports_its_modules_api(facade, home):
    if facade == "distributed":
        pytest.importorskip("distributed", reason="needs the 'dask' extra (dask.distributed)")
    exported, source = _module(facade), _module(home)
    assert exported.__all__ == source.__all__
    for name in source.__all__:
        assert getattr(exported, name) is getattr(source, name), name


def test_processing_exports_the_python_api():
    processing = _module("processing")
    assert sorted(processing.__all__) == sorted(PROCESSING)
    for name, home in PROCESSING.items():
        assert getattr(processing, name) is getattr(_module(home), name), name


def test_cli_main_is_the_commands():
    assert _module("cli").main is _module("command.cli").main
