# Shared by the fleet's end-to-end test and benchmark (sourced, not run): a
# fleet in network namespaces of its own. Three NATS servers with JetStream
# in a cluster (namespaces n1-n3, 10.233.0.21-23), hosts h1-hN (10.233.0.11-)
# each with a private /etc and /run, its own firewall, sshd and ssh_watch,
# and an attacker (10.233.0.2-9), all on one bridge in a hub namespace. The
# servers run README.md's own configs with names and paths put in place.
#
# The caller sets: id (a unique prefix), work (a directory), watch (the
# ssh_watch binary), readme, hosts (how many) and cap (--fleet-max-per-minute),
# and traps fleet_cleanup. Addresses exist only inside these namespaces. A
# caller that sets bench_backend (ufw or nftables) runs `watch` as
# bench/fleet_bench_host instead: no sshd, bans fed through the FIFO
# $work/hN/in. A user CN=probe is allowed everything (the benchmark's floor,
# the test's deletion of the stream).

net=10.233.0
node_address() { echo "$net.2$1"; }
host_address() { echo "$net.1$1"; }
attacker=$net.2
nats_pids=()
host_pids=()

# Namespaces and links. Called in a condition: && stops at a failing step.
fleet_network() {
  local ns n=0
  ip netns add "$id-hub" && ip -n "$id-hub" link add br0 type bridge &&
    ip -n "$id-hub" link set br0 up || return 1
  for ns in att n1 n2 n3 $(seq -f 'h%g' 1 "$hosts"); do
    n=$((n + 1))
    local address
    case $ns in
      att) address=$attacker ;;
      n*) address=$(node_address "${ns#n}") ;;
      h*) address=$(host_address "${ns#h}") ;;
    esac
    ip netns add "$id-$ns" &&
      ip -n "$id-$ns" link add e0 type veth peer name "p$n" netns "$id-hub" &&
      ip -n "$id-hub" link set "p$n" master br0 up &&
      ip -n "$id-$ns" addr add "$address/24" dev e0 &&
      ip -n "$id-$ns" link set e0 up && ip -n "$id-$ns" link set lo up || return 1
  done
  for n in 3 4 5 6 7 8 9; do ip -n "$id-att" addr add "$net.$n/24" dev e0 || return 1; done
}

# A CA, one server certificate for the three servers (server and route
# client), one client certificate per host with subject CN=h<N>, the
# operator's (CN=ops) and one allowed everything (CN=probe).
fleet_pki() {
  local pki=$work/pki h
  mkdir -p "$pki"
  cat >"$pki/ext.cnf" <<CNF
[srv]
subjectAltName=DNS:nats1.example.net,DNS:nats2.example.net,DNS:nats3.example.net,IP:$(node_address 1),IP:$(node_address 2),IP:$(node_address 3)
extendedKeyUsage=serverAuth,clientAuth
[cli]
extendedKeyUsage=clientAuth
CNF
  local key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${key[@]}" -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 1 \
    -subj /CN=fendrix-fleet-test 2>/dev/null || return 1
  for h in server $(seq -f 'h%g' 1 "$hosts") ops probe; do
    local cn=$h ext=cli
    [ "$h" = server ] && cn=nats ext=srv
    openssl req "${key[@]}" -keyout "$pki/$h.key" -out "$pki/$h.csr" -subj "/CN=$cn" 2>/dev/null &&
      openssl x509 -req -in "$pki/$h.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
        -CAcreateserial -out "$pki/$h.pem" -days 1 -extfile "$pki/ext.cnf" -extensions "$ext" \
        2>/dev/null || return 1
  done
}

# The fenced block that follows "<!-- fleet: NAME -->" in README.md.
readme_block() {
  awk -v name="$1" '
    $0 == "<!-- fleet: " name " -->" { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }
  ' "$readme"
}

# README's server config for node N, and its hosts.conf with web1's entry
# repeated for h1-hN.
fleet_configs() {
  local n i dir server hosts_conf
  server=$(readme_block nats-server.conf) && hosts_conf=$(readme_block hosts.conf) || return 1
  [ -n "$server" ] && [ -n "$hosts_conf" ] || return 1
  for n in 1 2 3; do
    dir=$work/n$n
    mkdir -p "$dir"
    sed -e "s/^server_name: nats1/server_name: nats$n/" -e "s|/etc/nats/|$work/pki/|" \
      -e "s|/var/lib/nats/jetstream|$dir/js|" \
      -e "s|nats1.example.net|$(node_address 1)|" -e "s|nats2.example.net|$(node_address 2)|" \
      -e "s|nats3.example.net|$(node_address 3)|" <<<"$server" >"$dir/nats.conf"
    {
      sed -n '1,/users: \[/p' <<<"$hosts_conf"
      for i in $(seq 1 "$hosts"); do
        sed -n '/{user: "CN=web1"/,/}}/p' <<<"$hosts_conf" | sed "s/web1/h$i/g"
      done
      sed -n '/{user: "CN=ops"/,/}}/p' <<<"$hosts_conf"
      # The test's and the benchmark's own user, allowed everything.
      echo '    {user: "CN=probe"}'
      sed -n '/^  \]/,$p' <<<"$hosts_conf"
    } >"$dir/hosts.conf"
  done
  /usr/sbin/nats-server -t -c "$work/n1/nats.conf" >/dev/null 2>&1
}

