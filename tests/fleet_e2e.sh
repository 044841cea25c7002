#!/usr/bin/env bash
# End to end on a fleet: five hosts, each in a network namespace of its own
# with its own firewall, sshd and ssh_watch --fleet, and a cluster of three
# nats-server in three more, running README.md's configs (TLS, one
# certificate and permission set per host). A real ssh client fails logins
# on host 1 only: banned there, then on every host, each of which then drops
# its connects (the delay per host is printed). Host 4 is cut off from the
# cluster meanwhile and, healed, enforces the ban but not one that ran out
# while it was away. One server killed: bans still reach every host. Forged
# messages, a forged subject and a host past its cap are refused and said;
# in a message of many bans a bad line is refused alone, a forged one
# refuses the whole message.
# Host 5, broken into with its own valid credentials, can neither shorten,
# lift nor take over host 1's ban, nor ban a server's or a member's address,
# and its flood with forged times is capped as it arrives; an operator's
# credential lifts a ban everywhere, and so does host 1 for its own. Host 3
# joins again as a new host: it starts from the other hosts' lists of live
# bans, without the lifted one. The stream deleted: the hosts make it again
# and the next ban arrives. A twin with host 2's id is refused; a server that
# never answers holds neither a host's local bans nor its stop. The whole
# cluster stopped: local bans go on.
#
#   tests/fleet_e2e.sh SSH_WATCH FLEET_PUBLISH README
#
# Not root, or a tool missing: exit 77 (a skip), except under CI=true.
set -euo pipefail

say() { echo "fleet_e2e: $*" >&2; }
fail() {
  say "FAILED: $*"
  exit 1
}
skip() {
  [ "${CI:-}" = true ] && fail "$* (under CI=true a missing prerequisite fails)"
  say "skipped: $*"
  exit 77
}

