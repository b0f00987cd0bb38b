#!/usr/bin/env bash
# The scripts' builds as a user meets them, in a copy of the scripts with a
# stand-in `cmake` that prints Ninja's "[done/total]" lines (and stand-in
# `ctest` and `clang-format`): the jobs of the builds of scripts/demo.sh,
# scripts/bench.sh and scripts/test.sh follow CMAKE_BUILD_PARALLEL_LEVEL where
# it is set, and the suites that scripts/test.sh runs side by side follow
# CTEST_PARALLEL_LEVEL, else the builds' jobs; the demo's console shows how far
# the build has got without a line per step, the log keeps every line, and a
# failed build shows its first error and runs nothing. The test command's fuzz
# runs (with stand-in fuzz programs) work on copies of the corpora, and a
# finding fails the run, shown with its report.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

tree="$work/tree"
mkdir -p "$tree/scripts" "$tree/bin" "$tree/build/release/demo"
cp "$root/scripts/demo.sh" "$root/scripts/bench.sh" "$root/scripts/test.sh" "$root/scripts/build_support.sh" \
  "$tree/scripts/"
printf '#!/usr/bin/env bash\n' >"$tree/scripts/setup.sh"
printf '#!/usr/bin/env bash\necho "the demo ran"\n' >"$tree/build/release/demo/bexlon-demo"
chmod +x "$tree/build/release/demo/bexlon-demo"
# Configures at once; builds FAKE_STEPS steps and exits with FAKE_RC. A failed
# build fails at its first step, with a long error, and the steps already
# running go on after it, as in a parallel build.
cat >"$tree/bin/cmake" <<'EOF'
#!/usr/bin/env bash
[ "$1" = --build ] || exit 0
echo "$*" >>"$FAKE_ARGS"
for ((i = 1; i <= FAKE_STEPS; i++)); do
  echo "[$i/$FAKE_STEPS] Building CXX object CMakeFiles/kit.dir/src/file$i.cpp.o"
  [ "$i" = 7 ] && echo "a compiler's note about file7.cpp"
  if [ "$i" = 1 ] && [ "${FAKE_RC:-0}" != 0 ]; then
    echo "FAILED: CMakeFiles/kit.dir/src/file1.cpp.o"
    for ((j = 1; j <= 80; j++)); do echo "file1.cpp:$j: note: in an instantiation"; done
  fi
done
exit "${FAKE_RC:-0}"
EOF
# Records its arguments and reports one passed test.
cat >"$tree/bin/ctest" <<'EOF'
#!/usr/bin/env bash
echo "$*" >>"$FAKE_CTEST_ARGS"
echo "100% tests passed, 0 tests failed out of 1"
EOF
printf '#!/usr/bin/env bash\n' >"$tree/bin/clang-format"
chmod +x "$tree/bin/cmake" "$tree/bin/ctest" "$tree/bin/clang-format"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs `script` with `env` settings; its console in $work/out, its status in
# rc, the arguments of its `cmake --build` runs in $work/args and those of its
# ctest runs in $work/ctest-args.
run_script() {  # script, env settings...
  local script=$1
  shift
  : >"$work/args"
  : >"$work/ctest-args"
  env "$@" PATH="$tree/bin:$PATH" FAKE_ARGS="$work/args" FAKE_CTEST_ARGS="$work/ctest-args" \
    bash "$tree/scripts/$script" >"$work/out" 2>&1
  rc=$?
}
demo() { run_script demo.sh "$@"; }

# Whether `file` has lines, each with the option "-j `jobs`".
all_with_jobs() {  # file, jobs
  [ -s "$1" ] && ! grep -qvE -- "(^| )-j $2( |\$)" "$1"
}

# Each script's builds, with their jobs bounded and not: the script, the
# directory of its first build. The suites that scripts/test.sh runs side by
# side are as many as the builds' jobs, unless CTEST_PARALLEL_LEVEL says
# otherwise.
for row in "demo.sh build/release" "bench.sh build/bench" "test.sh build/asan"; do
  read -r script dir <<<"$row"
  run_script "$script" -u CTEST_PARALLEL_LEVEL CMAKE_BUILD_PARALLEL_LEVEL=3 FAKE_STEPS=20
  [ "$rc" = 0 ] || fail "$script, bounded: status $rc: $(tail -n 5 "$work/out")"
  grep -q -- "^--build $dir " "$work/args" || fail "$script, bounded: no build of $dir: $(cat "$work/args")"
  all_with_jobs "$work/args" 3 || fail "$script, bounded: ran cmake $(cat "$work/args")"
  [ ! -s "$work/ctest-args" ] || all_with_jobs "$work/ctest-args" 3 \
    || fail "$script, bounded: ran ctest $(cat "$work/ctest-args")"
  run_script "$script" -u CMAKE_BUILD_PARALLEL_LEVEL -u CTEST_PARALLEL_LEVEL FAKE_STEPS=20
  all_with_jobs "$work/args" "$(nproc)" || fail "$script, unbounded: ran cmake $(cat "$work/args")"
