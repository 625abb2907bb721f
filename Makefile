# The commands of the README. Each installs its own dependencies.
JOBS ?= $(shell nproc)
# Most tests spend their time waiting on timers, sockets and child programs
# (without the sanitizers well under half of a test's run is CPU), so make test
# runs three times as many at once as there are cores.
TEST_JOBS ?= $(shell echo $$((3 * $$(nproc))))
# ccache hits across clones: hash paths relative to the checkout.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps run test test-dev build-test build-dev build-release clean

deps:
	scripts/install-deps

# make test: the whole suite without the sanitizers (build/test), light
# enough for a 2-core machine. make test-dev: the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer (build/dev), as CI runs it.
build-test: deps
	cmake --preset test
	cmake --build --preset test -j $(JOBS)

build-dev: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

build-release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

test: build-test
	ctest --preset test -j $(TEST_JOBS)

test-dev: build-dev
	ctest --preset dev -j $(JOBS)

run: build-release
	scripts/run

clean:
	rm -rf build
