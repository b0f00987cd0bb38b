#!/usr/bin/env bash
# The include check (cmake/CheckLayers.cmake) on small trees that use the
# repository's layer table: a tree whose includes follow the layers passes,
# and each deliberately wrong include or stray file fails it with a message
# naming the file.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A tree that follows the layers.
base_tree() {
  local t=$1
  rm -rf "$t"
  mkdir -p "$t/cmake" "$t/src/Utilities" "$t/src/network/transport" "$t/src/device/command" \
    "$t/src/mock" "$t/server"
  cp "$root/cmake/LayerTable.cmake" "$root/cmake/CheckLayers.cmake" "$t/cmake/"
  echo '#pragma once' >"$t/src/Utilities/Base.h"
  printf '#pragma once\n#include "Utilities/Base.h"\n#include <vector>\n' >"$t/src/network/transport/Link.h"
  printf '#include "network/transport/Link.h"\n#include "Link.h"\n' >"$t/src/network/transport/Link.cpp"
  printf '#pragma once\n#include "network/transport/Link.h"\n' >"$t/src/device/command/Cmd.h"
  printf '#pragma once\n#include "Utilities/Base.h"\n' >"$t/src/mock/Doc.h"
  printf '#include "mock/Doc.h"\n#include "nlohmann/json.hpp"\n' >"$t/server/main.cpp"
}

# name | file (below the tree) | line added to it | text the failure must hold
cases=(
  "clean tree||| files follow the layers"
  "header of a layer above|src/network/transport/Link.h|#include \"device/command/Cmd.h\"|src/network/transport/Link.h (layer network) includes \"device/command/Cmd.h\" of layer command, above network"
  "relative path up the layers|src/network/transport/Link.cpp|#include \"../../device/command/Cmd.h\"|of layer command, above network"
  "angle brackets up the layers|src/Utilities/Base.h|#include <network/transport/Link.h>|(layer utilities) includes \"network/transport/Link.h\" of layer network"
  "layer beside, not below|src/mock/Doc.h|#  include \"network/transport/Link.h\"|(layer mockdoc) includes \"network/transport/Link.h\" of layer network, which mockdoc does not stand on"
  "server above its layers|server/main.cpp|#include \"device/command/Cmd.h\"|server/main.cpp (layer server) includes \"device/command/Cmd.h\""
  "file in no layer|src/stray/Loose.cpp|#include \"Utilities/Base.h\"|src/stray/Loose.cpp belongs to no layer"
)

failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r name file line expected <<<"$c"
  tree="$work/tree"
  base_tree "$tree"
  if [ -n "$file" ]; then
    mkdir -p "$(dirname "$tree/$file")"
    echo "$line" >>"$tree/$file"
  fi
  out=$(cmake -DBEXLON_ROOT="$tree" -P "$tree/cmake/CheckLayers.cmake" 2>&1)
  rc=$?
  want_rc=1
  [ -z "$file" ] && want_rc=0
  if [ $rc -ne $want_rc ] || ! grep -qF -- "$expected" <<<"$out"; then
    echo "FAIL: $name (exit $rc, wanted $want_rc; output lacks: $expected)"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
done
[ $failures -eq 0 ]
