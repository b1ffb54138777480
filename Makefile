# The README's commands.  Each target first installs what is missing
# (tools/install-deps), then configures and builds with CMake and Ninja.
BUILD   ?= build
JOBS    ?= $(shell nproc)
KERNEL  ?= $(BUILD)/tests/probe_kernel/probe_kernel.elf
OUT     ?= $(BUILD)/boot.img

.PHONY: all deps configure build check run image bench fuzz clean

all: build

deps:
	@tools/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every test: unit tests, image checks and boot tests in QEMU.
check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Build an image around the probe kernel and boot it in QEMU.
run: build
	@tools/run-image $(BUILD)

# Wrap any conforming kernel ELF: make image KERNEL=kernel.elf OUT=boot.img
image: build
	@JOBS=$(JOBS) tools/make-image $(BUILD) "$(KERNEL)" "$(OUT)"

# Longer fuzz runs than make check's (FUZZ_TIME seconds per target).
fuzz: build
	@tools/run-fuzz $(BUILD)

bench: build
	@tools/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD)
