#!/usr/bin/env bash
# Installs yyjson 0.10.x from Debian trixie, pinned so nothing else moves to trixie.
set -euo pipefail

want_prefix="0.10."
have=$(dpkg-query -W -f='${Version}' libyyjson-dev 2>/dev/null || true)
if [[ "$have" == ${want_prefix}* ]]; then
    echo "libyyjson-dev $have already installed"
    exit 0
fi

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"

$sudo tee /etc/apt/sources.list.d/tessaro-trixie.sources >/dev/null <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC

# Priority 100 keeps every other package on the current release.
$sudo tee /etc/apt/preferences.d/tessaro-trixie >/dev/null <<'PIN'
Package: *
Pin: release n=trixie
Pin-Priority: 100
PIN

# Only trixie's index is fetched (the others' lists are kept as they are):
# the two packages need nothing that is not installed already, and a
# release whose index fails to refresh cannot stop it.
$sudo apt-get update -q -o APT::Get::List-Cleanup=false \
    -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::Etc::SourceList=/etc/apt/sources.list.d/tessaro-trixie.sources
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q libyyjson-dev/trixie libyyjson0/trixie

have=$(dpkg-query -W -f='${Version}' libyyjson-dev)
if [[ "$have" != ${want_prefix}* ]]; then
    echo "error: trixie provided libyyjson-dev $have, need ${want_prefix}x" >&2
    exit 1
fi
echo "installed libyyjson-dev $have"
