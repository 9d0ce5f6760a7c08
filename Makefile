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

.PHONY: all build run test test-san test-portable bench fuzz fuzz-merge install clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# The programs' main job on the bundled sample data.
run: build
	BUILD=$(BUILD) samples/run-quenk2.sh
	BUILD=$(BUILD) samples/run-rovan.sh

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-san:
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The library without its SIMD paths: its tests, the golden digests among them,
# must give the same bytes.
test-portable:
	cmake -S . -B $(PORTABLE_BUILD) -DCMAKE_BUILD_TYPE=Release -DQK_PORTABLE=ON $(CMAKE_ARGS)
	cmake --build $(PORTABLE_BUILD) -j $(JOBS) --target compression_tests
	cd $(PORTABLE_BUILD) && ctest --output-on-failure -j $(JOBS) -L compression

bench: build
	BUILD=$(BUILD) bench/run.sh

# A fuzzing campaign: every target at once for FUZZ_SECONDS with FUZZ_JOBS
# workers each, then a summary per target (fuzz/campaign.sh).
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) fuzz/campaign.sh

# The campaign's grown corpora into fuzz/seeds/, only inputs that reach new edges.
fuzz-merge:
	fuzz/merge.sh

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(PORTABLE_BUILD) build-fuzz
