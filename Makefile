# The front door. Each target installs the Debian packages that it lacks.

PRESET ?= release
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 300
FUZZ_TARGETS ?= $(notdir $(wildcard fuzz/corpus/*))
BIN = build/$(PRESET)/bin
SOURCES = $(shell find $(wildcard include src examples tests bench fuzz) -name '*.h' -o -name '*.cpp')

.PHONY: demo build test bench check check-format check-layers check-package lint sanitize fuzz format clean
.NOTPARALLEL:

build:
	@scripts/install-packages build test bench
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

# Builds only the library and its programs, so it needs the fewest packages.
demo:
	@scripts/install-packages build
	cmake --preset release -B build/demo -DQZ_BUILD_TESTS=OFF
	cmake --build build/demo -j $(JOBS)
	@scripts/demo build/demo/bin

test: build
	ctest --preset $(PRESET) -j $(JOBS)

# `make bench GROUPS="json spawn"` runs only those groups.
bench: build
	$(BIN)/qz_bench $(GROUPS)

check: check-format check-layers check-package lint sanitize

check-format:
	@scripts/install-packages format
	@clang-format-16 --dry-run --Werror $(SOURCES)

# Each folder of src/ and include/qz/ includes only the folders before it in the layer order.
check-layers:
	@scripts/check-layers

# Installs into a scratch folder and uses the result as an outside project would.
check-package: build
	@scripts/install-packages lint
	@scripts/check-package build/$(PRESET)

lint: build
	@scripts/install-packages lint
	run-clang-tidy-16 -quiet -j $(JOBS) -p build/$(PRESET) -extra-arg=-Wno-unknown-warning-option '$(CURDIR)/src/'

sanitize:
	$(MAKE) test PRESET=asan
	$(MAKE) test PRESET=tsan

# `make fuzz FUZZ_TARGETS="json xml" FUZZ_SECONDS=60` runs only those, for a minute each.
fuzz:
	@scripts/install-packages build test fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	@printf '%s\n' $(FUZZ_TARGETS) | xargs -n 1 -P $(JOBS) scripts/fuzz build/fuzz $(FUZZ_SECONDS)

format:
	@scripts/install-packages format
	@clang-format-16 -i $(SOURCES)

clean:
	rm -rf build
