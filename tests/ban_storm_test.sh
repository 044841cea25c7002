#!/usr/bin/env bash
# A ban storm end to end: 10^4 distinct addresses each fail 5 times (5 x 10^4
# sshd lines on ssh_watch's standard input, in rounds, as a botnet guesses).
# With the nftables backend every address must be in the kernel set within
# 2 s of the first line, and the ban list must name each. The same storm
# through ufw is run for 100 addresses, and its time for 10^4 extrapolated.
#
#   tests/ban_storm_test.sh SSH_WATCH
#
# Runs in the firewall sandbox (scripts/sandbox): a network namespace, ufw and
# /run of its own; the host's firewall is never touched. Not root: exit 77 (a
# skip), except under CI=true where that is a failure.
set -euo pipefail

say() { echo "ban_storm: $*" >&2; }
fail() {
  say "FAILED: $*"
  exit 1
}

if [ "${1:-}" != --inside ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  exec "$here/../scripts/sandbox" --or-skip bash "$here/ban_storm_test.sh" --inside "$@"
fi
watch=$2
command -v nft >/dev/null || fail "nft is missing (apt-get install nftables)"
work=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The lines of a storm of `count` addresses, `rounds` failures each: bare
# messages as `journalctl -o cat` prints them, so that no time stamp ages.
storm() {
  awk -v count="$1" -v rounds="$2" 'BEGIN {
    for (r = 0; r < rounds; r++)
      for (i = 0; i < count; i++)
        printf "Failed password for root from 198.18.%d.%d port %d ssh2\n",
               int(i / 250), i % 250 + 1, 40000 + r
  }'
}

now_ms() { date +%s%3N; }

# Counts the bans the ban list file names: its last line for each address
# decides, "ADDRESS-0" being a lift.
listed() {
  awk -F- '{ last[$1] = $2 } END { n = 0; for (a in last) if (last[a] != 0) n++; print n }' "$1"
}

elements() {
  nft -j list set inet fendrix v4 2>/dev/null | grep -o '"198\.18\.[0-9.]*"' | wc -l
}

# Feeds the storm to ssh_watch on a pipe and waits until `done` says all
# `count` are enforced, or `limit` seconds pass; prints the milliseconds from
# the first line.
run_storm() {
  local count=$1 limit=$2 done=$3
  shift 3
  mkfifo "$work/in"
  "$watch" --log - --db "$work/bans.db" --fail-limit 5 --fail-minutes 10 "$@" \
    <"$work/in" >"$work/out" 2>"$work/err" &
  pid=$!
  exec 7>"$work/in"
  storm "$count" 5 >"$work/lines"
  local start
  start=$(now_ms)
  cat "$work/lines" >&7
  local deadline=$((start + limit * 1000))
  until [ "$($done)" -ge "$count" ]; do
    [ "$(now_ms)" -lt "$deadline" ] || {
      tail -n 5 "$work/err" >&2
      fail "only $($done) of $count enforced after $limit s"
    }
    sleep 0.05
  done
  echo $(($(now_ms) - start))
  exec 7>&-
  wait "$pid" || true
  pid=
  rm -f "$work/in"
}

taken=$(run_storm 10000 30 elements --firewall nftables)
say "nftables: 10000 addresses in the kernel set $taken ms after the first line"
[ "$(listed "$work/bans.db")" -eq 10000 ] || fail "the ban list names $(listed "$work/bans.db") bans"
[ "$taken" -le 2000 ] || fail "the storm took $taken ms, more than 2 s"
rm -f "$work"/bans.db*

ufw_rules() { iptables -S ufw-user-input 2>/dev/null | grep -c -- '-s 198\.18\.' || true; }
taken=$(run_storm 100 120 ufw_rules --firewall ufw)
say "ufw: 100 addresses banned in $taken ms; 10^4 would take at least $((taken * 100 / 1000)) s"
[ "$(listed "$work/bans.db")" -eq 100 ] || fail "the ban list names $(listed "$work/bans.db") bans"
say "passed"
