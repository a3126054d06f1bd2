# The quick start: `make demo` and `make test`. Both install what is missing.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps configure build build-quiet test demo playground install package fuzz fleet powercut bench soak format lint clean
all: build

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The same for the demo and the playground: the compiler's output goes to
# BUILD.log, and one line says where (the log's tail when it fails).
build-quiet: configure
	@echo "building (output in $(BUILD).log)..."
	@cmake --build $(BUILD) -j $(JOBS) >$(BUILD).log 2>&1 || { tail -n 40 $(BUILD).log; exit 1; }

# Every tier, overlapped (scripts/test.sh): the main tree (unit, system and
# device tests), the armhf tree under qemu-arm, the sanitizer trees, short fuzz
# runs. Ends with the main tree's CTest summary.
test: build
	@bash scripts/test.sh

# The laptop's tools, their man pages and completion, under PREFIX (and
# DESTDIR, for a staging folder): make install PREFIX=/usr DESTDIR=/tmp/stage
PREFIX ?= /usr/local
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# The same as a Debian package, in BUILD/package/ (sudo dpkg -i it).
package: build
	@cd $(BUILD) && cpack >cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@ls $(BUILD)/package/*.deb

demo: build-quiet
	@bash scripts/demo.sh

# CAMERAS simulated cameras (default 3) and a shell beside them where
# camtool reaches them, until the shell ends.
CAMERAS ?= 3
playground: build-quiet
	@CAMERAS=$(CAMERAS) BUILD=$(BUILD) bash scripts/playground.sh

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
