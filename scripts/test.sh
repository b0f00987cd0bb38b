#!/usr/bin/env bash
# Sets up, checks, builds and runs every test:
#   0. two checks of the sources, before any build: every include under src/
#      and server/ follows the layers (cmake/CheckLayers.cmake), and every
#      tracked C++ file is formatted as .clang-format says;
#   1. all GoogleTest suites, fuzz-corpus replays and script tests under
#      AddressSanitizer and UndefinedBehaviorSanitizer (build/asan), the
#      Linux backends' suites (label linux) among them, each started under
#      umockdev-wrapper by CMake: first the suites that run side by side,
#      then the slow ones (label slow), one at a time, since they measure
#      real time; while both run, the builds of steps 2, 3, 5, 6 and 7 use
#      the idle processors at the lowest priority (build/node.build.log,
#      build/asan-addons.build.log, build/tsan.build.log,
#      build/default.build.log, build/fuzz.build.log), the tests being
#      written to hold on a busy machine;
#   2. the concurrency suites again under ThreadSanitizer (build/tsan); the
#      Linux backends' suites have none (umockdev is not instrumented);
#   3. the Node tests (node --test) against a Release build of the add-ons
#      (build/node); the memory test of 1,000 initialise and clean-up cycles,
#      three minutes mostly in the kit's start pauses at a few per cent of one
#      processor, starts as soon as that build is there and runs beside the
#      other tests (build/node-beside.test.log);
#   4. beside the Node tests, the packed kit installed into an application
#      folder (npm pack, then npm install, which builds the add-ons in
#      Release), and the README's install block run as written against a
#      fresh copy of the checkout, then its example; ccache keeps the Release
#      objects in build/ccache, so the installs reuse those of step 3 and a
#      later run those of this one;
#   5. the build a newcomer makes first (cmake -DCMAKE_BUILD_TYPE=Release,
#      every other option at its default: warnings as errors, the suites
#      included) must succeed: the rest of build/node, built in the
#      background after step 2's build, while steps 2 to 4 run;
#   6. the Node re-entry, teardown and exit tables and the mock bench's
#      misuse tests again, against the add-ons built in build/asan under both
#      sanitizers on the core libraries its suites use (in the background
#      after the Node build) and loaded into the system's node with the
#      sanitizers' runtimes preloaded: they start with the slow suites, whose
#      one suite at a time leaves the processors free, and run beside what
#      follows (build/asan-node.test.log). A sanitizer's report fails the
#      process that made it, and so its test; leaks are reported as each
#      process ends, except Node.js's own (tests/node/node-leaks.supp);
#   7. every fuzz target of fuzz/ built with clang as a real libFuzzer
#      program under both sanitizers (build/fuzz, configured as
#      docs/testing.md says; in the background beside the builds of step 1,
#      as a process group of its own), then each run for a few seconds on a
#      copy of its corpus (build/fuzz-runs/), several side by side at a lower
#      priority: they start with the slow suites and run beside what follows
#      (build/fuzz-runs/<target>.log). A target that does not build, and a
#      run that finds anything (a crash, a sanitizer's report, a leak, an
#      input that hangs or takes too much memory), fail.
# The foreground build shows how far it has got (scripts/build_support.sh),
# the background ones only write their logs. CMAKE_BUILD_PARALLEL_LEVEL bounds
# the jobs of each build, and CTEST_PARALLEL_LEVEL (else the same number) the
# suites run side by side.
# Ends with one line "tests: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."

source scripts/build_support.sh
bash scripts/setup.sh || { echo "setup failed"; exit 1; }

JOBS=$(build_jobs)
TEST_JOBS=${CTEST_PARALLEL_LEVEL:-$JOBS}
passed=0
failed=0
status=0

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -Wno-dev "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
}

# Adds the counts of one ctest run (its log) to the totals.
count_ctest() {
  local log=$1 line total nfail
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    # A run that ended without its summary (ctest stopped, crashed or could
    # not start) counts as one failure, unless it found no test to run.
    grep -q 'No tests were found' "$log" || failed=$((failed + 1))
    return
  fi
  nfail=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - nfail))
  failed=$((failed + nfail))
}

# Adds the counts of one node --test run (its log) to the totals.
count_node() {
  local log=$1 np nf
  np=$(awk '/^# pass/ {print $3}' "$log" | tail -n 1)
  nf=$(awk '/^# fail/ {print $3}' "$log" | tail -n 1)
  passed=$((passed + ${np:-0}))
  failed=$((failed + ${nf:-0}))
  # A run that ended without its summary counts as one failure.
  [ -n "$nf" ] || failed=$((failed + 1))
  [ "${nf:-1}" = "0" ] || status=1
  # The tail shown above names no failed test: each one, with its report.
  if [ "${nf:-1}" != "0" ]; then
    echo "failed (whole output in $log):"
    grep -n -A 30 -E '^ *not ok ' "$log" | head -n 200
  fi
}

