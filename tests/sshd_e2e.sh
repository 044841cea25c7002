#!/usr/bin/env bash
# End to end on real traffic: a real OpenSSH sshd runs in network, mount and
# PID namespaces of its own with ufw enabled there, real ssh clients fail
# password logins (through PAM, as on a stock server) from two more network
# namespaces over veth pairs, and ssh_watch follows sshd's log. The attacker
# must be banned exactly at the limit'th failed attempt, get no answer after
# it and lose the session it opened before it; a user who logs in with the
# last of six keys must count no failure; the white-listed client must still
# connect after failing as often; and the dry run must read sshd's own lines
# for probes and a connection spent on wrong passwords as the attempts they are,
# and a login after two wrong passwords as forgiving them.
#
#   tests/sshd_e2e.sh SSH_WATCH
#
# Nothing reaches the host: the server's /etc (with ufw's rules and the test
# user) and /run are private copies that vanish with its namespace, and the
# addresses exist only inside the namespaces made here. Not root, or the
# packages not to be had: exit 77 (a skip), except under CI=true where that
# is a failure.
set -euo pipefail

limit=3
net=10.231.0
server=$net.1
attacker=$net.2
friend=$net.3

say() { echo "sshd_e2e: $*" >&2; }
fail() {
  say "FAILED: $*"
  exit 1
}

# The server side: pid 1 of its own PID namespace, in the server's network
# namespace and a private mount namespace. Runs ufw, sshd and ssh_watch until
# it is killed.
if [ "${1:-}" = --server ]; then
  work=$2 watch=$3 user=$4 pass=$5
  # A private copy of /etc on tmpfs: ufw's rules and the test user never
  # reach the host's files, whatever ends the test.
  exec 9</etc
  mount -t tmpfs -o mode=0755 fxe2e-etc /etc
  cp -a /proc/self/fd/9/. /etc/
  exec 9<&-
  # A private /run with the directories a host has there: the firewall's
  # locks then stay apart from the host's.
  mount -t tmpfs -o mode=0755 fxe2e-run /run
  mkdir -m 1777 /run/lock
  # The sysctl settings ufw applies on enable are the host's, not the test's.
  : >/etc/ufw/sysctl.conf
  ip link set lo up
  ufw --force enable >/dev/null
  # As on a server whose operator opened SSH: a ban must win over this rule.
  ufw allow 22/tcp >/dev/null
  useradd -M -d / -s /bin/sh "$user"
  echo "$user:$pass" | chpasswd
  mkdir -m 0755 /run/sshd

  # LogLevel VERBOSE, as many operators set it to see key fingerprints: the
  # most lines sshd writes for a failed login, and a line for each key refused.
  cat >"$work/sshd_config" <<EOF
