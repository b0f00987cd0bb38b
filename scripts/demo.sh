#!/usr/bin/env bash
# Sets up, builds and runs the demo of what the kit can do.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_support.sh
bash scripts/setup.sh
mkdir -p build
cmake -S . -B build/release -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DBEXLON_TESTS=OFF >build/release.configure.log 2>&1 \
  || { cat build/release.configure.log; exit 1; }
echo "build: Release in build/release (whole output in build/release.build.log)"
build_logged build/release.build.log build/release -j "$(build_jobs)" \
  || { echo "build failed (whole output in build/release.build.log):"; show_build_error build/release.build.log; exit 1; }
if [ -f demo/demo.js ] && ls build/release/bin/*.node >/dev/null 2>&1; then
  BEXLON_BUILD_DIR="$PWD/build/release" exec node demo/demo.js "$@"
fi
exec build/release/demo/bexlon-demo "$@"
