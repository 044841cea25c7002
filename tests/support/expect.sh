# The checks of an end-to-end test script, sourced by it: expect() counts
# each check, passed or failed, and says which failed; eventually() waits for
# a command to succeed. The script ends with `expect_done NAME`.

passed=0
failed=0

# expect WHAT COMMAND...: one check.
expect() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what"
  fi
}

# eventually COMMAND...: waits up to $wait_seconds (default 20) for COMMAND to succeed.
eventually() {
  local i
  for ((i = 0; i < ${wait_seconds:-20} * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# expect_done NAME: says the tally; the status is 0 when every check passed.
expect_done() {
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
