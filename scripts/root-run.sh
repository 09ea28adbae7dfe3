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

envs=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb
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
    # The root as a mount point of its own, so that a mount namespace made
    # inside it (check-wheel.sh) can change the propagation of its "/".
    mount --bind "$root" "$root"
    while [[ $1 != -- ]]; do
        src=${1%%=*} dst=$root${1#*=}; shift
        # A mount point that the root lacks stays there, empty: removing it
        # could reach a mount that another run has made on it.
        if [[ ! -e $dst ]]; then
            mkdir -p "$(dirname "$dst")"
            if [[ -d $src ]]; then mkdir -p "$dst"; else : >> "$dst"; fi
        fi
        mount --bind "$src" "$dst"
        mount -o remount,bind,ro "$dst"
    done
    shift
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    mkdir -p "$root$top" "$root$cache"
    mount --bind "$top" "$root$top"
    mount --bind "$cache" "$root$cache"
    exec chroot "$root" /usr/bin/env -i "$@" /bin/bash -euo pipefail -c "cd $top && $cmd"
' run "$root" "$top" "$cache" "$cmd" "${lent[@]}" -- "${envs[@]}"
