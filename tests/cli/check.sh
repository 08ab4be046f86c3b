# Sourced by the command-line test scripts: `check NAME EXPECTED ACTUAL`
# compares one result, `finish` prints the closing count and gives the status.
fail=0
passed=0
check() {  # name, expected, actual
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1"; echo "  expected: $2"; echo "  actual:   $3"; fail=$((fail + 1))
  else
    echo "ok: $1"; passed=$((passed + 1))
  fi
}
finish() {
  echo "$passed passed, $fail failed"
  [ "$fail" -eq 0 ]
}