run_ctest() {  # dir, log, ctest args...
  local dir=$1 log=$2; shift 2
  ctest --test-dir "$dir" -j "$TEST_JOBS" --output-on-failure --timeout 600 "$@" 2>&1 | tee "$log" \
    | grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' || true
  count_ctest "$log"
  grep -qE '100% tests passed|No tests were found' "$log" || status=1
}

# The tracked C++ sources that exist (every .cpp and .h outside build trees
# when this is not a git checkout), NUL-separated.
cxx_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -- '*.cpp' '*.h'
  else
    find . \( -path './build' -o -path './build-*' -o -path ./node_modules \) -prune -o \
      \( -name '*.cpp' -o -name '*.h' \) -print0
  fi | while IFS= read -r -d '' f; do [ -f "$f" ] && printf '%s\0' "$f"; done
}

echo "== check: includes follow the layers"
if ! cmake -P cmake/CheckLayers.cmake; then
  echo "check failed: an include runs up the layers or a file lies outside them (listed above)"
  status=1; failed=$((failed + 1))
fi

echo "== check: formatting"
if ! command -v clang-format >/dev/null 2>&1; then
  echo "check failed: clang-format is not installed"
  status=1; failed=$((failed + 1))
elif ! cxx_sources | xargs -0 -n 16 -P "$JOBS" clang-format --dry-run -Werror; then
  echo "check failed: the files named above differ from .clang-format (run clang-format -i on them)"
  status=1; failed=$((failed + 1))
fi

mkdir -p build
# The Node build and the packed kit's install build the same Release objects
# through one ccache (paths relative to each tree), so the install mostly
# reuses what the Node build compiled.
cache_args=()
cache_env=()
if command -v ccache >/dev/null 2>&1; then
  cache_args=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cache_env=("CCACHE_DIR=${CCACHE_DIR:-$PWD/build/ccache}")
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

