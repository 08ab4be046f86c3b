#!/usr/bin/env bash
# End-to-end checks of mireval-mask through its stable command-line contract.
set -u
CLI="$1"
MAKE_PDF="${3:-}"
. "$(dirname "$0")/check.sh"
json_field() {  # filter with a tiny awk-free extractor: prints "rule_id:text" pairs
  grep -o "\"$1\": *[^,}]*" | sed "s/\"$1\": *//; s/\"//g" | tr '\n' ' ' | sed 's/ $//'
}

out=$(printf '担当：山田太郎' | "$CLI" analyze)
check "tanto: one finding" "tanto_single_surname" "$(echo "$out" | json_field rule_id)"
check "tanto: span" "3 7" "$(echo "$out" | json_field start) $(echo "$out" | json_field end)"

out=$(printf '代表取締役 山田太郎' | "$CLI" analyze)
check "daihyo: one finding" "person_after_daihyo_torishimariyaku_space" "$(echo "$out" | json_field rule_id)"

out=$(printf '東京都千代田区丸の内一丁目1番1号' | "$CLI" analyze)
check "address: only the strict choume span" "addr_strict_choume" "$(echo "$out" | json_field rule_id)"

out=$(printf '' | "$CLI" analyze)
check "empty input gives []" "[]" "$out"

if [ -w /dev/full ]; then
  err=$(printf '担当：山田太郎' | "$CLI" analyze 2>&1 >/dev/full); rc=$?
  check "output that cannot be written exits 1" "1 1" "$rc $(echo "$err" | grep -c 'cannot write the output')"
fi

# A long input read from a pipe (in many reads) and from a file (sized up
# front) gives the same findings.
long=$(mktemp)
for i in $(seq 1 3000); do printf '第%d条 担当：山田太郎　電話 03-1234-5678\n' "$i"; done > "$long"
check "long input: piped and redirected alike" "$("$CLI" analyze < "$long" | cksum)" "$(cat "$long" | "$CLI" analyze | cksum)"
check "long input: every line found" "3000" "$("$CLI" analyze < "$long" | grep -c '"rule_id": "tanto_single_surname"')"
rm -f "$long"

out=$(printf '担当：山田\xff太郎 \xe3\x81' | "$CLI" analyze); rc=$?
check "invalid UTF-8 exits 0" "0" "$rc"
check "invalid UTF-8 still analysed" "tanto_single_surname" "$(echo "$out" | json_field rule_id)"

"$CLI" frobnicate >/dev/null 2>&1; check "unknown command exits 2" "2" "$?"
"$CLI" analyze --nope </dev/null >/dev/null 2>&1; check "unknown option exits 2" "2" "$?"

# On Linux mireval-mask is a launcher: it runs the text commands without the
# document libraries and hands every other command to mireval-mask-full
# beside it.
if [ -x "$(dirname "$CLI")/mireval-mask-full" ]; then
  check "the launcher loads no PDF, OCR or Qt library" "0" \
    "$(readelf -d "$CLI" | grep NEEDED | grep -ciE 'qt6|poppler|tesseract|qpdf|zip')"
  lone=$(mktemp -d); cp "$CLI" "$lone/mireval-mask"
  out=$(printf '担当：山田太郎' | "$lone/mireval-mask" analyze)
  check "the launcher alone analyses" "tanto_single_surname" "$(echo "$out" | json_field rule_id)"
  err=$("$lone/mireval-mask" verify-audit "$lone/none.jsonl" 2>&1 >/dev/null); rc=$?
  check "the launcher without its full program exits 1" "1" "$rc"
  check "... naming the missing program" "1" "$(echo "$err" | grep -c "^mireval-mask: cannot start $lone/mireval-mask-full ")"
  rm -rf "$lone"
fi


# --version, the overview and per-command help (help COMMAND == COMMAND --help).
out=$("$CLI" --version); rc=$?
check "--version exits 0" "0" "$rc"
check "--version: program and build version" "1" "$(echo "$out" | head -1 | grep -cE '^mireval-mask [0-9]+\.[0-9]+\.[0-9]+$')"
check "--version: PDF libraries" "1" "$(echo "$out" | grep -cE '^PDF: poppler [0-9][^,]*, qpdf [0-9][^,]*, Qt PDF [0-9]')"
check "--version: regex library" "1" "$(echo "$out" | grep -cE '^regex: PCRE2 [0-9]+\.[0-9]+')"
check "--version: OCR line" "1" "$(echo "$out" | grep -cE '^OCR: (Tesseract [0-9]|not built in$)')"
check "--help lists help and --version" "2" "$("$CLI" --help | grep -cE '^  (help \[COMMAND\]|--version)$')"
for c in analyze mask-text process inspect-pdf verify-audit; do
  a=$("$CLI" help "$c"); rc1=$?
  b=$("$CLI" "$c" --help </dev/null); rc2=$?
  check "help $c exits 0 with its usage" "0 1" "$rc1 $(echo "$a" | head -1 | grep -c "^usage: mireval-mask $c")"
  check "$c --help is help $c" "0 $a" "$rc2 $b"
