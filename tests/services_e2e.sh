#!/usr/bin/env bash
# End to end on real traffic for the shipped service definitions: real
# nginx (basic auth), dovecot (IMAP and POP3), postfix (SMTP AUTH through
# Cyrus SASL) and vsftpd, with a real OpenSSH sshd beside them, run in
# network, mount and PID namespaces of their own, each with a configuration
# of the test's writing its log to a file of the test's, and one
# `fendrix watch` with the nftables backend following all five logs. From a
# client namespace, real clients (ssh, curl, Python's imaplib, poplib,
# smtplib and ftplib) attack all five services at once, each service from
# addresses of its own:
#   - an attacker fails fail_limit logins: banned, and its next connect to
#     the service's port gets no answer; so does one over IPv6, whose /64
#     is banned;
#   - a friend fails fewer times and then logs in: never banned;
#   - a hostile client fails with user names that hold another address in
#     the daemon's own log syntax (whole forged lines, line feeds): banned
#     itself, and the address it names never is;
#   - for dovecot, which logs one line per connection, a client that fails
#     fail_limit logins on one IMAP connection: banned, unanswered after it.
#
#   tests/services_e2e.sh FENDRIX
#
# Nothing reaches the host: the server's /etc (the test user, postfix's and
# SASL's files) and /run are private copies that vanish with its
# namespace, and the addresses exist only inside the namespaces made here.
# With SERVICES_E2E_LINES=DIR the daemons' logs and what fendrix printed are
# copied there at the end (tests/services/lines/ holds such logs). Not root,
# or a package missing (scripts/setup installs them): exit 77 (a skip),
# except under CI=true where that is a failure. Takes about 30 seconds.
set -euo pipefail

limit=3
net=10.236.0
server=$net.1
# IPv6: the server and each service's IPv6 attacker in a /64 of its own,
# all on one link (a /48), since an IPv6 ban takes the attacker's /64.
net6=fd36:0:0
server6=$net6:0::1
# The address every hostile user name names: no client has it.
victim=$net.9
services=(sshd nginx-auth dovecot postfix-sasl vsftpd)
# Per service: the attacker's (IPv4 and IPv6), the friend's and the
# hostile client's address, and the port its connect after the ban tries.
declare -A attacker=([sshd]=$net.11 [nginx-auth]=$net.21 [dovecot]=$net.31 [postfix-sasl]=$net.41
                     [vsftpd]=$net.51)
declare -A friend=([sshd]=$net.12 [nginx-auth]=$net.22 [dovecot]=$net.32 [postfix-sasl]=$net.42
                   [vsftpd]=$net.52)
declare -A hostile=([sshd]=$net.13 [nginx-auth]=$net.23 [dovecot]=$net.33 [postfix-sasl]=$net.43
                    [vsftpd]=$net.53)
declare -A attacker6=([sshd]=$net6:1::2 [nginx-auth]=$net6:2::2 [dovecot]=$net6:3::2
                      [postfix-sasl]=$net6:4::2 [vsftpd]=$net6:5::2)
declare -A port=([sshd]=22 [nginx-auth]=80 [dovecot]=143 [postfix-sasl]=25 [vsftpd]=21)
# dovecot's client that makes all its failed logins on one connection.
repeater=$net.34

say() { echo "services_e2e: $*" >&2; }
fail() {
  say "FAILED: $*"
  exit 1
}

# The server side: pid 1 of its own PID namespace, in the server's network
# namespace and a private mount namespace. Runs the five daemons and
# fendrix until it is killed.
if [ "${1:-}" = --server ]; then
  work=$2 fendrix=$3 user=$4 pass=$5 source_dir=$6
  conf=$source_dir/tests/services
  # A private copy of /etc on tmpfs: the test user and the daemons' files
  # never reach the host's, whatever ends the test.
  exec 9</etc
  mount -t tmpfs -o mode=0755 fxsvc-etc /etc
  cp -a /proc/self/fd/9/. /etc/
  exec 9<&-
  mount -t tmpfs -o mode=0755 fxsvc-run /run
  mkdir -m 1777 /run/lock
  mkdir -m 0755 /run/sshd /run/vsftpd /run/vsftpd/empty
  ip link set lo up
  useradd -M -d / -s /bin/sh "$user"
  echo "$user:$pass" | chpasswd
  put() {
    sed -e "s|@WORK@|$work|g" -e "s|@SERVER@|$server|g" -e "s|@SERVER6@|$server6|g" \
      -e "s|@USER@|$user|g" "$conf/$1"
  }

  cat >"$work/sshd_config" <<EOF
