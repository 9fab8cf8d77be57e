# `make demo` and `make test` do all set-up themselves (Debian packages, pinned npm packages).
BUILD ?= build
JOBS ?= $(shell nproc)
PY := /usr/bin/python3
SHELL := /bin/bash
# cmake's inner makes would otherwise announce every directory they enter and leave.
MAKEFLAGS += --no-print-directory

.PHONY: setup build test test-cpp test-python demo bench clean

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

clean:
	rm -rf $(BUILD)
