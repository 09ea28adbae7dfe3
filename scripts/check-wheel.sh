#!/usr/bin/env bash
# Installs a repaired wheel into a fresh virtualenv and runs
# scripts/wheel_smoke.py against it from an empty directory, inside a private
# mount namespace in which every system copy of libyyjson is covered by an
# empty file: the wheel passes only if it brings its own copy.
#
# usage: check-wheel.sh PYTHON WHEEL
set -euo pipefail
python=${1:?usage: check-wheel.sh PYTHON WHEEL}
wheel=$(realpath "${2:?usage: check-wheel.sh PYTHON WHEEL}")
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --disable-pip-version-check -q --no-index --no-deps "$wheel"
cp "$here/wheel_smoke.py" "$work/"
: > "$work/empty"

# Every file the dynamic loader could resolve libyyjson to, symlinks followed
# (a bind mount lands on the link's target).
mapfile -t hidden < <(
    { ldconfig -p | awk '/libyyjson/ {print $NF}'
      compgen -G '/usr/lib*/libyyjson*' || true
      compgen -G '/usr/lib*/*/libyyjson*' || true
      compgen -G '/usr/local/lib*/libyyjson*' || true
    } | xargs -r realpath -e 2>/dev/null | sort -u)
echo "hiding: ${hidden[*]:-(no system libyyjson found)}"

# As root a mount namespace is enough; otherwise map ourselves to root in a
# user namespace, which may create bind mounts in its own mount namespace.
ns=(unshare --mount --propagation private)
[[ $(id -u) -eq 0 ]] || ns+=(--map-root-user)

"${ns[@]}" bash -euo pipefail -c '
    work=$1; shift
    for f in "$@"; do mount --bind "$work/empty" "$f"; done
    cd "$work"
    exec "$work/venv/bin/python" -I wheel_smoke.py "$@"
' check "$work" "${hidden[@]}"
