#!/usr/bin/env bash
# Builds one fuzz target with clang (ASan, UBSan, libFuzzer) in its own build
# folder and runs it for SECONDS seconds:
#
#   fuzz/run.sh TARGET SECONDS [libFuzzer options...]
#   fuzz/run.sh list
#
# TARGET is a name from fuzz/CMakeLists.txt (json, metadata_literal,
# qiro_reader, sofa_hrtf, audio_loader, project_document, user_files,
# drop_text, qiro_info, qiro_ambix, osc_message). The committed seeds in
# fuzz/corpus/TARGET are read, never written: what the run finds goes to
# $FUZZ_DIR/corpus/TARGET, crashes to $FUZZ_DIR/artifacts/TARGET/.
# fuzz/TARGET.dict is used when present.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${FUZZ_DIR:-$root/build-fuzz}"

targets=$(sed -n 's/^ *qiro_fuzz_target(\([a-z_]*\) .*/\1/p' "$here/CMakeLists.txt")
if [[ "${1:-}" == list ]]; then
  echo "$targets"
  exit 0
fi
if [[ $# -lt 2 ]] || ! grep -qx "$1" <<<"$targets"; then
  echo "usage: fuzz/run.sh TARGET SECONDS [libFuzzer options...]  (fuzz/run.sh list names the targets)" >&2
  exit 2
fi
target="$1"
seconds="$2"
shift 2

if [[ ! -f "$build/build.ninja" ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQIRO_FUZZ=ON -DQIRO_BUILD_TESTS=OFF -DQIRO_BUILD_BENCH=OFF
fi
cmake --build "$build" --target "fuzz_$target" -j "${JOBS:-2}"

work="$build/corpus/$target"
artifacts="$build/artifacts/$target"
mkdir -p "$work" "$artifacts"
# A unit slower than 10 s counts as a hang.
options=(-max_total_time="$seconds" -timeout=10 -handle_xfsz=0 -rss_limit_mb=2048 -malloc_limit_mb=1024
         -artifact_prefix="$artifacts/" -print_final_stats=1)
[[ -f "$here/$target.dict" ]] && options+=(-dict="$here/$target.dict")
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$build/fuzz/fuzz_$target" "${options[@]}" "$@" "$work" "$here/corpus/$target"
