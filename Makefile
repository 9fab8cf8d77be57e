# `make demo` and `make test` do all set-up themselves (Debian packages, pinned npm packages).
BUILD ?= build
JOBS ?= $(shell nproc)
PY := /usr/bin/python3
SHELL := /bin/bash
# cmake's inner makes would otherwise announce every directory they enter and leave.
MAKEFLAGS += --no-print-directory

.PHONY: setup build test test-cpp test-python demo bench clean fuzz fuzz-build test-asan docs

setup:
	@bash tools/setup.sh

# Line tables only (-g1): backtraces keep their files and lines, and the build takes a third less
# time than with full debug information. Unity builds compile eight sources of a target as one
# unit, which halves the build (each unit parses the shared headers once); `UNITY=OFF` builds
# file by file, for quicker rebuilds while editing.
UNITY ?= ON
UNITY_FLAGS = -DCMAKE_UNITY_BUILD=$(UNITY) -DCMAKE_UNITY_BUILD_BATCH_SIZE=8
build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" $(UNITY_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# One line per test is noise: only failures (with their output) and the summary are shown.
test-cpp: build
	@set -o pipefail; cd $(BUILD) && ctest --output-on-failure -j $(JOBS) | grep -Ev '^ *Start +[0-9]+: |Passed +[0-9.]+ sec$$|^Test project '

# The Python suite runs in JOBS processes at once (pytest-xdist), which share its tests out; many of
# them wait on timers or the GPU's threads for much of their time.
test-python: build
	@PYTHONPATH=$(CURDIR)/python $(PY) -m pytest -q -n $(JOBS) tests/python

test: test-cpp test-python

# The whole suite (C++ and Python, GPU tests included) built with AddressSanitizer and
# UndefinedBehaviorSanitizer in its own build directory; any report fails the run. No
# optimisation (-O0: its build takes a third less time than at -O1, more than its slower tests
# give back), line tables only and no benchmark programs keep it short enough for CI on two cores.
# Dawn, Mesa and the interpreter are not instrumented: tools/asan/lsan.supp lists the leaks
# inside them that are left alone, each with its reason. The interpreter runs with the sanitizer
# runtime preloaded and the system allocator.
ASAN_BUILD ?= build-asan
# g++ 12 takes asio's coroutine frame allocator for a mismatched new/delete pair once instrumented.
# g++'s `undefined` group leaves out float-cast-overflow (a double out of an integer's range
# converted to it), which is named on its own.
ASAN_FLAGS := -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer \
	-Wno-mismatched-new-delete
# g++ 12's sanitizer runtime guesses where a library's dynamic thread-local block begins from a header
# glibc no longer writes; when the block lands 16 bytes past a page the guess is garbage and the leak
# check faults at exit ("Tracer caught signal 11"). Not intercepting __tls_get_addr leaves those blocks
# to be found as ordinary heap blocks, reached from each thread's vector of them.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0:intercept_tls_get_addr=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tools/asan/lsan.supp:print_suppressions=0
test-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1" \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -g1" -DVARNU_BENCH=OFF -DCMAKE_CXX_FLAGS="$(ASAN_FLAGS)" -DCMAKE_C_FLAGS="$(ASAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(ASAN_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(ASAN_FLAGS)" \
	  -DCMAKE_MODULE_LINKER_FLAGS="$(ASAN_FLAGS)" -DVARNU_PACKAGE_DIR=$(CURDIR)/$(ASAN_BUILD)/python/varnu $(UNITY_FLAGS) >/dev/null
	@$(ASAN_ENV) cmake --build $(ASAN_BUILD) -j $(JOBS)
	@set -o pipefail; cd $(ASAN_BUILD) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) | grep -Ev '^ *Start +[0-9]+: |Passed +[0-9.]+ sec$$|^Test project '
	@$(ASAN_ENV) LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" PYTHONMALLOC=malloc \
	  VARNU_BUILD=$(CURDIR)/$(ASAN_BUILD) VARNU_PYTHON=$(CURDIR)/$(ASAN_BUILD)/python \
	  PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/python $(PY) -m pytest -q -n $(JOBS) -p no:cacheprovider tests/python

# The layer reference, written from the reader declarations; the test LayerReference.Current
# fails when it is stale.
docs: build
	@$(BUILD)/tools/varnu_layer_reference --write docs/layers.md

demo: build
	@PYTHONPATH=$(CURDIR)/python $(PY) examples/demo.py

bench: build
	@PYTHONPATH=$(CURDIR)/python $(PY) bench/run.py

# Fuzzing: every target under fuzz/ for FUZZ_SECONDS seconds each (JOBS targets at a time), built
# with clang into its own directory. Fails on any crash, leak, time-out or out-of-memory.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz-build: setup
	@bash tools/setup-fuzz.sh
	@cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	@bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
