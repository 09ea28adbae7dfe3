#!/usr/bin/env bash
# Installs each aarch64 wheel made for Debian release SUITE (arm64-wheel.sh)
# into a fresh virtualenv of its interpreter in the emulated arm64 root, and
# runs the suite there against it; only a wheel whose suite passed is put into
# wheelhouse/. The root has no libyyjson of its own, so the wheel must bring
# its copy.
#
# usage: arm64-test.sh SUITE
set -euo pipefail
suite=${1:?usage: arm64-test.sh SUITE}
cd "$(dirname "$0")/.."
top=$PWD
root=build/roots/$suite-arm64

bash scripts/debian-root.sh "$suite" arm64 "$root"
reqs=$(python3 scripts/requirements.py extra:test | sed "s/.*/'&'/" | tr '\n' ' ')
shopt -s nullglob
failed=()
for python in $(cat "$root/.pythons"); do
    ver=$(bash scripts/root-run.sh "$root" "$python -c 'import sys; print(\"%d.%d\" % sys.version_info[:2])'")
    tag=cp${ver/./}
    deps=build/aarch64/pydeps-$ver
    bash scripts/arm64-pydeps.sh "$ver" "$deps"
    wheels=(build/aarch64/$suite-$ver-dist/repaired/tessaro_native-*-"$tag"-"$tag"-*aarch64.whl)
    if (( ${#wheels[@]} != 1 )); then
        echo "error: want one $tag aarch64 wheel from $suite, found ${#wheels[@]} (make wheel-aarch64)" >&2
        exit 1
    fi
    # The virtualenv lives in the root's /tmp, which is new for each run.
    start=$SECONDS
    if nice bash scripts/root-run.sh "$root" "
        $python -m venv /tmp/venv
        /tmp/venv/bin/python -m pip install -q --no-index --find-links $top/$deps $reqs
        /tmp/venv/bin/python -m pip install -q --no-index --no-deps $top/${wheels[0]}
        cd /tmp && /tmp/venv/bin/python -c 'import platform, tessaro._json as j; print(platform.machine(), j.__file__)'
        cd $top && /tmp/venv/bin/python -m pytest -q -p no:cacheprovider tests"; then
        mkdir -p wheelhouse
        cp "${wheels[0]}" wheelhouse/
        echo "aarch64 suite ($suite, $python) passed in $((SECONDS - start)) s: wheelhouse/$(basename "${wheels[0]}")"
    else
        # The next interpreter is still tested; this wheel is not shipped.
        echo "aarch64 suite ($suite, $python) FAILED in $((SECONDS - start)) s: $(basename "${wheels[0]}") not put into wheelhouse/" >&2
        failed+=("$python")
    fi
done
if (( ${#failed[@]} )); then
    echo "error: the aarch64 suite failed on $suite for ${failed[*]}" >&2
    exit 1
fi
