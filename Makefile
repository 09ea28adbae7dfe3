# One entry point for developers and CI. `make demo` and `make test` do all
# the set-up on a fresh machine.
PYTHON ?= python3
VENV := .venv
VENV_SAN := .venv-san
PY := $(VENV)/bin/python
PY_SAN := $(VENV_SAN)/bin/python
PIP_FLAGS := --disable-pip-version-check -q

.PHONY: all setup system venv build demo test bench sanitize fuzz fuzz-build clean

all: test

system:
	bash scripts/install-yyjson.sh

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install $(PIP_FLAGS) --upgrade pip

venv: $(PY)

# Rebuilds the extension whenever the sources changed; the CMake build dir is reused.
build: system venv
	$(PY) -m pip install $(PIP_FLAGS) ".[test]"

setup: build

demo: build
	$(PY) demo/demo.py

test: build
	$(PY) -m pytest -q

bench: system venv
	$(PY) -m pip install $(PIP_FLAGS) ".[bench]"
	$(PY) benchmarks/run.py

# The same suite against a build with AddressSanitizer and UBSan; the
# interpreter itself is not instrumented, so the runtimes are preloaded and
# pymalloc is off so that ASan sees every object allocation.
SAN_LIBS = $(shell g++ -print-file-name=libasan.so):$(shell g++ -print-file-name=libubsan.so)
sanitize: system
	test -x $(PY_SAN) || $(PYTHON) -m venv $(VENV_SAN)
	$(PY_SAN) -m pip install $(PIP_FLAGS) \
	    -C cmake.define.TESSARO_SANITIZE=ON -C cmake.build-type=RelWithDebInfo \
	    -C build-dir=build/sanitize ".[test]"
	LD_PRELOAD="$(SAN_LIBS)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    $(PY_SAN) -m pytest -q -p no:cacheprovider

# Coverage-guided fuzzing (fuzz/README.md): a clang build with libFuzzer
# counters and ASan/UBSan in its own venv and build dir, driven by atheris,
# which is built from source against the same clang.
VENV_FUZZ := .venv-fuzz
PY_FUZZ := $(VENV_FUZZ)/bin/python
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_CLANG ?= clang-14
fuzz-build: system
	bash scripts/install-fuzz-tools.sh
	test -x $(PY_FUZZ) || $(PYTHON) -m venv $(VENV_FUZZ)
	$(PY_FUZZ) -c "import atheris" 2>/dev/null || \
	    CLANG_BIN=$$(command -v $(FUZZ_CLANG)) $(PY_FUZZ) -m pip install $(PIP_FLAGS) \
	    --no-binary atheris "atheris>=2.3"
	CC=$(FUZZ_CLANG) CXX=$(subst clang,clang++,$(FUZZ_CLANG)) $(PY_FUZZ) -m pip install $(PIP_FLAGS) \
	    -C cmake.define.TESSARO_FUZZ=ON -C cmake.build-type=RelWithDebInfo \
	    -C build-dir=build/fuzz ".[fuzz]"

fuzz: fuzz-build
	$(PY_FUZZ) fuzz/run.py --seconds $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build $(VENV) $(VENV_SAN) $(VENV_FUZZ)
