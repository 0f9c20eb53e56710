#!/usr/bin/env bash
# Installs what building, running and testing need: on macOS with Homebrew,
# as an ordinary user (Xcode's command-line tools bring the compiler and the
# SDK with libxml2 and zlib), on Debian with apt-get, as root.
# Idempotent: only missing packages are installed (on Debian the package
# lists are refreshed once, only when something is missing).
#   scripts/install-deps.sh          build + run dependencies
#   scripts/install-deps.sh --test   also the test-only tools
#   scripts/install-deps.sh --fuzz   also clang and libFuzzer (scripts/fuzz.sh)
# Runs under macOS's /bin/bash 3.2.
set -euo pipefail

# The packages, by system and purpose.
debian_build=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libasio-dev libvalijson-dev
  libxml2-dev zlib1g-dev libfftw3-dev libicu-dev
  libfast-float-dev libfmt-dev libdouble-conversion-dev
  ffmpeg
)
debian_test=(
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 sox libebur128-dev aubio-tools
)
debian_fuzz=(clang libclang-rt-14-dev)
# ICU is keg-only in Homebrew; CMakeLists.txt finds it through `brew --prefix`.
brew_build=(
  cmake ninja pkg-config
  nlohmann-json asio valijson
  fftw icu4c
  fast_float fmt double-conversion
  ffmpeg
)
# python3 comes with Xcode's command-line tools.
brew_test=(googletest google-benchmark sox libebur128 aubio)
# Apple's clang has no libFuzzer; scripts/fuzz.sh needs bash 5.1 or later.
brew_fuzz=(llvm bash)

mode="${1:-}"

install_debian() {
  local want=("${debian_build[@]}")
  if [[ "$mode" == "--fuzz" ]]; then
    want+=("${debian_fuzz[@]}")
  fi
  if [[ "$mode" == "--test" ]]; then
    want+=("${debian_test[@]}")
    # The MCP interoperability test drives the server with a Node.js client;
    # a machine may already carry Node.js from elsewhere, whose npm conflicts
    # with Debian's, so the Debian packages are only wanted when npm is absent.
    if ! command -v npm >/dev/null 2>&1; then
      want+=(nodejs npm)
    fi
  fi

  local missing=() p
  for p in "${want[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done

  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

install_macos() {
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
  local want=("${brew_build[@]}")
  if [[ "$mode" == "--fuzz" ]]; then
    want+=("${brew_fuzz[@]}")
  fi
  if [[ "$mode" == "--test" ]]; then
    want+=("${brew_test[@]}")
    # The interoperability test's Node.js client; any npm on PATH will do.
    if ! command -v npm >/dev/null 2>&1; then
      want+=(node)
    fi
  fi

  # One query when everything is there; otherwise one per package.
  if brew list --versions "${want[@]}" >/dev/null 2>&1; then
    return
  fi
  local missing=() p
  for p in "${want[@]}"; do
    if ! brew list --versions "$p" >/dev/null 2>&1; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}" >&2
    brew install "${missing[@]}"
  fi
}

case "$(uname -s)" in
  Darwin) install_macos ;;
  *) install_debian ;;
esac
