#!/usr/bin/env bash
# The ssh_watch unit under a real systemd as PID 1: the ssh-watch install
# component of BUILD_DIR is installed, as the package lays it out under /usr,
# into a copy-on-write overlay of this machine's root, which boots with
# systemd-nspawn in a private network namespace of its own; ufw is enabled
# there. Inside, the test enables and starts the unit on the journal (a
# stand-in sshd logs in ssh.service) and on a log file, each banning through
# ufw; runs nft and conntrack under the unit's confinement; reloads and
# restarts the unit; fails a reload on a bad options file, which keeps the
# running options; waits for a log file that does not exist yet, without a
# restart; warns of an inactive ufw at start and lists its bans as not
# enforced; bans with nftables where no ufw is; runs the package's postinst as
# an upgrade and as an install; and gives it a bad option and a missing
# white-list file, each of which must stop it without a restart loop. Everything the container changes lives in memory and ends with the
# test; nothing is enabled or started on the host.
#
# Steps that need a feature of the tool that its --help does not name yet
# are skipped with a message: reload keeping the service (--white-list-file),
# failure records across a restart (--stats) and the nftables backend
# (--firewall).
#
# Always, also where no systemd can boot: systemd-analyze verify on the
# installed unit and systemd-analyze security, whose exposure must be below
# 5.0 ("OK"). The last line says which of the two ran.
#
#   tests/systemd_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
unit=usr/lib/systemd/system/ssh_watch.service
most_exposure=5.0

skip() {
  echo "systemd: $*" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
}
fail() { echo "systemd: $*" >&2; exit 1; }
say() { echo "systemd: $*"; }

