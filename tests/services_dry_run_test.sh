#!/usr/bin/env bash
# The shipped service definitions over the daemons' own lines: each NAME.log in
# tests/services/lines/ is the log one run of services_e2e.sh got from the
# real daemon (attackers over IPv4 and IPv6, friends, user names that hold
# 10.236.0.9, and for postfix an unreadable SASL database; dovecot's last
# line, a later run's one-connection attacker), and
# NAME.log.expected is what
# `fendrix dry-run` must make of it at a limit of 3: for each line its
# number, the address it counts against (or "-") and its verdict, then the
# addresses it would ban and the summary. NAME.journal holds what dovecot,
# postfix and vsftpd (with syslog_enable=YES) sent to syslog with the same
# configurations, one message a line as journald keeps it in MESSAGE (the
# text after "IDENT[PID]: "), the form their default journal:UNIT logs
# read on Debian 12; there one client sent the hostile names too. The
# definitions must also pass `fendrix check`.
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
for log in "$lines"/*.log "$lines"/*.journal; do
  file=$(basename "$log")
  s=${file%.*}
  # The user column (the last) is for people; what counts is the address,
  # the verdict and how many failures a line tells of.
  "$fendrix" dry-run --config "$work/fendrix.toml" --service "$s" --log "$log" |
    sed 's/\tuser=.*//' >"$work/$file.out"
  if ! diff -u "$log.expected" "$work/$file.out" >"$work/$file.diff" 2>&1; then
    echo "services_dry_run: $file: its dry run differs from $file.expected:" >&2
    cat "$work/$file.diff" >&2
    failed=1
  elif grep -q -P '^\d+\t10\.236\.0\.9\t' "$work/$file.out"; then
    echo "services_dry_run: $file: a line counts against the address the user names hold" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "services_dry_run: every line of $(cd "$lines" && echo *.log *.journal) read as expected"
exit "$failed"
