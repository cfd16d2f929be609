#!/usr/bin/env bash
# Runs every test: the suite on the release build (build/), the whole suite
# under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/) and
# under ThreadSanitizer (build-tsan/), and a short run of every fuzz target
# (build-fuzz/). Sanitizer reports, also those of the program the
# end-to-end tests start, are written to files and any report fails the
# run. Build the trees first:
#   ./setup.sh --with-browser --with-sanitizers --with-fuzz
#
# Everything a run writes (logs, reports, the tests' temporary folders) goes
# to one folder under /tmp. A run that passes removes it; a run that fails
# keeps its logs and reports there and names the folder at its end.
# Ctrl+C stops every test and removes it all.
set -uo pipefail
cd "$(dirname "$0")"
root="$(pwd)"
jobs="$(nproc)"

# Every tree must be built before anything runs: one that is missing is
# named with the setup.sh option that builds it.
missing=0
need_tree() {  # dir file-it-builds setup-options
  [ -e "$1/$2" ] && return 0
  echo "test.sh: $1/ is missing or not built; build it with: ./setup.sh${3:+ $3}" >&2
  missing=1
}
need_tree build tests/vostrelin_tests ""
need_tree build-asan tests/vostrelin_tests --with-sanitizers
need_tree build-tsan tests/vostrelin_tests --with-sanitizers
need_tree build-fuzz fuzz/fuzz_frames --with-fuzz
if [ "$missing" = 1 ]; then
  echo "test.sh: nothing was run; ./setup.sh --with-browser --with-sanitizers --with-fuzz builds every tree" >&2
  exit 2
fi

work="$(mktemp -d /tmp/vostrelin-test.XXXXXX)"
# Cleared once the run has passed or been stopped; until then a failure
# (of the tests or of this script) keeps the logs.
keep=1