# shellcheck source=tests/support/container.sh
. "$(dirname "$0")/support/container.sh"
if [ -z "${FENDRIX_SYSTEMD_TEST:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root to mount an overlay and boot a container"
  for tool in systemd-analyze unshare nsenter; do
    command -v "$tool" >/dev/null || skip "needs $tool (scripts/setup installs it)"
  done
fi
container_isolate FENDRIX_SYSTEMD_TEST "$0" "$@"

work=$(mktemp -d)
mount -t tmpfs -o mode=0700 fendrix-systemd-test "$work"
container_work=$work
trap container_cleanup EXIT

# The files as the package has them, from the same install rules.
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --component ssh-watch --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install of the ssh-watch component failed"; }
postinst=$build/debian/ssh-watch/control/postinst
[ -f "$postinst" ] || fail "no postinst in $build; configure with FENDRIX_INSTALL=ON"
help=$("$stage/usr/bin/ssh_watch" --help)
has_option() { grep -q -- "$1\b" <<<"$help"; }

exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$stage/$unit")
[ "$exec_start" = /usr/bin/ssh_watch ] || fail "the unit starts $exec_start, the install puts it in /usr/bin"

# The exposure figure that systemd-analyze security printed to file $1, as in
# "→ Overall exposure level for ssh_watch.service: 1.9 OK 🙂".
check_exposure() {
  local figure
  figure=$(grep -o -E 'Overall exposure level for ssh_watch.service: [0-9.]+ [A-Z]+' "$1" | awk '{ print $6, $7 }')
  [ -n "$figure" ] || { cat "$1" >&2; fail "systemd-analyze security printed no exposure figure"; }
  awk -v f="${figure% *}" -v most="$most_exposure" 'BEGIN { exit !(f < most) }' ||
    { cat "$1" >&2; fail "exposure $figure, not below $most_exposure"; }
  say "systemd-analyze security ($2): exposure $figure"
}
systemd-analyze security --offline=yes --root="$stage" "/$unit" >"$work/security" 2>&1 ||
  { cat "$work/security" >&2; fail "systemd-analyze security failed"; }
check_exposure "$work/security" "the unit file"

# A systemd as PID 1, when this machine can boot one.
boot_container() {
  container_overlay "$work" || return 1
  root=$container_root
  cp -a "$stage/." "$root/"
  cp "$postinst" "$root/root/ssh_watch.postinst"
  : >"$root/var/log/ssh_watch_test.log"
  # ssh.service is the test's own there: a stand-in "sshd" that logs to the
  # journal, as the tool's default source expects.
  container_sshd_standin
  container_boot fendrix-systemd
}

if ! boot_container; then
  say "no systemd could boot here ($container_why)"
  # Without systemd as PID 1, verify the unit as installed, its program
  # pointed at the staged one so that verify finds it.
  sed "s|^ExecStart=/usr/bin/ssh_watch |ExecStart=$stage/usr/bin/ssh_watch |" "$stage/$unit" \
    >"$work/ssh_watch.service"
  systemd-analyze verify --man=no "$work/ssh_watch.service" >"$work/verify" 2>&1 ||
    { cat "$work/verify" >&2; fail "systemd-analyze verify found faults in the unit"; }
  say "ran: systemd-analyze verify and security on the unit, no systemd as PID 1"
  exit 0
fi
# Before ufw runs: the container's network is its own, with loopback alone.
container_private_network || fail "$container_why; ufw not run"
inside ufw --force enable >/dev/null
inside ufw status | grep -q '^Status: active' || fail "ufw is not active in the container"
say "booted $(inside systemctl --version | head -n 1) as PID 1 in a private network; ufw active there"

journal() { inside journalctl -u ssh_watch.service --no-pager -q -n 30 || true; }
fail_inside() { journal >&2; fail "$@"; }
show() { inside systemctl show -P "$1" ssh_watch.service; }
# Waits up to 10 s for a command inside to succeed.
await() {
  for _ in $(seq 50); do inside "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}
set_options() {
  inside sh -c "printf 'SSH_WATCH_OPTIONS=\"%s\"\n' '$1' >/etc/default/ssh_watch"
}
# sshd's line for a failed password, stamped now, into the log the unit reads.
failed_login() {
  inside sh -c "echo \"\$(date '+%b %e %H:%M:%S') gate sshd[4242]: Failed password for root from $1 port 40112 ssh2\" >>/var/log/ssh_watch_test.log"
}
# Waits until the running tool holds the log open: it reads from the end,
# so a line written before that would be missed.
await_reading() {
  await systemctl is-active --quiet ssh_watch.service || fail_inside "the unit is not active after its $1"
  await sh -c "ls -l /proc/$(show MainPID)/fd | grep -q ssh_watch_test.log" ||
    fail_inside "the tool does not read its log after its $1"
  sleep 0.5
}
banned() { inside sh -c "ufw status | grep -q -E 'DENY( IN)? +$1( |\$)'"; }
await_banned() {
  for _ in $(seq 50); do banned "$1" && return 0; sleep 0.2; done
  return 1
}

inside systemd-analyze verify --man=no "/$unit" >"$work/verify" 2>&1 ||
  { cat "$work/verify" >&2; fail "systemd-analyze verify found faults in the installed unit"; }
say "systemd-analyze verify /$unit: no complaint"

# The first start as an operator's: the default source, the journal, in
# which the test's stand-in sshd of ssh.service logs three failures, labelled
# by journald itself (_SYSTEMD_UNIT, _COMM). It logs nothing before the tool
# starts: a journal without an entry of sshd's yet must not keep the tool
# from the entries that come later.
set_options "--fail-limit 3"
inside systemctl daemon-reload
inside systemctl enable --now ssh_watch.service >/dev/null 2>&1 || fail_inside "systemctl enable --now failed"
[ "$(inside systemctl is-enabled ssh_watch.service)" = enabled ] || fail "the unit is not enabled"
await systemctl is-active --quiet ssh_watch.service || fail_inside "the unit is not active after its start"
await sh -c "ls -l /proc/$(show MainPID)/fd | grep -q '/log/journal/'" || fail_inside "the tool does not read the journal"
sleep 0.5
inside systemd-analyze security ssh_watch.service >"$work/security" 2>&1 || true
check_exposure "$work/security" "the loaded unit"
failure="Failed password for root from 203.0.113.13 port 22 ssh2"
container_sshd_says "$failure" "$failure" "$failure"
await_banned 203.0.113.13 ||
  fail_inside "three failures in sshd's journal did not ban 203.0.113.13"
say "enabled and started with the journal (the default): three failures of sshd's unit banned 203.0.113.13"

# The log file from here on, which the test writes line by line; three
# failures ban through ufw under the hardened unit.
set_options "--log /var/log/ssh_watch_test.log --fail-limit 3"
inside systemctl restart ssh_watch.service || fail_inside "systemctl restart with the log file failed"
await_reading "restart with the log file"
for _ in 1 2 3; do failed_login 203.0.113.9; done
await_banned 203.0.113.9 || fail_inside "no ban of 203.0.113.9 through the unit"
inside ssh_watch --list | grep -q $'^203.0.113.9\t' || fail_inside "ssh_watch --list does not name 203.0.113.9"
# conntrack ends the address's open connections under the same confinement.
await sh -c "journalctl -u ssh_watch.service -q --no-pager | grep -q 'action=ban address=203.0.113.9 '" ||
  fail_inside "the tool did not say it banned 203.0.113.9"
sleep 0.5
! journal | grep -q 'not ended' || fail_inside "conntrack failed under the unit"
say "--log FILE: three failed logins banned 203.0.113.9 through ufw, conntrack ran"

# The unit's confinement (its [Service] settings but what starts, restarts
# and feeds the tool) given to the firewall tools themselves: nft writes a
# set through netlink as the nftables backend does, and conntrack lists.
confinement=()
while IFS= read -r line; do
  case $line in
    ExecStart=* | ExecReload=* | Restart* | EnvironmentFile=* | StateDirectory* | '[Service]' | '' | '#'*) ;;
    *) confinement+=(-p "$line") ;;
  esac
