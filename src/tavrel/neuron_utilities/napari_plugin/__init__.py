"""napari plugin: SWC reader and writer, and a dock widget that refines nodes over an image.

Installed with the ``napari`` extra (``pip install ".[napari]"``); the manifest is
``napari.yaml`` next to this file.  Only the dock widget imports napari and Qt.
"""
