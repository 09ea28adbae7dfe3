# One entry point for developers and CI; every target does its own set-up on
# a fresh machine.
#
# PYTHON picks the interpreter: a command or a path. With pyenv, either
# `make test PYTHON=python3.12` (the newest 3.12 that pyenv has) or
# `PYENV_VERSION=3.12.1 make test`. Each interpreter X.Y gets its own
# virtualenvs (.venv-X.Y, .venv-X.Y-san) and CMake build directories
# (build/X.Y-release, build/X.Y-sanitize), kept between runs: the package is
# reinstalled only when a file under src/, CMakeLists.txt or pyproject.toml
# changed, and then CMake recompiles only what changed.
PYTHON ?= python3

PIP := -m pip install --disable-pip-version-check -q
SOURCES := $(shell find src -type f -not -name '*.pyc') scripts/stubgen.py CMakeLists.txt pyproject.toml

# Interpreters that Debian has only in sid, whose glibc is newer than a
# stable release's: a target given one of them that this machine lacks runs
# in a native sid root (scripts/debian-root.sh, made on first use and kept in
# TESSARO_CACHE), with this worktree at the same path.
ROOT_PYTHONS := python3.14 python3.14d python3.15

ifneq ($(filter-out clean system build/native/%,$(or $(MAKECMDGOALS),all)),)
PYEXE := $(shell scripts/resolve-python '$(PYTHON)' 2>/dev/null)
ifeq ($(PYEXE)$(TESSARO_ROOT),)
ifneq ($(filter $(PYTHON),$(ROOT_PYTHONS)),)
ROOT_DELEGATE := 1
endif
endif
ifeq ($(PYEXE)$(ROOT_DELEGATE),)
$(error no Python interpreter for PYTHON=$(PYTHON) (give a path, or select it with PYENV_VERSION=3.x.y))
endif
# X.Y with the ABI flags (3.14d for a Py_DEBUG build): each gets its own
# virtualenvs and build directories.
PYVER := $(if $(PYEXE),$(shell '$(PYEXE)' -c 'import sys; print("%d.%d%s" % (sys.version_info[:2] + (sys.abiflags,)))'))
endif

ifdef ROOT_DELEGATE
# Every goal at once, in one make inside the root; the variables given on
# this command line go along.
ROOT_GOALS := $(or $(MAKECMDGOALS),all)
.PHONY: $(ROOT_GOALS)
$(firstword $(ROOT_GOALS)):
	TESSARO_MAKE_VARS='$(MAKEOVERRIDES)' bash scripts/root-make.sh '$(PYTHON)' $(ROOT_GOALS)
$(wordlist 2,$(words $(ROOT_GOALS)),$(ROOT_GOALS)): $(firstword $(ROOT_GOALS))
	@:
else

VENV := .venv-$(PYVER)
VENV_SAN := .venv-$(PYVER)-san
BUILD := build/$(PYVER)-release
BUILD_SAN := build/$(PYVER)-sanitize
DIST := build/$(PYVER)-dist
PY := $(VENV)/bin/python
PY_SAN := $(VENV_SAN)/bin/python
VENV_COV := .venv-$(PYVER)-cov
BUILD_COV := build/$(PYVER)-coverage
PY_COV := $(VENV_COV)/bin/python
VENV_FUZZ := .venv-$(PYVER)-fuzz
PY_FUZZ := $(VENV_FUZZ)/bin/python

.PHONY: all system setup build demo test bench bench-publish sanitize typecheck format format-check wheel wheel-one sdist check-wheel bench-wheel \
    wheel-aarch64 test-aarch64 fuzz fuzz-build fuzz-check soak soak-tools soak-check soak-bench clean

all: test

system:
	bash scripts/install-yyjson.sh

setup build: $(VENV)/.installed

# --- Virtualenvs -----------------------------------------------------------
# The package is built without build isolation so that CMake's build
# directory stays valid between runs; its build requirements and the test
# extra therefore live in the virtualenv, refreshed when pyproject.toml changes.