done < <(sed -n '/^\[Service\]/,/^\[Install\]/p' "$stage/$unit" | grep -v '^\[Install\]')
confined() { inside systemd-run --quiet --wait --pipe --collect "${confinement[@]}" "$@"; }
confined /bin/sh -c 'nft add table inet fendrix_probe &&
  nft add set inet fendrix_probe banned "{ type ipv4_addr; }" &&
  nft add element inet fendrix_probe banned "{ 203.0.113.12 }" &&
  nft list set inet fendrix_probe banned | grep -q -w 203.0.113.12 &&
  nft delete table inet fendrix_probe' >"$work/nft" 2>&1 ||
  { cat "$work/nft" >&2; fail "nft cannot write a set under the unit's confinement"; }
confined /usr/sbin/conntrack -L >"$work/conntrack" 2>&1 ||
  { cat "$work/conntrack" >&2; fail "conntrack cannot list under the unit's confinement"; }
say "under the unit's $((${#confinement[@]} / 2)) confinement settings: nft writes a set, conntrack lists"

if has_option --white-list-file; then
  pid=$(show MainPID)
  set_options "--log /var/log/ssh_watch_test.log --fail-limit 4"
  inside systemctl reload ssh_watch.service || fail_inside "systemctl reload failed"
  sleep 1
  inside systemctl is-active --quiet ssh_watch.service || fail_inside "the service stopped on reload"
  [ "$(show MainPID)" = "$pid" ] || fail_inside "reload replaced the process ($pid, now $(show MainPID))"
  banned 203.0.113.9 || fail_inside "the ban of 203.0.113.9 did not survive the reload"
  journal | grep -q 'reload: --fail-limit 4' ||
    fail_inside "the reload did not read /etc/default/ssh_watch again"
  say "systemctl reload: same process $pid, ban kept, /etc/default/ssh_watch read again"

  # A bad file fails the reload itself, and the tool goes on with limit 4:
  # three failures do not ban, the fourth does.
  set_options "--log /var/log/ssh_watch_test.log --fail-limit 1"
  if inside systemctl reload ssh_watch.service 2>"$work/reload.err"; then
    fail_inside "systemctl reload succeeded on a file with --fail-limit 1"
  fi
  inside systemctl is-active --quiet ssh_watch.service || fail_inside "a failed reload stopped the service"
  [ "$(show MainPID)" = "$pid" ] || fail_inside "a failed reload replaced the process"
  await sh -c "journalctl -u ssh_watch.service -q --no-pager | grep -q -- \"--fail-limit: '1' is not a whole number\"" ||
    fail_inside "the journal does not name the bad option of the failed reload"
  for _ in 1 2 3; do failed_login 203.0.113.14; done
  sleep 1
  ! banned 203.0.113.14 || fail_inside "three failures banned after a failed reload: the bad limit was applied"
  failed_login 203.0.113.14
  await_banned 203.0.113.14 || fail_inside "the fourth failure did not ban: the running limit 4 was lost"
  say "systemctl reload of a bad file: fails ("$(head -n 1 "$work/reload.err")"), process and limit 4 kept"
  # A variable the tool does not read (a misspelt name) is named, by the
  # reload's check and by the tool.
  set_options "--log /var/log/ssh_watch_test.log --fail-limit 3"
  inside sh -c 'echo "SSH_WATCH_OPTION=--fail-limit" >>/etc/default/ssh_watch'
  inside systemctl reload ssh_watch.service || fail_inside "systemctl reload of a good file failed"
  await sh -c "journalctl -u ssh_watch.service -q --no-pager | grep -q 'unknown variable SSH_WATCH_OPTION (line 2)'" ||
    fail_inside "the reload did not name the unknown variable SSH_WATCH_OPTION"
  say "systemctl reload: a variable the tool does not read is named in a warning"
  set_options "--log /var/log/ssh_watch_test.log --fail-limit 3"
  inside systemctl reload ssh_watch.service
