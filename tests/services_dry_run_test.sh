#!/usr/bin/env bash
# The shipped service definitions over the daemons' own lines: each file in
# tests/services/lines/ is the log one run of services_e2e.sh got from the
# real daemon (attackers, friends, user names that hold 10.236.0.9, and for
# postfix an unreadable SASL database), and NAME.expected is what
# `fendrix dry-run` must make of it at a limit of 3: for each line its
# number, the address it counts against (or "-") and its verdict, then the
# addresses it would ban and the summary. The definitions must also pass
# `fendrix check`.
#
#   tests/services_dry_run_test.sh FENDRIX
set -euo pipefail

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: tests/services_dry_run_test.sh FENDRIX" >&2
  exit 2
fi
fendrix=$1
source_dir=$(realpath "$(dirname "$0")/..")
lines=$source_dir/tests/services/lines
services=(nginx-auth dovecot postfix-sasl vsftpd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{
  echo "state_directory = \"$work/state\""
  echo "services_directory = \"$source_dir/tools/fendrix/services.d\""
  echo "services = [\"nginx-auth\", \"dovecot\", \"postfix-sasl\", \"vsftpd\"]"
  for s in "${services[@]}"; do
    printf '[service.%s]\nlog = "%s"\nfail_limit = 3\n' "$s" "$lines/$s.log"
  done
} >"$work/fendrix.toml"

failed=0
"$fendrix" check --config "$work/fendrix.toml" >"$work/check.out" 2>&1 || {
  echo "services_dry_run: fendrix check refused the shipped definitions: $(cat "$work/check.out")" >&2
  failed=1
}
for s in "${services[@]}"; do
  # The user column is for people; what counts is the address and verdict.
  "$fendrix" dry-run --config "$work/fendrix.toml" --service "$s" --log "$lines/$s.log" |
    cut -f 1-3 >"$work/$s.out"
  if ! diff -u "$lines/$s.expected" "$work/$s.out" >"$work/$s.diff"; then
    echo "services_dry_run: $s: the dry run of its lines differs from $s.expected:" >&2
    cat "$work/$s.diff" >&2
    failed=1
  elif grep -q -P '^\d+\t10\.236\.0\.9\t' "$work/$s.out"; then
    echo "services_dry_run: $s: a line counts against the address the user names hold" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "services_dry_run: ${services[*]}: every line read as expected"
exit "$failed"
