# The quick start: `make demo` and `make test`. Both install what is missing.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo fuzz fleet powercut bench soak format lint clean
all: build

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Every tier, overlapped (scripts/test.sh): the main tree (unit, system and
# device tests), the armhf tree under qemu-arm, the sanitizer trees, short fuzz
# runs. Ends with the main tree's CTest summary.
test: build
	@bash scripts/test.sh

demo: build
	@bash scripts/demo.sh

# Long fuzz runs: FUZZ_SECONDS per target (default 600).
fuzz: deps
	@bash scripts/fuzz.sh

# 50 cameras on one bridge, each in namespaces of its own, and camtool
# against all of them at once (a few minutes; not part of `make test`).
fleet: build
	@bash scripts/fleet.sh

# The emulated camera's power cut at 20 moments of an update, each followed
# by a boot from the same images and the update run again; prints the table
# (15-30 minutes; not part of `make test`).
powercut: build
	@mkdir -p build/device
	@bash tests/device/prepare.sh build-armhf build/device >build/device/prepare.log 2>&1 || \
	  { cat build/device/prepare.log; exit 1; }
	@python3 tests/device/powercut.py

# make test N times (default 10) from fresh clones of HEAD, two at a time.
N ?= 10
soak:
	@bash scripts/soak.sh $(N)

bench: build
	@bash scripts/bench.sh

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format-14 -i

# What make test checks of the code's form: clang-format and shellcheck.
lint:
	@bash scripts/lint.sh

clean:
	@rm -rf build build-asan build-tsan build-armhf build-fuzz build*.log build*.rc
