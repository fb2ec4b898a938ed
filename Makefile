# Set-up, build and test entry points. `make test` installs what is missing,
# builds everything once and runs the C++ and Python tests.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build
# Parallel jobs: the cores, or fewer when the free memory would not hold as
# many compilers (about 1.5 GiB each; 2.5 GiB for clang under the sanitizers,
# FUZZ_JOBS). CMakeLists.txt caps the compile jobs the same way.
free_jobs = $(shell n=$$(nproc); m=$$(awk -v per=$(1) '/^MemAvailable:/ { print int($$2 / 1024 / per) }' /proc/meminfo 2>/dev/null); \
  [ -n "$$m" ] && [ "$$m" -lt "$$n" ] && n=$$m; [ "$$n" -lt 1 ] && n=1; echo $$n)
ifndef JOBS
JOBS := $(call free_jobs,1536)
endif
ifndef FUZZ_JOBS
FUZZ_JOBS := $(call free_jobs,2560)
endif
NANOBIND_VERSION := 2.9.2
DEBS := cmake ninja-build ccache g++ pkg-config libgtest-dev libzstd-dev libre2-dev
PIP_PKGS := nanobind==$(NANOBIND_VERSION) scikit-build-core pytest pytest-xdist numpy pyarrow pandas duckdb mypy

.PHONY: all deps venv configure build build-python test test-cpp test-python test-stubs sanitize tsan run bench clean fuzz-deps fuzz fuzz-run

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
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVIK_BENCH=OFF -DPython_EXECUTABLE=$(abspath $(VPY))

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The extension module with the package files and stubs beside it: what the
# examples need, without the C++ tests.
build-python: configure
	cmake --build $(BUILD) -j $(JOBS) --target dravik_python

test-cpp: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-python: build
	@if ls tests/python/test_*.py >/dev/null 2>&1 && [ -d $(BUILD)/python/dravik ]; then \
	  PYTHONPATH=$(abspath $(BUILD))/python $(VPY) -m pytest tests/python -q -n $(JOBS); \
	else echo "no Python tests yet"; fi

# The type stubs beside the extension: strict mypy over the package, then
# stubtest against the built module (its cache stays in the build directory).
test-stubs: build
	cd $(BUILD) && PYTHONPATH=$(abspath $(BUILD))/python $(abspath $(VPY)) -m mypy --strict -p dravik
	cd $(BUILD) && PYTHONPATH=$(abspath $(BUILD))/python $(abspath $(VPY)) -m mypy.stubtest dravik \
	  --allowlist $(abspath py/module/stubtest_allowlist.txt)

test: test-cpp test-python test-stubs

# The sanitizer run of the C++ tests shares the fuzz build: one clang build
# with AddressSanitizer and UndefinedBehaviorSanitizer serves both.
# Which suites it runs is set in CMakeLists.txt (DRAVIK_FUZZ); SANITIZE_SKIP
# names single tests that are too slow under the sanitizers, if any.
SANITIZE_SKIP :=

# The tests run in JOBS shards side by side; every shard must pass.
sanitize: fuzz
	@set -e; pids=""; for i in $$(seq 0 $$(($(JOBS) - 1))); do \
	  GTEST_TOTAL_SHARDS=$(JOBS) GTEST_SHARD_INDEX=$$i ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    ./$(FUZZ_BUILD)/dravik_tests --gtest_brief=1 $(if $(SANITIZE_SKIP),--gtest_filter=-$(SANITIZE_SKIP)) > $(FUZZ_BUILD)/shard-$$i.log 2>&1 & \
	  pids="$$pids $$!"; done; \
	failed=0; i=0; for p in $$pids; do \
	  if ! wait $$p; then failed=1; echo "== sanitizer shard $$i failed"; cat $(FUZZ_BUILD)/shard-$$i.log; \
	  else tail -n 3 $(FUZZ_BUILD)/shard-$$i.log; fi; i=$$((i + 1)); done; \
	exit $$failed

tsan: deps $(VENV)/.stamp
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVIK_TSAN=ON -DDRAVIK_PYTHON=OFF -DDRAVIK_BENCH=OFF
	cmake --build build-tsan -j $(FUZZ_JOBS)
	TSAN_OPTIONS=halt_on_error=1 ./build-tsan/dravik_tests --gtest_filter='Pool*:Cell*:Scoped*:Mapping*:BlockPool*'

# Fuzzing: clang-19 with libFuzzer, ASan and UBSan, in its own build directory;
# the engine library, the C++ tests, the fuzz/fuzz_*.cpp targets and the
# fuzz/seed_*.cpp seed writers are built. `make fuzz-run` writes each target's seeds and runs
# it for FUZZ_SECONDS (a target fuzz_X takes its seeds from seed_X, if any).
FUZZ_BUILD := build-fuzz
FUZZ_DEBS := clang-19 libclang-rt-19-dev
FUZZ_SECONDS ?= 60

fuzz-deps:
	@missing=""; for p in $(FUZZ_DEBS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "missing Debian packages; run: sudo apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi

# The sanitizer build compiles in the same units as the release build (about
# a fifth less CPU time than its files apart); FUZZ_UNITY=OFF compiles every
# file on its own, which also checks that each file includes what it uses.
FUZZ_UNITY ?= ON
fuzz: deps fuzz-deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DDRAVIK_FUZZ=ON -DDRAVIK_UNITY=$(FUZZ_UNITY) -DDRAVIK_TESTS=ON -DDRAVIK_PYTHON=OFF -DDRAVIK_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(FUZZ_JOBS)

# The targets run JOBS at a time, each with its own log, printed when it ends;
# every target runs to its end even when another fails.
fuzz-run: fuzz
	@set -e; for t in $(FUZZ_BUILD)/fuzz_*; do \
	  [ -x "$$t" ] || continue; name=$$(basename $$t); name=$${name#fuzz_}; \
	  corpus=$(FUZZ_BUILD)/corpus/$$name; mkdir -p $$corpus; \
	  if [ -x $(FUZZ_BUILD)/seed_$$name ]; then $(FUZZ_BUILD)/seed_$$name $$corpus; fi; \
	done; \
	ls $(FUZZ_BUILD)/fuzz_* | xargs -P $(JOBS) -I{} sh -c 'name=$$(basename {}); name=$${name#fuzz_}; \
	  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 {} -max_total_time=$(FUZZ_SECONDS) -max_len=131072 \
	     -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus/$$name \
	     > $(FUZZ_BUILD)/fuzz-$$name.log 2>&1; \
	  then echo "== fuzzed $$name for $(FUZZ_SECONDS) s"; tail -n 6 $(FUZZ_BUILD)/fuzz-$$name.log; \
	  else echo "== fuzzing $$name failed"; tail -n 80 $(FUZZ_BUILD)/fuzz-$$name.log; exit 1; fi'

run: build-python
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) examples/quickstart.py

# The Python benches compare against DuckDB and pandas, installed here only.
BENCH_BUILD := build-bench

bench: deps $(VENV)/.stamp
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVIK_TESTS=OFF -DPython_EXECUTABLE=$(abspath $(VPY))
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	$(VPY) -m pip install -q duckdb polars pandas cramjam
	@for b in $(BENCH_BUILD)/bench_*; do echo "== $$b"; $$b; done
	@for b in bench/*.py; do echo "== $$b"; PYTHONPATH=$(abspath $(BENCH_BUILD))/python $(VPY) $$b; done

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) build-asan build-tsan $(FUZZ_BUILD)