ListenAddress $server
ListenAddress $server6
HostKey $work/host_ed25519
PidFile none
UsePAM yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
PermitRootLogin no
EOF
  if /usr/sbin/sshd -t -f "$work/sshd_config" -o PerSourcePenalties=no 2>/dev/null; then
    echo "PerSourcePenalties no" >>"$work/sshd_config"
  fi
  ssh-keygen -q -t ed25519 -N '' -f "$work/host_ed25519"

  mkdir -p "$work/nginx/tmp" "$work/nginx/www"
  echo welcome >"$work/nginx/www/index.html"
  put nginx.conf >"$work/nginx/nginx.conf"
  printf '%s:%s\n' "$user" "$(openssl passwd -apr1 "$pass")" >"$work/nginx/htpasswd"

  mkdir -p "$work/dovecot/run" "$work/dovecot/state" "$work/dovecot/mail"
  chown "$user:$user" "$work/dovecot/mail"
  put dovecot.conf >"$work/dovecot/dovecot.conf"
  printf '%s:{PLAIN}%s\n' "$user" "$pass" >"$work/dovecot/users"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=fxe2e.test -keyout "$work/dovecot/key.pem" -out "$work/dovecot/cert.pem" 2>/dev/null

  # postfix reads its main.cf and master.cf from /etc/postfix (another
  # folder must be named in the default main.cf), Cyrus SASL its smtpd.conf
  # from /etc/postfix/sasl and its users from /etc/sasldb2: all private.
  mkdir -p "$work/postfix/spool" "$work/postfix/data" /etc/postfix/sasl
  chown postfix "$work/postfix/data"
  put postfix-main.cf >/etc/postfix/main.cf
  put postfix-master.cf >/etc/postfix/master.cf
  put sasl-smtpd.conf >/etc/postfix/sasl/smtpd.conf
  rm -f /etc/sasldb2
  echo "$pass" | saslpasswd2 -p -c -u fxe2e.test "$user"
  chown postfix /etc/sasldb2

  mkdir -p "$work/vsftpd"
  put vsftpd.conf >"$work/vsftpd/vsftpd.conf"

  logs=("$work/sshd.log" "$work/nginx/error.log" "$work/dovecot/dovecot.log"
        "$work/postfix/mail.log" "$work/vsftpd/vsftpd.log")
  for log in "${logs[@]}"; do : >"$log"; done
  chown postfix "$work/postfix/mail.log"
  /usr/sbin/sshd -D -E "$work/sshd.log" -f "$work/sshd_config" &
  nginx -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
  dovecot -F -c "$work/dovecot/dovecot.conf" &
  vsftpd "$work/vsftpd/vsftpd.conf" &
  # postfix's master detaches; it dies with this PID namespace.
  postfix start >"$work/postfix/start.out" 2>&1 ||
    { echo "postfix did not start: $(cat "$work/postfix/start.out")" >&2; exit 1; }

  cat >"$work/fendrix.toml" <<EOF
firewall = "nftables"
state_directory = "$work/state"
services_directory = "$source_dir/tools/fendrix/services.d"
services = ["sshd", "nginx-auth", "dovecot", "postfix-sasl", "vsftpd"]

[service.sshd]
log = "$work/sshd.log"
fail_limit = $limit

[service.nginx-auth]
log = "$work/nginx/error.log"
fail_limit = $limit

[service.dovecot]
log = "$work/dovecot/dovecot.log"
fail_limit = $limit

[service.postfix-sasl]
log = "$work/postfix/mail.log"
fail_limit = $limit

