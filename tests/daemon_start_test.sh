#!/usr/bin/env bash
# The start of fendrix watch and of ssh_watch with the nftables backend, in
# the firewall sandbox, while a command run by hand holds the ban list (as
# `fendrix ban` does when no daemon answers on the socket yet): the start
# says once that it waits, then starts and restores the ban that command
# made; a command that finds the ban list held waits for it as well, and
# past the wait fails saying so after the program's own name; fendrix's
# output starts with its banner.
#
#   scripts/sandbox --or-skip tests/daemon_start_test.sh FENDRIX SSH_WATCH
set -euo pipefail

fendrix=$1
watch=$2
source "$(dirname "$0")/support/expect.sh"
sandbox_only
work=$(mktemp -d)
daemon=
holder=
cleanup() {
  stop_pids "$daemon"
  stop_pids "$holder"
  rm -rf "$work"
}
trap cleanup EXIT
in_set() { nft list set inet fendrix v4 2>/dev/null | grep -qF -- "$1"; }
waits_said() { [ "$(grep -c "$1" "$2")" -eq 1 ]; }

# hold DB SECONDS: takes the ban list's lock, as a ban manager does, for
# SECONDS, in the background; returns once it is held.
hold() {
  rm -f "$work/held"
  # The sleep itself holds it, so that ending $holder lets it go.
  (exec 9>>"$1.lock" && flock -x 9 && : >"$work/held" && exec sleep "$2") &
  holder=$!
  eventually test -e "$work/held"
}

: >"$work/auth.log"
cat >"$work/fendrix.toml" <<EOF
firewall = "nftables"
state_directory = "$work/state"
services = ["sshd"]
[service.sshd]
log = "$work/auth.log"
EOF
config=(--config "$work/fendrix.toml")
db=$work/state/bans.db
mkdir -p "$work/state"

# A command that finds the ban list held (by a daemon that starts, or another
# command) waits for it, saying so once after its own name, then bans.
hold "$db" 2
status=0
"$fendrix" ban 192.0.2.7 "${config[@]}" >"$work/out" 2>"$work/err" || status=$?
expect "fendrix ban waits while another holds the ban list, then bans ($(cat "$work/err"))" \
  grep -qx "banned 192.0.2.7 for 60 minutes" "$work/out"
expect "with status 0" test "$status" -eq 0
expect "saying once, as fendrix, that it waits" \
  grep -qx "fendrix: ban list $db is held by another process (a daemon starting, or another command); waiting up to 10 s for it" "$work/err"
expect "the ban is in the set" in_set 192.0.2.7
stop_pids "$holder"
holder=
# Held past the wait, it fails and says so, as fendrix.
hold "$db" 60
status=0
"$fendrix" unban 192.0.2.7 "${config[@]}" >"$work/out" 2>"$work/err" || status=$?
expect "fendrix unban fails when the ban list stays held" test "$status" -ne 0
expect "and says it as fendrix ($(cat "$work/err"))" \
  grep -q "^fendrix: .*ban list $db is in use by another ban manager" "$work/err"
expect "never as ssh_watch" bash -c "! grep -q ssh_watch '$work/err'"
stop_pids "$holder"
holder=

# A ban by hand with no daemon, then the start while a command holds the list.
expect "a ban by hand on the file" "$fendrix" ban 192.0.2.8 "${config[@]}"
# Lost from the kernel set meanwhile: the start puts it back.
nft delete element inet fendrix v4 '{ 192.0.2.8 }'
hold "$db" 2
"$fendrix" watch "${config[@]}" >"$work/out" 2>"$work/err" &
daemon=$!
expect "fendrix watch says it waits for the ban list" \
  eventually grep -q "^fendrix: ban list $db is held by another process" "$work/err"
expect "fendrix watch starts once the command lets go" eventually test -S "$db.sock"
expect "and is still running (err: $(cat "$work/err"))" kill -0 "$daemon"
expect "it said once that it waited" waits_said "is held by another process" "$work/err"
expect "the ban made by hand holds" in_set 192.0.2.8
expect "the start's first line is the banner's version" \
  eventually bash -c "head -n 1 '$work/out' | grep -qE '^fendrix [0-9]+\.[0-9]+\.[0-9]+$'"
expect "the banner knows the firewall enforces" grep -q "^firewall: nftables, enforcing" "$work/out"
expect "after the banner: the bans put back ($(head -n 8 "$work/out" | paste -s -d "|"))" \
  bash -c "sed -n '/^white list: /{n;p;q}' '$work/out' | grep -qE '^restored [0-9]+ bans$'"
expect "then the log it watches" grep -qx "watching sshd in $work/auth.log" "$work/out"
expect "the daemon holds the ban made by hand, and lifts it" \
  bash -c "'$fendrix' unban 192.0.2.8 --config '$work/fendrix.toml' | grep -qx 'lifted 192.0.2.8'"
stop_pids "$daemon"
daemon=
stop_pids "$holder"
holder=

# ssh_watch the same.
sdb=$work/ssh_watch.db
: >"$sdb"
hold "$sdb" 2
"$watch" --firewall nftables --log "$work/auth.log" --db "$sdb" >"$work/out" 2>"$work/err" &
daemon=$!
expect "ssh_watch says it waits for the ban list" \
  eventually grep -q "^ssh_watch: ban list $sdb is held by another process" "$work/err"
expect "ssh_watch starts once the command lets go" eventually test -S "$sdb.sock"
expect "and is still running (err: $(cat "$work/err"))" kill -0 "$daemon"
expect "it said once that it waited" waits_said "is held by another process" "$work/err"
stop_pids "$daemon"
daemon=
stop_pids "$holder"
holder=

# A command that holds the list past the wait: the start fails, saying why.
hold "$sdb" 60
status=0
timeout 60 "$watch" --firewall nftables --log "$work/auth.log" --db "$sdb" \
  >"$work/out" 2>"$work/err" || status=$?
expect "ssh_watch fails its start when the list stays held" test "$status" -eq 1
expect "saying the ban list is in use ($(cat "$work/err"))" \
  grep -q "^ssh_watch: $sdb: ban list $sdb is in use by another ban manager" "$work/err"

expect_done daemon_start_test
