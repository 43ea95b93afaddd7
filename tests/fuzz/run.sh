#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each of them in turn.
#
#   tests/fuzz/run.sh                  short form: 30 seconds a target
#   tests/fuzz/run.sh --seconds 1800   long form
#   options: --seconds N    time per target (wall clock)
#            --jobs J       parallel fuzzing processes per target (fork mode)
#            --targets "a b"  only these targets (names without _fuzz)
#            --build DIR    build folder (default build-fuzz)
#
# Each target first replays its committed seeds (tests/fuzz/corpus/<target>,
# and the files directly in tests/fuzz/corpus) and what earlier runs in the
# same build folder found, then mutates for the
# given time. New inputs go into DIR/fuzz-corpus/<target>, crashes and hangs
# into DIR/fuzz-artifacts/; a finding makes the script fail (after every
# target has run), and the input that shows it belongs in the seed corpus
# once the fault is mended. The last lines print each target's figures.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=30
jobs=1
targets=""
build=build-fuzz
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --targets) targets="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--jobs J] [--targets \"a b\"] [--build DIR]" >&2; exit 2 ;;
  esac
done
case "$seconds$jobs" in
  *[!0-9]*) echo "--seconds and --jobs take whole numbers" >&2; exit 2 ;;
esac

if [ -z "$targets" ]; then
  for source in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    targets="$targets ${name%_fuzz}"
  done
fi

echo "== building the fuzz targets with clang in $build"
cmake -S . -B "$build" -G Ninja -DTAVRIN_FUZZ=ON -DTAVRIN_WINDOW=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
built=()
for t in $targets; do built+=("${t}_fuzz"); done
cmake --build "$build" --target "${built[@]}"

mkdir -p "$build/fuzz-artifacts"
# Inputs that crashed, leaked, hung or ran out of memory; a slow unit (one
# that took long on a busy machine) is no finding.
findings() {
  find "$build/fuzz-artifacts" -type f \( -name "$1-crash-*" -o -name "$1-leak-*" \
    -o -name "$1-timeout-*" -o -name "$1-oom-*" \) | wc -l
}
failed=()
summary=()
for t in $targets; do
  target="${t}_fuzz"
  # The seeds: the target's own folder, and the files directly in corpus/,
  # which any target may take.
  seeds="$build/fuzz-seeds/$target"
  work="$build/fuzz-corpus/$target"
  log="$build/fuzz-artifacts/$target.log"
  rm -rf "$seeds"
  mkdir -p "$work" "$seeds"
  find tests/fuzz/corpus -maxdepth 1 -type f -exec cp {} "$seeds" \;
  if [ -d "tests/fuzz/corpus/$target" ]; then cp "tests/fuzz/corpus/$target"/* "$seeds"; fi
  echo "== $target: $seconds s, $jobs job(s)"
  before=$(findings "$target")
  options=(-max_total_time="$seconds" -print_final_stats=1 -timeout=25 -rss_limit_mb=4096
           -artifact_prefix="$build/fuzz-artifacts/$target-")
  if [ "$jobs" -gt 1 ]; then options+=(-fork="$jobs" -ignore_crashes=1); fi
  set +e
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/tests/fuzz/$target" "${options[@]}" "$work" "$seeds" >"$log" 2>&1
  status=$?
  set -e
  tail -n 3 "$log"
  after=$(findings "$target")
  if [ "$status" -ne 0 ] || [ "$after" -ne "$before" ]; then
    failed+=("$target")
    echo "!! $target found a fault (exit $status); see $log and $build/fuzz-artifacts/" >&2
  fi
  # The single-process form ends with its statistics; the fork form only
  # counts as it goes ("#N: cov: ...").
  execs=$( (grep -ao 'stat::number_of_executed_units: [0-9]*' "$log" || true) |
          awk '{s += $2} END {print s + 0}')
  if [ "$execs" -eq 0 ]; then
    execs=$( (grep -aoE '^#[0-9]+' "$log" || true) | tail -n 1 | tr -d '#')
  fi
  cover=$( (grep -aoE '(cov|ft): [0-9]+' "$log" || true) | tail -n 2 | tr '\n' ' ')
  summary+=("$target: $execs executions, ${cover}corpus $(ls "$work" | wc -l) inputs, exit $status")
done

echo "== figures"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "== findings in: ${failed[*]}" >&2
  exit 1
fi
echo "== no findings"
