# make run   - install what is missing, build and start the program
# make test  - install what is missing, build and run every test
# make build - build only
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test clean

all: build

deps:
	@scripts/install-deps.sh

configure:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: deps build
	./$(BUILD)/korvane-surface

test: deps build
	@scripts/run-tests.sh $(BUILD)

clean:
	rm -rf $(BUILD)
