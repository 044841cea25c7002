#!/usr/bin/env bash
# fendrix watch with the nftables backend in the firewall sandbox: sshd's
# lines from a file and a defined service's lines from another, one daemon;
# each address at its service's limit is in the kernel set, named with its
# service by list, list --json, stats and the audit lines; a white-listed
# address and one that only a user name holds are never banned; SIGHUP
# reloads, SIGTERM stops.
#
#   scripts/sandbox --or-skip tests/fendrix_watch_test.sh FENDRIX
set -euo pipefail

fendrix=$1
source "$(dirname "$0")/support/expect.sh"
sandbox_only
work=$(mktemp -d)
daemon=
cleanup() {
  stop_pids "$daemon"
  rm -rf "$work"
}
trap cleanup EXIT
contains() { grep -qF -- "$2" "$1"; }
in_set() { nft list set inet fendrix v4 2>/dev/null | grep -qF -- "$1"; }
in_tcp_set() { nft list set inet fendrix v4_tcp 2>/dev/null | grep -qF -- "$1"; }

mkdir -p "$work/defs"
: >"$work/auth.log"
: >"$work/app.log"
cat >"$work/defs/app.toml" <<EOF
log = "$work/app.log"
fail_limit = 2
ban_minutes = 30
[[failure]]
pattern = '^login failed for <USER> from <ADDR>$'
EOF
cat >"$work/fendrix.toml" <<EOF
firewall = "nftables"
state_directory = "$work/state"
services_directory = "$work/defs"
services = ["sshd", "app"]
white_list = ["192.0.2.50"]
[service.sshd]
log = "$work/auth.log"
fail_limit = 3
ports = [22, 2222]
[service.app]
from_start = true
EOF
config=(--config "$work/fendrix.toml")
expect "the configuration checks" "$fendrix" check "${config[@]}"

# Lines written before the start count for the service that reads from the start.
printf 'Jan  2 10:00:00 h app[1]: login failed for bob from 198.51.100.7\n' >>"$work/app.log"
"$fendrix" watch "${config[@]}" >"$work/out" 2>"$work/err" &
daemon=$!
expect "the daemon serves its socket" eventually test -S "$work/state/bans.db.sock"

now=$(date '+%b %e %H:%M:%S')
for i in 1 2 3; do
  echo "$now gate sshd[90$i]: Failed password for root from 203.0.113.5 port 4011$i ssh2"
  echo "$now gate sshd[91$i]: Failed password for root from 192.0.2.50 port 4012$i ssh2"
  echo "$now gate sshd[92$i]: Failed password for root from 198.51.100.9 port 4013$i ssh2"
done >>"$work/auth.log"
{
  echo "Jan  2 10:00:01 h app[1]: login failed for bob from 198.51.100.7"
  # A user name holding an address and the pattern's own words.
  echo "login failed for x from 203.0.113.77 from 198.51.100.8"
  echo "login failed for x from 203.0.113.77 from 198.51.100.8"
} >>"$work/app.log"

expect "sshd's address is in the kernel set of its ports" eventually in_tcp_set "203.0.113.5 . 22 "
expect "sshd's ban holds each of its ports" in_tcp_set "203.0.113.5 . 2222 "
expect "sshd's ban leaves the address's other ports open" bash -c "! nft list set inet fendrix v4 | grep -qF 203.0.113.5"
# An address banned for sshd's ports still counts for the app, whose ban closes every port.
expect "sshd bans the app's attacker too" eventually in_tcp_set "198.51.100.9 . 22 "
printf 'login failed for bob from 198.51.100.9\nlogin failed for bob from 198.51.100.9\n' >>"$work/app.log"
expect "the app's ban of an address sshd banned closes every port" eventually in_set 198.51.100.9
expect "and takes sshd's port elements out" eventually bash -c "! nft list set inet fendrix v4_tcp | grep -qF 198.51.100.9"
expect "the app's address is in the kernel set" eventually in_set 198.51.100.7
expect "the user name's sender is in the kernel set" eventually in_set 198.51.100.8
expect "the audit line names sshd" eventually contains "$work/out" "action=ban address=203.0.113.5 reason=failed-password duration=3600"
expect "the audit line names sshd's service" eventually grep -q "action=ban address=203.0.113.5 .* service=sshd$" "$work/out"
expect "the audit line names the app" eventually grep -q "action=ban address=198.51.100.7 reason=failures duration=1800 .* service=app$" "$work/out"
expect "the white-listed address is never banned" bash -c "! nft list set inet fendrix v4 | grep -qF 192.0.2.50"
expect "the user name's address is never banned" bash -c "! nft list set inet fendrix v4 | grep -qF 203.0.113.77"

"$fendrix" list "${config[@]}" >"$work/list"
expect "list names each ban's service" grep -q "^203.0.113.5	sshd	" "$work/list"
expect "list names the app's bans" grep -q "^198.51.100.7	app	" "$work/list"
expect "list gives since and due in ISO 8601 with a zone" \
  grep -qE "^198\.51\.100\.7	app	20[0-9-]{8}T[0-9:]{8}Z	20[0-9-]{8}T[0-9:]{8}Z	" "$work/list"
"$fendrix" list --json "${config[@]}" >"$work/list.json"
expect "list --json names the service" grep -qF '"address":"198.51.100.7"' "$work/list.json"
expect "list --json names the service" grep -qF '"service":"app"' "$work/list.json"
"$fendrix" stats "${config[@]}" >"$work/stats"
expect "stats count bans per service" grep -qx "bans_sshd 2" "$work/stats"
expect "stats count bans per service" grep -qx "bans_app 3" "$work/stats"

expect "ban by hand" "$fendrix" ban 192.0.2.99 --minutes 5 "${config[@]}"
expect "the manual ban is in the set" in_set 192.0.2.99
expect "unban by hand" "$fendrix" unban 192.0.2.99 "${config[@]}"
expect "the lifted ban has left the set" bash -c "! nft list set inet fendrix v4 | grep -qF 192.0.2.99"

kill -HUP "$daemon"
expect "a reload is told" eventually contains "$work/out" "reload: white list, limits, ports and ban growth applied"

kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=
expect "SIGTERM ends the daemon with status 0 (err: $(cat "$work/err"))" test "$status" -eq 0
# The ban list keeps each ban's service for the next run and for list.
"$fendrix" list "${config[@]}" >"$work/list"
expect "the file names the services" grep -q "^198.51.100.8	app	" "$work/list"
expect "the meta file names the services" grep -q " app$" "$work/state/bans.db.meta"
expect "the meta file keeps sshd's ports" grep -q "^203.0.113.5 .* sshd 22,2222$" "$work/state/bans.db.meta"

expect_done fendrix_watch_test