# Left out of the sanitized suites, each followed by why (printed with the
# skipped tests):
# - ManyReconnectsLeaveNothingBehind compares resident size across 2500
#   reconnects; the sanitizers' allocators hold freed memory on purpose, and
#   the instrumented sessions do not reach 1500 within its deadline.
# - AcceptFailuresAreReportedWithoutSpinning fills the descriptor table; the
#   sanitizers' runtime needs a descriptor (a pipe) to check whether memory
#   can be read, and while none can be had it reports faults that are not.
sanitized_skip=(
  Tunnel.ManyReconnectsLeaveNothingBehind
  "left out: it measures resident size, which the sanitizers' allocators keep on purpose"
  InspectorServer.AcceptFailuresAreReportedWithoutSpinning
  "left out: it fills the descriptor table, where the sanitizers' runtime reports false faults"
)
skip_names=()
for ((i = 0; i < ${#sanitized_skip[@]}; i += 2)); do skip_names+=("${sanitized_skip[i]//./\\.}"); done
SANITIZED_SKIP="^($(IFS='|'; echo "${skip_names[*]}"))\$"

# Fills pids with the ids of every process below this script, each parent
# before its children.
find_descendants() {
  local -A kids=()
  local stat line ppid p c
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    # The fields after the command name, which may hold blanks: state, ppid.
    read -r _ ppid _ <<<"${line##*) }"
    kids[$ppid]+=" ${line%% *}"
  done
  pids=()
  local queue=($$)
  while [ ${#queue[@]} -gt 0 ]; do
    p="${queue[0]}"
    queue=("${queue[@]:1}")
    for c in ${kids[$p]:-}; do
      pids+=("$c")
      queue+=("$c")
    done
  done
}

# Ctrl+C reaches the fuzz targets, but not the suites running in the
# background (a script's background commands ignore it), so every process
# of the run is stopped here.
interrupted() {
  trap - INT TERM
  find_descendants
  [ ${#pids[@]} -eq 0 ] || kill -TERM "${pids[@]}" 2>/dev/null
  wait
  keep=0
  echo "test.sh: interrupted; the tests were stopped" >&2
  exit 130
}

finish() {
  if [ "$keep" = 1 ]; then
    rm -rf "$work/tmp"
  else
    rm -rf "$work"
  fi
}
trap interrupted INT TERM
trap finish EXIT

# A line as a part of the run ends: how it went and how long it took.
ended() {  # name status-file started-at
  local rc verdict
  rc="$(cat "$2")"
  verdict=passed
  [ "$rc" = 0 ] || verdict=FAILED
  echo "test.sh: $1 $verdict ($((SECONDS - $3)) s)"
}

suite() {  # name build-dir parallel-tests ctest-arguments [-- environment...]
  local name="$1" dir="$2" parallel="$3" began=$SECONDS
  shift 3
  local args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  echo "test.sh: $name suite started ($dir/, $parallel tests at a time)"
  env TMPDIR="$work/tmp" "$@" ctest --test-dir "$dir" -j"$parallel" --output-on-failure "${args[@]}" \
    >"$work/$name.log" 2>&1
  echo $? >"$work/$name.rc"
  # The whole output of every test, where the skipped ones say why.
  cp "$dir/Testing/Temporary/LastTest.log" "$work/$name.tests.log" 2>/dev/null
  ended "$name suite" "$work/$name.rc" "$began"
}

# "<test>\t<reason>" for each test in a suite's output that skipped itself.
skipped_in() {
  [ -f "$1" ] || return 0
  awk '
    /^\[ RUN      \] / { name = $4; reason = ""; grab = 0; next }
    /:[0-9]+: Skipped$/ && name != "" { grab = 1; next }
    /^\[  SKIPPED \] / {
      if (name != "") print name "\t" (reason == "" ? "no reason given" : reason)
      name = ""; grab = 0; next
    }
    grab && NF { reason = reason (reason == "" ? "" : " ") $0 }
  ' "$1"
}

# Some tests run the program as another user: what it is given (its copy,
# its home, the folders for reports) lies in these folders, which every
# user can enter, whoever may enter the checkout.
mkdir -p "$work/reports" "$work/tmp"
chmod 755 "$work"
chmod 1777 "$work/reports" "$work/tmp"

# Tests wait for their events with deadlines of seconds, so the machine is
# not loaded past its cores: first the release suite beside the fuzz
# targets (two at a time), then the two sanitized suites, half the cores
# each.
start=$SECONDS
suite release build "$jobs" &
echo "test.sh: fuzz targets started (build-fuzz/, 6 s each, two at a time)"
FUZZ_OUT="$work/fuzz" fuzz/run.sh build-fuzz 6 2 >"$work/fuzz.log" 2>&1
echo $? >"$work/fuzz.rc"
ended "fuzz targets" "$work/fuzz.rc" "$start"
wait
first=$((SECONDS - start))

half=$(((jobs + 1) / 2))
# The instrumented program runs several times slower than the plain one;
# the 5 s over which the local services are judged while the tunnel waits
# for room is meant for the plain build (tests of the judging set their
# own).
slow=(VOSTRELIN_TEST_STALL_MS=30000)
suite asan build-asan "$half" -E "$SANITIZED_SKIP" -- "${slow[@]}" \
  ASAN_OPTIONS="log_path=$work/reports/asan:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" \
  UBSAN_OPTIONS="log_path=$work/reports/ubsan:print_stacktrace=1:halt_on_error=1" &
suite tsan build-tsan "$half" -E "$SANITIZED_SKIP" -- "${slow[@]}" \
  TSAN_OPTIONS="log_path=$work/reports/tsan:suppressions=$root/tests/tsan.supp:second_deadlock_stack=1" &
wait
second=$((SECONDS - start - first))

status=0
passed=0
failed=0
# "<suite>\t<test>\t<reason>" for every test that did not run.
: >"$work/skipped"
for name in release asan tsan; do
  echo "=== $name suite"
  grep -E "tests passed|\(Failed\)|\(Timeout\)|\(Subprocess|Exception|\*\*\*" "$work/$name.log" | tail -40
  if [ "$(cat "$work/$name.rc")" != 0 ]; then
    status=1
    sed -n '/The following tests FAILED/,$p' "$work/$name.log"
    # What each failed assertion said, a few lines each.
    grep -E -A4 '^[^ ]+:[0-9]+: Failure$' "$work/$name.log" | head -80
  fi
  line="$(grep -E '[0-9]+ tests failed out of [0-9]+' "$work/$name.log" | tail -1)"
  if [ -n "$line" ]; then
    f="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")"
    n="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")"
    # ctest counts a test that skipped itself as passed.
    skipped_in "$work/$name.tests.log" | sed "s/^/$name\t/" >>"$work/skipped"
    s="$(grep -c "^$name"$'\t' "$work/skipped")"
    passed=$((passed + n - f - s))
    failed=$((failed + f))
  else
    status=1
  fi
done
for name in asan tsan; do
  for ((i = 0; i < ${#sanitized_skip[@]}; i += 2)); do
    printf '%s\t%s\t%s\n' "$name" "${sanitized_skip[i]}" "${sanitized_skip[i + 1]}" >>"$work/skipped"
  done
done
skipped="$(wc -l <"$work/skipped")"
if [ "$skipped" -gt 0 ]; then
  echo "=== skipped tests"
  # One line per test and reason, with the suites where it did not run.
  awk -F'\t' '
    { key = $2 "\t" $3; if (!(key in suites)) { order[++n] = key; suites[key] = $1 } else suites[key] = suites[key] ", " $1 }
    END { for (i = 1; i <= n; i++) { split(order[i], f, "\t"); print f[1] " (" suites[order[i]] "): " f[2] } }
  ' "$work/skipped"
fi
echo "=== fuzz targets"
cat "$work/fuzz.log"
[ "$(cat "$work/fuzz.rc")" = 0 ] || status=1

if compgen -G "$work/reports/*" >/dev/null; then
  echo "=== sanitizer reports"
  for r in "$work/reports"/*; do
    echo "--- $r"
    head -60 "$r"
  done
  status=1
fi

echo "Release suite and fuzz targets: ${first} s; sanitized suites: ${second} s"
if [ "$status" = 0 ]; then
  keep=0
else
  echo "Logs of this run, kept for reading: $work (remove it when done)"
fi
echo "tests: $passed passed, $failed failed, $skipped skipped"
exit "$status"
