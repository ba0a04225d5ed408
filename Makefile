# The front door: `make run` and `make test` do all set-up on a fresh Debian
# machine (or a Mac with Homebrew). Each installs only what it needs
# (scripts/setup.sh): `make run` and `make build` what the encoder needs,
# `make demo` devsite's too, `make test` and `make bench` every test tool.
BUILD ?= build
SAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
# `make fuzz` explores each fuzz target for FUZZ_SECONDS; `make test` checks
# each with FUZZ_SMOKE inputs from its seeds and a fixed random seed, so that
# its answer does not change from run to run.
FUZZ_SECONDS ?= 120
FUZZ_SMOKE ?= 20000
JOBS ?= $(shell nproc)
ARGS ?=
# Make's own "Entering directory" lines say nothing here; CMake's "Built
# target" lines are off in CMakeLists.txt.
MAKEFLAGS += --no-print-directory
BUILD_TOOL_FLAGS = -- --no-print-directory

.PHONY: all setup setup-run setup-demo setup-test build build-tests configure-tests run demo test test-plain \
	test-asan test-tsan test-fuzz test-debian13 test-libcxx fuzz fuzzers format clean

all: build

setup: setup-test
setup-run:
	@scripts/setup.sh run
setup-demo:
	@scripts/setup.sh demo
setup-test:
	@scripts/setup.sh test

# The build folder without the tests (ENCODER_TESTS is off unless asked for):
# it needs no test library. cmake_install.cmake is written once the build
# files are, so a configuration that failed is tried again.
$(BUILD)/cmake_install.cmake:
	@echo "configure: $(BUILD)/ (cmake)"
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# The encoder alone (and the libraries it needs).
build: setup-run $(BUILD)/cmake_install.cmake
	@cmake --build $(BUILD) -j$(JOBS) --target brenvola-encoder $(BUILD_TOOL_FLAGS)

# Turns the tests on in build folder $(1), where they are off: one that
# `make run` made, or one made before they could be left out. CMake keeps
# the choice.
tests_on = grep -qx 'ENCODER_TESTS:BOOL=ON' $(1)/CMakeCache.txt || \
	{ echo "configure: $(1)/ with the tests (cmake)"; cmake -S . -B $(1) -DENCODER_TESTS=ON >/dev/null; }

# The same folder with the tests turned on.
configure-tests: setup-test
	@if ! grep -qx 'ENCODER_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt 2>/dev/null || \
	    [ ! -f $(BUILD)/tests/CTestTestfile.cmake ]; then \
	  echo "configure: $(BUILD)/ with the tests (cmake)"; \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENCODER_TESTS=ON >/dev/null; \
	fi

# Everything: the encoder, the tools and the tests.
build-tests: configure-tests
	@cmake --build $(BUILD) -j$(JOBS) $(BUILD_TOOL_FLAGS)

# The encoder alone, then the encoder itself.
# Ctrl-C reaches make too, which then ends quietly once the encoder has.
run: build
	@./$(BUILD)/brenvola-encoder $(ARGS)

# The encoder beside devsite, a local stand-in for the streaming site.
demo: setup-demo $(BUILD)/cmake_install.cmake
	@cmake -S . -B $(BUILD) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target brenvola-encoder devsite $(BUILD_TOOL_FLAGS)
	@tools/devsite/demo.sh $(BUILD) $(ARGS)

test: build-tests test-plain test-asan test-tsan test-fuzz test-debian13 test-libcxx

test-plain: build-tests
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

$(SAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DENCODER_SANITIZE=ON -DENCODER_TESTS=ON

# The browser tests drive the page against the plain build; under the
# sanitizers they would only repeat it, slower, as would the source gates
# and the set-up scripts' tests.
test-asan: setup-test $(SAN_BUILD)/CMakeCache.txt
	@$(call tests_on,$(SAN_BUILD))
	cmake --build $(SAN_BUILD) -j$(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/reliability/lsan.supp \
		UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j$(JOBS) -LE 'browser|gate|setup'

# ThreadSanitizer: the tests where many tasks share the App (state polling
# beside start, stop, rescan, pairing, heartbeats and a running FFmpeg), a
# forwarder, a child process or a pool of threads: the suites whose names end
# in "Tasks", which carry the CTest label "tsan" (tests/CMakeLists.txt). The
# binaries built here are those that hold such suites.
$(TSAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=-fsanitize=thread -O1 -g" \
		-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DENCODER_TESTS=ON

test-tsan: setup-test $(TSAN_BUILD)/CMakeCache.txt
	@$(call tests_on,$(TSAN_BUILD))
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target brenvola-encoder util_tests web_tests engine_tests \
		site_tests reliability_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/reliability/tsan.supp" \
		ctest --output-on-failure -j$(JOBS) -L tsan

# The fuzz targets need clang; the whole tree is built for fuzzing there.
# Being clang, this build also checks every lock annotation
# (-Werror=thread-safety) and runs clang-tidy on each file of src/ and tools/
# as it compiles (ENCODER_TIDY, .clang-tidy): a finding fails `make test`
# here.
$(FUZZ_BUILD)/CMakeCache.txt:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENCODER_FUZZ=ON \
		-DENCODER_TIDY=ON

fuzzers: setup-test $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzzers

test-fuzz: fuzzers
	fuzz/run.sh --smoke $(FUZZ_BUILD) $(FUZZ_SMOKE)

fuzz: fuzzers
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The other platforms' compilers and libraries (docs/tests.md). Debian 13:
# the tree built with GCC 14 and the plain suite run against FFmpeg 7.1 in a
# Debian 13 root, made once and kept outside the clone. libc++: every file
# of src/ and tools/ compiled with clang 19 against LLVM's C++ library, as on
# macOS. Each says so, loudly, where it cannot run here.
DEBIAN13_BUILD ?= build-debian13
LIBCXX_BUILD ?= build-libcxx

test-debian13: setup-test
	JOBS=$(JOBS) scripts/leg_debian13.sh $(DEBIAN13_BUILD)

test-libcxx: setup-test
	JOBS=$(JOBS) scripts/leg_libcxx.sh $(LIBCXX_BUILD)

# Timing figures of the encoder beside their baselines (bench/README.md); not
# part of `make test`. Built with optimisations in a folder of their own.
BENCH_BUILD ?= build-bench
.PHONY: bench

$(BENCH_BUILD)/CMakeCache.txt:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENCODER_TESTS=ON

bench: setup-test $(BENCH_BUILD)/CMakeCache.txt
	@$(call tests_on,$(BENCH_BUILD))
	cmake --build $(BENCH_BUILD) -j$(JOBS) --target brenvola-encoder devsite impair engine_bench startup_bench \
		parser_bench fixed_server capture_args local_server_bench
	bench/run.sh $(BENCH_BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(DEBIAN13_BUILD) $(LIBCXX_BUILD)

# The bounded load run (tests/load): 50 connections polling beside a preview
# and the page's actions, for LOAD_SECONDS; then the same with LOAD_SLOW slow
# clients holding connections beside them; not part of `make test`.
LOAD_SECONDS ?= 60
LOAD_SLOW ?= 200
.PHONY: load
load: build-tests
	./$(BUILD)/tests/load_run $(LOAD_SECONDS)
	./$(BUILD)/tests/load_run $(LOAD_SECONDS) $(LOAD_SLOW)
