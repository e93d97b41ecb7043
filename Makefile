# Front door: `make run` serves the sample database, `make test` runs every test.
BUILD   ?= build
JOBS    ?= $(shell nproc)
# Warnings are errors in CI.
WERROR  := $(if $(CI),ON,OFF)
CMAKE   := cmake -G Ninja -DSTILE_WERROR=$(WERROR)
CTEST   := ctest --output-on-failure -j $(JOBS)

.PHONY: all deps build run test test-release test-asan fuzz bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	$(CMAKE) -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)/release -j $(JOBS)

run: build
	@scripts/sample-db run/database/data.db
	cd run && exec ../$(BUILD)/release/src/service/login-service

test: deps
	$(MAKE) --no-print-directory test-release
	$(MAKE) --no-print-directory test-asan

test-release: build
	cd $(BUILD)/release && $(CTEST)

test-asan:
	$(CMAKE) -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DSTILE_SANITIZE=ON
	cmake --build $(BUILD)/asan -j $(JOBS)
	cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

# Each fuzz target runs FUZZ_SECONDS (default 60).
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps fuzz
	scripts/fuzz $(FUZZ_SECONDS)

bench:
	bench/run

clean:
	rm -rf $(BUILD)