fleet_start_node() {
  local n=$1
  ip netns exec "$id-n$n" setpriv --pdeathsig KILL /usr/sbin/nats-server -c "$work/n$n/nats.conf" \
    >>"$work/n$n/server.log" 2>&1 &
  nats_pids[$n]=$!
}

fleet_stop_node() {
  kill -KILL "${nats_pids[$1]}" 2>/dev/null || true
  wait "${nats_pids[$1]}" 2>/dev/null || true
  nats_pids[$1]=
}

fleet_urls() { echo "tls://$(node_address 1):4222,tls://$(node_address 2):4222,tls://$(node_address 3):4222"; }

# The host side: pid 1 of its own PID namespace, with a private /etc (ufw's
# rules) and /run (the firewall's locks, sshd's directory). Runs the
# firewall, sshd and ssh_watch with the fleet until it is killed; every line
# ssh_watch prints is stamped with the time it came.
if [ "${1:-}" = --fleet-host ]; then
  n=$2 work=$3 watch=$4 urls=$5 cap=$6 bench_backend=$7
  shift 7
  dir=$work/h$n
  # A copy of /etc bound over it, seen in this mount namespace only.
  cp -a /etc "$dir/etc" && mount --bind "$dir/etc" /etc
  mount -t tmpfs -o mode=0755 fxfleet-run /run
  mkdir -m 1777 /run/lock && mkdir -m 0755 /run/sshd
  firewall=()
  if [ "$bench_backend" = nftables ] || [ "$bench_backend" = none ]; then
    :
  elif [ -z "$bench_backend" ] && "$watch" --help | grep -q -- '--firewall'; then
    firewall=(--firewall nftables)
  else
    : >/etc/ufw/sysctl.conf
    ufw --force enable >/dev/null
    ufw allow 22/tcp >/dev/null
  fi
  cat >"$dir/sshd_config" <<SSHD
ListenAddress $net.1$n
HostKey $dir/host_ed25519
PidFile none
UsePAM yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin no
SSHD
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_ed25519"
  : >"$dir/sshd.log"
  pki=$work/pki
  fleet=(--db "$dir/bans.db" --fleet "$urls" --fleet-id "h$n" --fleet-tls-ca "$pki/ca.pem"
         --fleet-tls-cert "$pki/h$n.pem" --fleet-tls-key "$pki/h$n.key"
         --fleet-max-per-minute "$cap")
  # bash's read takes a pipe a byte at a time: too slow for 10^4 lines.
  stamp() { perl -MTime::HiRes=time -ne '$| = 1; printf "%.6f %s", time, $_'; }
  if [ -n "$bench_backend" ]; then
    mkfifo "$dir/in"
    "$watch" "$bench_backend" "${fleet[@]}" "$@" <>"$dir/in" 2>&1 | stamp >"$dir/watch.out" &
    echo "Server listening (none: a benchmark host)" >"$dir/sshd.log"
  else
    env -u SSH_CLIENT "$watch" --fail-limit 3 --log "$dir/sshd.log" "${firewall[@]}" "${fleet[@]}" \
      "$@" 2>&1 | stamp >"$dir/watch.out" &
    /usr/sbin/sshd -D -E "$dir/sshd.log" -f "$dir/sshd_config" &
  fi
  for _ in $(seq 100); do
    grep -q "Server listening" "$dir/sshd.log" && break
    sleep 0.1
  done
  : >"$dir/ready"
  wait -n
  exit 1
fi

# Starts host N; more arguments go to its ssh_watch.
fleet_start_host() {
  local n=$1
  shift
  mkdir -p "$work/h$n"
  ip netns exec "$id-h$n" setpriv --pdeathsig KILL \
    unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
    -- bash "$fleet_net" --fleet-host "$n" "$work" "$watch" "$(fleet_urls)" "$cap" \
    "${bench_backend:-}" "$@" \
    >"$work/h$n/host.out" 2>&1 &
  host_pids[$n]=$!
}

# The stamped lines host N printed that match an extended regex.
host_lines() { grep -E "^[0-9.]+ ($2)" "$work/h$1/watch.out" 2>/dev/null || true; }
said() { [ -n "$(host_lines "$1" "$2")" ]; }
connected() { said "$1" 'fleet: (connected|reachable again)'; }
# The time host N printed its first line matching the regex, or nothing.
host_time() { host_lines "$1" "$2" | head -n 1 | cut -d ' ' -f 1; }

# wait_for SECONDS COMMAND...: true once COMMAND succeeds within SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1))
  until "${@:2}"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

fleet_cleanup() {
  local pid ns
  # Whatever is gone already is no failure of the cleanup.
  for pid in "${host_pids[@]}" "${nats_pids[@]}"; do
    if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  wait 2>/dev/null
  for ns in hub att n1 n2 n3 $(seq -f 'h%g' 1 "$hosts"); do ip netns del "$id-$ns" 2>/dev/null; done
  return 0
}

fleet_net=${BASH_SOURCE[0]}
