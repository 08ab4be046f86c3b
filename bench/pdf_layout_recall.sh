#!/usr/bin/env bash
# Findings the PDF route keeps against the plain-text route, on PDFs laid out
# from the bundled TXT samples as word processors export them (wrapped and
# autospaced, two columns, vertical, tables), and whether every glyph of
# every masked finding is black in the output. Exit 1 when a layout misses
# its target.
# Usage: bench/pdf_layout_recall.sh [BUILD_DIR=build]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target pdf_layout_bench >/dev/null
exec "$build/bench/pdf_layout_bench" "$root"/samples/*.txt
