#!/usr/bin/env bash
# ssh_watch --unban-all through a running tool holding N nftables bans, beside
# the floor of one bare nft transaction deleting the same elements, in one
# run; as root, inside scripts/sandbox only. Prints one JSON object.
#
#   scripts/sandbox bench/unban_all_bench.sh TOOL N
set -euo pipefail
tool=$1
n=$2
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
python3 - "$work" "$n" <<'PY'
import sys, time
work, n = sys.argv[1], int(sys.argv[2])
ips = [f"10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}" for i in range(n)]
now = int(time.time())
with open(f"{work}/bans.db", "w") as out:
    out.writelines(f"{ip}-{now}\n" for ip in ips)
with open(f"{work}/floor.nft", "w") as out:
    out.write("add table inet floor\nadd set inet floor s { type ipv4_addr; flags timeout; }\n")
    out.write("add element inet floor s { " + ", ".join(f"{ip} timeout 3600s" for ip in ips) + " }\n")
with open(f"{work}/floor-delete.nft", "w") as out:
    out.write("delete element inet floor s { " + ", ".join(ips) + " }\n")
PY
: >"$work/auth.log"
"$tool" --firewall nftables --db "$work/bans.db" --log "$work/auth.log" >"$work/tool.log" 2>&1 &
pid=$!
for _ in $(seq 600); do
  [ -S "$work/bans.db.sock" ] && break
  sleep 0.5
done
start=$(date +%s%N)
status=0
"$tool" --unban-all --db "$work/bans.db" >"$work/out" 2>"$work/err" || status=$?
end=$(date +%s%N)
nft -f "$work/floor.nft"
floor_start=$(date +%s%N)
nft -f "$work/floor-delete.nft"
floor_end=$(date +%s%N)
progress=$(grep -c '^progress: ' "$work/out" || true)
last=$(tail -n 1 "$work/out")
printf '{"bans": %d, "ms": %d, "floor_ms": %d, "status": %d, "progress_lines": %d, "last": "%s"}\n' \
  "$n" $(((end - start) / 1000000)) $(((floor_end - floor_start) / 1000000)) "$status" "$progress" "$last"
