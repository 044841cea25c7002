#!/usr/bin/env bash
# The same ban storm through ssh_watch and through fendrix watch (sshd's
# lines on standard input, nftables), and a list of as many addresses banned
# by hand through the running ssh_watch (`ssh_watch --ban -`), each beside the
# floor of one bare nft transaction adding as many elements, in one run; the
# kernel transactions each took, from `nft monitor`. N addresses fail 5 times
# each, in 5 rounds over all of them. Each figure is the median of three
# runs. As root, inside scripts/sandbox only. Prints one JSON object.
#
#   scripts/sandbox bench/storm_bench.sh SSH_WATCH FENDRIX N
set -euo pipefail
watch=$1
fendrix=$2
n=$3
work=$(mktemp -d)
pid=
monitor=
cleanup() {
  for p in $pid $monitor; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

addresses() {
  awk -v net="$1" -v count="$n" 'BEGIN {
    for (i = 0; i < count; i++) printf "%d.%d.%d.%d\n", net, int(i / 62500), int(i / 250) % 250, i % 250 + 1
  }'
}
awk -v count="$n" 'BEGIN {
  for (r = 0; r < 5; r++)
    for (i = 0; i < count; i++)
      printf "Failed password for root from 10.%d.%d.%d port %d ssh2\n",
             int(i / 62500), int(i / 250) % 250, i % 250 + 1, 40000 + r
}' >"$work/storm"
addresses 11 >"$work/list"
{
  echo "add table inet floor"
  echo "add set inet floor s { type ipv4_addr; flags timeout; }"
  printf "add element inet floor s { "
  sed 's/$/ timeout 3600s,/' "$work/list" | tr '\n' ' '
  echo "}"
} >"$work/floor.nft"
cat >"$work/fendrix.toml" <<TOML
firewall = "nftables"
state_directory = "$work/state"
services_directory = "$work/defs"
services = ["sshd"]
[service.sshd]
log = "-"
fail_limit = 5
fail_minutes = 10
TOML
mkdir -p "$work/defs"

nft monitor >"$work/monitor" 2>&1 &
monitor=$!
sleep 0.5
now_ms() { date +%s%3N; }
elements() { nft -j list set inet fendrix v4 2>/dev/null | grep -o '"1[01]\.[0-9.]*"' | wc -l; }
generations() { grep -c "^# new generation [0-9]* by process [0-9]* ($1)$" "$work/monitor" || true; }
median() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
fresh() {
  nft delete table inet fendrix 2>/dev/null || true
  rm -rf "$work"/bans.db* "$work/state" "$work/in"
}

# A storm on a pipe into COMMAND...; sets `ms` and `tx` once all n are
# enforced (within 120 s), and ends the command before it returns, so that no
# repair of its table outlives it.
storm() {
  local comm=$1
  shift
  fresh
  mkfifo "$work/in"
  "$@" <"$work/in" >"$work/out" 2>"$work/err" &
  pid=$!
  exec 7>"$work/in"
  sleep 1
  local before start
  before=$(generations "$comm")
  start=$(now_ms)
  cat "$work/storm" >&7
  until [ "$(elements)" -ge "$n" ]; do
    [ $(($(now_ms) - start)) -lt 120000 ] || { tail -n 5 "$work/err" >&2; exit 1; }
    sleep 0.02
  done
  ms=$(($(now_ms) - start))
  sleep 0.3
  tx=$(($(generations "$comm") - before))
  exec 7>&-
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}

floor_ms=() ssh_ms=() ssh_tx=() fendrix_ms=() fendrix_tx=() list_ms=() list_tx=()
for run in 1 2 3; do
  nft delete table inet floor 2>/dev/null || true
  start=$(now_ms)
  nft -f "$work/floor.nft"
  floor_ms+=($(($(now_ms) - start)))
  nft delete table inet floor

  storm ssh_watch "$watch" --firewall nftables --log - --db "$work/bans.db" --fail-limit 5 \
    --fail-minutes 10
  ssh_ms+=("$ms") ssh_tx+=("$tx")
  storm fendrix "$fendrix" watch --config "$work/fendrix.toml"
  fendrix_ms+=("$ms") fendrix_tx+=("$tx")

  fresh
  : >"$work/auth.log"
  "$watch" --firewall nftables --log "$work/auth.log" --db "$work/bans.db" >"$work/out" 2>&1 &
  pid=$!
  for _ in $(seq 200); do [ -S "$work/bans.db.sock" ] && break; sleep 0.05; done
  before=$(generations ssh_watch)
  start=$(now_ms)
  status=0
  "$watch" --db "$work/bans.db" --ban - <"$work/list" >"$work/list.out" 2>"$work/list.err" || status=$?
  list_ms+=($(($(now_ms) - start)))
  sleep 0.3
  list_tx+=($(($(generations ssh_watch) - before)))
  [ "$status" -eq 0 ] || { cat "$work/list.err" >&2; exit 1; }
  [ "$(elements)" -eq "$n" ] || { echo "the list left $(elements) of $n enforced" >&2; exit 1; }
  progress=$(grep -c '^progress: banned ' "$work/list.out" || true)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
done
printf '{"addresses": %d, "floor_ms": %d, "ssh_watch_ms": %d, "ssh_watch_transactions": %d, ' \
  "$n" "$(median "${floor_ms[@]}")" "$(median "${ssh_ms[@]}")" "$(median "${ssh_tx[@]}")"
printf '"fendrix_ms": %d, "fendrix_transactions": %d, "list_ms": %d, "list_transactions": %d, ' \
  "$(median "${fendrix_ms[@]}")" "$(median "${fendrix_tx[@]}")" "$(median "${list_ms[@]}")" \
  "$(median "${list_tx[@]}")"
printf '"list_progress_lines": %d, "list_status": %d}\n' "$progress" "$status"
