#!/usr/bin/env bash
# Compiles and links every C++ example the documents show, so no document
# drifts from the code: each ```cpp block of README.md, and each example in
# the public headers' comments (a comment line "// Example:" followed by
# lines indented under "//   "). A snippet with its own main() is built as
# it stands; any other becomes the body of a function, after its #include
# lines and the library's headers. Then checks that every path README.md
# names in the source tree, the build tree (build/dev/...) or the headers
# (velkor/...) exists.
#
#   tests/docs_test.sh SOURCE_DIR INCLUDE_DIR LIBRARY CXX [CXXFLAGS]
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: tests/docs_test.sh SOURCE_DIR INCLUDE_DIR LIBRARY CXX [CXXFLAGS]" >&2; exit 2; }
source=$1 include=$2 library=$3 cxx=$4
read -r -a flags <<<"${5:-}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Writes each snippet of a document to $work/NAME-N.snippet and prints one
# "SNIPPET FILE:LINE" line per snippet, the line its code starts on.
extract_markdown() {
  awk -v out="$work/$2" '
    /^```cpp[ \t]*$/ { n++; file = out "-" n ".snippet"; printf "" > file; print file, FILENAME ":" NR + 1; inside = 1; next }
    /^```/ && inside { inside = 0; close(file); next }
    inside { print > file }
  ' "$1"
}
extract_header() {
  awk -v out="$work/$2" '
    inside && /^\/\/   / { print substr($0, 6) > file; next }
    inside && /^\/\/[ \t]*$/ { print "" > file; next }
    inside { inside = 0; close(file) }
    /^\/\/ Example:[ \t]*$/ { n++; file = out "-" n ".snippet"; printf "" > file; print file, FILENAME ":" NR + 1; inside = 1 }
  ' "$1"
}

# Builds $1 (a snippet) into a program; prints the compiler's complaint on failure.
build() {
  local snippet=$1 program=$1.cpp
  if grep -q -E '^int main\(' "$snippet"; then
    cp "$snippet" "$program"
  else
    {
      grep -E '^#include' "$snippet" || true
      printf '%s\n' '#include <velkor/exec.h>' '#include <velkor/fendrix.h>' \
        '#include <velkor/version.h>' '#include <iostream>' '' 'void snippet() {'
      grep -v -E '^#include' "$snippet" || true
      printf '%s\n' '}' '' 'int main() { return 0; }'
    } >"$program"
  fi
  "$cxx" -std=c++17 "${flags[@]}" -I"$include" "$program" "$library" $(pkg-config --libs libnftables libmnl) -pthread -o "$snippet.out" \
    >"$snippet.log" 2>&1
}

failed=0 count=0
while read -r snippet place; do
  count=$((count + 1))
  if build "$snippet"; then
    echo "docs: $place: builds"
  else
    echo "docs: $place: does not build:" >&2
    sed 's/^/    /' "$snippet.log" >&2
    failed=$((failed + 1))
  fi
done < <(
  extract_markdown "$source/README.md" readme
  for header in "$include"/velkor/*.h; do extract_header "$header" "$(basename "$header")"; done
)
[ "$count" -gt 0 ] || { echo "docs: no C++ example found in $source/README.md" >&2; exit 1; }
echo "docs: $count example(s), $failed failed"

# Paths in `code` or in links. Those under build/ other than build/dev come
# from steps the tests do not take (installing, the demonstration), and
# absolute ones name the host's files; neither is checked here.
# shellcheck disable=SC2016 # the backticks are Markdown's, not the shell's
readme_paths() {
  grep -o -E '`[^` ]+`|\]\([^) ]+\)' "$source/README.md" |
    sed -E 's/^`//; s/`$//; s/^\]\(//; s/\)$//; s/#.*//' | sort -u
}
build=$(dirname "$include")
paths=0 missing=0
while read -r path; do
  case $path in
    build/dev/*) file=$build/${path#build/dev/} ;;
    velkor/*) file=$include/$path ;;
    bench/* | cmake/* | demo/* | docs/* | scripts/* | src/* | tests/* | tools/* | *.md | LICENSE)
      file=$source/$path ;;
    *) continue ;;
  esac
  paths=$((paths + 1))
  if [ ! -e "$file" ]; then
    echo "docs: README.md names $path, which does not exist" >&2
    missing=$((missing + 1))
  fi
done < <(readme_paths)
echo "docs: README.md names $paths path(s) of the source and build trees, $missing missing"
[ "$failed" -eq 0 ] && [ "$missing" -eq 0 ]
