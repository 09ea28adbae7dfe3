#!/usr/bin/env bash
# Makes (once) an emulated Debian arm64 root in which aarch64 wheels are built
# and tested: the suite's Python is Debian's own, run by qemu-user-static
# through binfmt_misc. A missing emulator is an error, never a skip.
#
# usage: arm64-root.sh SUITE DIR     (SUITE: bookworm, trixie)
set -euo pipefail
suite=${1:?usage: arm64-root.sh SUITE DIR}
root=${2:?usage: arm64-root.sh SUITE DIR}
here=$(cd "$(dirname "$0")" && pwd)

bash "$here/arm64-host.sh"

if [[ -e $root/.complete ]]; then
    echo "arm64 root $root ($suite) already made"
    exit 0
fi

rm -rf "$root.tmp"
mkdir -p "$(dirname "$root")"
# minbase plus what building and testing a wheel needs: the interpreter, its
# headers and venv. Debian's ca-certificates is left out (configuring it
# under emulation takes minutes): pip gets the host's bundle below.
nice debootstrap --arch=arm64 --variant=minbase \
    --include=python3-dev,python3-venv \
    "$suite" "$root.tmp" http://deb.debian.org/debian

# pip inside the root reaches the index the way the host does: the host's
# pip configuration and CA bundle come along.
# A file in the root may be an absolute symlink that would lead back out to
# the host's own file, so each copy replaces whatever is at its place.
copy_in() {
    mkdir -p "$root.tmp$(dirname "$1")"
    rm -f "$root.tmp$1"
    cp -L "$1" "$root.tmp$1"
}
for f in /etc/pip.conf /etc/xdg/pip/pip.conf "$HOME/.config/pip/pip.conf" "$HOME/.pip/pip.conf"; do
    [[ -f $f ]] || continue
    copy_in "$f"
    # and the files it names (a constraints file, a certificate bundle)
    for g in $(sed -n 's/^[^#;]*=//p' "$f"); do
        [[ $g == /* && -f $g ]] && copy_in "$g"
    done
done
bundle=""
for f in "${PIP_CERT:-}" "${SSL_CERT_FILE:-}" "${REQUESTS_CA_BUNDLE:-}" /etc/ssl/certs/ca-certificates.crt; do
    [[ -n $f && -f $f ]] || continue
    copy_in "$f"
    bundle=${bundle:-$f}
done
# Without a pip setting that names it, the bundle still has to be the one pip
# and Python's ssl module find.
if [[ -n $bundle && $bundle != /etc/ssl/certs/ca-certificates.crt ]]; then
    mkdir -p "$root.tmp/etc/ssl/certs"
    rm -f "$root.tmp/etc/ssl/certs/ca-certificates.crt"
    cp -L "$bundle" "$root.tmp/etc/ssl/certs/ca-certificates.crt"
fi

touch "$root.tmp/.complete"
mv "$root.tmp" "$root"
echo "arm64 root $root ($suite) made"
