#!/usr/bin/env bash
# Downloads, on this host, the aarch64 wheels that building (build system,
# the build and wheel groups) and testing (the test extra) need for CPython
# X.Y into DIR, so that pip in the emulated root installs them with
# --no-index: the root needs no network, no pip configuration and no CA
# bundle, and no resolver runs emulated. Done again when pyproject.toml
# changes.
#
# usage: arm64-pydeps.sh X.Y DIR
set -euo pipefail
ver=${1:?usage: arm64-pydeps.sh X.Y DIR}
dir=${2:?usage: arm64-pydeps.sh X.Y DIR}
cd "$(dirname "$0")/.."
stamp=$(cat pyproject.toml scripts/arm64-pydeps.sh | sha256sum | cut -c1-16)
if [[ -e $dir/.stamp && $(cat "$dir/.stamp") == "$stamp" ]]; then
    exit 0
fi
# twine and build are for the host's sdist and checks only.
mapfile -t reqs < <(python3 scripts/requirements.py build-system group:build group:wheel extra:test |
                    grep -E -v '^(twine|build)\b')
rm -rf "$dir"
python3 -m pip download -q --disable-pip-version-check --only-binary=:all: \
    --platform manylinux2014_aarch64 --platform manylinux_2_17_aarch64 --platform linux_aarch64 \
    --implementation cp --python-version "$ver" -d "$dir" "${reqs[@]}"
echo "$stamp" > "$dir/.stamp"
