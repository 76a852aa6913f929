# Front door: configures and builds everything into build/ with CMake.
BUILD ?= build
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all deps configure demo check install deb bench clean lint check-sanitize

all: configure
	cmake --build $(BUILD) -j $(JOBS)

# Installs the build's needs when run as root, or names the one command to run.
deps:
	@sh dist/build-deps

configure: deps
	@test -f $(BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

demo: all
	@sh dist/demo $(BUILD)

check: all
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

install: all
	cmake --install $(BUILD)

deb: all
	cd $(BUILD) && cpack -G DEB

bench: all
	@sh bench/run $(BUILD)

clean:
	rm -rf $(BUILD)

# Static analysis of the program's own sources and the simulator's.
lint: configure
	cppcheck --enable=warning,style,performance,portability --std=c++20 --error-exitcode=1 \
	  --inline-suppr --quiet -I . cli kernel proctitle sim
	printf '%s\n' cli/*.cpp kernel/*.cpp proctitle/*.cpp sim/*.cpp | \
	  xargs -P $(JOBS) -n 1 clang-tidy --quiet -p $(BUILD) 2>$(BUILD)/clang-tidy.log

# The whole suite again with AddressSanitizer and UndefinedBehaviorSanitizer.
# LeakSanitizer cannot run under ptrace, which the simulator uses on every
# program it runs; the program itself allocates nothing.
check-sanitize: deps
	@test -f build-sanitize/CMakeCache.txt || \
	  cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=address,undefined
	cmake --build build-sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-sanitize -j $(JOBS) --output-on-failure