else
  say "skipped: systemctl reload keeping the service (needs SIGHUP reload; --help has no --white-list-file)"
fi

pid=$(show MainPID)
if has_option --stats; then
  failed_login 203.0.113.10
  failed_login 203.0.113.10
  sleep 2
fi
inside systemctl restart ssh_watch.service || fail_inside "systemctl restart failed"
await_reading restart
[ "$(show MainPID)" != "$pid" ] || fail "restart kept process $pid"
banned 203.0.113.9 || fail_inside "the ban of 203.0.113.9 did not survive the restart"
if has_option --stats; then
  failed_login 203.0.113.10
  await_banned 203.0.113.10 ||
    fail_inside "two failures, a restart and a third did not ban 203.0.113.10 (limit 3)"
  say "systemctl restart: new process, ban kept, failure records kept"
else
  say "systemctl restart: new process, ban kept"
  say "skipped: failure records across a restart (needs the kept state; --help has no --stats)"
fi

# The nftables backend under the same unit: netlink and CAP_NET_ADMIN
# suffice for it too.
if has_option --firewall; then
  set_options "--log /var/log/ssh_watch_test.log --fail-limit 3 --firewall nftables"
  inside systemctl restart ssh_watch.service || fail_inside "systemctl restart with nftables failed"
  await_reading "restart with nftables"
  for _ in 1 2 3; do failed_login 203.0.113.11; done
  await sh -c "nft list ruleset | grep -q -w 203.0.113.11" ||
    fail_inside "no nftables element for 203.0.113.11 through the unit"
  say "--firewall nftables: three failed logins banned 203.0.113.11 in the kernel set"

  # A host with nftables and no ufw: the unit starts, says so, and bans.
  inside mv /usr/sbin/ufw /usr/sbin/ufw.hidden
  inside systemctl restart ssh_watch.service || fail_inside "systemctl restart without ufw failed"
  await_reading "restart without ufw"
  journal | grep -q 'started: firewall nftables (table inet fendrix), enforcing; log /var/log/ssh_watch_test.log, readable' ||
    fail_inside "the start-up line does not say that nftables enforces and the log is read"
  for _ in 1 2 3; do failed_login 203.0.113.15; done
  await sh -c "nft list ruleset | grep -q -w 203.0.113.15" ||
    fail_inside "no nftables element for 203.0.113.15 on a host without ufw"
  inside mv /usr/sbin/ufw.hidden /usr/sbin/ufw
  say "no ufw on the host: the unit starts with nftables, says it enforces, and bans 203.0.113.15"
  set_options "--log /var/log/ssh_watch_test.log --fail-limit 3"
  inside systemctl restart ssh_watch.service
  await_reading "restart with ufw"
else
  say "skipped: the nftables backend under the unit (--help has no --firewall)"
fi

# The package's postinst: an upgrade restarts the running service; an
# install neither starts nor enables it.
pid=$(show MainPID)
inside sh /root/ssh_watch.postinst configure 0.1.0 || fail "postinst configure (upgrade) failed"
await systemctl is-active --quiet ssh_watch.service || fail_inside "the unit is not active after the upgrade"
[ "$(show MainPID)" != "$pid" ] || fail "the upgrade's postinst did not restart the running service"
inside systemctl disable --now ssh_watch.service >/dev/null 2>&1
inside sh /root/ssh_watch.postinst configure || fail "postinst configure (install) failed"
inside systemctl is-active --quiet ssh_watch.service && fail "the install's postinst started the service"
[ "$(inside systemctl is-enabled ssh_watch.service || true)" = disabled ] ||
  fail "the install's postinst enabled the service"
