# `make run` builds and starts the client; `make test` builds everything, runs every test and
# then `make test-sanitizers`: the C++ tests again under AddressSanitizer and UndefinedBehavior-
# Sanitizer. `make package` builds the Debian package into the build folder. All install what
# they need first (scripts/setup.sh, as root or through sudo).
BUILD ?= build
SAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

SANITIZE := -fsanitize=address,undefined -fno-omit-frame-pointer
# -O1 and line tables only: a third of the compile time of -O2 -g, with whole stack traces. GCC's
# flow warnings misfire on instrumented code (std::regex).
SAN_OPT := -O1 -g1 -DNDEBUG -Wno-maybe-uninitialized
# Any finding fails its test, but for what tests/lsan.supp and tests/ubsan.supp name. Stacks are
# unwound in full, so a leak is matched to the library it comes from.
SAN_ENV := ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 \
           UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$(CURDIR)/tests/ubsan.supp \
           LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0

.PHONY: setup configure build run test test-sanitizers package clean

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
	$(MAKE) --no-print-directory test-sanitizers

# The page's npm tests ran under `make test` already; only the C++ tests run here, less the
# package's, whose program is the release build's.
test-sanitizers: setup
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_C_FLAGS=$(SANITIZE)" "-DCMAKE_CXX_FLAGS=$(SANITIZE)" \
	  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$(SAN_OPT)" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(SAN_OPT)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$(SANITIZE)" "-DCMAKE_SHARED_LINKER_FLAGS=$(SANITIZE)"
	cmake --build $(SAN_BUILD) -j $(JOBS)
	$(SAN_ENV) ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) --timeout 600 -E '^(ui_|package)'

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
