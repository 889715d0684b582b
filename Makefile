# Build driver. `make test` and `make run` are the two everyday commands;
# each first installs whatever this machine lacks (scripts/install-deps.sh).

BUILD         ?= build
CROSS_COMPILE ?= mips-linux-gnu-
RAM_SIZE      ?= 0x2000000
BUILD_TYPE    ?= Release
JOBS          ?= $(shell nproc)
FUZZ_SECONDS  ?= 600

# Without KERNEL, `make run` boots the sample kernel that the build makes.
KERNEL        ?=
SIM_FLAGS     ?=

# The inner build is make too: keep its directory lines out of the output.
MAKEFLAGS += --no-print-directory

# A pipeline fails when any command in it fails (the inner build's filter
# below must not hide a failed build).
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

kernel := $(or $(KERNEL),$(BUILD)/sample-kernel.bin)

# What `make image` needs from the build, and `make run` in addition: not
# the tests, whose build takes most of the time.
image_targets := mkpayload image-fit loader_target $(if $(KERNEL),,sample_kernel)
run_targets   := $(image_targets) board-sim

# inner_build(TARGETS): the CMake build, every target when TARGETS is empty.
# Only the steps that run are shown: the "Built target" line of every
# target that was already up to date is dropped (a custom target's has no
# percentage in front).
inner_build = cmake --build $(BUILD) -j$(JOBS) $(if $(1),--target $(1)) \
	| sed -u -e '/^\(\[[ 0-9]*%\] \)\{0,1\}Built target /d' -e '/^Consolidate compiler generated dependencies/d'

.PHONY: all deps configure build test run image fuzz bench clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	    -DCROSS_COMPILE=$(CROSS_COMPILE) -DRAM_SIZE=$(RAM_SIZE) >/dev/null

build: configure
	@$(call inner_build)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

image: configure
	@$(call inner_build,$(image_targets))
	@scripts/make-image.sh "$(BUILD)" "$(kernel)"

# The sample kernel prints its arguments and halts, so the emulator runs it;
# any other kernel is stopped at its entry, with the emulator's report. The
# emulated board has the RAM that the image was built for, and the unpacked
# kernel is compared with the file it came from. board-sim's exit status is
# the run's: a failed boot fails make.
run: configure
	@$(call inner_build,$(run_targets))
	@scripts/make-image.sh "$(BUILD)" "$(kernel)"
	$(strip $(BUILD)/bin/board-sim $(BUILD)/loader.elf --ram $(RAM_SIZE) --expect-kernel "$(kernel)" \
	    $(if $(KERNEL),,--run-kernel) $(SIM_FLAGS))

fuzz: configure
	@$(call inner_build,lzma_fuzz_target lzma_fuzz_seeds)
	@mkdir -p $(BUILD)/fuzz-artifacts $(BUILD)/fuzz-corpus
	$(BUILD)/test-bin/lzma-fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=4096 \
	    -artifact_prefix=$(BUILD)/fuzz-artifacts/ $(BUILD)/fuzz-corpus $(BUILD)/fuzz-seeds

# The decoder on two payloads, 16 MiB of this machine's binaries and a MIPS
# Linux kernel from Debian's archive, both compressed by mkpayload with its
# defaults: host speed against liblzma, board instructions per kernel byte.
bench: build
	@tools/lzma/run-bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
