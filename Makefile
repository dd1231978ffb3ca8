# make run   - install what is missing, build, start the local stack and the service
# make test  - install what is missing, build, run every test (plain, ASan+UBSan, TSan)
# make build - build only;  make bench - build and run the benchmarks;
# make bench-e2e - the end-to-end benchmark against the store's own limit
# make package - the Debian package (build/package/vorn-aggregator_*.deb)
# make image - the container image vorn-aggregator:<version> (podman), from the package
# make fuzz  - build the libFuzzer targets (clang) and run each FUZZ_SECONDS (default 60)
# make simulate SEEDS=N - the event path simulation over N seeds (new ones each time)

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# WERROR=ON turns the GCC builds' warnings into errors (CI sets it).
WERROR ?= OFF
BUILD := build
ASAN := build-asan
TSAN := build-tsan
FUZZ := build-fuzz
FUZZ_SECONDS ?= 60
# Per target in make test, after replaying the seeds and kept failures.
FUZZ_SMOKE_SECONDS ?= 3
FUZZ_CXX ?= clang++-19
FUZZ_CC ?= clang-19
# make simulate: how many seeds, from which one, and the steps of each.
SEEDS ?= 200
FIRST_SEED ?= $(shell date +%s)
STEPS ?= 4000

.PHONY: all deps build test test-plain test-thread-safety test-asan test-tsan test-fuzz fuzz fuzz-build run bench bench-e2e bench-e2e-interleaved package image format format-check clean simulate

all: build

deps:
	@./scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGG_WERROR=$(WERROR) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build test-plain test-thread-safety test-asan test-tsan test-fuzz

# Every test: unit, concurrency, and those against the real local stack
# (the stack is brought up once for the run and down at its end).
test-plain: build
	cd $(BUILD) && ctest --output-on-failure --timeout 1800 -LE "group-stress|soak"

# clang's thread-safety analysis over src/ (the GUARDED_BY/REQUIRES annotations),
# parsed with the build's own compile_commands.json.
test-thread-safety: build
	./scripts/thread-safety-check $(BUILD)

# Unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAGG_SANITIZE=ON -DAGG_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(ASAN) -j $(JOBS) --target unit-tests
	cd $(ASAN) && ctest --output-on-failure -L unit

# Concurrency tests again under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAGG_TSAN=ON -DAGG_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(TSAN) -j $(JOBS) --target concurrency-tests
	cd $(TSAN) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -L concurrency

# The fuzz targets (clang, ASan+UBSan, libFuzzer), with their seed inputs.
fuzz-build: deps
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGG_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ) -j $(JOBS) --target fuzz-targets

# Each target for FUZZ_SECONDS; new corpus entries stay in $(FUZZ)/fuzz/corpus.
fuzz: fuzz-build
	./scripts/fuzz $(FUZZ) --seconds $(FUZZ_SECONDS)

# Every seed and kept failing input once, then a few seconds of fuzzing each.
test-fuzz: fuzz-build
	./scripts/fuzz $(FUZZ) --smoke --seconds $(FUZZ_SMOKE_SECONDS)

# Ctrl-C ends the run; that is not a failure.
run: build
	@./scripts/run || [ $$? -eq 130 ]

bench: build
	@./scripts/bench

# The .deb with the binaries, the systemd unit, the settings file and the
# alert rules; make test builds and checks it too (scripts/package-check).
package: build
	cd $(BUILD) && cpack -G DEB

# The container image: a minimal bookworm file system made from Debian's
# packages with the .deb installed, imported into podman (scripts/image).
image: package
	@./scripts/image $(BUILD)

# The service against the store's own bulk limit, on a stack of its own.
bench-e2e: build
	@./scripts/bench-e2e

# Several scanners at once: 20 volumes' chunks interleaved, a full and an
# incremental run each; refreshes per run and how soon the summaries are right.
bench-e2e-interleaved: build
	@./scripts/bench-e2e --interleave --volumes 20 --chunks 21 --files-per-chunk 100 \
	  --incremental 1 --changes 200 --skip-direct $(BENCH_E2E_ARGS)

# The event path simulation over many seeds; a failing seed prints the line
# that reproduces it (build/tests/sim/event_sim --seed N --steps S).
simulate: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target event_sim
	$(BUILD)/tests/sim/event_sim --seeds $(SEEDS) --first $(FIRST_SEED) --steps $(STEPS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(FUZZ)
