#!/usr/bin/env bash
# Rebuilds the small SOFA test files from their CDL text: ncgen (Debian
# package netcdf-bin) writes netCDF-4, and h5repack (hdf5-tools) rewrites it
# with HDF5 1.8 to 1.10 objects, which libmysofa reads (it rejects what
# netCDF 4.9 writes by default as "unsupported format"). The .sofa files are
# kept in the tree, so the tests need neither tool; run this only after
# changing a .cdl file.
set -euo pipefail
cd "$(dirname "$0")"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for cdl in *.cdl; do
  ncgen -k nc4 -o "$scratch/${cdl%.cdl}.nc" "$cdl"
  h5repack --low=1 --high=2 "$scratch/${cdl%.cdl}.nc" "${cdl%.cdl}.sofa"
done
