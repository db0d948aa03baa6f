#!/usr/bin/env bash
# Installs the built tree into a scratch prefix and builds a small consumer
# against it twice: through find_package(corvane) and through pkg-config.
set -euo pipefail
build=$1 src=$2 work=$3
rm -rf "$work"; mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

cmake -S "$src/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$prefix/lib:$prefix/lib64" "$work/cmake-build/consumer"

libdir=$(ls -d "$prefix"/lib*/pkgconfig | head -n1)
export PKG_CONFIG_PATH=$libdir
cc=${CC:-cc}
"$cc" -std=c11 -D_POSIX_C_SOURCE=200809L -Wall -Werror -o "$work/pc-consumer" "$src/consumer/consumer.c" \
      $(pkg-config --cflags --libs corvane)
LD_LIBRARY_PATH="$(dirname "$libdir")" "$work/pc-consumer"
"$cc" -std=c11 -D_POSIX_C_SOURCE=200809L -Wall -Werror -o "$work/pc-consumer-static" "$src/consumer/consumer.c" \
      $(pkg-config --cflags corvane) "$(dirname "$libdir")/libcorvane.a" \
      $(pkg-config --libs-only-other --static corvane) -lstdc++ -ldl
"$work/pc-consumer-static"
echo "install check: ok"