$(PY) $(PY_SAN) $(PY_COV) $(PY_FUZZ):
	'$(PYEXE)' -m venv $(patsubst %/bin/python,%,$@)
	$@ $(PIP) --upgrade pip

%/.deps: pyproject.toml scripts/requirements.py | %/bin/python
	$*/bin/python scripts/requirements.py build-system group:build extra:test > $*/requirements-dev.txt
	$*/bin/python $(PIP) -r $*/requirements-dev.txt
	touch $@

$(VENV)/.group-%: pyproject.toml scripts/requirements.py | $(VENV)/.deps
	$(PY) scripts/requirements.py group:$* > $@.txt
	$(PY) $(PIP) -r $@.txt
	touch $@

$(VENV)/.extra-%: pyproject.toml scripts/requirements.py | $(VENV)/.deps
	$(PY) scripts/requirements.py extra:$* > $@.txt
	$(PY) $(PIP) -r $@.txt
	touch $@

$(VENV)/.installed: $(SOURCES) $(VENV)/.deps
	bash scripts/install-yyjson.sh
	$(PY) $(PIP) --no-build-isolation --no-deps -C build-dir=$(BUILD) .
	touch $@

$(VENV_SAN)/.installed: $(SOURCES) $(VENV_SAN)/.deps
	bash scripts/install-yyjson.sh
	$(PY_SAN) $(PIP) --no-build-isolation --no-deps -C build-dir=$(BUILD_SAN) \
	    -C cmake.define.TESSARO_SANITIZE=ON -C cmake.build-type=RelWithDebInfo .
	touch $@

# --- Everyday targets ------------------------------------------------------

demo: $(VENV)/.installed
	$(PY) demo/demo.py

test: $(VENV)/.installed
	$(PY) -m pytest -q

# The output buffer's own checks (tests/native), always with ASan and UBSan,
# whichever suite runs them: tests/test_dumps.py asks for this target, which
# recompiles only what changed. It does not depend on the interpreter, so one
# build serves them all.
NATIVE_BUILD := build/native
NATIVE_CXX ?= g++
NATIVE_FLAGS := -std=c++20 -O1 -g -fsanitize=address,undefined -pthread
vpath %.cpp tests/native src/json

$(NATIVE_BUILD)/buffer_check: $(NATIVE_BUILD)/buffer_check.o $(NATIVE_BUILD)/buffer.o
	$(NATIVE_CXX) $(NATIVE_FLAGS) $^ -o $@

# The table of field names that execute_json matches keys with
# (tests/test_execute_json.py asks for it), under hashes that collide.
$(NATIVE_BUILD)/name_table_check: $(NATIVE_BUILD)/name_table_check.o
	$(NATIVE_CXX) $(NATIVE_FLAGS) $^ -o $@

# The host and a root build here in turn with different compilers and C
# libraries: a change of either rebuilds the driver.
NATIVE_ID := $(shell $(NATIVE_CXX) -dumpfullversion 2>/dev/null) $(TESSARO_ROOT)
$(NATIVE_BUILD)/.toolchain: FORCE
	@mkdir -p $(@D)
	@echo '$(NATIVE_ID)' | cmp -s - $@ || echo '$(NATIVE_ID)' > $@
FORCE:

$(NATIVE_BUILD)/%.o: %.cpp Makefile $(NATIVE_BUILD)/.toolchain
	@mkdir -p $(@D)
	$(NATIVE_CXX) $(NATIVE_FLAGS) -MMD -MP -c $< -o $@

