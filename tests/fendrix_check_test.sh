#!/usr/bin/env bash
# fendrix check on good and bad configurations: each case is a configuration
# (with its drop-ins and definitions), and the exact "FILE:LINE: problem"
# lines and exit status it must give.
#
#   tests/fendrix_check_test.sh FENDRIX
set -euo pipefail

fendrix=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
passed=0

# A definition that is good, and a log for it.
good_definition() {
  mkdir -p "$1/defs"
  : >"$1/web.log"
  cat >"$1/defs/web.toml" <<EOF
log = "$1/web.log"
fail_limit = 3
ports = [80, 443]

[[failure]]
pattern = 'password mismatch, client: <ADDR>,'

[[ignore]]
pattern = 'client: <ADDR>, server: health'
EOF
}

# check NAME STATUS EXPECTED: runs fendrix check on $case/fendrix.toml and
# compares its status and its standard error ("@" stands for the case's folder).
check() {
  local name=$1 want_status=$2 want=$3 status=0
  "$fendrix" check --config "$case/fendrix.toml" >"$case/out" 2>"$case/err" || status=$?
  local got
  got=$(sed "s|$case|@|g" "$case/err")
  if [ "$status" -eq "$want_status" ] && [ "$got" = "$want" ] && [ ! -s "$case/out" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $name: status $status (want $want_status)"
    echo "--- got:"; echo "$got"; echo "--- want:"; echo "$want"
  fi
}

new_case() {
  case="$work/$1"
  mkdir -p "$case"
  good_definition "$case"
}

new_case good
cat >"$case/fendrix.toml" <<EOF
firewall = "nftables"
state_directory = "$case/state"
services_directory = "defs"
services = ["sshd", "web"]
white_list = ["10.9.0.3", "2001:db8::/32"]
ipv6_prefix = 64
ban_growth = 1.5
max_ban_minutes = 600
[service.sshd]
log = "$case/web.log"
mode = "aggressive"
fail_limit = 3
[service.web]
fail_limit = 4
ports = [8080]
[fleet]
max_per_minute = 100
batch = 1
EOF
check good 0 ""

new_case no-file
rm -f "$case/fendrix.toml"
check no-file 2 "@/fendrix.toml:0: File could not be opened for reading"

new_case bad-toml
printf 'services = ["sshd"\nfirewall = "ufw"\n' >"$case/fendrix.toml"
check bad-toml 2 "@/fendrix.toml:2: Error while parsing array: expected comma or closing ']', saw 'f'"

new_case unknown-keys
cat >"$case/fendrix.toml" <<EOF
services = ["sshd"]
colour = "red"
[service.sshd]
limit = 3
[fleet]
url = "nats://x"
EOF
check unknown-keys 2 "@/fendrix.toml:2: unknown key colour
@/fendrix.toml:4: unknown key limit
@/fendrix.toml:6: unknown key url"

new_case wrong-values
cat >"$case/fendrix.toml" <<EOF
firewall = "iptables"
state_directory = "relative"
ipv6_prefix = 129
ban_growth = 0.5
services = "sshd"
[service.sshd]
fail_limit = 0
mode = "loud"
EOF
check wrong-values 2 '@/fendrix.toml:1: firewall: "ufw" or "nftables" is expected
@/fendrix.toml:2: state_directory: an absolute path is expected
@/fendrix.toml:3: ipv6_prefix: a whole number from 1 to 128 is expected
@/fendrix.toml:4: ban_growth: a number of 1 or more is expected
@/fendrix.toml:5: services: an array of strings is expected
@/fendrix.toml:7: fail_limit: a whole number from 1 to 1000000 is expected
@/fendrix.toml:8: mode: "normal" or "aggressive" is expected'

new_case white-list
cat >"$case/fendrix.toml" <<EOF
white_list = ["192.0.2.1",
  "10.0.0.0/33",
  "example.org"]
white_list_file = "$case/white_list"
EOF
printf '# ours\n198.51.100.0/24\n198.51.100.300\n' >"$case/white_list"
check white-list 2 "@/fendrix.toml:2: white_list: not an address or network: 10.0.0.0/33
@/fendrix.toml:3: white_list: not an address or network: example.org
@/white_list:3: '198.51.100.300' is not an address or network"

new_case missing-log-and-definition
cat >"$case/fendrix.toml" <<EOF
services_directory = "defs"
services = ["sshd", "web",
            "nope", "../etc/passwd"]
[service.web]
log = "$case/missing.log"
EOF
check missing-log-and-definition 2 "@/fendrix.toml:3: services: not a service name: ../etc/passwd
@/fendrix.toml:3: no definition nope.toml in services_directory, /etc/fendrix/services.d or the shipped definitions
@/fendrix.toml:5: log @/missing.log: No such file or directory"

new_case bad-patterns
cat >"$case/fendrix.toml" <<EOF
services_directory = "defs"
services = ["web"]
EOF
cat >"$case/defs/web.toml" <<EOF
log = "-"
fail_minutes = "ten"

[[failure]]
pattern = 'password mismatch, client: <ADDR>,'

[[failure]]
pattern = 'no address here'

[[failure]]
pattern = 'from <ADDR> to <ADDR>'

[[failure]]
pattern = 'user <USER> or <USER> from <ADDR>'

[[failure]]
pattern = 'unbalanced ( <ADDR>'

[[failure]]
patern = 'typo <ADDR>'

[[ignore]]
pattern = 'health'
EOF
check bad-patterns 2 "@/defs/web.toml:2: fail_minutes: a whole number from 1 to 1000000 is expected
@/defs/web.toml:8: pattern without <ADDR>
@/defs/web.toml:11: pattern with <ADDR> more than once
@/defs/web.toml:14: pattern with <USER> more than once
@/defs/web.toml:17: pattern: missing ): unbalanced ( (?P<fendrix_address>(?:(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(?:\\.(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}|[0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){2,7}(?:(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(?:\\.(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3})?))
@/defs/web.toml:19: failure: a pattern is expected
@/defs/web.toml:20: unknown key patern"

new_case definition-without-log-or-failure
cat >"$case/fendrix.toml" <<EOF
services_directory = "defs"
services = ["web"]
EOF
printf 'fail_limit = 3\n' >"$case/defs/web.toml"
check definition-without-log-or-failure 2 "@/defs/web.toml:1: log: missing
@/defs/web.toml:1: no [[failure]] pattern"

# A drop-in replaces what the file before it set, and is checked as it is.
new_case drop-ins
mkdir -p "$case/fendrix.d"
cat >"$case/fendrix.toml" <<EOF
services_directory = "defs"
services = ["web"]
[service.web]
log = "$case/missing.log"
EOF
printf '[service.web]\nlog = "%s"\n' "$case/web.log" >"$case/fendrix.d/10-log.toml"
printf 'white_list = ["nowhere"]\n' >"$case/fendrix.d/20-white.toml"
printf 'ignored = true\n' >"$case/fendrix.d/30-not-toml.conf"
check drop-ins 2 "@/fendrix.d/20-white.toml:1: white_list: not an address or network: nowhere"

# A local definition replaces the shipped one of its name, and
# services_directory is searched first.
new_case local-first
mkdir -p "$case/more"
cat >"$case/more/web.toml" <<EOF
log = "-"
[[failure]]
pattern = 'denied <ADDR>'
EOF
cat >"$case/fendrix.toml" <<EOF
services_directory = "more"
services = ["web"]
EOF
check local-first 0 ""

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
