#!/usr/bin/env bash
# scripts/demo.sh's build as a user meets it, in a copy of the scripts with
# a stand-in `cmake` that prints Ninja's "[done/total]" lines: the jobs follow
# CMAKE_BUILD_PARALLEL_LEVEL where it is set, the console shows how far the
# build has got without a line per step, the log keeps every line, and a
# failed build shows its first error and runs nothing.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

tree="$work/tree"
mkdir -p "$tree/scripts" "$tree/bin" "$tree/build/release/demo"
cp "$root/scripts/demo.sh" "$root/scripts/build_support.sh" "$tree/scripts/"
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
chmod +x "$tree/bin/cmake"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs the demo with `env` settings; its console in $work/out, its status in rc.
demo() {
  rm -f "$work/args"
  env "$@" PATH="$tree/bin:$PATH" FAKE_ARGS="$work/args" bash "$tree/scripts/demo.sh" >"$work/out" 2>&1
  rc=$?
}

demo CMAKE_BUILD_PARALLEL_LEVEL=3 FAKE_STEPS=500
progress=$(grep -c '^build/release: [0-9]*/500 steps' "$work/out")
[ "$rc" = 0 ] || fail "bounded build: status $rc"
grep -q -- '--build build/release -j 3$' "$work/args" || fail "bounded build: ran cmake $(cat "$work/args")"
[ "$progress" -ge 10 ] && [ "$progress" -le 11 ] || fail "bounded build: $progress progress lines for 500 steps"
grep -q '^build/release: 500/500 steps (100 %)$' "$work/out" || fail "bounded build: no line for its end"
[ "$(wc -l <"$work/out")" -le 14 ] || fail "bounded build: $(wc -l <"$work/out") console lines"
[ "$(grep -c '^\[' "$tree/build/release.build.log")" = 500 ] || fail "bounded build: the log lacks steps"
grep -q "a compiler's note" "$tree/build/release.build.log" || fail "bounded build: the log lacks the note"
grep -q '^the demo ran$' "$work/out" || fail "bounded build: the demo did not run"

demo -u CMAKE_BUILD_PARALLEL_LEVEL FAKE_STEPS=20
grep -q -- "--build build/release -j $(nproc)\$" "$work/args" || fail "unbounded build: ran cmake $(cat "$work/args")"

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
echo "the demo's build: jobs, progress, log and failure as expected"
