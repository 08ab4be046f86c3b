#!/usr/bin/env bash
# What `make fuzz` needs beyond the normal build: clang with its libFuzzer
# runtime. Kept apart from install-deps.sh so that ordinary builds and CI do
# not install a second compiler.
set -euo pipefail
PACKAGES=(clang)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
