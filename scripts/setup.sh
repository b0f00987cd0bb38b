#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing when it is all there.
# Debian packages come from the machine's own apt sources; the one header
# package that only Debian 13 ships (miniaudio) comes from an extra source for
# that release, built from the address of the existing sources and pinned low
# so that nothing else is upgraded from it.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# libclang-rt-dev: clang's runtime libraries (libFuzzer and clang's
# sanitizer runtimes, which the fuzz build links), only recommended by clang
# and so left out by --no-install-recommends.
PACKAGES=(cmake ninja-build g++ clang libclang-rt-dev clang-format make pkg-config ccache nlohmann-json3-dev
          zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev libudev-dev libusb-1.0-0-dev
          umockdev libumockdev-dev udev)
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

updated=0
apt_update() {
  if [ "$updated" -eq 0 ]; then
    $SUDO apt-get update -qq
    updated=1
  fi
}

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_update
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The mirror address of the machine's main Debian source (deb822 or one-line form).
debian_mirror() {
  local uri=""
  if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
    uri=$(awk '/^URIs:/ {print $2}' /etc/apt/sources.list.d/*.sources | grep -v -- '-security' | grep -i debian | head -n 1 || true)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" && $0 !~ /security/ {for (i=2;i<=NF;i++) if ($i ~ /^(http|https|ftp|file):/) {print $i; exit}}' /etc/apt/sources.list)
  fi
  printf '%s' "$uri"
}

if ! dpkg-query -W -f='${Status}' libminiaudio-dev 2>/dev/null | grep -q "install ok installed"; then
  mirror=$(debian_mirror)
  if [ -z "$mirror" ]; then
    echo "setup: no Debian apt source found; cannot add the source for libminiaudio-dev" >&2
    exit 1
  fi
  echo "setup: adding the Debian 13 source (pinned low) for libminiaudio-dev"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  $SUDO tee /etc/apt/sources.list.d/bexlon-debian13.sources >/dev/null <<SRC
Types: deb
URIs: ${mirror}
Suites: trixie
Components: main
Signed-By: ${keyring}
SRC
  $SUDO tee /etc/apt/preferences.d/bexlon-debian13 >/dev/null <<PIN
Package: *
Pin: release n=trixie
Pin-Priority: 50
PIN
  updated=0
  apt_update
  $SUDO apt-get install -y -qq --no-install-recommends libminiaudio-dev/trixie >/dev/null
fi

# Node-API headers from the npm registry, exactly as locked.
if [ ! -f node_modules/node-addon-api/package.json ] || [ ! -f node_modules/node-api-headers/package.json ] \
   || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "setup: npm ci"
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
