# Set-up, build, run and test. Every target installs what is missing first.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?=

.PHONY: all deps build run test test-asan test-tsan bench fuzz clean

all: build

deps:
	@bash tools/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	@bash tools/run.sh $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

# Suppressions name third-party libraries only (tests/sanitizers/README.md).
SAN := $(CURDIR)/tests/sanitizers

test-asan:
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	 LSAN_OPTIONS=suppressions=$(SAN)/lsan.supp:print_suppressions=0 \
	 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	 $(MAKE) --no-print-directory test BUILD=build-asan CMAKE_FLAGS="-DTUNVANE_SANITIZE=address -DTUNVANE_E2E=OFF"

test-tsan:
	@TSAN_OPTIONS=suppressions=$(SAN)/tsan.supp:halt_on_error=0 \
	 $(MAKE) --no-print-directory test BUILD=build-tsan CMAKE_FLAGS="-DTUNVANE_SANITIZE=thread -DTUNVANE_E2E=OFF"

bench: deps
	@cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTUNVANE_BENCH=ON -DTUNVANE_E2E=OFF >/dev/null
	@cmake --build build-release -j$(JOBS)
	@bash bench/run.sh build-release

SECONDS ?= 60
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUNVANE_FUZZ=ON -DTUNVANE_E2E=OFF >/dev/null
	@cmake --build build-fuzz -j$(JOBS) --target fuzz_load
	@bash tests/fuzz/run.sh build-fuzz $(SECONDS)

clean:
	rm -rf build build-asan build-tsan build-release build-fuzz
