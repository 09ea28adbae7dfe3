#!/usr/bin/env bash
# Runs a shell command line as root inside a root made by debian-root.sh, in
# a private mount namespace (so nothing stays mounted), with /proc, /dev, a
# fresh /tmp, and at the same paths as outside: this worktree, the cache
# directory (TESSARO_CACHE), and read-only the host's name resolution, CA
# bundle and pip configuration, so that pip in the root reaches the index as
# it does on the host. Of the environment only CI, TESSARO_CACHE and the pip
# and CA bundle settings pass through; TESSARO_ROOT names the root.
#
# usage: root-run.sh ROOT COMMAND
set -euo pipefail
root=$(realpath "${1:?usage: root-run.sh ROOT COMMAND}")
cmd=${2:?usage: root-run.sh ROOT COMMAND}
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${TESSARO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaro-native}
mkdir -p "$cache"
cache=$(realpath "$cache")

envs=(PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb
      TESSARO_CACHE="$cache" TESSARO_ROOT="$root")
while IFS= read -r var; do
    envs+=("$var=${!var}")
done < <(compgen -e | grep -E '^(CI|PIP_[A-Z_]+|SSL_CERT_(FILE|DIR)|REQUESTS_CA_BUNDLE|CURL_CA_BUNDLE)$' || true)

# Host files lent read-only, where the host has them, with the local
# directories that the pip configuration names: find-links, and for a
# file:// index the directory above it, where its files may lie.
pipconf=(/etc/pip.conf /etc/xdg/pip "$HOME/.config/pip" "$HOME/.pip")
mapfile -t pipdirs < <(
    { for f in "${pipconf[@]}"; do [[ ! -e $f ]] || grep -rhoE '(file://)?/[^[:space:]"]+' "$f"; done
      compgen -e | grep -E '^PIP_' | while IFS= read -r v; do printf '%s\n' ${!v}; done
    } 2>/dev/null | sed -E 's|/*$||; s|^file://(.*)/[^/]+$|\1|' | grep '^/' | sort -u)
lent=() seen=()
for f in /etc/resolv.conf /etc/hosts /etc/ssl/certs/ca-certificates.crt "${pipconf[@]}" "${pipdirs[@]}"; do
    [[ -e $f && $f != "$top"* ]] || continue
    # once, and not inside a directory already lent
    for s in "${seen[@]}"; do [[ $f != "$s" && $f != "$s"/* ]] || continue 2; done
    seen+=("$f")
    lent+=("$(realpath "$f")=$f")
done

unshare --mount --propagation private bash -euo pipefail -c '
    root=$1 top=$2 cache=$3 cmd=$4; shift 4
    made=() mounted=()
    while [[ $1 != -- ]]; do
        src=${1%%=*} dst=$root${1#*=}; shift
        if [[ ! -e $dst ]]; then
            # a mount point that the root lacks: its first missing ancestor
            # is removed again afterwards
            top_new=$dst
            while [[ ! -e $(dirname "$top_new") ]]; do top_new=$(dirname "$top_new"); done
            made=("$top_new" "${made[@]}")
            mkdir -p "$(dirname "$dst")"
            if [[ -d $src ]]; then mkdir "$dst"; else : > "$dst"; fi
        fi
        mount --bind "$src" "$dst"
        mount -o remount,bind,ro "$dst"
        mounted=("$dst" "${mounted[@]}")
    done
    shift
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    mkdir -p "$root$top" "$root$cache"
    mount --bind "$top" "$root$top"
    mount --bind "$cache" "$root$cache"
    rc=0
    chroot "$root" /usr/bin/env -i "$@" /bin/bash -euo pipefail -c "cd $top && $cmd" || rc=$?
    for dst in "${mounted[@]}"; do umount "$dst"; done
    for dst in "${made[@]}"; do rm -rf "$dst"; done
    exit $rc
' run "$root" "$top" "$cache" "$cmd" "${lent[@]}" -- "${envs[@]}"
