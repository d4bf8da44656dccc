#!/usr/bin/env bash
# Turns the functional casts of the tree (`size_t(x)`, `uint8_t(v)`) into
# static_cast, the one cast style, with clang-tidy's google-readability-casting
# fixes. Meant to run once over the whole tree, before clang-format
# (.clang-format) re-lays the lines it made longer; then build and test.
#   scripts/unify-casts.sh [BUILD_DIR]
# BUILD_DIR: a configured build whose compile_commands.json lists every file
# (default build-san, which also builds the fuzz targets; build/ lacks them).
# Prints the casts clang-tidy could not rewrite (conversions through a
# library's own operator, e.g. nlohmann::json to int64_t) for a hand fix.
set -euo pipefail
cd "$(dirname "$0")/.."
buildDir=${1:-build-san}
if [ ! -f "$buildDir/compile_commands.json" ]; then
  echo "unify-casts: no $buildDir/compile_commands.json (configure that build first)" >&2
  exit 2
fi
root=$(pwd)
code="$root/(main|face_report|segment|platform|preview|tests|bench|fuzz)/"
run-clang-tidy -p "$buildDir" -j"$(nproc)" -checks='-*,google-readability-casting' \
  -header-filter="$code" -fix -quiet "$code" >/dev/null 2>&1
run-clang-tidy -p "$buildDir" -j"$(nproc)" -checks='-*,google-readability-casting' \
  -header-filter="$code" -quiet "$code" 2>/dev/null | grep 'warning:' | sort -u || true
