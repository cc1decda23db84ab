# Thin front over scripts/ and the CMake presets.
.PHONY: all deps build run test test-asan test-tsan bench soak package clean format

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@bash scripts/build.sh default

run: build
	@bash scripts/run.sh

test: build
	@bash scripts/test.sh default

test-asan: deps
	@bash scripts/build.sh asan
	@bash scripts/test.sh asan

test-tsan: deps
	@bash scripts/build.sh tsan
	@bash scripts/test.sh tsan

bench: build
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
