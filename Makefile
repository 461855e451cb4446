# The two commands: `make run` and `make test`. Each does all the set-up it needs.
# `make install` / `make uninstall` put the program where the desktop finds it (PREFIX,
# default /usr/local; DESTDIR for a staging root), stripped, with its debug information split
# off under $(PREFIX)/lib/debug and linked from the program (SPLIT_DEBUG=0 leaves it out).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
SPLIT_DEBUG ?= 1
# Seconds per phase (set-up, configure, build, then the test suites); .ci/run prints the table.
PHASES ?= $(BUILD)/phase-times.tsv
TIMED = ./scripts/phase-times $(PHASES) run

# `make fuzz`: longer fuzzing with a random seed, outside the test run (scripts/fuzz):
# FUZZ_SECONDS per target, FUZZ_TARGETS to pick some, FUZZ_ARGS for more libFuzzer flags.
FUZZ_SECONDS ?= 300

.PHONY: run test setup build configure clean install uninstall fuzz format

setup:
	$(TIMED) setup ./scripts/setup

configure: setup
	$(TIMED) configure cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	$(TIMED) build cmake --build $(BUILD) -j $(JOBS)

# A per-user desktop entry for this build tree first, so that links of the program's scheme
# (the browser sign-in's way back) reach it. Ctrl+C is how a terminal user ends the program,
# which then exits with 130: a normal end here, not an error of make's. The recipe's shell
# waits for the program instead of dying of the same SIGINT (a trap, not an ignore, so the
# program starts with the default action and installs its own).
run: build
	./scripts/install user-entry $(BUILD) >/dev/null
	trap : INT; ./scripts/run-app $(BUILD) || [ $$? -eq 130 ]

test: build
	MURMUR_PHASE_TIMES=$(abspath $(PHASES)) ./scripts/run-tests $(BUILD)

install: build
	PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" SPLIT_DEBUG="$(SPLIT_DEBUG)" ./scripts/install install $(BUILD)

fuzz: setup
	FUZZ_SECONDS="$(FUZZ_SECONDS)" ./scripts/fuzz $(BUILD)

# The native sources in the pinned clang-format's form and the pages in the pinned Prettier's
# (scripts/format; --check only lists).
format: setup
	./scripts/format

uninstall:
	PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" ./scripts/install uninstall

clean:
	rm -rf $(BUILD)
