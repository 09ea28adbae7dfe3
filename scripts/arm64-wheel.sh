#!/usr/bin/env bash
# Builds and repairs the aarch64 wheels for the interpreters of Debian
# release SUITE (python3 for bookworm and trixie; python3.14 and python3.15
# for sid) inside its emulated arm64 root; zig cross-compiles (it is an
# x86-64 binary and runs natively there) against trixie's arm64 yyjson under
# build/yyjson. Each wheel is left in build/aarch64/SUITE-X.Y-dist/repaired
# for arm64-test.sh, which puts it into wheelhouse/ once its suite has passed;
# an older one for the same interpreter is taken out of wheelhouse/ here.
#
# usage: arm64-wheel.sh SUITE
set -euo pipefail
suite=${1:?usage: arm64-wheel.sh SUITE}
cd "$(dirname "$0")/.."
top=$PWD
root=build/roots/$suite-arm64
target=aarch64-linux-gnu.2.17
tools=$top/build/zig/$target
yyjson=$top/build/yyjson/arm64/usr/lib/aarch64-linux-gnu

bash scripts/debian-root.sh "$suite" arm64 "$root"
bash scripts/fetch-yyjson.sh arm64 build/yyjson/arm64
bash scripts/zig-toolchain.sh build/zig/pkg/ziglang/zig "$target" "$tools" "${ZIG_CACHE:-build/zig/cache}"

# Debian's pyconfig.h includes its multiarch twin as
# <aarch64-linux-gnu/python3.X/pyconfig.h>, which zig does not look for; the
# root's /usr/include is therefore searched, but only after zig's own glibc
# headers (-idirafter, below).

for python in $(cat "$root/.pythons"); do
    ver=$(bash scripts/root-run.sh "$root" "$python -c 'import sys; print(\"%d.%d\" % sys.version_info[:2])'")
    out=$top/build/aarch64/$suite-$ver-dist
    # The build tools live in a virtualenv of that interpreter, made again
    # when the wheels downloaded for it change.
    deps=build/aarch64/pydeps-$ver
    bash scripts/arm64-pydeps.sh "$ver" "$deps"
    venv=/opt/wheel-venv-$ver
    stamp=$(cat "$deps/.stamp")
    if [[ ! -e $root$venv/.stamp-$stamp ]]; then
        reqs=$(python3 scripts/requirements.py build-system group:build group:wheel | grep -E -v '^(twine|build)\b')
        nice bash scripts/root-run.sh "$root" "
            rm -rf $venv && $python -m venv $venv
            $venv/bin/python -m pip install -q --no-index --find-links $top/$deps $(echo "$reqs" | sed "s/.*/'&'/" | tr '\n' ' ')
            touch $venv/.stamp-$stamp"
    fi

    rm -rf "$out"
    start=$SECONDS
    nice bash scripts/root-run.sh "$root" "
        # (bookworm's pip 23.0 has no -C)
        $venv/bin/python -m pip wheel -q --no-build-isolation --no-deps \
            --config-settings=build-dir=$top/build/aarch64/$suite-$ver-build \
            --config-settings=cmake.define.CMAKE_CXX_COMPILER=$tools/c++ \
            --config-settings=cmake.define.CMAKE_AR=$tools/ar \
            --config-settings=cmake.define.CMAKE_RANLIB=$tools/ranlib \
            --config-settings=cmake.define.CMAKE_CXX_SCAN_FOR_MODULES=OFF \
            --config-settings=cmake.define.CMAKE_CXX_FLAGS=-idirafter/usr/include \
            --config-settings=cmake.define.yyjson_DIR=$yyjson/cmake/yyjson \
            -w $out/raw .
        LD_LIBRARY_PATH=$yyjson PATH=$venv/bin:\$PATH \
            auditwheel repair --plat manylinux_2_17_aarch64 -w $out/repaired $out/raw/*.whl
        $venv/bin/auditwheel show $out/repaired/*.whl"
    tag=cp${ver/./}
    rm -f wheelhouse/tessaro_native-*-"$tag"-"$tag"-*aarch64.whl
    echo "aarch64 wheel ($suite, $python): $(basename "$out"/repaired/*.whl) in $((SECONDS - start)) s, untested"
done
