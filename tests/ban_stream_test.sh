#!/usr/bin/env bash
# A list of addresses banned by hand with the nftables backend, in the
# firewall sandbox: 10^4 addresses on `ssh_watch --ban -`'s standard input
# through the running tool (progress lines, every address in the kernel set,
# exit 0, and again: already banned); a list with one bad line bans nothing;
# with no tool running the list is banned on the file; `fendrix ban -`
# through the running daemon, an IPv6 network among its lines.
#
#   scripts/sandbox --or-skip tests/ban_stream_test.sh SSH_WATCH FENDRIX
set -euo pipefail

watch=$1
fendrix=$2
source "$(dirname "$0")/support/expect.sh"
sandbox_only
work=$(mktemp -d)
tool=
stop_tool() {
  stop_pids "$tool"
  tool=
}
cleanup() {
  stop_tool
  rm -rf "$work"
}
trap cleanup EXIT
# `count` addresses of 198.18.0.0/15 from `first` on, one a line.
addresses() {
  awk -v first="$1" -v count="$2" 'BEGIN {
    for (i = first; i < first + count; i++)
      printf "198.%d.%d.%d\n", 18 + int(i / 62500), int(i / 250) % 250, i % 250 + 1
  }'
}
# The elements of the v4 set in 198.18.0.0/15.
elements() { nft -j list set inet fendrix v4 2>/dev/null | grep -o '"198\.1[89]\.[0-9.]*"' | wc -l; }
in_set() { nft list set inet fendrix "$1" 2>/dev/null | grep -qF -- "$2"; }
equal() { [ "$1" = "$2" ] || { echo "  got:  $1" && echo "  want: $2" && false; }; }

: >"$work/auth.log"
db=$work/bans.db
start_tool() {
  "$watch" --firewall nftables --log "$work/auth.log" --db "$db" --white-list 198.18.0.9 \
    >"$work/tool.out" 2>"$work/tool.err" &
  tool=$!
  expect "the tool serves its socket" eventually test -S "$db.sock"
}
ban_stream() {
  local status=0
  "$watch" --firewall nftables --db "$db" --ban - <"$1" >"$work/out" 2>"$work/err" || status=$?
  echo "$status"
}

start_tool
{
  echo "# the first list"
  addresses 0 5000
  echo
  addresses 5000 5000
} >"$work/list"
status=$(ban_stream "$work/list")
expect "10^4 addresses through the running tool exit 0 ($(cat "$work/err"))" equal "$status" 0
expect "a progress line per batch" equal "$(grep -c '^progress: banned [0-9]* of 10000 addresses$' "$work/out")" 3
expect "the outcome" equal "$(tail -n 1 "$work/out")" \
  "done: 10000 addresses: 9999 banned, 0 already banned, 1 white-listed, 0 already blocked by a rule of the operator"
expect "every address but the white-listed one in the kernel set" equal "$(elements)" 9999
expect "the audit line of a ban" grep -qF "action=ban address=198.18.39.250 reason=manual duration=3600 " "$work/tool.out"

status=$(ban_stream "$work/list")
expect "the same list again exits 0" equal "$status" 0
expect "the same list again is already banned" equal "$(tail -n 1 "$work/out")" \
  "done: 10000 addresses: 0 banned, 9999 already banned, 1 white-listed, 0 already blocked by a rule of the operator"

{
  addresses 20000 50
  echo "198.19.300.1 60"
  addresses 20050 50
} >"$work/bad"
status=$(ban_stream "$work/bad")
expect "a bad line exits 2" equal "$status" 2
expect "a bad line is named" equal "$(cat "$work/err")" \
  "ssh_watch: standard input:51: '198.19.300.1 60': not an address; nothing banned"
expect "a bad line bans nothing" equal "$(elements)" 9999
stop_tool

# No tool runs: the list is banned on the file, into the kernel all the same.
addresses 30000 10000 >"$work/list2"
status=$(ban_stream "$work/list2")
expect "10^4 addresses on the file exit 0 ($(cat "$work/err"))" equal "$status" 0
expect "on the file, a progress line per batch" equal "$(grep -c '^progress: banned [0-9]* of 10000 addresses$' "$work/out")" 3
expect "on the file, the outcome" equal "$(tail -n 1 "$work/out")" \
  "done: 10000 addresses: 10000 banned, 0 already banned, 0 white-listed, 0 already blocked by a rule of the operator"
expect "on the file, every address in the kernel set" equal "$(elements)" 19999
expect "the ban list names them" equal "$("$watch" --db "$db" --list | grep -c '^198\.1[89]\.')" 19999

# fendrix ban - through the running daemon.
mkdir -p "$work/defs"
cat >"$work/fendrix.toml" <<TOML
firewall = "nftables"
state_directory = "$work/state"
services_directory = "$work/defs"
services = ["sshd"]
white_list = ["203.0.113.50"]
[service.sshd]
log = "$work/auth.log"
TOML
config=(--config "$work/fendrix.toml")
"$fendrix" watch "${config[@]}" >"$work/daemon.out" 2>"$work/daemon.err" &
tool=$!
expect "the daemon serves its socket" eventually test -S "$work/state/bans.db.sock"
printf '203.0.113.1\n2001:db8:5::9/64 30\n203.0.113.50\n' >"$work/list3"
status=0
"$fendrix" ban - --minutes 10 "${config[@]}" <"$work/list3" >"$work/out" 2>"$work/err" || status=$?
expect "fendrix ban - exits 0 ($(cat "$work/err"))" equal "$status" 0
expect "fendrix ban - says its outcome" equal "$(tail -n 1 "$work/out")" \
  "done: 3 addresses: 2 banned, 0 already banned, 1 white-listed, 0 already blocked by a rule of the operator"
expect "fendrix ban - put the address in the kernel set" in_set v4 "203.0.113.1"
expect "fendrix ban - put the network in the kernel set" in_set v6_64 "2001:db8:5:: "
printf '203.0.113.2\n2001:db8:5::9/129\n' >"$work/bad3"
status=0
"$fendrix" ban - "${config[@]}" <"$work/bad3" >"$work/out" 2>"$work/err" || status=$?
expect "fendrix ban - refuses a bad line" equal "$status:$(cat "$work/err")" \
  "2:fendrix ban: standard input:2: '2001:db8:5::9/129': not an address; nothing banned"
expect "fendrix ban - banned nothing of it" eval '! in_set v4 203.0.113.2'
stop_tool

expect_done ban_stream
