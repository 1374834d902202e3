# Drives CMake.  `make test` installs what is missing (Debian packages),
# builds and runs the whole test suite; `make demo` runs the service on the
# simulated card's demo scenario for about ten seconds; `make bench` builds
# and runs the benchmarks and prints their figures beside their yardsticks.

BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEMO_SECONDS ?= 10

# Debian packages the build needs, and those the tests need as well.
BUILD_PACKAGES := cmake g++ make binutils libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
# The benchmarks' yardstick (built with the rest unless TARNWICK_BENCH=OFF).
BENCH_PACKAGES := libspdlog-dev
TEST_PACKAGES := $(BUILD_PACKAGES) $(BENCH_PACKAGES) lintian mandoc groff-base man-db dpkg-dev systemd file
PACKAGES ?= $(BUILD_PACKAGES) $(BENCH_PACKAGES)

.PHONY: all deps configure build test bench demo package asan tsan fuzz clean

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
		dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
		echo "Installing:$$missing"; \
		SUDO=""; [ "$$(id -u)" -eq 0 ] || SUDO=sudo; \
		$$SUDO apt-get update -q && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -q $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: PACKAGES = $(TEST_PACKAGES)
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bench/bench_tarnwick $(BENCH_ARGS)

demo: build
	@rm -f $(BUILD)/demo/tarnwick.log*; mkdir -p $(BUILD)/demo
	@echo "Running tarnwick on the simulated card's demo scenario for $(DEMO_SECONDS) s..."
	timeout --preserve-status -s INT -k 5 $(DEMO_SECONDS) $(BUILD)/app/tarnwick --device=1 --mode=6 \
		--log-file-name=$(BUILD)/demo/tarnwick.log; status=$$?; \
		echo "tarnwick exited with status $$status; log: $(BUILD)/demo/tarnwick.log"; \
		[ $$status -eq 0 ]

package: build
	cd $(BUILD) && cpack -G DEB

asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DTARNWICK_ASAN=ON $(CMAKE_FLAGS)"

tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DTARNWICK_TSAN=ON $(CMAKE_FLAGS)"

# Fuzzes the splice request parser and the options-file reader with clang's
# libFuzzer for FUZZ_SECONDS each, the parser seeded with real SCTE-104 messages.
FUZZ_SECONDS ?= 60
fuzz:
	$(MAKE) configure BUILD=build-fuzz PACKAGES="$(BUILD_PACKAGES) clang libclang-rt-14-dev" \
		CMAKE_FLAGS="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTARNWICK_ASAN=ON \
		-DTARNWICK_FUZZ=ON -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF $(CMAKE_FLAGS)"
	cmake --build build-fuzz -j $(JOBS) --target scte104_fuzz opts_fuzz
	mkdir -p build-fuzz/corpus-scte104 build-fuzz/corpus-opts
	build-fuzz/tests/fuzz/scte104_fuzz -max_total_time=$(FUZZ_SECONDS) \
		build-fuzz/corpus-scte104 tests/fuzz/corpus
	build-fuzz/tests/fuzz/opts_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=20000 \
		build-fuzz/corpus-opts dist

clean:
	rm -rf build build-asan build-tsan build-fuzz
