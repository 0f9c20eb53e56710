#!/usr/bin/env bash
# Installs what building, running and testing need: on macOS with Homebrew,
# as an ordinary user (Xcode's command-line tools bring the compiler and the
# SDK with libxml2 and zlib), on Debian with apt-get, as root.
# Idempotent: only missing packages are installed (on Debian the package
# lists are refreshed once, only when something is missing).
#   scripts/install-deps.sh          build + run dependencies
#   scripts/install-deps.sh --test   also the test-only tools
#   scripts/install-deps.sh --fuzz   also clang and libFuzzer (scripts/fuzz.sh)
#   scripts/install-deps.sh --macos-check
#                                    Debian only: what scripts/cross-check-macos.sh
#                                    compiles with and against: the test-only
#                                    headers, libFuzzer's, clang-22 with libc++
#                                    22's headers, and npm for Zig
# Runs under macOS's /bin/bash 3.2.
set -euo pipefail

# The packages, by system and purpose.
debian_build=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libasio-dev libvalijson-dev
  libxml2-dev zlib1g-dev libfftw3-dev libicu-dev
  libfast-float-dev libdouble-conversion-dev
  ffmpeg
)
debian_test=(
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 sox libebur128-dev aubio-tools
)
debian_fuzz=(clang libclang-rt-14-dev)
# clang-22 and libc++ 22 come from Debian 12's security archive.
debian_macos_check=(clang-22 libc++-22-dev)
# ICU is keg-only in Homebrew; CMakeLists.txt finds it through `brew --prefix`.
brew_build=(
  cmake ninja pkg-config
  nlohmann-json asio valijson
  fftw icu4c
  fast_float double-conversion
  ffmpeg
)
# python3 comes with Xcode's command-line tools.
brew_test=(googletest google-benchmark sox libebur128 aubio)
# Apple's clang has no libFuzzer; scripts/fuzz.sh needs bash 5.1 or later.
brew_fuzz=(llvm bash)

mode="${1:-}"

# Homebrew refuses root, and Xcode's command-line tools bring the compiler.
check_macos() {
  if [[ "$(id -u)" == 0 ]]; then
    echo "Homebrew does not run as root: run this as your own user, without sudo." >&2
    exit 1
  fi
  if ! xcode-select -p >/dev/null 2>&1; then
    echo "Xcode's command-line tools are missing: run  xcode-select --install  and try again." >&2
    exit 1
  fi
  if ! command -v brew >/dev/null 2>&1; then
    echo "Homebrew is missing: install it as https://brew.sh says and try again." >&2
    exit 1
  fi
}

if [[ "$(uname -s)" == Darwin ]]; then
  if [[ "$mode" == "--macos-check" ]]; then
    echo "--macos-check is for Debian: on a Mac, ./dev test compiles every file for macOS itself." >&2
    exit 2
  fi
  check_macos
  system=macos
  build_pkgs=("${brew_build[@]}")
  test_pkgs=("${brew_test[@]}")
  fuzz_pkgs=("${brew_fuzz[@]}")
  node_pkgs=(node)
else
  system=debian
  build_pkgs=("${debian_build[@]}")
  test_pkgs=("${debian_test[@]}")
  fuzz_pkgs=("${debian_fuzz[@]}")
  node_pkgs=(nodejs npm)
fi

want=("${build_pkgs[@]}")
if [[ "$mode" == "--fuzz" || "$mode" == "--macos-check" ]]; then
  want+=("${fuzz_pkgs[@]}")
fi
if [[ "$mode" == "--macos-check" ]]; then
  want+=("${debian_macos_check[@]}")
fi
if [[ "$mode" == "--test" || "$mode" == "--macos-check" ]]; then
  want+=("${test_pkgs[@]}")
  # The MCP interoperability test drives the server with a Node.js client,
  # and the macOS compile check installs Zig with npm; a machine may already
  # carry Node.js from elsewhere, whose npm conflicts with Debian's, so the
  # packages are only wanted when npm is absent.
  if ! command -v npm >/dev/null 2>&1; then
    want+=("${node_pkgs[@]}")
  fi
fi

installed() {
  if [[ "$system" == macos ]]; then
    brew list --versions "$@" >/dev/null 2>&1
  else
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
  fi
}

# On macOS one query answers when everything is there.
if [[ "$system" == macos ]] && installed "${want[@]}"; then
  exit 0
fi
missing=()
for p in "${want[@]}"; do
  if ! installed "$p"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  if [[ "$system" == macos ]]; then
    brew install "${missing[@]}"
  else
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi
