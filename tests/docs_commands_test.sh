#!/usr/bin/env bash
# Runs every shell command README.md shows, where it would run for its
# reader, and checks what each should show; prints for each block what it ran
# or checked and why.
#
# Each shell block of README.md (```sh, ```bash, ```shell, ```console or a
# bare ```) has a mark on the line before it, which a reader does not see:
#
#   <!-- docs: WHERE NAME -->
#
# WHERE is where its commands run: "container" (the operator's: a booted
# systemd-nspawn container over an overlay of this machine's root, with the
# packages this build makes, in a network namespace of its own: ufw and nft
# run only there), "host" (a contributor's: this machine, in a scratch copy
# of the source), or "check" (not run: it recurses into the whole test suite,
# takes minutes, or needs what a test cannot have, as a mail server or a
# fleet of real hosts; it is parsed and each program and long option it
# names must exist). NAME is its step below, docs_WHERE_NAME, which runs or
# checks each command of the block by its pattern and looks at what it
# shows. A command of a block that its step neither runs nor checks fails the
# test, as does a block without a mark or a mark without a step; so does a
# command that fails or shows the wrong thing. The container's blocks run in
# README's order, as a reader would follow it.
#
# Needs root to boot the container; the marks and the "check" and "host"
# blocks are checked first, also without. Nothing stays on this machine: the
# container lives in an overlay in memory, and ends with the test.
#
# With --no-container, only the marks and the "check" and "host" blocks
# (tests/docs_marks_test.sh tells with it that each fault of README is
# found).
#
#   tests/docs_commands_test.sh SOURCE_DIR BUILD_DIR [--no-container]
set -euo pipefail
[ $# -eq 2 ] || { [ $# -eq 3 ] && [ "$3" = --no-container ]; } ||
  { echo "usage: tests/docs_commands_test.sh SOURCE_DIR BUILD_DIR [--no-container]" >&2; exit 2; }
source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
container=true
[ "${3:-}" != --no-container ] || container=false
readme=$source/README.md
here=$(cd "$(dirname "$0")" && pwd)
fendrix=$build/tools/fendrix/fendrix
ssh_watch=$build/tools/ssh_watch/ssh_watch

say() { echo "docs: $*"; }
fail() { echo "docs: $*" >&2; exit 1; }
skip() {
  echo "docs: $*" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
}

# shellcheck source=tests/support/container.sh
. "$here/support/container.sh"
if $container && [ "$(id -u)" -eq 0 ]; then
  for tool in systemd-nspawn unshare nsenter cpack dpkg-deb python3; do
    command -v "$tool" >/dev/null || fail "needs $tool (scripts/setup installs it)"
  done
  container_isolate FENDRIX_DOCS_TEST "$0" "$@"
fi

work=$(mktemp -d)
! $container || [ "$(id -u)" -ne 0 ] || mount -t tmpfs -o mode=0700 fendrix-docs-test "$work"
container_work=$work
if $container && [ "$(id -u)" -eq 0 ]; then
  trap container_cleanup EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
mkdir "$work/blocks"

# Every fenced block of README.md, as $work/blocks/N (its text, the list
# item's indentation taken off), and one index line per block:
# N LINE LANGUAGE MARK, MARK "-" when the line before it (blank lines
# skipped) is no mark.
awk -v out="$work/blocks" '
  !inside && /^ *```[a-z]*[ \t]*$/ {
    n++; inside = 1; match($0, /^ */); indent = RLENGTH
    lang = $0; sub(/^ *```/, "", lang); sub(/[ \t]*$/, "", lang); if (lang == "") lang = "bare"
    mark = "-"
    if (last ~ /^ *<!-- docs: [a-z]+ [a-z0-9_]+ -->$/) { mark = last; sub(/^ *<!-- docs: /, "", mark); sub(/ -->$/, "", mark); sub(/ /, ":", mark) }
    file = out "/" n; printf "" > file
    print n, NR, lang, mark
    next
  }
  inside && /^ *```[ \t]*$/ { inside = 0; close(file); next }
  inside { line = $0; if (substr(line, 1, indent) ~ /^ *$/) line = substr(line, indent + 1); print line > file; next }
  /[^ \t]/ { last = $0 }
' "$readme" >"$work/index"

shell_language() { case $1 in sh | bash | shell | console | bare) return 0 ;; esac; return 1; }

# The block's commands: its lines, a line ending in a backslash joined to
# the next, a for/while loop up to its "done" as one, blanks and comments
# left out. Sets commands (text) and command_lines (README's line numbers).
read_commands() {
  local file=$1 first=$2 line number=0 current="" start=0 depth=0
  commands=() command_lines=() taken=()
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    if [ -z "$current" ]; then
      [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
      start=$((first + number))
    fi
    current+="$line"$'\n'
    [[ $line =~ ^[[:space:]]*(for|while)[[:space:]] ]] && depth=$((depth + 1))
    [[ $line =~ ^[[:space:]]*done([[:space:]]|$) ]] && depth=$((depth - 1))
    [[ $line == *\\ ]] && continue
    ((depth > 0)) && continue
    commands+=("${current%$'\n'}") command_lines+=("$start") taken+=("")
    current=""
  done <"$file"
}

# The first command not yet taken that matches the ERE $1, in $command and
# $command_line; fails when the block has none (README changed under a step).
take() {
  local i
  for i in "${!commands[@]}"; do
    if [ -z "${taken[$i]}" ] && grep -q -E -- "$1" <<<"${commands[$i]}"; then
      taken[i]=1 command=${commands[$i]} command_line=${command_lines[$i]}
      return 0
    fi
  done
  fail "README.md:$block_line ($block_mark): no command like '$1' any more; change step docs_${block_mark/:/_} of tests/docs_commands_test.sh with README"
}
shown() { tr '\n' ' ' <<<"$1" | sed -E 's/ +/ /g; s/ $//'; }

# The --help text that names the options of program $1 (subcommand $2); a
# script of the source, never run for it, its own text.
help_of() {
  case $1 in
    scripts/*) cat "$source/$1" ;;
    fendrix) "$fendrix" --help 2>&1 | grep -E -- "^(The|  $2[: ])" ;;
    ssh_watch) "$ssh_watch" --help 2>&1 ;;
    curl | */curl) "$1" --help all 2>&1 ;;
    cmake) cmake --help; cmake --build 2>&1; cmake --install 2>&1 ;;
    *) "$1" --help 2>&1 ;;
  esac || true
}
# Programs a check may name that this machine cannot have.
unavailable() {
  case $1 in
    nats) echo "the NATS command-line client is no Debian 12 package" ;;
    node_exporter) echo "Prometheus' node_exporter is not installed for the tests" ;;
    *) return 1 ;;
  esac
}
# Checks, without running it, that command $1 parses (bash -n, or sh -n for
# a /bin/sh script) and that each program and long option it names exists.
check_command() {
  local text=$1 why=$2 program options option found=() resolved subcommand
  bash -n <<<"$text" 2>"$work/parse" || fail "README.md:$command_line: does not parse: $(cat "$work/parse"): $(shown "$text")"
  while IFS=$'\t' read -r program options; do
    subcommand=$(awk -v p="$program" '{ for (i = 1; i < NF; i++) if ($i == p) { print $(i + 1); exit } }' <<<"$text")
    case $program in
      fendrix) resolved=$fendrix ;;
      ssh_watch) resolved=$ssh_watch ;;
      scripts/*) resolved=$source/$program ;;
      *) resolved=$(command -v "$program" || true) ;;
    esac
    if [ -z "$resolved" ] || [ ! -x "$resolved" ] && ! type -t "$program" >/dev/null; then
      unavailable "$program" >/dev/null ||
        fail "README.md:$command_line: $program is no program here: $(shown "$text")"
      found+=("$program (not here: $(unavailable "$program"); parsed only)")
      continue
    fi
    [[ $program == scripts/* ]] && { bash -n "$resolved" || fail "README.md:$command_line: $program does not parse"; }
    for option in $options; do
      help_of "$program" "$subcommand" | grep -q -E -- "(^|[^a-z-])$option([^a-z-]|\$)" ||
        fail "README.md:$command_line: $program's --help does not name $option: $(shown "$text")"
    done
    found+=("$program${options:+ $options}")
  done < <(python3 "$here/support/shell_words.py" "$text")
  say "README.md:$command_line: checked, not run ($why): it parses, and these exist: $(IFS=,; echo "${found[*]}" | sed 's/,/, /g')"
}

# The text of the block of language $1 that comes last before README's line $2.
block_before() {
  local n line lang mark last=
  while read -r n line lang mark; do
    ((line < $2)) || break
    [ "$lang" = "$1" ] && last=$n
  done <"$work/index"
  [ -n "$last" ] || fail "README.md:$2: no $1 block before it"
  cat "$work/blocks/$last"
}

# ---- The steps that are not run, and those of this machine ----

docs_check_quick_start() {
  take '^scripts/demo( |$)'
  check_command "$command" "the demonstration waits 3:22 of real time for its worker; tests/demo_test.cpp runs the driver"
  take '^scripts/test( |$)'
  check_command "$command" "it would run the whole test suite, this test among it"
}
# The package's build: cpack runs (on this build tree), the release build is
# only checked, as the package test builds it.
cmake_release() {
  take '^cmake --preset release'
  check_command "$command" "a release build takes minutes; tests/package_test.sh builds it"
  (cd "$source" && cmake --list-presets) | grep -q '"release"' || fail "README.md:$command_line: no configure preset release"
  (cd "$source" && cmake --build --list-presets) | grep -q '"release"' || fail "README.md:$command_line: no build preset release"
}
cpack_release() {
  take '^\(cd build/release && cpack -G DEB\)'
  if [ ! -d "$work/debs" ]; then
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs" >"$work/cpack.log" 2>&1 ||
      { cat "$work/cpack.log" >&2; fail "README.md:$command_line: cpack -G DEB failed"; }
  fi
  say "README.md:$command_line: ran on this build tree, for build/release: cpack -G DEB made $(cd "$work/debs" && echo *.deb)"
}
docs_check_nats_ops() {
  take '^nats '
  check_command "$command" "it needs a fleet's NATS servers and the operator's certificate"
}
docs_host_sudoers() {
  take 'NOPASSWD'
  printf '%s\n' "$command" >"$work/sudoers"
  visudo -c -q -f "$work/sudoers" >"$work/visudo" 2>&1 ||
    { cat "$work/visudo" >&2; fail "README.md:$command_line: visudo -c refuses the sudoers entry"; }
  say "README.md:$command_line: visudo -c -f accepts the sudoers entry"
}

# ---- The operator's: in the container ----

# Runs $1 as written in the container, from /root, standard input $2 (or
# nothing); its output in $work/out.
# The services' last lines, to say why a step failed.
journals() {
  inside journalctl -u fendrix -u ssh_watch -q --no-pager -n 15 -o short-iso 2>/dev/null | sed 's/^/    /' >&2 || true
}
run_inside() {
  inside bash -c "cd /root && set -o pipefail && $1" <"${2:-/dev/null}" >"$work/out" 2>&1 ||
    { cat "$work/out" >&2; journals; fail "README.md:$command_line: failed in the container: $(shown "$1")"; }
  say "README.md:$command_line: ran in the container: $(shown "$1")"
}
shows() {
  grep -q -E -- "$1" "$work/out" ||
    { cat "$work/out" >&2; journals; fail "README.md:$command_line: its output does not show $2 (/$1/)"; }
}
await_inside() {
  local _
  for _ in $(seq 50); do inside bash -c "$1" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}
failures_of() {
  local line="Failed password for root from $1 port 40522 ssh2"
  container_sshd_says "$line" "$line" "$line" "$line" "$line"
}
# A TOML block whose first line names its file (# /etc/...): written there.
write_toml() {
  local text=$1 path
  path=$(sed -n '1s/^# \(\/.*\.toml\)$/\1/p' <<<"$text")
  [ -n "$path" ] || fail "a TOML block that names no file in its first line: $(shown "$text")"
  inside mkdir -p "$(dirname "$path")"
  inside sh -c "cat >$path" <<<"$text"
}

# A command README's text names inline (`...`), found by its exact text and
# run in the container, standard input $2 (or nothing).
text_command() {
  command=$1
  command_line=$(grep -n -F -- "\`$command\`" "$readme" | head -n 1 | cut -d: -f1)
  [ -n "$command_line" ] || fail "README.md no longer says \`$command\`; change the text commands of tests/docs_commands_test.sh"
  run_inside "$command" "${2:-}"
}
docs_container_install() {
  cmake_release
  cpack_release
  take '^apt-get install \./build/release/'
  local deb
  deb=$(sed -n 's|^apt-get install \./\(build/release/[^ ]*\.deb\).*|\1|p' <<<"$command")
  [ -f "$work/debs/${deb#build/release/}" ] ||
    fail "README.md:$command_line: cpack makes no ${deb#build/release/}, only $(cd "$work/debs" && echo *.deb)"
  inside mkdir -p /root/build/release
  cp "$work/debs/"*.deb "$container_root/root/build/release/"
  run_inside "$command"
  inside dpkg-query -W -f='${Status}' fendrix | grep -q ' installed$' || fail "README.md:$command_line: fendrix is not installed"
  [ "$(inside systemctl is-enabled fendrix.service || true)" = disabled ] ||
    fail "README.md:$command_line: the package enabled fendrix.service"
  inside test -f /etc/fendrix/fendrix.toml || fail "README.md:$command_line: no /etc/fendrix/fendrix.toml"
  say "  fendrix installed, fendrix.service disabled, /etc/fendrix/fendrix.toml there"
  # Step 2, in the text: ufw, which only the container's own network sees.
  container_private_network || fail "$container_why; no firewall command run"
  printf 'y\n' >"$work/yes"
  text_command "ufw allow OpenSSH && ufw enable" "$work/yes"
  inside ufw status | grep -q '^Status: active' || fail "README.md:$command_line: ufw is not active"
  inside ufw status | grep -q 'OpenSSH' || fail "README.md:$command_line: ufw does not allow OpenSSH"
  say "  ufw active in the container's own network, OpenSSH allowed"
}
docs_container_check() {
  # Step 3: the white list and services into the shipped file, whose
  # services line they replace.
  local toml
  toml=$(block_before toml "$block_line")
  inside sed -i '/^services *=/d' /etc/fendrix/fendrix.toml
  inside sh -c 'cat >>/etc/fendrix/fendrix.toml' <<<"$toml"
  take '^fendrix check$'
  run_inside "$command"
  say "  the white list and services of README.md:$((block_line - 4)) check"
}
docs_container_dry_run() {
  take 'fendrix dry-run --service sshd'
  failures_of 203.0.113.4
  run_inside "$command"
  shows '203\.0\.113\.4' "203.0.113.4, whose five failures sshd logged"
  shows '[Bb]an' "who would be banned"
}
docs_container_status() {
  # Step 5, in the text.
  text_command "systemctl enable --now fendrix"
  await_inside 'systemctl is-active --quiet fendrix' || fail "README.md:$command_line: fendrix.service is not active"
  await_inside 'journalctl _SYSTEMD_UNIT=fendrix.service -q --no-pager -o cat | grep -q "^fendrix [0-9]"' ||
    fail "README.md:$command_line: the journal of fendrix does not start with the banner"
  await_inside 'fendrix status | grep -q "^service sshd: journal readable, "' ||
    fail "README.md:$command_line: fendrix does not answer on its socket, reading the journal"
  failures_of 203.0.113.5
  await_inside 'ufw status | grep -q -E "DENY( IN)? +203\.0\.113\.5( |\$)"' ||
    fail "README.md:$command_line: five failures in sshd's journal did not ban 203.0.113.5"
  inside journalctl _SYSTEMD_UNIT=fendrix.service -q --no-pager -o cat >"$work/journal"
  head -n 1 "$work/journal" >"$work/out"
  shows '^fendrix [0-9]+\.[0-9]+\.[0-9]+$' "the version, first of what status prints, first"
  sed -n '2,/^white list: /p' "$work/journal" >"$work/out"
  shows '^firewall: ufw, enforcing' "the backend and that it enforces"
  shows '^service sshd: journal readable' "each service's log"
  sed -n '/^white list: /,$p' "$work/journal" | sed -n 2,3p >"$work/out"
  shows '^restored [0-9]+ bans$' "then the bans it put back"
  shows '^watching sshd in journal' "and the log it watches"
  say "  fendrix.service active, its journal starts: $(head -n 4 "$work/journal" | paste -s -d '|' | sed 's/|/ | /g'); five failures banned 203.0.113.5 through ufw"
  take '^fendrix status$'
  run_inside "$command"
  shows '^fendrix [0-9]' "the version"
  shows '^firewall: ufw, enforcing' "that ufw enforces"
  shows '^service sshd: journal readable' "sshd's journal, readable"
  shows '^white list: 2 entries' "the two entries of the white list"
  shows '^bans: 1 enforced' "the one ban"
  shows '203\.0\.113\.5' "the top offender"
}
docs_container_explain() {
  take '^fendrix explain 203\.0\.113\.5$'
  # The daemon writes a ban's lines for explain within a second of the ban.
  await_inside "$command | grep -q 'Failed password'" || true
  run_inside "$command"
  shows '^203\.0\.113\.5: banned since [0-9T:-]+Z, due ' "the ban, in ISO 8601"
  shows 'Failed password for root from 203\.0\.113\.5 port 40522 ssh2' "the lines that counted, verbatim"
  take '^fendrix history --since 7d$'
  run_inside "$command"
  shows '203\.0\.113\.5' "the ban of 203.0.113.5"
}
docs_container_report() {
  take '^fendrix report --html '
  run_inside "$command"
  local file=${command#fendrix report --html }
  inside test -s "$file" || fail "README.md:$command_line: no $file"
  inside cat "$file" >"$work/out"
  shows '<svg' "a chart"
  shows '203\.0\.113\.5' "the ban of 203.0.113.5"
  ! grep -q -E '<script|src="https?:' "$work/out" || fail "README.md:$command_line: $file has a script or fetches"
  say "  $file: $(wc -c <"$work/out") bytes, a chart, no script, nothing fetched"
}
# The hooks: each hook's on_ban, as a drop-in, through fendrix check; the
# mail script where README puts it, run by the daemon at a ban, handing its
# mail to a postfix of the container's own that delivers it to root's
# mailbox, at a ban for sshd's failures. The webhook is not run: it needs
# its URL.
docs_container_hooks() {
  local i n line lang mark count=0 mail=
  for i in "${!commands[@]}"; do taken[i]=1; done
  command_line=$block_line
  sh -n "$block_file" || fail "README.md:$block_line: the mail hook does not parse as sh"
  check_command "$(cat "$block_file")" "here; the daemon runs it below"
  inside sh -c 'cat >/usr/local/bin/fendrix-mail && chmod 0755 /usr/local/bin/fendrix-mail' <"$block_file"
  inside mkdir -p /etc/fendrix/fendrix.d
  while read -r n line lang mark; do
    ((line < block_line)) || break
    ((line > block_line - 25)) && [ "$lang" = toml ] && grep -q '^on_ban' "$work/blocks/$n" || continue
    inside sh -c 'cat >/etc/fendrix/fendrix.d/hook.toml' <"$work/blocks/$n"
    inside fendrix check >"$work/out" 2>&1 ||
      { cat "$work/out" >&2; fail "README.md:$line: fendrix check refuses the hook"; }
    count=$((count + 1))
    say "README.md:$line: fendrix check accepts the on_ban hook as a drop-in"
    grep -q fendrix-mail "$work/blocks/$n" && mail=$n
  done <"$work/index"
  ((count == 2)) && [ -n "$mail" ] ||
    fail "README.md:$block_line: $count hook(s) before the mail script, not the webhook's and the mail's"
  # A mail server of the container's own, on its loopback, for root only.
  inside sh -c 'cat >/etc/postfix/main.cf' <<'CF'
compatibility_level = 3.6
myhostname = docs.invalid
mydestination = localhost, $myhostname
inet_interfaces = loopback-only
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
alias_maps =
alias_database =
relayhost =
CF
  inside sh -c ': >/var/mail/root'
  inside systemctl start postfix@-.service || { journals; fail "postfix does not start in the container"; }
  await_inside 'echo QUIT | timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/25 && head -n 1 <&3"' ||
    fail "postfix does not answer on the container's loopback"
  inside sh -c 'cat >/etc/fendrix/fendrix.d/hook.toml' <"$work/blocks/$mail"
  inside systemctl restart fendrix
  await_inside 'fendrix status | grep -q "^started: "' || { journals; fail "fendrix does not start with the mail hook"; }
  failures_of 203.0.113.30
  for _ in $(seq 75); do
    inside grep -q 'Subject: fendrix banned 203.0.113.30' /var/mail/root 2>/dev/null && break
    sleep 0.2
  done
  inside grep -q 'Subject: fendrix banned 203.0.113.30' /var/mail/root 2>/dev/null ||
    { journals; inside journalctl -u postfix@-.service -q --no-pager -n 10 >&2 || true
      fail "README.md:$block_line: the mail hook's mail of the ban of 203.0.113.30 did not reach root's mailbox"; }
  inside grep -E '^203\.0\.113\.30 was banned for [0-9]+ seconds \(sshd, failed-password\)' /var/mail/root >"$work/out" ||
    fail "README.md:$block_line: the mail does not say how long 203.0.113.30 was banned, by which service and why"
  say "  a ban by the daemon ran the mail hook; postfix delivered its mail to root: $(cat "$work/out")"
  # A ban by hand is of no service: the mail says so without an empty field.
  inside fendrix ban 203.0.113.31 >/dev/null
  for _ in $(seq 75); do
    inside grep -q 'Subject: fendrix banned 203.0.113.31' /var/mail/root 2>/dev/null && break
    sleep 0.2
  done
  inside grep -E '^203\.0\.113\.31 was banned for [0-9]+ seconds \(manual\)\.$' /var/mail/root >"$work/out" ||
    { inside grep -A 2 'Subject: fendrix banned 203.0.113.31' /var/mail/root >&2 || true
      fail "README.md:$block_line: the mail of a ban by hand does not read \"(manual)\""; }
  say "  a ban by hand: $(cat "$work/out")"
  inside rm -f /etc/fendrix/fendrix.d/hook.toml
  inside systemctl stop postfix@-.service
  inside systemctl restart fendrix
  inside fendrix unban 203.0.113.30 >/dev/null
  inside fendrix unban 203.0.113.31 >/dev/null
}
# The fleet on one machine, as README's try: its server from the
# configuration README shows, each "shell" a process of its own in the
# container, whose output is checked for what README says each prints.
docs_container_fleet_try() {
  local config
  config=$(awk '$0 == "<!-- fleet: fendrix-try.conf -->" { getline; found = 1; next }
    found && /^```/ { exit } found' "$readme")
  [ -n "$config" ] || fail "README.md:$block_line: no fendrix-try.conf before it"
  inside sh -c 'cat >/root/fendrix-try.conf' <<<"$config"
  take '^nats-server -c fendrix-try.conf &$'
  run_inside "${command%&} >/root/nats.out 2>&1 & echo \$! >/root/nats.pid"
  await_inside 'timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/14222 && head -c 4 <&3" | grep -q INFO' ||
    { inside cat /root/nats.out >&2; fail "README.md:$command_line: nats-server does not answer on 127.0.0.1:14222"; }
  local shell
  for shell in one two; do
    take "^ssh_watch --db /tmp/$shell/bans.db .*--fleet-id $shell"
    # Job control, as in a shell of its own: a job started in the
    # background without it ignores SIGINT, the reader's Ctrl-C.
    run_inside "set -m; ${command%%#*} >/root/$shell.out 2>&1 & echo \$! >/root/$shell.pid"
    await_inside "grep -q 'fleet: connected' /root/$shell.out" ||
      { inside cat "/root/$shell.out" >&2; fail "README.md:$command_line: ssh_watch $shell did not reach the fleet"; }
  done
  say "  (each shell a process of its own; both said 'fleet: connected')"
  take '^for i in 1 2 3 4 5; do'
  run_inside "$command"
  await_inside "grep -q 'action=ban address=192.0.2.7 ' /root/one.out" ||
    { inside cat /root/one.out >&2; fail "README.md:$command_line: the first ssh_watch did not print its ban of 192.0.2.7"; }
  # The second takes the ban and finds the first one's rule: it records
  # nothing, says so, and counts it under its reason.
  await_inside "grep -q 'action=already-blocked address=192.0.2.7 reason=operator-rule origin=one' /root/two.out" ||
    { inside sh -c 'cat /root/two.out; ssh_watch --db /tmp/two/bans.db --stats' >&2
      fail "README.md:$command_line: the second ssh_watch did not say it found 192.0.2.7 blocked already"; }
  inside sh -c 'ssh_watch --db /tmp/two/bans.db --stats | grep -q "^refused_operator_rule 1$"' ||
    fail "README.md:$command_line: the second ssh_watch did not count the ban under refused_operator_rule"
  [ -z "$(inside ssh_watch --db /tmp/two/bans.db --list)" ] ||
    fail "README.md:$command_line: the second ssh_watch recorded a ban of 192.0.2.7 from one on the shared firewall"
  say "  one printed its ban of 192.0.2.7; two took it from the fleet and, the address blocked already, recorded nothing and said so, as README says"
}
docs_container_fleet_cleanup() {
  # Ctrl-C in shells 1 and 2.
  inside sh -c 'kill -INT $(cat /root/one.pid) $(cat /root/two.pid)'
  await_inside '! kill -0 $(cat /root/one.pid) && ! kill -0 $(cat /root/two.pid)' ||
    fail "the try's ssh_watch did not stop on SIGINT"
  take '^ssh_watch --db /tmp/one/bans.db --unban-all$'
  run_inside "$command"
  ! inside sh -c 'ufw status | grep -q -w 192.0.2.7' || fail "README.md:$command_line: 192.0.2.7 is still banned"
  take '^kill %1'
  check_command "$command" "%1 is the server's job in the reader's shell; the test ends the server by its pid"
  inside sh -c 'kill $(cat /root/nats.pid)'
  await_inside '! kill -0 $(cat /root/nats.pid)' || fail "README.md:$command_line: nats-server still runs"
  take '^rm -rf /tmp/fendrix-try '
  run_inside "$command"
  inside sh -c '! ls -d /tmp/fendrix-try /tmp/one /tmp/two /root/fendrix-try.conf 2>/dev/null' ||
    fail "README.md:$command_line: the try left files"
}
docs_container_packages() {
  cmake_release
  cpack_release
  take '^apt-get install \./build/release/'
  run_inside "$command"
  shows 'already the newest|is already|0 newly installed' "that fendrix is installed already"
}
docs_container_every_service() {
  # The two TOML blocks before it: fendrix.toml and myapp's definition.
  local n line lang mark
  while read -r n line lang mark; do
    ((line < block_line)) || break
    ((line > block_line - 30)) && [ "$lang" = toml ] && write_toml "$(cat "$work/blocks/$n")"
  done <"$work/index"
  inside sh -c 'for i in 1 2 3 4 5; do echo "login failed for bob from 203.0.113.21"; done >/root/app.log'
  take '^fendrix check( |$)'
  run_inside "$command"
  take '^fendrix dry-run --service myapp --log app.log'
  run_inside "$command"
  shows '203\.0\.113\.21' "203.0.113.21, whose five failures app.log holds"
  # The configuration moved to nftables: the running daemon is stopped so
  # that the start takes it, as on a host that starts here.
  inside systemctl stop fendrix
  take '^systemctl enable --now fendrix'
  run_inside "$command"
  await_inside 'fendrix status | grep -q "^firewall: nftables, enforcing ("' ||
    fail "README.md:$command_line: fendrix does not enforce with nftables"
  say "  (fendrix.service stopped first, so that its start takes the nftables configuration)"
  take '^fendrix list'
  run_inside "$command"
  shows '^203\.0\.113\.5[[:space:]]+sshd[[:space:]]' "the ban of 203.0.113.5, of sshd"
  take '^fendrix ban 203\.0\.113\.9 --minutes 30; fendrix unban 203\.0\.113\.9; fendrix stats'
  run_inside "${command%%;*}"
  inside nft list table inet fendrix | grep -q -w 203.0.113.9 || fail "README.md:$command_line: no element for 203.0.113.9"
  run_inside "${command#*; }"
  ! inside nft list table inet fendrix | grep -q -w 203.0.113.9 || fail "README.md:$command_line: 203.0.113.9 still banned"
  shows '^lines_read [0-9]+' "the daemon's counters"
  say "  203.0.113.9 an element of inet fendrix after the ban, gone after the unban"
}
# Waits for the running ssh_watch's first line since its last start.
await_ssh_watch_started() {
  await_inside 'pid=$(systemctl show -P MainPID ssh_watch) && [ "$pid" != 0 ] &&
    journalctl _PID=$pid -q --no-pager -o cat | grep -q "^started: "' ||
    { journals; fail "README.md:$command_line: ssh_watch.service did not start"; }
}
docs_container_ssh_watch() {
  take '^cmake --preset release -DCMAKE_INSTALL_PREFIX=/usr'
  check_command "$command" "a release build takes minutes; the container installs the ssh-watch package, which the same install rules make"
  cp "$work/debs/"ssh-watch_*.deb "$container_root/root/"
  inside sh -c 'apt-get install -y -q /root/ssh-watch_*.deb' >"$work/out" 2>&1 ||
    { cat "$work/out" >&2; fail "the ssh-watch package does not install in the container"; }
  take "^echo 'SSH_WATCH_OPTIONS="
  run_inside "$command"
  take '^journalctl -u ssh -o short \| ssh_watch --dry-run'
  run_inside "$command"
  shows '203\.0\.113\.5' "203.0.113.5, whose failures sshd logged"
  take '^systemctl enable --now ssh_watch$'
  run_inside "$command"
  await_ssh_watch_started
  ! inside systemctl is-active --quiet fendrix || fail "README.md:$command_line: fendrix.service runs beside ssh_watch"
  say "  ssh_watch.service active, fendrix.service stopped by its Conflicts="
}
docs_container_metrics() {
  take '^install -d -m 0755 /var/lib/prometheus/node-exporter$'
  run_inside "$command"
  take "^echo 'SSH_WATCH_OPTIONS=.*--metrics-file"
  run_inside "$command"
  take '^systemctl restart ssh_watch$'
  run_inside "$command"
  await_ssh_watch_started
  inside systemctl stop ssh_watch
  inside grep -q '^ssh_watch_lines_read_total ' /var/lib/prometheus/node-exporter/ssh_watch.prom ||
    fail "README.md:$command_line: no ssh_watch_lines_read_total in /var/lib/prometheus/node-exporter/ssh_watch.prom"
  say "  /var/lib/prometheus/node-exporter/ssh_watch.prom holds ssh_watch_lines_read_total (written at the stop)"
}
docs_container_install_from_source() {
  take '^apt-get install cmake'
  run_inside "$command"
  shows 'already the newest' "the packages, installed by scripts/setup"
  take '^cmake --preset release$'
  local copy=$work/source-copy
  mkdir "$copy"
  tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
  (cd "$copy" && $command) >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "README.md:$command_line: $command failed"; }
  say "README.md:$command_line: ran here, in a copy of the source: $command (configured build/release)"
  take '^cmake --build --preset release'
  check_command "$command" "a release build takes minutes; tests/package_test.sh builds it"
  take '^cmake --install build/release'
  check_command "$command" "it needs the release build; tests/consumer/run.sh installs the same rules"
}
docs_container_pkg_config() {
  inside sh -c 'apt-get install -y -q /root/build/release/fendrix-dev_*.deb' >"$work/out" 2>&1 ||
    { cat "$work/out" >&2; fail "the fendrix-dev package does not install in the container"; }
  inside sh -c 'cat >/root/myservice.cpp' <<'CPP'
#include <velkor/version.h>
#include <iostream>
int main() { std::cout << "fendrix " << FENDRIX_VERSION << '\n'; }
CPP
  take 'pkg-config --cflags --libs fendrix\) -o myservice'
  run_inside "$command"
  take '^LD_LIBRARY_PATH=DIR/lib \./myservice'
  run_inside "${command//DIR/\/usr}"
  shows '^fendrix [0-9]' "the version"
  take 'libfendrix\.a'
  run_inside "$command"
  run_inside "./myservice"
  shows '^fendrix [0-9]' "the version"
  say "  (myservice.cpp: a main that prints FENDRIX_VERSION; DIR is /usr, where the package installs)"
}

main_pid() { inside systemctl show -P MainPID "$1"; }
# The commands README's text names inline that an operator runs after the
# blocks, each checked.
docs_text_commands() {
  local pid
  say "README.md's text: the commands it names inline, after its blocks"
  inside systemctl start ssh_watch
  await_ssh_watch_started
  failures_of 203.0.113.40
  await_inside 'ssh_watch --list | grep -q "^203\.0\.113\.40	"' ||
    { journals; fail "five failures in sshd's journal did not ban 203.0.113.40 through ssh_watch"; }
  text_command "ssh_watch --list"
  shows '^203\.0\.113\.40	' "the ban of 203.0.113.40"
  pid=$(main_pid ssh_watch)
  text_command "systemctl reload ssh_watch"
  await_inside 'journalctl -u ssh_watch -q --no-pager -o cat | grep -q "^reload: "' ||
    { journals; fail "README.md:$command_line: ssh_watch did not say what the reload read"; }
  [ "$(main_pid ssh_watch)" = "$pid" ] || fail "README.md:$command_line: the reload replaced ssh_watch's process"
  text_command "systemctl disable --now ssh_watch && systemctl enable --now fendrix"
  await_inside 'fendrix status | grep -q "^started: "' || { journals; fail "README.md:$command_line: fendrix does not answer"; }
  [ "$(inside systemctl is-enabled ssh_watch || true)" = disabled ] || fail "README.md:$command_line: ssh_watch is still enabled"
  ! inside systemctl is-active --quiet ssh_watch || fail "README.md:$command_line: ssh_watch still runs"
  pid=$(main_pid fendrix)
  text_command "systemctl reload fendrix"
  sleep 1
  inside systemctl is-active --quiet fendrix && [ "$(main_pid fendrix)" = "$pid" ] ||
    { journals; fail "README.md:$command_line: the reload did not keep fendrix's process"; }
  text_command "journalctl -u fendrix"
  shows 'action=ban address=203\.0\.113\.5 ' "the audit line of the ban of 203.0.113.5"
  say "  ssh_watch banned 203.0.113.40, listed it and reloaded in place; fendrix took over from it and reloaded in place"
}

