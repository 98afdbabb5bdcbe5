# ostrel — build, run and test.
JOBS ?= $(shell nproc)
ARGS ?=
CMAKE_FLAGS ?=

FUZZ_SECONDS ?= 60
SOAK_SECONDS ?= 300
# Kills per crash test in `make soak` (four tests: at least 200 kills).
KILL_ROUNDS ?= 60

.PHONY: deps run build test test-plain test-tsa test-asan test-tsan bench fuzz soak clean

deps:
	@scripts/install-deps

build/release/ostrel: deps FORCE
	@cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/release -j$(JOBS) --target ostrel

build: build/release/ostrel

# The service's state (config/, knownTransactions.json) goes under run/ unless
# the caller names a home of its own.
HALVEX_HOME ?= $(CURDIR)/run

# The service takes the recipe's place as make's child, and ends when make is
# stopped by a signal or killed (scripts/run-under-make).
run: build/release/ostrel
	@mkdir -p "$(HALVEX_HOME)"
	HALVEX_HOME="$(HALVEX_HOME)" exec scripts/run-under-make build/release/ostrel $(ARGS)

# Each phase prints a heading (the number of tests for a test run) and, at
# its end, the time it took.
test: deps
	@$(MAKE) --no-print-directory test-plain
	@$(MAKE) --no-print-directory test-tsa
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan

test-plain:
	@scripts/phase build plain build/debug -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) -- -j$(JOBS)
	@scripts/phase tests plain build/debug --output-on-failure -j$(JOBS)

# Clang's lock analysis over the service (the tests are left to GCC): a
# build without warnings is the test. It only checks syntax: no code. The
# fuzz targets are checked with it, as nothing else here compiles them.
test-tsa:
	@scripts/phase build tsa build/tsa -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOSTREL_THREAD_SAFETY=ON -DOSTREL_TESTS=OFF $(CMAKE_FLAGS) -- -j$(JOBS) --target ostrel_core ostrel fuzz_targets

test-asan:
	@scripts/phase build asan build/asan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=address,undefined $(CMAKE_FLAGS) -- -j$(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  scripts/phase tests asan build/asan --output-on-failure -j$(JOBS)

test-tsan:
	@scripts/phase build tsan build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=thread $(CMAKE_FLAGS) -- -j$(JOBS)
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  scripts/phase tests tsan build/tsan --output-on-failure -j$(JOBS)

# The long concurrency soak, under ThreadSanitizer, then the long run of the
# crash tests: KILL_ROUNDS kills per test, each followed by a restart.
soak: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build/tsan -j$(JOBS) --target e2e_tests
	cd build/tsan && OSTREL_SOAK_SECONDS=$(SOAK_SECONDS) TSAN_OPTIONS="halt_on_error=1" ./e2e_tests --gtest_filter='SoakE2E.*'
	cd build/tsan && OSTREL_KILL_ROUNDS=$(KILL_ROUNDS) TSAN_OPTIONS="halt_on_error=1" ./e2e_tests --gtest_filter='CrashE2E.*'

# Each libFuzzer target for FUZZ_SECONDS, starting from its seed corpus.
fuzz:
	@scripts/install-deps --fuzz
	CXX=clang++-14 cmake -S . -B build/fuzz -DOSTREL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build/fuzz -j$(JOBS)
	@set -e; for t in paths json route options http; do \
	  mkdir -p build/fuzz/corpus-$$t; \
	  echo "== $${t}_fuzz for $(FUZZ_SECONDS) s"; \
	  build/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
	    -artifact_prefix=build/fuzz/$${t}- build/fuzz/corpus-$$t fuzz/corpus/$$t; \
	done

# Every benchmark against its reference, with one summary table.
bench:
	@scripts/install-deps --bench
	bench/run-all.sh

clean:
	rm -rf build

FORCE:
