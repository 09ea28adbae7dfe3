#!/usr/bin/env bash
# Makes (once) an emulated Debian arm64 root in which aarch64 wheels are built
# and tested: the suite's Python is Debian's own, run by qemu-user-static
# through binfmt_misc. A missing emulator is an error, never a skip.
#
# A root takes a quarter of an hour to make (dpkg runs emulated), so each one
# made is also kept as an archive in the cache directory (TESSARO_CACHE,
# default ~/.cache/tessaro-native), named after the hash of this script: a
# fresh clone on the same machine unpacks it in seconds, and a change here
# makes a new one.
#
# usage: arm64-root.sh SUITE DIR     (SUITE: bookworm, trixie)
set -euo pipefail
suite=${1:?usage: arm64-root.sh SUITE DIR}
root=${2:?usage: arm64-root.sh SUITE DIR}
here=$(cd "$(dirname "$0")" && pwd)
cache=${TESSARO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaro-native}
key=$suite-$(cat "$here/arm64-root.sh" | sha256sum | cut -c1-16)
archive=$cache/arm64-root-$key.tar.zst

bash "$here/arm64-host.sh"

if [[ -e $root/.complete && $(cat "$root/.complete") == "$key" ]]; then
    echo "arm64 root $root ($suite) already made"
    exit 0
fi

rm -rf "$root" "$root.tmp"
mkdir -p "$root.tmp"
if [[ -f $archive ]]; then
    start=$SECONDS
    zstd -dc "$archive" | tar -x --numeric-owner -C "$root.tmp"
    echo "arm64 root $root ($suite) unpacked from $archive in $((SECONDS - start)) s"
else
    start=$SECONDS
    # minbase plus what building and testing a wheel needs: the interpreter,
    # its headers and venv. The root never reaches the network: the Python
    # packages it needs are downloaded on the host (arm64-pydeps.sh).
    nice debootstrap --arch=arm64 --variant=minbase \
        --include=python3-dev,python3-venv \
        "$suite" "$root.tmp" http://deb.debian.org/debian
    rm -rf "$root.tmp"/var/cache/apt/archives/*.deb "$root.tmp"/var/lib/apt/lists/*
    echo "arm64 root $root ($suite) made in $((SECONDS - start)) s"
    mkdir -p "$cache"
    tar -c --numeric-owner -C "$root.tmp" . | zstd -q -T0 -o "$archive.tmp.$$"
    mv "$archive.tmp.$$" "$archive"
    echo "arm64 root kept in $archive"
fi
echo "$key" > "$root.tmp/.complete"
mv "$root.tmp" "$root"
