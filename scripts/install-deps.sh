#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need.
# Idempotent: only packages that dpkg reports missing are installed, so once
# they are there nothing is asked for. Root installs them itself; another
# user goes through sudo when it is there and allowed, and otherwise gets the
# one command to run as root, and the build stops until that is done.
#   --fuzz   also clang and its libFuzzer runtime (`make fuzz`)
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
  # the name finder: MeCab and its IPAdic dictionary (UTF-8)
  libmecab-dev
  mecab-ipadic-utf8
  # Qt's own dialogs (file chooser, OK/Cancel) in Japanese
  qt6-translations-l10n
)
if [ "${1:-}" = "--fuzz" ]; then
  PACKAGES=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

install_line="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  # sudo only where it exists and this user may use it (it may still ask for
  # the user's password); otherwise root has to run the line.
  if command -v sudo >/dev/null 2>&1 && sudo -n -l apt-get >/dev/null 2>&1 || \
     { command -v sudo >/dev/null 2>&1 && [ -t 0 ] && sudo -v; }; then
    SUDO=(sudo)
  else
    cat >&2 <<EOF_MSG
install-deps: ${#missing[@]} Debian package(s) are missing and this user cannot install them.
Run this once as root, then run the same make command again:

  su -c '$install_line'

EOF_MSG
    exit 1
  fi
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