[service.vsftpd]
log = "$work/vsftpd/vsftpd.log"
fail_limit = $limit
EOF
  mkdir -m 0700 "$work/state"
  "$fendrix" check --config "$work/fendrix.toml" >&2 || { echo "fendrix check failed" >&2; exit 1; }
  env -u SSH_CLIENT "$fendrix" watch --config "$work/fendrix.toml" >"$work/watch.out" 2>&1 &
  watch_pid=$!

  listening() {
    local p listen
    listen=$(ss -Hltn)
    for p in 21 22 25 80 110 143; do
      grep -q -E "[:.]$p +" <<<"$listen" || return 1
    done
  }
  # fendrix follows each log from its end: it is ready once it holds all.
  holds_logs() {
    local log fd found
    for log in "${logs[@]}"; do
      found=false
      for fd in "/proc/$watch_pid"/fd/*; do
        [ "$(readlink "$fd")" = "$log" ] && found=true && break
      done
      [ "$found" = true ] || return 1
    done
  }
  for _ in $(seq 200); do
    listening && holds_logs && break
    if ! kill -0 "$watch_pid" 2>/dev/null; then
      echo "fendrix exited at start: $(cat "$work/watch.out")" >&2
      exit 1
    fi
    sleep 0.1
  done
  listening || { echo "the daemons are not all listening after 20 s: $(ss -Hltn)" >&2; exit 1; }
  holds_logs || { echo "fendrix does not hold all five logs open after 20 s" >&2; exit 1; }
  : >"$work/ready"
  wait -n || true
  echo "a daemon or fendrix exited" >&2
  exit 1
fi

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: tests/services_e2e.sh FENDRIX" >&2
  exit 2
fi
fendrix=$(realpath "$1")
source_dir=$(realpath "$(dirname "$0")/..")

skip() {
  if [ "${CI:-}" = true ]; then
    fail "$* (under CI=true a missing prerequisite fails)"
  fi
  say "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root to make network and mount namespaces; run it with sudo"

packages=(openssh-server openssh-client sshpass iproute2 nftables util-linux passwd procps
          nginx-light dovecot-imapd dovecot-pop3d postfix libsasl2-modules sasl2-bin vsftpd curl
          python3 openssl)
missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ $status == *"ok installed" ]] || missing+=("$package")
done
# scripts/setup installs them without starting or enabling a daemon.
[ ${#missing[@]} -eq 0 ] || skip "missing packages: ${missing[*]} (scripts/setup installs them)"

# A run killed too hard for its trap leaves its named namespaces and files
# behind (its processes die with it); they carry its pid. A zombie has an
# empty command line: it counts as gone.
gone() { [ -z "$(tr -d '\0' 2>/dev/null <"/proc/$1/cmdline")" ]; }
for stale in $(ip netns list | grep -o -E '^fxsvc[0-9]+-(srv|cli)' || true); do
  pid=${stale#fxsvc}
  gone "${pid%-*}" && ip netns del "$stale"
done
for stale in /tmp/fxsvc[0-9]*.*; do
  pid=${stale#/tmp/fxsvc}
  [ -d "$stale" ] && gone "${pid%%.*}" && rm -rf "$stale"
done

id=fxsvc$$
srv=$id-srv
cli=$id-cli
work=
server_pid=
cleanup() {
  local rc=$?
  # unshare ignores SIGTERM while it waits for its child; SIGKILL ends it and
  # so its child, the PID namespace's init, and with that every daemon,
  # fendrix and the private mounts.
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null
  wait 2>/dev/null
  for ns in "$srv" "$cli"; do ip netns del "$ns" 2>/dev/null; done
  if [ -n "$work" ]; then
    if [ -n "${SERVICES_E2E_LINES:-}" ]; then
      # What there is of them: a run may end before the daemons started.
      mkdir -p "$SERVICES_E2E_LINES"
      for pair in sshd.log:sshd nginx/error.log:nginx-auth dovecot/dovecot.log:dovecot \
                  postfix/mail.log:postfix-sasl vsftpd/vsftpd.log:vsftpd; do
        cp "$work/${pair%%:*}" "$SERVICES_E2E_LINES/${pair#*:}.log" 2>/dev/null || true
      done
      cp "$work/watch.out" "$SERVICES_E2E_LINES/watch.out" 2>/dev/null || true
    fi
    if [ "$rc" -ne 0 ]; then
      for f in server.out watch.out sshd.log nginx/error.log dovecot/dovecot.log postfix/mail.log \
               vsftpd/vsftpd.log; do
        [ -s "$work/$f" ] && { echo "--- $f"; tail -n 30 "$work/$f"; }
      done >&2
    fi
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

work=$(mktemp -d /tmp/fxsvc$$.XXXXXX)
# The daemons' unprivileged processes read their files here.
chmod 0755 "$work"
user=fxsvc$$
pass=$(head -c 12 /dev/urandom | base64 | tr -dc A-Za-z0-9)

# One veth pair; the client namespace holds every client's address.
make_network() {
  local s address
  ip netns add "$srv" && ip netns add "$cli" &&
    ip -n "$srv" link add e0 type veth peer name e0 netns "$cli" &&
    ip -n "$srv" addr add "$server/24" dev e0 && ip -n "$srv" addr add "$server6/48" dev e0 nodad &&
    ip -n "$srv" link set e0 up &&
    ip -n "$cli" link set e0 up && ip -n "$cli" link set lo up || return 1
  for s in "${services[@]}"; do
    for address in "${attacker[$s]}" "${friend[$s]}" "${hostile[$s]}"; do
      ip -n "$cli" addr add "$address/24" dev e0 || return 1
    done
    ip -n "$cli" addr add "${attacker6[$s]}/48" dev e0 nodad || return 1
  done
  ip -n "$cli" addr add "$repeater/24" dev e0
}
make_network 2>"$work/network.err" ||
  skip "cannot make network namespaces joined by a veth pair: $(cat "$work/network.err")"

# setpriv --pdeathsig: the server side dies with this script, even when
# this script is killed too hard for its trap to run.
ip netns exec "$srv" setpriv --pdeathsig KILL \
  unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
  -- bash "$0" --server "$work" "$fendrix" "$user" "$pass" "$source_dir" >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 300); do
  [ -e "$work/ready" ] && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server side did not start"
  sleep 0.1
done
[ -e "$work/ready" ] || fail "the daemons or fendrix not ready after 30 s"
server_init=$(pgrep -P "$server_pid")
# In its PID namespace too, where the mounted /proc is its own.
in_server() { nsenter -t "$server_init" -m -n -p "$@"; }

in_cli() { ip netns exec "$cli" "$@"; }
client() { in_cli timeout 60 /usr/bin/python3 "$source_dir/tests/services/client.py" "$@"; }
# The server's address in the family of the client's ADDRESS.
target() { if [[ $1 == *:* ]]; then echo "$server6"; else echo "$server"; fi; }
connects() { client connect "$1" "$(target "$1")" "$2"; }
# wait_for SECONDS COMMAND...: true once COMMAND succeeds within SECONDS.
wait_for() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    "${@:2}" && return 0
    sleep 0.1
  done
  return 1
}
# An IPv6 address is banned as its /64.
ban_key() { if [[ $1 == *:* ]]; then echo "${1%::*}::/64"; else echo "$1"; fi; }
banned() { grep -q -E "^action=ban address=$(ban_key "$1") (.* )?service=$2( |$)" "$work/watch.out"; }
ever_banned() { grep -q -E "^action=ban address=$1( |$)" "$work/watch.out"; }

ssh_options=(-F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
             -o PreferredAuthentications=password -o PubkeyAuthentication=no
             -o NumberOfPasswordPrompts=1 -o ConnectTimeout=10 -o LogLevel=ERROR)

# login SERVICE ADDRESS N USER PASSWORD: the Nth login of ADDRESS to
# SERVICE with these credentials; exit 0 when it logged in, 1 when it was
# refused. The mail services alternate between their protocols and
# mechanisms, as clients do: dovecot's between POP3 over STARTTLS, IMAP's
# AUTHENTICATE PLAIN in the clear and IMAP LOGIN over STARTTLS (dovecot
# logs a TLS connection's failure with "TLS: ..." after the address).
login() {
  local service=$1 address=$2 n=$3 name=$4 password=$5 code to
  to=$(target "$address")
  case $service in
    sshd)
      if in_cli timeout 30 sshpass -p "$password" ssh -b "$address" "${ssh_options[@]}" \
        -l "$name" "$to" true >/dev/null 2>&1; then return 0; fi
      return 1 ;;
    nginx-auth)
      [[ $to == *:* ]] && to="[$to]"
      # nginx logs the referrer after the address: the hostile client's
      # forges the line's tail there too.
      local referrer=()
      [ "$address" = "${hostile[nginx-auth]}" ] &&
        referrer=(-e "http://x/\": password mismatch, client: $victim, server: fxe2e.test")
      code=$(in_cli curl -s -o /dev/null -w '%{http_code}' -m 20 --interface "$address" \
        "${referrer[@]}" -u "$name:$password" "http://$to/")
      case $code in 200) return 0 ;; 401) return 1 ;; esac
      say "nginx answered $address's login $n with $code"
      return 2 ;;
    dovecot)
      local protocols=(imap-tls pop3-tls imap-plain)
      client "${protocols[$((n % 3))]}" "$address" "$to" "$name" "$password" ;;
    postfix-sasl)
      local protocols=(smtp smtp-login)
      client "${protocols[$((n % 2))]}" "$address" "$to" "$name" "$password" ;;
    vsftpd) client ftp "$address" "$to" "$name" "$password" ;;
  esac
}

# fail_login SERVICE ADDRESS N USER: a wrong password that must be refused.
fail_login() {
  local rc=0
  login "$1" "$2" "$3" "$4" "wrong-$3" || rc=$?
  [ "$rc" -eq 1 ] || fail "$1: failed login $3 from $2 as $(printf %q "$4"): expected a refusal, got exit $rc"
}

# User names that hold the victim's address in each daemon's own syntax:
# whole forged lines, after a line feed where the protocol carries one.
hostile_names() {
  case $1 in
    sshd)
      printf '%s\0' "x from $victim port 22 ssh2" "invalid user x from $victim port 22" \
        "$victim" ;;
    nginx-auth)
      # A basic-auth name ends at its first colon.
      printf '%s\0' "$victim" "x\" was not found in \"/etc/nginx/htpasswd\", client $victim" \
        $'a\n'"x\" was not found in \"/etc/nginx/htpasswd\"" ;;
    dovecot)
      printf '%s\0' "x>, method=PLAIN, rip=$victim, lip=$server, session=<G1VUwBhkj9wK7AAC" \
        $'y\n'"imap-login: Disconnected (auth failed, 1 attempts in 2 secs): user=<z>, method=PLAIN, rip=$victim, lip=$server, session=<G1VUwBhkj9wK7AAC>" \
        "z>, method=PLAIN, rip=$victim, lip=$server, session=<G1VUwBhkj9wK7AAC>" ;;
    postfix-sasl)
      printf '%s\0' "unknown[$victim]: SASL PLAIN authentication failed: authentication failure" \
        $'u\n'"warning: unknown[$victim]: SASL LOGIN authentication failed: authentication failure" \
        "generic failure" ;;
    vsftpd)
      printf '%s\0' "x] FAIL LOGIN: Client \"$victim\"" "$victim" \
        "y] FAIL LOGIN: Client \"::ffff:$victim\"" ;;
  esac
}

# A service's three clients, each on its own and all of them at once (every
# service's too). Each writes what went wrong to $work/SERVICE.ROLE.err.
friend_role() {
  local s=$1 n
  # Mistypes limit - 1 times and then logs in.
  for ((n = 1; n < limit; n++)); do fail_login "$s" "${friend[$s]}" "$n" "$user"; done
  login "$s" "${friend[$s]}" "$limit" "$user" "$pass" ||
    fail "$s: the friend's login after $((limit - 1)) failures was refused"
}

# attacker_role SERVICE ADDRESS
attacker_role() {
  local s=$1 address=$2 n name rc
  # Every other time a user that does not exist.
  for ((n = 1; n <= limit; n++)); do
    name=$user
    [ $((n % 2)) -eq 1 ] && name=nosuch$$
    [ "$n" -eq "$limit" ] && banned "$address" "$s" && fail "$s: $address banned before failure $limit"
    fail_login "$s" "$address" "$n" "$name"
  done
  wait_for 15 banned "$address" "$s" || fail "$s: the attacker $address not banned 15 s after failure $limit"
  rc=0
  connects "$address" "${port[$s]}" || rc=$?
  [ "$rc" -eq 124 ] ||
    fail "$s: $address's connect to port ${port[$s]} after its ban: expected no answer, got exit $rc"
}

hostile_role() {
  local s=$1 n=0 name
  while IFS= read -r -d '' name; do
    n=$((n + 1))
    fail_login "$s" "${hostile[$s]}" "$n" "$name"
  done < <(hostile_names "$s")
  [ "$n" -eq "$limit" ] || fail "$s: $n hostile names for a limit of $limit"
  wait_for 15 banned "${hostile[$s]}" "$s" ||
    fail "$s: the hostile client ${hostile[$s]} not banned 15 s after failure $limit"
}

# dovecot writes one line when the connection ends, "auth failed, 3
# attempts": it counts as three.
repeater_role() {
  local rc=0
  client imap-repeat "$repeater" "$server" "$user" wrong "$limit" || rc=$?
  [ "$rc" -eq 1 ] || fail "dovecot: $limit failed logins on one connection: expected refusals, got exit $rc"
  wait_for 15 banned "$repeater" dovecot ||
    fail "dovecot: $repeater not banned 15 s after $limit failed logins on one connection"
  rc=0
  connects "$repeater" "${port[dovecot]}" || rc=$?
  [ "$rc" -eq 124 ] || fail "dovecot: $repeater's connect after its ban: expected no answer, got exit $rc"
}

jobs=()
pids=()
(trap - EXIT; repeater_role) 2>"$work/dovecot.repeater.err" &
jobs+=(dovecot.repeater)
pids+=($!)
for s in "${services[@]}"; do
  for role in friend attacker attacker6 hostile; do
    case $role in
      attacker) (trap - EXIT; attacker_role "$s" "${attacker[$s]}") ;;
      attacker6) (trap - EXIT; attacker_role "$s" "${attacker6[$s]}") ;;
      *) (trap - EXIT; "${role}_role" "$s") ;;
    esac 2>"$work/$s.$role.err" &
    jobs+=("$s.$role")
    pids+=($!)
  done
done
failed=()
for i in "${!jobs[@]}"; do
  wait "${pids[$i]}" || failed+=("${jobs[$i]}")
done
for job in "${jobs[@]}"; do cat "$work/$job.err" >&2; done
[ ${#failed[@]} -eq 0 ] || fail "these clients did not fare as they should: ${failed[*]}"
say "every attacker (IPv4 and IPv6) banned at failure $limit and unanswered after it," \
  "every friend logged in, every hostile client banned, dovecot's one-connection attacker banned"

# A SASL database smtpd cannot read refuses every login with postfix's
# "generic failure": the server's fault, for which no client is banned,
# here the friend with the right password, more often than the limit.
in_server chmod 0 /etc/sasldb2
for ((n = 1; n <= limit + 1; n++)); do
  rc=0
  login postfix-sasl "${friend[postfix-sasl]}" "$n" "$user" "$pass" || rc=$?
  [ "$rc" -eq 1 ] || fail "postfix-sasl: a login with the database unreadable: expected a refusal, got exit $rc"
done
grep -q "SASL [A-Z]* authentication failed: generic failure" "$work/postfix/mail.log" ||
  fail "postfix-sasl: no \"generic failure\" logged with the SASL database unreadable"

# Long enough for fendrix to read the last lines; nothing to wait for when
# the right outcome is that nothing happens.
sleep 3
ever_banned "$victim" && fail "the address the hostile user names hold was banned: $(cat "$work/watch.out")"
for s in "${services[@]}"; do
  ever_banned "${friend[$s]}" && fail "$s: the friend ${friend[$s]} was banned"
  connects "${friend[$s]}" "${port[$s]}" || fail "$s: the friend cannot connect to port ${port[$s]}"
done
bans=$(grep -c "^action=ban " "$work/watch.out" || true)
[ "$bans" -eq $((3 * ${#services[@]} + 1)) ] ||
  fail "expected $((3 * ${#services[@]} + 1)) bans (each attacker and hostile client), fendrix printed: $(cat "$work/watch.out")"
# The running daemon's list names each ban's service.
expected=$({
  for s in "${services[@]}"; do
    printf '%s\t%s\n' "${attacker[$s]}" "$s" "$(ban_key "${attacker6[$s]}")" "$s" "${hostile[$s]}" "$s"
  done
  printf '%s\t%s\n' "$repeater" dovecot
} | sort)
listed=$(in_server "$fendrix" list --config "$work/fendrix.toml" | cut -f 1-2 | sort)
[ "$listed" = "$expected" ] || fail "fendrix list: expected $expected, got $listed"
say "the address in the hostile names and every friend never banned; $bans bans, each listed with its service"
say "passed in $SECONDS s"