# ---- Run ----

# Marks first: each shell block has one, each mark a step.
steps=()
while read -r n line lang mark; do
  shell_language "$lang" || continue
  if [ "$mark" = - ]; then
    fail "README.md:$line: a $lang block without a mark; put <!-- docs: container NAME --> (run in the booted container), <!-- docs: host NAME --> (run here) or <!-- docs: check NAME --> (parsed, not run) on the line before it, and write the step docs_WHERE_NAME in tests/docs_commands_test.sh"
  fi
  declare -F "docs_${mark/:/_}" >/dev/null ||
    fail "README.md:$line: <!-- docs: ${mark/:/ } --> names no step of tests/docs_commands_test.sh (docs_${mark/:/_})"
  steps+=("$n:$line:$mark")
done <"$work/index"
[ ${#steps[@]} -gt 0 ] || fail "no shell block found in $readme"


# Runs the step of the block $n at README's line $block_line, then fails
# if a command of the block is left that the step neither ran nor checked.
run_step() {
  local i
  block_mark=$where:$name block_file=$work/blocks/$n
  read_commands "$block_file" "$block_line"
  say "README.md:$block_line: block '$name' ($where)"
  "docs_${where}_$name"
  for i in "${!commands[@]}"; do
    [ -n "${taken[$i]}" ] ||
      fail "README.md:${command_lines[$i]}: step docs_${where}_$name neither runs nor checks $(shown "${commands[$i]}")"
  done
}

# The blocks of this machine, and those checked, first: they need no root.
declare -a container_steps=()
for step in "${steps[@]}"; do
  IFS=: read -r n block_line where name <<<"$step"
  if [ "$where" = container ]; then
    container_steps+=("$step")
    continue
  fi
  run_step
done

$container || { say "the container's blocks not run (--no-container)"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root to boot the container for README.md's operator's commands; the other blocks passed"
# The overlay's lower layer is this machine's root: no package may be
# installed on it meanwhile (tests/package_test.sh, from any clone, holds
# this lock while it installs).
exec 8</var/lib/dpkg
flock -s -w 240 8 || fail "another test installs packages on this machine (it holds /var/lib/dpkg) for too long"
container_overlay "$work" || fail "$container_why"
# ssh.service is the test's own there, as fendrix's and ssh_watch's default
# source, the journal, expects of sshd.
container_sshd_standin
# Not ours: a package of these names on this machine would be in the overlay.
for package in fendrix fendrix-dev ssh-watch; do
  [ -z "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep ' installed$' || true)" ] ||
    fail "package $package is installed on this machine; the container would start with it"
done
container_boot fendrix-docs || fail "no systemd could boot here: $container_why"
container_private_network || fail "$container_why; nothing run in it"
say "booted $(inside systemctl --version | head -n 1) in a container with a network of its own"
for step in "${container_steps[@]}"; do
  IFS=: read -r n block_line where name <<<"$step"
  run_step
done
docs_text_commands
say "${#steps[@]} shell block(s) of README.md, each run or checked, and 5 commands of its text run"
