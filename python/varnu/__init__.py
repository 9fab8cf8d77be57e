"""varnu: plot rendering on the GPU or to SVG.

The native module ``varnu._internal`` renders render-params documents; ``varnu.zarr`` serves the
store reads that Zarr-backed layers and font fetches make.
"""
