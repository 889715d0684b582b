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

.PHONY: all deps build test run image fuzz bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	    -DCROSS_COMPILE=$(CROSS_COMPILE) -DRAM_SIZE=$(RAM_SIZE) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

image: build
	@scripts/make-image.sh "$(BUILD)" "$(or $(KERNEL),$(BUILD)/sample-kernel.bin)"

# The sample kernel prints its arguments and halts, so the emulator runs it;
# any other kernel is stopped at its entry, with the emulator's report.
run: image
	$(BUILD)/bin/board-sim $(BUILD)/loader.elf $(if $(KERNEL),,--run-kernel) $(SIM_FLAGS)

fuzz: build
	@mkdir -p $(BUILD)/fuzz-artifacts $(BUILD)/fuzz-corpus
	$(BUILD)/test-bin/lzma-fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=4096 \
	    -artifact_prefix=$(BUILD)/fuzz-artifacts/ $(BUILD)/fuzz-corpus $(BUILD)/fuzz-seeds

# The decoder against liblzma on 16 MiB of this machine's binaries,
# compressed by mkpayload with its defaults.
bench: build
	@tools/lzma/make-bench-payload.sh $(BUILD)
	$(BUILD)/bin/lzma-bench $(BUILD)/bench/binaries.lzma

clean:
	rm -rf $(BUILD)
