# `make demo` and `make test` do all set-up themselves (Debian packages, pinned npm packages).
BUILD ?= build
JOBS ?= $(shell nproc)
PY := /usr/bin/python3

.PHONY: setup build test test-cpp test-python demo bench clean

setup:
	@bash tools/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python: build
	@PYTHONPATH=$(CURDIR)/python $(PY) -m pytest -q tests/python

test: test-cpp test-python

demo: build
	@PYTHONPATH=$(CURDIR)/python $(PY) examples/demo.py

bench: build
	@PYTHONPATH=$(CURDIR)/python $(PY) bench/run.py

clean:
	rm -rf $(BUILD)
