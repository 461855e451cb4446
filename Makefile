# The two commands: `make run` and `make test`. Each does all the set-up it needs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test setup build configure clean

setup:
	./scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./scripts/run-app $(BUILD)

test: build
	./scripts/run-tests $(BUILD)

clean:
	rm -rf $(BUILD)
