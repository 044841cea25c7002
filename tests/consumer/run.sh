#!/usr/bin/env bash
# Installs the library into a fresh prefix and builds a consumer against it
# with find_package, with add_subdirectory and with pkg-config; then checks
# that a shared build exports the public interface and nothing else.
#
#   tests/consumer/run.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
quiet() { "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }; }
jobs=$(nproc)

quiet cmake -S "$source" -B "$work/lib" -DCMAKE_INSTALL_PREFIX="$work/prefix" -DFENDRIX_SSH_WATCH=OFF
quiet cmake --build "$work/lib" --target fendrix -j "$jobs"
quiet cmake --install "$work/lib"
test -f "$work/prefix/include/velkor/fendrix.h"

quiet cmake -S "$source/tests/consumer" -B "$work/find" -DCMAKE_PREFIX_PATH="$work/prefix"
quiet cmake --build "$work/find" -j "$jobs"
echo "find_package: $("$work/find/consumer" "$work")"

quiet cmake -S "$source/tests/consumer" -B "$work/sub" -DFENDRIX_SOURCE_DIR="$source"
quiet cmake --build "$work/sub" -j "$jobs"
echo "add_subdirectory: $("$work/sub/consumer" "$work")"

libdir=$(dirname "$(find "$work/prefix" -name fendrix.pc)")
flags=$(PKG_CONFIG_PATH=$libdir pkg-config --cflags --libs --static fendrix)
# shellcheck disable=SC2086
quiet c++ -std=c++17 "$source/tests/consumer/main.cpp" -o "$work/pc-consumer" $flags
echo "pkg-config: $("$work/pc-consumer" "$work")"

quiet cmake -S "$source" -B "$work/shared" -DBUILD_SHARED_LIBS=ON -DFENDRIX_TESTS=OFF \
  -DFENDRIX_SSH_WATCH=OFF
quiet cmake --build "$work/shared" --target fendrix -j "$jobs"
exported=$(nm -DC --defined-only "$work/shared"/libfendrix.so | awk '{ $1 = ""; $2 = ""; print substr($0, 3) }')
public='velkor::(fendrix::(fendrix|~fendrix|ban|bans|fail|unfail|add_white_list|is_in_white_list)|exec|is_ip_literal)\('
stray=$(grep -v -E "^$public" <<<"$exported" || true)
if [ -n "$stray" ]; then
  echo "shared library exports more than its interface:" >&2
  echo "$stray" >&2
  exit 1
fi
echo "shared library: $(wc -l <<<"$exported") symbols exported, all public"