done
check "help process names its options" "4" "$("$CLI" help process | grep -cE '^  --(base|out|mode|json)')"
"$CLI" help frobnicate >/dev/null 2>&1; check "help on an unknown command exits 2" "2" "$?"
"$CLI" process --help >/dev/null 2>&1; check "process --help runs nothing" "0" "$?"

# mask-text and process run against a throw-away installation and home folder.
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home"
BASE="$WORK/base"

out=$(printf '担当：山田太郎\n担当：山田太郎\n担当：鈴木一郎' | "$CLI" mask-text --base "$BASE")
check "mask-text labels" "担当：[PERSON_01]\n担当：[PERSON_01]\n担当：[PERSON_02]" \
  "$(echo "$out" | grep -o '"masked_text": *"[^"]*"' | sed 's/"masked_text": *"//; s/"$//')"
check "bootstrap wrote the policy" "yes" "$([ -f "$BASE/resources/masking_policy.yaml" ] && echo yes)"

out=$(printf '担当：山田\n' | "$CLI" mask-text --base "$BASE" --mode black)
check "black mode: at least three boxes" "担当：■■■\n" \
  "$(echo "$out" | grep -o '"masked_text": *"[^"]*"' | sed 's/"masked_text": *"//; s/"$//')"

out=$(printf '株式会社架空商事（以下「甲」という。）と架空物産株式会社（以下「乙」という。）は' | "$CLI" mask-text --base "$BASE")
check "party_auto self name" "1" "$(echo "$out" | tr -d ' \n' | grep -c '"self_names":\["株式会社架空商事"\]')"
check "party labels stay" "1" "$(echo "$out" | grep -c '"masked_text": .*（以下「甲」という。）.*（以下「乙」という。）')"

printf '{"forced_masks": [{"start": 0, "end": 2}]}' > "$WORK/ov.json"
out=$(printf '機密の話' | "$CLI" mask-text --base "$BASE" --overrides "$WORK/ov.json" --no-ocr)
check "forced mask from an overrides file" "[CUSTOM_01]の話" \
  "$(echo "$out" | grep -o '"masked_text": *"[^"]*"' | sed 's/"masked_text": *"//; s/"$//')"
"$CLI" mask-text --base "$BASE" --mode grey </dev/null >/dev/null 2>&1; check "bad mode exits 2" "2" "$?"

printf '担当：山田太郎\n' > "$WORK/memo.md"
"$CLI" process --base "$BASE" --out "$WORK/out" "$WORK/memo.md" >/dev/null 2>"$WORK/err"; rc=$?
check "process exits 0" "0" "$rc"
check "process writes masked_memo.md" "担当：[PERSON_01]" "$(cat "$WORK/out/masked_memo.md")"
check "process progress line" "[1/1] memo.md ... done" "$(head -1 "$WORK/err")"
"$CLI" process --base "$BASE" --out "$WORK/out" "$WORK/nope.txt" >/dev/null 2>"$WORK/err"; rc=$?
check "missing input exits 1" "1" "$rc"
check "missing input names the file" "1" "$(grep -c '^mireval-mask: .*nope.txt' "$WORK/err")"

# Three processed files leave three chained audit records; tampering shows.
mkdir -p "$WORK/three"
printf '担当：山田太郎\n' > "$WORK/three/a.txt"
printf '担当：鈴木一郎\n' > "$WORK/three/b.txt"
printf '何もない文書\n' > "$WORK/three/c.txt"
rm -f "$HOME/.config/Mireval_Masking/audit_log.jsonl"
"$CLI" process --base "$BASE" --out "$WORK/out3" --json "$WORK"/three/*.txt >"$WORK/p3.json" 2>/dev/null
check "process --json: one line per file" "3" "$(wc -l < "$WORK/p3.json")"
check "process --json: no warnings key without warnings" "0" "$(grep -c '"warnings"' "$WORK/p3.json")"
check "process writes the report, payload and CSV" "3 3 3" \
  "$(ls "$WORK"/out3/report_*.html | wc -l) $(ls "$WORK"/out3/review_payload_*.json | wc -l) $(ls "$WORK"/out3/hits_*.csv | wc -l)"
out=$("$CLI" verify-audit); rc=$?
check "verify-audit passes" "0" "$rc"
check "verify-audit checked 3 lines" "1" "$(echo "$out" | grep -c '"checked_lines": 3')"
LOG="$HOME/.config/Mireval_Masking/audit_log.jsonl"
cp "$LOG" "$WORK/log.bak"
sed -i '2s/"total_hits": [0-9]*/"total_hits": 9/' "$LOG"
out=$("$CLI" verify-audit "$LOG"); rc=$?
check "edited middle line fails" "1" "$rc"
check "the edited line is named" "2" "$(echo "$out" | tr -d ' \n' | grep -o '"broken_lines":\[[0-9,]*\]' | grep -o '[0-9]*' | head -1)"
cp "$WORK/log.bak" "$LOG"
sed -i '2d' "$LOG"
"$CLI" verify-audit "$LOG" >/dev/null; check "deleted line breaks the chain" "1" "$?"

# What the chain tolerates passes, with a warning; --strict fails on it.
cp "$WORK/log.bak" "$LOG"
printf '{"action": "inserted"}\n' >> "$LOG"
out=$("$CLI" verify-audit "$LOG" 2>"$WORK/err"); rc=$?
check "unhashed line after the chain passes" "0" "$rc"
check "unhashed line after the chain is counted" "1" "$(echo "$out" | grep -c '"unhashed_after_chain": 1')"
check "unhashed line after the chain: a warning" "1" "$(grep -c '^mireval-mask: warning: .*without entry_hash' "$WORK/err")"
"$CLI" verify-audit --strict "$LOG" >/dev/null 2>&1; check "--strict fails on the warning" "1" "$?"
"$CLI" verify-audit --strict "$WORK/log.bak" >/dev/null 2>&1; check "--strict passes a clean chain" "0" "$?"
"$CLI" verify-audit "$WORK/no_log.jsonl" >/dev/null 2>"$WORK/err"; rc=$?
check "missing log passes" "0" "$rc"
check "missing log is named" "1" "$(grep -c 'warning: .*no_log.jsonl: the audit log does not exist' "$WORK/err")"
"$CLI" verify-audit --strict "$WORK/no_log.jsonl" >/dev/null 2>&1; check "--strict fails on a missing log" "1" "$?"
# A log that cannot be read stops processing before any output.
printf '\xff\n' >> "$LOG"
"$CLI" process --base "$BASE" --out "$WORK/outbad" "$WORK/three/a.txt" >/dev/null 2>"$WORK/err"; rc=$?
check "unreadable log: process fails" "1" "$rc"
check "unreadable log: named" "1" "$(grep -m1 -c 'cannot read audit log' "$WORK/err")"
check "unreadable log: no output" "" "$(ls "$WORK/outbad" 2>/dev/null | grep -v -e '^backup$' -e '^run_manifest.jsonl$')"
cp "$WORK/log.bak" "$LOG"

out=$("$CLI" inspect-pdf "$WORK/none.pdf"); rc=$?
check "inspect-pdf on a missing file exits 1" "1" "$rc"
check "inspect-pdf: the single io error" "1" "$(echo "$out" | grep -c '"category": "io"')"

# A PDF goes through the raster route; the output passes its own inspection.
if [ -n "$MAKE_PDF" ]; then
  "$MAKE_PDF" "$WORK/契約.pdf" 2>/dev/null
  "$CLI" process --base "$BASE" --out "$WORK/outpdf" "$WORK/契約.pdf" >/dev/null 2>&1; rc=$?
  check "process a PDF exits 0" "0" "$rc"
  out=$("$CLI" inspect-pdf "$WORK/outpdf/masked_契約.pdf" --term 山田太郎 --term 鈴木一郎); rc=$?
  check "inspect-pdf passes on our own output" "0" "$rc"
  check "masked PDF has two pages" "1" "$(echo "$out" | grep -c '"page_count": 2')"
  out=$("$CLI" inspect-pdf "$WORK/契約.pdf" --term 山田太郎); rc=$?
  check "inspect-pdf fails on the source with its text layer" "1" "$rc"

  # With OCR switched off, pages without text are named on stderr and in
  # --json; --strict fails the run.
  cp "$BASE/resources/masking_policy.yaml" "$WORK/policy.ocr"
  sed -i 's/^pdf:$/pdf:\n  ocr: false/' "$BASE/resources/masking_policy.yaml"
  "$MAKE_PDF" "$WORK/scan2.pdf" 2 2>/dev/null
  "$MAKE_PDF" "$WORK/scanall.pdf" 1,2 2>/dev/null
  "$CLI" process --base "$BASE" --out "$WORK/outscan" --json "$WORK/scan2.pdf" >"$WORK/scan.json" 2>"$WORK/err"; rc=$?
  check "one scanned page: exit 0" "0" "$rc"
  check "one scanned page: named on stderr" "1" \
    "$(grep -c '^mireval-mask: .*scan2.pdf: warning:pdf_page_without_text (page 2)$' "$WORK/err")"
  check "one scanned page: in --json" "1" \
    "$(grep -c '"warnings":\["warning:pdf_page_without_text (page 2)"\]' "$WORK/scan.json")"
  "$CLI" process --base "$BASE" --out "$WORK/outscan" "$WORK/scanall.pdf" >/dev/null 2>"$WORK/err"; rc=$?
  check "scanned only: exit 0 without --strict" "0" "$rc"
  check "scanned only: both pages named" "1" \
    "$(grep -c 'scanall.pdf: warning:pdf_page_without_text (pages 1, 2)$' "$WORK/err")"
  check "scanned only: the document-wide warning too" "1" "$(grep -c 'scanall.pdf: warning:pdf_no_text_layer$' "$WORK/err")"
  for f in scan2 scanall; do
    rm -rf "$WORK/outstrict"
    "$CLI" process --base "$BASE" --out "$WORK/outstrict" --strict "$WORK/$f.pdf" >/dev/null 2>"$WORK/err"; rc=$?
    check "$f --strict exits 1" "1" "$rc"
    check "$f --strict: progress says failed" "[1/1] $f.pdf ... failed" "$(head -1 "$WORK/err")"
    check "$f --strict: warning named" "1" "$(grep -c "$f.pdf: warning:pdf_page_without_text" "$WORK/err")"
    check "$f --strict: no outputs left" "0" "$(ls "$WORK/outstrict" | grep -c -v -e '^backup$' -e '^run_manifest.jsonl$')"
  done
  "$CLI" process --base "$BASE" --out "$WORK/outstrict" --strict "$WORK/契約.pdf" >/dev/null 2>"$WORK/err"; rc=$?
  check "a clean PDF passes --strict" "0" "$rc"
  check "a clean PDF prints no warning" "0" "$(grep -c 'warning:' "$WORK/err")"
  cp "$WORK/policy.ocr" "$BASE/resources/masking_policy.yaml"
  # A PDF that inflates beyond the time budget: refused, no output.
  "$MAKE_PDF" --inflating "$WORK/bomb.pdf" 200
  cp "$BASE/resources/masking_policy.yaml" "$WORK/policy.bak"
  printf '\nlimits:\n  pdf_seconds: 1\n' >> "$BASE/resources/masking_policy.yaml"
  out=$("$CLI" inspect-pdf --base "$BASE" "$WORK/bomb.pdf" 2>"$WORK/err"); rc=$?
  check "inspect-pdf on a bomb exits 1" "1" "$rc"
  check "inspect-pdf on a bomb prints nothing" "" "$out"
  check "inspect-pdf on a bomb: over the limits" "1" "$(grep -c 'bomb.pdf exceeds the processing limits: not done within 1 s' "$WORK/err")"
  "$CLI" process --base "$BASE" --out "$WORK/outbomb" "$WORK/bomb.pdf" "$WORK/three/a.txt" >"$WORK/p.out" 2>"$WORK/err"; rc=$?
  check "process a bomb exits 1" "1" "$rc"
  check "process a bomb: over the limits" "1" "$(grep -m1 -c 'exceeds the processing limits' "$WORK/err")"
  check "process a bomb: the next file is done" "$WORK/outbomb/masked_a.txt" "$(cat "$WORK/p.out")"
  check "process a bomb: no output for it" "" "$(ls -A "$WORK/outbomb" | grep bomb)"
  cp "$WORK/policy.bak" "$BASE/resources/masking_policy.yaml"
fi

printf 'output: [unclosed\n' > "$BASE/resources/masking_policy.yaml"
printf 'x' | "$CLI" mask-text --base "$BASE" >/dev/null 2>"$WORK/err"; rc=$?
check "broken policy exits 1" "1" "$rc"
check "broken policy: one clear line" "1" "$(grep -c 'masking_policy.yaml' "$WORK/err")"

finish
