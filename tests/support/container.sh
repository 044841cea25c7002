# shellcheck shell=bash disable=SC2034 # the container_ variables are read by the scripts that source this file
# A systemd as PID 1 in a container booted with systemd-nspawn over a
# copy-on-write overlay of this machine's root, in a network namespace of its
# own, for the tests that need a booted system (tests/systemd_test.sh,
# tests/docs_commands_test.sh). Sourced, never run.
#
# The caller runs in private mount and PID namespaces (container_isolate), so
# that the overlay, the container and its /run end with the test, whatever
# ends it. Then:
#
#   container_overlay WORK   mounts the overlay at $container_root (WORK/root);
#                            the caller puts its files there
#   container_boot NAME      boots it; false with $container_why when no
#                            systemd can boot here
#   container_private_network  false with $container_why unless the container's
#                            network is its own, with loopback alone: call it
#                            before any firewall command runs inside
#   inside CMD...            runs CMD in the container's namespaces
#   container_sshd_standin   (before the boot) makes ssh.service the test's
#                            own: /root/sshd, a copy of sh, which
#   container_sshd_says LINE...  runs as ssh.service to log LINEs to the
#                            journal as journald labels sshd's (_COMM sshd)
#   container_cleanup        stops the container and unmounts WORK

# Re-runs the script ($0 and its arguments) in private mount and PID
# namespaces, once; FLAG names the variable that marks the second run.
container_isolate() {
  local flag=$1
  shift
  [ -z "${!flag:-}" ] || return 0
  export "$flag=1"
  exec unshare --mount --propagation private --pid --fork --kill-child --mount-proc -- "$@"
}

container_work=
container_root=
container_nspawn_pid=
container_leader=
container_why=

container_overlay() {
  container_work=$1
  container_root=$container_work/root
  mkdir "$container_work/upper" "$container_work/overlay-work" "$container_root"
  mount -t overlay fendrix-container -o "lowerdir=/,upperdir=$container_work/upper,workdir=$container_work/overlay-work" \
    "$container_root" || { container_why="cannot mount an overlay of /"; return 1; }
  # The container's own: no policy that forbids starting services, no
  # sysctl settings for ufw to write into the read-only /proc/sys.
  rm -f "$container_root/usr/sbin/policy-rc.d"
  [ ! -d "$container_root/etc/ufw" ] || : >"$container_root/etc/ufw/sysctl.conf"
}

container_boot() {
  command -v systemd-nspawn >/dev/null ||
    { container_why="systemd-nspawn is missing (Debian package systemd-container)"; return 1; }
  # systemd-nspawn keeps its locks and mount propagation in /run: here in
  # memory, not in the machine's /run. --keep-unit and --register=no: this
  # machine's PID 1 may be no systemd to ask for a scope or a registration.
  mount -t tmpfs -o mode=0755 fendrix-container /run
  systemd-nspawn --quiet --directory="$container_root" --private-network --register=no --keep-unit \
    --console=passive --machine="$1-$$" --boot systemd.unit=basic.target </dev/null \
    >"$container_work/console" 2>&1 &
  container_nspawn_pid=$!
  # The container's init is the child of systemd-nspawn named systemd.
  local state _
  for _ in $(seq 150); do
    container_leader=$(pgrep -P "$container_nspawn_pid" -x systemd || true)
    if [ -n "$container_leader" ]; then
      state=$(nsenter --target "$container_leader" --all -- systemctl is-system-running 2>/dev/null || true)
      case $state in running | degraded) return 0 ;; esac
    fi
    kill -0 "$container_nspawn_pid" 2>/dev/null || break
    sleep 0.2
  done
  container_why="systemd did not come up in the container: $(tail -n 5 "$container_work/console" | tr '\n' ' ')"
  return 1
}

# Refuses, rather than run CMD in this machine's network, a container that
# is not up or shares it.
inside() {
  [ -n "$container_leader" ] &&
    [ "$(readlink "/proc/$container_leader/ns/net")" != "$(readlink /proc/self/ns/net)" ] ||
    { echo "inside: no container with a network of its own; not run: $*" >&2; return 1; }
  nsenter --target "$container_leader" --all -- "$@"
}

container_private_network() {
  local links
  [ -n "$container_leader" ] && [ "$(readlink "/proc/$container_leader/ns/net")" != "$(readlink /proc/self/ns/net)" ] ||
    { container_why="the container shares this machine's network namespace"; return 1; }
  links=$(inside ip -o link show | awk -F': ' '{ print $2 }' | tr '\n' ' ')
  [ "$links" = "lo " ] || { container_why="the container has links '$links', not loopback alone"; return 1; }
}

container_sshd_standin() {
  rm -f "$container_root"/{usr/,}lib/systemd/system/ssh.{service,socket} "$container_root/etc/init.d/ssh" \
    "$container_root/etc/systemd/system/sshd.service" \
    "$container_root/etc/systemd/system/multi-user.target.wants/ssh.service"
  cp /bin/sh "$container_root/root/sshd"
}
container_sshd_says() {
  inside systemd-run --quiet --collect --unit=ssh.service --wait /root/sshd \
    -c 'for line in "$@"; do echo "$line"; done; sleep 1' sshd "$@"
}

container_cleanup() {
  local _
  if [ -n "$container_nspawn_pid" ] && kill -0 "$container_nspawn_pid" 2>/dev/null; then
    kill -TERM "$container_nspawn_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$container_nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$container_nspawn_pid" 2>/dev/null || true
    wait "$container_nspawn_pid" 2>/dev/null || true
  fi
  [ -n "$container_work" ] || return 0
  umount -R "$container_work" 2>/dev/null || umount -l "$container_work" 2>/dev/null || true
  rmdir "$container_work" 2>/dev/null || true
}