ListenAddress $server
HostKey $work/host_ed25519
PidFile none
UsePAM yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile /etc/ssh/e2e_authorized_keys
PermitRootLogin no
LogLevel VERBOSE
EOF
  # OpenSSH 9.8+ throttles failing sources itself; the test measures ssh_watch.
  if /usr/sbin/sshd -t -f "$work/sshd_config" -o PerSourcePenalties=no 2>/dev/null; then
    echo "PerSourcePenalties no" >>"$work/sshd_config"
  fi
  ssh-keygen -q -t ed25519 -N '' -f "$work/host_ed25519"
  # The test user's keys: only the last of them is authorized.
  for k in 1 2 3 4 5 6; do ssh-keygen -q -t ed25519 -N '' -f "$work/client$k"; done
  install -m 0644 "$work/client6.pub" /etc/ssh/e2e_authorized_keys

  # ssh_watch follows the log from its end, so it starts first; sshd appends.
  # sshd -E writes its messages bare (no time, host or pid) and ends each
  # line with "\r\n": ssh_watch gets them exactly as sshd wrote them.
  : >"$work/sshd.log"
  env -u SSH_CLIENT "$watch" --db "$work/bans.db" --fail-limit "$limit" --white-list "$friend" \
    --log "$work/sshd.log" >"$work/watch.out" 2>&1 &
  watch_pid=$!
  /usr/sbin/sshd -D -E "$work/sshd.log" -f "$work/sshd_config" &

  for _ in $(seq 100); do
    grep -q "Server listening on $server port 22" "$work/sshd.log" && break
    sleep 0.1
  done
  if ! grep -q "Server listening on $server port 22" "$work/sshd.log"; then
    echo "sshd not listening on $server after 10 s" >&2
    exit 1
  fi
  # ssh_watch is ready once it holds the log open.
  holds_log() {
    local fd
    for fd in "/proc/$watch_pid"/fd/*; do
      [ "$(readlink "$fd")" = "$work/sshd.log" ] && return 0
    done
    return 1
  }
  for _ in $(seq 100); do
    holds_log && break
    if ! kill -0 "$watch_pid" 2>/dev/null; then
      echo "ssh_watch exited at start" >&2
      exit 1
    fi
    sleep 0.1
  done
  if ! holds_log; then
    echo "ssh_watch does not hold $work/sshd.log open after 10 s" >&2
    exit 1
  fi
  : >"$work/ready"
  wait -n
  exit 1
fi

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: tests/sshd_e2e.sh SSH_WATCH" >&2
  exit 2
fi
watch=$(realpath "$1")

skip() {
  if [ "${CI:-}" = true ]; then
    fail "$* (under CI=true a missing prerequisite fails)"
  fi
  say "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root to make network and mount namespaces; run it with sudo"

# The sshd processes of the host's own PID namespace; the test's runs in one
# of its own and is never among them.
host_sshd() {
  local pid
  for pid in $(pgrep -x sshd || true); do
    [ "$(readlink "/proc/$pid/ns/pid")" = "$(readlink /proc/self/ns/pid)" ] && echo "$pid"
  done
  return 0
}

packages=(openssh-server openssh-client sshpass conntrack iproute2 ufw sudo iptables util-linux
          passwd procps)
missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ $status == *"ok installed" ]] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  # Installing openssh-server must not start the packaged sshd on the host:
  # policy-rc.d exit 101 forbids starting services now, and
  # sshd_not_to_be_run keeps the init system from starting it at boot.
  made_policy=false
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 0755 /usr/sbin/policy-rc.d
    made_policy=true
  fi
  before=$(host_sshd)
  installed=true
  if [[ " ${missing[*]} " == *" openssh-server "* ]]; then
    mkdir -p /etc/ssh
    touch /etc/ssh/sshd_not_to_be_run
  fi
  { apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      -o DPkg::Lock::Timeout=300 "${missing[@]}" >/dev/null; } || installed=false
  [ "$made_policy" = true ] && rm -f /usr/sbin/policy-rc.d
  after=$(host_sshd)
  for pid in $after; do
    [[ " $before " == *" $pid "* ]] || fail "installing openssh-server left sshd (pid $pid) running on the host"
  done
  [ "$installed" = true ] || skip "could not install ${missing[*]}"
fi

# A run killed too hard for its trap leaves its named namespaces and files
# behind (its processes die with it); they carry its pid. A zombie has an
# empty command line: it counts as gone.
gone() { [ -z "$(tr -d '\0' 2>/dev/null <"/proc/$1/cmdline")" ]; }
for stale in $(ip netns list | grep -o -E '^fxe2e[0-9]+-(srv|att|fri)' || true); do
  pid=${stale#fxe2e}
  gone "${pid%-*}" && ip netns del "$stale"
done
for stale in /tmp/fxe2e[0-9]*.*; do
  pid=${stale#/tmp/fxe2e}
  [ -d "$stale" ] && gone "${pid%%.*}" && rm -rf "$stale"
done

id=fxe2e$$
srv=$id-srv
att=$id-att
fri=$id-fri
work=
server_pid=
held_pid=
cleanup() {
  local rc=$?
  [ -n "$held_pid" ] && kill "$held_pid" 2>/dev/null
  # unshare ignores SIGTERM while it waits for its child; SIGKILL ends it and
  # so its child, the PID namespace's init, and with that sshd, ssh_watch and
  # the private mounts.
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null
  wait 2>/dev/null
  for ns in "$srv" "$att" "$fri"; do ip netns del "$ns" 2>/dev/null; done
  if [ -n "$work" ]; then
    if [ "$rc" -ne 0 ]; then
      for f in server.out sshd.log watch.out; do
        [ -s "$work/$f" ] && { echo "--- $f"; tail -n 40 "$work/$f"; }
      done >&2
    fi
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

work=$(mktemp -d /tmp/fxe2e$$.XXXXXX)
user=fxe2e$$
pass=$(head -c 12 /dev/urandom | base64 | tr -dc A-Za-z0-9)

# The server's bridge joins a veth pair from each client namespace. Called
# in a condition, where errexit does not stop at a failing step: && does.
make_network() {
  local pair ns address
  ip netns add "$srv" && ip netns add "$att" && ip netns add "$fri" &&
    ip -n "$srv" link add br0 type bridge &&
    ip -n "$srv" addr add "$server/24" dev br0 &&
    ip -n "$srv" link set br0 up || return 1
  for pair in "$att:$attacker" "$fri:$friend"; do
    ns=${pair%%:*} address=${pair#*:}
    ip -n "$ns" link add e0 type veth peer name "v${address##*.}" netns "$srv" &&
      ip -n "$srv" link set "v${address##*.}" master br0 up &&
      ip -n "$ns" addr add "$address/24" dev e0 &&
      ip -n "$ns" link set e0 up &&
      ip -n "$ns" link set lo up || return 1
  done
}
make_network 2>"$work/network.err" ||
  skip "cannot make network namespaces joined by veth pairs and a bridge: $(cat "$work/network.err")"

# setpriv --pdeathsig: the server side dies with this script, even when
# this script is killed too hard for its trap to run.
ip netns exec "$srv" setpriv --pdeathsig KILL \
  unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
  -- bash "$0" --server "$work" "$watch" "$user" "$pass" >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 200); do
  [ -e "$work/ready" ] && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server side did not start"
  sleep 0.1
done
[ -e "$work/ready" ] || fail "sshd or ssh_watch not ready after 20 s"
server_init=$(pgrep -P "$server_pid")
in_server() { nsenter -t "$server_init" -m -n "$@"; }

ssh_options=(-F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
             -o PreferredAuthentications=password -o PubkeyAuthentication=no
             -o NumberOfPasswordPrompts=1 -o ConnectTimeout=5 -o LogLevel=ERROR)
# ssh NAMESPACE PASSWORD LOGIN COMMAND...
ssh_from() {
  local ns=$1 password=$2 login=$3
  shift 3
  ip netns exec "$ns" timeout 30 sshpass -p "$password" ssh "${ssh_options[@]}" "$login@$server" "$@"
}
connects() { ip netns exec "$1" timeout 3 bash -c "</dev/tcp/$server/22" 2>/dev/null; }
deny_rules() { in_server ufw status | grep DENY || true; }
# wait_for SECONDS COMMAND...: true once COMMAND succeeds within SECONDS.
wait_for() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    "${@:2}" && return 0
    sleep 0.1
  done
  return 1
}
failures_logged() { [ "$(grep -c "Failed password for .* from $1 port" "$work/sshd.log")" -ge "$2" ]; }

# One failed attempt from NAMESPACE/ADDRESS, its Nth: a wrong password,
# every other time for a user that does not exist, as attackers do.
fail_login() {
  local ns=$1 address=$2 n=$3 login=$user said
  [ $((n % 2)) -eq 1 ] && login=nosuch$$
  # With one password prompt allowed, ssh itself gives up on the refusal.
  if said=$(ssh_from "$ns" "wrong-$n" "$login" true 2>&1); then
    fail "failed login $n from $address: a wrong password logged in"
  fi
  [[ $said == *"Permission denied"* ]] ||
    fail "failed login $n from $address: expected a refused password, got: $said"
  wait_for 10 failures_logged "$address" "$n" || fail "sshd did not log failed login $n from $address"
}
session_ended() { ! kill -0 "$held_pid" 2>/dev/null; }
# Long enough for ssh_watch to read a line and ban; nothing to wait for when
# the right outcome is that nothing happens.
settle() { sleep 3; }

# The attacker's session, opened with the right password before any failure.
# Its keepalives go unanswered once its flow is cut, which ends it.
ip netns exec "$att" setpriv --pdeathsig KILL sshpass -p "$pass" \
  ssh "${ssh_options[@]}" -o ServerAliveInterval=1 -o ServerAliveCountMax=3 \
  "$user@$server" 'sleep 120' >/dev/null 2>&1 &
held_pid=$!
wait_for 15 grep -q "Accepted password for $user from $attacker" "$work/sshd.log" ||
  fail "the attacker's session did not log in"

# A user who offers several keys gets a "Failed publickey" line for each
# key refused before the right one: no failed login, however many there are.
keys=()
for k in 1 2 3 4 5 6; do keys+=(-i "$work/client$k"); done
ip netns exec "$att" timeout 30 ssh -o PreferredAuthentications=publickey -o PubkeyAuthentication=yes \
  -o IdentitiesOnly=yes -o BatchMode=yes "${keys[@]}" "${ssh_options[@]}" "$user@$server" true ||
  fail "the login with the sixth key failed"
wait_for 10 grep -q "Accepted publickey for $user from $attacker" "$work/sshd.log" ||
  fail "sshd logged no login by key"
grep -q "Failed publickey for $user from $attacker" "$work/sshd.log" ||
  fail "sshd logged no refused key, so the login by key showed nothing"
say "a login with the sixth key after $(grep -c "Failed publickey for $user from $attacker" "$work/sshd.log") logged refusals"

for ((n = 1; n < limit; n++)); do fail_login "$att" "$attacker" "$n"; done
settle
grep -q "^action=ban " "$work/watch.out" && fail "banned before the limit: $(grep "^action=ban " "$work/watch.out")"
[ -z "$(deny_rules)" ] || fail "a deny rule before the limit: $(deny_rules)"
connects "$att" || fail "the attacker cannot connect after $((limit - 1)) failures"
kill -0 "$held_pid" 2>/dev/null || fail "the attacker's session ended before the ban"

fail_login "$att" "$attacker" "$limit"
wait_for 10 grep -q "^action=ban address=$attacker " "$work/watch.out" ||
  fail "not banned at failure $limit; ssh_watch printed: $(cat "$work/watch.out")"
say "banned at failure $limit"

wait_for 15 session_ended ||
  fail "the session opened before the ban is still open 15 s after it" \
    "(its tracked flow was not ended); tracked: $(in_server conntrack -L -s "$attacker" 2>/dev/null)"
held_pid=
say "the session opened before the ban ended"

rc=0
connects "$att" || rc=$?
[ "$rc" -eq 124 ] || fail "the attacker's connect after the ban: expected no answer, got exit $rc"
say "the attacker's connect after the ban got no answer"

for ((n = 1; n <= limit + 1; n++)); do fail_login "$fri" "$friend" "$n"; done
settle
connects "$fri" || fail "the white-listed client cannot connect after $((limit + 1)) failures"
ssh_from "$fri" "$pass" "$user" true || fail "the white-listed client cannot log in"
say "the white-listed client still connects and logs in"

# Probes and a connection spent on failures, from the white-listed client so
# that the running tool bans nothing: a bad banner, a connection closed before
# its identification, a cipher the server does not offer, and an invalid user
# who tries passwords until sshd ends the connection.
probe=$work/probe.log
: >"$probe"
tail -n 0 -f "$work/sshd.log" >"$probe" &
tail_pid=$!
ip netns exec "$fri" timeout 5 bash -c "exec 3<>/dev/tcp/$server/22; printf 'hello\r\n' >&3; cat <&3" >/dev/null 2>&1 || true
ip netns exec "$fri" timeout 5 bash -c "exec 3<>/dev/tcp/$server/22; exec 3>&-" 2>/dev/null || true
ip netns exec "$fri" timeout 10 ssh -o Ciphers=3des-cbc "${ssh_options[@]}" "$user@$server" true >/dev/null 2>&1 || true
printf '#!/bin/sh\necho wrong\n' >"$work/askpass"
chmod 755 "$work/askpass"
SSH_ASKPASS=$work/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=none ip netns exec "$fri" timeout 30 \
  ssh -o NumberOfPasswordPrompts=10 "${ssh_options[@]}" "nosuch$$@$server" true >/dev/null 2>&1 || true
wait_for 10 grep -q "Disconnecting invalid user nosuch$$" "$probe" ||
  fail "sshd did not end the connection spent on failures: $(cat "$probe")"
kill "$tail_pid"
# What the dry run reads in those lines: ADDRESS FORM new|same, then its
# verdict; its closing summary is left out.
dry_run() { "$watch" "$@" | sed '/^lines: /,$d' | cut -f 2-; }
read_as() { dry_run --mode "$1" --dry-run "$probe"; }
spent=$(printf "$friend\t%b\n" "invalid-user\tnew" "failed-password\tsame" \
  "failed-password\tnew" "failed-password\tnew" "failed-password\tnew" "failed-password\tnew" \
  "failed-password\tnew" "max-attempts\tsame" "too-many-failures\tsame")
verdict="would ban $friend"
expected=$(printf '%s\n' "$spent" "$verdict")
[ "$(read_as normal)" = "$expected" ] ||
  fail "the normal dry run of sshd's lines: expected $expected, got $(read_as normal); lines: $(cat "$probe")"
expected=$(printf "$friend\t%b\n" "bad-banner\tnew" "preauth-closed\tnew" "no-matching-kex\tnew"
  printf '%s\n' "$spent" "$verdict")
[ "$(read_as aggressive)" = "$expected" ] ||
  fail "the aggressive dry run of sshd's lines: expected $expected, got $(read_as aggressive); lines: $(cat "$probe")"
say "sshd's lines for probes and six wrong passwords read as six attempts, the probes in aggressive mode only"

# A user who mistypes twice and then gets in is forgiven those two; two
# more failures later are not enough for a ban at a limit of three. From the
# white-listed client again, read by the dry run.
forgiven=$work/forgiven.log
: >"$forgiven"
tail -n 0 -f "$work/sshd.log" >"$forgiven" &
tail_pid=$!
printf '#!/bin/sh\nn=$(cat "$0.n" 2>/dev/null || echo 0); echo $((n + 1)) >"$0.n"\n' >"$work/mistype"
printf '[ "$n" -ge 2 ] && echo "%s" || echo wrong\n' "$pass" >>"$work/mistype"
chmod 755 "$work/mistype"
SSH_ASKPASS=$work/mistype SSH_ASKPASS_REQUIRE=force DISPLAY=none ip netns exec "$fri" timeout 30 \
  ssh -o NumberOfPasswordPrompts=3 "${ssh_options[@]}" "$user@$server" true >/dev/null 2>&1 ||
  fail "the login after two wrong passwords failed"
wait_for 10 grep -q "Accepted password for $user from $friend" "$forgiven" ||
  fail "sshd logged no login after two wrong passwords: $(cat "$forgiven")"
for n in 1 2; do
  ssh_from "$fri" "wrong-again-$n" "$user" true >/dev/null 2>&1 && fail "a wrong password logged in"
done
wait_for 10 failures_logged "$friend" $((limit + 1 + 2 + 2 + 6)) ||
  fail "sshd did not log the failures after the login: $(cat "$forgiven")"
sleep 1
kill "$tail_pid"
expected=$(printf "$friend\t%b\n" "failed-password\tnew" "failed-password\tnew" \
  "accepted-password\tforgives 2" "failed-password\tnew" "failed-password\tnew")
[ "$(dry_run --fail-limit "$limit" --dry-run "$forgiven")" = "$expected" ] ||
  fail "the dry run of a login after two wrong passwords: expected $expected, got" \
    "$(dry_run --fail-limit "$limit" --dry-run "$forgiven"); lines: $(cat "$forgiven")"
say "a login after two wrong passwords forgives them: two more failures ban nothing"

rules=$(deny_rules)
if [ "$(grep -c . <<<"$rules")" -ne 1 ] || ! grep -q -E "DENY +$attacker( +# fendrix)? *$" <<<"$rules"; then
  fail "expected the attacker's deny rule alone, ufw has: $rules"
fi
[ "$(grep -c "^action=ban " "$work/watch.out")" -eq 1 ] ||
  fail "expected one ban, ssh_watch printed: $(cat "$work/watch.out")"
say "ssh_watch printed: $(tr '\n' ';' <"$work/watch.out")"
say "passed in $SECONDS s"