shopt -s nullglob
node_tests=(tests/node/*.test.js tests/node/*.test.mjs)
# The 1,000 initialise and clean-up cycles spend their three minutes mostly in
# the kit's own start pauses, not on a processor, and measure memory, not
# time: they run beside the other tests that follow the Node build.
node_beside=()
for file in "${node_tests[@]}"; do
  [ "$file" = tests/node/hostlink_cycles.test.js ] && node_beside=("$file")
done
# Step 6's tables.
asan_node_tests=()
for file in tests/node/hostlink_reentry.test.js tests/node/hostlink_teardown.test.js tests/node/hostlink_exit.test.js \
            tests/node/mockbench_bad_input.test.js; do
  [ -f "$file" ] && asan_node_tests+=("$file")
done
if [ "${#node_beside[@]}" -gt 0 ]; then
  rest=()
  for file in "${node_tests[@]}"; do [ "$file" = "${node_beside[0]}" ] || rest+=("$file"); done
  node_tests=("${rest[@]}")
fi

asan_args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DBEXLON_SANITIZE=address,undefined)

# The sanitized add-ons, in build/asan beside its suites: configured again
# with them (which leaves the suites as they are) once those are built, so
# that the suites' build does not wait for them. The configure runs before
# the suites' tests (configure_asan_addons), never beside them: it writes
# again the files that list the tests, which a ctest starting meanwhile
# reads half-written; only the build runs in the background.
configure_asan_addons() {
  configure build/asan "${asan_args[@]}" -DBEXLON_ADDONS=ON
}
build_asan_addons() {
  cmake --build build/asan -j "$JOBS" --target bexlon-hostlink bexlon-mockbench
}

build_tsan() {
  configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
      -DBEXLON_SANITIZE=thread -DBEXLON_ADDONS=OFF \
    && cmake --build build/tsan -j "$JOBS" --target concurrency_tests
}

# build/node is the build a newcomer makes first, Release with the project's
# defaults (warnings as errors, the suites included): the add-ons and kelmock
# that the Node tests need come first (build_node), everything else last
# (build_default: the suites and fuzz replays, compiled as a newcomer
# compiles them; they run under the sanitizers). Every option of the project's
# own is set back to its default first, so that a build/node configured
# otherwise before (without the suites, say) still builds what a newcomer's
# does.
default_args=(-U 'BEXLON_*' -DCMAKE_BUILD_TYPE=Release)
build_node() {
  configure build/node "${default_args[@]}" "${cache_args[@]}" \
    && env "${cache_env[@]}" CCACHE_BASEDIR="$PWD" cmake --build build/node -j "$JOBS" \
         --target bexlon-hostlink bexlon-mockbench kelmock
}

build_default() {
  configure build/node "${default_args[@]}" "${cache_args[@]}" \
    && env "${cache_env[@]}" CCACHE_BASEDIR="$PWD" cmake --build build/node -j "$JOBS"
}

# Builds steps 2, 3 and 5 at the lowest priority (the idle scheduling class
# where chrt can set it, else nice 19; idle I/O), each build's result in
# build/<name>.build.rc and its output in build/<name>.build.log. The builds
# form a process group of their own, which ends with this script.
build_in_background() {
  rm -f build/tsan.build.rc build/node.build.rc build/asan-addons.build.rc build/default.build.rc
  set -m
  (
    if ! chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 && ! renice -n 19 -p "$BASHPID" >/dev/null 2>&1; then
      echo "warning: the background builds run at normal priority" >&2
    fi
    ionice -c 3 -p "$BASHPID" >/dev/null 2>&1 || true
    # The Node build first: the memory test waits for it.
    if [ "$((${#node_tests[@]} + ${#node_beside[@]}))" -gt 0 ]; then
      build_node >build/node.build.log 2>&1; echo $? >build/node.build.rc
    fi
    if [ "$asan_built" = 1 ] && [ "${#asan_node_tests[@]}" -gt 0 ]; then
      build_asan_addons >build/asan-addons.build.log 2>&1; echo $? >build/asan-addons.build.rc
    fi
    build_tsan >build/tsan.build.log 2>&1; echo $? >build/tsan.build.rc
    build_default >build/default.build.log 2>&1; echo $? >build/default.build.rc
  ) &
  background=$!
  set +m
  start_beside
  build_fuzz_in_background
}

# Runs the Node tests that go beside the others (at normal priority) as soon
# as the Node build has succeeded; nothing when it fails or never ends.
start_beside() {
  [ "${#node_beside[@]}" -gt 0 ] || return 0
  rm -f build/node-beside.test.log
  # A process group of its own, so that stopping it also stops the processes
  # its test starts.
  set -m
  (
    while [ ! -s build/node.build.rc ] && kill -0 "$background" 2>/dev/null; do sleep 1; done
    [ "$(cat build/node.build.rc 2>/dev/null)" = 0 ] || exit 0
    BEXLON_BUILD_DIR="$PWD/build/node" exec node --test "${node_beside[@]}" >build/node-beside.test.log 2>&1
  ) &
  beside=$!
  set +m
}
# Runs step 6's tables as soon as the sanitized add-ons are built (at
# normal priority, in a process group of its own); nothing when they are not.
start_asan_node() {
  [ "$asan_built" = 1 ] && [ "${#asan_node_tests[@]}" -gt 0 ] || return 0
  rm -f build/asan-node.test.log
  set -m
  (
    while [ ! -s build/asan-addons.build.rc ] && kill -0 "$background" 2>/dev/null; do sleep 1; done
    [ "$(cat build/asan-addons.build.rc 2>/dev/null)" = 0 ] || exit 0
    # The runtimes the add-on was linked with, loaded before anything else.
    runtimes=$(ldd build/asan/bin/bexlon-hostlink.node | awk '$1 ~ /^lib(asan|ubsan)\.so/ {print $3}' | paste -sd ' ')
    # One file at a time: the tables run their rows' processes side by side
    # already, and the mock bench's bounds do not hold beside them under the
    # sanitizers on a busy machine.
    LD_PRELOAD="$runtimes" LSAN_OPTIONS="suppressions=$PWD/tests/node/node-leaks.supp:print_suppressions=0" \
      BEXLON_BUILD_DIR="$PWD/build/asan" exec node --test --test-concurrency=1 "${asan_node_tests[@]}" \
      >build/asan-node.test.log 2>&1
  ) &
  asan_node=$!
  set +m
}
# Step 7. The targets, from their sources (fuzz/<target>_fuzzer.cpp); each
# runs fuzz_seconds, fuzz_jobs at a time; an input that takes longer than
# fuzz_timeout seconds is a finding.
fuzz_targets=()
for src in fuzz/*_fuzzer.cpp; do
  name=${src#fuzz/}
  fuzz_targets+=("${name%_fuzzer.cpp}")
done
fuzz_seconds=5
fuzz_timeout=30
fuzz_jobs=$(((JOBS + 1) / 2))
build_fuzz() {
  (
    export CC=clang CXX=clang++
    configure build/fuzz -DBEXLON_FUZZ=ON -DBEXLON_SANITIZE=address,undefined -DBEXLON_ADDONS=OFF
  ) && cmake --build build/fuzz -j "$JOBS" --target fuzzers
}
# Builds the fuzz targets at the lowest priority, as a process group of its
# own (which ends with this script); the result in build/fuzz.build.rc.
build_fuzz_in_background() {
  [ "${#fuzz_targets[@]}" -gt 0 ] || return 0
  rm -f build/fuzz.build.rc
  set -m
  (
    if ! chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 && ! renice -n 19 -p "$BASHPID" >/dev/null 2>&1; then
      echo "warning: the fuzz build runs at normal priority" >&2
    fi
    ionice -c 3 -p "$BASHPID" >/dev/null 2>&1 || true
    build_fuzz >build/fuzz.build.log 2>&1; echo $? >build/fuzz.build.rc
  ) &
  fuzz_build=$!
  set +m
}
# Runs one fuzz target on a fresh copy of its corpus, which takes the inputs
# the run adds (fuzz/corpus/ stays as it is); what it finds goes beside it.
run_fuzz_target() {  # target
  local target=$1 dir=build/fuzz-runs/$1
  mkdir -p "$dir"
  cp -r "fuzz/corpus/$target" "$dir/corpus" 2>/dev/null || mkdir -p "$dir/corpus"
  nice -n 10 "build/fuzz/fuzz/fuzz_$target" -max_total_time="$fuzz_seconds" -timeout="$fuzz_timeout" \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" >"$dir.log" 2>&1
  echo $? >"$dir.rc"
}
# Runs step 7's targets as soon as they are built (in a process group of its
# own); nothing when they are not.
start_fuzz() {
  [ "${#fuzz_targets[@]}" -gt 0 ] || return 0
  rm -rf build/fuzz-runs
  set -m
  (
    while [ ! -s build/fuzz.build.rc ] && kill -0 "$fuzz_build" 2>/dev/null; do sleep 1; done
    [ "$(cat build/fuzz.build.rc 2>/dev/null)" = 0 ] || exit 0
    for target in "${fuzz_targets[@]}"; do
      while [ "$(jobs -pr | wc -l)" -ge "$fuzz_jobs" ]; do wait -n; done
      run_fuzz_target "$target" &
    done
    wait
  ) &
  fuzz_runs=$!
  set +m
}
# Counts step 7's runs, one test per target; a failed one is shown from its
# first report on.
count_fuzz() {
  local target log units=0 n
  for target in "${fuzz_targets[@]}"; do
    log=build/fuzz-runs/$target.log
    if [ "$(cat "build/fuzz-runs/$target.rc" 2>/dev/null)" = 0 ]; then
      passed=$((passed + 1))
      n=$(awk '/^stat::number_of_executed_units:/ {print $2}' "$log")
      units=$((units + ${n:-0}))
    else
      failed=$((failed + 1))
      status=1
      echo "fuzz_$target failed (whole output in $log):"
      if grep -qE '^==[0-9]+==|runtime error|ERROR: libFuzzer|^ALARM' "$log" 2>/dev/null; then
        grep -n -m1 -A80 -E '^==[0-9]+==|runtime error|ERROR: libFuzzer|^ALARM' "$log"
      else
        tail -n 40 "$log" 2>/dev/null
      fi
    fi
  done
  echo "   ${units} inputs in all"
}
# Waits until the background build `name` has ended, or the background
# builds have stopped.
await_build() {
  while [ ! -s "build/$1.build.rc" ] && kill -0 "$background" 2>/dev/null; do sleep 1; done
}
background=
beside=
asan_node=
fuzz_build=
fuzz_runs=
asan_built=0
package=
stop_background() {
  [ -n "$background" ] && kill -- -"$background" 2>/dev/null
  [ -n "$beside" ] && kill -- -"$beside" 2>/dev/null
  [ -n "$asan_node" ] && kill -- -"$asan_node" 2>/dev/null
  [ -n "$fuzz_build" ] && kill -- -"$fuzz_build" 2>/dev/null
  [ -n "$fuzz_runs" ] && kill -- -"$fuzz_runs" 2>/dev/null
  [ -n "$package" ] && kill -- -"$package" 2>/dev/null
  return 0
}
trap stop_background EXIT
trap 'stop_background; exit 130' INT
trap 'stop_background; exit 143' TERM

# Whether the background build `name` succeeded; if not, its first error (or
# the end of its log) is shown.
built() {
  local name=$1
  [ "$(cat "build/$name.build.rc" 2>/dev/null)" = 0 ] && return 0
  build_failed "$name"
  return 1
}

# Shows the first error of the build `name` (or the end of its log) and
# counts the failure.
build_failed() {
  local name=$1 log="build/$1.build.log"
  echo "build ($name) failed (whole output in $log):"
  show_build_error "$log"
  status=1; failed=$((failed + 1))
}

echo "== build: AddressSanitizer + UndefinedBehaviorSanitizer (output in build/asan.build.log)"
rm -f build/asan.build.log
if configure build/asan "${asan_args[@]}" -DBEXLON_ADDONS=OFF \
   && build_logged build/asan.build.log build/asan -j "$JOBS"; then
  asan_built=1
  if [ "${#asan_node_tests[@]}" -gt 0 ] && ! configure_asan_addons >build/asan-addons.build.log 2>&1; then
    build_failed asan-addons
    asan_node_tests=()
  fi
  echo "   (from now on: the Node, sanitized add-ons', ThreadSanitizer, default and fuzz builds, in the background)"
  build_in_background
  echo "== tests: AddressSanitizer + UndefinedBehaviorSanitizer (side by side)"
  run_ctest build/asan build/asan.ctest.log -LE slow
  echo "== tests: AddressSanitizer + UndefinedBehaviorSanitizer (slow, one at a time; the Node tables against the sanitized add-ons and the fuzz targets beside them)"
  start_asan_node
  start_fuzz
  run_ctest build/asan build/asan-slow.ctest.log -L slow
else
  build_failed asan
  echo "== build: Node, ThreadSanitizer, default and fuzz (output in build/node.build.log, build/tsan.build.log, build/default.build.log, build/fuzz.build.log)"
  build_in_background
  start_fuzz
fi
# The default build goes on in the background while the tests below run.
await_build node
await_build tsan

echo "== tests: ThreadSanitizer (concurrency suites)"
if built tsan; then
  run_ctest build/tsan build/tsan.ctest.log -L concurrency
fi

# The packed kit's installs build with ccache and mostly wait on npm and
# cmake: they run beside the Node tests, their output shown after those.
package_tests=(tests/package/*.test.js)
package=
if [ "${#package_tests[@]}" -gt 0 ]; then
  package_log=build/package.test.log
  launcher=()
  if [ "${#cache_env[@]}" -gt 0 ]; then
    launcher=(CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache "${cache_env[@]}")
  fi
  set -m
  env CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" "${launcher[@]}" node --test "${package_tests[@]}" >"$package_log" 2>&1 &
  package=$!
  set +m
fi

if [ "$((${#node_tests[@]} + ${#node_beside[@]}))" -gt 0 ]; then
  echo "== tests: node --test"
  if built node; then
    if [ "${#node_tests[@]}" -gt 0 ]; then
      log=build/node.test.log
      BEXLON_BUILD_DIR="$PWD/build/node" node --test "${node_tests[@]}" 2>&1 | tee "$log" | tail -n 12
      count_node "$log"
    fi
  fi
fi

if [ -n "$package" ]; then
  echo "== tests: the kit installed into an application (packed, and from a checkout as the README says)"
  wait "$package"
  package=
  tail -n 8 "$package_log"
  count_node "$package_log"
fi

echo "== build: Release with the default options, as a newcomer builds first (output in build/default.build.log)"
wait "$background"
background=
built default && echo "   every target built, warnings as errors"

if [ -n "$beside" ]; then
  wait "$beside"
  beside=
  if [ -f build/node-beside.test.log ]; then
    echo "== tests: ${node_beside[*]} (beside the tests since the Node build)"
    tail -n 8 build/node-beside.test.log
    count_node build/node-beside.test.log
  fi
fi

if [ -n "$asan_node" ]; then
  wait "$asan_node"
  asan_node=
  echo "== tests: ${asan_node_tests[*]} against the sanitized add-ons (beside the tests since the slow suites)"
  if built asan-addons; then
    tail -n 8 build/asan-node.test.log
    count_node build/asan-node.test.log
  fi
fi

if [ -n "$fuzz_runs" ]; then
  wait "$fuzz_runs"
  fuzz_runs=
  echo "== tests: the ${#fuzz_targets[@]} fuzz targets, ${fuzz_seconds} s each (clang; beside the tests since the slow suites)"
  if built fuzz; then
    count_fuzz
  fi
fi

echo "tests: ${passed} passed, ${failed} failed"
exit $status