done
run_script test.sh CMAKE_BUILD_PARALLEL_LEVEL=3 CTEST_PARALLEL_LEVEL=2
all_with_jobs "$work/ctest-args" 2 || fail "test.sh, CTEST_PARALLEL_LEVEL=2: ran ctest $(cat "$work/ctest-args")"
all_with_jobs "$work/args" 3 || fail "test.sh, CTEST_PARALLEL_LEVEL=2: ran cmake $(cat "$work/args")"
# Its count line adds up its runs.
runs=$(wc -l <"$work/ctest-args")
tail -n 1 "$work/out" | grep -qx "tests: $runs passed, 0 failed" \
  || fail "test.sh: $runs ctest runs of one test each, but: $(tail -n 1 "$work/out")"

# Two fuzz targets whose stand-ins add an input to the corpus folder they are
# given, as libFuzzer does; fuzz_bad then reports a finding.
mkdir -p "$tree/build/fuzz/fuzz"
for target in good bad; do
  mkdir -p "$tree/fuzz/corpus/$target"
  : >"$tree/fuzz/${target}_fuzzer.cpp"
  echo seed >"$tree/fuzz/corpus/$target/seed"
  {
    printf '#!/usr/bin/env bash\necho found >"${!#}/found"\necho "stat::number_of_executed_units: 10"\n'
    [ "$target" = bad ] && printf 'echo "==1==ERROR: AddressSanitizer: heap-buffer-overflow"\nexit 1\n'
  } >"$tree/build/fuzz/fuzz/fuzz_$target"
  chmod +x "$tree/build/fuzz/fuzz/fuzz_$target"
done
run_script test.sh FAKE_STEPS=3
runs=$(wc -l <"$work/ctest-args")
[ "$rc" != 0 ] || fail "fuzz: a finding, but status 0"
tail -n 1 "$work/out" | grep -qx "tests: $((runs + 1)) passed, 1 failed" \
  || fail "fuzz: $runs ctest runs and two targets, one failed, but: $(tail -n 1 "$work/out")"
grep -q '^fuzz_bad failed' "$work/out" && grep -q 'ERROR: AddressSanitizer: heap-buffer-overflow' "$work/out" \
  || fail "fuzz: the finding not shown: $(tail -n 8 "$work/out")"
[ "$(find "$tree/fuzz/corpus" -type f | wc -l)" = 2 ] \
  || fail "fuzz: the runs wrote into fuzz/corpus: $(find "$tree/fuzz/corpus" -type f)"
[ -f "$tree/build/fuzz-runs/good/corpus/found" ] || fail "fuzz: fuzz_good did not run on a copy of its corpus"
rm -rf "$tree/fuzz" "$tree/build/fuzz" "$tree/build/fuzz-runs"

demo CMAKE_BUILD_PARALLEL_LEVEL=3 FAKE_STEPS=500
progress=$(grep -c '^build/release: [0-9]*/500 steps' "$work/out")
[ "$rc" = 0 ] || fail "bounded build: status $rc"
[ "$progress" -ge 10 ] && [ "$progress" -le 11 ] || fail "bounded build: $progress progress lines for 500 steps"
grep -q '^build/release: 500/500 steps (100 %)$' "$work/out" || fail "bounded build: no line for its end"
[ "$(wc -l <"$work/out")" -le 14 ] || fail "bounded build: $(wc -l <"$work/out") console lines"
[ "$(grep -c '^\[' "$tree/build/release.build.log")" = 500 ] || fail "bounded build: the log lacks steps"
grep -q "a compiler's note" "$tree/build/release.build.log" || fail "bounded build: the log lacks the note"
grep -q '^the demo ran$' "$work/out" || fail "bounded build: the demo did not run"

demo FAKE_STEPS=30 FAKE_RC=1
[ "$rc" != 0 ] || fail "failed build: status 0"
grep -qE '^([0-9]+:)?FAILED: CMakeFiles/kit.dir/src/file1.cpp.o$' "$work/out" || fail "failed build: its first error not shown"
grep -q 'the demo ran' "$work/out" && fail "failed build: the demo ran"

# On a terminal: one line rewritten in place, ended once.
if command -v script >/dev/null 2>&1; then
  env PATH="$tree/bin:$PATH" FAKE_ARGS="$work/args" FAKE_STEPS=200 TERM=dumb COLUMNS=60 \
    script -qec "bash $tree/scripts/demo.sh" /dev/null >"$work/out" 2>&1
  rewrites=$(grep -o $'\r\e\\[K' "$work/out" | wc -l)
  [ "$rewrites" = 200 ] || fail "terminal: $rewrites rewrites of the line for 200 steps"
  grep -q $'\e\\[Kbuild/release: \\[200/200\\] Building' "$work/out" || fail "terminal: no last step shown"
  [ "$(wc -l <"$work/out")" -le 4 ] || fail "terminal: $(wc -l <"$work/out") lines"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the scripts' builds: jobs, progress, log and failure as expected"
