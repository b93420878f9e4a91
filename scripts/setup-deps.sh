#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  googletest libgtest-dev libbenchmark-dev
  zlib1g-dev libssl-dev libdeflate-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev mingw-w64-tools
  wine wine64 xvfb xdotool
  libclang-rt-14-dev clang-14
  python3 python3-pytest
  zip unzip
  openssl osslsigncode
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
