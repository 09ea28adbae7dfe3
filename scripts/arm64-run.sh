#!/usr/bin/env bash
# Runs a shell command line as root inside an arm64 root made by
# arm64-root.sh, in a private mount namespace (so nothing stays mounted), with
# /proc, /dev, a fresh /tmp and this worktree at the same path as outside.
# Nothing of this environment passes through but CI.
#
# usage: arm64-run.sh ROOT COMMAND
set -euo pipefail
root=$(realpath "${1:?usage: arm64-run.sh ROOT COMMAND}")
cmd=${2:?usage: arm64-run.sh ROOT COMMAND}
top=$(cd "$(dirname "$0")/.." && pwd)

envs=(PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb)
while IFS= read -r var; do
    envs+=("$var=${!var}")
done < <(compgen -e | grep -E '^CI$' || true)

unshare --mount --propagation private bash -euo pipefail -c '
    root=$1 top=$2 cmd=$3; shift 3
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    mkdir -p "$root$top"
    mount --bind "$top" "$root$top"
    exec chroot "$root" /usr/bin/env -i "$@" /bin/bash -euo pipefail -c "cd $top && $cmd"
' run "$root" "$top" "$cmd" "${envs[@]}"
