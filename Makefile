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

run: build/release/ostrel
	@mkdir -p "$(HALVEX_HOME)"
	HALVEX_HOME="$(HALVEX_HOME)" build/release/ostrel $(ARGS)

test: deps
	$(MAKE) test-plain
	$(MAKE) test-tsa
	$(MAKE) test-asan
	$(MAKE) test-tsan

test-plain:
	cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build/debug -j$(JOBS)
	cd build/debug && ctest --output-on-failure -j$(JOBS)

# Clang's lock analysis over the service (the tests are left to GCC): a
# build without warnings is the test.
test-tsa:
	cmake -S . -B build/tsa -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOSTREL_THREAD_SAFETY=ON -DOSTREL_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build/tsa -j$(JOBS) --target ostrel_core ostrel

test-asan:
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build/asan -j$(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$(JOBS)

test-tsan:
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build/tsan -j$(JOBS)
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j$(JOBS)

# The long concurrency soak, under ThreadSanitizer, then the long run of the
# crash tests: KILL_ROUNDS kills per test, each followed by a restart.
soak: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build/tsan -j$(JOBS)
	cd build/tsan && OSTREL_SOAK_SECONDS=$(SOAK_SECONDS) TSAN_OPTIONS="halt_on_error=1" ./soak_e2e_test
	cd build/tsan && OSTREL_KILL_ROUNDS=$(KILL_ROUNDS) TSAN_OPTIONS="halt_on_error=1" ./crash_e2e_test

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
