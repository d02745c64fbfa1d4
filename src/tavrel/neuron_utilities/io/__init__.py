"""The I/O layer: SWC, images, Zarr, metadata, provenance, reports and atomic files."""
