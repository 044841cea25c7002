#!/usr/bin/env bash
# The fleet's figures, on five hosts and a cluster of three nats-server in
# network namespaces of their own (tests/fleet_net.sh), each host the
# library on BACKEND joined to the fleet as ssh_watch joins it:
#   - propagation: 200 bans made on host 1 one after another, the delay from
#     host 1's ban holding to host 5's holding, p50 and p99; beside it the
#     floor, a bare NATS publish from host 1's namespace to a subscriber in
#     host 5's through the same servers;
#   - burst: 10^4 bans published at once with host 1's certificate on its
#     subject, the time until every other host holds them all (not with ufw, which takes a command per ban).
# BACKEND none is the fleet alone, each ban "holding" at once.
#
#   bench/fleet_bench.sh BUILD_DIR README [BACKEND...]   (default: none nftables ufw)
#
# Needs root. Prints a Markdown table.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: bench/fleet_bench.sh BUILD_DIR README [BACKEND...]" >&2; exit 2; }
build=$(realpath "$1") readme=$(realpath "$2")
shift 2
backends=("$@")
[ ${#backends[@]} -gt 0 ] || backends=(none nftables ufw)
[ "$(id -u)" -eq 0 ] || { echo "fleet_bench: needs root" >&2; exit 1; }
watch=$build/bench/fleet_bench_host
publish=$build/tests/fleet_publish
[ -x "$publish" ] || publish=$build/bench/fleet_publish
probe=$build/bench/fleet_probe
for f in "$watch" "$probe" "$publish"; do [ -x "$f" ] || { echo "fleet_bench: $f not built" >&2; exit 1; }; done

hosts=5 cap=100000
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
count_from_h1() { host_lines "$1" "banned $2[0-9.]+ from h1 " | wc -l; }
all_have() {
  local n
  for n in $(seq 2 "$hosts"); do [ "$(count_from_h1 "$n" "$1")" -ge "$2" ] || return 1; done
}
ban_on_h1() { printf 'ban %s\n' "$@" >"$work/h1/in"; }
address() { echo "$1.$(($2 / 250)).$(($2 % 250 + 1))"; }

echo "| backend | floor p50 / p99 (ms) | h1 to h5 p50 / p99 (ms) | 10^4 burst to all (s) |"
echo "| --- | --- | --- | --- |"
for bench_backend in "${backends[@]}"; do
  work=$(mktemp -d /tmp/fxfb$$.XXXXXX)
  nats_pids=() host_pids=()
  fleet_network || { say "cannot make the namespaces"; exit 1; }
  fleet_pki && fleet_configs || { say "cannot make the certificates or configs"; exit 1; }
  for n in 1 2 3; do fleet_start_node "$n"; done
  for n in $(seq 1 "$hosts"); do fleet_start_host "$n"; done
  for n in $(seq 1 "$hosts"); do
    wait_for 30 connected "$n" || { say "host $n did not reach the fleet: $(cat "$work/h$n/"*.out)"; exit 1; }
  done
  pki=(--ca "$work/pki/ca.pem" --cert "$work/pki/probe.pem" --key "$work/pki/probe.key")

  # The floor: 200 bare publishes, host 1's namespace to host 5's.
  ip netns exec "$id-h5" "$probe" sub "tls://$(node_address 3):4222" probe.floor 200 "${pki[@]}" \
    >"$work/floor" &
  sub=$!
  wait_for 10 grep -q -s ready "$work/floor"
  ip netns exec "$id-h1" "$probe" pub "tls://$(node_address 1):4222" probe.floor 200 "${pki[@]}"
  wait "$sub"
  floor=$(grep -v ready "$work/floor" | awk '{ print $1 / 1000 }' | percentiles)

  # Propagation: one ban at a time, each after the last has reached host 5.
  for i in $(seq 1 200); do
    a=$(address 10.234 "$i")
    ban_on_h1 "$a"
    wait_for 10 said 5 "banned $a from h1 " || { say "$bench_backend: $a did not reach host 5"; exit 1; }
  done
  propagation=$(for i in $(seq 1 200); do
    a=$(address 10.234 "$i")
    awk -v a="$(host_time 5 "banned $a from h1 ")" -v b="$(host_time 1 "banned $a\$")" \
      'BEGIN { printf "%.3f\n", (a - b) * 1000 }'
  done | percentiles)

  burst=-
  if [ "$bench_backend" != ufw ]; then
    # Published as host 1 publishes, with its certificate, all at once.
    awk -v at="$(date +%s)" 'BEGIN { for (i = 1; i <= 10000; i++)
      printf "v=1 ip=10.235.%d.%d at=%d for=3600 origin=h1 reason=manual\n", i / 250, i % 250 + 1, at }' \
      >"$work/burst"
    start=$EPOCHREALTIME
    ip netns exec "$id-h1" "$publish" --id h1 --ca "$work/pki/ca.pem" --cert "$work/pki/h1.pem" \
      --key "$work/pki/h1.key" "tls://$(node_address 1):4222" fendrix.bans.h1 <"$work/burst" >/dev/null
    if wait_for 120 all_have '10\.235\.' 10000; then
      last=$(for n in $(seq 2 "$hosts"); do host_lines "$n" "banned 10\.235\." | tail -n 1 | cut -d ' ' -f 1; done | sort -n | tail -n 1)
      burst=$(awk -v a="$last" -v b="$start" 'BEGIN { printf "%.2f", a - b }')
      first=$(host_lines 5 "banned 10\.235\." | head -n 1 | cut -d ' ' -f 1)
      say "$bench_backend: host 5 took its first of the burst $(awk -v a="$first" -v b="$start" 'BEGIN { printf "%.2f", a - b }') s after the start" 
    else
      burst="not all within 120 s: $(for n in $(seq 2 "$hosts"); do printf '%s ' "$(count_from_h1 "$n" '10\.235\.')"; done)"
    fi
  fi
  read -r f50 f99 <<<"$floor"
  read -r p50 p99 <<<"$propagation"
  echo "| $bench_backend | $f50 / $f99 | $p50 / $p99 | $burst |"
  cleanup
  work=
done
