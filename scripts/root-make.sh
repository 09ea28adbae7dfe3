#!/usr/bin/env bash
# Runs make GOAL... with PYTHON inside the native sid root (debian-root.sh),
# for the interpreters that Debian ships only in sid; the Makefile calls this
# when PYTHON names one that this machine lacks. Make variables from the outer
# command line come in TESSARO_MAKE_VARS, as make quotes them.
#
# usage: root-make.sh PYTHON GOAL...
set -euo pipefail
python=${1:?usage: root-make.sh PYTHON GOAL...}
shift
cd "$(dirname "$0")/.."
root=build/roots/sid-amd64

bash scripts/debian-root.sh sid amd64 "$root"
if ! grep -qw -- "$python" "$root/.pythons"; then
    echo "error: the sid root has $(cat "$root/.pythons"), not $python" >&2
    exit 1
fi
echo "make $* PYTHON=$python in the sid root $root"
exec nice bash scripts/root-run.sh "$root" \
    "MAKEFLAGS=$(printf %q " -- ${TESSARO_MAKE_VARS:-}") make --no-print-directory $(printf '%q ' "$@") PYTHON=$(printf %q "$python")"
