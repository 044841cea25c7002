#!/usr/bin/env bash
# The fleet's figures, on N hosts and a cluster of three nats-server in
# network namespaces of their own (tests/fleet_net.sh), each host the
# library on BACKEND joined to the fleet as ssh_watch joins it, its bans fed
# through a FIFO:
#   - propagation: 200 bans made on host 1 one after another, the delay from
#     host 1's ban holding to the last host's holding it, p50 and p99; beside
#     it the floor, a bare NATS publish from host 1's namespace to a
#     subscriber in host N's through the same servers;
#   - burst: 10^4 bans made at once on host 1, the time until every other
#     host holds them all; beside it the floor, 10^4 bare NATS publishes at
#     once from host 1's namespace to a subscriber in host N's;
#   - all: every host makes 10^3 bans at once, the time until every host
#     holds all the others' (N-1)·10^3, and how many are missing after 60 s;
#   - cut off: host N's packets to the servers dropped while host 1 makes
#     10^5 bans; once host 2 holds them all, the drop is lifted: the time from
#     then until host N holds all 10^5, and how many it misses after 60 s;
#   - join (nftables, 5 hosts): host 1 also makes 5·10^5 bans of 5 s, which
#     end, as a week of a busy fleet leaves in the stream; host N joins
#     afresh (its consumer, ban list and table gone), from the hosts' lists
#     of live bans, and then again with the lists' stream deleted, reading the
#     stream from its start as 0.3.0 did: the time from its start until it
#     holds host 1's live bans, and what each read. A second table.
# BACKEND none is the fleet alone, each ban "holding" at once. ufw runs the
# propagation only, at 5 hosts (it takes a command per ban).
#
#   bench/fleet_bench.sh BUILD_DIR README [--hosts N[,N...]] [BACKEND...]
#     (default: --hosts 5,15,50, backends none nftables ufw)
#
# Needs root. Prints a Markdown table. Every namespace and process it made is
# gone when it ends, also on a failure or a signal.
set -euo pipefail
usage() { echo "usage: bench/fleet_bench.sh BUILD_DIR README [--hosts N[,N...]] [BACKEND...]" >&2; exit 2; }
[ $# -ge 2 ] || usage
build=$(realpath "$1") readme=$(realpath "$2")
shift 2
counts=(5 15 50)
if [ "${1:-}" = --hosts ]; then
  [ $# -ge 2 ] || usage
  IFS=, read -r -a counts <<<"$2"
  shift 2
fi
for n in "${counts[@]}"; do [[ $n =~ ^[0-9]+$ ]] && [ "$n" -ge 2 ] && [ "$n" -le 60 ] || usage; done
backends=("$@")
[ ${#backends[@]} -gt 0 ] || backends=(none nftables ufw)
[ "$(id -u)" -eq 0 ] || { echo "fleet_bench: needs root" >&2; exit 1; }
watch=$build/bench/fleet_bench_host
publish=$build/tests/fleet_publish
[ -x "$publish" ] || publish=$build/bench/fleet_publish
probe=$build/bench/fleet_probe
for f in "$watch" "$probe"; do [ -x "$f" ] || { echo "fleet_bench: $f not built" >&2; exit 1; }; done

hosts=5 cap=1000000
id=fxfb$$
# shellcheck source=tests/fleet_net.sh
source "$(dirname "$0")/../tests/fleet_net.sh"
say() { echo "fleet_bench: $*" >&2; }
work=
cleanup() {
  set +e
  fleet_cleanup
  [ -n "$work" ] && for _ in $(seq 50); do rm -rf "$work" 2>/dev/null && break; sleep 0.1; done
  return 0
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# p50 and p99 of the numbers on standard input, in the unit they have.
percentiles() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f %.1f", v[int(NR * 0.5 + 0.5)], v[int(NR * 0.99 + 0.5)] }'; }
# How many bans matching the regex host N holds from other hosts.
held() {
  local count
  count=$(grep -c -E "^[0-9.]+ banned $2 from h" "$work/h$1/watch.out" 2>/dev/null) || true
  echo "${count:-0}"
}
# True once every host but those named after the count holds COUNT of them.
all_hold() {
  local pattern=$1 count=$2 n
  shift 2
  for n in $(seq 1 "$hosts"); do
    [[ " $* " == *" $n "* ]] && continue
    [ "$(held "$n" "$pattern")" -ge "$count" ] || return 1
  done
}
# The time the last host printed its last line matching the regex.
last_time() {
  local n
  for n in $(seq 1 "$hosts"); do host_lines "$n" "$1" | tail -n 1 | cut -d ' ' -f 1; done | sort -n | tail -n 1
}
since() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a - b }'; }
# Bans the hosts miss, all told: COUNT each should hold, less what they hold.
missing() {
  local pattern=$1 count=$2 n total=0
  shift 2
  for n in $(seq 1 "$hosts"); do
    [[ " $* " == *" $n "* ]] && continue
    total=$((total + count - $(host_lines "$n" "banned $pattern from h" | awk '{ print $3 }' | sort -u | wc -l)))
  done
  echo "$total"
}
# feed FILE N: host N bans the lines of FILE, written in the background so
# that a signal is not held by a full FIFO.
feed() {
  cat "$1" >"$work/h$2/in" &
  host_pids+=("$!")
}
# ban_lines PREFIX FROM COUNT: "ban A" lines of COUNT addresses under 10.PREFIX.
ban_lines() {
  awk -v p="$1" -v from="$2" -v count="$3" 'BEGIN { for (i = from; i < from + count; i++)
    printf "ban 10.%d.%d.%d\n", p + int(i / 62500), int(i / 250) % 250, i % 250 + 1 }'
}

# probe_floor MODE SUBJECT COUNT FILE: COUNT bare publishes (pub: one by one,
# burst: at once) from host 1's namespace to a subscriber in host N's, which
# writes each delay in microseconds to FILE.
probe_floor() {
  local sub
  ip netns exec "$id-h$far" "$probe" sub "tls://$(node_address 3):4222" "$2" "$3" "${pki[@]}" >"$4" &
  sub=$!
  wait_for 10 grep -q -s ready "$4"
  ip netns exec "$id-h1" "$probe" "$1" "tls://$(node_address 1):4222" "$2" "$3" "${pki[@]}"
  wait "$sub"
}

# join_again NAME: host N killed, its consumer, directory and table gone, and
# started again; sets join_seconds, until it holds host 1's live bans, and
# join_said, its line saying how it joined.
live_bans='10\.(234|235|101|240|241)\.[0-9.]+'
join_again() {
  kill -KILL "${host_pids[$far]}"
  wait "${host_pids[$far]}" 2>/dev/null || true
  mv "$work/h$far" "$work/h$far.$1"
  ip netns exec "$id-h$far" nft delete table inet fendrix 2>/dev/null || true
  # The servers may be busy a moment after a stream's deletion.
  local try
  for try in 1 2 3 4 5; do
    ip netns exec "$id-h1" "$publish" "${pki[@]}" --id probe "tls://$(node_address 1):4222" \
      --delete-consumer "fendrix_h$far" >/dev/null && break
    [ "$try" = 5 ] && { say "could not delete host $far's consumer"; exit 1; }
    sleep 1
  done
  local start=$EPOCHREALTIME
  fleet_start_host "$far" --fleet-max-active 1000000
  join_seconds="over 300"
  if wait_for 300 all_hold "$live_bans" "$live_count" $(seq 1 $((far - 1))); then
    join_seconds=$(since "$(host_lines "$far" "banned $live_bans from h1 " | tail -n 1 | cut -d ' ' -f 1)" "$start")
  fi
  join_said=$(host_lines "$far" 'fleet: (joined|no whole list)' | cut -d ' ' -f 2- | tr '\n' ' ')
}
join_table=

echo "| backend | hosts | floor p50 / p99 (ms) | host 1 to all p50 / p99 (ms) | floor 10^4 (s) | 10^4 burst on all (s) | all ban 10^3: on all (s) | missing | cut off 10^5: after the heal (s) | missing |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
for bench_backend in "${backends[@]}"; do
  for hosts in "${counts[@]}"; do
    [ "$bench_backend" = ufw ] && [ "$hosts" != 5 ] && continue
    work=$(mktemp -d /tmp/fxfb$$.XXXXXX)
    nats_pids=() host_pids=()
    fleet_network || { say "cannot make the namespaces"; exit 1; }
    fleet_pki && fleet_configs || { say "cannot make the certificates or configs"; exit 1; }
    for n in 1 2 3; do fleet_start_node "$n"; done
    for n in $(seq 1 "$hosts"); do fleet_start_host "$n" --fleet-max-active 1000000; done
    for n in $(seq 1 "$hosts"); do
      wait_for 60 connected "$n" || { say "host $n did not reach the fleet: $(cat "$work/h$n/"*.out)"; exit 1; }
    done
    say "$bench_backend, $hosts hosts: up in $SECONDS s"
    pki=(--ca "$work/pki/ca.pem" --cert "$work/pki/probe.pem" --key "$work/pki/probe.key")
    far=$hosts

    # The floors: 200 bare publishes one by one, then 10^4 at once, host 1 to host N.
    probe_floor pub probe.floor 200 "$work/floor"
    floor=$(grep -v ready "$work/floor" | awk '{ print $1 / 1000 }' | percentiles)
    probe_floor burst probe.burst 10000 "$work/floor-burst"
    floor_burst=$(tail -n 1 "$work/floor-burst" | awk '{ printf "%.2f", $1 / 1000000 }')

    # Propagation: one ban at a time, each after the last has reached every host.
    for i in $(seq 0 199); do
      a=$(ban_lines 234 "$i" 1 | cut -d ' ' -f 2)
      echo "ban $a" >"$work/h1/in"
      wait_for 10 all_hold "${a//./\\.}" 1 1 || { say "$bench_backend: $a did not reach every host"; exit 1; }
    done
    propagation=$(awk '
      FILENAME ~ /\/h1\/watch.out$/ && $2 == "banned" && NF == 3 { start[$3] = $1; next }
      $2 == "banned" && $4 == "from" && $5 == "h1" && $1 > last[$3] { last[$3] = $1 }
      END { for (a in start) if (a ~ /^10\.234\./ && a in last) printf "%.3f\n", (last[a] - start[a]) * 1000 }
    ' "$work"/h*/watch.out | percentiles)
    read -r f50 f99 <<<"$floor"
    read -r p50 p99 <<<"$propagation"
    if [ "$bench_backend" = ufw ]; then
      echo "| $bench_backend | $hosts | $f50 / $f99 | $p50 / $p99 | $floor_burst | - | - | - | - | - |"
      cleanup
      work=
      continue
    fi

    # Burst: 10^4 bans at once on host 1, through its link.
    ban_lines 235 0 10000 >"$work/burst"
    start=$EPOCHREALTIME
    feed "$work/burst" 1
    if wait_for 120 all_hold '10\.235\.[0-9.]+' 10000 1; then
      burst=$(since "$(last_time "banned 10\.235\..* from h1 ")" "$start")
    else
      burst="over 120 ($(missing '10\.235\.[0-9.]+' 10000 1) missing)"
    fi

    # All at once: each host 10^3 bans of its own.
    for n in $(seq 1 "$hosts"); do ban_lines $((100 + n)) 0 1000 >"$work/all$n"; done
    start=$EPOCHREALTIME
    for n in $(seq 1 "$hosts"); do feed "$work/all$n" "$n"; done
    wait_for 60 all_hold '10\.1[0-9][0-9]\.[0-9.]+' $(((hosts - 1) * 1000)) || true
    lost=$(missing '10\.1[0-9][0-9]\.[0-9.]+' $(((hosts - 1) * 1000)))
    if [ "$lost" = 0 ]; then
      all=$(since "$(last_time 'banned 10\.1[0-9][0-9]\..* from h')" "$start")
    else
      all="over 60"
    fi

    # Cut off: host N drops its packets to the servers while host 1 makes 10^5 bans.
    ip netns exec "$id-h$far" nft -f - <<NFT
table inet fleet_partition {
  chain out { type filter hook output priority 0; ip daddr { $(node_address 1), $(node_address 2), $(node_address 3) } drop; }
}
NFT
    wait_for 15 said "$far" 'fleet: unreachable' || say "host $far did not say it was cut off"
    ban_lines 240 0 100000 >"$work/cut"
    feed "$work/cut" 1
    cut_lost=
    if ! wait_for 180 all_hold '10\.24[01]\.[0-9.]+' 100000 1 "$far"; then
      say "$bench_backend, $hosts hosts: the others did not all hold the 10^5 within 180 s"
    fi
    ip netns exec "$id-h$far" nft delete table inet fleet_partition
    healed=$EPOCHREALTIME
    if wait_for 60 all_hold '10\.24[01]\.[0-9.]+' 100000 $(seq 1 $((hosts - 1))); then
      cut=$(since "$(host_lines "$far" 'banned 10\.24[01]\..* from h1 ' | tail -n 1 | cut -d ' ' -f 1)" "$healed")
      cut_lost=$(missing '10\.24[01]\.[0-9.]+' 100000 1)
    else
      cut="over 60"
      cut_lost=$(missing '10\.24[01]\.[0-9.]+' 100000 1)
    fi
    echo "| $bench_backend | $hosts | $f50 / $f99 | $p50 / $p99 | $floor_burst | $burst | $all | $lost | $cut | $cut_lost |"

    if [ "$bench_backend" = nftables ] && [ "$hosts" = 5 ]; then
      ban_lines 200 0 500000 | sed 's/$/ 5/' >"$work/ended"
      feed "$work/ended" 1
      wait_for 180 all_hold '10\.20[0-7]\.[0-9.]+' 500000 1 "$far" ||
        { say "the 5·10^5 bans that end did not reach host 2"; exit 1; }
      # Every one of them has ended, host 1 has written its list again (a
      # long list waits 0.1 s a part: 44 s for its 435), and every host has
      # written its list's head again, as it does each minute.
      sleep 65
      live_count=111200
      join_again lists
      from_lists=$join_seconds lists_said=$join_said
      say "joined from the lists in $from_lists s: $lists_said"
      ip netns exec "$id-h1" "$publish" "${pki[@]}" --id probe "tls://$(node_address 1):4222" \
        --delete-stream FENDRIX_LIVE >/dev/null || { say "could not delete FENDRIX_LIVE"; exit 1; }
      join_again start
      say "joined from the stream's start in $join_seconds s: $join_said"
      join_table+="| join | $hosts | $live_count | 500000 | $join_seconds | $from_lists | ${lists_said:-?} |"$'\n'
    fi
    say "$bench_backend, $hosts hosts: done at $SECONDS s"
    cleanup
    work=
  done
done
if [ -n "$join_table" ]; then
  echo
  echo "| join | hosts | live bans | ended bans in the stream | reading the stream from its start (s) | from the hosts' lists (s) | what the joining host said |"
  echo "| --- | --- | --- | --- | --- | --- | --- |"
  printf '%s' "$join_table"
fi
