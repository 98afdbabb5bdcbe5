# ostrel — build, run and test.
JOBS ?= $(shell nproc)
ARGS ?=
CMAKE_FLAGS ?=

.PHONY: deps run build test test-plain test-asan bench fuzz soak clean

deps:
	@scripts/install-deps

build/release/ostrel: deps FORCE
	@cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/release -j$(JOBS) --target ostrel

build: build/release/ostrel

run: build/release/ostrel
	build/release/ostrel $(ARGS)

test: deps
	$(MAKE) test-plain
	$(MAKE) test-asan

test-plain:
	cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build/debug -j$(JOBS)
	cd build/debug && ctest --output-on-failure -j$(JOBS)

test-asan:
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build/asan -j$(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$(JOBS)

clean:
	rm -rf build

FORCE:
