#!/usr/bin/env bash
# Installs the built tree into a scratch prefix and builds small consumers
# against it: through find_package(corvane), shared and static, and through
# pkg-config, shared and static, the static ones as C programs linked the way
# the README shows. A static consumer must not need the shared library.
set -euo pipefail
build=$1 src=$2 work=$3
rm -rf "$work"; mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# No libcorvane.so among a program's needed libraries.
static_only() {
  if readelf -d "$1" | grep -q 'NEEDED.*libcorvane'; then
    echo "install check: $1 needs the shared library" >&2
    exit 1
  fi
}

cmake -S "$src/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$prefix/lib:$prefix/lib64" "$work/cmake-build/consumer"
static_only "$work/cmake-build/static_consumer"
"$work/cmake-build/static_consumer"

libdir=$(ls -d "$prefix"/lib*/pkgconfig | head -n1)
export PKG_CONFIG_PATH=$libdir
cc=${CC:-cc}
"$cc" -std=c11 -D_POSIX_C_SOURCE=200809L -Wall -Werror -o "$work/pc-consumer" "$src/consumer/consumer.c" \
      $(pkg-config --cflags --libs corvane)
LD_LIBRARY_PATH="$(dirname "$libdir")" "$work/pc-consumer"
# The system libraries of the archive are in Libs.private, and the README's
# static link line names them.
for lib in -lm -ldl; do
  pkg-config --static --libs-only-l corvane | tr ' ' '\n' | grep -qx -- "$lib" ||
    { echo "install check: corvane.pc lacks $lib in Libs.private" >&2; exit 1; }
done
"$cc" -std=c11 -Wall -Werror -o "$work/pc-static-consumer" "$src/consumer/static_consumer.c" \
      $(pkg-config --cflags corvane) "$(pkg-config --variable=libdir corvane)/libcorvane.a" -lm -ldl
static_only "$work/pc-static-consumer"
"$work/pc-static-consumer"

# The man page and the completion are installed beside the program.
test -s "$prefix/share/man/man1/corvane.1"
test -s "$prefix/share/bash-completion/completions/corvane"
# The examples are installed with the documentation, and each builds against
# the installed library and prints what its expected output says.
examples=$prefix/share/doc/corvane/examples
for example in send_receive status_texts cleanup_handler; do
  test -s "$examples/$example.c"
  "$cc" -std=c11 -Wall -Werror -o "$work/$example" "$examples/$example.c" \
        $(pkg-config --cflags corvane) "$(pkg-config --variable=libdir corvane)/libcorvane.a" -lm -ldl
done
test ! -e "$examples/CMakeLists.txt"
bash "$examples/check_example.sh" "$examples/expected/send_receive.txt" "$work/send_receive"
bash "$examples/check_example.sh" "$examples/expected/status_texts.txt" "$work/status_texts" 1c0e0001
bash "$examples/check_example.sh" "$examples/expected/cleanup_handler.txt" "$work/cleanup_handler"
echo "install check: ok"