say "postinst: an upgrade restarts the running service; an install neither starts nor enables it"

# A log file that does not exist yet (a stock Debian 12 has no
# /var/log/auth.log): waited for, no restart, and read from its start once
# it appears.
late=/var/log/ssh_watch_late.log
set_options "--log $late --fail-limit 3"
inside systemctl reset-failed ssh_watch.service 2>/dev/null || true
inside systemctl start ssh_watch.service || fail_inside "systemctl start with a missing log failed"
await sh -c "journalctl -u ssh_watch.service -q --no-pager | grep -q '$late does not exist yet; waiting for it'" ||
  fail_inside "the tool did not say it waits for $late"
pid=$(show MainPID)
sleep 6
inside systemctl is-active --quiet ssh_watch.service || fail_inside "the unit is not active while it waits for $late"
[ "$(show MainPID)" = "$pid" ] && [ "$(show NRestarts)" = 0 ] ||
  fail_inside "the unit restarted while it waits for $late (NRestarts=$(show NRestarts))"
inside sh -c "for i in 1 2 3; do echo \"\$(date '+%b %e %H:%M:%S') gate sshd[4243]: Failed password for root from 203.0.113.16 port 40113 ssh2\"; done >$late"
await_banned 203.0.113.16 || fail_inside "the lines of $late, once it appeared, did not ban 203.0.113.16"
say "a log that does not exist yet: waited for 6 s with NRestarts=0, then read from its start (banned 203.0.113.16)"
inside systemctl stop ssh_watch.service

# ufw inactive, as Debian installs it: a warning at start, and a ban listed
# as recorded, not enforced.
inside ufw --force disable >/dev/null
set_options "--log /var/log/ssh_watch_test.log --fail-limit 3"
inside systemctl start ssh_watch.service || fail_inside "systemctl start with ufw inactive failed"
await_reading "start with ufw inactive"
journal | grep -q 'warning: ufw is inactive: bans are recorded, not enforced' ||
  fail_inside "no warning of the inactive ufw at start"
journal | grep -q 'started: firewall ufw, not enforcing: ufw is inactive' ||
  fail_inside "the start-up line does not say that ufw does not enforce"
inside ssh_watch --ban 203.0.113.17 >"$work/inactive-ban" 2>&1 || true
grep -q 'recorded 203.0.113.17 but not enforced yet' "$work/inactive-ban" ||
  fail_inside "--ban with ufw inactive said: $(cat "$work/inactive-ban")"
inside ssh_watch --list | grep -q $'^203.0.113.17\t.*\trecorded, not enforced$' ||
  fail_inside "--list does not say the ban of 203.0.113.17 is not enforced: $(inside ssh_watch --list)"
inside ssh_watch --list --json | grep -q '"address":"203.0.113.17".*"enforced":false' ||
  fail_inside "--list --json does not say the ban of 203.0.113.17 is not enforced"
inside ssh_watch --stats | grep -q -x 'unenforced_bans [1-9][0-9]*' ||
  fail_inside "--stats counts no ban as not enforced: $(inside ssh_watch --stats)"
inside ufw --force enable >/dev/null
inside systemctl stop ssh_watch.service
say "ufw inactive: warned at start; the ban of 203.0.113.17 listed as recorded, not enforced, in --list, --json and --stats"

# Configuration errors: exit status 2, and no restart after RestartSec.
for bad in "--no-such-option" "--white-list-file /etc/ssh_watch/no-such-white-list"; do
  set_options "$bad"
  inside systemctl reset-failed ssh_watch.service 2>/dev/null || true
  inside systemctl start ssh_watch.service 2>/dev/null || true
  sleep 7
  [ "$(show ExecMainStatus)" = 2 ] || fail_inside "'$bad' ended with status $(show ExecMainStatus), not 2"
  [ "$(show NRestarts)" = 0 ] || fail_inside "the unit restarted $(show NRestarts) times after '$bad'"
  [ "$(show ActiveState)" = failed ] || fail_inside "the unit is $(show ActiveState) after '$bad', not failed"
  say "'$bad': exit status 2, unit failed, no restart"
done
say "ran: systemd as PID 1 in a systemd-nspawn container over an overlay of /"
