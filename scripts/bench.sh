#!/usr/bin/env bash
# Builds the benchmarks in Release and runs each; figures go to standard output
# and build/bench/results/<name>.json. Not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_support.sh
bash scripts/setup.sh
mkdir -p build
cmake -S . -B build/bench -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DBEXLON_BENCH=ON -DBEXLON_TESTS=OFF \
  >build/bench.configure.log 2>&1 || { cat build/bench.configure.log; exit 1; }
echo "build: Release with the benchmarks in build/bench (whole output in build/bench.build.log)"
build_logged build/bench.build.log build/bench -j "$(build_jobs)" \
  || { echo "build failed (whole output in build/bench.build.log):"; show_build_error build/bench.build.log; exit 1; }
mkdir -p build/bench/results
for b in build/bench/bench/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  if [ -n "${1:-}" ] && [[ "$name" != *"$1"* ]]; then continue; fi
  echo "== $name"
  "$b" --benchmark_out="build/bench/results/$name.json" --benchmark_out_format=json
done
