#!/usr/bin/env bash
# Installs Debian's clang with its sanitizer and libFuzzer runtimes, which the
# coverage-guided fuzzing build needs (atheris is then built against it).
#
# usage: install-fuzz-tools.sh [clang-N]     (default clang-14)
set -euo pipefail
clang=${1:-clang-14}
ver=${clang#clang-}
[[ $ver =~ ^[0-9]+$ ]] || { echo "error: want clang-N, not $clang" >&2; exit 1; }

pkgs=(clang-$ver libclang-rt-$ver-dev llvm-$ver)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ ${#missing[@]} -eq 0 ]]; then
    echo "fuzz tools already installed"
    exit 0
fi

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
