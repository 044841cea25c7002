#!/usr/bin/env bash
# fendrix dry-run: what each line of a log counts for a defined service, who
# would be banned, and its summary, exactly; and a definition with a problem
# refused as check refuses it.
#
#   tests/fendrix_dry_run_test.sh FENDRIX
set -euo pipefail

fendrix=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/defs"
cat >"$work/defs/app.toml" <<DEFINITION
log = "$work/none.log"
fail_limit = 2
[[failure]]
pattern = '^login failed for <USER> from <ADDR>\$'
[[ignore]]
pattern = ' from <ADDR> \(probe\)\$'
DEFINITION
cat >"$work/fendrix.toml" <<CONFIG
services_directory = "defs"
services = ["app"]
white_list = ["192.0.2.50"]
CONFIG
cat >"$work/app.log" <<'LOG'
Jan  2 10:00:00 host app[1]: login failed for bob from 198.51.100.7
login failed for x from 203.0.113.77 from 198.51.100.8
Jan  2 10:00:01 host app[1]: login failed for bob from 198.51.100.7 (probe)
2027-01-02T10:00:02.5+00:00 host app[1]: login failed for bob from 198.51.100.7
login failed for bob from 192.0.2.50
login failed for bob from 1.2.3.4.5
login failed for eve from ::ffff:198.51.100.8
something else
LOG
expected=$(printf '%s\n' \
  $'1\t198.51.100.7\tfailure\tuser=bob' \
  $'2\t198.51.100.8\tfailure\tuser=x from 203.0.113.77' \
  $'3\t-\tignored' \
  $'4\t198.51.100.7\tfailure\tuser=bob' \
  $'5\t192.0.2.50\twhite-listed' \
  $'6\t-\tnone' \
  $'7\t198.51.100.8\tfailure\tuser=eve' \
  $'8\t-\tnone' \
  'would ban 198.51.100.7' \
  'would ban 198.51.100.8' \
  'lines 8, failures 4, ignored 1, not-an-address 0, would ban 2')
passed=0
failed=0
check() {
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $1"
    echo "--- got:"
    echo "$2"
    echo "--- want:"
    echo "$3"
  fi
}
# The log named relative to the working directory, and the same on standard input.
got=$(cd "$work" && "$fendrix" dry-run --config fendrix.toml --service app --log app.log)
check "dry-run --log" "$got" "$expected"
got=$("$fendrix" dry-run --config "$work/fendrix.toml" --service app <"$work/app.log")
check "dry-run on standard input" "$got" "$expected"
# A pattern with a problem: told as check tells it, status 2, nothing read.
printf '[[failure]]\npattern = "no address"\n' >>"$work/defs/app.toml"
status=0
got=$("$fendrix" dry-run --config "$work/fendrix.toml" --service app --log "$work/app.log" 2>&1) ||
  status=$?
check "a bad pattern is refused" "$status: ${got//$work/@}" "2: @/defs/app.toml:8: pattern without <ADDR>"
status=0
got=$("$fendrix" dry-run --config "$work/fendrix.toml" 2>&1) || status=$?
check "--service is needed" "$status: ${got%%$'\n'*}" "2: fendrix dry-run: --service is needed"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
