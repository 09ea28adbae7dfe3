#!/usr/bin/env bash
# Writes into DIR the compiler, archiver and ranlib that CMake is given for a
# release wheel: zig's clang and libc++ aimed at TARGET (e.g.
# x86_64-linux-gnu.2.17), so that the extensions need nothing newer than that
# glibc. Zig's cache (its libc++ and glibc stubs per target) stays under CACHE.
#
# usage: zig-toolchain.sh ZIG TARGET DIR CACHE
set -euo pipefail
zig=$(realpath "${1:?usage: zig-toolchain.sh ZIG TARGET DIR CACHE}")
target=${2:?}
dir=${3:?}
cache=${4:?}
mkdir -p "$dir" "$cache"
cache=$(realpath "$cache")

write() {
    local name=$1; shift
    cat > "$dir/$name.tmp" <<SH
#!/bin/sh
ZIG_GLOBAL_CACHE_DIR='$cache' ZIG_LOCAL_CACHE_DIR='$cache' exec '$zig' $* "\$@"
SH
    chmod +x "$dir/$name.tmp"
    mv "$dir/$name.tmp" "$dir/$name"
}
# zig builds libc++ for each optimisation mode and PIC setting it is linked
# with, which takes minutes: the wrapper's own -O2 and -fPIC keep CMake's
# probes on the same (position-independent, optimised) build as the
# extensions. The build's own -O3 comes later on the line and wins.
write c++ c++ -target "$target" -O2 -fPIC
write ar ar
write ranlib ranlib
"$dir/c++" --version | head -n1
