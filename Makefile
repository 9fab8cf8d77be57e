# `make demo` and `make test` do all set-up themselves (Debian packages, pinned npm packages).
BUILD ?= build
JOBS ?= $(shell nproc)
PY := /usr/bin/python3
SHELL := /bin/bash
# cmake's inner makes would otherwise announce every directory they enter and leave.
MAKEFLAGS += --no-print-directory

.PHONY: setup build test test-cpp test-python demo bench clean fuzz fuzz-build

setup:
	@bash tools/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# One line per test is noise: only failures (with their output) and the summary are shown.
test-cpp: build
	@set -o pipefail; cd $(BUILD) && ctest --output-on-failure -j $(JOBS) | grep -Ev '^ *Start +[0-9]+: |Passed +[0-9.]+ sec$$|^Test project '

test-python: build
	@PYTHONPATH=$(CURDIR)/python $(PY) -m pytest -q tests/python

test: test-cpp test-python

demo: build
	@PYTHONPATH=$(CURDIR)/python $(PY) examples/demo.py

bench: build
	@PYTHONPATH=$(CURDIR)/python $(PY) bench/run.py

# Fuzzing: every target under fuzz/ for FUZZ_SECONDS seconds each, built with clang into its own
# directory. Fails on any crash, leak, time-out or out-of-memory.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz-build: setup
	@bash tools/setup-fuzz.sh
	@cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	@bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
