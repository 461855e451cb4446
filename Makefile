# The two commands: `make run` and `make test`. Each does all the set-up it needs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Seconds per phase (set-up, configure, build, then the test suites); .ci/run prints the table.
PHASES ?= $(BUILD)/phase-times.tsv
TIMED = ./scripts/phase-times $(PHASES) run

.PHONY: run test setup build configure clean

setup:
	$(TIMED) setup ./scripts/setup

configure: setup
	$(TIMED) configure cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	$(TIMED) build cmake --build $(BUILD) -j $(JOBS)

run: build
	./scripts/run-app $(BUILD)

test: build
	MURMUR_PHASE_TIMES=$(abspath $(PHASES)) ./scripts/run-tests $(BUILD)

clean:
	rm -rf $(BUILD)
