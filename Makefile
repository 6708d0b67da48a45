# make run     - install what is missing, build the program and start it
# make test    - install what is missing, build and run every test
# make build   - build everything (says what to install when something lacks)
# make deps    - install what is missing (Debian packages, Node.js, npm packages)
# make install - install the program, its icon and its .desktop entry
#                (PREFIX, default ~/.local)
# make test-sanitize - build and run the tests under AddressSanitizer +
#                UBSan (build-asan) and ThreadSanitizer (build-tsan)
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local
LOG_FILE = $${XDG_STATE_HOME:-$$HOME/.local/state}/ch.ostraval.korvane.zoduraz/korvane-surface.log
SHELL := /bin/bash
NODE_ENV := source scripts/node-env.sh &&

.PHONY: all deps configure build run test test-sanitize install clean

all: build

deps:
	@scripts/install-deps.sh

configure:
	@$(NODE_ENV) cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null

build:
	@scripts/check-deps.sh
	@$(MAKE) --no-print-directory configure
	@$(NODE_ENV) cmake --build $(BUILD) -j $(JOBS)

# Only what the program needs, quietly; the build's output goes to a file
# that is shown when the build fails.
run: deps configure
	@echo "building the program (output in $(BUILD)/make-run.log)"
	@$(NODE_ENV) cmake --build $(BUILD) -j $(JOBS) --target korvane-surface > $(BUILD)/make-run.log 2>&1 \
	  || { tail -n 40 $(BUILD)/make-run.log; echo "build failed: see $(BUILD)/make-run.log"; exit 1; }
	@echo "starting $(BUILD)/korvane-surface; its log is $(LOG_FILE)"
	@./$(BUILD)/korvane-surface

test: deps
	@$(MAKE) --no-print-directory configure
	@$(NODE_ENV) cmake --build $(BUILD) -j $(JOBS)
	@scripts/run-tests.sh $(BUILD)

test-sanitize: deps
	@scripts/run-sanitize.sh

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)
	-@gtk-update-icon-cache -q -t $(PREFIX)/share/icons/hicolor 2>/dev/null || true
	-@update-desktop-database -q $(PREFIX)/share/applications 2>/dev/null || true
	@echo "installed $(PREFIX)/bin/korvane-surface and its menu entry"

clean:
	rm -rf $(BUILD)
