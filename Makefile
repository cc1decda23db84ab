# Thin front over scripts/ and the CMake presets.
.PHONY: all deps deps-sanitizers build build-app run test test-asan test-tsan fuzz bench soak package clean format

# Runs of each fuzz target in `make fuzz` (FUZZ_RUNS=1000000 for a long run).
FUZZ_RUNS ?= 100000

all: build

deps:
	@bash scripts/install-deps.sh

# What deps installs, then clang and lld for the sanitizer and fuzz builds.
deps-sanitizers: deps
	@bash scripts/install-deps.sh sanitizers

build: deps
	@bash scripts/build.sh default

# Only what the application needs at run time (no tests, benches or fuzz replays).
build-app: deps
	@bash scripts/build.sh default zl_shipped

run: build-app
	@bash scripts/run.sh

test: build
	@bash scripts/test.sh default

test-asan: deps-sanitizers
	@bash scripts/build.sh asan
	@bash scripts/test.sh asan

test-tsan: deps-sanitizers
	@bash scripts/build.sh tsan
	@bash scripts/test.sh tsan

fuzz: deps-sanitizers
	@FUZZ_RUNS=$(FUZZ_RUNS) bash scripts/fuzz.sh

bench: deps
	@bash scripts/build.sh default all zl_benches
	@bash scripts/bench.sh

# Hours of streaming with flat memory: SOAK_MINUTES (default 10), SOAK_MODE
# harness (default) or window; see scripts/soak.sh.
soak: build
	@bash scripts/soak.sh

package: deps
	@bash scripts/package.sh

format:
	@find src tests bench tools -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