[ $# -eq 3 ] || { echo "usage: tests/fleet_e2e.sh SSH_WATCH FLEET_PUBLISH README" >&2; exit 2; }
watch=$(realpath "$1") publish=$(realpath "$2") readme=$(realpath "$3")
[ "$(id -u)" -eq 0 ] || skip "needs root for network and mount namespaces"
for tool in /usr/sbin/nats-server /usr/sbin/sshd /usr/bin/sshpass /usr/bin/openssl /usr/sbin/nft /usr/bin/perl \
  /usr/bin/setpriv /usr/bin/unshare /usr/sbin/conntrack; do
  [ -x "$tool" ] || skip "$tool is missing (scripts/setup installs it)"
done
"$watch" --help | grep -q -- --fleet || skip "ssh_watch was built without the fleet"

hosts=5 cap=20
id=fxfl$$
# shellcheck source=tests/fleet_net.sh
source "$(dirname "$0")/fleet_net.sh"

# Leftovers of a run killed too hard for its trap: namespaces named after a
# pid that is gone.
for stale in $(ip netns list | grep -o -E '^fxfl[0-9]+-[a-z0-9]+' || true); do
  pid=${stale#fxfl}
  [ -d "/proc/${pid%%-*}" ] || ip netns del "$stale"
done

work=$(mktemp -d /tmp/fxfl$$.XXXXXX)
cleanup() {
  local rc=$?
  set +e
  fleet_cleanup
  ip netns del "$id-q" 2>/dev/null
  if [ "$rc" -ne 0 ]; then
    for f in "$work"/h*/watch.out "$work"/h*/host.out "$work"/n*/server.log "$work"/{twin,quiet}/watch.out; do
      [ -s "$f" ] && { echo "--- $f"; tail -n 25 "$f"; }
    done >&2
  fi
  # The hosts' processes die with their PID namespaces, a moment after.
  for _ in $(seq 50); do rm -rf "$work" 2>/dev/null && break; sleep 0.1; done
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
# The whole run is bounded, whatever hangs. The timer holds none of the
# test's output open, so that nothing waits for it once the test has ended.
( exec >/dev/null 2>&1; sleep 240; kill -TERM $$ ) &
timer=$!
host_pids[0]=$timer

fleet_network 2>"$work/network.err" || skip "cannot make the namespaces: $(cat "$work/network.err")"
fleet_pki || fail "cannot make the certificates"
fleet_configs || fail "README.md's server configs do not load: $(nats-server -t -c "$work/n1/nats.conf" 2>&1)"
for n in 1 2 3; do fleet_start_node "$n"; done
# Host 2 white-lists an address that a forged message then names.
white=$net.99
for n in $(seq 1 "$hosts"); do
  extra=()
  [ "$n" = 2 ] && extra=(--white-list "$white")
  fleet_start_host "$n" "${extra[@]}"
done
for n in $(seq 1 "$hosts"); do
  wait_for 30 connected "$n" || fail "host $n did not reach the fleet: $(cat "$work/h$n/watch.out")"
  [ -e "$work/h$n/ready" ] || wait_for 10 test -e "$work/h$n/ready" || fail "host $n's sshd did not start"
done
say "five hosts and three servers up in $SECONDS s"

ssh_options=(-F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
             -o PreferredAuthentications=password -o PubkeyAuthentication=no
             -o NumberOfPasswordPrompts=1 -o ConnectTimeout=5 -o LogLevel=ERROR)
# attack FROM HOST: three failed logins (the limit) from address FROM.
attack() {
  local i
  for i in 1 2 3; do
    ip netns exec "$id-att" timeout 20 sshpass -p "wrong$i" ssh -b "$1" "${ssh_options[@]}" \
      "nosuch@$(host_address "$2")" true >/dev/null 2>&1 || true
  done
}
# dropped FROM HOST: a connect from FROM gets no answer.
dropped() {
  local rc=0
  ip netns exec "$id-att" timeout 3 bash -c "exec 3<>/dev/tcp/$(host_address "$2")/22" 2>/dev/null || rc=$?
  [ "$rc" -eq 124 ]
}
# A ban of the host's own, as its audit line says it (a fleet ban names its origin).
own_ban() { echo "action=ban address=$1 reason=[^ ]+ duration=[0-9]+ due=[^ ]+\$"; }
local_ban() { said "$1" "$(own_ban "$2")"; }
fleet_ban() { said "$1" "banned $2 from $3 "; }
# sign HOST TEXT...: lines as host HOST's credentials publish them.
send() {
  local h=$1 subject=$2
  shift 2
  printf '%s\n' "$@" | ip netns exec "$id-h$h" timeout 20 "$publish" --id "h$h" \
    --ca "$work/pki/ca.pem" --cert "$work/pki/h$h.pem" --key "$work/pki/h$h.key" \
    "tls://$(node_address 2):4222" "$subject"
}
now() { date +%s; }

# Host 4 cut off from the cluster; its client notices within a few seconds.
ip netns exec "$id-h4" nft -f - <<NFT
table inet fleet_partition {
  chain out { type filter hook output priority 0; ip daddr { $(node_address 1), $(node_address 2), $(node_address 3) } drop; }
}
NFT
wait_for 15 said 4 'fleet: unreachable' || fail "host 4 did not notice its partition"
# A ban of host 2's that runs out before host 4 is back.
short=$net.77
send 2 fendrix.bans.h2 "v=1 ip=$short at=$(now) for=4 origin=h2 reason=manual" >/dev/null ||
  fail "host 2 could not publish on its own subject"

attack "$attacker" 1
wait_for 10 local_ban 1 "$attacker" || fail "host 1 did not ban $attacker: $(cat "$work/h1/watch.out")"
t0=$(host_time 1 "$(own_ban "$attacker")")
for n in 2 3 5; do
  wait_for 10 fleet_ban "$n" "$attacker" h1 || fail "host $n did not take host 1's ban"
done
for n in 1 2 3 5; do dropped "$attacker" "$n" || fail "host $n still answers $attacker"; done
# The delay from host 1's ban to host N's enforced ban, in milliseconds.
delay() { awk -v a="$(host_time "$1" "banned $2 from h1 ")" -v b="$3" 'BEGIN { printf "%.0f", (a - b) * 1000 }'; }
delays=$(for n in 2 3 5; do printf 'host %s %s ms, ' "$n" "$(delay "$n" "$attacker" "$t0")"; done)
say "host 1 banned $attacker; enforced after: ${delays%, }; each host drops its connects"

sleep 5  # the short ban has run out
ip netns exec "$id-h4" nft delete table inet fleet_partition
healed=$(date +%s.%N)
wait_for 20 fleet_ban 4 "$attacker" h1 || fail "host 4, healed, did not take the ban it missed"
late=$(awk -v a="$(host_time 4 "banned $attacker from h1 ")" -v b="$healed" 'BEGIN { printf "%.1f", a - b }')
awk -v l="$late" 'BEGIN { exit !(l <= 5) }' || fail "host 4 took the ban it missed $late s after the heal"
dropped "$attacker" 4 || fail "host 4 still answers $attacker"
sleep 1
[ -z "$(host_lines 4 "banned $short ")" ] || fail "host 4 applied a ban that ran out while it was away"
fleet_ban 3 "$short" h2 || fail "host 3 did not take host 2's short ban"
say "host 4, healed, enforces the ban it missed ${late} s after the heal, and not the one that ran out"

fleet_stop_node 1
second=$net.3
attack "$second" 1
wait_for 10 local_ban 1 "$second" || fail "host 1 did not ban $second"
t0=$(host_time 1 "$(own_ban "$second")")
for n in 2 3 4 5; do
  wait_for 15 fleet_ban "$n" "$second" h1 || fail "with one server down, host $n did not take $second"
done
delays=$(for n in 2 3 4 5; do printf 'host %s %s ms, ' "$n" "$(delay "$n" "$second" "$t0")"; done)
say "with one server killed, the ban of $second reached every host after: ${delays%, }"
fleet_start_node 1

# ssh_watch_on N ARGS...: the tool's commands on host N's running service.
ssh_watch_on() {
  local n=$1
  shift
  "$watch" --db "$work/h$n/bans.db" "$@"
}
# The end of host N's ban of an address, seconds since the epoch ("" for none).
due_on() {
  ssh_watch_on "$1" --list --json |
    perl -ne 'while (/\{[^}]*"address":"\Q'"$2"'\E"[^}]*\}/g) { print "$1\n" if $& =~ /"due":(\d+)/ }'
}
origin_on() {
  ssh_watch_on "$1" --list --json |
    perl -ne 'while (/\{[^}]*"address":"\Q'"$2"'\E"[^}]*\}/g) { print "$1\n" if $& =~ /"origin":"([^"]*)"/ }'
}
audit() { said "$1" "action=$2"; }

# Host 5, broken into, holds valid credentials of its own: it cannot shorten,
# lift or take over host 1's ban of 600 minutes.
victim=$net.9
ssh_watch_on 1 --ban "$victim" --minutes 600 >/dev/null || fail "host 1 could not ban $victim"
for n in 2 3 4 5; do
  wait_for 10 fleet_ban "$n" "$victim" h1 || fail "host $n did not take host 1's ban of $victim"
done
at=$(now)
send 5 fendrix.bans.h5 "v=1 ip=$victim at=$at for=3 origin=h5 reason=manual" \
  "v=1 lift=$victim at=$at origin=h5" "v=1 lift=$victim at=$at origin=h1" >/dev/null ||
  fail "host 5 could not publish"
for n in 2 3 4; do
  wait_for 10 audit "$n" "refuse address=- origin=h5 reason=forged-origin" ||
    fail "host $n took host 5's lift in host 1's name"
done
sleep 4  # a ban of 3 s would have run out
for n in 2 3 4; do
  due=$(due_on "$n" "$victim")
  [ -n "$due" ] && [ "$due" -gt $(($(now) + 35000)) ] || fail "host $n's ban of $victim was cut to ends at '$due'"
  [ "$(origin_on "$n" "$victim")" = h1 ] || fail "host 5 took over host $n's ban of $victim"
  dropped "$victim" "$n" || fail "host $n no longer drops $victim"
done
say "host 5 could neither shorten, lift nor take over host 1's ban of $victim"

# Nor may it ban the fleet's own addresses; local evidence still bans them, with a warning.
send 5 fendrix.bans.h5 "v=1 ip=$(node_address 3) at=$at for=600 origin=h5 reason=manual" \
  "v=1 ip=$(host_address 1) at=$at for=600 origin=h5 reason=manual" >/dev/null ||
  fail "host 5 could not publish"
for n in 1 2 3 4; do
  wait_for 10 audit "$n" "refuse address=$(node_address 3) origin=h5 reason=fleet-server" ||
    fail "host $n took a ban of a NATS server's address"
  wait_for 10 audit "$n" "refuse address=$(host_address 1) origin=h5 reason=fleet-member" ||
    fail "host $n took a ban of host 1's address"
done
ssh_watch_on 2 --stats | grep -q -E '^fleet_refused_fleet_server [1-9]' || fail "host 2's --stats lacks its refusals"
ssh_watch_on 1 --ban "$(host_address 2)" --minutes 1 >/dev/null || fail "host 1 could not ban host 2's address"
wait_for 10 said 1 "ssh_watch: warning: banned $(host_address 2) here, an address of fleet member h2" ||
  fail "host 1 banned a member's address without a warning"
ssh_watch_on 1 --unban "$(host_address 2)" >/dev/null
say "host 5's bans of a server's and a member's address refused; local evidence bans with a warning"

# An operator's credential lifts any fleet ban everywhere; host 1 keeps its own.
printf 'v=1 lift=%s at=%s origin=ops\n' "$victim" "$(now)" |
  ip netns exec "$id-h1" timeout 20 "$publish" --id ops --ca "$work/pki/ca.pem" \
    --cert "$work/pki/ops.pem" --key "$work/pki/ops.key" "tls://$(node_address 2):4222" \
    fendrix.ops.lift >/dev/null || fail "the operator could not publish a lift"
for n in 2 3 4 5; do
  wait_for 10 audit "$n" "lift address=$victim reason=manual" || fail "host $n did not lift $victim for the operator"
done
[ -n "$(due_on 1 "$victim")" ] || fail "the operator's lift took host 1's own ban"
say "an operator's lift of $victim reached every host"

# Host 3 joins afresh: its consumer deleted, and a new directory and ban
# list, as a new host has. It starts from the other hosts' lists of live
# bans: host 1's ban of $attacker, not the one the operator lifted, which host
# 1 keeps but leaves out of its list; then the stream past the lists.
sleep 8  # host 1 writes its list again within about 4 s of the lift
kill -KILL "${host_pids[3]}"
wait "${host_pids[3]}" 2>/dev/null || true
mv "$work/h3" "$work/h3.was"
ip netns exec "$id-h1" timeout 20 "$publish" --id probe --ca "$work/pki/ca.pem" \
  --cert "$work/pki/probe.pem" --key "$work/pki/probe.key" "tls://$(node_address 2):4222" \
  --delete-consumer fendrix_h3 >/dev/null || fail "could not delete host 3's consumer"
fleet_start_host 3
wait_for 30 connected 3 || fail "host 3 did not join again: $(cat "$work/h3/watch.out")"
joined="fleet: joined from 4 hosts' lists of live bans \([0-9]+ bans\); reading the stream past sequence [1-9]"
wait_for 10 said 3 "$joined" || fail "host 3 did not join from the lists: $(cat "$work/h3/watch.out")"
wait_for 10 fleet_ban 3 "$attacker" h1 || fail "host 3 did not take host 1's ban of $attacker"
dropped "$attacker" 3 || fail "host 3, joined, still answers $attacker"
sleep 2
! said 3 "no whole list" || fail "host 3 found a host without a list: $(cat "$work/h3/watch.out")"
! fleet_ban 3 "$victim" h1 || fail "host 3 took the ban of $victim that the operator lifted"
[ -e "$work/h3/ready" ] || wait_for 10 test -e "$work/h3/ready" || fail "host 3's sshd did not start again"
say "host 3, joining again, started from the lists: $(host_lines 3 'fleet: joined' | cut -d ' ' -f 2-)"

# The stream deleted: the hosts make it again, and the next ban reaches them
# within 10 s; host 1 then lifts it on every host.
ip netns exec "$id-h1" timeout 20 "$publish" --id probe --ca "$work/pki/ca.pem" \
  --cert "$work/pki/probe.pem" --key "$work/pki/probe.key" "tls://$(node_address 2):4222" \
  --delete-stream >/dev/null || fail "could not delete the stream"
fresh=$net.6
deleted_at=$SECONDS
ssh_watch_on 1 --ban "$fresh" --minutes 60 >/dev/null || fail "host 1 could not ban $fresh"
for n in 2 3 4 5; do
  wait_for $((deleted_at + 10 - SECONDS)) fleet_ban "$n" "$fresh" h1 ||
    fail "host $n did not take $fresh within 10 s of the stream's deletion"
done
ssh_watch_on 1 --unban "$fresh" --fleet >/dev/null || fail "host 1 could not lift $fresh on the fleet"
for n in 2 3 4 5; do
  wait_for 10 audit "$n" "lift address=$fresh reason=manual" || fail "host $n did not lift $fresh for host 1"
done
say "the stream deleted: the next ban reached every host within 10 s; --unban --fleet lifted it on every host"

# Lifted here first, then on the fleet: the lift is sent, and the answer says
# both that and that this host held no ban, with status 0.
gone=$net.7
ssh_watch_on 1 --ban "$gone" --minutes 60 >/dev/null || fail "host 1 could not ban $gone"
for n in 2 3 4 5; do
  wait_for 10 fleet_ban "$n" "$gone" h1 || fail "host $n did not take $gone"
done
ssh_watch_on 1 --unban "$gone" >/dev/null || fail "host 1 could not lift $gone here"
answer=$(ssh_watch_on 1 --unban "$gone" --fleet) ||
  fail "--unban --fleet of an address not banned here exits non-zero: $answer"
[ "$answer" = "lifted $gone on the fleet; not banned here" ] ||
  fail "--unban --fleet of an address not banned here answers: $answer"
for n in 2 3 4 5; do
  wait_for 10 audit "$n" "lift address=$gone reason=manual" || fail "host $n did not lift $gone for host 1"
done
say "--unban --fleet of an address lifted here already: '$answer', and every host lifted it"

# Host 5, broken into, forges: a bad address, a huge duration, host 2's
# white-listed address, and another host's subject.
at=$(now)
send 5 fendrix.bans.h5 "v=1 ip=10.233.0.300 at=$at for=60 origin=h5 reason=manual" \
  "v=1 ip=$net.88 at=$at for=999999999 origin=h5 reason=manual" \
  "v=1 ip=$white at=$at for=60 origin=h5 reason=manual" >/dev/null || fail "host 5 could not publish"
if said=$(send 5 fendrix.bans.h1 "v=1 ip=$net.89 at=$at for=60 origin=h1 reason=manual" 2>&1); then
  fail "host 5 published on host 1's subject"
fi
[[ $said == *"Permissions Violation for Publish"* ]] || fail "the forged subject: $said"
refused() { said "$1" "fleet: refused: $2"; }
for n in 1 2 3 4; do
  wait_for 10 refused "$n" "malformed message from h5: ip is not" || fail "host $n took a bad address"
  wait_for 10 refused "$n" "ban of $net.88 from h5 for 999999999 s is longer than the cap" ||
    fail "host $n took a huge duration"
done
wait_for 10 said 2 "fleet: refused the ban of $white from h5: white-listed here" ||
  fail "host 2 took a ban of its white-listed $white"
fleet_ban 1 "$white" h5 || wait_for 10 fleet_ban 1 "$white" h5 || fail "host 1 did not take $white"
say "forged messages refused: a bad address, a huge duration, a white-listed address, another host's subject"

# Host 5 sends messages of many bans: a malformed line refuses only itself,
# a line in host 1's name refuses its whole message.
send_one() {
  local h=$1 subject=$2
  shift 2
  printf '%s\n' "$@" | ip netns exec "$id-h$h" timeout 20 "$publish" --id "h$h" \
    --ca "$work/pki/ca.pem" --cert "$work/pki/h$h.pem" --key "$work/pki/h$h.key" --one-message \
    "tls://$(node_address 2):4222" "$subject"
}
at=$(now)
send_one 5 fendrix.bans.h5 "v=1 ip=$net.90 at=$at for=600 origin=h5 reason=manual" \
  "v=1 ip=10.233.0.301 at=$at for=60 origin=h5 reason=manual" \
  "v=1 ip=$net.91 at=$at for=600 origin=h5 reason=manual" >/dev/null || fail "host 5 could not publish"
send_one 5 fendrix.bans.h5 "v=1 ip=$net.92 at=$at for=600 origin=h5 reason=manual" \
  "v=1 ip=$net.93 at=$at for=600 origin=h1 reason=manual" >/dev/null || fail "host 5 could not publish"
for n in 1 2 3 4; do
  wait_for 10 fleet_ban "$n" "$net.91" h5 || fail "host $n did not take the good bans of a message with a bad line"
  fleet_ban "$n" "$net.90" h5 || fail "host $n did not take the first ban of a message with a bad line"
  wait_for 10 refused "$n" "origin h1 sent on the subject of h5 in a message of 2 lines, all refused" ||
    fail "host $n did not refuse a message with a forged line"
done
sleep 1
for n in 1 2 3 4; do
  [ -z "$(host_lines "$n" "banned $net.9[23] ")" ] || fail "host $n took a ban of a message with a forged line"
done
say "a message of many bans: a bad line refused alone, a forged line refuses the whole message"

# Host 5 floods, each ban stamped in a minute of its own in the past: the
# cap of $cap bans a minute counts them as they arrive, and the rest is refused.
flood=()
t=$(now)
for i in $(seq 1 $((cap + 30))); do
  flood+=("v=1 ip=10.233.1.$i at=$((t - 60 * i)) for=$((600 + 60 * i)) origin=h5 reason=manual")
done
send 5 fendrix.bans.h5 "${flood[@]}" >/dev/null || fail "host 5 could not flood"
for n in 1 2 3 4; do
  wait_for 30 refused "$n" "h5 is over its cap of $cap bans a minute" || fail "host $n did not say h5 is over its cap"
done
flood_taken() { host_lines "$1" "banned 10\.233\.1\.[0-9]+ from h5 " | wc -l; }
# Host 5's earlier bans took some of its bucket, which fills again at one
# ban each 60/cap seconds while the test runs.
taken_some() { [ "$(flood_taken "$1")" -ge $((cap / 2)) ]; }
for n in 1 2 3 4; do wait_for 30 taken_some "$n" || fail "host $n took $(flood_taken "$n") of host 5's flood"; done
sleep 1
for n in 1 2 3 4; do
  [ "$(flood_taken "$n")" -le $((cap + 8)) ] || fail "host $n took $(flood_taken "$n") of host 5's flood (cap $cap)"
done
say "host 5's flood past the cap of $cap a minute is refused and said"

# A second ssh_watch with host 2's id and credentials, in the attacker's
# namespace (nftables, a ban list of its own): refused, saying what to change.
twin=$work/twin
mkdir -p "$twin"
: >"$twin/auth.log"
ip netns exec "$id-att" setpriv --pdeathsig KILL "$watch" --firewall nftables --log "$twin/auth.log" \
  --db "$twin/bans.db" --fleet "$(fleet_urls)" --fleet-id h2 --fleet-tls-ca "$work/pki/ca.pem" \
  --fleet-tls-cert "$work/pki/h2.pem" --fleet-tls-key "$work/pki/h2.key" >"$twin/watch.out" 2>&1 &
twin_pid=$!
host_pids+=("$twin_pid")
twin_said() { grep -q "give this host an id of its own with --fleet-id" "$twin/watch.out"; }
wait_for 15 twin_said || fail "a second host with id h2 was not refused: $(cat "$twin/watch.out")"
kill -TERM "$twin_pid"
wait "$twin_pid" 2>/dev/null || true
ip netns exec "$id-att" nft delete table inet fendrix 2>/dev/null || true
say "a second host with id h2 was refused and told to change --fleet-id"

# A server that takes connections and never answers, the only fleet URL:
# local bans within 5 s, and SIGTERM ends the tool within 2 s.
quiet=$work/quiet
mkdir -p "$quiet"
ip netns add "$id-q" && ip -n "$id-q" link set lo up || fail "cannot make the quiet namespace"
ip netns exec "$id-q" setpriv --pdeathsig KILL perl -MIO::Socket::INET -e \
  '$s = IO::Socket::INET->new(LocalAddr => "127.0.0.1:4333", Listen => 16, ReuseAddr => 1) or die; push @c, $s->accept while 1' &
host_pids+=("$!")
listening() { ip netns exec "$id-q" bash -c 'exec 3<>/dev/tcp/127.0.0.1/4333' 2>/dev/null; }
wait_for 10 listening || fail "the silent server did not listen"
for i in 1 2 3; do
  echo "$(date '+%b %e %H:%M:%S') quiet sshd[90$i]: Failed password for root from 198.51.100.7 port 4000$i ssh2"
done >"$quiet/auth.log"
started=$SECONDS
ip netns exec "$id-q" setpriv --pdeathsig KILL "$watch" --firewall nftables --fail-limit 3 \
  --log "$quiet/auth.log" --from-start --db "$quiet/bans.db" --fleet nats://127.0.0.1:4333 \
  --fleet-id quiet >"$quiet/watch.out" 2>&1 &
quiet_pid=$!
host_pids+=("$quiet_pid")
quiet_banned() { grep -q "action=ban address=198.51.100.7 " "$quiet/watch.out"; }
wait_for 5 quiet_banned || fail "with a silent server, no local ban within 5 s: $(cat "$quiet/watch.out")"
[ $((SECONDS - started)) -le 5 ] || fail "with a silent server, the local ban took $((SECONDS - started)) s"
sleep 1
# The stop takes about 1 s; built with ThreadSanitizer it takes about 2 s on
# an idle machine, so that build gets 4 s.
stop_limit=2
if ldd "$watch" | grep -q libtsan; then stop_limit=4; fi
stop_from=$(date +%s.%N)
kill -TERM "$quiet_pid"
for _ in $(seq $((stop_limit * 20))); do [ -d "/proc/$quiet_pid" ] || break; sleep 0.05; done
wait "$quiet_pid" 2>/dev/null || true
took=$(awk -v a="$(date +%s.%N)" -v b="$stop_from" 'BEGIN { printf "%.2f", a - b }')
awk -v t="$took" -v limit="$stop_limit" 'BEGIN { exit !(t <= limit) }' ||
  fail "with a silent server, SIGTERM took $took s (limit $stop_limit s)"
ip netns del "$id-q"
say "with a silent server as the only URL, a local ban came at once and SIGTERM ended the tool in $took s"

fleet_stop_node 1
fleet_stop_node 2
fleet_stop_node 3
last_says_unreachable() {
  host_lines "$1" 'fleet: (unreachable|connected|reachable)' | tail -n 1 | grep -q unreachable
}
for n in $(seq 1 "$hosts"); do
  wait_for 15 last_says_unreachable "$n" || fail "host $n did not say the fleet is unreachable"
done
for n in $(seq 1 "$hosts"); do attack "$net.$((3 + n))" "$n" & done
all_banned_locally() {
  local n
  for n in $(seq 1 "$hosts"); do local_ban "$n" "$net.$((3 + n))" || return 1; done
}
wait_for 30 all_banned_locally || fail "with the cluster stopped, not every host banned its attacker"
for n in $(seq 1 "$hosts"); do dropped "$net.$((3 + n))" "$n" || fail "host $n still answers its attacker"; done
say "with the whole cluster stopped, every host bans locally"
kill "$timer" 2>/dev/null || true
say "passed in $SECONDS s"
