# `make run` builds and starts the client; `make test` builds everything and runs every test.
# `make package` builds the Debian package into the build folder.
# All install what they need first (scripts/setup.sh, as root or through sudo).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test package clean

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/shell/korvanta

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
