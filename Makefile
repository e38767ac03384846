# Entry points for developers and CI. Every target installs what is missing first.
BUILD_DIR      ?= build
ASAN_BUILD_DIR ?= build-asan
BENCH_BUILD_DIR ?= build-bench
FUZZ_BUILD_DIR ?= build-fuzz
JOBS           ?= $(shell nproc)

CROSS_ARCHES   := armhf arm64

.PHONY: deps build build-asan test lint run bench fuzz package clean soak faults cluster \
        $(addprefix build-,$(CROSS_ARCHES)) $(addprefix test-,$(CROSS_ARCHES))

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR)>/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug -DQUILLBOX_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)

# Camera builds with Debian's cross compilers, still on the simulated camera:
# build-armhf/quillbox and build-arm64/quillbox.
$(addprefix build-,$(CROSS_ARCHES)): build-%:
	@bash scripts/install-deps.sh --arch $*
	cmake -S . -B build-$* -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$*.cmake >/dev/null
	cmake --build build-$* -j $(JOBS) --target quillbox

# The camera application package of each architecture, laid out in
# build-package/quillbox_<version>_<arch>/ and packed beside it as .tar.gz.
package: $(addprefix build-,$(CROSS_ARCHES))
	@bash packaging/make-package.sh build-package armv7hf=build-armhf/quillbox aarch64=build-arm64/quillbox

# The whole C++ suite cross-built and run under qemu user-mode emulation,
# end-to-end tests included (the ARM binary against local nginx, node, ffmpeg).
$(addprefix test-,$(CROSS_ARCHES)): test-%:
	@bash scripts/install-deps.sh --arch $*
	@bash scripts/test.sh --arch $*

# The whole suite twice: a normal build and an ASan+UBSan build.
test: deps
	@bash scripts/test.sh

# clang-format in check mode over every C++ file, clang-tidy (the naming
# convention) over the files changed since the upstream branch (all without one).
lint: deps
	@bash scripts/lint.sh

# Builds only what the run needs (the program and the sample clip), then runs
# the local cloud, the local ingest and quillbox until Ctrl-C.
run: deps
	cmake -S . -B $(BUILD_DIR)>/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quillbox
	@QUILLBOX_BIN=$(BUILD_DIR)/quillbox bash scripts/run-dev.sh

# The cloud side at fleet scale on this machine (dev/cluster): a Ceph cluster of three
# OSDs, two RADOS Gateways, two presign and two playback instances, HAProxy in front.
# Prints its addresses; Ctrl-C stops it. CLUSTER_ARGS passes options (e.g. --devices 100).
cluster: deps
	@bash scripts/cloud-modules.sh
	@node dev/cluster/start.js --data .dev-data/cluster $(CLUSTER_ARGS)

bench: deps
	cmake -S . -B $(BENCH_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DQUILLBOX_BENCH=ON -DQUILLBOX_TESTS=OFF >/dev/null
	cmake --build $(BENCH_BUILD_DIR) -j $(JOBS)
	@bash scripts/bench.sh $(BENCH_BUILD_DIR)

# 30 days of camera time through the real binary with both jobs on (about an hour
# here); SOAK_ARGS passes options to tests/soak/soak.mjs (e.g. --camera-hours 48).
soak: deps
	cmake -S . -B $(BUILD_DIR)>/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quillbox
	@bash scripts/cloud-modules.sh
	node tests/soak/soak.mjs --binary $(BUILD_DIR)/quillbox --report $(BUILD_DIR)/soak-report.md $(SOAK_ARGS)

# The fault matrix against the real binary; rewrites docs/reliability.md.
faults: deps
	cmake -S . -B $(BUILD_DIR)>/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quillbox
	@bash scripts/cloud-modules.sh
	node tests/faults/faults.mjs --binary $(BUILD_DIR)/quillbox --markdown docs/reliability.md

# Builds every fuzzer, then runs the RTMP client's (chunk reader, AMF0 decoder)
# with memory limits for FUZZ_SECONDS each (default 60).
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLBOX_FUZZ=ON -DQUILLBOX_TESTS=OFF >/dev/null
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)
	@bash scripts/fuzz.sh $(FUZZ_BUILD_DIR)
	@echo "fuzzers built in $(FUZZ_BUILD_DIR)/fuzz; run another with: $(FUZZ_BUILD_DIR)/fuzz/<name> -max_total_time=120"

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(BENCH_BUILD_DIR) $(FUZZ_BUILD_DIR) $(addprefix build-,$(CROSS_ARCHES)) build-package
