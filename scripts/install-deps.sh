#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need.
# Idempotent: only packages that dpkg reports missing are installed.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ make pkg-config
  libgtest-dev
  libpcre2-dev
  libicu-dev
  libuchardet-dev
  libyaml-cpp-dev
  nlohmann-json3-dev
  libssl-dev
  libzip-dev
  zlib1g-dev
  libpugixml-dev
  libqpdf-dev
  libturbojpeg0-dev
  libpoppler-glib-dev
  qt6-base-dev
  qt6-pdf-dev
  fonts-ipaexfont
  poppler-utils
  # `make package`: dpkg-shlibdeps finds the library dependencies of the .deb
  dpkg-dev file
  # tests: the launcher entry is checked with desktop-file-validate
  desktop-file-utils
  python3-distributed
  libtesseract-dev
  tesseract-ocr-jpn
  tesseract-ocr-jpn-vert
  tesseract-ocr-script-jpan
  qt6-image-formats-plugins
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
