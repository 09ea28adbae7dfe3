#!/usr/bin/env bash
# Makes this x86-64 machine ready to make and enter Debian roots for ARCH
# (amd64, arm64): debootstrap and zstd (for the archived roots) always; for
# arm64 also qemu-user-static, binfmt_misc mounted and the aarch64 handler
# enabled. A missing tool is installed with apt; what cannot be had is an
# error, never a skip.
#
# usage: root-host.sh ARCH
set -euo pipefail
arch=${1:?usage: root-host.sh ARCH}
case $arch in amd64|arm64) ;; *) echo "error: unknown ARCH $arch" >&2; exit 1 ;; esac

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"

qemu_found() { [[ -x /usr/libexec/qemu-binfmt/aarch64-binfmt-P || -x /usr/bin/qemu-aarch64-static ]]; }
pkgs=()
command -v debootstrap >/dev/null || pkgs+=(debootstrap)
command -v zstd >/dev/null || pkgs+=(zstd)
[[ $arch != arm64 ]] || qemu_found || pkgs+=(qemu-user-static binfmt-support)
if (( ${#pkgs[@]} )); then
    echo "installing ${pkgs[*]}"
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -q || true
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q "${pkgs[@]}" || true
fi
for tool in debootstrap zstd; do
    command -v $tool >/dev/null || { echo "error: $tool is missing and could not be installed" >&2; exit 1; }
done
[[ $arch == arm64 ]] || exit 0

if ! qemu_found; then
    echo "error: qemu-user-static (qemu-aarch64-static) is missing and could not be installed; arm64 programs cannot run here" >&2
    exit 1
fi
bm=/proc/sys/fs/binfmt_misc
if [[ ! -e $bm/register ]]; then
    $sudo mount -t binfmt_misc binfmt_misc "$bm" || {
        echo "error: cannot mount binfmt_misc at $bm; arm64 programs cannot run here" >&2
        exit 1
    }
fi
if [[ ! -e $bm/qemu-aarch64 ]]; then
    $sudo update-binfmts --enable qemu-aarch64 || true
fi
if ! grep -qx enabled "$bm/qemu-aarch64" 2>/dev/null; then
    echo "error: the qemu-aarch64 binfmt_misc handler is not registered; arm64 programs cannot run here" >&2
    exit 1
fi
