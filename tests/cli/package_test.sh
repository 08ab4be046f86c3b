#!/usr/bin/env bash
# The workbench's command line without a display, and the installed data made
# at build time: templates, manual pages, icons and the launcher entry.
#   package_test.sh MIREVAL_MASKING MIREVAL_MASK MAKE_PACKAGE_DATA SOURCE_DIR
set -u
GUI="$1"
CLI="$2"
MAKE_DATA="$3"
SRC="$4"
. "$(dirname "$0")/check.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home"

# No display at all: help and version still answer; a start says why it cannot.
nodisplay() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@"; }
out=$(nodisplay "$GUI" --help); rc=$?
check "workbench --help without a display" "0 1" "$rc $(echo "$out" | grep -c '^usage: mireval-masking')"
out=$(nodisplay "$GUI" --version); rc=$?
check "workbench --version without a display" "0 1" "$rc $(echo "$out" | head -1 | grep -cE '^mireval-masking [0-9]+\.[0-9]+\.[0-9]+$')"
check "both programs report the same libraries" "$("$CLI" --version | tail -n +2)" "$(echo "$out" | tail -n +2)"
nodisplay "$GUI" >/dev/null 2>"$WORK/err"; rc=$?
check "workbench start without a display exits 1" "1 1" "$rc $(grep -c 'no display' "$WORK/err")"
nodisplay "$GUI" --frobnicate >/dev/null 2>&1; check "workbench: unknown option exits 2" "2" "$?"

# The shipped templates are the ones the first start writes.
"$MAKE_DATA" "$WORK/data" 9.8.7; rc=$?
check "make_package_data exits 0" "0" "$rc"
printf 'x' | "$CLI" mask-text --base "$WORK/base" >/dev/null 2>&1
for f in resources/masking_policy.yaml resources/dict/prefectures.txt resources/dict/municipalities.txt \
         resources/dict/custom_companies.txt resources/dict/custom_keywords.txt; do
  cmp -s "$WORK/data/templates/$f" "$WORK/base/$f"; check "shipped template $f" "0" "$?"
done

# One manual-page section per command the overview lists, with its options.
commands=$("$CLI" --help | grep -oE '^  [a-z][a-z-]+ ' | grep -v '^  help ' | tr -d ' ' | tr '\n' ' ')
sections=$(grep '^\.SS ' "$WORK/data/mireval-mask.1" | sed 's/^\.SS //; s/\\-/-/g' | tr '\n' ' ')
check "manual page: one section per command" "$commands" "$sections"
check "manual page: the version" "1" "$(head -1 "$WORK/data/mireval-mask.1" | grep -c '9\.8\.7')"
check "manual page: process options" "4" "$(grep -cE '^\.B \\-\\-(base|out|mode|json)' <(sed -n '/^\.SS process/,/^\.SS /p' "$WORK/data/mireval-mask.1"))"
check "manual page: no line starts with a stray control character" "0" \
  "$(grep -vE '^(\.(TH|SH|SS|B|BR|I|IR|PP|TP|br|nf|fi)( |$)|[^.'"'"'])' "$WORK/data/mireval-mask.1" "$WORK/data/mireval-masking.1" | grep -c .)"
check "icons: six PNG sizes" "6" "$(file "$WORK"/data/icons/*/mireval-masking.png | grep -c 'PNG image data')"
check "icon 48x48" "1" "$(file "$WORK/data/icons/48x48/mireval-masking.png" | grep -c '48 x 48')"

out=$(desktop-file-validate "$SRC/packaging/mireval-masking.desktop" 2>&1); rc=$?
check "desktop-file-validate passes" "0 " "$rc $out"

finish
