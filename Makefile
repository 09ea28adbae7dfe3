# One entry point for developers and CI. `make demo` and `make test` do all
# the set-up on a fresh machine.
PYTHON ?= python3
VENV := .venv
VENV_SAN := .venv-san
PY := $(VENV)/bin/python
PY_SAN := $(VENV_SAN)/bin/python
PIP_FLAGS := --disable-pip-version-check -q

.PHONY: all setup system venv build demo test bench sanitize clean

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
	$(PY) benchmarks/run.py $(BENCH_FLAGS)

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

clean:
	rm -rf build $(VENV) $(VENV_SAN)
