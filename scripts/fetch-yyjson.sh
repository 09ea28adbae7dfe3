#!/usr/bin/env bash
# Unpacks Debian trixie's libyyjson-dev and libyyjson0 (0.10.x) for ARCH
# (amd64, arm64) into DIR, for release wheels: their include directory holds
# yyjson.h alone, so no header of the build machine's C library can reach a
# compile aimed at an older glibc. apt works from a private state under DIR and
# leaves the machine's own configuration alone.
#
# usage: fetch-yyjson.sh ARCH DIR
set -euo pipefail
arch=${1:?usage: fetch-yyjson.sh ARCH DIR}
dir=${2:?usage: fetch-yyjson.sh ARCH DIR}
want_prefix="0.10."

if [[ -e $dir/.version ]]; then
    echo "yyjson $(cat "$dir/.version") for $arch in $dir"
    exit 0
fi

mkdir -p "$(dirname "$dir")"
dir=$(realpath "$dir")
apt=$dir.apt
rm -rf "$dir" "$dir.tmp" "$apt"
mkdir -p "$apt"/{lists/partial,archives/partial,etc/sources.list.d,etc/preferences.d}
: > "$apt/status"
cat > "$apt/etc/sources.list" <<'SRC'
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main
SRC
opts=(-o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
      -o "Dir::State=$apt" -o "Dir::State::Lists=$apt/lists" -o "Dir::State::status=$apt/status"
      -o "Dir::Cache=$apt" -o "Dir::Cache::Archives=$apt/archives"
      -o "Dir::Etc::SourceList=$apt/etc/sources.list" -o "Dir::Etc::SourceParts=$apt/etc/sources.list.d"
      -o "Dir::Etc::Preferences=$apt/etc/preferences" -o "Dir::Etc::PreferencesParts=$apt/etc/preferences.d"
      -o "APT::Sandbox::User=root" -o "Debug::NoLocking=1" -q)
apt-get "${opts[@]}" update
(cd "$apt/archives" && apt-get "${opts[@]}" download "libyyjson-dev:$arch" "libyyjson0:$arch")

version=$(dpkg-deb -f "$apt"/archives/libyyjson-dev_*.deb Version)
if [[ $version != ${want_prefix}* ]]; then
    echo "error: trixie has libyyjson-dev $version for $arch, need ${want_prefix}x" >&2
    exit 1
fi
mkdir -p "$dir.tmp"
for deb in "$apt"/archives/*.deb; do dpkg-deb -x "$deb" "$dir.tmp"; done
echo "$version" > "$dir.tmp/.version"
rm -rf "$apt"
mv "$dir.tmp" "$dir"
echo "yyjson $version for $arch in $dir"
