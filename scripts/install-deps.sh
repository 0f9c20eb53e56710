#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed once, only when something is missing.
#   scripts/install-deps.sh          build + run dependencies
#   scripts/install-deps.sh --test   also the test-only tools
#   scripts/install-deps.sh --fuzz   also clang and libFuzzer (scripts/fuzz.sh)
set -euo pipefail

build_pkgs=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libasio-dev libvalijson-dev
  libxml2-dev zlib1g-dev libfftw3-dev libicu-dev
  ffmpeg
)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 sox libebur128-dev aubio-tools
)
fuzz_pkgs=(clang libclang-rt-14-dev)

want=("${build_pkgs[@]}")
if [[ "${1:-}" == "--fuzz" ]]; then
  want+=("${fuzz_pkgs[@]}")
fi
if [[ "${1:-}" == "--test" ]]; then
  want+=("${test_pkgs[@]}")
  # The MCP interoperability test drives the server with a Node.js client;
  # a machine may already carry Node.js from elsewhere, whose npm conflicts
  # with Debian's, so the Debian packages are only wanted when npm is absent.
  if ! command -v npm >/dev/null 2>&1; then
    want+=(nodejs npm)
  fi
fi

missing=()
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
