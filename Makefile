# SPDX-License-Identifier: MIT
# Front door: configures build/ itself, so a fresh clone needs only `make run` or `make test`.
BUILD      ?= build
SAN_BUILD  ?= build-san
PORTABLE_BUILD ?= build-portable
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX     ?= /usr/local
DESTDIR    ?=
CMAKE_ARGS ?=
FUZZ_SECONDS ?= 600
FUZZ_JOBS  ?= 1

# CMake's own progress lines stay; the nested makes' directory lines do not.
MAKEFLAGS  += --no-print-directory
# Configures a build folder: $(1) folder, $(2) options. CMake's status lines go
# to $(1)/configure.log; its warnings and notes still reach the terminal.
configure = @mkdir -p $(1) && echo "configuring $(1)/ (log: $(1)/configure.log)" && \
	cmake -S . -B $(1) $(2) $(CMAKE_ARGS) >$(1)/configure.log || { cat $(1)/configure.log; exit 1; }
# Runs CTest in a folder, then says why tests were skipped.
ctest = cd $(1) && $(2) ctest --output-on-failure -j $(JOBS) $(3); status=$$?; \
	cd $(CURDIR) && tools/skip_reasons.sh $(1); exit $$status

.PHONY: all build run test test-san test-portable bench fuzz fuzz-merge install clean

all: build

build:
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX))
	cmake --build $(BUILD) -j $(JOBS)

# The programs' main job on the bundled sample data; builds only the two programs.
run:
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX))
	cmake --build $(BUILD) -j $(JOBS) --target quenk2_prog rovan_prog
	BUILD=$(BUILD) samples/run-quenk2.sh
	BUILD=$(BUILD) samples/run-rovan.sh

test: build
	@$(call ctest,$(BUILD))

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-san:
	$(call configure,$(SAN_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_SANITIZE=ON)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	@$(call ctest,$(SAN_BUILD),ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1)

# The library without its SIMD paths: its tests, the golden digests among them,
# must give the same bytes.
test-portable:
	$(call configure,$(PORTABLE_BUILD),-DCMAKE_BUILD_TYPE=Release -DQK_PORTABLE=ON)
	cmake --build $(PORTABLE_BUILD) -j $(JOBS) --target compression_tests
	@$(call ctest,$(PORTABLE_BUILD),,-L compression)

# bench/run.sh builds the programs and the library it measures.
bench:
	BUILD=$(BUILD) bench/run.sh

# A fuzzing campaign: every target at once for FUZZ_SECONDS with FUZZ_JOBS
# workers each, then a summary per target (fuzz/campaign.sh).
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) fuzz/campaign.sh

# The campaign's grown corpora into fuzz/seeds/, only inputs that reach new edges.
fuzz-merge:
	fuzz/merge.sh

# Builds only what is installed (no test), then installs it.
install:
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX))
	cmake --build $(BUILD) -j $(JOBS) --target installables
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(PORTABLE_BUILD) build-fuzz
