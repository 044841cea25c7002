#!/usr/bin/env bash
# A ban storm through fendrix watch with the nftables backend, in the
# firewall sandbox: 3000 distinct addresses fail twice each in an app's log
# and 2000 in sshd's, in rounds as a botnet guesses. Every address must be in
# the kernel set, each ban told by its audit line and counted for its
# service, and the daemon must have banned them in batches: a few kernel
# transactions (counted from `nft monitor`'s "new generation" lines), not
# one per address.
#
#   scripts/sandbox --or-skip tests/fendrix_storm_test.sh FENDRIX
set -euo pipefail

fendrix=$1
source "$(dirname "$0")/support/expect.sh"
sandbox_only
work=$(mktemp -d)
daemon=
monitor=
cleanup() {
  stop_pids "$daemon" "$monitor"
  rm -rf "$work"
}
trap cleanup EXIT
# A loaded machine may take a while over 5000 bans.
wait_seconds=60
# `count` addresses of 198.`net`.0.0/16, `rounds` lines each, in rounds,
# each line `before`ADDRESS`after`.
storm() {
  awk -v net="$1" -v count="$2" -v rounds="$3" -v before="$4" -v after="$5" 'BEGIN {
    for (r = 0; r < rounds; r++)
      for (i = 0; i < count; i++)
        printf "%s198.%d.%d.%d%s\n", before, net, int(i / 250), i % 250 + 1, after
  }'
}
elements() { nft -j list set inet fendrix v4 2>/dev/null | grep -o '"198\.1[89]\.[0-9.]*"' | wc -l; }
all_enforced() { [ "$(elements)" -eq 5000 ]; }

mkdir -p "$work/defs"
: >"$work/auth.log"
: >"$work/app.log"
cat >"$work/defs/app.toml" <<TOML
log = "$work/app.log"
fail_limit = 2
[[failure]]
pattern = '^login failed for <USER> from <ADDR>$'
TOML
cat >"$work/fendrix.toml" <<TOML
firewall = "nftables"
state_directory = "$work/state"
services_directory = "$work/defs"
services = ["sshd", "app"]
[service.sshd]
log = "$work/auth.log"
fail_limit = 2
TOML
config=(--config "$work/fendrix.toml")

nft monitor >"$work/monitor" 2>&1 &
monitor=$!
"$fendrix" watch "${config[@]}" >"$work/out" 2>"$work/err" &
daemon=$!
expect "the daemon serves its socket" eventually test -S "$work/state/bans.db.sock"
before=$(grep -c "^# new generation [0-9]* by process [0-9]* (fendrix)$" "$work/monitor" || true)

storm 18 3000 2 "login failed for bob from " "" >"$work/app.storm"
storm 19 2000 2 "Failed password for root from " " port 40000 ssh2" >"$work/auth.storm"
start=$(date +%s%3N)
cat "$work/app.storm" >>"$work/app.log"
cat "$work/auth.storm" >>"$work/auth.log"
expect "all 5000 addresses in the kernel set (got $(elements))" eventually all_enforced
say_ms=$(($(date +%s%3N) - start))
echo "fendrix_storm: 5000 addresses in the kernel set $say_ms ms after the first line"

# The monitor prints the generation of each transaction as it commits, with
# the committing process's name (its pid is the host's, not the sandbox's).
sleep 0.5
after=$(grep -c "^# new generation [0-9]* by process [0-9]* (fendrix)$" "$work/monitor" || true)
transactions=$((after - before))
echo "fendrix_storm: $transactions kernel transactions for 5000 bans"
expect "the monitor saw the daemon's transactions" test "$transactions" -ge 1
expect "the bans came in batches: $transactions transactions for 5000 bans" test "$transactions" -le 250

count_bans() { [ "$(grep -c "^action=ban address=198\.1[89]\." "$work/out")" -eq 5000 ]; }
expect "an audit line for each ban" eventually count_bans
expect "the app's ban names its service" grep -q "^action=ban address=198\.18\.11\.250 reason=failures .* service=app$" "$work/out"
expect "sshd's ban names its service" grep -q "^action=ban address=198\.19\.7\.250 reason=failed-password .* service=sshd$" "$work/out"
"$fendrix" stats "${config[@]}" >"$work/stats"
expect "stats count the app's bans" grep -qx "bans_app 3000" "$work/stats"
expect "stats count sshd's bans" grep -qx "bans_sshd 2000" "$work/stats"

kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=
expect "SIGTERM ends the daemon with status 0 (err: $(head -c 300 "$work/err"))" test "$status" -eq 0
"$fendrix" explain 198.18.0.7 "${config[@]}" >"$work/explain" 2>&1 || true
expect "the console kept a ban's evidence" grep -qF "login failed for bob from 198.18.0.7" "$work/explain"

expect_done fendrix_storm
