# Drives CMake.  `make test` installs what is missing (Debian packages),
# builds and runs the whole test suite; `make demo` runs the service on the
# simulated card's demo scenario for about ten seconds; `make bench` builds
# and runs the benchmarks and prints their figures beside their yardsticks.
# `make demo` builds only what it runs: the service and the simulated card.

BUILD ?= build
CMAKE_FLAGS ?=
# ON makes warnings errors in the project's own code, as CI builds it.
WERROR ?= OFF
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEMO_SECONDS ?= 10

# Debian packages the build needs, and those the tests need as well.
BUILD_PACKAGES := cmake g++ make binutils pkg-config libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev \
	libsystemd-dev prometheus-cpp-dev
# The benchmarks' yardstick (built with the rest unless TARNWICK_BENCH=OFF).
BENCH_PACKAGES := libspdlog-dev
TEST_PACKAGES := $(BUILD_PACKAGES) $(BENCH_PACKAGES) lintian mandoc groff-base man-db dpkg-dev systemd file \
	prometheus syslog-ng-core util-linux jq python3-jsonschema
PACKAGES ?= $(BUILD_PACKAGES) $(BENCH_PACKAGES)

.PHONY: all deps configure build test bench demo package asan tsan fuzz soak clean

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
	cmake -S . -B $(BUILD) -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: PACKAGES = $(TEST_PACKAGES)
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bench/bench_tarnwick $(BENCH_ARGS)

demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target tarnwick DeckLinkAPI
	@rm -f $(BUILD)/demo/tarnwick.log* $(BUILD)/demo/events.jsonl*; mkdir -p $(BUILD)/demo
	@echo "Running tarnwick on the simulated card's demo scenario for $(DEMO_SECONDS) s..."
	timeout --preserve-status -s INT -k 5 $(DEMO_SECONDS) $(BUILD)/app/tarnwick --device=1 --mode=6 \
		--log-file-name=$(BUILD)/demo/tarnwick.log --events-file=$(BUILD)/demo/events.jsonl; \
		status=$$?; \
		echo "tarnwick exited with status $$status; log: $(BUILD)/demo/tarnwick.log," \
			"events: $(BUILD)/demo/events.jsonl"; \
		[ $$status -eq 0 ]

package: build
	cd $(BUILD) && cpack -G DEB

asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DTARNWICK_ASAN=ON $(CMAKE_FLAGS)"

tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DTARNWICK_TSAN=ON $(CMAKE_FLAGS)"

# Fuzzes every libFuzzer target of tests/fuzz for FUZZ_SECONDS, all at once,
# each seeded from tests/fuzz/corpus/<target> and growing its corpus in
# build-fuzz/corpus/<target>.  Findings are written as build-fuzz/<target>-*;
# each target's output is in build-fuzz/<target>.log.  The targets that log
# hand their lines to the log's writer thread, which frees them: a leak scan
# after every such run would cost nearly all the time, so they check for
# leaks at exit only.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := scte104_fuzz opts_fuzz opts_tree_fuzz cmdline_fuzz vanc_fuzz scte104_decode_fuzz
fuzz:
	$(MAKE) configure BUILD=build-fuzz PACKAGES="$(BUILD_PACKAGES) clang libclang-rt-14-dev" \
		CMAKE_FLAGS="-DCMAKE_CXX_COMPILER=clang++ -DTARNWICK_ASAN=ON \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_FUZZ=ON -DBUILD_TESTING=OFF -DTARNWICK_BENCH=OFF $(CMAKE_FLAGS)"
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	@for t in $(FUZZ_TARGETS); do \
		case $$t in opts_fuzz|opts_tree_fuzz) len=20000;; cmdline_fuzz) len=8192;; *) len=4096;; esac; \
		leaks=1; case $$t in scte104_fuzz|vanc_fuzz) leaks=0;; esac; \
		mkdir -p build-fuzz/corpus/$$t; \
		build-fuzz/tests/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -max_len=$$len \
			-detect_leaks=$$leaks \
			-print_final_stats=1 -artifact_prefix=$(CURDIR)/build-fuzz/$$t- \
			build-fuzz/corpus/$$t tests/fuzz/corpus/$$t > build-fuzz/$$t.log 2>&1 & \
		pids="$$pids $$!"; \
	done; \
	status=0; for p in $$pids; do wait $$p || status=1; done; \
	for t in $(FUZZ_TARGETS); do \
		printf '%-16s %s\n' $$t "$$(grep -E '^Done [0-9]+ runs' build-fuzz/$$t.log || echo 'FAILED: see build-fuzz/'$$t'.log')"; \
	done; \
	exit $$status

# The real binary on the simulated card for SOAK_SECONDS at 60 frames per
# second, a cue in every frame, mode changes and lost signal; not in CI.
SOAK_SECONDS ?= 3600
soak: build
	tests/soak/soak.sh $(BUILD) $(SOAK_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
