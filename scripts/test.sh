#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs every test:
#   1. all tests (labels unit and media) of the normal build (build/);
#   2. a clang build of everything with AddressSanitizer,
#      UndefinedBehaviorSanitizer and libFuzzer instrumentation (build-san/),
#      and the same tests under the sanitizers (leak checks on), but for the
#      end-to-end model runs listed below;
#   3. every fuzz target of fuzz/ for ZENTRO_FUZZ_SECONDS seconds each
#      (default 60), as many at once as there are CPUs.
# A failing test, a sanitizer report or a fuzz finding fails the run; the
# time of each step is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzzSeconds=${ZENTRO_FUZZ_SECONDS:-60}
jobs=$(nproc)
san=build-san
durations=()
timesFile=$(mktemp)
trap 'rm -f "$timesFile"' EXIT
childCpu() {  # CPU seconds (user + system) of the finished child processes, into cpu
  times >"$timesFile"  # a builtin in this shell: a subshell would count its own children
  cpu=$(tail -n 1 "$timesFile" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } printf "%d", t }')
}
step() {  # step NAME COMMAND...: runs the command and records its wall and CPU time
  local name=$1 start=$SECONDS cpu before
  shift
  childCpu
  before=$cpu
  echo "== $name" >&2
  "$@"
  childCpu
  durations+=("$(printf '%-32s %5d s wall %6d s CPU' "$name" $((SECONDS - start)) $((cpu - before)))")
}

# The tests' output is kept, so that skipped tests (missing media outside
# CI) are counted at the end.
testLog=$(mktemp)
trap 'rm -f "$timesFile" "$testLog"' EXIT
runTests() { ctest "$@" 2>&1 | tee -a "$testLog"; }

# Both builds (gcc in build/, clang in build-san/) fail on any warning in the
# project's own code.
export ZENTRO_WERROR=ON
step "set-up and build" scripts/setup.sh
step "test media" scripts/fetch_test_media.sh
step "tests (unit and media)" runTests --test-dir build --output-on-failure -j"$jobs"

configureSan() {
  if [ ! -f "$san/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$san" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZENTRO_SANITIZE=ON -DZENTRO_FUZZ=ON -DZENTRO_WERROR=ON
  else
    cmake -S . -B "$san" -DZENTRO_WERROR=ON
  fi
  # The one clang build: everything is built there (the tool, the tests, the
  # benches and the fuzz targets), so clang keeps building all of it; the
  # benches are not run under the sanitizers.
  cmake --build "$san" -j"$jobs"
  # The tests find the unpacked Debian media beside their build.
  ln -sfn ../build/test-media "$san/test-media"
}
step "sanitizer build" configureSan

# Leak checks stay on (LeakSanitizer); undefined behaviour already aborts
# (-fno-sanitize-recover=all), so every report fails its test.
export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Leaks inside libraries (not ours) are listed in fuzz/lsan.supp.
export LSAN_OPTIONS=suppressions=$(pwd)/fuzz/lsan.supp
# The end-to-end model runs on the real photos and clips stay out of the
# sanitizer run: their time goes into XNNPACK, which is not instrumented, and
# they run in the normal build above. Every other test (the face and body
# pipeline on a few real photos and segment mode on generated clips included)
# runs under the sanitizers. ZENTRO_SAN_EXCLUDE= (empty) runs them all.
defaultExclude='^(FaceServiceMedia\.(ManifestPhotosHaveTheirFaces|MirrorImageNegatesYawAndKeepsPitch|ExifOrientationsGiveTheUprightBox|FaceReportOnRealPhotosKeepsStandardErrorEmpty|FacesFillingTheFrameAreFound|ProfileYawFollowsTheFacingDirection|OpenMouthGivesAFarLargerLipValue)|FaceReportToolMedia\.RealPhotosInSortedOrder|BodyDetectionMedia\.CountsPeopleOnPhotosAndNoneWithoutPeople|SegmentPeopleMedia\..*)$'
sanExclude=${ZENTRO_SAN_EXCLUDE-$defaultExclude}
sanTests() {
  if [ -n "$sanExclude" ]; then
    runTests --test-dir "$san" --output-on-failure -j"$jobs" -E "$sanExclude"
  else
    runTests --test-dir "$san" --output-on-failure -j"$jobs"
  fi
}
step "sanitizer unit tests" sanTests
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

fuzzAll() {
  local logs=$san/fuzz-logs target failed=0 runs
  rm -rf "$logs"
  mkdir -p "$logs"
  local targets=($(cd fuzz && ls -- *.cpp | sed 's/\.cpp$//'))
  for target in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
    (
      status=0
      ZENTRO_FUZZ_NO_BUILD=1 scripts/fuzz.sh "$target" "$fuzzSeconds" >"$logs/$target.log" 2>&1 || status=$?
      echo "$status" >"$logs/$target.status"
    ) &
  done
  wait
  for target in "${targets[@]}"; do
    if [ "$(cat "$logs/$target.status" 2>/dev/null)" = 0 ]; then
      runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$target.log" | grep -o '[0-9]*$' || echo '?')
      echo "fuzz $target: no finding in $fuzzSeconds s, $runs inputs" >&2
    else
      echo "fuzz $target: FINDING (log $logs/$target.log, input in $san/fuzz-artifacts/)" >&2
      tail -n 60 "$logs/$target.log" >&2
      failed=1
    fi
  done
  return $failed
}
step "fuzzing (${fuzzSeconds} s a target)" fuzzAll

printf '%s\n' "${durations[@]}" >&2
skipped=$(grep -c -- '\*\*\*Skipped' "$testLog" || true)
echo "skipped tests: $skipped (missing media outside CI; under CI=true missing media fails its test)" >&2
