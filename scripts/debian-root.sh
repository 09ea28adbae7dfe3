#!/usr/bin/env bash
# Makes (once) a Debian root for SUITE and ARCH in DIR, in which interpreters
# that this machine lacks are used natively (amd64) or under qemu-user-static
# through binfmt_misc (arm64). A missing tool or emulator is an error, never a
# skip. The roots:
#
#   bookworm, trixie arm64   python3 (3.11, 3.13): aarch64 wheels built, tested
#   sid arm64                python3.14, python3.15: aarch64 wheels built, tested
#   sid amd64                python3.14, python3.14d, python3.15 with g++, make,
#                            clang and trixie's libyyjson-dev 0.10: every make
#                            target runs there (scripts/root-make.sh)
#
# Each root made is also kept as an archive in the cache directory
# (TESSARO_CACHE, default ~/.cache/tessaro-native), named after the hash of
# this script: a fresh clone unpacks it in seconds, and a change here makes a
# new one. sid moves, so a sid root (and its archive) older than a week is
# made again; no sid package version is pinned. The interpreters a root is
# for are listed in DIR/.pythons.
#
# usage: debian-root.sh SUITE ARCH DIR
set -euo pipefail
usage="usage: debian-root.sh SUITE ARCH DIR"
suite=${1:?$usage}
arch=${2:?$usage}
root=${3:?$usage}
here=$(cd "$(dirname "$0")" && pwd)
cache=${TESSARO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaro-native}
key=$suite-$arch-$(sha256sum < "$here/debian-root.sh" | cut -c1-16)
archive=$cache/root-$key.tar.zst

case $suite-$arch in
    bookworm-arm64|trixie-arm64)
        pythons="python3"
        include=python3-dev,python3-venv ;;
    sid-arm64)
        pythons="python3.14 python3.15"
        include=python3.14-dev,python3.14-venv,python3.15-dev,python3.15-venv ;;
    sid-amd64)
        pythons="python3.14 python3.14d python3.15"
        # the -dbg package brings python3.14d (Py_DEBUG) and its headers;
        # clang with its runtimes and llvm for atheris and the fuzzing build.
        include=python3.14-dev,python3.14-venv,python3.14-dbg,python3.15-dev,python3.15-venv
        include+=,g++,make,ca-certificates,debian-archive-keyring,clang,libclang-rt-dev,llvm ;;
    *)
        echo "error: no root is defined for $suite $arch" >&2
        exit 1 ;;
esac
# A week, for the suite that moves; the others only change with this script.
max_age=0
[[ $suite != sid ]] || max_age=$((7 * 86400))
now=$(date +%s)
young() { (( max_age == 0 || now - $1 < max_age )); }

bash "$here/root-host.sh" "$arch"

if [[ -e $root/.complete ]] && read -r have made < "$root/.complete" &&
   [[ $have == "$key" ]] && young "${made:-0}"; then
    echo "root $root ($suite $arch) already made"
    exit 0
fi
if [[ -f $archive ]] && ! young "$(stat -c %Y "$archive")"; then
    echo "root archive $archive is older than a week: made again"
    rm -f "$archive"
fi

rm -rf "$root" "$root.tmp"
mkdir -p "$root.tmp"
start=$SECONDS
if [[ -f $archive ]]; then
    zstd -dc "$archive" | tar -x --numeric-owner -C "$root.tmp"
    made=$(stat -c %Y "$archive")
    echo "root $root ($suite $arch) unpacked from $archive in $((SECONDS - start)) s"
else
    # For arm64 roots, which never reach the network, the Python packages are
    # downloaded on the host (arm64-pydeps.sh); the amd64 root's pip reaches
    # the index with the host's configuration (root-run.sh).
    nice debootstrap --arch="$arch" --variant=minbase --include="$include" \
        "$suite" "$root.tmp" http://deb.debian.org/debian
    if [[ $arch == amd64 ]]; then
        # sid's yyjson is newer than the 0.10 the build requires: trixie's,
        # under the project's apt pin.
        bash "$here/root-run.sh" "$root.tmp" "bash scripts/install-yyjson.sh"
    fi
    rm -rf "$root.tmp"/var/cache/apt/archives/*.deb "$root.tmp"/var/lib/apt/lists/*
    echo "$pythons" > "$root.tmp/.pythons"
    echo "root $root ($suite $arch) made in $((SECONDS - start)) s"
    mkdir -p "$cache"
    tar -c --numeric-owner -C "$root.tmp" . | zstd -q -T0 -o "$archive.tmp.$$"
    mv "$archive.tmp.$$" "$archive"
    made=$(stat -c %Y "$archive")
    echo "root kept in $archive"
fi
echo "$key $made" > "$root.tmp/.complete"
mv "$root.tmp" "$root"
