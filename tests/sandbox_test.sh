#!/usr/bin/env bash
# Checks that scripts/sandbox gives its command a /tmp and /run of its own,
# with /run/lock, beside an active ufw; that it hides the host's /tmp but for
# a project run from there; that what the command leaves there never reaches
# the host; and that no file ufw writes changes on the host: the commands run
# inside set the shipped values again, so that a leak is seen in the files'
# times and inodes while it changes nothing that matters. Needs root: skips
# (77) otherwise, outside CI.
#
#   tests/sandbox_test.sh SOURCE_DIR
set -euo pipefail
sandbox=$1/scripts/sandbox
marker=fendrix-sandbox-test-$$

# A file of the host's /tmp that the sandbox must hide, and a project in
# the host's /tmp that it must still show.
touch "/tmp/$marker-host"
project=$(mktemp -d /tmp/fendrix-sandbox-project.XXXXXX)
trap 'rm -rf "/tmp/$marker-host" "$project"' EXIT
mkdir "$project/scripts"
cp "$sandbox" "$project/scripts/sandbox"
touch "$project/file"

# What the host's files of ufw are now: inode, size, change time, content.
# A search of all the host's files found /etc/default/ufw alone written
# beside /etc/ufw; the rest of /etc is not looked at, since the package test
# may install there meanwhile.
ufw_dirs=(/etc/ufw /etc/default/ufw /usr/lib/ufw /usr/share/ufw)
ufw_files() {
  find "${ufw_dirs[@]}" -xdev -type f -exec stat -c '%n %i %s %Z' {} + | sort
  find "${ufw_dirs[@]}" -xdev -type f -exec md5sum {} + | sort
}
before=$(ufw_files)
sleep 1  # change times count in seconds

status=0
# shellcheck disable=SC2016 # expanded by the shell inside the sandbox
(cd "$project" && scripts/sandbox --or-skip bash -c '
  set -e
  [ ! -e "/tmp/$1-host" ] || { echo "sandbox: the host'\''s /tmp is seen"; exit 1; }
  [ -e "$2/file" ] || { echo "sandbox: the project in the host'\''s /tmp is not seen"; exit 1; }
  [ -d /run/lock ] || { echo "sandbox: no /run/lock"; exit 1; }
  [ ! -e /run/systemd ] || { echo "sandbox: /run is the host'\''s"; exit 1; }
  ufw status | grep -q "^Status: active" || { echo "sandbox: ufw is not active"; exit 1; }
  touch "/tmp/$1" "/run/$1" "/run/lock/$1"
  for command in "default deny incoming" "default allow outgoing" "default deny routed" \
                 "logging on" "logging low" "allow 22/tcp" "--force reset" "--force enable" \
                 "logging off"; do
    # shellcheck disable=SC2086 # the words of the command
    ufw $command >/dev/null || { echo "sandbox: ufw $command failed"; exit 1; }
  done
' sandbox "$marker" "$project") || status=$?
((status == 0)) || exit "$status"
if [ "$(ufw_files)" != "$before" ]; then
  echo "sandbox: ufw changed files of the host:" >&2
  diff <(echo "$before") <(ufw_files) >&2 || true
  exit 1
fi
for file in "/tmp/$marker" "/run/$marker" "/run/lock/$marker"; do
  if [ -e "$file" ]; then
    rm -f "$file"
    echo "sandbox: $file, made inside the sandbox, is on the host" >&2
    exit 1
  fi
done
echo "sandbox: private /tmp and /run, /run/lock made, ufw active, nothing left on the host, no ufw file of the host written"
