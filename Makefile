# Set-up, build, run, test and package. Every target first installs the Debian packages it
# needs that are missing (tools/install-deps.sh): `make run` and `make install` only what
# building and running need (and the demonstration's tools where there is no display),
# `make deb` what packing adds, the others everything.
BUILD ?= build
# As many compile jobs as the machine has cores; `make JOBS=2 ...` for fewer.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DEB_BUILD ?= build-deb
# The build's own output only: cmake --build runs make under this make, which would
# otherwise announce every directory it enters and leaves.
MAKEFLAGS += --no-print-directory

CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

.PHONY: all deps build run install deb test check stress suite-check test-asan test-tsan bench fuzz clean

all: build

deps:
	@bash tools/install-deps.sh run demo package test

build: deps
	@$(CONFIGURE) -DTUNVANE_TESTS=ON >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

# The program alone: no test packages, no tests built. Without a display the demonstration
# runs instead, which also needs the tool that reads the controls' places from the template.
RUN_TARGETS = Tunvane $(if $(DISPLAY)$(WAYLAND_DISPLAY),,tunvane_dialog_rects)

run:
	@bash tools/install-deps.sh run $(if $(DISPLAY)$(WAYLAND_DISPLAY),,demo)
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target $(RUN_TARGETS)
	@bash tools/run.sh $(BUILD)

# make install [PREFIX=/usr/local] [DESTDIR=...]
# Installed in place (no DESTDIR), the entry is fitted to this session and the desktop's MIME
# and application databases under the prefix are brought up to date, as Debian's triggers
# do for the package, so that file managers know .umx files and offer Tunvane for them at
# once (tools/finish-install.sh: the full path where PATH lacks the prefix's bin, and a
# user's own players left the module types they have).
install:
	@bash tools/install-deps.sh run
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target Tunvane
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"
	@[ -n "$(DESTDIR)" ] || bash tools/finish-install.sh "$(PREFIX)"

# The Debian package, from a release tree of its own built with Debian's build flags (the
# hardening among them is what every build has): $(DEB_BUILD)/tunvane_VERSION_ARCH.deb
deb:
	@bash tools/install-deps.sh run package
	@export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	 cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DTUNVANE_TESTS=OFF \
	   -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	   -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" >/dev/null
	@cmake --build $(DEB_BUILD) -j$(JOBS) --target Tunvane
	@cd $(DEB_BUILD) && cpack -G DEB >/dev/null && ls "$$PWD"/tunvane_*.deb

# Tests run as many at a time as the machine has cores (TEST_JOBS). Those that play through a
# real sound server (label realtime) each hold one of REALTIME_SLOTS slots, a third of the
# cores and at least two, so that they do not crowd each other; a test that loads the whole
# machine itself runs alone. `make check` is the fast group: the framework, the music
# library and the program, with no sound server and no display. The stress cases (a screen
# reader under hundreds of rounds) take minutes: `make stress`.
NPROC := $(shell nproc)
TEST_JOBS ?= $(NPROC)
REALTIME_SLOTS ?= $(shell n=$$(($(NPROC) / 3)); echo $$((n < 2 ? 2 : n)))
CTEST = cd $(BUILD) && printf '{"version":{"major":1,"minor":0},"local":[{"realtime":[{"id":"0","slots":%d}]}]}\n' \
	  $(REALTIME_SLOTS) >realtime-slots.json && \
	ctest --output-on-failure -j$(TEST_JOBS) --timeout 300 --resource-spec-file realtime-slots.json

test: build
	@$(CTEST) -LE stress

check: build
	@$(CTEST) -L '^(framework|musiclib|app|hostile|layers|dist)$$' -LE '^(realtime|e2e|stress)$$'

stress: build
	@$(CTEST) -L stress

# `make test` in a clone of its own, once quiet and RUNS times with half of the cores busy.
RUNS ?= 5
suite-check:
	@bash tools/suite-check.sh $(RUNS)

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
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUNVANE_FUZZ=ON -DTUNVANE_TESTS=ON -DTUNVANE_E2E=OFF >/dev/null
	@cmake --build build-fuzz -j$(JOBS) --target fuzz_load
	@bash tests/fuzz/run.sh build-fuzz $(SECONDS)

clean:
	rm -rf build build-asan build-tsan build-release build-fuzz $(DEB_BUILD)