-include $(wildcard $(NATIVE_BUILD)/*.d)

# A run writes build/bench/X.Y/, one folder per interpreter; bench-publish
# copies that interpreter's last run over the committed records and redraws
# their table and chart: benchmarks/results/ for 3.11, where the README
# links them, benchmarks/results/X.Y/ for any other (`make bench-publish
# PYTHON=python3.14` publishes the sid root's run in benchmarks/results/3.14/).
BENCH_OUT := build/bench/$(PYVER)
BENCH_RESULTS := benchmarks/results$(if $(filter 3.11,$(PYVER)),,/$(PYVER))
bench: $(VENV)/.installed $(VENV)/.extra-bench
	$(PY) benchmarks/run.py --out $(BENCH_OUT) $(BENCH_FLAGS)

bench-publish: $(VENV)/.extra-bench
	@test -f $(BENCH_OUT)/raw/machine.json || { echo "bench-publish: no run in $(BENCH_OUT); run make bench first" >&2; exit 1; }
	mkdir -p $(BENCH_RESULTS)/raw
	rm -f $(BENCH_RESULTS)/raw/*.json
	cp $(BENCH_OUT)/raw/*.json $(BENCH_RESULTS)/raw/
	$(PY) benchmarks/report.py $(BENCH_RESULTS)

# The same suite against a build with AddressSanitizer and UBSan; the
# interpreter itself is not instrumented, so the runtimes are preloaded and
# pymalloc is off so that ASan sees every object allocation.
SAN_LIBS = $(shell g++ -print-file-name=libasan.so):$(shell g++ -print-file-name=libubsan.so)
sanitize: $(VENV_SAN)/.installed
	LD_PRELOAD="$(SAN_LIBS)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    $(PY_SAN) -m pytest -q -p no:cacheprovider

# The suite against a gcov build (unoptimised, its own virtualenv and build
# directory), then the lines and branches of src/ that it ran, file by file
# with the totals last (scripts/coverage-table.py). Branches that only a C++
# throw takes, and those that the compiler proves unreachable, are left out:
# neither is a path through the source that a test could choose. The counts
# start from zero at each run; build/X.Y-coverage/coverage.json keeps the
# last run's per-line detail.
$(VENV_COV)/.installed: $(SOURCES) $(VENV_COV)/.deps
	bash scripts/install-yyjson.sh
	$(PY_COV) scripts/requirements.py group:coverage > $(VENV_COV)/requirements-cov.txt
	$(PY_COV) $(PIP) -r $(VENV_COV)/requirements-cov.txt
	$(PY_COV) $(PIP) --no-build-isolation --no-deps -C build-dir=$(BUILD_COV) \
	    -C cmake.define.TESSARO_COVERAGE=ON -C cmake.build-type=Debug .
	touch $@

GCOVR_FLAGS := --root . --filter 'src/' --gcov-executable gcov --exclude-throw-branches \
    --exclude-unreachable-branches --merge-lines --gcov-ignore-parse-errors=negative_hits.warn
coverage: $(VENV_COV)/.installed
	find $(BUILD_COV) -name '*.gcda' -delete
	nice $(PY_COV) -m pytest -q -p no:cacheprovider
	nice $(VENV_COV)/bin/gcovr $(GCOVR_FLAGS) -j 4 --object-directory $(BUILD_COV) \
	    --json $(BUILD_COV)/coverage.json --json-summary $(BUILD_COV)/summary.json
	$(PY_COV) scripts/coverage-table.py $(BUILD_COV)/summary.json

# mypy reads the stubs installed with the package, as a user's checker would,
# and checks the package's own Python module (tessaro.plans) as installed;
# the sample is also run, so that its calls are known to work, and every
# function's and method's stub is compared with the signature that the
# binding reports at run time. The demo comes last so that its result does not
# hide the others'.
typecheck: $(VENV)/.installed $(VENV)/.group-typecheck
	$(PY) -m mypy --strict tests/typing/sample.py
	$(PY) -m mypy --strict -p tessaro.plans
	$(PY) tests/typing/sample.py
	$(PY) tests/typing/check_stubs.py
	$(PY) -m mypy --strict demo/demo.py

# One layout for every C++ source (.clang-format); format-check, run by CI,
# fails on a file that `make format` would change.
CXX_SOURCES = $(shell git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/native/*.cpp' 'tests/native/*.hpp' 'fuzz/*.cpp')
format: $(VENV)/.group-format
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)

format-check: $(VENV)/.group-format
	$(VENV)/bin/clang-format --dry-run -Werror $(CXX_SOURCES)

# --- Distribution ----------------------------------------------------------
# Release wheels are compiled by zig's clang for glibc 2.17 (manylinux2014),
# with its libc++ linked in, against Debian trixie's yyjson 0.10 unpacked under
# build/yyjson, in build directories of their own; development builds stay on
# the system compiler. auditwheel then copies libyyjson into the wheel and
# refuses a wheel that needs more than glibc 2.17.
ZIG_HOME := build/zig
ZIG := $(ZIG_HOME)/pkg/ziglang/zig
# What takes long to make and outlives a clone (zig's libc++ builds, the
# arm64 roots) is kept here as well; zig's cache is keyed by its own hashes.
TESSARO_CACHE ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/tessaro-native
export TESSARO_CACHE
export ZIG_CACHE ?= $(TESSARO_CACHE)/zig
# 3.14 and 3.15 are built in the sid root where this machine lacks them.
WHEEL_PYTHONS ?= python3.11 python3.12 python3.13 python3.14 python3.15
WHEEL_TARGET := x86_64-linux-gnu.2.17
WHEEL_PLAT := manylinux_2_17_x86_64
WHEEL_BUILD := build/$(PYVER)-wheel
WHEEL_TOOLS := $(CURDIR)/$(ZIG_HOME)/$(WHEEL_TARGET)
YYJSON_AMD64 := build/yyjson/amd64
WHEEL_CMAKE := -C cmake.define.CMAKE_CXX_COMPILER=$(WHEEL_TOOLS)/c++ \
    -C cmake.define.CMAKE_AR=$(WHEEL_TOOLS)/ar -C cmake.define.CMAKE_RANLIB=$(WHEEL_TOOLS)/ranlib \
    -C cmake.define.CMAKE_CXX_SCAN_FOR_MODULES=OFF \
    -C cmake.define.yyjson_DIR=$(CURDIR)/$(YYJSON_AMD64)/usr/lib/x86_64-linux-gnu/cmake/yyjson
# Debian's pyconfig.h includes its multiarch twin, which zig does not look
# for: in a root the system headers are searched, but after zig's glibc's.
ifneq ($(TESSARO_ROOT),)
WHEEL_CMAKE += -C cmake.define.CMAKE_CXX_FLAGS=-idirafter/usr/include
endif

# The virtualenv's pip: Debian's interpreters in the roots have none of their own.
$(ZIG_HOME)/.installed: pyproject.toml scripts/requirements.py | $(PY)
	mkdir -p $(ZIG_HOME)
	$(PY) scripts/requirements.py group:zig > $(ZIG_HOME)/requirements.txt
	rm -rf $(ZIG_HOME)/pkg
	$(PY) $(PIP) --target $(ZIG_HOME)/pkg -r $(ZIG_HOME)/requirements.txt
	touch $@

# One wheel for each interpreter in WHEEL_PYTHONS that this machine has; 3.14
# and 3.15 come from the sid root where it lacks them.
wheel:
	@for py in $(WHEEL_PYTHONS); do \
	    if exe=$$(scripts/resolve-python $$py 2>/dev/null); then \
	        $(MAKE) --no-print-directory wheel-one PYTHON=$$exe || exit 1; \
	    elif [ -z "$(TESSARO_ROOT)" ] && echo " $(ROOT_PYTHONS) " | grep -q " $$py "; then \
	        $(MAKE) --no-print-directory wheel-one PYTHON=$$py || exit 1; \
	    else echo "wheel: $$py not found, skipped"; fi; \
	done

wheel-one: $(VENV)/.deps $(VENV)/.group-wheel $(ZIG_HOME)/.installed
	bash scripts/fetch-yyjson.sh amd64 $(YYJSON_AMD64)
	bash scripts/zig-toolchain.sh $(ZIG) $(WHEEL_TARGET) $(WHEEL_TOOLS) $(ZIG_CACHE)
	rm -rf $(DIST)/raw $(DIST)/repaired
	nice $(PY) -m pip wheel --disable-pip-version-check -q --no-build-isolation --no-deps \
	    -C build-dir=$(WHEEL_BUILD) $(WHEEL_CMAKE) -w $(DIST)/raw .
	LD_LIBRARY_PATH=$(CURDIR)/$(YYJSON_AMD64)/usr/lib/x86_64-linux-gnu PATH="$(CURDIR)/$(VENV)/bin:$$PATH" \
	    auditwheel repair --plat $(WHEEL_PLAT) -w $(DIST)/repaired $(DIST)/raw/*.whl
	mkdir -p wheelhouse && cp $(DIST)/repaired/*.whl wheelhouse/
	@echo "repaired wheel: wheelhouse/$$(basename $(DIST)/repaired/*.whl)"

sdist: $(VENV)/.deps $(VENV)/.group-wheel
	rm -rf $(DIST)/sdist
	$(PY) -m build --sdist --no-isolation --outdir $(DIST)/sdist .
	mkdir -p dist && cp $(DIST)/sdist/*.tar.gz dist/

# The repaired wheel, installed into a virtualenv of its own, against the
# development build on every benchmark case (benchmarks/compare_builds.py):
# ratios of wheel time to development-build time. BENCH_WHEEL_FLAGS=--callgrind
# counts instructions instead, which the machine's load does not change.
BENCH_WHEEL_FLAGS ?=
bench-wheel: wheel-one $(VENV)/.installed
	rm -rf $(DIST)/bench-venv
	'$(PYEXE)' -m venv $(DIST)/bench-venv
	$(DIST)/bench-venv/bin/python $(PIP) --no-index --no-deps $(DIST)/repaired/*.whl
	nice $(PY) benchmarks/compare_builds.py $(PY) $(DIST)/bench-venv/bin/python \
	    --out $(DIST)/bench-callgrind $(BENCH_WHEEL_FLAGS)

# Installs the repaired wheel into a fresh virtualenv and uses it from outside
# the source tree with the system's libyyjson hidden; auditwheel must find it
# within glibc 2.17.
check-wheel: wheel-one sdist
	$(VENV)/bin/twine check --strict $(DIST)/repaired/*.whl $(DIST)/sdist/*.tar.gz
	$(VENV)/bin/auditwheel show $(DIST)/repaired/*.whl | tee $(DIST)/auditwheel-show.txt
	tr -s ' \n' ' ' < $(DIST)/auditwheel-show.txt | grep -q 'platform tag: "$(WHEEL_PLAT)"' || \
	    { echo "check-wheel: auditwheel does not report $(WHEEL_PLAT)" >&2; exit 1; }
	bash scripts/check-wheel.sh '$(PYEXE)' $(DIST)/repaired/*.whl

# --- aarch64 wheels ----------------------------------------------------------
# Built and tested in emulated Debian arm64 roots (qemu-user-static through
# binfmt_misc; scripts/debian-root.sh), one for each Debian release whose
# interpreters the wheels are for: bookworm (3.11), trixie (3.13), sid (3.14
# and 3.15). pip and CMake run emulated, zig (an x86-64 binary) compiles
# natively for aarch64. The roots stay under build/roots, and an archive of
# each in TESSARO_CACHE.
AARCH64_SUITES ?= bookworm trixie

wheel-aarch64: $(ZIG_HOME)/.installed
	bash scripts/fetch-yyjson.sh arm64 build/yyjson/arm64
	@for s in $(AARCH64_SUITES); do bash scripts/arm64-wheel.sh $$s || exit 1; done

test-aarch64:
	@for s in $(AARCH64_SUITES); do bash scripts/arm64-test.sh $$s || exit 1; done

# --- Fuzzing (fuzz/README.md) -----------------------------------------------
# A clang build with libFuzzer counters and ASan/UBSan in its own virtualenv
# and build directory, driven by atheris built from source against the same
# clang, so that coverage reaches the native code.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
# clang 14 on the host (bookworm); in a root, its newest clang.
FUZZ_CLANG ?= $(if $(TESSARO_ROOT),$(notdir $(lastword $(sort $(wildcard /usr/bin/clang-[0-9]*)))),clang-14)

$(VENV_FUZZ)/.installed: $(SOURCES) $(VENV_FUZZ)/.deps
	bash scripts/install-yyjson.sh
	bash scripts/install-fuzz-tools.sh $(FUZZ_CLANG)
	$(PY_FUZZ) -c "import atheris" 2>/dev/null || \
	    CLANG_BIN=$$(command -v $(FUZZ_CLANG)) $(PY_FUZZ) $(PIP) --no-binary atheris "atheris>=2.3"
	CC=$(FUZZ_CLANG) CXX=$(subst clang,clang++,$(FUZZ_CLANG)) \
	    $(PY_FUZZ) $(PIP) --no-build-isolation --no-deps -C build-dir=build/$(PYVER)-fuzz \
	    -C cmake.define.TESSARO_FUZZ=ON -C cmake.build-type=RelWithDebInfo .
	touch $@

fuzz-build: $(VENV_FUZZ)/.installed

fuzz: $(VENV_FUZZ)/.installed
	$(PY_FUZZ) fuzz/run.py --seconds $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Faults injected into a scratch copy of the sources, each of which the
# harnesses or the property tests must find (fuzz/check.py); CI runs one.
FUZZ_CHECK_SECONDS ?= 120
FUZZ_CHECK_FAULTS ?=
FUZZ_CHECK_FLAGS ?=
fuzz-check: $(VENV_FUZZ)/.installed
	nice $(PY_FUZZ) fuzz/check.py --seconds $(FUZZ_CHECK_SECONDS) $(FUZZ_CHECK_FLAGS) $(FUZZ_CHECK_FAULTS)

# --- Soak (soak/run.py) ----------------------------------------------------
# soak/app.py under uvicorn with SOAK_WORKERS worker processes on 127.0.0.1,
# driven by Debian's wrk (installed here when missing) for SOAK_SECONDS with
# valid and hostile bodies; every answer is compared with the Python route's,
# and the workers' RSS must level off. `timeout` bounds the whole run; the
# runner stops the server however it ends. soak-check shows that a wrong
# answer, a handler error and a leak each make it fail; soak-bench gives the README's
# requests per second per worker against the Python route alone, msgspec
# and pydantic.
SOAK_SECONDS ?= 60
SOAK_WORKERS ?= 2
SOAK_ROUNDS ?= 3
SOAK_FLAGS ?=
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)
soak-tools:
	@command -v wrk >/dev/null || { $(SUDO) apt-get update -qq && $(SUDO) apt-get install -y -qq wrk >/dev/null; } || \
	    { echo "soak: wrk is missing and could not be installed (apt-get install wrk)" >&2; exit 1; }

soak: $(VENV)/.installed $(VENV)/.group-soak soak-tools
	timeout --kill-after=30 $$(( $(SOAK_SECONDS) * 2 + 300 )) \
	    nice $(PY) soak/run.py --workers $(SOAK_WORKERS) --seconds $(SOAK_SECONDS) $(SOAK_FLAGS)

soak-check: $(VENV)/.installed $(VENV)/.group-soak soak-tools
	timeout --kill-after=30 600 nice $(PY) soak/check.py

soak-bench: $(VENV)/.installed $(VENV)/.group-soak soak-tools
	timeout --kill-after=30 $$(( $(SOAK_ROUNDS) * 4 * ($(SOAK_SECONDS) + 30) + 300 )) \
	    nice $(PY) soak/run.py --workers $(SOAK_WORKERS) --bench $(SOAK_ROUNDS) --seconds $(SOAK_SECONDS) $(SOAK_FLAGS)

# Bytecode caches anywhere in the tree but under .git; build/ and the
# virtualenvs are gone by then.
clean:
	rm -rf build dist wheelhouse .venv* .mypy_cache .pytest_cache
	find . -path ./.git -prune -o -name __pycache__ -type d -prune -exec rm -rf {} +

endif  # ROOT_DELEGATE
