# The checks of an end-to-end test script, sourced by it: expect() counts
# each check, passed or failed, and says which failed; eventually() waits for
# a command to succeed. The script ends with `expect_done NAME`.
# sandbox_only and stop_pids serve the scripts that change the firewall.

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

# sandbox_only: a script that changes the firewall runs only inside
# scripts/sandbox; elsewhere it is skipped (exit 77).
sandbox_only() {
  if [ -z "${FENDRIX_SANDBOX:-}" ]; then
    echo "runs only in scripts/sandbox" >&2
    exit 77
  fi
}

# stop_pids PID...: ends each process named (an empty one is skipped) and waits for it.
stop_pids() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
