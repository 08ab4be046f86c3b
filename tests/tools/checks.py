"""The check the script tests share: it prints ok or FAIL with what was
expected and what was got, and keeps each failure for the exit status."""

failures = []


def check(name, expected, actual):
    if expected == actual:
        print("ok: %s" % name)
    else:
        print("FAIL: %s\n  expected: %r\n  actual:   %r" % (name, expected, actual))
        failures.append(name)
