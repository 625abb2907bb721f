# The two commands of the README. Both install their own dependencies.
JOBS ?= $(shell nproc)
# ccache hits across clones: hash paths relative to the checkout.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps run test build-dev build-release clean

deps:
	scripts/install-deps

build-dev: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

build-release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

test: build-dev
	ctest --preset dev -j $(JOBS)

run: build-release
	scripts/run

clean:
	rm -rf build
