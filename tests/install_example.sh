#!/bin/sh
# Installs the build tree into a private prefix and builds examples/hello_pubsub
# against that prefix alone, once as a CMake project (find_package) and once by
# hand with pkg-config and the installed generators; runs both programs in a
# private network namespace.
# usage: install_example.sh <build-dir> <source-dir> <work-dir> <cc> <cxx> [launcher]
set -e
build=$1 src=$2 work=$3 cc=$4 cxx=$5 launcher=$6
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
prefix=$work/prefix
log=$work/steps.log
fail() { echo "$*"; tail -30 "$log"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$log" 2>&1 || fail "install failed"
# The core's private headers and the host adapter's stay in the tree.
for h in lumo/core/discovery/sedp.h lumo/core/netio/udp.h lumo/core/entities/stateful_writer.h \
    lumo/utils/tracepoint.h adapter_socket.h; do
    [ ! -e "$prefix/include/$h" ] || fail "private header installed: $h"
done
# Each application-facing header compiles alone, as C11, from the prefix; the
# RPC programs compile from it too.
for h in $(cd "$prefix/include" && find lumo/rte lumo/port mcdr rpc lumo_aux -name '*.h' | sort) \
    lumo/lumo.h lumo/diag/query.h; do
    echo "#include \"$h\"" | "$cc" -std=c11 -x c -fsyntax-only -I"$prefix/include" - >>"$log" 2>&1 ||
        fail "$h does not compile alone from the installed headers"
done
# With the security module built, its library, target and headers are there.
if grep -q '^LUMO_SECURITY:BOOL=ON' "$build/CMakeCache.txt"; then
    grep -qs 'lumo::security' "$prefix"/lib*/cmake/lumo/lumoTargets.cmake ||
        fail "no lumo::security in the installed package"
    echo '#include "lumo/security/sec_handshake.h"' |
        "$cc" -std=c11 -x c -fsyntax-only -I"$prefix/include" - >>"$log" 2>&1 ||
        fail "lumo/security/sec_handshake.h does not compile alone from the installed headers"
fi
for f in rpc_echo_server rpc_echo_client; do
    "$cxx" -std=c++17 -fsyntax-only -I"$prefix/include" -I"$src/examples/rpc" \
        "$src/examples/rpc/$f.cpp" >>"$log" 2>&1 || fail "$f does not compile from the installed headers"
done

cmake -S "$src/examples/hello_pubsub" -B "$work/cmake" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    ${launcher:+-DCMAKE_C_COMPILER_LAUNCHER=$launcher -DCMAKE_CXX_COMPILER_LAUNCHER=$launcher} \
    >>"$log" 2>&1 || fail "configure against the package failed"
grep -q "lumo_DIR:PATH=$prefix/" "$work/cmake/CMakeCache.txt" || fail "lumo found outside $prefix"
cmake --build "$work/cmake" -j 2 >>"$log" 2>&1 || fail "build against the package failed"

pc=$work/pkgconfig
mkdir -p "$pc"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
{
    "$(pkg-config --variable=idlgen lumo)" "$src/gen/idl/HelloWorld.idl" "$pc" HelloWorldPlugin &&
    "$(pkg-config --variable=confgen lumo)" --idl-dir "$src/gen/idl" \
        "$src/examples/hello_pubsub/hello_config.xml" "$pc" hello_config &&
    $launcher "$cc" -std=c11 -c "$src/examples/hello_pubsub/main.c" -I"$pc" $(pkg-config --cflags lumo) -o "$pc/main.o" &&
    $launcher "$cxx" -std=c++17 -c "$pc/hello_config.cpp" -I"$pc" $(pkg-config --cflags lumo) -o "$pc/hello_config.o" &&
    $launcher "$cxx" -std=c++17 -c "$pc/HelloWorldPlugin.cpp" -I"$pc" $(pkg-config --cflags lumo) -o "$pc/HelloWorldPlugin.o" &&
    "$cxx" "$pc/main.o" "$pc/hello_config.o" "$pc/HelloWorldPlugin.o" $(pkg-config --libs lumo) -o "$pc/hello_pubsub"
} >>"$log" 2>&1 || fail "build with pkg-config failed"

for prog in "$work/cmake/hello_pubsub" "$pc/hello_pubsub"; do
    "$src/tools/netns-run" "$prog" >"$prog.log" 2>&1 || { tail -20 "$prog.log"; exit 1; }
    grep -q 'received 10: hello 10' "$prog.log" || { tail -20 "$prog.log"; exit 1; }
done
echo "installed package: built and ran hello_pubsub (CMake package and pkg-config)"
