# Set-up, build and test entry points. `make test` installs what is missing,
# builds everything once and runs the C++ and Python tests.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build
JOBS ?= $(shell nproc)
NANOBIND_VERSION := 2.9.2
DEBS := cmake ninja-build ccache g++ pkg-config libgtest-dev libzstd-dev libre2-dev
PIP_PKGS := nanobind==$(NANOBIND_VERSION) scikit-build-core pytest numpy pyarrow mypy

.PHONY: all deps venv configure build test test-cpp test-python sanitize tsan run bench clean

all: build

deps:
	@missing=""; for p in $(DEBS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "missing Debian packages; run: sudo apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi

$(VENV)/.stamp: Makefile
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q $(PIP_PKGS)
	touch $@

venv: $(VENV)/.stamp

$(BUILD)/build.ninja: deps $(VENV)/.stamp CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(VPY))

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-python: build
	@if ls tests/python/test_*.py >/dev/null 2>&1 && [ -d $(BUILD)/python/dravik ]; then \
	  PYTHONPATH=$(abspath $(BUILD))/python $(VPY) -m pytest tests/python -q; \
	else echo "no Python tests yet"; fi

test: test-cpp test-python

sanitize: deps $(VENV)/.stamp
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DDRAVIK_SANITIZE=ON -DDRAVIK_PYTHON=OFF -DDRAVIK_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ./build-asan/dravik_tests --gtest_brief=1

tsan: deps $(VENV)/.stamp
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVIK_TSAN=ON -DDRAVIK_PYTHON=OFF -DDRAVIK_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ./build-tsan/dravik_tests --gtest_filter='Pool*:Cell*:Scoped*:Mapping*'

run: build
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) examples/quickstart.py

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) build-asan build-tsan
